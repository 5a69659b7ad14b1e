// The byte scramble of the debug log. Each byte is XORed with a rolling counter
// (0..10, carried from line to line) and a fixed constant; applying it again with
// the same counter sequence restores the text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace punchlink {

inline constexpr size_t kLogLineMax = 255;

class LogScrambler {
 public:
  explicit LogScrambler(uint8_t constant = 0) : constant_(constant) {}
  void setConstant(uint8_t c) { constant_ = c; }
  void apply(uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      bytes[i] ^= static_cast<uint8_t>(counter_ ^ constant_);
      counter_ = counter_ == 10 ? 0 : counter_ + 1;
    }
  }

 private:
  uint8_t constant_;
  uint8_t counter_ = 0;
};

}  // namespace punchlink
