// Coded streams cut into the frames a device delivers, and the kind of each
// frame: shared by the playback tests and the playback benchmark (no test
// framework here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace replaytest {

using Bytes = std::vector<uint8_t>;

// Cuts an Annex B stream into access units with 4-byte start codes.
inline std::vector<Bytes> h264AccessUnits(const Bytes& s) {
  std::vector<std::pair<size_t, size_t>> nals;  // payload begin, end
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        nals.emplace_back(start, end);
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != std::string::npos) nals.emplace_back(start, s.size());
  std::vector<Bytes> units;
  Bytes current;
  bool hasSlice = false;
  for (auto [b, e] : nals) {
    const int type = s[b] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool first = slice && (s[b + 1] & 0x80);
    if (hasSlice && (type == 7 || type == 9 || first)) {
      units.push_back(current);
      current.clear();
      hasSlice = false;
    }
    const uint8_t sc[4] = {0, 0, 0, 1};
    current.insert(current.end(), sc, sc + 4);
    current.insert(current.end(), s.begin() + b, s.begin() + e);
    hasSlice |= slice;
  }
  if (!current.empty()) units.push_back(current);
  return units;
}

// MPEG-4 visual: one packet per VOP; the stream headers ride with the first.
inline std::vector<Bytes> mpeg4Packets(const Bytes& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6) starts.push_back(i);
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = k == 0 ? 0 : starts[k];
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    out.emplace_back(es.begin() + begin, es.begin() + end);
  }
  return out;
}

// MJPEG: one picture per SOI ... EOI.
inline std::vector<Bytes> jpegPictures(const Bytes& s) {
  std::vector<Bytes> out;
  size_t begin = std::string::npos;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != 0xFF) continue;
    if (s[i + 1] == 0xD8 && begin == std::string::npos) begin = i;
    if (s[i + 1] == 0xD9 && begin != std::string::npos) {
      out.emplace_back(s.begin() + begin, s.begin() + i + 2);
      begin = std::string::npos;
    }
  }
  return out;
}

inline uint8_t mpeg4Type(const Bytes& packet) {
  for (size_t i = 0; i + 4 < packet.size(); ++i)
    if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1 && packet[i + 3] == 0xB6)
      return (packet[i + 4] >> 6) == 0 ? 1 : 2;
  return 0;
}

inline uint8_t h264Type(const Bytes& unit) {
  for (size_t i = 0; i + 4 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1) {
      const int t = unit[i + 4] & 0x1F;
      if (t == 5 || t == 7) return 1;
      if (t == 1) return 2;
    }
  return 0;
}

}  // namespace replaytest
