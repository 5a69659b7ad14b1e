// The recording file set: stream file (".qmx"), index file (".idx") and group
// file (".grp"). One format for local recordings, downloads and playback, so
// every writer and reader of it includes this header and nothing else of
// Streamcore.
//
// Every multi-byte number in the three files is little-endian. Records are
// plain structs whose size and offsets are checked below; they are moved to and
// from bytes only through the little-endian helpers, never by casting file
// bytes, so the files read the same on any processor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/time/time.h"

namespace recfile {

// ---------------------------------------------------------------------------
// Little-endian helpers.

inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void putSystemTime(uint8_t* p, const platform::SystemTime& t) {
  const uint16_t words[8] = {t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                             t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
  for (int i = 0; i < 8; ++i) putU16(p + 2 * i, words[i]);
}
inline platform::SystemTime getSystemTime(const uint8_t* p) {
  return platform::SystemTime{getU16(p),     getU16(p + 2),  getU16(p + 4),  getU16(p + 6),
                              getU16(p + 8), getU16(p + 10), getU16(p + 12), getU16(p + 14)};
}

// ---------------------------------------------------------------------------
// Constants shared by the three files.

inline constexpr uint16_t kMagic = 0x514D;         // bytes 0x4D 0x51 on disk
inline constexpr uint16_t kMagicSwapped = 0x4D51;  // also accepted by readers
inline constexpr uint16_t kTerminator = 0xFFFF;
inline constexpr size_t kTerminatorSize = 2;

// Versions written into the stream file header.
inline constexpr uint16_t kVersionReference = 32;  // Streamcore and the download writer
inline constexpr uint16_t kVersionLocal = 38;      // the local recorder

// Protocol families, as the login code numbers them.
inline constexpr int kFamilyCgi = 0;
inline constexpr int kFamilyServer = 1;
inline constexpr int kFamilyDvr = 2;
inline constexpr int kFamilyBinary = 3;
inline constexpr int kFamilyCgiMulti = 4;

// Family-1 time stamps count 90-kHz ticks divided by 90, so they wrap here.
inline constexpr uint32_t kWrapServer = 0xFFFFFFFFu / 90;  // 47721858
inline constexpr uint32_t kWrapOther = 0xFFFFFFFFu;
static_assert(kWrapServer == 47721858);

// ---------------------------------------------------------------------------
// StreamFileHeader: 80 bytes at offset 0 of the stream file, then the
// extensions that its flags select, then a u16 terminator.

struct StreamFileHeader {
  uint16_t magic;                     // kMagic
  uint16_t headerLength;              // 80 + extension bytes (terminator not counted)
  char modelTag[4];                   // family text, zero-padded, no terminator when full
  platform::SystemTime deviceStart;   // device clock at the first frame, or zero
  platform::SystemTime creationTime;  // handheld local time (local recorder), else zero
  uint32_t firstTimeStamp;            // ms
  uint32_t lastTimeStamp;             // ms, written when the segment ends
  uint32_t frameCount;                // written when the segment ends
  uint8_t deviceAddress[4];           // IPv4, first part first
  uint16_t version;
  uint8_t streamKind;
  uint8_t constantOne;  // always 1
  char userName[16];    // zero-padded, no terminator when full
  uint32_t extensionFlags;
};
static_assert(sizeof(StreamFileHeader) == 80);
static_assert(offsetof(StreamFileHeader, headerLength) == 2);
static_assert(offsetof(StreamFileHeader, modelTag) == 4);
static_assert(offsetof(StreamFileHeader, deviceStart) == 8);
static_assert(offsetof(StreamFileHeader, creationTime) == 24);
static_assert(offsetof(StreamFileHeader, firstTimeStamp) == 40);
static_assert(offsetof(StreamFileHeader, lastTimeStamp) == 44);
static_assert(offsetof(StreamFileHeader, frameCount) == 48);
static_assert(offsetof(StreamFileHeader, deviceAddress) == 52);
static_assert(offsetof(StreamFileHeader, version) == 56);
static_assert(offsetof(StreamFileHeader, streamKind) == 58);
static_assert(offsetof(StreamFileHeader, constantOne) == 59);
static_assert(offsetof(StreamFileHeader, userName) == 60);
static_assert(offsetof(StreamFileHeader, extensionFlags) == 76);

inline constexpr size_t kStreamHeaderSize = 80;

// Extension flags, laid out after the 80 bytes in ascending bit order.
inline constexpr uint32_t kExtMarker = 0x1;      // no data
inline constexpr uint32_t kExtWrap = 0x2;        // u32 wrap point, u32 0
inline constexpr uint32_t kExtCameraMask = 0x4;  // u32
inline constexpr uint32_t kExtNote = 0x8;        // u16 n, n bytes of text
inline constexpr uint32_t kExtDuration = 0x10;   // u32 ms
inline constexpr size_t kExtWrapSize = 8;
inline constexpr size_t kExtCameraMaskSize = 4;
inline constexpr size_t kExtDurationSize = 4;

inline void encodeStreamHeader(const StreamFileHeader& h, uint8_t* out) {
  putU16(out + 0, h.magic);
  putU16(out + 2, h.headerLength);
  std::memcpy(out + 4, h.modelTag, 4);
  putSystemTime(out + 8, h.deviceStart);
  putSystemTime(out + 24, h.creationTime);
  putU32(out + 40, h.firstTimeStamp);
  putU32(out + 44, h.lastTimeStamp);
  putU32(out + 48, h.frameCount);
  std::memcpy(out + 52, h.deviceAddress, 4);
  putU16(out + 56, h.version);
  out[58] = h.streamKind;
  out[59] = h.constantOne;
  std::memcpy(out + 60, h.userName, 16);
  putU32(out + 76, h.extensionFlags);
}

inline StreamFileHeader decodeStreamHeader(const uint8_t* in) {
  StreamFileHeader h{};
  h.magic = getU16(in + 0);
  h.headerLength = getU16(in + 2);
  std::memcpy(h.modelTag, in + 4, 4);
  h.deviceStart = getSystemTime(in + 8);
  h.creationTime = getSystemTime(in + 24);
  h.firstTimeStamp = getU32(in + 40);
  h.lastTimeStamp = getU32(in + 44);
  h.frameCount = getU32(in + 48);
  std::memcpy(h.deviceAddress, in + 52, 4);
  h.version = getU16(in + 56);
  h.streamKind = in[58];
  h.constantOne = in[59];
  std::memcpy(h.userName, in + 60, 16);
  h.extensionFlags = getU32(in + 76);
  return h;
}

// Model tag text of a protocol family ("560" for the CGI families).
inline std::string_view modelTagOfFamily(int family) {
  switch (family) {
    case kFamilyServer:
      return "842";
    case kFamilyDvr:
      return "521U";
    case kFamilyBinary:
      return "847K";
    default:
      return "560";
  }
}

// Stream kind byte from the channel's media selection (0 video, 1 video and
// audio, 2 audio) and stream format (0 MPEG-4, 1 MJPEG, 2 H.264). Family-1
// MPEG-4 has kinds of its own because its time stamps differ.
inline constexpr uint8_t kStreamKindTable[3][3] = {
    // MPEG-4, MJPEG, H.264
    {1, 0, 7},  // video only
    {4, 3, 8},  // video and audio
    {6, 6, 6},  // audio only
};
inline uint8_t streamKindOf(uint8_t media, uint8_t format, int family) {
  if (media > 2 || format > 2) return 0;
  uint8_t kind = kStreamKindTable[media][format];
  if (family == kFamilyServer && (kind == 1 || kind == 4)) ++kind;
  return kind;
}
// Kinds whose files carry audio; playback turns audio on for exactly these.
inline bool streamKindHasAudio(uint8_t kind) {
  return kind == 3 || kind == 4 || kind == 5 || kind == 6 || kind == 8;
}

// ---------------------------------------------------------------------------
// FrameRecordHeader: a u32 presence mask, one field per set bit in ascending
// bit order, a u16 terminator, then the payload.

inline constexpr uint32_t kFieldSequence = 0x1;
inline constexpr uint32_t kFieldLength = 0x2;
inline constexpr uint32_t kFieldWidth = 0x4;
inline constexpr uint32_t kFieldHeight = 0x8;
inline constexpr uint32_t kFieldTimeStamp = 0x10;
inline constexpr uint32_t kFieldCamera = 0x20;
inline constexpr uint32_t kFieldStreamByte = 0x40;
inline constexpr uint32_t kFieldFrameKind = 0x80;
inline constexpr uint32_t kFieldTime = 0x100;
inline constexpr uint32_t kFieldReserved = 0x200;
inline constexpr uint32_t kFieldFrameByte = 0x400;
inline constexpr uint32_t kFieldEventBits = 0x800;
inline constexpr uint32_t kFieldPictureBits = 0x1000;
inline constexpr uint32_t kFieldDeviceTime = 0x2000;
inline constexpr uint32_t kFieldMagic = 0x20000000;
inline constexpr uint32_t kFieldHeaderLength = 0x40000000;
inline constexpr uint32_t kFieldChecksum = 0x80000000;

struct FrameField {
  uint32_t bit;
  uint8_t size;
};
// Every field a header can hold, in the order they are laid out.
inline constexpr std::array<FrameField, 17> kFrameFields = {{
    {kFieldSequence, 4},
    {kFieldLength, 4},
    {kFieldWidth, 2},
    {kFieldHeight, 2},
    {kFieldTimeStamp, 4},
    {kFieldCamera, 1},
    {kFieldStreamByte, 1},
    {kFieldFrameKind, 1},
    {kFieldTime, 4},
    {kFieldReserved, 8},
    {kFieldFrameByte, 1},
    {kFieldEventBits, 1},
    {kFieldPictureBits, 1},
    {kFieldDeviceTime, 4},
    {kFieldMagic, 2},
    {kFieldHeaderLength, 2},
    {kFieldChecksum, 2},
}};
inline constexpr uint32_t kKnownFieldMask = [] {
  uint32_t m = 0;
  for (const FrameField& f : kFrameFields) m |= f.bit;
  return m;
}();

// Offset of a field within a header of the given mask (the mask word included).
constexpr size_t frameFieldOffset(uint32_t mask, uint32_t bit) {
  size_t offset = 4;
  for (const FrameField& f : kFrameFields) {
    if (f.bit == bit) return offset;
    if (mask & f.bit) offset += f.size;
  }
  return offset;
}
// Bytes from the mask up to and including the last field (the header length
// field's value when the header is complete), terminator not counted.
constexpr size_t frameFieldsEnd(uint32_t mask) {
  size_t offset = 4;
  for (const FrameField& f : kFrameFields)
    if (mask & f.bit) offset += f.size;
  return offset;
}
// The longest header: all 17 fields and the terminator.
inline constexpr size_t kMaxFrameHeaderSize = frameFieldsEnd(kKnownFieldMask) + kTerminatorSize;
static_assert(kMaxFrameHeaderSize == 50);

// Every header a writer of the system produces closes with these three fields.
inline constexpr uint32_t kFrameClosingFields = kFieldMagic | kFieldHeaderLength | kFieldChecksum;

// Streamcore's shapes.
inline constexpr uint32_t kReferenceVideoMask = kFieldSequence | kFieldLength | kFieldWidth |
                                                kFieldHeight | kFieldTimeStamp | kFieldFrameKind |
                                                kFieldTime | kFieldFrameByte | kFrameClosingFields;
inline constexpr uint32_t kReferenceAudioMask = kFieldSequence | kFieldLength | kFieldTimeStamp |
                                                kFieldFrameKind | kFieldTime | kFrameClosingFields;
static_assert(kReferenceAudioMask == 0xE0000193);
static_assert(frameFieldsEnd(kReferenceVideoMask) + kTerminatorSize == 34);
static_assert(frameFieldsEnd(kReferenceVideoMask | kFieldPictureBits) + kTerminatorSize == 35);
static_assert(frameFieldsEnd(kReferenceAudioMask) + kTerminatorSize == 29);

// The local recorder's fixed 42-byte shape: every field but the reserved one.
inline constexpr uint32_t kLocalFrameMask = 0xE0003DFF;
static_assert(kLocalFrameMask == ((0x3FFFu & ~kFieldReserved) | kFrameClosingFields));
inline constexpr size_t kLocalFrameHeaderSize = 42;
static_assert(frameFieldsEnd(kLocalFrameMask) == 40);
static_assert(frameFieldsEnd(kLocalFrameMask) + kTerminatorSize == kLocalFrameHeaderSize);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldSequence) == 4);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldLength) == 8);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldWidth) == 12);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldHeight) == 14);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldTimeStamp) == 16);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldCamera) == 20);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldStreamByte) == 21);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldFrameKind) == 22);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldTime) == 23);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldFrameByte) == 27);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldEventBits) == 28);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldPictureBits) == 29);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldDeviceTime) == 30);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldMagic) == 34);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldHeaderLength) == 36);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldChecksum) == 38);

