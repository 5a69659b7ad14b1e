/*
 * Decodes the raw answers of a LAN search into FoundDevice values and gives the display text for a
 * device's kind code.
 */
#include "app/shell/dialogs/search_records.h"

#include <algorithm>
#include <cstring>

namespace shell {
namespace {

struct KindText {
  int code;
  std::string_view text;
};

// Texts repeat, so a text cannot be turned back into a code: 68, 69 and 70 all give "IP CAMERA".
constexpr KindText kKindTexts[] = {
    {1, "Video Server"},      {50, "Video Server"},
    {58, "Video Server"},     {17, "IP CAMERA(DOME)"},
    {32, "IP CAMERA(FIX)"},   {64, "CMOS Video Server"},
    {68, "IP CAMERA"},        {69, "IP CAMERA"},
    {70, "IP CAMERA"},        {74, "Wireless Video Server"},
    {83, "4CH DVR"},          {85, "8CH DVR"},
    {87, "16CH DVR"},         {89, "9CH Video Server"},
    {113, "4CH NETWORK DVR"}, {114, "4CH NETWORK DVR"},
    {115, "4CH NETWORK DVR"}, {119, "16CH NETWORK DMR"},
};

}  // namespace

std::string_view DeviceKindText(int typeCode) {
  for (const KindText& k : kKindTexts)
    if (k.code == typeCode) return k.text;
  return "Unknown";
}

std::vector<FoundDevice> ReadSearchRecords(const uint8_t* buffer, long count) {
  std::vector<FoundDevice> found;
  // Keeps the reads inside the buffer: a count of -1 becomes 0 and a count of 45 becomes 30.
  const long n = std::clamp<long>(count, 0, kSearchListSize);
  for (long i = 0; i < n; ++i) {
    const uint8_t* record = buffer + i * kSearchRecordBytes;
    FoundDevice d;
    d.type = record[kSearchKindOffset];
    const char* address = reinterpret_cast<const char*>(record + kSearchAddressOffset);
    // Stops at the first zero byte or after 32 bytes. An address filling its whole field ends at
    // offset 52 + 32 = 84, where the port begins, so an unbounded read would run into it.
    d.address.assign(address, strnlen(address, kSearchAddressBytes));
    // The engine writes the port as a native 16-bit field of its record.
    std::memcpy(&d.port, record + kSearchPortOffset, sizeof d.port);
    found.push_back(std::move(d));
  }
  return found;
}

}  // namespace shell
