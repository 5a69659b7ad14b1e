// Time headers of the legacy MPEG stream, and interleaved packet heads.
#include <cstdint>

#include "platform/time/time.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t a = 0, b = 0, ts = 0;
  int audio = 0;
  platform::SystemTime st{};
  streamcore::ReadPesTimestamps(data, size, &a, &b, &audio);
  streamcore::ReadStreamTime(data, size, &ts, &st);

  static streamcore::CgiLiveReader* reader = [] {
    auto* r = new streamcore::CgiLiveReader();
    r->Init();
    return r;
  }();
  streamcore::MediaDataHolder& holder = *reader->pMediaDataHolder;
  holder.pMediaDataRec->bMedia = size ? data[0] % 3 : 0;
  uint32_t length = 0;
  if (reader->GetAudioId(data, static_cast<uint32_t>(size), holder, &length) == 1 && length == 0) {
    __builtin_trap();
  }
  streamcore::LiveReader::ProbeFrameType(data, static_cast<uint32_t>(size), holder);
  reader->IsFrameStart(data, size);
  return 0;
}
