// Sprite warping of the block kit: the warp derived from a VOP's warping points,
// the warped luma and chroma samples of a rectangle, the global motion vector of a
// macroblock and the sprite brightness change.
#pragma once

#include <cstdint>

namespace visualdec {

// A rectangle of samples: position and size.
struct WarpRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Everything the per-sample warp needs, derived once per VOP. The sample position
// of luma sample (i, j) is (F, G) in 1/s sample units with
//   F = fx0 + (fxi * (i - i0) + fxj * (j - j0)) >> shift   (affine forms)
// and the perspective form keeps its eight coefficients.
struct Mpeg4WarpSpec {
  int points = 0;
  int accuracyShift = 1;  // log2(s)
  int rounding = 0;
  int quarter = 0;
  int fcode = 1;
  WarpRect sprite;  // source samples (their coordinates) and the clamping bounds
  WarpRect vop;

  // Sprite points in 1/s units, and the two virtual points in 1/16 units.
  int64_t ip[4] = {}, jp[4] = {};
  int64_t i1v = 0, j1v = 0, i2v = 0, j2v = 0;
  int alpha = 0, beta = 0;  // W' = 2^alpha, H' = 2^beta
  int rhoShift = 0;         // log2(r), r = 16 / s
  // Global motion compensation with two or three points: warped positions are
  // rounded to the nearest 1/s step (folded into lx0/ly0 and cx0/cy0).
  bool nearestPositions = false;

  // Affine forms (0..3 points): luma and chroma numerators per sample step.
  int64_t lx0 = 0, ly0 = 0;                    // F, G at (i0, j0) in 1/s units
  int64_t lxi = 0, lxj = 0, lyi = 0, lyj = 0;  // numerator steps
  int lshift = 0;                              // the power-of-two divisor
  int64_t cx0 = 0, cy0 = 0, cxi = 0, cxj = 0, cyi = 0, cyj = 0;
  int cshift = 0;

  // Perspective form (4 points).
  int64_t pa = 0, pb = 0, pc = 0, pd = 0, pe = 0, pf = 0, pg = 0, ph = 0, pD = 0;
};

// Prepares the warp. `du`/`dv` are the decoded trajectory (half-sample units),
// `spriteEnable` 1 (static) or 2 (global motion compensation), `accuracy` the
// sprite_warping_accuracy (s = 2 << accuracy).
void Mpeg4WarpInit(Mpeg4WarpSpec* w, const int32_t du[4], const int32_t dv[4], int points,
                   int spriteEnable, int accuracy, int rounding, int quarter, int fcode,
                   const WarpRect& sprite, const WarpRect& vop);

// Sprite position of a luma or chroma sample, in 1/s units of that plane.
void Mpeg4WarpLumaPosition(const Mpeg4WarpSpec& w, int i, int j, int64_t* f, int64_t* g);
void Mpeg4WarpChromaPosition(const Mpeg4WarpSpec& w, int ic, int jc, int64_t* f, int64_t* g);

// Warped luma of `rect` (VOP coordinates). `src` addresses the sprite rectangle's
// first sample, `dst` the rectangle's first sample. Reads stay inside the sprite
// rectangle: positions beyond it take its edge samples.
void Mpeg4WarpLuma(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, const WarpRect& rect,
                   const Mpeg4WarpSpec& w);
// The same for both chroma planes; `rect` in chroma coordinates.
void Mpeg4WarpChroma(const uint8_t* srcCb, int srcCbStep, const uint8_t* srcCr, int srcCrStep,
                     uint8_t* dstCb, int dstCbStep, uint8_t* dstCr, int dstCrStep,
                     const WarpRect& rect, const Mpeg4WarpSpec& w);

// Global motion vector of the macroblock whose top-left luma sample is (x, y), in
// the VOP's luma vector units, limited to the f_code range.
void Mpeg4GlobalMv(const Mpeg4WarpSpec& w, int x, int y, int* mvx, int* mvy);

// Scales luminance by (1 + factor / 100), the fraction truncated, saturated.
void Mpeg4SpriteBrightness(uint8_t* y, int step, int width, int height, int factor);

}  // namespace visualdec