// The field values of one frame header. Which of them reach the file is the
// mask's choice; magic, header length and checksum are filled by the encoder.
struct FrameRecordHeader {
  uint32_t mask;
  uint32_t sequence;
  uint32_t length;
  uint16_t width;
  uint16_t height;
  uint32_t timeStamp;
  uint8_t camera;
  uint8_t streamByte;
  uint8_t frameKind;
  uint32_t time;  // seconds since 1900-01-01
  uint8_t reserved[8];
  uint8_t frameByte;
  uint8_t eventBits;
  uint8_t pictureBits;
  uint32_t deviceTime;  // seconds since 1900-01-01, 0 when none
  uint16_t magic;
  uint16_t headerLength;
  uint16_t checksum;
};

// 16-bit sum of bytes, modulo 65536.
inline uint16_t byteSum16(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint16_t>(sum);
}

// Writes the header `h.mask` selects into `out` (at least kMaxFrameHeaderSize
// bytes) with magic, header length and checksum computed, and the terminator.
// Returns the bytes written, terminator included. Unknown mask bits are
// dropped, since no reader could step over a field of unknown size.
inline size_t encodeFrameHeader(const FrameRecordHeader& h, uint8_t* out) {
  const uint32_t mask = h.mask & kKnownFieldMask;
  size_t at = 4;
  auto u8 = [&](uint32_t bit, uint8_t v) {
    if (mask & bit) out[at++] = v;
  };
  auto u16 = [&](uint32_t bit, uint16_t v) {
    if (mask & bit) putU16(out + at, v), at += 2;
  };
  auto u32 = [&](uint32_t bit, uint32_t v) {
    if (mask & bit) putU32(out + at, v), at += 4;
  };
  putU32(out, mask);
  u32(kFieldSequence, h.sequence);
  u32(kFieldLength, h.length);
  u16(kFieldWidth, h.width);
  u16(kFieldHeight, h.height);
  u32(kFieldTimeStamp, h.timeStamp);
  u8(kFieldCamera, h.camera);
  u8(kFieldStreamByte, h.streamByte);
  u8(kFieldFrameKind, h.frameKind);
  u32(kFieldTime, h.time);
  if (mask & kFieldReserved) std::memcpy(out + at, h.reserved, 8), at += 8;
  u8(kFieldFrameByte, h.frameByte);
  u8(kFieldEventBits, h.eventBits);
  u8(kFieldPictureBits, h.pictureBits);
  u32(kFieldDeviceTime, h.deviceTime);
  u16(kFieldMagic, kMagic);
  u16(kFieldHeaderLength, static_cast<uint16_t>(frameFieldsEnd(mask)));
  if (mask & kFieldChecksum) putU16(out + at, byteSum16(out, at)), at += 2;
  putU16(out + at, kTerminator);
  return at + kTerminatorSize;
}

