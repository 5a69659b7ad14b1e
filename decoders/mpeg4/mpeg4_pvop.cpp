#include "decoders/mpeg4/mpeg4_decode.h"

namespace visualdec {
int Mpeg4DecodePVop(Mpeg4DecState*) { return kBadBitstream; }
}  // namespace visualdec
