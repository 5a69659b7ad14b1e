/*
 * Turns the first bytes of a media packet into record fields in two steps. A bounds-checked cursor
 * walks the prefix, four fixed bytes and the flag-selected fields into a scratch structure; then
 * the public parser checks the lengths and copies the result into the caller's record. A header
 * that ends early or contradicts itself leaves that record as it was, so the caller can retry from
 * the packet's first byte with more data. The device type already in the record selects the prefix
 * layout, the meaning of its length and the time units.
 */
#include "streamcore/protocol/server/legacy_packet_header.h"

#include <cstring>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/calendar.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/dvr/dvr_header.h"

namespace streamcore {

namespace {

// Flag bits of the header and the bytes their fields take.
constexpr uint16_t kFlagMaskA = 0x0002;
constexpr uint16_t kFlagMaskB = 0x0004;
constexpr uint16_t kFlagValue8 = 0x0008;
constexpr uint16_t kFlagSequence = 0x0010;
constexpr uint16_t kFlagTimeStamp = 0x0020;
constexpr uint16_t kFlagDeviceTime = 0x0040;
constexpr uint16_t kFlagIdent = 0x0080;
constexpr uint16_t kFlagQuality = 0x0100;
constexpr uint16_t kFlagValue200 = 0x0200;
constexpr uint16_t kFlagValue400 = 0x0400;
constexpr uint16_t kFlagExtension = 0x2000;
constexpr uint16_t kFlagSkipped4000 = 0x4000;
constexpr uint16_t kFlagSkipped8000 = 0x8000;

constexpr uint32_t kIdentBytes = 16;
constexpr uint8_t kExtensionInfo = 50;
constexpr uint8_t kExtension137 = 137;

// What one header says, committed to the record only once it has been read whole.
struct Header {
  uint16_t version = 0;
  uint32_t prefixLength = 0;  // the length word of the prefix
  // False when the length covers header and payload, true when it counts the payload alone;
  // HasWholePacketLength can override a true value.
  bool prefixLengthIsPayload = false;
  uint8_t group = 0, subInfo = 0, subType = 0;
  bool haveExtra = false;
  uint32_t extra = 0;
  uint16_t flags = 0;
  uint16_t maskA = 0, maskB = 0, value8 = 0, sequence = 0, value200 = 0, value400 = 0;
  uint32_t timeStamp = 0, deviceTime = 0;
  uint8_t ident[kIdentBytes] = {};
  bool haveQuality = false;
  uint8_t quality = 0;
  bool haveInfo = false, have137 = false, haveExt50Flag = false;
  uint8_t info = 0, ext137 = 0, ext50Flag = 0;
  uint32_t headerLength = 0;
};

// A cursor over the bytes held; every read says whether the bytes were there.
class Cursor {
 public:
  Cursor(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}
  // Subtracting keeps the test exact for a large n, where at_ + n could wrap. It relies on at_
  // never passing length_, so each take() needs a successful has() for the same count first.
  bool has(uint32_t n) const { return n <= length_ - at_; }
  const uint8_t* take(uint32_t n) {
    const uint8_t* p = data_ + at_;
    at_ += n;
    return p;
  }
  uint32_t offset() const { return at_; }

