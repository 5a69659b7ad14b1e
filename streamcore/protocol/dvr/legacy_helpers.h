// Small tests that the older recorder families share: which models a Product-ID
// names and how their four-character firmware versions compare.
#pragma once

#include <string_view>

namespace streamcore {

// 1 for the three first-generation recorder models "521K", "527K", "529K".
int IsLegacyRecorderModel(std::string_view productId);
// 1 for "862Z", "860Z", "864Z".
int IsLegacyRecorderModel2(std::string_view productId);
// 1 when a and b share a set bit.
int TestBits(unsigned a, unsigned b);
// Four-character firmware versions compared character by character (as signed
// bytes): 1 when a is lower at the first difference, 2 when higher, 0 when equal;
// -1 when either text is not exactly four characters long.
int CompareVersion4(std::string_view a, std::string_view b);
// "a is older than b": a version that is not four characters long never is.
inline bool VersionOlder(std::string_view a, std::string_view b) {
  return CompareVersion4(a, b) == 1;
}

}  // namespace streamcore