// Reads the fields of a frame header at `in` (`size` bytes available) into
// `h`, without judging magic, length or checksum. Returns the header's bytes,
// terminator included, or 0 when the mask holds an unknown bit or the bytes
// run out.
inline size_t decodeFrameHeader(const uint8_t* in, size_t size, FrameRecordHeader& h) {
  h = FrameRecordHeader{};
  if (size < 4) return 0;
  h.mask = getU32(in);
  if (h.mask & ~kKnownFieldMask) return 0;
  const size_t total = frameFieldsEnd(h.mask) + kTerminatorSize;
  if (size < total) return 0;
  size_t at = 4;
  auto u8 = [&](uint32_t bit, uint8_t& v) {
    if (h.mask & bit) v = in[at++];
  };
  auto u16 = [&](uint32_t bit, uint16_t& v) {
    if (h.mask & bit) v = getU16(in + at), at += 2;
  };
  auto u32 = [&](uint32_t bit, uint32_t& v) {
    if (h.mask & bit) v = getU32(in + at), at += 4;
  };
  u32(kFieldSequence, h.sequence);
  u32(kFieldLength, h.length);
  u16(kFieldWidth, h.width);
  u16(kFieldHeight, h.height);
  u32(kFieldTimeStamp, h.timeStamp);
  u8(kFieldCamera, h.camera);
  u8(kFieldStreamByte, h.streamByte);
  u8(kFieldFrameKind, h.frameKind);
  u32(kFieldTime, h.time);
  if (h.mask & kFieldReserved) std::memcpy(h.reserved, in + at, 8), at += 8;
  u8(kFieldFrameByte, h.frameByte);
  u8(kFieldEventBits, h.eventBits);
  u8(kFieldPictureBits, h.pictureBits);
  u32(kFieldDeviceTime, h.deviceTime);
  u16(kFieldMagic, h.magic);
  u16(kFieldHeaderLength, h.headerLength);
  u16(kFieldChecksum, h.checksum);
  return total;
}

