// Macroblock helpers shared by the picture decoders: header codes, motion vector
// decoding and prediction, vector clipping and intra macroblock decoding with DC
// and AC prediction.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_decode.h"
#include "decoders/mpeg4/mpeg4_tables.h"

namespace visualdec {

BlockDest Mpeg4MbDest(const Mpeg4FrameBuf& f, int mbx, int mby, bool fieldDct) {
  BlockDest d;
  uint8_t* y0 = f.y + 16 * mby * f.y_step + 16 * mbx;
  const int lumaStep = fieldDct ? 2 * f.y_step : f.y_step;
  d.dst[0] = y0;
  d.dst[1] = y0 + 8;
  d.dst[2] = fieldDct ? y0 + f.y_step : y0 + 8 * f.y_step;
  d.dst[3] = d.dst[2] + 8;
  d.dst[4] = f.cb + 8 * mby * f.cb_step + 8 * mbx;
  d.dst[5] = f.cr + 8 * mby * f.cr_step + 8 * mbx;
  for (int i = 0; i < 4; ++i) d.step[i] = lumaStep;
  d.step[4] = f.cb_step;
  d.step[5] = f.cr_step;
  return d;
}

int Mpeg4DecodeMcbpcI(Mpeg4DecState* s, int* type, int* cbpc) {
  const int v = static_cast<int>(Mpeg4ShowBits(s, 9));
  if (v == 1) {
    Mpeg4FlushBits(s, 9);
    *type = 255;
    *cbpc = 0;
  } else if (v >= 256) {
    Mpeg4FlushBits(s, 1);
    *type = 3;
    *cbpc = 0;
  } else if (v >= 64) {
    Mpeg4FlushBits(s, 3);
    *type = 3;
    *cbpc = v >> 6;
  } else if (v >= 32) {
    Mpeg4FlushBits(s, 4);
    *type = 4;
    *cbpc = 0;
  } else if (v >= 8) {
    Mpeg4FlushBits(s, 6);
    *type = 4;
    *cbpc = v >> 3;
  } else {
    return kBadBitstream;
  }
  return kOk;
}

int Mpeg4DecodeMcbpcP(Mpeg4DecState* s, int* type, int* cbpc) {
  const SymbolLookup& e = kMcbpcPLookup[Mpeg4ShowBits(s, 9)];
  if (!e.len) return kBadBitstream;
  Mpeg4FlushBits(s, e.len);
  if (e.value == kMcbpcStuffing) {
    *type = 255;
    *cbpc = 0;
  } else {
    *type = e.value >> 2;
    *cbpc = e.value & 3;
  }
  return kOk;
}

int Mpeg4DecodeCbpy(Mpeg4DecState* s, int* cbpy) {
  const SymbolLookup& e = kCbpyLookup[Mpeg4ShowBits(s, 6)];
  if (!e.len) return kBadBitstream;
  Mpeg4FlushBits(s, e.len);
  *cbpy = e.value;
  return kOk;
}

int Mpeg4ApplyDquant(Mpeg4DecState* s, int qp) {
  static constexpr int kDquant[4] = {-1, -2, 1, 2};
  const int maxQp = (1 << s->quant_precision) - 1;
  return std::clamp(qp + kDquant[Mpeg4GetBits(s, 2)], 1, maxQp);
}

namespace {

int decodeMvComponent(Mpeg4DecState* s, int fcode, int* out) {
  const SymbolLookup& e = kMvdLookup[Mpeg4ShowBits(s, 12)];
  if (!e.len) return kBadBitstream;
  Mpeg4FlushBits(s, e.len);
  const int m = e.value;
  if (m == 0) {
    *out = 0;
    return kOk;
  }
  const bool negative = Mpeg4GetBit(s);
  int v = m;
  if (fcode > 1) {
    const int residual = static_cast<int>(Mpeg4GetBits(s, fcode - 1));
    v = ((m - 1) << (fcode - 1)) + residual + 1;
  }
  *out = negative ? -v : v;
  return kOk;
}

inline int median3(int a, int b, int c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

int Mpeg4DecodeMvd(Mpeg4DecState* s, int fcode, int* dx, int* dy) {
  if (decodeMvComponent(s, fcode, dx)) return kBadBitstream;
  return decodeMvComponent(s, fcode, dy);
}

int Mpeg4DecodeMv(Mpeg4DecState* s, Mv* v, int fcode) {
  int dx, dy;
  if (Mpeg4DecodeMvd(s, fcode, &dx, &dy)) return kBadBitstream;
  const int r = 16 << fcode;
  auto wrap = [r](int c) {
    if (c < -r) return c + 2 * r;
    if (c >= r) return c - 2 * r;
    return c;
  };
  v->x = wrap(v->x + dx);
  v->y = wrap(v->y + dy);
  return kOk;
}

namespace {

struct Candidate {
  bool available;
  Mv mv;
};

Candidate candidate(Mpeg4DecState* s, int row, int col, int block) {
  if (row < 0 || col < 0 || col >= s->mb_width) return {false, {0, 0}};
  const Mpeg4MbInfo& m = s->mb_info[row * s->mb_width + col];
  if (!s->resync_marker_disable && !m.valid) return {false, {0, 0}};
  return {true, {m.mv[block][0], m.mv[block][1]}};
}

Candidate inside(const Mpeg4MbInfo* mb, int block) {
  return {true, {mb->mv[block][0], mb->mv[block][1]}};
}

Mv predictFrom(const Candidate& a, const Candidate& b, const Candidate& c) {
  const int n = a.available + b.available + c.available;
  if (n == 0) return {0, 0};
  if (n == 1) return a.available ? a.mv : (b.available ? b.mv : c.mv);
  return {median3(a.mv.x, b.mv.x, c.mv.x), median3(a.mv.y, b.mv.y, c.mv.y)};
}

void storeAll(Mpeg4MbInfo* mb, Mv v) {
  for (auto& m : mb->mv) {
    m[0] = static_cast<int16_t>(v.x);
    m[1] = static_cast<int16_t>(v.y);
  }
}

}  // namespace

int Mpeg4PredictMv(Mpeg4DecState* s, Mpeg4MbInfo* mb, int row, int col) {
  Mv p = predictFrom(candidate(s, row, col - 1, 1), candidate(s, row - 1, col, 2),
                     candidate(s, row - 1, col + 1, 2));
  if (Mpeg4DecodeMv(s, &p, s->vop_fcode_forward)) return kBadBitstream;
  storeAll(mb, p);
  return kOk;
}

int Mpeg4PredictMv4(Mpeg4DecState* s, Mpeg4MbInfo* mb, int row, int col) {
  const int f = s->vop_fcode_forward;
  Mv p = predictFrom(candidate(s, row, col - 1, 1), candidate(s, row - 1, col, 2),
                     candidate(s, row - 1, col + 1, 2));
  if (Mpeg4DecodeMv(s, &p, f)) return kBadBitstream;
  storeAll(mb, p);
  p = predictFrom(inside(mb, 0), candidate(s, row - 1, col, 3), candidate(s, row - 1, col + 1, 2));
  if (Mpeg4DecodeMv(s, &p, f)) return kBadBitstream;
  mb->mv[1][0] = static_cast<int16_t>(p.x);
  mb->mv[1][1] = static_cast<int16_t>(p.y);
  p = predictFrom(candidate(s, row, col - 1, 3), inside(mb, 0), inside(mb, 1));
  if (Mpeg4DecodeMv(s, &p, f)) return kBadBitstream;
  mb->mv[2][0] = static_cast<int16_t>(p.x);
  mb->mv[2][1] = static_cast<int16_t>(p.y);
  p = predictFrom(inside(mb, 2), inside(mb, 0), inside(mb, 1));
  if (Mpeg4DecodeMv(s, &p, f)) return kBadBitstream;
  mb->mv[3][0] = static_cast<int16_t>(p.x);
  mb->mv[3][1] = static_cast<int16_t>(p.y);
  return kOk;
}

int Mpeg4PredictMvField(Mpeg4DecState* s, Mpeg4MbInfo* mb, int row, int col, Mv* top, Mv* bottom) {
  auto halve = [](Candidate c) {
    // Field vectors count field lines: the frame candidates' vertical parts are
    // halved, rounding toward zero.
    c.mv.y = c.mv.y / 2;
    return c;
  };
  Mv p = predictFrom(halve(candidate(s, row, col - 1, 1)), halve(candidate(s, row - 1, col, 2)),
                     halve(candidate(s, row - 1, col + 1, 2)));
  *top = p;
  *bottom = p;
  if (Mpeg4DecodeMv(s, top, s->vop_fcode_forward)) return kBadBitstream;
  if (Mpeg4DecodeMv(s, bottom, s->vop_fcode_forward)) return kBadBitstream;
  const int sx = top->x + bottom->x;
  storeAll(mb, {(sx >> 1) | (sx & 1), top->y + bottom->y});
  return kOk;
}

Mv Mpeg4ClipMv(Mv v, int x0, int y0, int w, int h, int bx, int by, int n, int factor) {
  const int loX = factor * (x0 - bx), hiX = factor * (x0 + w - bx - n);
  const int loY = factor * (y0 - by), hiY = factor * (y0 + h - by - n);
  if (v.x < loX)
    v.x = loX;
  else if (v.x >= hiX)
    v.x = hiX;
  if (v.y < loY)
    v.y = loY;
  else if (v.y >= hiY)
    v.y = hiY;
  return v;
}

void Mpeg4ResetIntraPrediction(Mpeg4DecState* s) {
  for (auto& rec : s->intra_pred_row)
    for (auto& b : rec.block) b.dc = -1;
  Mpeg4ResetIntraCorner(s);
}

void Mpeg4ResetIntraCorner(Mpeg4DecState* s) {
  for (int b = 3; b < 6; ++b) s->intra_pred_corner.block[b].dc = -1;
}

void Mpeg4MarkNonIntra(Mpeg4DecState* s, int x) {
  Mpeg4IntraPredMb& rec = s->intra_pred_row[x + 1];
  for (int b = 3; b < 6; ++b) s->intra_pred_corner.block[b].dc = rec.block[b].dc;
  for (auto& b : rec.block) b.dc = -1;
}

int Mpeg4DecodeIntraMbH263(Mpeg4DecState* s, int cbp, int qp, const BlockDest& d) {
  alignas(16) int16_t block[64];
  for (int b = 0; b < 6; ++b) {
    int dc = static_cast<int>(Mpeg4GetBits(s, 8));
    if (dc == 0 || dc == 128) return kBadBitstream;
    if (dc == 255) dc = 128;
    if (!(cbp & (32 >> b))) {
      Mpeg4FillBlock(d.dst[b], d.step[b], dc);
      continue;
    }
    std::memset(block, 0, sizeof(block));
    CoefPositions p;
    if (Mpeg4DecodeCoefs(s, block, kZigzagScan, 1, CoefTable::kInter, true, &p))
      return kBadBitstream;
    Mpeg4DequantInter(block, p, qp, s->quant_spec_intra);
    block[0] = static_cast<int16_t>(dc * 8);
    Mpeg4Idct(block);
    Mpeg4PutBlock(d.dst[b], d.step[b], block);
  }
  return kOk;
}

namespace {

// How the DC differential of an intra block arrives.
enum class DcSource { kVlc, kGiven, kInCoefs };

int decodeIntraBlocks(Mpeg4DecState* s, int x, int cbp, int qp, DcSource dcSource,
                      const int16_t* givenDc, bool acPred, bool honourAltScan, bool rvlc,
                      const BlockDest& d) {
  Mpeg4IntraPredMb cur;
  Mpeg4IntraPredMb& left = s->intra_pred_row[x];
  Mpeg4IntraPredMb& up = s->intra_pred_row[x + 1];
  Mpeg4IntraPredMb& corner = s->intra_pred_corner;
  const int leftQp = s->mb_col_quant[x];
  const int upQp = s->mb_col_quant[x + 1];
  alignas(16) int16_t block[64];

  for (int b = 0; b < 6; ++b) {
    const Mpeg4IntraPredBlock *L, *U, *D;
    bool leftInside = false, upInside = false;
    switch (b) {
      case 0:
        L = &left.block[1], U = &up.block[2], D = &corner.block[3];
        break;
      case 1:
        L = &cur.block[0], U = &up.block[3], D = &up.block[2], leftInside = true;
        break;
      case 2:
        L = &left.block[3], U = &cur.block[0], D = &left.block[1], upInside = true;
        break;
      case 3:
        L = &cur.block[2], U = &cur.block[1], D = &cur.block[0], leftInside = upInside = true;
        break;
      default:
        L = &left.block[b], U = &up.block[b], D = &corner.block[b];
        break;
    }
    const int fl = L->dc < 0 ? 1024 : L->dc;
    const int fu = U->dc < 0 ? 1024 : U->dc;
    const int fd = D->dc < 0 ? 1024 : D->dc;
    const bool fromUp = std::abs(fl - fd) < std::abs(fd - fu);
    const int fpred = fromUp ? fu : fl;
    const bool luma = b < 4;
    const int scaler = luma ? kLumaDcScaler[qp] : kChromaDcScaler[qp];

    const uint8_t* scan = kZigzagScan;
    if (honourAltScan && s->alternate_vertical_scan_flag)
      scan = kAlternateVerticalScan;
    else if (acPred)
      scan = fromUp ? kAlternateHorizontalScan : kAlternateVerticalScan;

    std::memset(block, 0, sizeof(block));
    int dcDiff = 0;
    if (dcSource == DcSource::kVlc) {
      if (Mpeg4DecodeIntraDc(s, luma, &dcDiff)) return kBadBitstream;
    } else if (dcSource == DcSource::kGiven) {
      dcDiff = givenDc[b];
    }
    CoefPositions p;
    p.lastScanIndex = 0;
    if (cbp & (32 >> b)) {
      const int start = dcSource == DcSource::kInCoefs ? 0 : 1;
      if (Mpeg4DecodeCoefs(s, block, scan, start, rvlc ? CoefTable::kIntraRvlc : CoefTable::kIntra,
                           false, &p))
        return kBadBitstream;
    }
    if (dcSource != DcSource::kInCoefs) block[0] = static_cast<int16_t>(dcDiff);
    block[0] = clampCoef(block[0] + ((fpred * kReciprocal[scaler] + (1 << 17)) >> 18));

    const Mpeg4IntraPredBlock* src = fromUp ? U : L;
    if (acPred && src->dc >= 0) {
      const bool inside = fromUp ? upInside : leftInside;
      const int srcQp = fromUp ? upQp : leftQp;
      const bool scale = !inside && srcQp != qp;
      for (int k = 0; k < 7; ++k) {
        int pv = fromUp ? src->row[k] : src->col[k];
        if (scale) pv = (pv * srcQp * kReciprocal[qp] + (1 << 17)) >> 18;
        int16_t& c = fromUp ? block[k + 1] : block[(k + 1) * 8];
        const int v = c + pv;
        c = v ? clampCoef(v) : 0;
      }
    }
    Mpeg4IntraPredBlock& store = cur.block[b];
    for (int k = 0; k < 7; ++k) {
      store.row[k] = block[k + 1];
      store.col[k] = block[(k + 1) * 8];
    }

    bool anyAc = false;
    for (int k = 1; k < 64 && !anyAc; ++k) anyAc = block[k] != 0;
    if (anyAc || p.lastScanIndex > 0 || s->quant_spec_intra.mpeg) {
      Mpeg4DequantIntra(block, qp, scaler, s->quant_spec_intra);
      store.dc = block[0];
      Mpeg4Idct(block);
      Mpeg4PutBlock(d.dst[b], d.step[b], block);
    } else {
      const int f = clampCoef(block[0] * scaler);
      store.dc = static_cast<int16_t>(f);
      Mpeg4FillBlock(d.dst[b], d.step[b], (f + 4) >> 3);
    }
  }
  for (int b = 3; b < 6; ++b) corner.block[b].dc = up.block[b].dc;
  up = cur;
  s->mb_col_quant[x + 1] = static_cast<uint8_t>(qp);
  return kOk;
}

}  // namespace

int Mpeg4DecodeIntraMb(Mpeg4DecState* s, int x, int cbp, int qp, bool useDcVlc, bool acPred,
                       const BlockDest& d) {
  return decodeIntraBlocks(s, x, cbp, qp, useDcVlc ? DcSource::kVlc : DcSource::kInCoefs, nullptr,
                           acPred, true, false, d);
}

int Mpeg4DecodeIntraMbDp(Mpeg4DecState* s, const Mpeg4DpInfo& dp, int x, int cbp, int qp,
                         bool useDcVlc, bool acPred, const BlockDest& d) {
  return decodeIntraBlocks(s, x, cbp, qp, useDcVlc ? DcSource::kGiven : DcSource::kInCoefs, dp.dc,
                           acPred, false, s->reversible_vlc != 0, d);
}

bool Mpeg4UseDcVlc(const Mpeg4DecState* s, int qp) {
  return qp < kIntraDcThreshold[s->intra_dc_vlc_thr];
}

const uint8_t* Mpeg4InterScan(const Mpeg4DecState* s) {
  return s->alternate_vertical_scan_flag ? kAlternateVerticalScan : kZigzagScan;
}

// The second partition of a data-partitioned P or S packet: ac_pred_flag, cbpy,
// dquant and the intra DCs of the `count` macroblocks from `first`.
int Mpeg4DecodeDpSecondPartition(Mpeg4DecState* s, int first, int count, int* qp) {
  for (int k = 0; k < count; ++k) {
    const int pos = first + k;
    const Mpeg4MbInfo& info = s->mb_info[pos];
    Mpeg4DpInfo& dp = s->dp_info[pos];
    const int runningQp = *qp;
    if (!info.not_coded) {
      const int type = info.mb_type;
      if (type >= 3) dp.ac_pred_flag = static_cast<uint8_t>(Mpeg4GetBit(s));
      int cbpy;
      if (Mpeg4DecodeCbpy(s, &cbpy)) return kBadBitstream;
      if (type < 3) cbpy = 15 - cbpy;
      dp.cbp = static_cast<uint8_t>(dp.cbp | (cbpy << 2));
      if (type == 1 || type == 4) *qp = Mpeg4ApplyDquant(s, *qp);
      if (type >= 3 && Mpeg4UseDcVlc(s, k == 0 ? *qp : runningQp)) {
        for (int b = 0; b < 6; ++b) {
          int dc;
          if (Mpeg4DecodeIntraDc(s, b < 4, &dc)) return kBadBitstream;
          dp.dc[b] = static_cast<int16_t>(dc);
        }
      }
    } else {
      dp.cbp = 0;
    }
    dp.quant = static_cast<uint8_t>(*qp);
  }
  return kOk;
}

}  // namespace visualdec
