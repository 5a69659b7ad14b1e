// Text conversions. Libraries keep 8-bit UTF-8 text; wide text is UTF-16 in
// char16_t. The "ANSI code page" of the original system is UTF-8 here.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);
inline std::u16string ansiToWide(std::string_view text) {
  return utf8ToUtf16(text);
}
inline std::string wideToAnsi(std::u16string_view text) {
  return utf16ToUtf8(text);
}

}  // namespace platform