// Frame kinds (the 0x80 field).
inline constexpr uint8_t kFrameKindMpeg4 = 1;
inline constexpr uint8_t kFrameKindJpeg = 2;
inline constexpr uint8_t kFrameKindImaAdpcm = 3;
inline constexpr uint8_t kFrameKindMpeg4Server = 4;
inline constexpr uint8_t kFrameKindMuLaw = 6;
inline constexpr uint8_t kFrameKindPcm16 = 7;
inline constexpr uint8_t kFrameKindH264 = 8;
inline constexpr uint8_t kFrameKindAudio9 = 9;

// ---------------------------------------------------------------------------
// IndexRecord: 36 bytes per frame, in the index file and the group file.

struct IndexRecord {
  uint32_t segment;
  uint32_t sequence;  // within the segment (index file) or the download (group file)
  uint32_t offset;    // of the frame's header in its stream file
  uint32_t typeWord;
  platform::SystemTime deviceTime;
  uint8_t statusMarkB;
  uint8_t statusMarkA;
  uint8_t extra[2];  // zero; the local recorder keeps the frame's channel in extra[0]
};
static_assert(sizeof(IndexRecord) == 36);
static_assert(offsetof(IndexRecord, sequence) == 4);
static_assert(offsetof(IndexRecord, offset) == 8);
static_assert(offsetof(IndexRecord, typeWord) == 12);
static_assert(offsetof(IndexRecord, deviceTime) == 16);
static_assert(offsetof(IndexRecord, statusMarkB) == 32);
static_assert(offsetof(IndexRecord, statusMarkA) == 33);
static_assert(offsetof(IndexRecord, extra) == 34);

