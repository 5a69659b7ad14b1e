// Inter prediction and block reconstruction shared by the predicted-picture
// decoders: vector clipping, chroma vectors, motion compensation of a macroblock
// and overlapped block motion compensation.
#pragma once

#include "decoders/mpeg4/mpeg4_decode.h"

namespace visualdec {

struct Mpeg4WarpSpec;

// The coefficients of one macroblock: six blocks (Y0..Y3, Cb, Cr) in raster order,
// residuals after Mpeg4InverseTransformBlocks.
struct MbCoefs {
  alignas(16) int16_t block[6][64];
};

// Decodes the coded blocks (cbp bit 32 = Y0 ... 1 = Cr) of an inter macroblock and
// turns them into residuals. Returns 0 or kBadBitstream.
int Mpeg4DecodeInterBlocks(Mpeg4DecState* s, MbCoefs* c, int qp, int cbp, const uint8_t* scan,
                           bool rvlc);

struct InterMb {
  int x = 0, y = 0;  // luma position
  int mbType = 0;    // 0, 1 one vector; 2 four vectors
  bool notCoded = false;
  int cbp = 0;
  bool fieldDct = false;
  bool fieldPrediction = false;
  int topFieldRef = 0, bottomFieldRef = 0;
  Mv mv[4] = {};       // unclipped block vectors
  Mv fieldMv[2] = {};  // top, bottom
};

// Chroma vector of a one-vector macroblock from its clipped luma vector.
Mv Mpeg4ChromaMv1(Mv clipped, bool quarter);
// Chroma vector of a four-vector macroblock from its unclipped block vectors.
Mv Mpeg4ChromaMv4(const Mv* v, bool quarter);

// Builds the prediction of the whole macroblock (luma unless `skipLuma`, and
// chroma) into frame_cur from frame_ref and adds the coded residuals.
void Mpeg4ReconstructInterMb(Mpeg4DecState* s, const InterMb& m, const MbCoefs& c, bool skipLuma);

// Decodes the macroblocks of a P-VOP (`gmc` null) or of a global-motion S-VOP,
// whose macroblocks may take the warp `gmc` of frame_ref in place of a vector,
// into frame_cur. 0 or kBadBitstream.
int Mpeg4DecodePredictedMbs(Mpeg4DecState* s, const Mpeg4WarpSpec* gmc);

// Overlapped motion compensation of the four luma blocks of the macroblock at
// (col, row) with its clipped block vectors, then its coded luma residuals.
void Mpeg4ObmcMb(Mpeg4DecState* s, int col, int row, const Mv* clipped, int cbp, const MbCoefs& c,
                 bool fieldDct);

}  // namespace visualdec
