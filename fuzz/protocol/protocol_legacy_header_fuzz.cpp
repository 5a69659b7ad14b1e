// Header and answer parsers of the older families: the servers' and recorders'
// packet header (the first byte picks the device type), the servers'
// stream-request answer, the binary devices' picture header and login answer.
#include <cstdint>
#include <string_view>

#include "streamcore/protocol/binary/binary_live_reader.h"
#include "streamcore/protocol/server/legacy_packet_header.h"
#include "streamcore/protocol/server/server_stages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace streamcore;
  static constexpr uint16_t kTypes[] = {1, 4, 2, 7, 14, 16, 3, 17};
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const auto length = static_cast<uint32_t>(size - 1);

  MediaDataRec rec;
  rec.wWebServer = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  if (ParseLegacyPacketHeader(rest, length, rec) == kHeaderParsed) {
    // What the receives rely on: the header lies within the bytes read and the
    // packet holds its header.
    if (rec.wHdrLength > length || rec.dwHdrRecordLen < rec.wHdrLength) __builtin_trap();
  }

  ServerFamilyConfig server{};
  ParseServerStreamAnswer(std::string_view(reinterpret_cast<const char*>(rest), length), rec,
                          server);

  ParseBinaryPictureHeader(rest, length, rec);
  BinaryFamilyConfig binary{};
  ParseBinaryLoginAnswer(rest, length, rec, binary);
  if (rec.chSessionId[sizeof rec.chSessionId - 1] != 0) __builtin_trap();
  return 0;
}