inline constexpr size_t kIndexRecordSize = 36;

inline void encodeIndexRecord(const IndexRecord& r, uint8_t* out) {
  putU32(out + 0, r.segment);
  putU32(out + 4, r.sequence);
  putU32(out + 8, r.offset);
  putU32(out + 12, r.typeWord);
  putSystemTime(out + 16, r.deviceTime);
  out[32] = r.statusMarkB;
  out[33] = r.statusMarkA;
  out[34] = r.extra[0];
  out[35] = r.extra[1];
}
inline IndexRecord decodeIndexRecord(const uint8_t* in) {
  IndexRecord r{};
  r.segment = getU32(in + 0);
  r.sequence = getU32(in + 4);
  r.offset = getU32(in + 8);
  r.typeWord = getU32(in + 12);
  r.deviceTime = getSystemTime(in + 16);
  r.statusMarkB = in[32];
  r.statusMarkA = in[33];
  r.extra[0] = in[34];
  r.extra[1] = in[35];
  return r;
}

// Type words.
inline constexpr uint32_t kTypeKeyFrame = 0x1001;  // 4097
inline constexpr uint32_t kTypePFrame = 0x1002;    // 4098
inline constexpr uint32_t kTypeJpeg = 0;
inline constexpr uint32_t kTypeImaAdpcm = 0x8000;
inline constexpr uint32_t kTypeMuLaw = 0x8001;
inline constexpr uint32_t kTypePcm16 = 0x8002;
inline constexpr uint32_t kTypeAudio9 = 0x8004;

