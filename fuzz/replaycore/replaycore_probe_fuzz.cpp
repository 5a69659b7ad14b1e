// The stream probes on untrusted bytes: they never read past the input and
// what they return lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "replaycore/probe/stream_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace replaycore;
  uint16_t w = 0, h = 0, word = 0;
  uint8_t type = 0, found = 0, picture = 0;
  uint32_t streamWord = 0, ms = 0, offset = 0;
  platform::SystemTime time{};
  ProbeMpeg4Frame(data, size, &w, &h, &type, &found);
  ProbeMpeg4Frame(data, size, &w, &h, nullptr, nullptr);
  const int mpeg4 =
      ProbeMpeg4FrameTime(data, size, &w, &h, &type, &streamWord, &picture, &time, &ms);
  if (mpeg4 < 0 || static_cast<size_t>(mpeg4) > size) std::abort();
  H264DecoderHolder holder;
  const int h264 = ProbeH264Frame(holder, data, size, &w, &h, &type, &streamWord, &picture, &time,
                                  &ms, &word, &offset);
  if (h264 < 0 || static_cast<size_t>(h264) > size) std::abort();
  return 0;
}
