// Bidirectionally predicted and sprite pictures: the B-VOP macroblock layer with
// its direct-mode vectors, and the S-VOP decoder (static sprites and global
// motion compensation).
#pragma once

#include <cstdint>

#include "decoders/mpeg4/mpeg4_decode.h"

namespace visualdec {

// Direct-mode vectors of a macroblock whose co-located macroblock was
// frame-predicted. Reads the delta vector (f_code 1) unless `skip` (modb '1');
// four co-located vectors when `colType` is 2, otherwise the first one four times.
// Returns 0 or kBadBitstream.
int Mpeg4DirectMv(Mpeg4DecState* s, const Mpeg4MbInfo& col, Mv fwd[4], Mv bwd[4], int trb, int trd,
                  bool skip, int colType);

// Direct-mode field vectors (forward top, forward bottom, backward top, backward
// bottom) from the co-located field selects and field vectors (top x, y, bottom
// x, y). Returns 0 or kBadBitstream.
int Mpeg4DirectMvField(Mpeg4DecState* s, int colTopSelect, int colBottomSelect,
                       const int16_t colField[4], Mv out[4], int trb, int trd, bool skip);

// The pure arithmetic of the two above, once the delta vector is known.
void Mpeg4DirectMvFromDelta(const Mv col[4], Mv delta, int trb, int trd, Mv fwd[4], Mv bwd[4]);
void Mpeg4DirectMvFieldFromDelta(int colTopSelect, int colBottomSelect, const int16_t colField[4],
                                 Mv delta, int trb, int trd, int tframe, bool topFieldFirst,
                                 Mv out[4]);

// One-vector chroma rule of quarter-sample layers.
Mv Mpeg4ChromaMvQuarter(Mv luma);

// Decodes the B-VOP at the reader into frame_cur from frame_ref (past) and
// frame_next (future). 0 or kBadBitstream.
int Mpeg4DecodeBVop(Mpeg4DecState* s);

// Decodes the S-VOP at the reader into frame_cur. 0 or kBadBitstream.
int Mpeg4DecodeSVop(Mpeg4DecState* s);

// Static-sprite layers keep the first I picture as the sprite: makes sure the
// sprite picture exists (sized for both the sprite and the layer). 0 or -1.
int Mpeg4AllocSprite(Mpeg4DecState* s);
// Pads the sprite's planes after its I picture was decoded.
void Mpeg4PadSprite(Mpeg4DecState* s);

}  // namespace visualdec
