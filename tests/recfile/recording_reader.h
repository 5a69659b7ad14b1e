// A reader of the recording file set written for the tests from the file
// layout alone: it shares no code with the writers, so a layout mistake in
// their common header cannot hide itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testreader {

using Bytes = std::vector<uint8_t>;

// Opens at the end so that tellg gives the size for one read. A file that cannot be opened gives
// an empty vector, just as an empty file does, and the callers report it as too short.
inline Bytes slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes b(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // Keeps only the bytes the read delivered, so b.size() never counts bytes that were not read.
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}

// Little-endian: the loop starts at the highest byte, so the bytes 4D 51 give 0x514D. Reading past
// the end throws std::out_of_range through at().
inline uint32_t le(const Bytes& b, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

struct Time {
  uint16_t w[8] = {};  // year, month, day of week, day, hour, minute, second, ms
  bool zero() const {
    for (uint16_t x : w)
      if (x) return false;
    return true;
  }
};

inline Time timeAt(const Bytes& b, size_t at) {
  Time t;
  for (int i = 0; i < 8; ++i) t.w[i] = static_cast<uint16_t>(le(b, at + 2 * i, 2));
  return t;
}

// The fixed part fills 80 bytes. Fields from marker to duration come from optional blocks and keep
// their defaults when their flag is clear.
struct StreamHeader {
  uint16_t magic = 0, headerLength = 0;
  std::string tag;  // up to the first zero byte of the four
  Time deviceStart, creation;
  uint32_t firstTimeStamp = 0, lastTimeStamp = 0, frameCount = 0;
  uint8_t address[4] = {};
  uint16_t version = 0;
  uint8_t kind = 0, one = 0;
  std::string user;
  uint32_t flags = 0;
  bool marker = false;
  uint32_t wrap = 0, wrapPad = 0;
  uint32_t cameraMask = 0;
  std::string note;
  uint32_t duration = 0;
  size_t firstFrameOffset = 0;
};

struct Frame {
  size_t offset = 0;
  uint32_t mask = 0;
  std::map<uint32_t, uint32_t> field;  // by mask bit (the 8-byte reserved field is skipped)
  size_t headerBytes = 0;              // terminator included
  uint32_t length = 0;
  Bytes payload;
  // An absent field gives 0xDEADBEEF, which lets the magic and header length checks fail without a
  // separate presence test. Use field.count where absence itself matters.
  uint32_t get(uint32_t bit) const {
    auto it = field.find(bit);
    return it == field.end() ? 0xDEADBEEF : it->second;
  }
};

struct StreamFile {
  bool headerOk = false;
  std::string error;  // why the walk stopped early; empty when it reached the end
  StreamHeader header;
  std::vector<Frame> frames;
  // Falls short of fileBytes when the walk stopped inside a frame, and stays 0 when the stream
  // header was rejected.
  size_t wholeBytes = 0;  // end of the last whole frame
  size_t fileBytes = 0;
};

// Field sizes by mask bit, from the layout table.
inline int fieldSize(uint32_t bit) {
  switch (bit) {
    case 0x1:
    case 0x2:
    case 0x10:
    case 0x100:
    case 0x2000:
      return 4;
    case 0x4:
    case 0x8:
      return 2;
    case 0x20:
    case 0x40:
    case 0x80:
    case 0x400:
    case 0x800:
    case 0x1000:
      return 1;
    case 0x200:
      return 8;
    case 0x20000000:
    case 0x40000000:
    case 0x80000000:
      return 2;
    default:
      // Without a size the position of the next field is unknown, so the parser gives up on such a
      // bit.
      return -1;
  }
}

// Parses one frame header at `at`; on success fills `f` (without payload).
inline bool parseFrameHeader(const Bytes& b, size_t at, Frame& f, std::string& error) {
  if (at + 4 > b.size()) return error = "short mask", false;
  f = Frame{};
  f.offset = at;
  f.mask = le(b, at, 4);
  size_t p = at + 4;
  // The checksum is a plain byte sum that starts with the four mask bytes.
  uint32_t sum = b[at] + b[at + 1] + b[at + 2] + b[at + 3];
  bool sawChecksum = false;
  // Fields lie in the file in rising bit order, so the loop direction decides which bytes belong
  // to which field.
  for (int i = 0; i < 32; ++i) {
    const uint32_t bit = 1u << i;
    if (!(f.mask & bit)) continue;
    const int size = fieldSize(bit);
    if (size < 0) return error = "unknown mask bit", false;
    if (p + size > b.size()) return error = "short header", false;
    // This is the highest bit, so sum already covers the mask and all other fields. With mask
    // 0xE0000000, magic 0x514D and length 10 it is 224 + 158 + 10 = 392.
    if (bit == 0x80000000) {
      if (le(b, p, 2) != (sum & 0xFFFF)) return error = "checksum", false;
      sawChecksum = true;
    }
    // The 8-byte field is not stored, but its bytes still enter the sum and move p.
    if (bit != 0x200) f.field[bit] = le(b, p, size == 8 ? 4 : size);
    for (int k = 0; k < size; ++k) sum += b[p + k];
    p += size;
  }
  if (!sawChecksum) return error = "no checksum", false;
  const uint32_t magic = f.get(0x20000000);
  if (magic != 0x514D && magic != 0x4D51) return error = "magic", false;
  // The stored length counts the mask and the fields but not the terminator: with only the three
  // top bits it is 4 + 6 = 10, and headerBytes becomes 12.
  if (f.get(0x40000000) != p - at) return error = "header length", false;
  if (p + 2 > b.size() || le(b, p, 2) != 0xFFFF) return error = "terminator", false;
  f.headerBytes = p + 2 - at;
  // A frame without the length field is taken to have no payload.
  f.length = f.field.count(0x2) ? f.field[0x2] : 0;
  return true;
}

// On an early stop the result keeps what was parsed so far, including the whole frames before the
// bad one. Check headerOk and error separately.
inline StreamFile readStream(const std::filesystem::path& path) {
  StreamFile s;
  const Bytes b = slurp(path);
  s.fileBytes = b.size();
  // Covers all the fixed offsets read below, the last being the flags at 76 to 79.
  if (b.size() < 80) return s.error = "short stream header", s;
  StreamHeader& h = s.header;
  h.magic = static_cast<uint16_t>(le(b, 0, 2));
  h.headerLength = static_cast<uint16_t>(le(b, 2, 2));
  for (int i = 4; i < 8 && b[i]; ++i) h.tag += static_cast<char>(b[i]);
  h.deviceStart = timeAt(b, 8);
  h.creation = timeAt(b, 24);
  h.firstTimeStamp = le(b, 40, 4);
  h.lastTimeStamp = le(b, 44, 4);
  h.frameCount = le(b, 48, 4);
  for (int i = 0; i < 4; ++i) h.address[i] = b[52 + i];
  h.version = static_cast<uint16_t>(le(b, 56, 2));
  h.kind = b[58];
  h.one = b[59];
  for (int i = 60; i < 76 && b[i]; ++i) h.user += static_cast<char>(b[i]);
  h.flags = le(b, 76, 4);
  if (h.magic != 0x514D && h.magic != 0x4D51) return s.error = "stream magic", s;
  size_t p = 80;
  // Captures p by reference, so it measures from the current position as the blocks are consumed.
  auto need = [&](size_t n) { return p + n <= b.size(); };
  if (h.flags & 0x1) h.marker = true;
  // The optional blocks follow each other in rising flag order, so these tests must keep their
  // order. Flag 0x1 takes no bytes.
  if (h.flags & 0x2) {
    if (!need(8)) return s.error = "short extension", s;
    h.wrap = le(b, p, 4), h.wrapPad = le(b, p + 4, 4), p += 8;
  }
  if (h.flags & 0x4) {
    if (!need(4)) return s.error = "short extension", s;
    h.cameraMask = le(b, p, 4), p += 4;
  }
  if (h.flags & 0x8) {
    if (!need(2)) return s.error = "short extension", s;
    const uint32_t n = le(b, p, 2);
    p += 2;
    if (!need(n)) return s.error = "short extension", s;
    h.note.assign(b.begin() + p, b.begin() + p + n), p += n;
  }
  if (h.flags & 0x10) {
    if (!need(4)) return s.error = "short extension", s;
    h.duration = le(b, p, 4), p += 4;
  }
  // The length leaves out the terminator. With flags 0x2 and 0x10 it must be 80 + 8 + 4 = 92, and
  // the first frame starts at 94.
  if (h.headerLength != p) return s.error = "stream header length", s;
  if (!need(2) || le(b, p, 2) != 0xFFFF) return s.error = "stream terminator", s;
  p += 2;
  h.firstFrameOffset = p;
  s.headerOk = true;
  s.wholeBytes = p;
  while (p < b.size()) {
    Frame f;
    std::string error;
    if (!parseFrameHeader(b, p, f, error)) return s.error = error, s;
    if (p + f.headerBytes + f.length > b.size()) return s.error = "short payload", s;
    f.payload.assign(b.begin() + p + f.headerBytes, b.begin() + p + f.headerBytes + f.length);
    p += f.headerBytes + f.length;
    // Moves only after the payload is known to be complete, so it marks a frame boundary.
    s.wholeBytes = p;
    s.frames.push_back(std::move(f));
  }
  return s;
}

struct IndexEntry {
  uint32_t segment = 0, sequence = 0, offset = 0, type = 0;
  Time time;
  uint8_t markB = 0, markA = 0, b34 = 0, b35 = 0;
};

// The caller must make sure that 36 bytes are present from at, as the loop in readIndex does.
inline IndexEntry indexAt(const Bytes& b, size_t at) {
  IndexEntry e;
  e.segment = le(b, at, 4);
  e.sequence = le(b, at + 4, 4);
  e.offset = le(b, at + 8, 4);
  e.type = le(b, at + 12, 4);
  e.time = timeAt(b, at + 16);
  e.markB = b[at + 32];
  e.markA = b[at + 33];
  e.b34 = b[at + 34];
  e.b35 = b[at + 35];
  return e;
}

// Whole 36-byte records; `tail` receives the bytes of a cut-off last record.
inline std::vector<IndexEntry> readIndex(const std::filesystem::path& path, size_t start = 0,
                                         size_t* tail = nullptr) {
  const Bytes b = slurp(path);
  std::vector<IndexEntry> out;
  size_t p = start;
  for (; p + 36 <= b.size(); p += 36) out.push_back(indexAt(b, p));
  // With 100 bytes from start 0, two records are read and tail is 28. The comparison keeps the
  // unsigned subtraction from wrapping when start lies past the end.
  if (tail) *tail = b.size() > p ? b.size() - p : 0;
  return out;
}

// Fields may already be filled while ok is false; it is set only at the last step of readGroup.
struct GroupFile {
  bool ok = false;
  uint32_t totalFrames = 0, segments = 0;
  std::string text;
  std::vector<IndexEntry> entries;
};

// Accepts the text only as "Version=" up to the first comma, one character,
// "Verify=" and the hexadecimal number 0xffffffff.
inline GroupFile readGroup(const std::filesystem::path& path) {
  GroupFile g;
  const Bytes b = slurp(path);
  if (b.size() < 12) return g;
  g.totalFrames = le(b, 0, 4);
  g.segments = le(b, 4, 4);
  const uint32_t n = le(b, 8, 4);
  if (12 + n > b.size()) return g;
  g.text.assign(b.begin() + 12, b.begin() + 12 + n);
  const size_t comma = g.text.find(',');
  if (g.text.rfind("Version=", 0) != 0 || comma == std::string::npos) return g;
  // Skips the comma itself, so "Verify=" must follow it directly.
  const std::string rest = g.text.substr(comma + 1);
  if (rest.rfind("Verify=", 0) != 0) return g;
  if (std::stoul(rest.substr(7), nullptr, 16) != 0xffffffffUL) return g;
  size_t tail = 0;
  // The index records start right after the text: with a text of 30 bytes, at offset 42.
  g.entries = readIndex(path, 12 + n, &tail);
  // A cut-off last record fails the group, while having no records at all passes.
  g.ok = tail == 0;
  return g;
}

}  // namespace testreader
