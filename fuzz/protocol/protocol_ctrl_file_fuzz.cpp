// Command files of the device command table: any text loads without reading or
// writing past its lines, and every command it keeps fits a serial packet.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "streamcore/protocol/base/command_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  streamcore::DeviceCommandTable table(nullptr);
  table.LoadCtrlText(std::string_view(reinterpret_cast<const char*>(data), size));
  table.MatchDevices();
  for (int i = 0; i < table.nDeviceCount; ++i) {
    const streamcore::DeviceRecord& r = table.pDevices[i];
    if (!std::memchr(r.szName, 0, sizeof r.szName)) __builtin_trap();
    for (const streamcore::CommandEntry& e : r.aKeys) {
      if (e.bLength > streamcore::kCommandBytesMax) __builtin_trap();
      if (e.bLength < 32 && (e.dwPlaceholderMask >> e.bLength) != 0) __builtin_trap();
      if (e.bLength && !e.pData) __builtin_trap();
    }
  }
  return 0;
}
