// Media payload helpers: RFC 2435 header rebuild checked by decoding with
// libjpeg-turbo, RFC 3984 depacketising as tables of packets, the H.264 frame-type
// probe, the stream probes and JPEG decoding into each colour space.
#include "streamcore/live/media_payload.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "decoders/output/decode_output.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A picture with detail in every channel, so a wrong table or sampling shows.
Bytes testPicture(int w, int h) {
  Bytes rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Red rises with x, green with y, and blue alternates between 20 and 220 in blocks of 8
      // pixels.
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 200 + 20);
    }
  return rgb;
}

// `out` starts as null, so TurboJPEG allocates the buffer itself. It is copied into a vector and
// has to be released with tjFree.
Bytes compress(int w, int h, int quality, int subsamp) {
  tjhandle tj = tjInitCompress();
  Bytes rgb = testPicture(w, h);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, quality, 0), 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Gives tightly packed top-down RGB, or an empty vector if the header cannot be read. The size
// outputs are optional and stay untouched in that case.
Bytes decodeRgb(const uint8_t* jpeg, size_t size, int* w = nullptr, int* h = nullptr) {
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, ss = 0, cs = 0;
  if (tjDecompressHeader3(tj, jpeg, size, &width, &height, &ss, &cs) != 0) {
    tjDestroy(tj);
    return {};
  }
  Bytes rgb(static_cast<size_t>(width) * height * 3);
  EXPECT_EQ(tjDecompress2(tj, jpeg, size, rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  if (w) *w = width;
  if (h) *h = height;
  return rgb;
}

// The segments of a baseline JPEG that RFC 2435 carries: DQT tables in order and the
// scan data after SOS.
struct JpegParts {
  Bytes tables;
  Bytes scan;
};
JpegParts splitJpeg(const Bytes& j) {
  JpegParts parts;
  // Skips the two bytes of the SOI marker, which has no length field.
  size_t i = 2;
  while (i + 4 <= j.size()) {
    const uint8_t marker = j[i + 1];
    // The length is big-endian and counts its own two bytes but not the marker, so the next
    // segment starts 2 + len bytes further on.
    const size_t len = (j[i + 2] << 8) | j[i + 3];
    if (marker == 0xDB) {
      // One DQT segment may hold several tables. Each takes 65 bytes, one for precision and number
      // and 64 for the entries, and only the entries are kept because RFC 2435 sends them without
      // that first byte.
      for (size_t k = i + 4; k < i + 2 + len; k += 65)
        parts.tables.insert(parts.tables.end(), j.begin() + k + 1, j.begin() + k + 65);
    }
    if (marker == 0xDA) {
      // The scan runs to the end of the file, so it includes the EOI marker.
      parts.scan.assign(j.begin() + i + 2 + len, j.end());
      break;
    }
    i += 2 + len;
  }
  return parts;
}

// More than the largest header expected here, 629 bytes, so bytes must remain in front that the
// depacketiser has no reason to touch.
constexpr uint32_t kRoom = 1024;

// An RFC 2435 first fragment holding the whole scan, with `kRoom` bytes in front.
struct Packet {
  Bytes buffer;
  uint8_t* payload() { return buffer.data() + kRoom; }
  uint32_t length() const { return static_cast<uint32_t>(buffer.size() - kRoom); }
};
// Lays out the payload in the order of RFC 2435: main header, restart header for types from 64 up,
// quantisation header with its tables if given, then the scan. Width and height travel in units of
// 8 pixels in one byte each, so 320 x 240 is sent as 40 and 30.
Packet rtpJpeg(uint8_t type, uint8_t q, int w, int h, const Bytes& scan,
               const Bytes* tables = nullptr, uint16_t restart = 0, uint32_t fragmentOffset = 0) {
  Packet p;
  // The room is filled with 0xEE so that the tests can tell which bytes were overwritten.
  p.buffer.assign(kRoom, 0xEE);
  // The fragment offset takes 24 bits, big-endian. An offset of 1400 is 0x000578 and makes the
  // packet a continuation.
  const uint8_t main[8] = {0,
                           static_cast<uint8_t>(fragmentOffset >> 16),
                           static_cast<uint8_t>(fragmentOffset >> 8),
                           static_cast<uint8_t>(fragmentOffset),
                           type,
                           q,
                           static_cast<uint8_t>(w / 8),
                           static_cast<uint8_t>(h / 8)};
  p.buffer.insert(p.buffer.end(), main, main + 8);
  if (type >= 64) {
    // The restart interval is followed by 0xFFFF: both the first and last bits set and the count
    // at its maximum, which stands for a frame that is not split at restart intervals.
    const uint8_t rst[4] = {static_cast<uint8_t>(restart >> 8), static_cast<uint8_t>(restart), 0xFF,
                            0xFF};
    p.buffer.insert(p.buffer.end(), rst, rst + 4);
  }
  if (tables) {
    const uint8_t qh[4] = {0, 0, static_cast<uint8_t>(tables->size() >> 8),
                           static_cast<uint8_t>(tables->size())};
    p.buffer.insert(p.buffer.end(), qh, qh + 4);
    p.buffer.insert(p.buffer.end(), tables->begin(), tables->end());
  }
  p.buffer.insert(p.buffer.end(), scan.begin(), scan.end());
  return p;
}

TEST(JpegDepacketize, RebuiltHeaderDecodesToTheSourcePicture) {
  struct Case {
    const char* name;
    int quality;
    int subsamp;
    uint8_t type;
    uint8_t q;  // 255: tables in band
    uint32_t headerBytes;
  } cases[] = {
      {"Q50 type 1 computed tables", 50, TJSAMP_420, 1, 50, 623},
      {"Q20 type 0 computed tables", 20, TJSAMP_422, 0, 20, 623},
      {"Q90 type 1 computed tables", 90, TJSAMP_420, 1, 90, 623},
      {"in-band tables", 77, TJSAMP_420, 1, 255, 623},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 320, h = 240;
    const Bytes source = compress(w, h, c.quality, c.subsamp);
    const JpegParts parts = splitJpeg(source);
    // Two tables of 64 entries, luma and chroma, which is what the in-band case sends along.
    ASSERT_EQ(parts.tables.size(), 128u);
    Packet p = rtpJpeg(c.type, c.q, w, h, parts.scan, c.q == 255 ? &parts.tables : nullptr);
    int32_t offset = 0;
    ASSERT_EQ(live::DepacketizeJpeg(p.payload(), p.length(), kRoom, &offset), 1);
    // The scan starts after the 8-byte main header, or at 8 + 4 + 128 = 140 with tables in band.
    // The rebuilt header must end exactly there, so the offset is 8 - 623 = -615 or 140 - 623 =
    // -483: the header overwrites the RTP payload headers and reaches back into the room.
    const uint32_t dataStart = 8 + (c.q == 255 ? 4 + 128 : 0);
    EXPECT_EQ(static_cast<int64_t>(dataStart) - offset, c.headerBytes);
    const uint8_t* jpeg = p.payload() + offset;
    // The offset is negative here, so subtracting it makes the JPEG longer than the payload.
    const size_t jpegSize = p.length() - offset;
    // SOF0's first component sampling follows the type.
    const uint8_t* sof = static_cast<const uint8_t*>(memmem(jpeg, jpegSize, "\xFF\xC0", 2));
    ASSERT_NE(sof, nullptr);
    // Byte 11 after the marker is the sampling of the first component: 0x22 for the 4:2:0 of type
    // 1, 0x21 for the 4:2:2 of type 0.
    EXPECT_EQ(sof[11], c.type & 1 ? 0x22 : 0x21);
    // The pictures must agree in every pixel. A wrong quantisation or Huffman table would still
    // decode to something, but not to the same values.
    EXPECT_EQ(decodeRgb(jpeg, jpegSize), decodeRgb(source.data(), source.size()));
    // Only the room in front was written.
    EXPECT_EQ(p.buffer[kRoom + offset - 1], 0xEE);
  }
}

TEST(JpegDepacketize, RestartIntervalContinuationsAndLimits) {
  const Bytes scan(100, 0x55);
  int32_t offset = 0;
  // Type 65 first fragment: a DRI segment joins the header.
  Packet p = rtpJpeg(65, 50, 64, 48, scan, nullptr, 4);
  ASSERT_EQ(live::DepacketizeJpeg(p.payload(), p.length(), kRoom, &offset), 1);
  // The payload headers take 8 + 4 = 12 bytes with the restart header. The JPEG header grows from
  // 623 to 629 bytes by the 6-byte DRI segment looked for next.
  EXPECT_EQ(12 - offset, 629);
  const uint8_t* dri =
      static_cast<const uint8_t*>(memmem(p.payload() + offset, 629, "\xFF\xDD\x00\x04\x00\x04", 6));
  EXPECT_NE(dri, nullptr);

  // A fragment with a non-zero offset gets no JPEG header, only its payload headers skipped: 8
  // bytes, or 12 with a restart header. The last row offers 600 bytes of room where a first
  // fragment of type 1 needs 615.
  struct Case {
    const char* name;
    Packet packet;
    uint32_t room;
    int result;
    int32_t offset;
  } cases[] = {
      {"continuation type 65", rtpJpeg(65, 50, 64, 48, scan, nullptr, 4, 1400), kRoom, 1, 12},
      {"continuation type 1", rtpJpeg(1, 50, 64, 48, scan, nullptr, 0, 1400), kRoom, 1, 8},
      {"no room for the header", rtpJpeg(1, 50, 64, 48, scan), 600, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    offset = 0;
    EXPECT_EQ(live::DepacketizeJpeg(c.packet.payload(), c.packet.length(), c.room, &offset),
              c.result);
    if (c.result) {
      EXPECT_EQ(offset, c.offset);
    } else {
      // The lowest byte the call was allowed to write. It must be unchanged, since a refused
      // packet gets no header.
      EXPECT_EQ(c.packet.buffer[kRoom - 600], 0xEE);
    }
  }

  // Payloads cut short of their headers or tables.
  Bytes tables128(128, 9), tables100(100, 9);
  // The scan is empty, so the payload is exactly 8 + 4 + 128 bytes and the shortened lengths below
  // cut into a header or a table, not into picture data.
  Packet inband = rtpJpeg(1, 255, 64, 48, {}, &tables128);
  Packet oddTables = rtpJpeg(1, 255, 64, 48, scan, &tables100);
  Packet restart = rtpJpeg(64, 50, 64, 48, {});
  // Each length stops one byte before the named part is complete. The last row is complete, but
  // its 100 bytes of tables are neither one table nor two.
  struct Short {
    const char* name;
    Packet* packet;
    uint32_t length;
  } shorts[] = {
      {"main header", &restart, 7},
      {"restart header", &restart, 11},
      {"quantisation header", &inband, 8 + 3},
      {"tables", &inband, 8 + 4 + 127},
      {"table length not 64 or 128", &oddTables, oddTables.length()},
  };
  for (const Short& s : shorts) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(live::DepacketizeJpeg(s.packet->payload(), s.length, kRoom, &offset), 0);
  }
}

TEST(JpegDepacketize, ZeroSizeMeans2048AndOneTableServesAllComponents) {
  Packet p = rtpJpeg(1, 50, 0, 0, Bytes(10, 1));
  int32_t offset = 0;
  ASSERT_EQ(live::DepacketizeJpeg(p.payload(), p.length(), kRoom, &offset), 1);
  const uint8_t* sof =
      static_cast<const uint8_t*>(memmem(p.payload() + offset, p.length() - offset, "\xFF\xC0", 2));
  ASSERT_NE(sof, nullptr);
  // In SOF0 the height comes first, in bytes 5 and 6, then the width in bytes 7 and 8. A zero in
  // the payload header is read as 2048 for either.
  EXPECT_EQ((sof[5] << 8) | sof[6], 2048);
  EXPECT_EQ((sof[7] << 8) | sof[8], 2048);

  uint8_t header[1000];
  uint8_t tables[64];
  std::memset(tables, 1, sizeof tables);
  // With 64 bytes of tables there is only table 0, so the two chroma components have to refer to
  // it as well. A reference to table 1 would name a table the header does not define.
  const uint32_t n = live::BuildJpegHeaders(header, 1, 16, 16, tables, 64, 0);
  EXPECT_EQ(n, live::JpegHeaderSize(64, 0));
  const uint8_t* sof1 = static_cast<const uint8_t*>(memmem(header, n, "\xFF\xC0", 2));
  ASSERT_NE(sof1, nullptr);
  EXPECT_EQ(sof1[15], 0);  // component 2 table
  EXPECT_EQ(sof1[18], 0);  // component 3 table
  // A table size other than a whole table is refused with a header length of 0.
  EXPECT_EQ(live::BuildJpegHeaders(header, 1, 16, 16, tables, 65, 0), 0u);
}

TEST(JpegTables, ComputedTablesMatchTheEncoderOfTheSameQuality) {
  // 49, 50 and 51 surround the point where the scaling rule changes, from 5000 / Q to 200 - 2 * Q.
  // The ends exercise the clamping: at quality 1 a base entry of 16 scales to 800 and becomes 255,
  // at 99 it rounds to 0 and becomes 1.
  for (int quality : {1, 10, 49, 50, 51, 75, 99}) {
    SCOPED_TRACE(quality);
    const Bytes source = compress(64, 64, quality, TJSAMP_420);
    uint8_t tables[128];
    live::MakeJpegTables(quality, tables);
    // A DQT segment stores its entries in zigzag order, so this equality fixes the order of the
    // computed tables along with their values.
    EXPECT_EQ(Bytes(tables, tables + 128), splitJpeg(source).tables);
  }
}

// ---- H.264 ----

struct H264Case {
  const char* name;
  Bytes packet;
  // Bytes in front of the payload that the call may overwrite.
  uint32_t room;
  int result;
  Bytes out;
  // How far the payload start moves. A negative value means that the output begins in the room,
  // and the output length is always the packet length minus this change.
  int32_t change;
  uint8_t start, end;
};

TEST(H264Depacketize, PacketTable) {
  // The change is the number of bytes dropped minus the bytes added. A single NAL gains a 4-byte
  // start code: -4. An FU-A start drops 2 and adds 5, its NAL header joined from the top bits of
  // the indicator and the low five of the FU header: 0x7C and 0x85 give 0x65. The STAP-A with two
  // units drops 1 + 2 + 2 and adds two start codes: -3. MTAP16 drops 8 and adds 4: 4.
  const H264Case cases[] = {
      {"single NAL IDR", {0x65, 0x88, 0x84}, 16, 1, {0, 0, 0, 1, 0x65, 0x88, 0x84}, -4, 1, 1},
      {"single NAL type 30", {0x1E, 0x01}, 16, 1, {0, 0, 0, 1, 0x1E, 0x01}, -4, 1, 1},
      {"single NAL without room", {0x41, 0x9A}, 3, 0, {}, 0, 0, 0},
      {"FU-A start of IDR",
       {0x7C, 0x85, 0xAA, 0xBB},
       16,
       1,
       {0, 0, 0, 1, 0x65, 0xAA, 0xBB},
       -3,
       1,
       0},
      {"FU-A start, header only", {0x7C, 0x85}, 16, 1, {0, 0, 0, 1, 0x65}, -3, 1, 0},
      {"FU-A middle", {0x7C, 0x05, 0xCC}, 16, 1, {0xCC}, 2, 0, 0},
      {"FU-A end", {0x7C, 0x45, 0xDD}, 16, 1, {0xDD}, 2, 0, 1},
      {"FU-A start and end", {0x5C, 0xC1, 0xEE}, 16, 1, {0, 0, 0, 1, 0x41, 0xEE}, -3, 1, 1},
      {"FU-A cut to its indicator", {0x7C}, 16, 0, {}, 0, 0, 0},
      {"FU-A start without room", {0x7C, 0x85, 0xAA}, 2, 0, {}, 0, 0, 0},
      {"STAP-A SPS and PPS",
       {0x18, 0x00, 0x03, 0x67, 0x42, 0x00, 0x00, 0x02, 0x68, 0xCE},
       16,
       1,
       {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE},
       -3,
       1,
       0},
      {"STAP-A units after the PPS are rebuilt too",
       {0x18, 0x00, 0x01, 0x68, 0x00, 0x02, 0x65, 0x11},
       16,
       1,
       {0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 0x11},
       -3,
       1,
       0},
      {"STAP-A size past the end", {0x18, 0x00, 0x09, 0x67, 0x42}, 16, 0, {}, 0, 0, 0},
      {"STAP-A zero size", {0x18, 0x00, 0x00, 0x00, 0x01, 0x67}, 16, 0, {}, 0, 0, 0},
      {"STAP-A without units", {0x18}, 16, 0, {}, 0, 0, 0},
      {"STAP-A odd trailing byte", {0x18, 0x00, 0x01, 0x67, 0x00}, 16, 0, {}, 0, 0, 0},
      {"STAP-B skips its DON",
       {0x19, 0x12, 0x34, 0x00, 0x01, 0x67},
       16,
       1,
       {0, 0, 0, 1, 0x67},
       1,
       1,
       0},
      {"MTAP16",
       {0x1A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x04, 0x41, 0x42},
       16,
       1,
       {0, 0, 0, 1, 0x41, 0x42},
       4,
       1,
       0},
      {"MTAP24",
       {0x1B, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x04, 0x05, 0x41},
       16,
       1,
       {0, 0, 0, 1, 0x41},
       5,
       1,
       0},
      {"MTAP16 short keeps the unit header",
       {0x1A, 0x00, 0x01, 0x61, 0x62},
       16,
       1,
       {0, 0, 0, 1, 0x61, 0x62},
       -1,
       1,
       0},
      {"type 0", {0x00, 0x01}, 16, 0, {}, 0, 0, 0},
  };
  for (const H264Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32 bytes in front, twice the largest room in the table, leave space to notice a write beyond
    // the permitted room.
    Bytes buffer(32, 0xEE);
    buffer.insert(buffer.end(), c.packet.begin(), c.packet.end());
    const Bytes before = buffer;
    uint8_t* payload = buffer.data() + 32;
    // Starting values that no row expects, so an output the call forgets to set shows up.
    int32_t change = 99;
    uint8_t start = 9, end = 9;
    ASSERT_EQ(live::DepacketizeH264(&payload, static_cast<uint32_t>(c.packet.size()), c.room,
                                    &change, &start, &end),
              c.result);
    if (!c.result) {
      // A refused packet must leave the data and the payload pointer as they were. For aggregates
      // this means that a bad unit size is noticed before anything is moved.
      EXPECT_EQ(buffer, before);
      EXPECT_EQ(payload, buffer.data() + 32);
      continue;
    }
    EXPECT_EQ(change, c.change);
    EXPECT_EQ(payload - (buffer.data() + 32), c.change);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(Bytes(payload, payload + (c.packet.size() - c.change)), c.out);
    // The byte just below the permitted room. With a room of 16 the call may write from index 16
    // on, so index 15 has to keep its filling.
    EXPECT_EQ(buffer[31 - c.room], 0xEE);
  }
}

// An Exp-Golomb code is k zeros, a one and k value bits, and stands for 2^k - 1 plus those bits.
// 00101 has k = 2 and value bits 01, which gives 3 + 1 = 4. With 23 value bits all set the result
// is 2^24 - 2. The row of 32 zeros is refused even though enough bits follow it.
TEST(H264Probe, ReadUe) {
  struct Case {
    Bytes data;
    std::vector<int64_t> values;  // -1 ends
  } cases[] = {
      {{0x80}, {0}},
      {{0x40}, {1}},
      {{0x60}, {2}},
      {{0x20}, {3}},
      {{0xA6, 0x42, 0x80}, {0, 1, 2, 3, 4, -1}},  // 1 010 011 00100 00101, then zeros to the end
      {{0x01}, {-1}},                             // seven zeros and no room for the value
      {{0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}, {-1}},  // 32 zeros
      {{0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFE}, {(int64_t{1} << 24) - 2}},
      {{0x00, 0x00, 0x01, 0xFF, 0xFE}, {-1}},  // 23 value bits wanted, 16 there
  };
  for (const Case& c : cases) {
    // One reader serves all values of a row, so each call must leave its position right after the
    // code it has read.
    live::BitReader r{c.data.data(), static_cast<uint32_t>(c.data.size()), 0};
    for (int64_t want : c.values) EXPECT_EQ(live::ReadUe(r), want);
  }
}

TEST(H264Probe, FrameTypes) {
  const Bytes sc = {0, 0, 0, 1};
  // Joins NAL units into a frame with a 4-byte start code before each. The row that has only
  // 3-byte codes is written out by hand, as the probe does not accept those.
  auto frame = [&](std::initializer_list<Bytes> nals) {
    Bytes f;
    for (const Bytes& n : nals) {
      f.insert(f.end(), sc.begin(), sc.end());
      f.insert(f.end(), n.begin(), n.end());
    }
    return f;
  };
  struct Case {
    const char* name;
    Bytes data;
    int result;
    uint8_t type;
  } cases[] = {
      {"SPS PPS IDR: the later IDR wins", frame({{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}}), 1, 1},
      {"SPS alone", frame({{0x67, 0x42, 0x00}}), 1, 3},
      {"IDR then SPS", frame({{0x65, 0x88}, {0x67, 0x42}}), 1, 3},
      {"slice_type 5 is P", frame({{0x41, 0x98}}), 1, 2},
      {"slice_type 7 is I", frame({{0x41, 0x88}}), 1, 1},
      {"slice_type 1 (B) leaves the type", frame({{0x41, 0xA0}}), 1, 0},
      {"later slice of a picture: first_mb 1, slice_type 2", frame({{0x41, 0x4C}}), 1, 1},
      {"slice ends the scan", frame({{0x41, 0x98}, {0x65, 0x88}}), 1, 2},
      {"slice without readable type", frame({{0x41}}), 1, 0},
      {"three-byte start codes only", {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x67}, 0, 0},
      {"too short", {0, 0, 0, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 0, so rows expecting 0 are those where no I, P or SPS was found. The result can
    // still be 1 for them: it does not promise a type.
    uint8_t type = 0;
    EXPECT_EQ(live::GetH264FrameType(c.data.data(), static_cast<uint32_t>(c.data.size()), &type),
              c.result);
    EXPECT_EQ(type, c.type);
  }
}

// ---- Probes ----

TEST(StreamProbe, JpegSizeAndProgramStreamTimeStamp) {
  const Bytes jpeg = compress(176, 144, 60, TJSAMP_420);
  uint16_t w = 0, h = 0;
  uint32_t ts = 0;
  EXPECT_EQ(
      live::ProbeStreamInfo(2, jpeg.data(), static_cast<uint32_t>(jpeg.size()), nullptr, &w, &h),
      1);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  // Without outputs for the size, the first 4 bytes are enough. The next call starts one byte
  // late, so the data no longer begins with the SOI marker.
  EXPECT_EQ(live::ProbeStreamInfo(2, jpeg.data(), 4, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(live::ProbeStreamInfo(2, jpeg.data() + 1, 100, nullptr, &w, &h), 0);
  // A JPEG cut inside its SOF0 gives nothing rather than reading past the end
  // (each cut copied to a buffer of exactly that size, for AddressSanitizer); cut
  // right after the width it gives the size.
  const uint8_t* sof = static_cast<const uint8_t*>(memmem(jpeg.data(), jpeg.size(), "\xFF\xC0", 2));
  ASSERT_NE(sof, nullptr);
  const size_t at = static_cast<size_t>(sof - jpeg.data());
  // The width ends with byte 8 after the marker, so 9 bytes from it are the least that give a
  // size. Cuts of 6 to 8 bytes break off inside the height or the width.
  for (size_t cut = at + 6; cut <= at + 9; ++cut) {
    SCOPED_TRACE(cut - at);
    const Bytes part(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
    // Cleared for each cut so that a size left over from the previous call cannot pass for a
    // result.
    w = h = 0;
    EXPECT_EQ(
        live::ProbeStreamInfo(2, part.data(), static_cast<uint32_t>(part.size()), nullptr, &w, &h),
        cut == at + 9 ? 1 : 0);
    EXPECT_EQ(w, cut == at + 9 ? 176 : 0);
  }

  // Program-stream frame: a pack-like head (D0), then a video PES with a PTS of
  // 0x1_2345_6789 (33 bits), then a JPEG at byte 32.
  const uint64_t pts = 0x123456789ull;
  Bytes ps = {0, 0, 1, 0xD0, 0, 0, 0, 0};
  // A PES header with only the PTS flag set and 5 bytes of optional header. The PTS is split into
  // 3, 15 and 15 bits, each group followed by a marker bit of 1. Its first byte is 0x21 plus the
  // top three bits shifted left by one, here 0x29.
  const Bytes pes = {0,
                     0,
                     1,
                     0xE0,
                     0,
                     20,
                     0x80,
                     0x80,
                     5,
                     static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                     static_cast<uint8_t>(pts >> 22),
                     static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
                     static_cast<uint8_t>(pts >> 7),
                     static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
  ps.insert(ps.end(), pes.begin(), pes.end());
  // The two heads take 8 + 14 = 22 bytes. The filling up to 32 contains no start code or JPEG
  // marker, so the probe has to search past it for the picture.
  ps.resize(32, 0x11);
  ps.insert(ps.end(), jpeg.begin(), jpeg.end());
  w = h = 0;
  EXPECT_EQ(live::ProbeStreamInfo(1, ps.data(), static_cast<uint32_t>(ps.size()), &ts, &w, &h), 1);
  EXPECT_EQ(ts, static_cast<uint32_t>(pts));
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  ts = 0;
  // 22 bytes end exactly with the last PTS byte, and the time stamp must still be found when the
  // JPEG is absent and no size is wanted.
  EXPECT_EQ(live::ProbeStreamInfo(1, ps.data(), 22, &ts, nullptr, nullptr), 1);
  EXPECT_EQ(ts, static_cast<uint32_t>(pts));
  ps[3] = 0xE0;  // must begin with a D0-DF stream id
  EXPECT_EQ(live::ProbeStreamInfo(1, ps.data(), static_cast<uint32_t>(ps.size()), &ts, &w, &h), 0);
}

// ---- JPEG decoding ----

TEST(JpegDecode, ColourSpacesAgainstLibjpegAndTheReferenceEquations) {
  const int w = 98, h = 66;  // odd chroma sizes: 49 x 33
  const Bytes jpeg = compress(w, h, 85, TJSAMP_420);
  const uint32_t len = static_cast<uint32_t>(jpeg.size());
  int rw = 0, rh = 0;
  const Bytes rgb = decodeRgb(jpeg.data(), jpeg.size(), &rw, &rh);

  // BGR24: bottom-up rows of libjpeg's own RGB, channels swapped; and rotated.
  Bytes bgr(static_cast<size_t>(w) * h * 3);
  uint16_t ow = 0, oh = 0;
  // Rows are 98 * 3 = 294 bytes, not a multiple of four, and the buffer has no space for padding.
  // The output therefore has to be tightly packed.
  ASSERT_EQ(live::DecodeJpeg(CS_BGR24, jpeg.data(), len, bgr.data(), bgr.size(), &ow, &oh, 0), 1);
  EXPECT_EQ(ow, w);
  EXPECT_EQ(oh, h);
  // One channel of the reference picture, counted from the top row, in the order red, green, blue.
  auto rgbAt = [&](int x, int y, int c) { return rgb[(static_cast<size_t>(y) * w + x) * 3 + c]; };
  // Compares the first, last and some inner positions. Row y of the reference is row h - 1 - y of
  // the output, and channel c is 2 - c.
  for (int y : {0, 1, h - 1})
    for (int x : {0, 5, w - 1})
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(bgr[(static_cast<size_t>(h - 1 - y) * w + x) * 3 + c], rgbAt(x, y, 2 - c));
  Bytes rotated(bgr.size());
  ASSERT_EQ(live::DecodeJpeg(CS_BGR24, jpeg.data(), len, rotated.data(), rotated.size(), &ow, &oh,
                             DECODE_ROTATE_180),
            1);
  // Turning by 180 degrees reverses the order of the pixels while the three bytes within each keep
  // theirs, so pixel i must equal pixel w * h - 1 - i.
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    ASSERT_EQ(std::memcmp(&rotated[i * 3], &bgr[(static_cast<size_t>(w) * h - 1 - i) * 3], 3), 0)
        << i;

  // I420 equals libjpeg's own planes.
  const int cw = 49, ch = 33;
  Bytes i420(static_cast<size_t>(w) * h + 2 * cw * ch);
  ASSERT_EQ(live::DecodeJpeg(CS_I420, jpeg.data(), len, i420.data(), i420.size(), &ow, &oh, 0), 1);
  Bytes ref(i420.size());
  tjhandle tj = tjInitDecompress();
  // The padding argument of 1 keeps the planes tight. A padding of 4 would widen the 49-byte
  // chroma rows to 52, and the planes would no longer line up with the decoder's.
  ASSERT_EQ(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), ref.data(), w, 1, h, 0), 0);
  tjDestroy(tj);
  EXPECT_EQ(i420, ref);

  // BGR32: top-down rows of libjpeg's own RGB, channels swapped, the fourth byte
  // 0 (the rotation flag is for 24-bit output only).
  Bytes bgr32(static_cast<size_t>(w) * h * 4, 0xAB);
  // The buffer was filled with 0xAB, so a fourth byte of 0 proves that it is written and not just
  // skipped.
  ASSERT_EQ(live::DecodeJpeg(CS_BGR32, jpeg.data(), len, bgr32.data(), bgr32.size(), &ow, &oh,
                             DECODE_ROTATE_180),
            1);
  EXPECT_EQ(ow, w);
  EXPECT_EQ(oh, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = &bgr32[(static_cast<size_t>(y) * w + x) * 4];
      const uint8_t want[4] = {rgbAt(x, y, 2), rgbAt(x, y, 1), rgbAt(x, y, 0), 0};
      ASSERT_EQ(std::memcmp(px, want, 4), 0) << x << "," << y;
    }

  // ConvertColor by its equations, from those planes laid out as format 0 (Y,
  // V, U, each bottom-up) and read with a negative height.
  Bytes planar(i420.size());
  // Turns the luma plane upside down, because the converter's input has its bottom row first.
  for (int r = 0; r < h; ++r)
    std::memcpy(&planar[static_cast<size_t>(r) * w], &ref[static_cast<size_t>(h - 1 - r) * w], w);
  for (int plane = 0; plane < 2; ++plane) {
    // The reference has U before V and the converter's format has V first, so plane 0 takes the
    // second chroma plane and plane 1 the first.
    const uint8_t* from = &ref[static_cast<size_t>(w) * h + (plane == 0 ? cw * ch : 0)];
    uint8_t* to = &planar[static_cast<size_t>(w) * h + plane * cw * ch];
    for (int r = 0; r < ch; ++r)
      std::memcpy(to + static_cast<size_t>(r) * cw, from + static_cast<size_t>(ch - 1 - r) * cw,
                  cw);
  }
  Bytes converted(static_cast<size_t>(w) * h * 4, 0xAB);
  // The negative height makes the output top-down from the bottom-up input. That is why the loop
  // below can compare row y with row y of the reference.
  ASSERT_EQ(live::ConvertColor(1, planar.data(), converted.data(), w, -h), 1);
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double Y = ref[static_cast<size_t>(y) * w + x];
      // Each chroma sample serves a block of 2 x 2 pixels without interpolation, hence the halved
      // coordinates. 128 is the neutral value.
      const double U = ref[static_cast<size_t>(w) * h + (y / 2) * cw + x / 2] - 128.0;
      const double V = ref[static_cast<size_t>(w) * h + cw * ch + (y / 2) * cw + x / 2] - 128.0;
      // In output order: blue, green, red. For Y = 100, U = 10 and V = 0 this gives about 120, 96
      // and 100.
      const double want[3] = {Y + 2.032 * U, Y - 0.394 * U - 0.581 * V, Y + 1.140 * V};
      const uint8_t* px = &converted[(static_cast<size_t>(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const int expect = static_cast<int>(std::lround(std::clamp(want[c], 0.0, 255.0)));
        worst = std::max(worst, std::abs(expect - px[c]));
      }
      ASSERT_EQ(px[3], 0);
    }
  // A difference of 1 is allowed for the rounding of the converter against this floating-point
  // calculation.
  EXPECT_LE(worst, 1);
}

TEST(JpegDecode, CapacityChromaLayoutsAndBadData) {
  const Bytes jpeg = compress(64, 48, 80, TJSAMP_422);
  const uint32_t len = static_cast<uint32_t>(jpeg.size());
  uint16_t w = 0, h = 0;
  struct Case {
    int colorSpace;
    size_t need;
  } cases[] = {{CS_BGR24, 64 * 48 * 3},
               {CS_BGR32, 64 * 48 * 4},
               {CS_I420, 64 * 48 * 3 / 2},
               {CS_YV12, 64 * 48 * 3 / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colorSpace);
    // Exactly sized buffers: AddressSanitizer sees any write past them.
    Bytes small(c.need - 1, 0x5A);
    // One byte too few must be refused before anything is written, which the unchanged filling
    // confirms. The same call with the exact size then succeeds.
    EXPECT_EQ(
        live::DecodeJpeg(c.colorSpace, jpeg.data(), len, small.data(), small.size(), &w, &h, 0), 0);
    EXPECT_EQ(small, Bytes(c.need - 1, 0x5A));
    Bytes fits(c.need);
    EXPECT_EQ(live::DecodeJpeg(c.colorSpace, jpeg.data(), len, fits.data(), fits.size(), &w, &h, 0),
              1);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
  }
  // 4:2:2 brought to 4:2:0: the luma plane is libjpeg's own.
  Bytes i420(64 * 48 * 3 / 2);
  ASSERT_EQ(live::DecodeJpeg(CS_I420, jpeg.data(), len, i420.data(), i420.size(), &w, &h, 0), 1);
  // The library keeps the 4:2:2 sampling in its output: 64 * 48 luma bytes and as many again for
  // two chroma planes of 32 x 48. Only the luma can be compared with 4:2:0 output.
  Bytes ref(64 * 48 * 2);
  tjhandle tj = tjInitDecompress();
  ASSERT_EQ(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), ref.data(), 64, 1, 48, 0), 0);
  tjDestroy(tj);
  EXPECT_TRUE(std::equal(i420.begin(), i420.begin() + 64 * 48, ref.begin()));

  Bytes out(100000);
  // Cameras that leave out the end marker still give a picture.
  EXPECT_EQ(live::DecodeJpeg(CS_BGR24, jpeg.data(), len - 2, out.data(), out.size(), &w, &h, 0), 1);
  Bytes garbage(500, 0x33);
  EXPECT_EQ(live::DecodeJpeg(CS_BGR24, garbage.data(), 500, out.data(), out.size(), &w, &h, 0), 0);
  // A first argument of 2 is refused, whereas the conversion test above succeeds with 1.
  EXPECT_EQ(live::ConvertColor(2, out.data(), out.data(), 4, 4), 0);
}

}  // namespace
