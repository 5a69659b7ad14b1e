// B-VOP decoding: the macroblock layer (modes, vectors and their predictors, the
// skip rule, video packets) and the bidirectional prediction with its residual.
// Every interpolation of a B-VOP rounds with rounding control 0.
#include "decoders/mpeg4/mpeg4_bvop.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_inter.h"
#include "decoders/mpeg4/mpeg4_tables.h"

namespace visualdec {

namespace {

// Time distances reach 2^30 in damaged streams: scale in 64 bits. The results are
// limited to a range no prediction needs more of (vectors are clipped to the
// picture afterwards), so they also fit the 16-bit vector stores.
int scaleMv(int64_t v, int64_t num, int64_t den) {
  // The product is formed before the division, so the quotient keeps full precision and truncates
  // toward zero: 7 * 1 / 3 gives 2 and -7 * 1 / 3 gives -2. The caller must pass a nonzero den.
  return static_cast<int>(std::clamp<int64_t>(num * v / den, -(1 << 15), (1 << 15) - 1));
}

}  // namespace

// Derives both vectors of each of the four blocks from the co-located vector: the forward one is
// its trb/trd share plus the delta, the backward one covers the remaining, negative share. All
// four blocks get the same delta.
void Mpeg4DirectMvFromDelta(const Mv col[4], Mv delta, int trb, int trd, Mv fwd[4], Mv bwd[4]) {
  // The dispatcher keeps trd at 2 or more; a caller that does not still divides safely.
  if (trd == 0) trd = 1;
  for (int b = 0; b < 4; ++b) {
    const Mv c = col[b];
    fwd[b] = {scaleMv(c.x, trb, trd) + delta.x, scaleMv(c.y, trb, trd) + delta.y};
    // Each component picks its own formula by whether its delta is zero, and the two do not round
    // alike. With c.x = 7, trb = 1 and trd = 2, forward is 3; a zero delta scales by -1/2 to give
    // -3, whereas subtracting would give 3 - 7 = -4. Merging the branches would therefore change
    // predictions.
    bwd[b] = {delta.x ? fwd[b].x - c.x : scaleMv(c.x, int64_t{trb} - trd, trd),
              delta.y ? fwd[b].y - c.y : scaleMv(c.y, int64_t{trb} - trd, trd)};
  }
}

int Mpeg4DirectMv(Mpeg4DecState* s, const Mpeg4MbInfo& col, Mv fwd[4], Mv bwd[4], int trb, int trd,
                  bool skip, int colType) {
  Mv delta{0, 0};
  // A skipped macroblock carries no vector difference: nothing is read and the delta stays zero,
  // so both backward components take the scaled form.
  if (!skip && Mpeg4DecodeMvd(s, 1, &delta.x, &delta.y)) return kBadBitstream;
  Mv c[4];
  for (int b = 0; b < 4; ++b) {
    // Only a co-located macroblock of type 2 has a vector for each block; for other types vector 0
    // serves all four, which lets reconstruct use one 16x16 prediction.
    const int k = colType == 2 ? b : 0;
    c[b] = {col.mv[k][0], col.mv[k][1]};
  }
  Mpeg4DirectMvFromDelta(c, delta, trb, trd, fwd, bwd);
  return kOk;
}

// Field form of the direct mode. Each field of the co-located macroblock has its own vector and
// its own pair of time distances, counted in fields and shifted by the parity of the field it
// referred to. colField holds x, y of the top field and then x, y of the bottom field.
void Mpeg4DirectMvFieldFromDelta(int colTopSelect, int colBottomSelect, const int16_t colField[4],
                                 Mv delta, int trb, int trd, int tframe, bool topFieldFirst,
                                 Mv out[4]) {
  // tframe comes from stream times; a damaged stream can make it zero or negative.
  const int64_t period = std::max(tframe, 1);
  // Divides to the nearest integer with halves away from zero, symmetrically for both signs: with
  // period 2, 3 becomes 2 and -3 becomes -2.
  auto rdiv = [period](int64_t v) {
    const int64_t h = period >> 1;
    return (v + (v >= 0 ? h : -h)) / period;
  };
  // The corrections are 0 or 1 for the top field and -1 or 0 for the bottom field, nonzero only
  // when a field referred to the opposite parity. Their sign flips with the field order.
  int st = colTopSelect, sb = colBottomSelect - 1;
  if (topFieldFirst) {
    st = -st;
    sb = -sb;
  }
  const int selects[2] = {st, sb};
  for (int f = 0; f < 2; ++f) {
    // Example with tframe 2, trd 6, trb 2 and the top field first: the rounded distances are 3 and
    // 1 frames, so 6 and 2 fields. A top field that referred to a bottom field has correction -1,
    // giving TRD 5 and TRB 1.
    int64_t TRD = selects[f] + 2 * rdiv(trd);
    const int64_t TRB = selects[f] + 2 * rdiv(trb);
    // A trd that rounds to zero frames with no parity correction would otherwise divide by zero in
    // scaleMv.
    if (TRD == 0) TRD = 1;
    const Mv mv{colField[2 * f], colField[2 * f + 1]};
    // Both components scale like frame vectors, truncating toward zero. (Scaling
    // doubled vertical parts and halving them by a shift rounds negative odd
    // results down instead, and no longer matches what encoders predict.)
    Mv fw, bw;
    fw.x = scaleMv(mv.x, TRB, TRD) + delta.x;
    bw.x = delta.x ? fw.x - mv.x : scaleMv(mv.x, TRB - TRD, TRD);
    fw.y = scaleMv(mv.y, TRB, TRD) + delta.y;
    bw.y = delta.y ? fw.y - mv.y : scaleMv(mv.y, TRB - TRD, TRD);
    out[f] = fw;
    out[2 + f] = bw;
  }
}

// Reads at most one delta, shared by both fields. The frame period for turning time distances into
// field counts comes from b_first_trb.
int Mpeg4DirectMvField(Mpeg4DecState* s, int colTopSelect, int colBottomSelect,
                       const int16_t colField[4], Mv out[4], int trb, int trd, bool skip) {
  Mv delta{0, 0};
  if (!skip && Mpeg4DecodeMvd(s, 1, &delta.x, &delta.y)) return kBadBitstream;
  Mpeg4DirectMvFieldFromDelta(colTopSelect, colBottomSelect, colField, delta, trb, trd,
                              s->b_first_trb, s->top_field_first != 0, out);
  return kOk;
}

// Turns a quarter-sample luma vector into a half-sample chroma vector. The first halving truncates
// toward zero; the second is a shift that ORs the lost bit back in, so a fraction stays a
// half-sample position. For example 10 becomes 5 and then 2 | 1 = 3, and -7 becomes -3 and then -2
// | 1 = -1.
Mv Mpeg4ChromaMvQuarter(Mv v) {
  const int tx = v.x / 2, ty = v.y / 2;
  return {(tx >> 1) | (tx & 1), (ty >> 1) | (ty & 1)};
}

namespace {

enum class BMode { kDirect, kInterpolate, kBackward, kForward };

// The area, in samples, that a displaced block may cover: the picture plus its padding, hence the
// negative origin.
struct ClipBox {
  int x0, y0, w, h;
};

// Two prediction sources: the past and the future reference.
struct Refs {
  const Mpeg4FrameBuf* fwd;
  const Mpeg4FrameBuf* bwd;
};

// Work area of one B-VOP call.
struct BContext {
  Mpeg4DecState* s;
  bool quarter;
  // Vector units per luma sample: 4 with quarter-sample vectors, 2 with half-sample ones.
  int factor;
  ClipBox luma, chroma;
  // Holds one 16x16 luma prediction in rows of 16, later reused as an 8x8 chroma block in rows of
  // 8. Luma must be averaged into the picture before chroma prediction overwrites it.
  alignas(16) uint8_t scratch[256];
  // Blocks 0 to 3 are luma, 4 is Cb and 5 is Cr. Blocks whose cbp bit is clear may hold data of an
  // earlier macroblock, so they must not be read.
  MbCoefs coefs;
};

Mv clipMv(Mv v, const ClipBox& r, int bx, int by, int n, int factor) {
  return Mpeg4ClipMv(v, r.x0, r.y0, r.w, r.h, bx, by, n, factor);
}

// Prediction of a w x h block at (bx, by) of `plane` displaced by `v`, rounding
// control 0 as every B-picture interpolation.
void predictBlock(uint8_t* dst, int dstStep, const uint8_t* plane, int step, int bx, int by, int w,
                  int h, Mv v, bool quarter) {
  if (quarter) {
    // The shift floors and the mask gives a fraction that is never negative, so they stay
    // consistent for negative vectors: -5 is integer offset -2 plus 3/4, which is -1.25 samples.
    const uint8_t* src = plane + (by + (v.y >> 2)) * step + bx + (v.x >> 2);
    Mpeg4PredictQuarter(dst, dstStep, src, step, w, h, v.x & 3, v.y & 3, 0);
  } else {
    const uint8_t* src = plane + (by + (v.y >> 1)) * step + bx + (v.x >> 1);
    Mpeg4PredictHalf(dst, dstStep, src, step, w, h, v.x & 1, v.y & 1, 0);
  }
}

// Bit 32 of cbp belongs to block 0 and bit 4 to block 3. With field DCT the destinations and steps
// come from Mpeg4MbDest, so the same loop serves both layouts.
void addLumaResiduals(const BContext& c, int col, int row, int cbp, bool fieldDct) {
  const BlockDest d = Mpeg4MbDest(c.s->frame_cur, col, row, fieldDct);
  for (int b = 0; b < 4; ++b)
    if (cbp & (32 >> b)) Mpeg4AddResidual(d.dst[b], d.step[b], c.coefs.block[b]);
}

void addChromaResiduals(const BContext& c, int col, int row, int cbp) {
  const Mpeg4FrameBuf& cur = c.s->frame_cur;
  if (cbp & 2)
    Mpeg4AddResidual(cur.cb + 8 * row * cur.cb_step + 8 * col, cur.cb_step, c.coefs.block[4]);
  if (cbp & 1)
    Mpeg4AddResidual(cur.cr + 8 * row * cur.cr_step + 8 * col, cur.cr_step, c.coefs.block[5]);
}

// Chroma of both planes by one vector per direction: forward into the picture,
// backward (when given) into the scratch block and averaged.
void predictChroma(BContext& c, int col, int row, const Mv* fwd, const Mv* bwd, const Refs& refs) {
  const Mpeg4FrameBuf& cur = c.s->frame_cur;
  const int cx = 8 * col, cy = 8 * row;
  uint8_t* dsts[2] = {cur.cb + cy * cur.cb_step + cx, cur.cr + cy * cur.cr_step + cx};
  // These steps are also used to walk the reference planes, so the references must have the same
  // chroma steps as the current picture.
  const int steps[2] = {cur.cb_step, cur.cr_step};
  for (int p = 0; p < 2; ++p) {
    if (fwd) {
      const uint8_t* plane = p ? refs.fwd->cr : refs.fwd->cb;
      predictBlock(dsts[p], steps[p], plane, steps[p], cx, cy, 8, 8, *fwd, false);
    }
    if (bwd) {
      const uint8_t* plane = p ? refs.bwd->cr : refs.bwd->cb;
      // The forward prediction is already in the picture here, and averaging needs it there. With
      // no forward vector the backward prediction goes straight into the picture.
      if (fwd) {
        predictBlock(c.scratch, 8, plane, steps[p], cx, cy, 8, 8, *bwd, false);
        Mpeg4AverageBlock(dsts[p], steps[p], c.scratch, 8, 8, 8);
      } else {
        predictBlock(dsts[p], steps[p], plane, steps[p], cx, cy, 8, 8, *bwd, false);
      }
    }
  }
}

// Starts from the clipped luma vector, so chroma follows the displacement luma really used and is
// not clipped again.
Mv chromaOne(const BContext& c, Mv clippedLuma) {
  return c.quarter ? Mpeg4ChromaMvQuarter(clippedLuma) : Mpeg4ChromaMv1(clippedLuma, false);
}

// Field vectors may point anywhere vertically; keep the field lines read (one
// more with a fraction) inside the padded plane.
int limitFieldVertical(int v, int fieldRow0, int lines, int height, int border, int unitsPerLine) {
  // The upper limit allows for lines + 1 field lines. With height 288, border 16, 8 lines,
  // fieldRow0 0 and 2 units per line, the range is -16 to 286; at 286 the last line read is 143 +
  // 8 = 151, which in the bottom field is frame row 303, the last padded row.
  const int lo = unitsPerLine * (-(border / 2) - fieldRow0);
  const int hi = unitsPerLine * (((height + border - 2) >> 1) - lines - fieldRow0);
  // In a very small picture hi can fall below lo; raising it to lo keeps the range valid for
  // std::clamp.
  return std::clamp(v, lo, std::max(lo, hi));
}

// The horizontal part is clipped like a frame vector. The vertical part counts field lines, so it
// is doubled to frame units for the clip box and halved again, and then limited by the field lines
// actually read.
Mv clipFieldMv(const BContext& c, Mv v, int x, int y) {
  const Mpeg4DecState* s = c.s;
  Mv cv = clipMv(v, c.luma, x, y, 16, c.factor);
  int vy =
      std::clamp(v.y * 2, c.factor * (c.luma.y0 - y), c.factor * (c.luma.y0 + c.luma.h - y - 16));
  cv.y = vy >> 1;
  cv.y = limitFieldVertical(cv.y, y >> 1, 8, Mpeg4RefExtent(s).h, 16, c.factor);
  return cv;
}

// One field (f = 0 top, 1 bottom) of a macroblock predicted from field `select`
// of `ref` with the clipped field vector, luma and both chroma planes, into the
// picture or (toScratch) into the scratch layouts.
void predictField(BContext& c, int col, int row, int f, int select, Mv cv, const Mpeg4FrameBuf& ref,
                  bool toScratch, uint8_t* chromaScratch) {
  const Mpeg4DecState* s = c.s;
  const Mpeg4FrameBuf& cur = s->frame_cur;
  const int x = 16 * col, y = 16 * row;
  // Scratch rows interleave the two fields just as the picture does: field f starts at row f and
  // advances two rows of 16. One 16x16 average can then merge both fields at once.
  uint8_t* dst = toScratch ? c.scratch + 16 * f : cur.y + y * cur.y_step + x + f * cur.y_step;
  const int dstStep = toScratch ? 32 : 2 * cur.y_step;
  // Starting at row `select` and stepping two rows at a time makes the chosen field look like a
  // plane of its own, in which this macroblock begins at row y / 2.
  const uint8_t* base = ref.y + select * ref.y_step;
  const int fieldStep = 2 * ref.y_step;
  const int fy0 = y >> 1;
  if (c.quarter) {
    const uint8_t* src = base + (fy0 + (cv.y >> 2)) * fieldStep + x + (cv.x >> 2);
    Mpeg4PredictQuarter(dst, dstStep, src, fieldStep, 16, 8, cv.x & 3, cv.y & 3, 0);
  } else {
    const uint8_t* src = base + (fy0 + (cv.y >> 1)) * fieldStep + x + (cv.x >> 1);
    Mpeg4PredictHalf(dst, dstStep, src, fieldStep, 16, 8, cv.x & 1, cv.y & 1, 0);
  }
  // Field chroma vector: horizontal as for one vector, vertical halved by a shift.
  const int hx = c.quarter ? cv.x / 2 : cv.x;
  // The two components round differently for negative quarter-sample values: -7 becomes -4 and
  // then -2 vertically, but -3 and then -1 horizontally.
  const int hy = c.quarter ? cv.y >> 1 : cv.y;
  Mv ch{(hx >> 1) | (hx & 1), (hy >> 1) | (hy & 1)};
  const int cx = x >> 1, cy = y >> 1;
  const RefExtent extent = Mpeg4RefExtent(s);
  const int chromaExtentW = std::max(extent.cw, (s->video_object_layer_width + 1) >> 1);
  const int chromaExtentH = std::max(extent.ch, (s->video_object_layer_height + 1) >> 1);
  ch.y = limitFieldVertical(ch.y, cy >> 1, 4, chromaExtentH, 8, 2);
  // Keeps the nine columns a half-sample filter may read within the 8-sample padding. For width
  // 176 and cx 0 the range is -16 to 350; at 350 the columns are 175 to 183, the last padded one.
  ch.x = std::clamp(ch.x, 2 * (-8 - cx), 2 * (chromaExtentW + 8 - cx - 9));
  const uint8_t* planes[2] = {ref.cb, ref.cr};
  uint8_t* curPlanes[2] = {cur.cb, cur.cr};
  for (int p = 0; p < 2; ++p) {
    // The chroma scratch holds 64 bytes of Cb and then 64 of Cr, each in rows of 8 with the fields
    // interleaved. Both planes are addressed with the Cb step, so the Cr step must equal it.
    uint8_t* d = toScratch ? chromaScratch + 64 * p + 8 * f
                           : curPlanes[p] + cy * cur.cb_step + cx + f * cur.cb_step;
    const int ds = toScratch ? 16 : 2 * cur.cb_step;
    const uint8_t* b = planes[p] + select * ref.cb_step;
    const int fs = 2 * ref.cb_step;
    const uint8_t* src = b + ((cy >> 1) + (ch.y >> 1)) * fs + cx + (ch.x >> 1);
    Mpeg4PredictHalf(d, ds, src, fs, 8, 4, ch.x & 1, ch.y & 1, 0);
  }
}

// Everything parsed for one macroblock, filled in completely before reconstruct runs. The mode,
// fieldPrediction and directField decide which vector members are meaningful; the others stay
// zero.
struct BMb {
  BMode mode = BMode::kDirect;
  bool modbSkip = false;
  // Six bits, block 0 in the highest: 32, 16, 8 and 4 for luma, 2 for Cb, 1 for Cr. Zero means
  // there is no residual to read or add.
  int cbp = 0;
  bool fieldDct = false;
  bool fieldPrediction = false;
  int fsel[2] = {0, 0};  // forward top, bottom field selects
  int bsel[2] = {0, 0};
  Mv fwd = {}, bwd = {};  // frame vectors
  Mv ffield[2] = {}, bfield[2] = {};
  Mv dfwd[4] = {}, dbwd[4] = {};  // direct, per block
  bool directField = false;
  Mv dfield[4] = {};  // direct field vectors: fwd top, fwd bottom, bwd top, bwd bottom
  int colType = 0;
  int colTopSel = 0, colBottomSel = 0;
};

// Luma and chroma of a macroblock whose residual is in c.coefs.
void reconstruct(BContext& c, const BMb& m, int col, int row) {
  Mpeg4DecState* s = c.s;
  const Mpeg4FrameBuf& cur = s->frame_cur;
  const Refs refs{&s->frame_ref, &s->frame_next};
  const int x = 16 * col, y = 16 * row;
  uint8_t* dstY = cur.y + y * cur.y_step + x;
  const bool interlaced = s->interlaced != 0;

  if (m.mode == BMode::kDirect) {
    if (m.directField) {
      alignas(16) uint8_t chromaScratch[128];
      const Mv ft = clipFieldMv(c, m.dfield[0], x, y), fb = clipFieldMv(c, m.dfield[1], x, y);
      const Mv bt = clipFieldMv(c, m.dfield[2], x, y), bb = clipFieldMv(c, m.dfield[3], x, y);
      // Forward fields come from the parity the co-located macroblock's own fields referred to,
      // matching the distances used when these vectors were scaled.
      predictField(c, col, row, 0, m.colTopSel, ft, *refs.fwd, false, nullptr);
      predictField(c, col, row, 1, m.colBottomSel, fb, *refs.fwd, false, nullptr);
      // Backward fields always come from the same field of the future reference.
      predictField(c, col, row, 0, 0, bt, *refs.bwd, true, chromaScratch);
      predictField(c, col, row, 1, 1, bb, *refs.bwd, true, chromaScratch);
      Mpeg4AverageBlock(dstY, cur.y_step, c.scratch, 16, 16, 16);
      addLumaResiduals(c, col, row, m.cbp, m.fieldDct);
      Mpeg4AverageBlock(cur.cb + (y >> 1) * cur.cb_step + (x >> 1), cur.cb_step, chromaScratch, 8,
                        8, 8);
      Mpeg4AverageBlock(cur.cr + (y >> 1) * cur.cr_step + (x >> 1), cur.cr_step, chromaScratch + 64,
                        8, 8, 8);
      addChromaResiduals(c, col, row, m.cbp);
      return;
    }
    Mv cf, cb;
    // When none of these holds, the four direct vectors are equal and one 16x16 prediction
    // replaces four 8x8 ones. Quarter-sample streams always take the block path, because its
    // filter mirrors at the block edge and block size affects the result.
    const bool fourBlocks = c.quarter || m.colType == 2 || interlaced;
    if (fourBlocks) {
      // Chroma is derived from the four vectors before luma clipping and is clipped on its own
      // further down.
      cf = Mpeg4ChromaMv4(m.dfwd, c.quarter);
      cb = Mpeg4ChromaMv4(m.dbwd, c.quarter);
      for (int b = 0; b < 4; ++b) {
        const int bx = x + (b & 1) * 8, by = y + (b >> 1) * 8;
        const Mv vf = clipMv(m.dfwd[b], c.luma, bx, by, 8, c.factor);
        const Mv vb = clipMv(m.dbwd[b], c.luma, bx, by, 8, c.factor);
        predictBlock(cur.y + by * cur.y_step + bx, cur.y_step, refs.fwd->y, refs.fwd->y_step, bx,
                     by, 8, 8, vf, c.quarter);
        // Block b lands in its quadrant of the 16x16 scratch: 128 bytes skip eight rows, so block
        // 3 starts at 136.
        predictBlock(c.scratch + (b >> 1) * 128 + (b & 1) * 8, 16, refs.bwd->y, refs.bwd->y_step,
                     bx, by, 8, 8, vb, c.quarter);
      }
    } else {
      const Mv vf = clipMv(m.dfwd[0], c.luma, x, y, 16, c.factor);
      const Mv vb = clipMv(m.dbwd[0], c.luma, x, y, 16, c.factor);
      cf = Mpeg4ChromaMv1(vf, false);
      cb = Mpeg4ChromaMv1(vb, false);
      predictBlock(dstY, cur.y_step, refs.fwd->y, refs.fwd->y_step, x, y, 16, 16, vf, false);
      predictBlock(c.scratch, 16, refs.bwd->y, refs.bwd->y_step, x, y, 16, 16, vb, false);
    }
    Mpeg4AverageBlock(dstY, cur.y_step, c.scratch, 16, 16, 16);
    addLumaResiduals(c, col, row, m.cbp, m.fieldDct);
    cf = clipMv(cf, c.chroma, x >> 1, y >> 1, 8, 2);
    cb = clipMv(cb, c.chroma, x >> 1, y >> 1, 8, 2);
    // This reuses the scratch area, so it has to follow the luma average above.
    predictChroma(c, col, row, &cf, &cb, refs);
    addChromaResiduals(c, col, row, m.cbp);
    return;
  }

  // Interpolate mode sets both flags; forward and backward mode set one each.
  const bool useFwd = m.mode != BMode::kBackward;
  const bool useBwd = m.mode != BMode::kForward;
  if (m.fieldPrediction) {
    alignas(16) uint8_t chromaScratch[128];
    for (int f = 0; f < 2; ++f) {
      if (useFwd)
        predictField(c, col, row, f, m.fsel[f], clipFieldMv(c, m.ffield[f], x, y), *refs.fwd, false,
                     nullptr);
      // Only a macroblock that also has a forward prediction sends its backward fields to scratch;
      // otherwise they are written directly into the picture and no averaging follows.
      if (useBwd)
        predictField(c, col, row, f, m.bsel[f], clipFieldMv(c, m.bfield[f], x, y), *refs.bwd,
                     useFwd, chromaScratch);
    }
    if (useFwd && useBwd) {
      Mpeg4AverageBlock(dstY, cur.y_step, c.scratch, 16, 16, 16);
      Mpeg4AverageBlock(cur.cb + (y >> 1) * cur.cb_step + (x >> 1), cur.cb_step, chromaScratch, 8,
                        8, 8);
      Mpeg4AverageBlock(cur.cr + (y >> 1) * cur.cr_step + (x >> 1), cur.cr_step, chromaScratch + 64,
                        8, 8, 8);
    }
    addLumaResiduals(c, col, row, m.cbp, m.fieldDct);
    addChromaResiduals(c, col, row, m.cbp);
    return;
  }
  Mv vf{}, vb{}, cf{}, cb{};
  if (useFwd) {
    vf = clipMv(m.fwd, c.luma, x, y, 16, c.factor);
    cf = chromaOne(c, vf);
    predictBlock(dstY, cur.y_step, refs.fwd->y, refs.fwd->y_step, x, y, 16, 16, vf, c.quarter);
  }
  if (useBwd) {
    vb = clipMv(m.bwd, c.luma, x, y, 16, c.factor);
    cb = chromaOne(c, vb);
    if (useFwd) {
      predictBlock(c.scratch, 16, refs.bwd->y, refs.bwd->y_step, x, y, 16, 16, vb, c.quarter);
      Mpeg4AverageBlock(dstY, cur.y_step, c.scratch, 16, 16, 16);
    } else {
      predictBlock(dstY, cur.y_step, refs.bwd->y, refs.bwd->y_step, x, y, 16, 16, vb, c.quarter);
    }
  }
  addLumaResiduals(c, col, row, m.cbp, m.fieldDct);
  // A null pointer marks an unused direction, so predictChroma averages only in interpolate mode.
  predictChroma(c, col, row, useFwd ? &cf : nullptr, useBwd ? &cb : nullptr, refs);
  addChromaResiduals(c, col, row, m.cbp);
}

// Copies the macroblock at the same position from the past reference, with no vector and no
// residual.
void copySkipped(const Mpeg4DecState* s, int col, int row) {
  const Mpeg4FrameBuf& cur = s->frame_cur;
  const Mpeg4FrameBuf& ref = s->frame_ref;
  const int x = 16 * col, y = 16 * row;
  for (int r = 0; r < 16; ++r)
    std::memcpy(cur.y + (y + r) * cur.y_step + x, ref.y + (y + r) * ref.y_step + x, 16);
  const int cx = x >> 1, cy = y >> 1;
  for (int r = 0; r < 8; ++r) {
    std::memcpy(cur.cb + (cy + r) * cur.cb_step + cx, ref.cb + (cy + r) * ref.cb_step + cx, 8);
    std::memcpy(cur.cr + (cy + r) * cur.cr_step + cx, ref.cr + (cy + r) * ref.cr_step + cx, 8);
  }
}

// The predictors of one direction: first and second (interlaced layers).
struct Predictors {
  // Vertical parts are kept in frame units even after field vectors, so frame and field
  // macroblocks can predict from each other.
  Mv first{0, 0}, second{0, 0};
};

// The predictor goes in and the decoded vector comes out through v. Both predictors take the new
// vector, so a following field macroblock predicts both fields from it. On failure neither the
// predictors nor *out change.
int decodeFrameVector(Mpeg4DecState* s, Predictors* p, int fcode, Mv* out) {
  Mv v = p->first;
  if (Mpeg4DecodeMv(s, &v, fcode)) return kBadBitstream;
  p->first = p->second = v;
  *out = v;
  return kOk;
}

int decodeFieldVectors(Mpeg4DecState* s, Predictors* p, int fcode, Mv out[2]) {
  // Field vectors count field lines, so the frame-unit predictor is halved first, truncating
  // toward zero, and the result is doubled when stored. A stored 7 predicts 3; a decoded 5 is
  // stored as 10.
  Mv top{p->first.x, p->first.y / 2};
  if (Mpeg4DecodeMv(s, &top, fcode)) return kBadBitstream;
  Mv bottom{p->second.x, p->second.y / 2};
  if (Mpeg4DecodeMv(s, &bottom, fcode)) return kBadBitstream;
  p->first = {top.x, 2 * top.y};
  p->second = {bottom.x, 2 * bottom.y};
  out[0] = top;
  out[1] = bottom;
  return kOk;
}

// The mode is a prefix code: 1 direct, 01 interpolate, 001 backward, 0001 forward. Four bits are
// peeked and only the code's own length is consumed; four zeros are an error.
int readMode(Mpeg4DecState* s, BMode* mode) {
  const uint32_t v = Mpeg4ShowBits(s, 4);
  if (v & 8) {
    Mpeg4FlushBits(s, 1);
    *mode = BMode::kDirect;
  } else if (v & 4) {
    Mpeg4FlushBits(s, 2);
    *mode = BMode::kInterpolate;
  } else if (v & 2) {
    Mpeg4FlushBits(s, 3);
    *mode = BMode::kBackward;
  } else if (v & 1) {
    Mpeg4FlushBits(s, 4);
    *mode = BMode::kForward;
  } else {
    return kBadBitstream;
  }
  return kOk;
}

}  // namespace

// Decodes mb_count macroblocks in raster order, parsing each one completely before reconstructing
// it. The co-located data in mb_info and field_mv is only read, so it must still describe the
// picture the direct mode refers to. Errors return at once and leave the macroblocks already
// written in the picture.
int Mpeg4DecodeBVop(Mpeg4DecState* s) {
  if (s->mb_count <= 0 || s->mb_info.size() < static_cast<size_t>(s->mb_count))
    return kBadBitstream;
  const bool interlaced = s->interlaced != 0;
  // Direct field vectors take four values for each macroblock, x and y for the two fields.
  if (interlaced && s->field_mv.size() < static_cast<size_t>(s->mb_count) * 4) return kBadBitstream;
  auto c = std::make_unique<BContext>();
  c->s = s;
  c->quarter = s->quarter_sample != 0;
  c->factor = c->quarter ? 4 : 2;
  const RefExtent extent = Mpeg4RefExtent(s);
  c->luma = {-16, -16, extent.w + 32, extent.h + 32};
  c->chroma = {-8, -8, extent.cw + 16, extent.ch + 16};
  const uint8_t* scan = s->alternate_vertical_scan_flag ? kAlternateVerticalScan : kZigzagScan;
  // The largest quantiser the precision can express: 5 bits give 31.
  const int maxQp = (1 << s->quant_precision) - 1;

  Predictors pf, pb;
  int qp = s->vop_quant;
  int col = 0, row = 0;
  for (int decoded = 0;;) {
    const int pos = row * s->mb_width + col;
    const Mpeg4MbInfo& colInfo = s->mb_info[pos];
    // A macroblock not coded in the co-located data has no bits at all in this picture. Reading
    // even a mode bit here would put the parser out of step.
    if (colInfo.not_coded) {
      copySkipped(s, col, row);
    } else {
      // A picture whose data ends early is not decoded from the zero padding.
      if (Mpeg4PastEnd(s)) return kBadBitstream;
      BMb m;
      // A set first bit means direct mode with no further mode, coefficient or vector data.
      // Otherwise the next bit tells whether the cbp field is absent.
      if (Mpeg4GetBit(s)) {
        m.modbSkip = true;
        m.mode = BMode::kDirect;
      } else {
        const bool noCbp = Mpeg4GetBit(s);
        if (readMode(s, &m.mode)) return kBadBitstream;
        if (!noCbp) m.cbp = static_cast<int>(Mpeg4GetBits(s, 6));
        // The quantiser change is present only with a residual outside direct mode: one bit says
        // whether it changes, the next picks +2 or -2. The new value carries over to later
        // macroblocks and stays within 1 to maxQp, so 31 + 2 remains 31 at 5-bit precision.
        if (m.mode != BMode::kDirect && m.cbp && Mpeg4GetBit(s))
          qp = std::clamp(qp + (Mpeg4GetBit(s) ? 2 : -2), 1, maxQp);
      }
      if (interlaced) {
        // Without a residual the field DCT flag is not in the stream, so it must not be read.
        if (m.cbp) m.fieldDct = Mpeg4GetBit(s);
        if (m.mode != BMode::kDirect) {
          m.fieldPrediction = Mpeg4GetBit(s);
          if (m.fieldPrediction) {
            // Forward selects precede backward ones, top before bottom, and only those of the
            // directions in use are present.
            if (m.mode != BMode::kBackward) {
              m.fsel[0] = static_cast<int>(Mpeg4GetBit(s));
              m.fsel[1] = static_cast<int>(Mpeg4GetBit(s));
            }
            if (m.mode != BMode::kForward) {
              m.bsel[0] = static_cast<int>(Mpeg4GetBit(s));
              m.bsel[1] = static_cast<int>(Mpeg4GetBit(s));
            }
          }
        }
      }
      if (m.mode == BMode::kDirect) {
        m.colType = colInfo.mb_type;
        // Bit 0 of field_info marks field prediction, bits 1 and 2 hold the top and bottom
        // selects: 5 means field prediction with top select 0 and bottom select 1.
        if (interlaced && (colInfo.field_info & 1)) {
          m.directField = true;
          m.colTopSel = (colInfo.field_info >> 1) & 1;
          m.colBottomSel = (colInfo.field_info >> 2) & 1;
          if (Mpeg4DirectMvField(s, m.colTopSel, m.colBottomSel,
                                 &s->field_mv[static_cast<size_t>(pos) * 4], m.dfield, s->trb,
                                 s->trd, m.modbSkip))
            return kBadBitstream;
        } else if (Mpeg4DirectMv(s, colInfo, m.dfwd, m.dbwd, s->trb, s->trd, m.modbSkip,
                                 m.colType)) {
          return kBadBitstream;
        }
      } else {
        // Forward vectors come before backward ones in the stream. Each direction has its own
        // predictors, and direct macroblocks leave both sets untouched.
        const bool useFwd = m.mode != BMode::kBackward;
        const bool useBwd = m.mode != BMode::kForward;
        if (m.fieldPrediction) {
          if (useFwd && decodeFieldVectors(s, &pf, s->vop_fcode_forward, m.ffield))
            return kBadBitstream;
          if (useBwd && decodeFieldVectors(s, &pb, s->vop_fcode_backward, m.bfield))
            return kBadBitstream;
        } else {
          if (useFwd && decodeFrameVector(s, &pf, s->vop_fcode_forward, &m.fwd))
            return kBadBitstream;
          if (useBwd && decodeFrameVector(s, &pb, s->vop_fcode_backward, &m.bwd))
            return kBadBitstream;
        }
      }
      if (m.cbp && Mpeg4DecodeInterBlocks(s, &c->coefs, qp, m.cbp, scan, false))
        return kBadBitstream;
      reconstruct(*c, m, col, row);
    }
    // Stored for skipped macroblocks too, with the quantiser still in force.
    if (!s->mb_quant.empty()) s->mb_quant[pos] = static_cast<uint8_t>(qp);
    // Returning here avoids looking for a packet header after the last macroblock.
    if (++decoded == s->mb_count) return kOk;
    if (++col == s->mb_width) {
      col = 0;
      ++row;
      // Vector prediction starts from zero in each macroblock row.
      pf = Predictors{};
      pb = Predictors{};
    }
    if (!s->resync_marker_disable) {
      int quant, found;
      if (Mpeg4ParseVideoPacketHeader(s, &quant, &found)) return kBadBitstream;
      // A video packet brings its own quantiser and restarts vector prediction, but the position
      // simply continues from the loop's counters.
      if (found) {
        qp = quant;
        pf = Predictors{};
        pb = Predictors{};
      }
    }
  }
}

}  // namespace visualdec
