#include "streamcore/live/decoder_table.h"

#include "decoders/h264/slicedec.h"
#include "decoders/mpeg4/visualdec.h"
#include "streamcore/live/media_payload.h"
#include "streamcore/recfile/recfile.h"

namespace live {

int DecoderTable::DecodeH264(DecodeJob& job) {
  if (!inRange(job.channel, job.subChannel)) return 0;
  const size_t at = index(job.channel, job.subChannel);
  CH264Ipp5Dec*& slot = h264_[at];
  CH264Ipp5Dec::Create(&slot);
  if (!slot) return 0;
  slot->m_nOwnerTag = job.channel;
  AccessUnit& unit = units_[at];

  // A gathered picture whose end the device did not mark goes to the decoder
  // once the next picture begins.
  int earlier = 0;
  if (unit.holdsSlice() && AccessUnit::startsPicture(job.data, job.length)) {
    earlier = decodeH264(*slot, job, unit.data(), unit.size());
    unit.clear();
  }
  // A whole picture in one frame needs no gathering.
  if (unit.empty() && !job.pictureContinues) {
    const int result = decodeH264(*slot, job, job.data, job.length);
    return result == 1 ? 1 : (earlier == 1 ? 1 : result);
  }
  if (!unit.append(job.data, job.length, recfile::kMaxVideoFrameSize)) {
    // Past the largest frame: what is there is decoded as it stands.
    if (!unit.empty()) earlier = decodeH264(*slot, job, unit.data(), unit.size());
    unit.clear();
    if (!unit.append(job.data, job.length, recfile::kMaxVideoFrameSize)) return earlier;
  }
  if (job.pictureContinues) return earlier;
  const int result = decodeH264(*slot, job, unit.data(), unit.size());
  unit.clear();
  return result == 1 ? 1 : (earlier == 1 ? 1 : result);
}

int DecoderTable::decodeH264(CH264Ipp5Dec& decoder, DecodeJob& job, const uint8_t* data,
                             uint32_t length) {
  // The buffer's capacity goes with the call: a picture bigger than announced
  // (a stream that carried no size) is refused instead of overrunning.
  return decoder.QMX_Decoder(static_cast<_COLOR_SPACE>(job.colorSpace), data, length, job.out,
                             job.capacity, &job.width, &job.height,
                             static_cast<DecodeFlags>(job.flags));
}

int DecoderTable::DecodeMpeg4(DecodeJob& job) {
  if (!inRange(job.channel, job.subChannel)) return 0;
  CMPEG4Ipp5Dec*& slot = mpeg4_[index(job.channel, job.subChannel)];
  CMPEG4Ipp5Dec::Create(&slot);
  if (!slot) return 0;
  CMPEG4Ipp5Dec& d = *slot;
  d.m_nOwnerTag = job.channel;
  d.m_bPFromLastI = job.streamStarted ? 1 : 0;
  d.m_wWidth = job.width;
  d.m_wHeight = job.height;
  // A new picture size means a new stream: start again at its headers.
  if (d.m_wLastWidth && d.m_wLastHeight &&
      (d.m_wLastWidth != job.width || d.m_wLastHeight != job.height))
    d.m_bInitialised = 0;
  d.m_wLastWidth = job.width;
  d.m_wLastHeight = job.height;
  return d.QMX_Decoder(static_cast<_COLOR_SPACE>(job.colorSpace), job.data, job.length, job.out,
                       job.capacity, &job.width, &job.height, static_cast<DecodeFlags>(job.flags));
}

void DecoderTable::ResetMpeg4(int channel) {
  if (!inRange(channel, 0)) return;
  for (int sub = 0; sub < kDecoderSubChannels; ++sub)
    if (CMPEG4Ipp5Dec* d = mpeg4_[index(channel, sub)]) d->m_bInitialised = 0;
}

void DecoderTable::DeleteChannel(int channel) {
  if (!inRange(channel, 0)) return;
  for (int sub = 0; sub < kDecoderSubChannels; ++sub) {
    units_[index(channel, sub)] = AccessUnit{};
    CH264Ipp5Dec::Delete(&h264_[index(channel, sub)]);
    CMPEG4Ipp5Dec::Delete(&mpeg4_[index(channel, sub)]);
  }
}

void DecoderTable::DeleteAll() {
  for (int c = 1; c <= kDecoderChannels; ++c) DeleteChannel(c);
}

int DecodeJpegPicture(DecodeJob& job) {
  return DecodeJpeg(job.colorSpace, job.data, job.length, job.out, job.capacity, &job.width,
                    &job.height, job.flags);
}

}  // namespace live
