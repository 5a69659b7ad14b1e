#include "streamcore/live/decoder_table.h"

namespace live {

// The decoder libraries join here as they become available; until then a frame
// of that format gives no picture (its encoded frame is still delivered).

int DecoderTable::DecodeH264(DecodeJob& job) {
  if (!inRange(job.channel, job.subChannel)) return 0;
  return 0;
}

int DecoderTable::DecodeMpeg4(DecodeJob& job) {
  if (!inRange(job.channel, job.subChannel)) return 0;
  return 0;
}

void DecoderTable::ResetMpeg4(int channel) {
  if (!inRange(channel, 0)) return;
}

void DecoderTable::DeleteChannel(int channel) {
  if (!inRange(channel, 0)) return;
  for (int sub = 0; sub < kDecoderSubChannels; ++sub) {
    h264_[index(channel, sub)] = nullptr;
    mpeg4_[index(channel, sub)] = nullptr;
    mpeg4LastSize_[index(channel, sub)] = 0;
  }
}

void DecoderTable::DeleteAll() {
  for (int c = 1; c <= kDecoderChannels; ++c) DeleteChannel(c);
}

int DecodeJpegPicture(DecodeJob&) { return 0; }

}  // namespace live
