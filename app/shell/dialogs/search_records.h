// What the LAN search dialog reads of the live engine's search answers: each
// found device is a 248-byte record in the caller's array, of which the dialog
// uses the kind byte (offset 0), the address text (offset 52, 32 bytes, not
// necessarily terminated) and the port (offset 84, the engine's native 16 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr int kSearchListSize = 30;  // devices listed per search
inline constexpr size_t kSearchRecordBytes = 248;
inline constexpr size_t kSearchKindOffset = 0;
inline constexpr size_t kSearchAddressOffset = 52;
inline constexpr size_t kSearchAddressBytes = 32;
inline constexpr size_t kSearchPortOffset = 84;

struct FoundDevice {
  uint8_t type = 0;
  std::string address;
  uint16_t port = 0;
};

// The first `count` records of a buffer of kSearchListSize records; a count
// outside 0..kSearchListSize is clamped to it.
std::vector<FoundDevice> ReadSearchRecords(const uint8_t* buffer, long count);

// The kind text the list shows for a device type code ("Unknown" for codes
// the table does not name).
std::string_view DeviceKindText(int typeCode);

}  // namespace shell
