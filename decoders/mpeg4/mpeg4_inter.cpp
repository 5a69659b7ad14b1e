/*
 * Turns the coded blocks of an inter macroblock into residuals and builds its picture samples by
 * motion compensation from frame_ref into frame_cur. Vectors are limited to the picture plus a
 * margin, split into whole and fractional parts for the interpolators, and reduced to half-sample
 * chroma vectors. Prediction is written first and residuals are added on top, so decoding the
 * blocks has to come before reconstruction. The cbp bits link the two stages: a block whose bit is
 * clear is neither written nor read. Overlapped luma prediction is a separate pass that also takes
 * vectors from neighbouring macroblocks in mb_info.
 */
#include "decoders/mpeg4/mpeg4_inter.h"

#include <algorithm>
#include <cstring>

#include "decoders/mpeg4/mpeg4_tables.h"

namespace visualdec {

int Mpeg4DecodeInterBlocks(Mpeg4DecState* s, MbCoefs* c, int qp, int cbp, const uint8_t* scan,
                           bool rvlc) {
  const bool shortHeader = s->short_video_header != 0;
  for (int b = 0; b < 6; ++b) {
    if (!(cbp & (32 >> b))) continue;
    int16_t* blk = c->block[b];
    // Only coded blocks are cleared, so an uncoded block keeps whatever an earlier macroblock left
    // in it. Users of the coefficients must test the same cbp bit before reading a block.
    std::memset(blk, 0, sizeof(c->block[b]));
    CoefPositions p;
    const CoefTable table = rvlc ? CoefTable::kInterRvlc : CoefTable::kInter;
    // The MPEG method needs a second pass over the decoded positions in p to dequantise, while the
    // H.263 call receives qp and does both in one go.
    if (s->quant_spec_inter.mpeg) {
      if (Mpeg4DecodeCoefs(s, blk, scan, 0, table, shortHeader, &p)) return kBadBitstream;
      Mpeg4DequantInter(blk, p, qp, s->quant_spec_inter);
    } else if (Mpeg4DecodeCoefsH263(s, blk, scan, 0, table, shortHeader, qp, &p)) {
      return kBadBitstream;
    }
    // Coefficient 63 is tested as well because mismatch control in MPEG dequantisation can make it
    // nonzero when only the DC was coded, and the block is then no longer flat. In the flat case a
    // DC of 20 gives (20 + 4) >> 3 = 3 for all 64 samples.
    if (p.lastScanIndex == 0 && p.pos[0] == 0 && blk[63] == 0) {
      // Only the DC: every residual sample is the rounded DC.
      const int16_t v = static_cast<int16_t>((blk[0] + 4) >> 3);
      for (int i = 0; i < 64; ++i) blk[i] = v;
    } else {
      Mpeg4Idct(blk);
    }
  }
  return kOk;
}

Mv Mpeg4ChromaMv1(Mv v, bool quarter) {
  if (quarter) {
    v.x /= 2;
    v.y /= 2;
  }
  return {(v.x >> 1) | (v.x & 1), (v.y >> 1) | (v.y & 1)};
}

Mv Mpeg4ChromaMv4(const Mv* v, bool quarter) {
  // Indexed by the remainder of the vector sum in sixteenths of a chroma sample: 0 to 2 round
  // down, 3 to 13 go to the half sample, 14 and 15 to the next whole one.
  static constexpr int kRound[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
  int sx = 0, sy = 0;
  for (int k = 0; k < 4; ++k) {
    // Each vector is halved before summing, so truncation happens four times: four values of 3 add
    // up to 4, not 6.
    sx += quarter ? v[k].x / 2 : v[k].x;
    sy += quarter ? v[k].y / 2 : v[k].y;
  }
  // Works on the magnitude so that opposite sums give opposite vectors. A sum of 30 gives 2 * 1 +
  // kRound[14] = 4 half samples, and -30 gives -4.
  auto comp = [](int sum) {
    const int a = sum < 0 ? -sum : sum;
    const int c = 2 * (a >> 4) + kRound[a & 15];
    return sum < 0 ? -c : c;
  };
  return {comp(sx), comp(sy)};
}

namespace {

struct ClipRect {
  int x0, y0, w, h;
};

ClipRect lumaRect(const Mpeg4DecState* s) {
  const RefExtent e = Mpeg4RefExtent(s);
  return {-16, -16, e.w + 32, e.h + 32};
}

ClipRect chromaRect(const Mpeg4DecState* s) {
  const RefExtent e = Mpeg4RefExtent(s);
  return {-8, -8, e.cw + 16, e.ch + 16};
}

// `factor` is the number of vector units per sample (4 for quarter, 2 for half) and must match the
// precision of v; `n` is the block size.
Mv clip(Mv v, const ClipRect& r, int bx, int by, int n, int factor) {
  return Mpeg4ClipMv(v, r.x0, r.y0, r.w, r.h, bx, by, n, factor);
}

// The arithmetic shift rounds down and the mask keeps the fraction non-negative, so negative
// vectors need no special case: a quarter-sample -3 splits into -1 whole and 1/4.
void predictLuma(const Mpeg4DecState* s, uint8_t* dst, int dstStep, const uint8_t* ref, int refStep,
                 int bx, int by, int w, int h, Mv v, bool quarter) {
  const int rounding = s->vop_rounding_type;
  if (quarter) {
    const uint8_t* src = ref + (by + (v.y >> 2)) * refStep + bx + (v.x >> 2);
    Mpeg4PredictQuarter(dst, dstStep, src, refStep, w, h, v.x & 3, v.y & 3, rounding);
  } else {
    const uint8_t* src = ref + (by + (v.y >> 1)) * refStep + bx + (v.x >> 1);
    Mpeg4PredictHalf(dst, dstStep, src, refStep, w, h, v.x & 1, v.y & 1, rounding);
  }
}

// Field vectors may point anywhere; keep the field lines read (one more with a
// fraction) inside the padded plane of `height` lines and `border`.
int safeFieldVertical(int v, int fieldRow0, int lines, int height, int border, int unitsPerLine) {
  const int lo = unitsPerLine * (-(border / 2) - fieldRow0);
  const int hi = unitsPerLine * (((height + border - 2) >> 1) - lines - fieldRow0);
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  return std::clamp(v, lo, std::max(lo, hi));
}

// Predicts each field as a 16x8 luma block and two 8x4 chroma blocks, using doubled steps so that
// only lines of one parity are read or written. The two fields have their own vector and may each
// refer to either reference field.
void reconstructField(Mpeg4DecState* s, const InterMb& m, bool skipLuma) {
  const Mpeg4FrameBuf& cur = s->frame_cur;
  const Mpeg4FrameBuf& ref = s->frame_ref;
  const bool quarter = s->quarter_sample != 0;
  const int factor = quarter ? 4 : 2;
  const ClipRect lr = lumaRect(s);
  const int refs[2] = {m.topFieldRef, m.bottomFieldRef};
  for (int f = 0; f < 2; ++f) {
    Mv v = m.fieldMv[f];
    // Only the horizontal result of this clip survives; cv.y is replaced below, because the
    // vertical component counts field lines, not frame lines.
    Mv cv = clip(v, lr, m.x, m.y, 16, factor);
    // Doubling converts field lines to frame lines for the limit against the frame rectangle, and
    // the shift afterwards converts back.
    int vy = v.y * 2;
    vy = std::clamp(vy, factor * (lr.y0 - m.y), factor * (lr.y0 + lr.h - m.y - 16));
    cv.y = vy >> 1;
    cv.y = safeFieldVertical(cv.y, m.y >> 1, 8, Mpeg4RefExtent(s).h, 16, factor);
    if (!skipLuma) {
      uint8_t* dst = cur.y + m.y * cur.y_step + m.x + f * cur.y_step;
      // The destination line offset follows f, the source offset follows refs[f], so a field can
      // be predicted from the opposite parity.
      const uint8_t* base = ref.y + refs[f] * ref.y_step;
      const int fieldStep = 2 * ref.y_step;
      const int fy0 = m.y >> 1;
      if (quarter) {
        const uint8_t* src = base + (fy0 + (cv.y >> 2)) * fieldStep + m.x + (cv.x >> 2);
        Mpeg4PredictQuarter(dst, 2 * cur.y_step, src, fieldStep, 16, 8, cv.x & 3, cv.y & 3,
                            s->vop_rounding_type);
      } else {
        const uint8_t* src = base + (fy0 + (cv.y >> 1)) * fieldStep + m.x + (cv.x >> 1);
        Mpeg4PredictHalf(dst, 2 * cur.y_step, src, fieldStep, 16, 8, cv.x & 1, cv.y & 1,
                         s->vop_rounding_type);
      }
    }
    // Chroma field vector: horizontal as for one vector, vertical rounded down.
    Mv ch;
    // Division truncates toward zero while the vertical shift below rounds down: a quarter-sample
    // -1 becomes 0 horizontally but -1 vertically.
    const int hx = quarter ? cv.x / 2 : cv.x;
    ch.x = (hx >> 1) | (hx & 1);
    const int hy = quarter ? cv.y >> 1 : cv.y;
    ch.y = (hy >> 1) | (hy & 1);
    const int cx = m.x >> 1, cy = m.y >> 1;
    const RefExtent extent = Mpeg4RefExtent(s);
    const int chromaExtentW = std::max(extent.cw, (s->video_object_layer_width + 1) >> 1);
    const int chromaExtentH = std::max(extent.ch, (s->video_object_layer_height + 1) >> 1);
    ch.y = safeFieldVertical(ch.y, cy >> 1, 4, chromaExtentH, 8, 2);
    // Reserves nine columns, eight plus one for interpolation. With a width of 88 and cx = 80 the
    // limit is 14, or 7 samples, so the last column read is 95, the end of the 8-sample border.
    ch.x = std::clamp(ch.x, 2 * (-8 - cx), 2 * (chromaExtentW + 8 - cx - 9));
    uint8_t* planesCur[2] = {cur.cb, cur.cr};
    const uint8_t* planesRef[2] = {ref.cb, ref.cr};
    for (int p = 0; p < 2; ++p) {
      uint8_t* dst = planesCur[p] + cy * cur.cb_step + cx + f * cur.cb_step;
      const uint8_t* base = planesRef[p] + refs[f] * ref.cb_step;
      const int fieldStep = 2 * ref.cb_step;
      const uint8_t* src = base + ((cy >> 1) + (ch.y >> 1)) * fieldStep + cx + (ch.x >> 1);
      Mpeg4PredictHalf(dst, 2 * cur.cb_step, src, fieldStep, 8, 4, ch.x & 1, ch.y & 1,
                       s->vop_rounding_type);
    }
  }
}

// Must run after prediction, since it adds to the samples already in frame_cur. Field DCT changes
// only the luma destinations; chroma blocks are added in frame line order.
void addResiduals(const Mpeg4DecState* s, const InterMb& m, const MbCoefs& c, bool luma,
                  bool chroma) {
  const Mpeg4FrameBuf& cur = s->frame_cur;
  if (luma) {
    const BlockDest d = Mpeg4MbDest(cur, m.x >> 4, m.y >> 4, m.fieldDct);
    for (int b = 0; b < 4; ++b)
      if (m.cbp & (32 >> b)) Mpeg4AddResidual(d.dst[b], d.step[b], c.block[b]);
  }
  if (chroma) {
    if (m.cbp & 2)
      Mpeg4AddResidual(cur.cb + (m.y >> 1) * cur.cb_step + (m.x >> 1), cur.cb_step, c.block[4]);
    if (m.cbp & 1)
      Mpeg4AddResidual(cur.cr + (m.y >> 1) * cur.cr_step + (m.x >> 1), cur.cr_step, c.block[5]);
  }
}

}  // namespace

// Takes one of three routes: plain copy for a skipped macroblock, field prediction, or frame
// prediction with one or four vectors. With `skipLuma` neither luma prediction nor luma residuals
// are written, which leaves both to a pass such as Mpeg4ObmcMb.
void Mpeg4ReconstructInterMb(Mpeg4DecState* s, const InterMb& m, const MbCoefs& c, bool skipLuma) {
  const Mpeg4FrameBuf& cur = s->frame_cur;
  const Mpeg4FrameBuf& ref = s->frame_ref;
  if (m.notCoded) {
    // Skipped: the co-located macroblock of the reference, no interpolation.
    if (!skipLuma)
      for (int r = 0; r < 16; ++r)
        std::memcpy(cur.y + (m.y + r) * cur.y_step + m.x, ref.y + (m.y + r) * ref.y_step + m.x, 16);
    const int cx = m.x >> 1, cy = m.y >> 1;
    for (int r = 0; r < 8; ++r) {
      std::memcpy(cur.cb + (cy + r) * cur.cb_step + cx, ref.cb + (cy + r) * ref.cb_step + cx, 8);
      std::memcpy(cur.cr + (cy + r) * cur.cr_step + cx, ref.cr + (cy + r) * ref.cr_step + cx, 8);
    }
    return;
  }
  if (m.fieldPrediction) {
    reconstructField(s, m, skipLuma);
    addResiduals(s, m, c, !skipLuma, true);
    return;
  }
  const bool quarter = s->quarter_sample != 0;
  const int factor = quarter ? 4 : 2;
  const ClipRect lr = lumaRect(s);
  Mv chroma;
  if (m.mbType == 2) {
    if (!skipLuma) {
      for (int b = 0; b < 4; ++b) {
        const int bx = m.x + (b & 1) * 8, by = m.y + (b >> 1) * 8;
        const Mv v = clip(m.mv[b], lr, bx, by, 8, factor);
        predictLuma(s, cur.y + by * cur.y_step + bx, cur.y_step, ref.y, ref.y_step, bx, by, 8, 8, v,
                    quarter);
      }
    }
    // The sum uses unclipped vectors, so the result needs its own clip against the chroma
    // rectangle. The factor is 2 even for quarter-sample luma, as chroma vectors are in half
    // samples.
    chroma = clip(Mpeg4ChromaMv4(m.mv, quarter), chromaRect(s), m.x >> 1, m.y >> 1, 8, 2);
  } else {
    const Mv v = clip(m.mv[0], lr, m.x, m.y, 16, factor);
    if (!skipLuma)
      predictLuma(s, cur.y + m.y * cur.y_step + m.x, cur.y_step, ref.y, ref.y_step, m.x, m.y, 16,
                  16, v, quarter);
    chroma = Mpeg4ChromaMv1(v, quarter);
  }
  const int cx = m.x >> 1, cy = m.y >> 1;
  const int off = (cy + (chroma.y >> 1)) * ref.cb_step + cx + (chroma.x >> 1);
  Mpeg4PredictHalf(cur.cb + cy * cur.cb_step + cx, cur.cb_step, ref.cb + off, ref.cb_step, 8, 8,
                   chroma.x & 1, chroma.y & 1, s->vop_rounding_type);
  Mpeg4PredictHalf(cur.cr + cy * cur.cr_step + cx, cur.cr_step, ref.cr + off, ref.cr_step, 8, 8,
                   chroma.x & 1, chroma.y & 1, s->vop_rounding_type);
  addResiduals(s, m, c, !skipLuma, true);
}

namespace {

// At each position the three weights add up to 8, for example 4 + 2 + 2 in the corner and 6 + 1 +
// 1 in the centre. The blend therefore stays within 0 to 255 without clamping; changing one table
// means adjusting the others.
constexpr uint8_t kObmcCur[64] = {4, 5, 5, 5, 5, 5, 5, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6,
                                  5, 5, 5, 5, 6, 6, 6, 6, 5, 5, 5, 5, 6, 6, 6, 6, 5, 5, 5, 5, 6, 6,
                                  6, 6, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4, 5, 5, 5, 5, 5, 5, 4};
constexpr uint8_t kObmcTopBottom[64] = {
    2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2};
constexpr uint8_t kObmcLeftRight[64] = {
    2, 1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2,
    2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 2};

}  // namespace

// Blends three predictions per luma sample: the block's own vector, the one above or below, and
// the one left or right. The right-hand macroblock is consulted too, so its mb_info entry must be
// filled before this call, and mv[b] must be valid for all four blocks even in a one-vector
// macroblock.
void Mpeg4ObmcMb(Mpeg4DecState* s, int col, int row, const Mv* clipped, int cbp, const MbCoefs& c,
                 bool fieldDct) {
  const Mpeg4FrameBuf& cur = s->frame_cur;
  const Mpeg4FrameBuf& ref = s->frame_ref;
  const bool quarter = s->quarter_sample != 0;
  const int factor = quarter ? 4 : 2;
  const ClipRect lr = lumaRect(s);
  // Vector of block `b` of the neighbour macroblock, or none when it is outside
  // the picture or intra.
  auto neighbour = [&](int r, int cl, int b, Mv own, bool* ok) -> Mv {
    *ok = false;
    // Falling back to the block's own vector lets the blend run with the same weights at picture
    // edges.
    if (r < 0 || cl < 0 || r >= s->mb_height || cl >= s->mb_width) return own;
    const Mpeg4MbInfo& n = s->mb_info[r * s->mb_width + cl];
    if (n.mb_type > 2) return own;
    *ok = true;
    return {n.mv[b][0], n.mv[b][1]};
  };
  const Mpeg4MbInfo& self = s->mb_info[row * s->mb_width + col];
  auto selfMv = [&](int b) { return Mv{self.mv[b][0], self.mv[b][1]}; };
  for (int b = 0; b < 4; ++b) {
    const int bx = col * 16 + (b & 1) * 8, by = row * 16 + (b >> 1) * 8;
    bool ok;
    Mv own = selfMv(b);
    Mv top, bottom, left, right;
    switch (b) {
      case 0:
        top = neighbour(row - 1, col, 2, own, &ok);
        bottom = selfMv(2);
        left = neighbour(row, col - 1, 1, own, &ok);
        right = selfMv(1);
        break;
      case 1:
        top = neighbour(row - 1, col, 3, own, &ok);
        bottom = selfMv(3);
        left = selfMv(0);
        right = neighbour(row, col + 1, 0, own, &ok);
        break;
      case 2:
        top = selfMv(0);
        // The macroblock below is never consulted; the lower blocks use their own vector in its
        // place.
        bottom = own;
        left = neighbour(row, col - 1, 3, own, &ok);
        right = selfMv(3);
        break;
      default:
        top = selfMv(1);
        bottom = own;
        left = selfMv(2);
        right = neighbour(row, col + 1, 2, own, &ok);
        break;
    }
    // A not-coded macroblock overlaps with zero vectors for itself.
    const Mv vc = clipped[b];
    // Neighbour vectors are clipped for the position of this block, not the one they were stored
    // for, because they are applied here.
    const Mv vt = clip(top, lr, bx, by, 8, factor), vb = clip(bottom, lr, bx, by, 8, factor);
    const Mv vl = clip(left, lr, bx, by, 8, factor), vr = clip(right, lr, bx, by, 8, factor);
    uint8_t pc[64], pt[64], pb[64], pl[64], pr[64];
    predictLuma(s, pc, 8, ref.y, ref.y_step, bx, by, 8, 8, vc, quarter);
    predictLuma(s, pt, 8, ref.y, ref.y_step, bx, by, 8, 8, vt, quarter);
    predictLuma(s, pb, 8, ref.y, ref.y_step, bx, by, 8, 8, vb, quarter);
    predictLuma(s, pl, 8, ref.y, ref.y_step, bx, by, 8, 8, vl, quarter);
    predictLuma(s, pr, 8, ref.y, ref.y_step, bx, by, 8, 8, vr, quarter);
    uint8_t* dst = cur.y + by * cur.y_step + bx;
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        const int k = i * 8 + j;
        // The upper four rows blend with the block above and the lower four with the one below;
        // columns are split the same way between left and right.
        const int vert = i < 4 ? pt[k] : pb[k];
        const int horiz = j < 4 ? pl[k] : pr[k];
        dst[i * cur.y_step + j] = static_cast<uint8_t>(
            (pc[k] * kObmcCur[k] + vert * kObmcTopBottom[k] + horiz * kObmcLeftRight[k] + 4) >> 3);
      }
    }
  }
  // Residuals wait until all four blocks are blended, because with field DCT one residual block
  // can span lines of both the upper and lower luma blocks.
  const BlockDest d = Mpeg4MbDest(cur, col, row, fieldDct);
  for (int b = 0; b < 4; ++b)
    if (cbp & (32 >> b)) Mpeg4AddResidual(d.dst[b], d.step[b], c.block[b]);
}

}  // namespace visualdec
