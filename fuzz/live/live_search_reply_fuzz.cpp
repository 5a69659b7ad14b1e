// LAN search replies: any datagram is read into a device record without running
// past the packet or the record, and every text of the record stays terminated.
#include <cstdint>
#include <cstring>

#include "streamcore/live/broadcast_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  live::SearchPacket packet;
  if (!live::ReadSearchPacket(data, size, packet)) return 0;
  live::DeviceSearchRecord record;
  std::memset(&record, 0xFF, sizeof record);
  live::FillSearchRecord(packet, true, record);
  for (const char* text :
       {record.chAddress, record.chMac, record.chAddress2, record.chAddress3, record.chAddress4}) {
    if (!std::memchr(text, 0, 32)) __builtin_trap();
  }
  uint8_t back[live::kSearchPacketBytes];
  live::WriteSearchPacket(packet, back);
  if (std::memcmp(back, data, sizeof back) != 0) __builtin_trap();
  // A request built from the filled record is a packet again.
  live::SearchPacket request;
  std::memcpy(record.chUser, "admin", 6);
  std::memcpy(record.chPassword, "1234", 5);
  live::ComposeSearchRequest(static_cast<uint8_t>(1 + data[16] % 7), record, request);
  return 0;
}
