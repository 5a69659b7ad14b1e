// Sprite pictures: static sprites warped from the layer's first picture, and
// global motion compensation, a predicted picture whose macroblocks may take the
// warped reference in place of a vector.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_bvop.h"
#include "decoders/mpeg4/mpeg4_inter.h"
#include "decoders/mpeg4/mpeg4_tables.h"
#include "decoders/mpeg4/mpeg4_warp.h"

namespace visualdec {

namespace {

int spriteMbWidth(const Mpeg4DecState* s) {
  return std::max(s->mb_width, (s->sprite_width + 15) / 16);
}
int spriteMbHeight(const Mpeg4DecState* s) {
  return std::max(s->mb_height, (s->sprite_height + 15) / 16);
}

}  // namespace

int Mpeg4AllocSprite(Mpeg4DecState* s) {
  Mpeg4FrameBuf& f = s->frame_sprite;
  std::free(f.y_buf);
  std::free(f.cb_buf);
  std::free(f.cr_buf);
  f = Mpeg4FrameBuf{};
  // The sprite's I picture is decoded with the layer's macroblock count, so the
  // sprite holds at least the layer's picture as well as the sprite's own size.
  const int mbw = spriteMbWidth(s), mbh = spriteMbHeight(s);
  f.y_step = 16 * (mbw + 2);
  f.cb_step = f.cr_step = 8 * (mbw + 2);
  const size_t lumaBytes = static_cast<size_t>(f.y_step) * 16 * (mbh + 2);
  const size_t chromaBytes = static_cast<size_t>(f.cb_step) * 8 * (mbh + 2);
  f.y_buf = static_cast<uint8_t*>(std::malloc(lumaBytes));
  f.cb_buf = static_cast<uint8_t*>(std::malloc(chromaBytes));
  f.cr_buf = static_cast<uint8_t*>(std::malloc(chromaBytes));
  if (!f.y_buf || !f.cb_buf || !f.cr_buf) return -1;
  std::memset(f.y_buf, 128, lumaBytes);
  std::memset(f.cb_buf, 128, chromaBytes);
  std::memset(f.cr_buf, 128, chromaBytes);
  f.y = f.y_buf + 16 * f.y_step + 16;
  f.cb = f.cb_buf + 8 * f.cb_step + 8;
  f.cr = f.cr_buf + 8 * f.cr_step + 8;
  return 0;
}

void Mpeg4PadSprite(Mpeg4DecState* s) {
  Mpeg4FrameBuf& f = s->frame_sprite;
  if (!f.y_buf) return;
  const int w = std::clamp(s->sprite_width, 1, 16 * spriteMbWidth(s));
  const int h = std::clamp(s->sprite_height, 1, 16 * spriteMbHeight(s));
  Mpeg4PadPlane(f.y_buf, w, h, 16, f.y_step);
  Mpeg4PadPlane(f.cb_buf, (w + 1) / 2, (h + 1) / 2, 8, f.cb_step);
  Mpeg4PadPlane(f.cr_buf, (w + 1) / 2, (h + 1) / 2, 8, f.cr_step);
}

namespace {

int decodeStaticSprite(Mpeg4DecState* s) {
  const Mpeg4FrameBuf& sp = s->frame_sprite;
  Mpeg4FrameBuf& cur = s->frame_cur;
  if (!sp.y_buf) return kBadBitstream;
  const int w = s->video_object_layer_width, h = s->video_object_layer_height;
  const WarpRect sprite{s->sprite_left_coordinate, s->sprite_top_coordinate,
                        std::clamp(s->sprite_width, 1, 16 * spriteMbWidth(s)),
                        std::clamp(s->sprite_height, 1, 16 * spriteMbHeight(s))};
  Mpeg4WarpSpec warp;
  Mpeg4WarpInit(&warp, s->sprite_du, s->sprite_dv, s->no_of_sprite_warping_points, 1,
                s->sprite_warping_accuracy, s->vop_rounding_type, s->quarter_sample, 1, sprite,
                WarpRect{0, 0, w, h});
  Mpeg4WarpLuma(sp.y, sp.y_step, cur.y, cur.y_step, WarpRect{0, 0, w, h}, warp);
  if (s->sprite_brightness_change)
    Mpeg4SpriteBrightness(cur.y, cur.y_step, w, h, s->brightness_change_factor);
  Mpeg4WarpChroma(sp.cb, sp.cb_step, sp.cr, sp.cr_step, cur.cb, cur.cb_step, cur.cr, cur.cr_step,
                  WarpRect{0, 0, (w + 1) >> 1, (h + 1) >> 1}, warp);
  return kOk;
}

}  // namespace

namespace {

void loadVectors(const Mpeg4MbInfo& info, Mv* v) {
  for (int b = 0; b < 4; ++b) v[b] = {info.mv[b][0], info.mv[b][1]};
}

void storeGlobalMv(Mpeg4MbInfo* info, int x, int y) {
  for (auto& v : info->mv) {
    v[0] = static_cast<int16_t>(x);
    v[1] = static_cast<int16_t>(y);
  }
}

// Clipped luma block vectors of a frame-predicted macroblock, for OBMC.
void clippedVectors(const Mpeg4DecState* s, const InterMb& m, Mv* out) {
  const int factor = s->quarter_sample ? 4 : 2;
  const RefExtent e = Mpeg4RefExtent(s);
  const int w = e.w + 32, h = e.h + 32;
  for (int b = 0; b < 4; ++b) {
    if (m.mbType == 2)
      out[b] =
          Mpeg4ClipMv(m.mv[b], -16, -16, w, h, m.x + (b & 1) * 8, m.y + (b >> 1) * 8, 8, factor);
    else
      out[b] = Mpeg4ClipMv(m.mv[0], -16, -16, w, h, m.x, m.y, 16, factor);
  }
}

// Records just before a packet boundary stop serving vector prediction.
void closePacket(Mpeg4DecState* s, int nextPos, int packetMbs) {
  const int n = std::min(packetMbs, s->mb_width + 1);
  for (int k = 1; k <= n && nextPos - k >= 0; ++k) s->mb_info[nextPos - k].valid = 0;
}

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

struct GmcContext {
  Mpeg4WarpSpec warp;
  MbCoefs coefs;
  PendingObmc pending;
};

// A macroblock that takes the warped reference: luma and chroma warped from
// frame_ref, then the residual of its coded blocks (already in `coefs`).
void reconstructGmc(Mpeg4DecState* s, const GmcContext& g, const MbCoefs& coefs, int col, int row,
                    int cbp, bool fieldDct) {
  const Mpeg4FrameBuf& ref = s->frame_ref;
  const Mpeg4FrameBuf& cur = s->frame_cur;
  Mpeg4WarpLuma(ref.y, ref.y_step, cur.y + 16 * row * cur.y_step + 16 * col, cur.y_step,
                WarpRect{16 * col, 16 * row, 16, 16}, g.warp);
  Mpeg4WarpChroma(ref.cb, ref.cb_step, ref.cr, ref.cr_step,
                  cur.cb + 8 * row * cur.cb_step + 8 * col, cur.cb_step,
                  cur.cr + 8 * row * cur.cr_step + 8 * col, cur.cr_step,
                  WarpRect{8 * col, 8 * row, 8, 8}, g.warp);
  if (!cbp) return;
  const BlockDest d = Mpeg4MbDest(cur, col, row, fieldDct);
  for (int b = 0; b < 6; ++b)
    if (cbp & (32 >> b)) Mpeg4AddResidual(d.dst[b], d.step[b], coefs.block[b]);
}

int decodeCombinedGmc(Mpeg4DecState* s, GmcContext* g) {
  int qp = s->vop_quant;
  Mpeg4ResetIntraPrediction(s);
  const bool obmc = !s->obmc_disable;
  const bool interlaced = s->interlaced != 0;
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
      info = Mpeg4MbInfo{};
      info.valid = 1;
      // A macroblock without data takes the warp, never a plain copy.
      bool mcsel = notCoded;
      bool acPred = false;
      int cbp = 0;
      const int runningQp = qp;
      if (!notCoded) {
        if (type <= 1) mcsel = Mpeg4GetBit(s);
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
        Mpeg4GlobalMv(g->warp, m.x, m.y, &gx, &gy);
        storeGlobalMv(&info, gx, gy);
      } else if (type <= 1) {
        if (m.fieldPrediction) {
          if (Mpeg4PredictMvField(s, &info, row, col, &m.fieldMv[0], &m.fieldMv[1]))
            return kBadBitstream;
          int16_t* f = &s->field_mv[static_cast<size_t>(pos) * 4];
          f[0] = static_cast<int16_t>(m.fieldMv[0].x);
          f[1] = static_cast<int16_t>(m.fieldMv[0].y);
          f[2] = static_cast<int16_t>(m.fieldMv[1].x);
          f[3] = static_cast<int16_t>(m.fieldMv[1].y);
        } else if (Mpeg4PredictMv(s, &info, row, col)) {
          return kBadBitstream;
        }
      } else if (type == 2) {
        if (Mpeg4PredictMv4(s, &info, row, col)) return kBadBitstream;
      }
      m.mbType = type;
      m.cbp = cbp;
      loadVectors(info, m.mv);
      if (!s->mb_quant.empty()) s->mb_quant[pos] = static_cast<uint8_t>(qp);

      if (obmc) flushObmc(s, &g->pending);

      if (!mcsel && type >= 3) {
        const bool dcVlc = Mpeg4UseDcVlc(s, pos == 0 ? qp : runningQp);
        if (Mpeg4DecodeIntraMb(s, col, cbp, qp, dcVlc, acPred,
                               Mpeg4MbDest(s->frame_cur, col, row, m.fieldDct)))
          return kBadBitstream;
      } else {
        Mpeg4MarkNonIntra(s, col);
        if (cbp && Mpeg4DecodeInterBlocks(s, &g->coefs, qp, cbp, Mpeg4InterScan(s), false))
          return kBadBitstream;
        if (mcsel) {
          reconstructGmc(s, *g, g->coefs, col, row, cbp, m.fieldDct);
        } else {
          const bool overlap = obmc && !m.fieldPrediction;
          Mpeg4ReconstructInterMb(s, m, g->coefs, overlap);
          if (overlap) {
            PendingObmc& p = g->pending;
            p.active = true;
            p.col = col;
            p.row = row;
            p.cbp = cbp;
            p.fieldDct = m.fieldDct;
            clippedVectors(s, m, p.clipped);
            p.coefs = g->coefs;
            if (col + 1 == s->mb_width) flushObmc(s, &p);
          }
        }
      }
      ++packetMbs;
      if (++pos == s->mb_count) {
        flushObmc(s, &g->pending);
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

int decodePartitionedGmc(Mpeg4DecState* s, GmcContext* g) {
  if (s->dp_info.size() < static_cast<size_t>(s->mb_count)) return kBadBitstream;
  int qp = s->vop_quant;
  int decoded = 0;
  const bool obmc = !s->obmc_disable;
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
        Mpeg4MbInfo& info = s->mb_info[pos];
        Mpeg4DpInfo& dp = s->dp_info[pos];
        info = Mpeg4MbInfo{};
        info.valid = 1;
        info.not_coded = notCoded;
        info.mb_type = static_cast<uint8_t>(notCoded ? 0 : type);
        const bool mcsel = notCoded || (type <= 1 && Mpeg4GetBit(s));
        dp.mcsel = static_cast<uint8_t>(mcsel);
        if (mcsel) {
          int gx, gy;
          Mpeg4GlobalMv(g->warp, 16 * (pos % s->mb_width), 16 * (pos / s->mb_width), &gx, &gy);
          storeGlobalMv(&info, gx, gy);
        } else if (type <= 1) {
          if (Mpeg4PredictMv(s, &info, pos / s->mb_width, pos % s->mb_width)) return kBadBitstream;
        } else if (type == 2) {
          if (Mpeg4PredictMv4(s, &info, pos / s->mb_width, pos % s->mb_width)) return kBadBitstream;
        }
        dp.cbp = static_cast<uint8_t>(cbpc);
        ++n;
      }
      if (Mpeg4PastEnd(s)) return kBadBitstream;
    } while (Mpeg4ShowBits(s, 17) != kMotionMarker);
    Mpeg4FlushBits(s, 17);
    // Second partition.
    if (Mpeg4DecodeDpSecondPartition(s, decoded, n, &qp)) return kBadBitstream;
    // GMC macroblocks read as mb_type 3 from here on, with their global vector;
    // the data partition keeps which of them are intra through mcsel.
    for (int k = 0; k < n; ++k) {
      Mpeg4MbInfo& info = s->mb_info[decoded + k];
      info.not_coded = 0;
      if (s->dp_info[decoded + k].mcsel) info.mb_type = 3;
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
      if (!dp.mcsel && info.mb_type >= 3) {
        const int decisionQp = k == 0 ? dp.quant : s->dp_info[pos - 1].quant;
        if (Mpeg4DecodeIntraMbDp(s, dp, col, dp.cbp, dp.quant, Mpeg4UseDcVlc(s, decisionQp),
                                 dp.ac_pred_flag != 0, Mpeg4MbDest(s->frame_cur, col, row, false)))
          return kBadBitstream;
        continue;
      }
      Mpeg4MarkNonIntra(s, col);
      if (dp.cbp && Mpeg4DecodeInterBlocks(s, &g->coefs, dp.quant, dp.cbp, kZigzagScan,
                                           s->reversible_vlc != 0))
        return kBadBitstream;
      if (dp.mcsel) {
        reconstructGmc(s, *g, g->coefs, col, row, dp.cbp, false);
        continue;
      }
      InterMb m;
      m.x = col * 16;
      m.y = row * 16;
      m.mbType = info.mb_type;
      m.cbp = dp.cbp;
      loadVectors(info, m.mv);
      Mpeg4ReconstructInterMb(s, m, g->coefs, obmc);
      if (obmc) {
        Mv clipped[4];
        clippedVectors(s, m, clipped);
        Mpeg4ObmcMb(s, col, row, clipped, m.cbp, g->coefs, false);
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

int Mpeg4DecodeSVop(Mpeg4DecState* s) {
  if (s->sprite_enable == 1) return decodeStaticSprite(s);
  if (s->sprite_enable != 2 || s->short_video_header || s->mb_count <= 0 ||
      s->mb_info.size() < static_cast<size_t>(s->mb_count))
    return kBadBitstream;
  if (s->interlaced && s->field_mv.size() < static_cast<size_t>(s->mb_count) * 4)
    return kBadBitstream;
  auto g = std::make_unique<GmcContext>();
  const WarpRect vop{0, 0, s->video_object_layer_width, s->video_object_layer_height};
  Mpeg4WarpInit(&g->warp, s->sprite_du, s->sprite_dv, s->no_of_sprite_warping_points, 2,
                s->sprite_warping_accuracy, s->vop_rounding_type, s->quarter_sample,
                s->vop_fcode_forward, vop, vop);
  return s->data_partitioned ? decodePartitionedGmc(s, g.get()) : decodeCombinedGmc(s, g.get());
}

}  // namespace visualdec
