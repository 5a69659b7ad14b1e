// Splits an MPEG-4 visual or H.263 elementary stream into one packet per picture,
// as a device sends them: the tests and the benchmarks feed both decoders these
// packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace visualdec_test {

using Packet = std::vector<uint8_t>;

// Everything before the first picture rides with the first picture. Stream headers
// that an encoder repeats before a later picture (visual object sequence, visual
// object, layer, group of VOPs, user data) begin that picture's packet: left at the
// end of the packet before, they would make that packet hold a second, empty
// stream, and a layer header would reach the decoder only after the picture it
// describes. A sequence end code stays with the picture before it.
inline std::vector<Packet> splitPictures(const std::vector<uint8_t>& es, bool shortHeader) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  constexpr uint8_t kVopStart = 0xB6;
  constexpr uint8_t kSequenceEnd = 0xB1;
  std::vector<size_t> starts;
  size_t headers = kNone;  // first header start code since the last picture
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] || es[i + 1]) continue;
    if (shortHeader) {
      if ((es[i + 2] & 0xFC) == 0x80) starts.push_back(i);
      continue;
    }
    if (es[i + 2] != 1) continue;
    const uint8_t code = es[i + 3];
    if (code == kVopStart) {
      starts.push_back(headers != kNone ? headers : i);
      headers = kNone;
    } else if (!starts.empty() && headers == kNone && code != kSequenceEnd) {
      headers = i;
    }
  }
  std::vector<Packet> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = k == 0 ? 0 : starts[k];
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    out.emplace_back(es.begin() + begin, es.begin() + end);
  }
  return out;
}

}  // namespace visualdec_test
