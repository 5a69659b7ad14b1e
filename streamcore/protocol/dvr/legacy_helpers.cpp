/*
 * Stateless tests on recorder model names, bit masks and firmware versions, where model names must
 * match exactly, case included.
 */
#include "streamcore/protocol/dvr/legacy_helpers.h"

namespace streamcore {

int IsLegacyRecorderModel(std::string_view productId) {
  return productId == "521K" || productId == "527K" || productId == "529K" ? 1 : 0;
}

int IsLegacyRecorderModel2(std::string_view productId) {
  return productId == "862Z" || productId == "860Z" || productId == "864Z" ? 1 : 0;
}

int TestBits(unsigned a, unsigned b) {
  return (a & b) != 0 ? 1 : 0;
}

int CompareVersion4(std::string_view a, std::string_view b) {
  if (a.size() != 4 || b.size() != 4) return -1;
  for (size_t i = 0; i < 4; ++i) {
    // "1.09" against "1.10" is settled at the third character, '0' below '1', giving 1; bytes from
    // 0x80 up count as negative.
    const auto x = static_cast<signed char>(a[i]);
    const auto y = static_cast<signed char>(b[i]);
    if (x < y) return 1;
    if (x > y) return 2;
  }
  return 0;
}

}  // namespace streamcore
