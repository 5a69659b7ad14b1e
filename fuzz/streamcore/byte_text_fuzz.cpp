// The text-to-byte parsers and the date parser over arbitrary device text: they
// must stay inside the buffers they are given.
#include <cstdint>
#include <string>
#include <vector>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/calendar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char separator = char(data[0]);
  const std::string text(reinterpret_cast<const char*>(data + 1),
                         size - 1);  // may hold zeros: cut there

  std::vector<uint8_t> sixteen(16);
  streamcore::CommaListToBytes(text.c_str(), sixteen.data());
  for (size_t count : {size_t{0}, size_t{1}, size_t{6}}) {
    std::vector<uint8_t> out(count);
    streamcore::HexTextToBytes(text.c_str(), out.data(), count, separator);
    streamcore::ParseByteList(text.c_str(), out.data(), count, separator);
  }
  uint16_t mask = 0;
  streamcore::BitTextToMask(
      text.c_str(), text.find('\0') == std::string::npos ? text.size() : text.find('\0'), mask);
  platform::SystemTime st{};
  streamcore::ParseDateTimeText(text.c_str(), st);
  std::vector<uint8_t> bytes(data, data + size);
  streamcore::Checksum16(bytes.data(), int(size), int(data[0] % (size + 1)));
  streamcore::SwapBytes16(bytes.data(), bytes.size());
  return 0;
}
