// The size probe over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "decoders/mpeg4/visualdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMPEG4Ipp5Dec* dec = nullptr;
  if (!CMPEG4Ipp5Dec::Create(&dec)) return 0;
  uint16_t w = 0, h = 0;
  if (dec->GetRes(data, static_cast<uint32_t>(size), &w, &h) == 1 && (w == 0 || h == 0))
    __builtin_trap();
  CMPEG4Ipp5Dec::Delete(&dec);
  return 0;
}
