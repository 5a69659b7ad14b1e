#include "streamcore/protocol/dvr/dvr_header.h"

#include <cstring>

#include "streamcore/protocol/base/byte_util.h"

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
  if (!data) return 0;
  if (length < 4) return -1;
  const uint32_t flags = common::getLe32(data);
  size_t at = 4;
  // Every field is checked against the bytes held before it is read.
  auto take = [&](size_t n) -> const uint8_t* {
    if (length - at < n) return nullptr;
    const uint8_t* p = data + at;
    at += n;
    return p;
  };
  // Where each present field lies; nothing is stored before the whole header is
  // known to be held and its record to fit.
  const uint8_t* payload = nullptr;
  const uint8_t* ident = nullptr;
  const uint8_t* info = nullptr;
  const uint8_t* quality = nullptr;
  const uint8_t* count = nullptr;
  const uint8_t* subInfo = nullptr;
  const uint8_t* maskB = nullptr;
  const uint8_t* maskA = nullptr;
  const uint8_t* extra = nullptr;
  const uint8_t* date = nullptr;
  struct Field {
    uint32_t bit;
    size_t size;
    const uint8_t** at;
  };
  const uint8_t* skipped = nullptr;
  const Field fields[] = {
      {kHasPayloadLen, 4, &payload},  {kHasIdent, 32, &ident},    {kHasReserved4, 2, &skipped},
      {kHasInfo, 1, &info},           {kHasQuality, 1, &quality}, {kHasTime, 4, &count},
      {kHasSubInfo, 1, &subInfo},     {kHasMaskB, 2, &maskB},     {kHasMaskA, 2, &maskA},
      {kHasReserved200, 2, &skipped}, {kHasExtra, 1, &extra},     {kHasDate, 4, &date},
  };
  for (const Field& f : fields) {
    if (!(flags & f.bit)) continue;
    if (!(*f.at = take(f.size))) return -1;
  }

  // The record must fit the receive area whole; the sum is taken in 64 bits so
  // that a lying payload length cannot wrap into a short record.
  const uint32_t payloadLen = payload ? common::getLe32(payload) : 0;
  const uint64_t record = uint64_t{at} + payloadLen;
  if (record > kVideoRecvArea) return 0;

  if (ident) std::memcpy(rec.baHdrIdent, ident, sizeof rec.baHdrIdent);
  if (info) rec.bHdrInfo = *info;
  if (quality) rec.bQuality = *quality;
  if (count) rec.dwImageCurrTimeStamp = common::getLe32(count) * kTimeStepMs;
  if (subInfo) rec.bHdrSubInfo = *subInfo;
  rec.bStatusMaskBValid = maskB ? 1 : 0;
  if (maskB) rec.wStatusMaskB = common::getLe16(maskB);
  rec.bStatusMaskAValid = maskA ? 1 : 0;
  if (maskA) rec.wStatusMaskA = common::getLe16(maskA);
  if (extra) rec.dwHdrExtra = *extra;
  rec.bHdrExt50Flag = (flags & kExt50) ? 1 : 0;
  rec.bDeviceTimeValid = date ? 1 : 0;
  if (date) UnpackDvrTime(common::getLe32(date), rec.stDeviceTime);
  rec.dwHdrFlags = flags;
  rec.wHdrLength = static_cast<uint16_t>(at);
  rec.dwHdrPayloadLen = payloadLen;
  rec.dwHdrRecordLen = static_cast<uint32_t>(record);
  return 1;
}

}  // namespace streamcore
