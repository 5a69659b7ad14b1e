// Base64 for the Basic authorization header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace streamcore {

// A zeroed buffer big enough for the encoding ((n + 2) / 3 x 4 + 1 bytes) or the
// decoding (n / 4 x 3 + 1 bytes) of `text`, terminator included; null for an
// empty text.
std::unique_ptr<char[]> Base64Alloc(std::string_view text, bool encode);

// Standard alphabet with "=" padding. Nothing for an empty text or one holding a
// byte of 0x80 or above: the header is built from 7-bit text, and a credential
// in another encoding would be sent in a form the device cannot match anyway.
std::optional<std::string> Base64Encode(std::string_view text);

}  // namespace streamcore
