// Decoding a video frame for delivery: the channel's decoder writes into the
// shared image buffer, device type 31 may cut one quarter out of it, and the
// caller's GetRawImage callback receives the picture.
#include <algorithm>
#include <cstring>
#include <new>

#include "decoders/output/decode_output.h"
#include "streamcore/live/delivery_records.h"
#include "streamcore/live/dvr_live.h"

using namespace live;

namespace {

constexpr uint8_t kStreamMpeg4 = 0, kStreamMjpeg = 1, kStreamH264 = 2;
constexpr uint16_t kQuadDeviceType = 31;
constexpr uint16_t kNoSubChannelType = 54;

bool coveredFrame(const ComposeSlot& s) {
  if (s.dwMarkerFrame) return true;
  if (!s.stream.bVcover) return false;
  const uint32_t sub = s.dwSubChannel;
  if (sub < 1 || sub > 16) return false;
  const uint32_t bit = 1u << (sub - 1);
  return (s.stream.wVcoverMask & bit) && !(s.stream.wVlossMask & bit);
}

int colorSpaceOf(uint8_t pixelFormat) {
  switch (pixelFormat) {
    case 0:
      return CS_BGR32;
    case 1:
      return CS_BGR24;
    case 2:
      return CS_I420;
    default:
      return -1;
  }
}

}  // namespace

