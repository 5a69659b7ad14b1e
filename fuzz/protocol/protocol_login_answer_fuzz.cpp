// Login answers: the first byte chooses whether the device announced the maker
// banner (and so must start with a status head); the rest is the answer.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/live_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static streamcore::LiveReader* reader = [] {
    auto* r = new streamcore::LiveReader();
    r->Init();
    return r;
  }();
  streamcore::MediaDataHolder& holder = *reader->pMediaDataHolder;
  streamcore::MediaDataRec& rec = *holder.pMediaDataRec;
  rec = streamcore::MediaDataRec{};
  rec.bMakerServer = data[0] & 1;
  rec.bStreamFormat = (data[0] & 2) ? streamcore::kStreamAuto : streamcore::kStreamMpeg4;
  const char* answer = reinterpret_cast<const char*>(data + 1);
  if (reader->ParserReq1Data(answer, static_cast<uint32_t>(size - 1), holder) == 1) {
    // Every text field must still be terminated within its width.
    if (!std::memchr(rec.chProductId, 0, sizeof rec.chProductId)) __builtin_trap();
    if (!std::memchr(rec.chSessionId, 0, sizeof rec.chSessionId)) __builtin_trap();
    if (!std::memchr(rec.chDeviceTitle, 0, sizeof rec.chDeviceTitle)) __builtin_trap();
    streamcore::DeviceTypeFromProduct(std::string_view(rec.chProductId),
                                      std::string_view(rec.chProductIdMinor));
  }
  return 0;
}
