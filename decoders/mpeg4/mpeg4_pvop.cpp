// Predicted picture decoding: the short header, and the combined (progressive
// and interlaced) and data-partitioned macroblock layers that P pictures share
// with global-motion S pictures.
#include <algorithm>
#include <cstring>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_decode.h"
#include "decoders/mpeg4/mpeg4_inter.h"
#include "decoders/mpeg4/mpeg4_shortheader.h"
#include "decoders/mpeg4/mpeg4_tables.h"
#include "decoders/mpeg4/mpeg4_warp.h"

namespace visualdec {

namespace {

void loadVectors(const Mpeg4MbInfo& info, Mv* v) {
  for (int b = 0; b < 4; ++b) v[b] = {info.mv[b][0], info.mv[b][1]};
}

// Clipped luma block vectors of a frame-predicted macroblock, for OBMC.
void clippedVectors(const Mpeg4DecState* s, const InterMb& m, Mv* out) {
  const int factor = s->quarter_sample ? 4 : 2;
  const RefExtent e = Mpeg4RefExtent(s);
  const int w = e.w + 32, h = e.h + 32;
  for (int b = 0; b < 4; ++b) {
    if (m.notCoded) {
      out[b] = {0, 0};
    } else if (m.mbType == 2) {
      out[b] =
          Mpeg4ClipMv(m.mv[b], -16, -16, w, h, m.x + (b & 1) * 8, m.y + (b >> 1) * 8, 8, factor);
    } else {
      out[b] = Mpeg4ClipMv(m.mv[0], -16, -16, w, h, m.x, m.y, 16, factor);
    }
  }
}

// Clears `valid` in the records just before a packet boundary so vector
// prediction in the new packet treats the previous one as outside.
void closePacket(Mpeg4DecState* s, int nextPos, int packetMbs) {
  const int n = std::min(packetMbs, s->mb_width + 1);
  for (int k = 1; k <= n && nextPos - k >= 0; ++k) s->mb_info[nextPos - k].valid = 0;
}

// H.263 vector prediction: a GOB that begins with a header starts a new first row.
int predictMvH263(Mpeg4DecState* s, Mpeg4MbInfo* mb, int gobFirstRow, int row, int col) {
  auto mvAt = [&](int r, int c) -> Mv {
    const Mpeg4MbInfo& m = s->mb_info[r * s->mb_width + c];
    return {m.mv[0][0], m.mv[0][1]};
  };
  auto med = [](int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  };
  Mv p{0, 0};
  if (row == gobFirstRow) {
    if (col > 0) p = mvAt(row, col - 1);
  } else {
    const Mv l = col > 0 ? mvAt(row, col - 1) : Mv{0, 0};
    const Mv a = mvAt(row - 1, col);
    const Mv ar = col + 1 < s->mb_width ? mvAt(row - 1, col + 1) : Mv{0, 0};
    p = {med(l.x, a.x, ar.x), med(l.y, a.y, ar.y)};
  }
  if (Mpeg4DecodeMv(s, &p, 1)) return kBadBitstream;
  mb->mv[0][0] = static_cast<int16_t>(p.x);
  mb->mv[0][1] = static_cast<int16_t>(p.y);
  return kOk;
}

int decodeShortHeaderP(Mpeg4DecState* s) {
  int qp = s->sh_quant;
  s->gob_number = 0;
  int gobFirstRow = 0;
  int mbsInGob = 0;
  MbCoefs coefs;
  for (int row = 0; row < s->mb_height; ++row) {
    for (int col = 0; col < s->mb_width; ++col) {
      Mpeg4MbInfo& info = s->mb_info[row * s->mb_width + col];
      InterMb m;
      m.x = col * 16;
      m.y = row * 16;
      int type = 0, cbpc = 0;
      bool notCoded;
      for (;;) {
        notCoded = Mpeg4GetBit(s);
        if (notCoded) break;
        if (Mpeg4DecodeMcbpcP(s, &type, &cbpc)) return kBadBitstream;
        if (type != 255) break;
        if (Mpeg4PastEnd(s)) return kBadBitstream;
      }
      if (notCoded) {
        info.mv[0][0] = info.mv[0][1] = 0;
        m.notCoded = true;
        Mpeg4ReconstructInterMb(s, m, coefs, false);
      } else {
        if (type == 2) return kBadBitstream;  // four vectors do not exist in the short header
        int cbpy;
        if (Mpeg4DecodeCbpy(s, &cbpy)) return kBadBitstream;
        if (type < 3) cbpy = 15 - cbpy;
        if (type == 1 || type == 4) qp = Mpeg4ApplyDquant(s, qp);
        const int cbp = cbpc | (cbpy << 2);
        if (type >= 3) {
          info.mv[0][0] = info.mv[0][1] = 0;
          if (Mpeg4DecodeIntraMbH263(s, cbp, qp, Mpeg4MbDest(s->frame_cur, col, row, false)))
            return kBadBitstream;
        } else {
          if (predictMvH263(s, &info, gobFirstRow, row, col)) return kBadBitstream;
          m.mbType = 0;
          m.cbp = cbp;
          m.mv[0] = {info.mv[0][0], info.mv[0][1]};
          if (Mpeg4DecodeInterBlocks(s, &coefs, qp, cbp, kZigzagScan, false)) return kBadBitstream;
          Mpeg4ReconstructInterMb(s, m, coefs, false);
        }
      }
      s->mb_quant[row * s->mb_width + col] = static_cast<uint8_t>(qp);
      const int nextRow = col + 1 == s->mb_width ? row + 1 : row;
      if (Mpeg4ShortHeaderGobStep(s, &mbsInGob, &qp, &gobFirstRow, nextRow)) return kBadBitstream;
    }
  }
  Mpeg4AlignByte(s);
  return kOk;
}

// OBMC builds a macroblock's luma only once its right neighbour's vectors are
// known; this holds the macroblock waiting for that.
struct PendingObmc {
  bool active = false;
  int col = 0, row = 0, cbp = 0;
  bool fieldDct = false;
  Mv clipped[4];
  MbCoefs coefs;
};

void flushObmc(Mpeg4DecState* s, PendingObmc* p) {
  if (!p->active) return;
  Mpeg4ObmcMb(s, p->col, p->row, p->clipped, p->cbp, p->coefs, p->fieldDct);
  p->active = false;
}

void storeGlobalMv(Mpeg4MbInfo* info, int x, int y) {
  for (auto& v : info->mv) {
    v[0] = static_cast<int16_t>(x);
    v[1] = static_cast<int16_t>(y);
  }
}

// Field vectors of a field-predicted macroblock, kept for the direct mode of the
// B pictures that take this picture as their future reference.
void storeFieldMv(Mpeg4DecState* s, int pos, const InterMb& m) {
  int16_t* f = &s->field_mv[static_cast<size_t>(pos) * 4];
  f[0] = static_cast<int16_t>(m.fieldMv[0].x);
  f[1] = static_cast<int16_t>(m.fieldMv[0].y);
  f[2] = static_cast<int16_t>(m.fieldMv[1].x);
  f[3] = static_cast<int16_t>(m.fieldMv[1].y);
}

// A macroblock that takes the warped reference: luma and chroma warped from
// frame_ref, then the residual of its coded blocks (already in `coefs`).
void reconstructGmc(Mpeg4DecState* s, const Mpeg4WarpSpec& warp, const MbCoefs& coefs, int col,
                    int row, int cbp, bool fieldDct) {
  const Mpeg4FrameBuf& ref = s->frame_ref;
  const Mpeg4FrameBuf& cur = s->frame_cur;
  Mpeg4WarpLuma(ref.y, ref.y_step, cur.y + 16 * row * cur.y_step + 16 * col, cur.y_step,
                WarpRect{16 * col, 16 * row, 16, 16}, warp);
  Mpeg4WarpChroma(ref.cb, ref.cb_step, ref.cr, ref.cr_step,
                  cur.cb + 8 * row * cur.cb_step + 8 * col, cur.cb_step,
                  cur.cr + 8 * row * cur.cr_step + 8 * col, cur.cr_step,
                  WarpRect{8 * col, 8 * row, 8, 8}, warp);
  if (!cbp) return;
  const BlockDest d = Mpeg4MbDest(cur, col, row, fieldDct);
  for (int b = 0; b < 6; ++b)
    if (cbp & (32 >> b)) Mpeg4AddResidual(d.dst[b], d.step[b], coefs.block[b]);
}

// The combined motion-texture macroblock layer of P pictures and, with `gmc`, of
// global-motion S pictures, whose macroblocks may take the warped reference
// (mcsel) in place of a vector.
int decodeCombined(Mpeg4DecState* s, const Mpeg4WarpSpec* gmc) {
  int qp = s->vop_quant;
  Mpeg4ResetIntraPrediction(s);
  const bool obmc = !s->obmc_disable;
  const bool interlaced = s->interlaced != 0;
  PendingObmc pending;
  MbCoefs coefs;
  int pos = 0;
  int packetMbs = 0;
  for (;;) {
    const int row = pos / s->mb_width;
    const int col = pos % s->mb_width;
    if (col == 0) Mpeg4ResetIntraCorner(s);
    Mpeg4MbInfo& info = s->mb_info[pos];
    const bool notCoded = Mpeg4GetBit(s);
    int type = 0, cbpc = 0;
    if (!notCoded && Mpeg4DecodeMcbpcP(s, &type, &cbpc)) return kBadBitstream;
    if (type != 255) {
      InterMb m;
      m.x = col * 16;
      m.y = row * 16;
      // In a GMC picture a macroblock without data takes the warp, never a plain
      // copy, and does not count as skipped for the B pictures that follow.
      bool mcsel = gmc && notCoded;
      m.notCoded = notCoded && !mcsel;
      info = Mpeg4MbInfo{};
      info.valid = 1;
      info.not_coded = m.notCoded;
      bool acPred = false;
      int cbp = 0;
      const int runningQp = qp;
      if (!notCoded) {
        if (gmc && type <= 1) mcsel = Mpeg4GetBit(s);
        if (type >= 3) acPred = Mpeg4GetBit(s);
        int cbpy;
        if (Mpeg4DecodeCbpy(s, &cbpy)) return kBadBitstream;
        if (type < 3) cbpy = 15 - cbpy;
        if (type == 1 || type == 4) qp = Mpeg4ApplyDquant(s, qp);
        cbp = cbpc | (cbpy << 2);
        if (interlaced) {
          if (type >= 3 || cbp) m.fieldDct = Mpeg4GetBit(s);
          if (type <= 1 && !mcsel) {
            m.fieldPrediction = Mpeg4GetBit(s);
            if (m.fieldPrediction) {
              m.topFieldRef = Mpeg4GetBit(s);
              m.bottomFieldRef = Mpeg4GetBit(s);
              info.field_info =
                  static_cast<uint8_t>(1 | (m.topFieldRef << 1) | (m.bottomFieldRef << 2));
            }
          }
        }
      }
      info.mb_type = static_cast<uint8_t>(mcsel ? 3 : type);
      if (mcsel) {
        int gx, gy;
        Mpeg4GlobalMv(*gmc, m.x, m.y, &gx, &gy);
        storeGlobalMv(&info, gx, gy);
      } else if (!notCoded && type <= 1) {
        if (m.fieldPrediction) {
          if (Mpeg4PredictMvField(s, &info, row, col, &m.fieldMv[0], &m.fieldMv[1]))
            return kBadBitstream;
          storeFieldMv(s, pos, m);
        } else if (Mpeg4PredictMv(s, &info, row, col)) {
          return kBadBitstream;
        }
      } else if (!notCoded && type == 2) {
        if (Mpeg4PredictMv4(s, &info, row, col)) return kBadBitstream;
      }
      m.mbType = type;
      m.cbp = cbp;
      loadVectors(info, m.mv);
      if (!s->mb_quant.empty()) s->mb_quant[pos] = static_cast<uint8_t>(qp);

      // OBMC: the previous macroblock's luma now that this one's vectors are known.
      if (obmc) flushObmc(s, &pending);

      if (!mcsel && type >= 3) {
        const bool dcVlc = Mpeg4UseDcVlc(s, pos == 0 ? qp : runningQp);
        if (Mpeg4DecodeIntraMb(s, col, cbp, qp, dcVlc, acPred,
                               Mpeg4MbDest(s->frame_cur, col, row, m.fieldDct)))
          return kBadBitstream;
      } else {
        Mpeg4MarkNonIntra(s, col);
        if (cbp && Mpeg4DecodeInterBlocks(s, &coefs, qp, cbp, Mpeg4InterScan(s), false))
          return kBadBitstream;
        if (mcsel) {
          reconstructGmc(s, *gmc, coefs, col, row, cbp, m.fieldDct);
        } else {
          const bool overlap = obmc && !m.fieldPrediction;
          Mpeg4ReconstructInterMb(s, m, coefs, overlap);
          if (overlap) {
            pending.active = true;
            pending.col = col;
            pending.row = row;
            pending.cbp = cbp;
            pending.fieldDct = m.fieldDct;
            clippedVectors(s, m, pending.clipped);
            pending.coefs = coefs;
            if (col + 1 == s->mb_width) flushObmc(s, &pending);
          }
        }
      }
      ++packetMbs;
      if (++pos == s->mb_count) {
        flushObmc(s, &pending);
        return kOk;
      }
    }
    if (!s->resync_marker_disable) {
      int quant, found;
      if (Mpeg4ParseVideoPacketHeader(s, &quant, &found)) return kBadBitstream;
      if (found) {
        qp = quant;
        closePacket(s, pos, packetMbs);
        packetMbs = 0;
        Mpeg4ResetIntraPrediction(s);
      }
    }
    if (Mpeg4PastEnd(s)) return kBadBitstream;
  }
}

constexpr uint32_t kMotionMarker = 0x1F001;

// The data-partitioned macroblock layer of P pictures and, with `gmc`, of
// global-motion S pictures.
int decodePartitioned(Mpeg4DecState* s, const Mpeg4WarpSpec* gmc) {
  if (s->dp_info.size() < static_cast<size_t>(s->mb_count)) return kBadBitstream;
  int qp = s->vop_quant;
  int decoded = 0;
  const bool obmc = !s->obmc_disable;
  MbCoefs coefs;
  for (;;) {
    Mpeg4ResetIntraPrediction(s);
    // Motion partition.
    int n = 0;
    do {
      int type = 0, cbpc = 0;
      const bool notCoded = Mpeg4GetBit(s);
      if (!notCoded && Mpeg4DecodeMcbpcP(s, &type, &cbpc)) return kBadBitstream;
      if (type != 255) {
        // The motion partition may not describe more macroblocks than remain.
        if (decoded + n >= s->mb_count) return kBadBitstream;
        const int pos = decoded + n;
        const int row = pos / s->mb_width, col = pos % s->mb_width;
        Mpeg4MbInfo& info = s->mb_info[pos];
        Mpeg4DpInfo& dp = s->dp_info[pos];
        info = Mpeg4MbInfo{};
        info.valid = 1;
        info.not_coded = notCoded;
        info.mb_type = static_cast<uint8_t>(notCoded ? 0 : type);
        const bool mcsel = gmc && (notCoded || (type <= 1 && Mpeg4GetBit(s)));
        dp.mcsel = static_cast<uint8_t>(mcsel);
        if (mcsel) {
          int gx, gy;
          Mpeg4GlobalMv(*gmc, 16 * col, 16 * row, &gx, &gy);
          storeGlobalMv(&info, gx, gy);
        } else if (!notCoded && type <= 1) {
          if (Mpeg4PredictMv(s, &info, row, col)) return kBadBitstream;
        } else if (!notCoded && type == 2) {
          if (Mpeg4PredictMv4(s, &info, row, col)) return kBadBitstream;
        }
        dp.cbp = static_cast<uint8_t>(cbpc);
        ++n;
      }
      if (Mpeg4PastEnd(s)) return kBadBitstream;
    } while (Mpeg4ShowBits(s, 17) != kMotionMarker);
    Mpeg4FlushBits(s, 17);
    // Second partition: ac_pred_flag, cbpy, dquant and the intra DCs.
    if (Mpeg4DecodeDpSecondPartition(s, decoded, n, &qp)) return kBadBitstream;
    if (gmc) {
      // GMC macroblocks read as mb_type 3 from here on, with their global vector;
      // the data partition keeps which of them are intra through mcsel.
      for (int k = 0; k < n; ++k) {
        Mpeg4MbInfo& info = s->mb_info[decoded + k];
        info.not_coded = 0;
        if (s->dp_info[decoded + k].mcsel) info.mb_type = 3;
      }
    }
    if (decoded + n < s->mb_count) s->mb_info[decoded + n].mb_type = 3;
    // Texture partition.
    for (int k = 0; k < n; ++k) {
      const int pos = decoded + k;
      const int row = pos / s->mb_width, col = pos % s->mb_width;
      if (col == 0) Mpeg4ResetIntraCorner(s);
      const Mpeg4MbInfo& info = s->mb_info[pos];
      const Mpeg4DpInfo& dp = s->dp_info[pos];
      if (!s->mb_quant.empty()) s->mb_quant[pos] = dp.quant;
      if (!dp.mcsel && !info.not_coded && info.mb_type >= 3) {
        const int decisionQp = k == 0 ? dp.quant : s->dp_info[pos - 1].quant;
        if (Mpeg4DecodeIntraMbDp(s, dp, col, dp.cbp, dp.quant, Mpeg4UseDcVlc(s, decisionQp),
                                 dp.ac_pred_flag != 0, Mpeg4MbDest(s->frame_cur, col, row, false)))
          return kBadBitstream;
        continue;
      }
      Mpeg4MarkNonIntra(s, col);
      if (dp.cbp &&
          Mpeg4DecodeInterBlocks(s, &coefs, dp.quant, dp.cbp, kZigzagScan, s->reversible_vlc != 0))
        return kBadBitstream;
      if (dp.mcsel) {
        reconstructGmc(s, *gmc, coefs, col, row, dp.cbp, false);
        continue;
      }
      InterMb m;
      m.x = col * 16;
      m.y = row * 16;
      m.notCoded = info.not_coded;
      m.mbType = info.mb_type;
      m.cbp = dp.cbp;
      loadVectors(info, m.mv);
      Mpeg4ReconstructInterMb(s, m, coefs, obmc);
      if (obmc) {
        Mv clipped[4];
        clippedVectors(s, m, clipped);
        Mpeg4ObmcMb(s, col, row, clipped, m.cbp, coefs, false);
      }
    }
    decoded += n;
    if (decoded >= s->mb_count) return kOk;
    if (!s->resync_marker_disable) {
      int quant, found;
      if (Mpeg4ParseVideoPacketHeader(s, &quant, &found)) return kBadBitstream;
      if (!found) return kOk;
      qp = quant;
    }
    closePacket(s, decoded, n);
    if (Mpeg4PastEnd(s)) return kBadBitstream;
  }
}

}  // namespace

int Mpeg4DecodePredictedMbs(Mpeg4DecState* s, const Mpeg4WarpSpec* gmc) {
  return s->data_partitioned ? decodePartitioned(s, gmc) : decodeCombined(s, gmc);
}

int Mpeg4DecodePVop(Mpeg4DecState* s) {
  if (s->short_video_header) return decodeShortHeaderP(s);
  return Mpeg4DecodePredictedMbs(s, nullptr);
}

}  // namespace visualdec