int CDVRLive::QMX_GetRawImage(ComposeSlot& s) {
  RawImageInfoBlock rec;
  std::memset(&rec, 0, sizeof rec);
  const int colorSpace = colorSpaceOf(s.bPixelFormat);
  if (colorSpace < 0) return 0;
  if (!m_pImageBuffer) m_pImageBuffer.reset(new (std::nothrow) uint8_t[kImageBufferBytes]);
  if (!m_pImageBuffer) return 0;

  const bool covered = coveredFrame(s);
  if (!covered) {
    const size_t announced = decoder_output::outputBytes(colorSpace, s.wWidth, s.wHeight);
    if (announced > kImageBufferBytes) return 0;
    if (s.dwFieldMode == 3) s.bDeinterlace = 1;

    DecodeJob job;
    job.channel = static_cast<int>(s.dwChannel);
    job.subChannel = static_cast<int>(s.dwSubChannel);
    job.colorSpace = colorSpace;
    job.data = s.pVideo.get() + s.wPayloadOffset;
    job.length = s.dwVideoLength - s.wPayloadOffset;
    job.out = m_pImageBuffer.get();
    job.capacity = kImageBufferBytes;
    job.width = s.wWidth;
    job.height = s.wHeight;
    job.streamStarted = s.bStreamStarted;

    int result;
    if (s.bStreamFormat == kStreamMjpeg) {
      job.flags = static_cast<uint8_t>((s.bDeinterlace ? DECODE_DEINTERLACE : 0) |
                                       (s.bDecodeOption ? 0x02 : 0) |
                                       (s.bImageFlip ? DECODE_ROTATE_180 : 0));
      result = DecodeJpegPicture(job);
    } else {
      const bool twoFields = s.nIsNeedCompose2Field == 1;
      job.flags = static_cast<uint8_t>(
          ((s.bDeinterlace || twoFields) ? DECODE_DEINTERLACE : 0) | (s.bDecodeOption ? 0x02 : 0) |
          (twoFields ? DECODE_WEAVE_FIELDS : 0) | (s.bImageFlip ? DECODE_ROTATE_180 : 0));
      if (s.bStreamFormat == kStreamH264) {
        result =
            DecoderTable::inRange(job.channel, job.subChannel) ? m_Decoders.DecodeH264(job) : 0;
      } else if (s.bStreamFormat == kStreamMpeg4) {
        result =
            DecoderTable::inRange(job.channel, job.subChannel) ? m_Decoders.DecodeMpeg4(job) : 0;
      } else {
        result = 1;  // no decoder: the buffer goes out unchanged
      }
    }
    if (result != 1) return result;
    s.wWidth = job.width;
    s.wHeight = job.height;
  }

  // Picture selection: device type 31 sends four cameras in one picture.
  uint8_t* image = m_pImageBuffer.get();
  int width = s.wWidth, height = s.wHeight;
  const uint32_t quadrant = s.dwExtraValue;
  if (s.wWebServer == kQuadDeviceType && quadrant >= 1 && quadrant <= 4) {
    if (!m_pCropBuffer) m_pCropBuffer.reset(new (std::nothrow) uint8_t[kImageBufferBytes]);
    if (!m_pCropBuffer) return 0;
    image = m_pCropBuffer.get();
    const int w = s.wWidth, h = s.wHeight;
    const bool left = quadrant == 1 || quadrant == 3;
    const int firstColumn = left ? 4 : w / 2 + 12;
    const int columns = left ? w / 2 + 4 : w / 2 - 12;
    const int firstRow = (quadrant <= 2) ? h / 2 : 0;  // rows are stored bottom-up
    const int rows = h / 2;
    width = height = 0;
    if (s.bPixelFormat == 1 && !covered && columns > 0 && rows > 0 && firstColumn + columns <= w) {
      const uint8_t* src = m_pImageBuffer.get();
      for (int y = 0; y < rows; ++y)
        std::memcpy(image + static_cast<size_t>(y) * columns * 3,
                    src + (static_cast<size_t>(firstRow + y) * w + firstColumn) * 3,
                    static_cast<size_t>(columns) * 3);
      width = columns;
      height = rows;
    } else if (s.bPixelFormat == 1 && covered && columns > 0 && rows > 0) {
      width = columns;
      height = rows;
    }
  }
  if (covered) std::memset(image, 0, kImageBufferBytes);

  s.bResolution = ResolutionCode(s.wWidth, s.wHeight, s.bResolution);
  const StreamState& st = s.stream;
  rec.pImage = image;
  rec.nWidth = width;
  rec.nHeight = height;
  rec.ftFrameRate = std::min(s.ftFrameRate, 30.0f);
  rec.ftStreamFrameRate =
      std::min(CutModeFrameRate(s.ftImgTC_FrameRate, s.nDevcmdCutMode, s.wWebServer), 30.0f);
  rec.nBitRate = static_cast<int32_t>(s.ftImgTC_BitRate);
  rec.bAlarmFlag = st.bAlarm;
  rec.bMotionFlag = st.bMotion;
  rec.bMicrophoneFlag = st.bMicrophone;
  rec.bDeviceTimeValid = s.bDeviceTimeValid;
  rec.bVideoSystem = s.bVideoSystem;
  rec.bResolutionCode = s.bResolution;
  rec.bQuality = s.bQuality;
  rec.bStreamKind = st.bStreamKind;
  rec.bVcoverFlag = st.bVcover;
  rec.bRecordFlag = st.bRecord;
  rec.bVlossFlag = st.bVloss;
  rec.bItem0F05Flag = st.bItem0F05;
  rec.bItem0F04Flag = st.bItem0F04;
  rec.bItem0F08Flag = st.bItem0F08;
  rec.bStatusByte = st.bStatusByte;
  rec.bStatusByte2 = st.bStatusByte2;
  rec.bStreamFlag = st.bStreamFlag;
  std::memcpy(rec.adwChannelList, st.adwChannelList, sizeof rec.adwChannelList);
  rec.wAlarmMask = st.wAlarmMask;
  rec.wMotionMask = st.wMotionMask;
  rec.wMicrophoneMask = st.wMicrophoneMask;
  rec.wVcoverMask = st.wVcoverMask;
  rec.wRecordMask = st.wRecordMask;
  rec.wVlossMask = st.wVlossMask;
  rec.stDeviceTime = s.stDeviceTime;
  if (st.bItem0F05) std::memcpy(rec.chItem0F05, st.chItem0F05, sizeof rec.chItem0F05 - 1);
  if (st.bItem0F04) std::memcpy(rec.chItem0F04, st.chItem0F04, sizeof rec.chItem0F04 - 1);
  if (st.bItem0F08) std::memcpy(rec.chItem0F08, st.chItem0F08, sizeof rec.chItem0F08 - 1);
  std::memcpy(rec.chItem0F03, st.chItem0F03, sizeof rec.chItem0F03 - 1);
  rec.dwTimeStamp = s.dwVideoTimeStamp;
  rec.nDevcmdSubChannel =
      s.wWebServer == kNoSubChannelType ? 0 : static_cast<int32_t>(s.dwSubChannel);
  rec.nDevcmdCutMode = static_cast<int32_t>(s.nDevcmdCutMode);
  std::memcpy(rec.abChannelRecords, st.abChannelRecords, sizeof rec.abChannelRecords);
  std::memcpy(rec.abChannelTail, st.abChannelTail, sizeof rec.abChannelTail);

  const QMX_CALLBACKS& cb = s.callbacks;
  if (cb.pfnGetRawImage) {
    std::lock_guard guard(m_CallbackLock);
    cb.pfnGetRawImage(static_cast<unsigned char>(s.dwChannel), reinterpret_cast<long>(&rec),
                      cb.dwUserData);
  }
  return 1;
}
