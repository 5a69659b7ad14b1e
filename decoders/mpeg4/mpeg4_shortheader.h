// GOB structure of short-header pictures, shared by I and P pictures.
#pragma once

#include "decoders/mpeg4/mpeg4_state.h"

namespace visualdec {

// Called after each macroblock of a short-header picture: counts it in its GOB
// and, at a GOB boundary, reads an optional GOB header (which may change the
// quantiser and starts a new first row for vector prediction). Returns 0 or
// kBadBitstream.
int Mpeg4ShortHeaderGobStep(Mpeg4DecState* s, int* mbsInGob, int* qp, int* gobFirstRow,
                            int nextRow);

}  // namespace visualdec
