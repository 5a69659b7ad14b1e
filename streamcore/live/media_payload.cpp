/*
 * Turns received RTP payloads into data a JPEG or H.264 decoder can read, and scans frames for a
 * time stamp or picture size. An RTP JPEG packet carries no JPEG header, so for a first fragment
 * DepacketizeJpeg takes the quantisation tables from the packet or from MakeJpegTables, gets the
 * header's length from JpegHeaderSize and lets BuildJpegHeaders write it so that it ends where the
 * scan data begins. Those last two must change together, because a size that differs from the
 * bytes written shifts the header against the data. No state is kept between calls, so joining
 * fragments is left to the caller.
 */
#include "streamcore/live/media_payload.h"

#include <array>
#include <cstring>

#include "streamcore/protocol/base/byte_util.h"

namespace live {
namespace {

// ITU-T T.81 Annex K tables, as RFC 2435 uses them.
constexpr uint8_t kLumaQuantNatural[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaQuantNatural[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Zig-zag position -> natural position.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Entry i counts the codes that are i + 1 bits long, and the values array lists the symbols in
// code order. Here symbol 0 gets the one 2-bit code and symbols 1 to 5 get the five 3-bit codes.
constexpr uint8_t kLumaDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kLumaDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kChromaDcBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kChromaDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The first 15 entries add up to 37 and the last, 0x7d, adds 125 codes of 16 bits, which gives the
// 162 values below.
constexpr uint8_t kLumaAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// Each value packs a run of zero coefficients in the high four bits and the bit size of the next
// coefficient in the low four. 0x00 ends the block and 0xf0 skips 16 zeros.
constexpr uint8_t kLumaAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kChromaAcBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChromaAcValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Constexpr so that the static_asserts can compare each code count with its values array at build
// time. A decoder derives the number of values from the counts, so a mismatch would make it
// misread the segment.
constexpr int sum(const uint8_t (&bits)[16]) {
  int s = 0;
  for (uint8_t b : bits) s += b;
  return s;
}
static_assert(sum(kLumaDcBits) == 12 && sum(kChromaDcBits) == 12);
static_assert(sum(kLumaAcBits) == 162 && sum(kChromaAcBits) == 162);

// One DHT segment. The high four bits of classAndId are 0 for DC and 1 for AC, the low four are
// the table id: 0 for luma, 1 for chroma. bits must point to 16 counts and values to count
// symbols.
struct HuffmanTable {
  uint8_t classAndId;
  const uint8_t* bits;
  const uint8_t* values;
  int count;
};
constexpr HuffmanTable kHuffmanTables[] = {
    {0x00, kLumaDcBits, kLumaDcValues, 12},
    {0x10, kLumaAcBits, kLumaAcValues, 162},
    {0x01, kChromaDcBits, kChromaDcValues, 12},
    {0x11, kChromaAcBits, kChromaAcValues, 162},
};

// Appends at p and moves it on, without a bounds check: the caller provides the room. JPEG fields
// are big-endian, so word writes the high byte first, and it keeps only the low 16 bits of its
// argument.
struct Writer {
  uint8_t* p;
  void byte(uint8_t b) { *p++ = b; }
  void word(uint32_t w) {
    byte(static_cast<uint8_t>(w >> 8));
    byte(static_cast<uint8_t>(w));
  }
  void bytes(const uint8_t* src, size_t n) {
    std::memcpy(p, src, n);
    p += n;
  }
};

// Four segments of marker, length, class/id byte and 16 counts make 84 bytes; the 348 values bring
// the total to 432. The counts repeat those in kHuffmanTables and must stay equal to them.
constexpr uint32_t kHuffmanBytes = 4 * (2 + 2 + 1 + 16) + 12 + 162 + 12 + 162;

}  // namespace

// Adds up SOI, APP0, the optional DRI, DQT, SOF0, DHT and SOS. Two tables without a restart
// interval give 2 + 18 + 138 + 19 + 432 + 14 = 623 bytes; one table gives 554.
uint32_t JpegHeaderSize(uint32_t tableLength, uint16_t restartInterval) {
  // Each table costs 5 bytes besides its entries: marker, length and table id.
  const uint32_t dqt = tableLength > 64 ? 2 * 5 + tableLength : 5 + tableLength;
  return 2 + 18 + (restartInterval ? 6 : 0) + dqt + 19 + kHuffmanBytes + 14;
}

void MakeJpegTables(int q, uint8_t tables[128]) {
  if (q < 1) q = 1;
  if (q > 99) q = 99;
  // A percentage applied to the base tables: Q 50 gives 100 and leaves them unchanged, Q 25 gives
  // 200 and doubles them, Q 99 gives 2.
  const int factor = q < 50 ? 5000 / q : 200 - 2 * q;
  for (int i = 0; i < 64; ++i) {
    int luma = (kLumaQuantNatural[kZigZag[i]] * factor + 50) / 100;
    int chroma = (kChromaQuantNatural[kZigZag[i]] * factor + 50) / 100;
    // The clamp keeps each entry in one byte and above zero, as a quantiser of 0 is not valid. At
    // Q 99 the base value 16 becomes (32 + 50) / 100 = 0 and is raised to 1; at Q 1 it becomes 800
    // and is cut to 255.
    tables[i] = static_cast<uint8_t>(luma < 1 ? 1 : luma > 255 ? 255 : luma);
    tables[64 + i] = static_cast<uint8_t>(chroma < 1 ? 1 : chroma > 255 ? 255 : chroma);
  }
}

uint32_t BuildJpegHeaders(uint8_t* dest, int typeBit, uint16_t width, uint16_t height,
                          const uint8_t* qtables, uint32_t tableLength, uint16_t restartInterval) {
  // Checked before the first write, so a refused length leaves dest untouched.
  if (tableLength != 64 && tableLength != 128) return 0;
  Writer w{dest};
  w.word(0xFFD8);
  static constexpr uint8_t kApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0,
                                      1,    1,    0,    0,    1,   0,   1,   0,   0};
  w.bytes(kApp0, sizeof kApp0);
  // An interval of 0 means no restart markers, and JpegHeaderSize leaves out the same 6 bytes.
  if (restartInterval) {
    w.word(0xFFDD);
    w.word(4);
    w.word(restartInterval);
  }
  const bool twoTables = tableLength > 64;
  const uint32_t first = twoTables ? tableLength / 2 : tableLength;
  w.word(0xFFDB);
  // A segment length counts itself but not the marker: 2 + 1 for the table id + 64 = 67.
  w.word(3 + first);
  w.byte(0);
  w.bytes(qtables, first);
  if (twoTables) {
    w.word(0xFFDB);
    w.word(3 + tableLength - first);
    w.byte(1);
    w.bytes(qtables + first, tableLength - first);
  }
  w.word(0xFFC0);
  w.word(17);
  w.byte(8);
  w.word(height);
  w.word(width);
  w.byte(3);
  // One table only: every component must use it, since there is no table 1.
  const uint8_t chromaTable = twoTables ? 1 : 0;
  // Each row is component id, sampling factors and quantisation table. The ids must match those
  // listed in kSos.
  const uint8_t components[3][3] = {{1, static_cast<uint8_t>(typeBit ? 0x22 : 0x21), 0},
                                    {2, 0x11, chromaTable},
                                    {3, 0x11, chromaTable}};
  for (const auto& c : components) w.bytes(c, 3);
  for (const HuffmanTable& h : kHuffmanTables) {
    w.word(0xFFC4);
    w.word(static_cast<uint32_t>(16 + h.count + 3));
    w.byte(h.classAndId);
    w.bytes(h.bits, 16);
    w.bytes(h.values, static_cast<size_t>(h.count));
  }
  // Luma uses Huffman tables 0 and both chroma components tables 1 (0x11), whatever the number of
  // quantisation tables. Scan data must follow the last byte directly.
  static constexpr uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                     0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  w.bytes(kSos, sizeof kSos);
  return static_cast<uint32_t>(w.p - dest);
}

// The fixed header is 8 bytes, followed by a 4-byte restart header for types from 64 up. Only a
// packet with fragment offset 0 gets a JPEG header; all its fields are read before the rebuilt
// header overwrites them.
int DepacketizeJpeg(uint8_t* payload, uint32_t length, uint32_t headroom, int32_t* outOffset) {
  if (!payload || !outOffset || length < 8) return 0;
  const uint32_t fragmentOffset = common::getBe24(payload + 1);
  const uint8_t type = payload[4];
  int q = payload[5];
  // 0 stands for 2048; the 16-bit SOF0 field holds that.
  const uint16_t width = static_cast<uint16_t>(payload[6] ? payload[6] * 8 : 2048);
  const uint16_t height = static_cast<uint16_t>(payload[7] ? payload[7] * 8 : 2048);
  uint32_t offset = 8;
  uint16_t restart = 0;
  if (type >= 64) {
    if (length < 12) return 0;
    restart = static_cast<uint16_t>(common::getBe16(payload + 8));
    offset = 12;
  }
  if (fragmentOffset != 0) {
    *outOffset = static_cast<int32_t>(offset);
    // A continuation is bare scan data, so skipping 8 or 12 bytes is enough and no headroom is
    // needed.
    return 1;
  }

  uint8_t tables[128];
  const uint8_t* qtables = tables;
  uint32_t tableLength = 128;
  bool computed = true;
  // From 128 up, Q is no input for the formula and a 4-byte table header may follow, with the
  // table length in its last two bytes.
  if (q >= 128) {
    if (length < offset + 4) return 0;
    if (payload[offset] == 0) {
      const uint32_t l = common::getBe16(payload + offset + 2);
      offset += 4;
      if (l != 0) {
        if (length < offset + l) return 0;
        // Only 8-bit tables, one or two of them, can go into the rebuilt header.
        if (l != 64 && l != 128) return 0;
        qtables = payload + offset;
        tableLength = l;
        offset += l;
        computed = false;
      }
    }
    // Without in-band tables, Q 99 is used, which gives the smallest quantisers MakeJpegTables can
    // produce.
    if (computed) q = 99;
  }
  if (computed) MakeJpegTables(q, tables);

  const uint32_t size = JpegHeaderSize(tableLength, restart);
  // The header has to end at offset. With Q below 128 and no restart header that is 8 - 623 =
  // -615, so 615 bytes of headroom are needed; two in-band tables move offset to 140 and the start
  // to -483.
  const int64_t start = static_cast<int64_t>(offset) - size;
  if (start < -static_cast<int64_t>(headroom)) return 0;
  // In-band tables lie inside the region the header overwrites: copy them first.
  uint8_t saved[128];
  if (!computed) {
    std::memcpy(saved, qtables, tableLength);
    qtables = saved;
  }
  BuildJpegHeaders(payload + start, type & 1, width, height, qtables, tableLength, restart);
  *outOffset = static_cast<int32_t>(start);
  return 1;
}

int DepacketizeH264(uint8_t** payloadPtr, uint32_t length, uint32_t headroom, int32_t* offsetChange,
                    uint8_t* nalStart, uint8_t* nalEnd) {
  if (!payloadPtr || !*payloadPtr || !offsetChange || !nalStart || !nalEnd || length < 1) return 0;
  uint8_t* p = *payloadPtr;
  const uint8_t nalType = p[0] & 0x1F;
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

  // p keeps the original start, so the offset is negative when the payload grew at the front and
  // positive when bytes were dropped.
  auto finish = [&](uint8_t* newStart, uint8_t start, uint8_t end) {
    *offsetChange = static_cast<int32_t>(newStart - p);
    *payloadPtr = newStart;
    *nalStart = start;
    *nalEnd = end;
    return 1;
  };

  // The payload already is one whole NAL unit, so it only needs a start code in front.
  if ((nalType >= 1 && nalType <= 23) || nalType >= 30) {
    if (headroom < 4) return 0;
    std::memcpy(p - 4, kStartCode, 4);
    return finish(p - 4, 1, 1);
  }

  if (nalType == 24 || nalType == 25) {
    // Aggregation: every unit gets a start code instead of its 16-bit size. All
    // units are rebuilt (a unit left with its size field would reach the decoder as
    // garbage), working forwards in place: each start code is two bytes longer than
    // the size it replaces, so the output begins 2n - 1 - skipped bytes earlier.
    const uint32_t skip = nalType == 25 ? 3 : 1;
    if (length < skip) return 0;
    uint32_t units = 0;
    // A first pass that only checks and counts, so a malformed size is found before anything is
    // overwritten. size is compared with length - pos - 2, which cannot wrap because two bytes are
    // known to remain.
    for (uint32_t pos = skip; pos < length;) {
      if (length - pos < 2) return 0;
      const uint32_t size = common::getBe16(p + pos);
      if (size == 0 || size > length - pos - 2) return 0;
      pos += 2 + size;
      ++units;
    }
    if (units == 0) return 0;
    // Two units behind a 1-byte header give 4 - 1 = 3: sizes 10 and 5 turn 20 bytes into 23,
    // ending at the same address. One unit behind a 3-byte header gives -1, so the output starts
    // one byte later.
    const int64_t shift =
        static_cast<int64_t>(2) * units - skip;  // bytes the output starts earlier
    if (shift > static_cast<int64_t>(headroom)) return 0;
    uint8_t* out = p - shift;
    uint8_t* const newStart = out;
    for (uint32_t pos = skip; pos < length;) {
      // Must be read before the start code is written, which for the last unit lands exactly on
      // these two bytes. Source and target may overlap for earlier units, hence memmove.
      const uint32_t size = common::getBe16(p + pos);
      std::memcpy(out, kStartCode, 4);  // never reaches the unit still to be moved
      std::memmove(out + 4, p + pos + 2, size);
      out += 4 + size;
      pos += 2 + size;
    }
    return finish(newStart, 1, 0);
  }

  if (nalType == 26 || nalType == 27) {
    // Decoding order number base, then the first unit's own header.
    if (length < 3) return 0;
    uint32_t drop = 3;
    const uint32_t rest = length - 3;
    if (nalType == 26 && rest > 4) drop += 5;
    if (nalType == 27 && rest > 5) drop += 6;
    if (drop >= length) return 0;
    uint8_t* unit = p + drop;
    // The start code may cover the dropped fields, so headroom is needed only when fewer than 4
    // bytes were dropped.
    if (unit - p + static_cast<int64_t>(headroom) < 4) return 0;
    std::memcpy(unit - 4, kStartCode, 4);
    return finish(unit - 4, 1, 0);
  }

  if (nalType == 28 || nalType == 29) {
    if (length < 2) return 0;
    const uint8_t fu = p[1];
    const uint8_t end = (fu & 0x40) ? 1 : 0;
    if (fu & 0x80) {
      if (headroom < 3) return 0;  // before anything is rewritten
      // Rebuilds the NAL header from the top three bits of p[0] and the type in the fragment
      // header: 0x7C and 0x85 give 0x65. This has to come before the copy, whose fourth byte
      // overwrites p[0].
      p[1] = static_cast<uint8_t>((p[0] & 0xE0) | (fu & 0x1F));
      std::memcpy(p - 3, kStartCode, 4);
      return finish(p - 3, 1, end);
    }
    // Later fragments continue the unit, so both header bytes are dropped and no start code is
    // written.
    return finish(p + 2, 0, end);
  }
  return 0;  // type 0: undefined
}

namespace {

// After an FF D8, the first FF C0 gives height and width.
bool findJpegSize(const uint8_t* data, uint32_t length, uint32_t from, uint16_t* width,
                  uint16_t* height) {
  bool soi = false;
  // Steps byte by byte instead of by segment length, so it also finds a JPEG embedded in other
  // data. A start beyond the data finds nothing, and the outputs are written only on success.
  for (uint32_t i = from; i + 1 < length; ++i) {
    if (data[i] != 0xFF) continue;
    if (data[i + 1] == 0xD8) soi = true;
    if (soi && data[i + 1] == 0xC0) {
      // The width's second byte is 8 bytes past the marker's FF.
      if (i + 9 > length) return false;
      *height = static_cast<uint16_t>(common::getBe16(data + i + 5));
      *width = static_cast<uint16_t>(common::getBe16(data + i + 7));
      return true;
    }
  }
  return false;
}

}  // namespace

int ProbeStreamInfo(int kind, const uint8_t* data, uint32_t length, uint32_t* timeStamp,
                    uint16_t* width, uint16_t* height) {
  if (!data) return 0;
  // The size counts as wanted only when both pointers are given.
  const bool wantSize = width && height;
  if (kind == 2) {
    if (!wantSize) return 1;
    if (length < 2 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    return findJpegSize(data, length, 0, width, height) ? 1 : 0;
  }
  if (kind != 1) return 0;
  if (length <= 4 || common::getBe24(data) != 1 || data[3] < 0xD0 || data[3] > 0xDF) return 0;
  // Looks for the first audio or video packet that carries a time stamp; packets without one are
  // passed over.
  for (uint32_t i = 0; i + 3 < length; ++i) {
    if (common::getBe24(data + i) != 1) continue;
    const uint8_t id = data[i + 3];
    const bool audio = id >= 0xC0 && id <= 0xCF;
    if (!audio && !(id >= 0xD0 && id <= 0xEF)) continue;
    // 00 00 01 id, 16-bit length, two flag bytes, header length, then PTS/DTS.
    if (i + 9 > length) continue;
    // 2 means a PTS alone, at byte 9. 3 means a PTS followed by a DTS, and the DTS at 9 + 5 = 14
    // is the one taken.
    const uint8_t flags = data[i + 7] >> 6;
    uint32_t at = 0;
    if (flags == 2)
      at = i + 9;
    else if (flags == 3)
      at = i + 14;
    else
      continue;
    if (at + 5 > length) continue;
    const uint8_t* t = data + at;
    // The 33 bits are spread over five bytes with marker bits between them: 21 00 05 BF 21 gives
    // 65536 + 24448 + 16 = 90000. The cast below drops the top bit.
    const uint64_t pts =
        (static_cast<uint64_t>((t[0] >> 1) & 7) << 30) | (static_cast<uint64_t>(t[1]) << 22) |
        (static_cast<uint64_t>(t[2] >> 1) << 15) | (static_cast<uint64_t>(t[3]) << 7) | (t[4] >> 1);
    if (timeStamp) *timeStamp = static_cast<uint32_t>(pts);
    // An audio packet ends the probe with success even if a size was asked for; width and height
    // then stay as they were.
    if (audio || !wantSize) return 1;
    break;
  }
  // Reached without a time stamp, or with a video one when the size is wanted too. In the second
  // case the result depends on the size alone, and a time stamp that was not found leaves
  // *timeStamp unchanged.
  if (!wantSize) return 0;
  if (length <= 20) return 0;
  // Bit 7 is ignored, so 0x53 and 0xD3 both start the search at byte 104.
  const uint32_t from = (data[20] & 0x7F) == 0x53 ? 104 : 32;
  return findJpegSize(data, length, from, width, height) ? 1 : 0;
}

}  // namespace live
