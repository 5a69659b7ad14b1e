#include "streamcore/protocol/dvr_header.h"

#include <cstring>

#include "streamcore/protocol/byte_util.h"

namespace streamcore {

namespace {

// Flag bits and the sizes of the fields they select, in wire order.
enum : uint32_t {
  kHasPayloadLen = 0x1,
  kHasIdent = 0x2,
  kHasReserved4 = 0x4,
  kHasInfo = 0x8,
  kHasQuality = 0x10,
  kHasTime = 0x20,
  kHasSubInfo = 0x40,
  kHasMaskB = 0x80,
  kHasMaskA = 0x100,
  kHasReserved200 = 0x200,
  kHasExtra = 0x800,
  kExt50 = 0x1000,
  kHasDate = 0x2000,
};

// The header's time count runs in 5 ms steps.
constexpr uint32_t kTimeStepMs = 5;

}  // namespace

void UnpackDvrTime(uint32_t word, platform::SystemTime& out) {
  out.wYear = static_cast<uint16_t>(2000 + (word >> 26));
  out.wMonth = static_cast<uint16_t>((word >> 22) & 0xF);
  out.wDay = static_cast<uint16_t>((word >> 17) & 0x1F);
  out.wHour = static_cast<uint16_t>((word >> 12) & 0x1F);
  out.wMinute = static_cast<uint16_t>((word >> 6) & 0x3F);
  out.wSecond = static_cast<uint16_t>(word & 0x3F);
}

int ParseDvrHeader2(const uint8_t* data, size_t length, MediaDataRec& rec) {
  if (!data || length < 4) return 0;
  const uint32_t flags = GetU32LE(data);
  size_t at = 4;
  // Every field is checked against the bytes held before it is read.
  auto take = [&](size_t n) -> const uint8_t* {
    if (length - at < n) return nullptr;
    const uint8_t* p = data + at;
    at += n;
    return p;
  };

  uint32_t payload = 0;
  const uint8_t* p = nullptr;
  if (flags & kHasPayloadLen) {
    if (!(p = take(4))) return 0;
    payload = GetU32LE(p);
  }
  if (flags & kHasIdent) {
    if (!(p = take(32))) return 0;
    std::memcpy(rec.baHdrIdent, p, 32);
  }
  if ((flags & kHasReserved4) && !take(2)) return 0;
  if (flags & kHasInfo) {
    if (!(p = take(1))) return 0;
    rec.bHdrInfo = p[0];
  }
  if (flags & kHasQuality) {
    if (!(p = take(1))) return 0;
    rec.bQuality = p[0];
  }
  if (flags & kHasTime) {
    if (!(p = take(4))) return 0;
    rec.dwImageCurrTimeStamp = GetU32LE(p) * kTimeStepMs;
  }
  if (flags & kHasSubInfo) {
    if (!(p = take(1))) return 0;
    rec.bHdrSubInfo = p[0];
  }
  rec.bStatusMaskBValid = 0;
  if (flags & kHasMaskB) {
    if (!(p = take(2))) return 0;
    rec.wStatusMaskB = GetU16LE(p);
    rec.bStatusMaskBValid = 1;
  }
  rec.bStatusMaskAValid = 0;
  if (flags & kHasMaskA) {
    if (!(p = take(2))) return 0;
    rec.wStatusMaskA = GetU16LE(p);
    rec.bStatusMaskAValid = 1;
  }
  if ((flags & kHasReserved200) && !take(2)) return 0;
  if (flags & kHasExtra) {
    if (!(p = take(1))) return 0;
    rec.dwHdrExtra = p[0];
  }
  rec.bHdrExt50Flag = (flags & kExt50) ? 1 : 0;
  rec.bDeviceTimeValid = 0;
  if (flags & kHasDate) {
    if (!(p = take(4))) return 0;
    UnpackDvrTime(GetU32LE(p), rec.stDeviceTime);
    rec.bDeviceTimeValid = 1;
  }

  // The record must fit the receive area whole; the sum is taken in 64 bits so
  // that a lying payload length cannot wrap into a short record.
  const uint64_t record = uint64_t{at} + payload;
  if (record > kVideoRecvArea) return 0;
  rec.dwHdrFlags = flags;
  rec.wHdrLength = static_cast<uint16_t>(at);
  rec.dwHdrPayloadLen = payload;
  rec.dwHdrRecordLen = static_cast<uint32_t>(record);
  return 1;
}

}  // namespace streamcore