// Type word of a frame of the given kind; `probedType` is the probed frame type
// of a video frame (1 intra, 2 predicted, 3 parameter sets).
inline uint32_t typeWordOf(uint8_t frameKind, uint8_t probedType) {
  switch (frameKind) {
    case kFrameKindMpeg4:
    case kFrameKindMpeg4Server:
    case kFrameKindH264:
      if (probedType == 1 || probedType == 3) return kTypeKeyFrame;
      return probedType == 2 ? kTypePFrame : 0;
    case kFrameKindImaAdpcm:
      return kTypeImaAdpcm;
    case kFrameKindMuLaw:
      return kTypeMuLaw;
    case kFrameKindPcm16:
      return kTypePcm16;
    case kFrameKindAudio9:
      return kTypeAudio9;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// GroupFileHeader: at offset 0 of the group file, then the version text, then
// one IndexRecord per frame of the whole download.

struct GroupFileHeader {
  uint32_t totalFrames;
  uint32_t segmentCount;
  uint32_t textLength;
};
static_assert(sizeof(GroupFileHeader) == 12);
static_assert(offsetof(GroupFileHeader, segmentCount) == 4);
static_assert(offsetof(GroupFileHeader, textLength) == 8);

inline constexpr std::string_view kGroupVersionText = "Version=QMX.0.0.0.2,Verify=0xffffffff";
inline constexpr size_t kGroupHeaderSize = 12;

inline void encodeGroupHeader(const GroupFileHeader& g, uint8_t* out) {
  putU32(out + 0, g.totalFrames);
  putU32(out + 4, g.segmentCount);
  putU32(out + 8, g.textLength);
}

// ---------------------------------------------------------------------------
// Calendar: frame times are seconds since 1900-01-01 00:00.

// Julian day number of a Gregorian date (1900-01-01 is 2415021).
constexpr int32_t dateToJulianDay(int32_t year, int32_t month, int32_t day) {
  const int32_t a = month < 3 ? year - 1 : year;
  const int32_t m = month < 3 ? month + 12 : month;
  return (153 * m - 457) / 5 + (a % 100) * 1461 / 4 + (a / 100) * 146097 / 4 + day + 1721119;
}
inline constexpr int32_t kJulianDay1900 = 2415021;
static_assert(dateToJulianDay(1900, 1, 1) == kJulianDay1900);
static_assert(dateToJulianDay(2000, 1, 1) == 2451545);

// Seconds since 1900, 0 for a date before 1900 or beyond what 32 bits hold
// (early 2036). Milliseconds are dropped.
inline uint32_t secondsSince1900(const platform::SystemTime& t) {
  if (t.wYear < 1900) return 0;
  const int64_t days = dateToJulianDay(t.wYear, t.wMonth, t.wDay) - kJulianDay1900;
  const int64_t seconds = ((days * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond;
  if (seconds < 0 || seconds > 0xFFFFFFFFll) return 0;
  return static_cast<uint32_t>(seconds);
}

// The same count taken modulo 2^32, as the stream time of the reference writer
// has always been formed (it wraps in 2036 like an NTP era).
inline uint32_t secondsSince1900Wrapped(const platform::SystemTime& t) {
  const int64_t days = dateToJulianDay(t.wYear, t.wMonth, t.wDay) - kJulianDay1900;
  return static_cast<uint32_t>(days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond);
}

}  // namespace recfile
