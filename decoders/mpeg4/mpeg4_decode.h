// Frame store, VOP dispatch and the macroblock-level decoders of I- and P-VOPs.
#pragma once

#include <cstdint>

#include "decoders/mpeg4/mpeg4_blocks.h"
#include "decoders/mpeg4/mpeg4_state.h"

namespace visualdec {

// Frame store and dispatch.
int Mpeg4AllocFrames(Mpeg4DecState* s);
int Mpeg4FreeFrames(Mpeg4DecState* s);
int Mpeg4DecodeVop(Mpeg4DecState* s);
void Mpeg4PadFrame(Mpeg4DecState* s);
void Mpeg4PadPlane(uint8_t* allocation, int w, int h, int border, int step);
// Luma extent of a padded reference picture: the whole macroblocks, whose decoded
// samples beyond a partial right or bottom edge are part of the reference; only
// streams of the old encoder with the zero-line edge keep the displayed size.
struct RefExtent {
  int w, h;    // luma
  int cw, ch;  // chroma
};
RefExtent Mpeg4RefExtent(const Mpeg4DecState* s);
// Decodes the first VOP of the packet (the reader's packet); 0 only for null data.
int Mpeg4GetFrame(Mpeg4DecState* s, const uint8_t* data, uint32_t len);

// Picture decoders.
int Mpeg4DecodeIVop(Mpeg4DecState* s);
int Mpeg4DecodePVop(Mpeg4DecState* s);

// Shared macroblock helpers.
struct Mv {
  int x;
  int y;
};

// Six block destinations (Y0..Y3, Cb, Cr) and their row steps.
struct BlockDest {
  uint8_t* dst[6];
  int step[6];
};

BlockDest Mpeg4MbDest(const Mpeg4FrameBuf& f, int mbx, int mby, bool fieldDct);

int Mpeg4DecodeMcbpcI(Mpeg4DecState* s, int* type, int* cbpc);
int Mpeg4DecodeMcbpcP(Mpeg4DecState* s, int* type, int* cbpc);
int Mpeg4DecodeCbpy(Mpeg4DecState* s, int* cbpy);
int Mpeg4ApplyDquant(Mpeg4DecState* s, int qp);
// Whether intra DCs are coded apart from the coefficients at this quantiser.
bool Mpeg4UseDcVlc(const Mpeg4DecState* s, int qp);
const uint8_t* Mpeg4InterScan(const Mpeg4DecState* s);
int Mpeg4DecodeDpSecondPartition(Mpeg4DecState* s, int first, int count, int* qp);

int Mpeg4DecodeMvd(Mpeg4DecState* s, int fcode, int* dx, int* dy);
int Mpeg4DecodeMv(Mpeg4DecState* s, Mv* v, int fcode);
int Mpeg4PredictMv(Mpeg4DecState* s, Mpeg4MbInfo* mb, int row, int col);
int Mpeg4PredictMv4(Mpeg4DecState* s, Mpeg4MbInfo* mb, int row, int col);
int Mpeg4PredictMvField(Mpeg4DecState* s, Mpeg4MbInfo* mb, int row, int col, Mv* top, Mv* bottom);
Mv Mpeg4ClipMv(Mv v, int x0, int y0, int w, int h, int bx, int by, int n, int factor);

// Intra prediction stores.
void Mpeg4ResetIntraPrediction(Mpeg4DecState* s);
void Mpeg4ResetIntraCorner(Mpeg4DecState* s);
// Marks the macroblock in column x as unable to serve intra prediction.
void Mpeg4MarkNonIntra(Mpeg4DecState* s, int x);

int Mpeg4DecodeIntraMbH263(Mpeg4DecState* s, int cbp, int qp, const BlockDest& d);
int Mpeg4DecodeIntraMb(Mpeg4DecState* s, int x, int cbp, int qp, bool useDcVlc, bool acPred,
                       const BlockDest& d);
int Mpeg4DecodeIntraMbDp(Mpeg4DecState* s, const Mpeg4DpInfo& dp, int x, int cbp, int qp,
                         bool useDcVlc, bool acPred, const BlockDest& d);

}  // namespace visualdec
