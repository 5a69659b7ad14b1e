// The block kit: coefficient decoding and inverse quantisation (mpeg4_coefs.cpp),
// the inverse DCT and residual addition (mpeg4_transform.cpp), and sample
// interpolation and averaging (mpeg4_predict.cpp). Plain C++ reference forms live beside the
// fast forms, which must give the same results.
#pragma once

#include <cstdint>

#include "decoders/mpeg4/mpeg4_state.h"
#include "decoders/mpeg4/mpeg4_tables.h"

namespace visualdec {

// Where the decoded levels of one block went: raster positions in decoding order
// and the scan index of the last one.
struct CoefPositions {
  int count = 0;
  int lastScanIndex = -1;
  uint8_t pos[64];
};

// Reads one block's TCOEF codes from scan index `start` on and stores the levels
// (not dequantised) at their raster positions; positions not coded are left as
// they are (callers pass a cleared block). `shortHeader` selects the H.263 escape.
// Returns 0 or kBadBitstream.
int Mpeg4DecodeCoefs(Mpeg4DecState* s, int16_t* block, const uint8_t* scan, int start,
                     CoefTable table, bool shortHeader, CoefPositions* out);

// The same, storing the levels inverse-quantised by the H.263 method with `qp`.
int Mpeg4DecodeCoefsH263(Mpeg4DecState* s, int16_t* block, const uint8_t* scan, int start,
                         CoefTable table, bool shortHeader, int qp, CoefPositions* out);

// Intra DC differential: dct_dc_size and dct_dc_differential (with its marker
// above size 8). Returns 0 or kBadBitstream.
int Mpeg4DecodeIntraDc(Mpeg4DecState* s, bool luma, int* value);

inline uint8_t clampPixel(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline int16_t clampCoef(int v) {
  return static_cast<int16_t>(v < -2048 ? -2048 : (v > 2047 ? 2047 : v));
}

// Inverse quantisation of an inter block in place, over the decoded positions.
void Mpeg4DequantInter(int16_t* block, const CoefPositions& p, int qp, const Mpeg4QuantSpec& spec);
// Inverse quantisation of a whole intra block in place; the DC is multiplied by
// the DC scaler.
void Mpeg4DequantIntra(int16_t* block, int qp, int dcScaler, const Mpeg4QuantSpec& spec);

// 8x8 inverse DCT in place; outputs are clamped to -256..255. Runs the fastest
// form the processor supports; every form gives the scalar form's results.
void Mpeg4Idct(int16_t* block);
void Mpeg4IdctScalar(int16_t* block);
// Reference form: the separable transform in double precision, rounded and
// clamped like the integer one. Tests hold the integer transform against it.
void Mpeg4IdctReference(int16_t* block);

// dst = clamp(dst + residual), residual rows of 8.
void Mpeg4AddResidual(uint8_t* dst, int step, const int16_t* residual);
// dst = clamp(values), values rows of 8.
void Mpeg4PutBlock(uint8_t* dst, int step, const int16_t* values);
void Mpeg4FillBlock(uint8_t* dst, int step, int value);

// dst = src over a w x h block.
void Mpeg4CopyBlock(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h);

// dst = (dst + src + 1) >> 1 over a w x h block: the two predictions of a
// bidirectional macroblock. The fast form takes rows of 8 and 16 samples.
void Mpeg4AverageBlock(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h);
void Mpeg4AverageBlockScalar(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w,
                             int h);

// Half-sample prediction of a w x h block; `src` points at the integer position,
// fx/fy are the fraction bits, rounding is rounding_control.
void Mpeg4PredictHalf(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                      int fx, int fy, int rounding);
// Quarter-sample prediction of a w x h block (w, h up to 16): the 8-tap filter
// with mirroring at the block edge, then the averages, per fx/fy in 0..3. Runs
// the fastest form the processor supports; every form gives the scalar form's
// results.
void Mpeg4PredictQuarter(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                         int fx, int fy, int rounding);
void Mpeg4PredictQuarterScalar(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w,
                               int h, int fx, int fy, int rounding);

}  // namespace visualdec