 private:
  const uint8_t* data_;
  uint32_t length_;
  uint32_t at_ = 0;
};

uint8_t qualityCode(uint8_t wire) {
  switch (wire) {
    case 1:
      return 2;
    case 2:
      return 3;
    case 3:
      return 1;
    default:
      return wire;
  }
}

// Fields must be taken in wire order, because only the sizes of the earlier ones tell where the
// next starts. Returns kHeaderIncomplete as soon as a needed byte is missing; h may then be half
// filled and must be dropped.
int readHeader(const uint8_t* data, uint32_t length, uint16_t deviceType, Header& h) {
  Cursor c(data, length);
  if (!c.has(2)) return kHeaderIncomplete;
  // Only peeks: the cursor stays at 0, and the prefix branches read these bytes again as the
  // little-endian version, here limited to 1 or 2.
  if (!((data[0] == 1 || data[0] == 2) && data[1] == 0)) return kHeaderInvalid;

  const ProtocolFamily family = GetProtocolFamily(deviceType);
  // A family that matches none of these branches takes no prefix; its length stays 0 and
  // ParseLegacyPacketHeader rejects it as shorter than the header.
  if (family == FAMILY_SERVER) {
    if (!c.has(4)) return kHeaderIncomplete;
    const uint8_t* p = c.take(4);
    h.version = common::getLe16(p);
    h.prefixLength = common::getLe16(p + 2);
  } else if (family == FAMILY_DVR && data[0] == 2) {
    if (!c.has(8)) return kHeaderIncomplete;
    const uint8_t* p = c.take(8);
    h.version = common::getLe16(p);
    h.prefixLength = common::getLe32(p + 4);
    h.prefixLengthIsPayload = true;
  } else if (family == FAMILY_DVR) {
    if (!c.has(4)) return kHeaderIncomplete;
    const uint8_t* p = c.take(4);
    h.version = common::getLe16(p);
    h.prefixLength = common::getLe16(p + 2);
    h.prefixLengthIsPayload = true;
  }

  if (!c.has(4)) return kHeaderIncomplete;
  const uint8_t* base = c.take(4);
  h.group = base[0] >> 4;
  h.subInfo = base[0] & 0x0F;
  h.subType = base[1] & 0x0F;
  if (deviceType == kDeviceTypeSessionIdRecorder) {
    h.haveExtra = true;
    // The high nibble is kept plus one: a byte of 0x23 gives subtype 3 and extra 2 + 1 = 3.
    h.extra = static_cast<uint32_t>(base[1] >> 4) + 1;
  }
  h.flags = common::getLe16(base + 2);
  const uint16_t f = h.flags;

  // An unset bit counts as success, with nothing consumed and `out` left at 0; false means only
  // that the bytes ran out. The chain below can thus stop at the first short field.
  auto u16 = [&](uint16_t bit, uint16_t& out) {
    if (!(f & bit)) return true;
    if (!c.has(2)) return false;
    out = common::getLe16(c.take(2));
    return true;
  };
  auto u32 = [&](uint16_t bit, uint32_t& out) {
    if (!(f & bit)) return true;
    if (!c.has(4)) return false;
    out = common::getLe32(c.take(4));
    return true;
  };
  if (!u16(kFlagMaskA, h.maskA) || !u16(kFlagMaskB, h.maskB) || !u16(kFlagValue8, h.value8) ||
      !u16(kFlagSequence, h.sequence) || !u32(kFlagTimeStamp, h.timeStamp) ||
      !u32(kFlagDeviceTime, h.deviceTime))
    return kHeaderIncomplete;
  if (f & kFlagIdent) {
    if (!c.has(kIdentBytes)) return kHeaderIncomplete;
    std::memcpy(h.ident, c.take(kIdentBytes), kIdentBytes);
  }
  if (f & kFlagQuality) {
    if (!c.has(1)) return kHeaderIncomplete;
    h.haveQuality = true;
    h.quality = qualityCode(*c.take(1));
  }
  if (!u16(kFlagValue200, h.value200) || !u16(kFlagValue400, h.value400)) return kHeaderIncomplete;
  if (f & kFlagExtension) {
    if (!c.has(4)) return kHeaderIncomplete;
    const uint8_t* e = c.take(4);
    const uint8_t type = e[0], n = e[1];
    const uint16_t extFlags = common::getLe16(e + 2);
    // The body is consumed whole for every extension type, known or not, so that the next block is
    // read from the right place.
    if (!c.has(n)) return kHeaderIncomplete;
    const uint8_t* body = c.take(n);
    if (type == kExtensionInfo) {
      if ((extFlags & 0x1) && n > 0) {
        h.haveInfo = true;
        h.info = body[0];
      }
      // Noted for each type 50 extension, even one with an empty body, so a clear bit 0x4
      // overwrites an earlier 1 in the record.
      h.haveExt50Flag = true;
      h.ext50Flag = (extFlags & 0x4) ? 1 : 0;
    } else if (type == kExtension137 && (extFlags & 0x1) && n > 0) {
      h.have137 = true;
      h.ext137 = body[0];
    }
  }
  if (f & kFlagSkipped4000) {
    if (!c.has(4)) return kHeaderIncomplete;
    const uint8_t* e = c.take(4);
    // The sum can reach 255 + 65535 = 65790, which needs more than 16 bits.
    const uint32_t skip = uint32_t{e[1]} + common::getLe16(e + 2);
    if (!c.has(skip)) return kHeaderIncomplete;
    c.take(skip);
  }
  if (f & kFlagSkipped8000) {
    if (!c.has(1)) return kHeaderIncomplete;
    const uint8_t n = *c.take(1);
    if (!c.has(n)) return kHeaderIncomplete;
    c.take(n);
  }
  h.headerLength = c.offset();
  return kHeaderParsed;
}

}  // namespace

int ParseLegacyPacketHeader(const uint8_t* data, uint32_t length, MediaDataRec& rec) {
  if (!data) return kHeaderInvalid;
  Header h;
  const uint16_t deviceType = rec.wWebServer;
  const int read = readHeader(data, length, deviceType, h);
  if (read != kHeaderParsed) return read;

  // The lengths, before anything is kept: a packet shorter than its own header
  // or one whose length overflows is a lie.
  uint64_t packetLength = 0, payloadLength = 0;
  const bool wholeLengthTypes = HasWholePacketLength(deviceType);
  // With a 20-byte header, a length of 100 means 80 payload bytes when it covers the whole packet,
  // but a packet of 120 when it counts the payload alone. The first case is compared before
  // subtracting, which would otherwise wrap; the second is added in 64 bits so that overflow
  // shows.
  if (!h.prefixLengthIsPayload || wholeLengthTypes) {
    if (h.prefixLength < h.headerLength) return kHeaderInvalid;
    packetLength = h.prefixLength;
    payloadLength = h.prefixLength - h.headerLength;
  } else {
    payloadLength = h.prefixLength;
    packetLength = uint64_t{h.headerLength} + h.prefixLength;
    if (packetLength > UINT32_MAX) return kHeaderInvalid;
  }

  rec.wHdrVersion = h.version;
  rec.wHdrLength = static_cast<uint16_t>(h.headerLength);
  rec.dwHdrRecordLen = static_cast<uint32_t>(packetLength);
  rec.dwHdrPayloadLen = static_cast<uint32_t>(payloadLength);
  rec.bHdrGroup = h.group;
  rec.bHdrSubInfo = h.subInfo;
  rec.bHdrSubType = h.subType;
  // Optional values are written only when the packet carries them; otherwise the record keeps
  // those of an earlier packet. For the masks, device time and identifier, the matching Valid
  // byte, rewritten with each parsed header, tells the two cases apart.
  if (h.haveExtra) rec.dwHdrExtra = h.extra;
  rec.wHdrFlags = h.flags;
  const uint16_t f = h.flags;
  rec.bStatusMaskAValid = (f & kFlagMaskA) ? 1 : 0;
  if (f & kFlagMaskA) rec.wStatusMaskA = h.maskA;
  rec.bStatusMaskBValid = (f & kFlagMaskB) ? 1 : 0;
  if (f & kFlagMaskB) rec.wStatusMaskB = h.maskB;
  if (f & kFlagValue8) rec.wHdrValue8 = h.value8;
  if (f & kFlagSequence) rec.wHdrPacketSeq = h.sequence;
  if (f & kFlagTimeStamp) {
    // The recorders count their time in 5 ms steps; the servers in milliseconds.
    const bool fiveMsSteps = IsCookieRecorderType(deviceType);
    rec.dwImageCurrTimeStamp = fiveMsSteps ? h.timeStamp * 5 : h.timeStamp;
  }
  rec.bDeviceTimeValid = (f & kFlagDeviceTime) ? 1 : 0;
  if (f & kFlagDeviceTime) {
    if (GetProtocolFamily(deviceType) == FAMILY_SERVER) {
      NtpTimeToSystemTime(NtpTime{0, h.deviceTime}, rec.stDeviceTime);
    } else {
      UnpackDvrTime(h.deviceTime, rec.stDeviceTime);
    }
  }
  rec.bHdrIdentValid = (f & kFlagIdent) ? 1 : 0;
  if (f & kFlagIdent) std::memcpy(rec.baHdrIdent, h.ident, kIdentBytes);
  if (h.haveQuality) rec.bQuality = h.quality;
  if (f & kFlagValue200) rec.wHdrValue200 = h.value200;
  if (f & kFlagValue400) rec.wHdrValue400 = h.value400;
  if (h.haveInfo) rec.bHdrInfo = h.info;
  if (h.haveExt50Flag) rec.bHdrExt50Flag = h.ext50Flag;
  if (h.have137) rec.bHdrExt137 = h.ext137;
  return kHeaderParsed;
}

}  // namespace streamcore
