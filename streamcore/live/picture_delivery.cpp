#include "streamcore/live/picture_delivery.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoders/output/decode_output.h"
#include "streamcore/live/delivery_records.h"
#include "streamcore/protocol/base/device_types.h"

namespace live {

namespace sc = streamcore;

namespace {

bool coveredFrame(const ComposeSlot& s) {
  if (s.bUserDataOnly) return true;
  if (!s.bVCoverValid) return false;
  const int32_t sub = s.nMultiSubChannel;
  if (sub < 1 || sub > 16) return false;
  const uint32_t bit = 1u << (sub - 1);
  return (s.wVCoverMask & bit) && !(s.wVLossMask & bit);
}

int colorSpaceOf(uint8_t pixelFormat) {
  switch (pixelFormat) {
    case kPixelBgr32:
      return CS_BGR32;
    case kPixelBgr24:
      return CS_BGR24;
    case kPixelI420:
      return CS_I420;
    default:
      return -1;
  }
}

}  // namespace

int PictureDelivery::Decode(ComposeSlot& s, RawImageInfoBlock& rec) {
  std::memset(&rec, 0, sizeof rec);
  const int colorSpace = colorSpaceOf(s.bPixelFormat);
  if (colorSpace < 0) return 0;
  if (!pImageBuffer_) pImageBuffer_.reset(new (std::nothrow) uint8_t[kImageBufferBytes]);
  if (!pImageBuffer_) return 0;

  const bool covered = coveredFrame(s);
  if (!covered) {
    const size_t announced = decoder_output::outputBytes(colorSpace, s.wVideoWidth, s.wVideoHeight);
    if (announced > kImageBufferBytes) return 0;
    if (s.bFieldMode == 3) s.bDeinterlace = 1;

    DecodeJob job;
    job.channel = static_cast<int>(s.dwChannel);
    job.subChannel = static_cast<int>(s.nMultiSubChannel);
    job.colorSpace = colorSpace;
    job.data = s.pVideo.get() + s.wPictureHdrOffset;
    job.length = s.dwVideoLength - s.wPictureHdrOffset;
    job.out = pImageBuffer_.get();
    job.capacity = kImageBufferBytes;
    job.width = s.wVideoWidth;
    job.height = s.wVideoHeight;
    job.streamStarted = s.bStreamStarted;
    job.pictureContinues = s.bPictureContinues != 0;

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
        result = DecoderTable::inRange(job.channel, job.subChannel) ? decoders_.DecodeH264(job) : 0;
      } else if (s.bStreamFormat == kStreamMpeg4) {
        result =
            DecoderTable::inRange(job.channel, job.subChannel) ? decoders_.DecodeMpeg4(job) : 0;
      } else {
        result = 1;  // no decoder: the buffer goes out unchanged
      }
    }
    if (result != 1) return result;
    s.wVideoWidth = job.width;
    s.wVideoHeight = job.height;
  }

  // Picture selection: device type 31 sends four cameras in one picture.
  uint8_t* image = pImageBuffer_.get();
  int width = s.wVideoWidth, height = s.wVideoHeight;
  const uint32_t quadrant = s.dwExtraValue;
  if (s.wWebServer == sc::kDeviceTypeQuadView && quadrant >= 1 && quadrant <= 4) {
    if (!pCropBuffer_) pCropBuffer_.reset(new (std::nothrow) uint8_t[kImageBufferBytes]);
    if (!pCropBuffer_) return 0;
    image = pCropBuffer_.get();
    const int w = s.wVideoWidth, h = s.wVideoHeight;
    const bool left = quadrant == 1 || quadrant == 3;
    const int firstColumn = left ? 4 : w / 2 + 12;
    const int columns = left ? w / 2 + 4 : w / 2 - 12;
    const int firstRow = (quadrant <= 2) ? h / 2 : 0;  // rows are stored bottom-up
    const int rows = h / 2;
    width = height = 0;
    if (s.bPixelFormat == kPixelBgr24 && !covered && columns > 0 && rows > 0 &&
        firstColumn + columns <= w) {
      const uint8_t* src = pImageBuffer_.get();
      for (int y = 0; y < rows; ++y)
        std::memcpy(image + static_cast<size_t>(y) * columns * 3,
                    src + (static_cast<size_t>(firstRow + y) * w + firstColumn) * 3,
                    static_cast<size_t>(columns) * 3);
      width = columns;
      height = rows;
    } else if (s.bPixelFormat == kPixelBgr24 && covered && columns > 0 && rows > 0) {
      width = columns;
      height = rows;
    }
  }
  if (covered) std::memset(image, 0, kImageBufferBytes);

  s.bResolution = ResolutionCode(s.wVideoWidth, s.wVideoHeight, s.bResolution);
  rec.pImage = image;
  rec.nWidth = width;
  rec.nHeight = height;
  rec.ftFrameRate = std::min(s.ftFrameRate, 30.0f);
  rec.ftStreamFrameRate =
      std::min(CutModeFrameRate(s.ftImgTC_FrameRate, s.nDevcmdCutMode, s.wWebServer), 30.0f);
  rec.nBitRate = static_cast<int32_t>(s.ftImgTC_BitRate);
  rec.bAlarmFlag = s.bStatusMaskBValid;
  rec.bMotionFlag = s.bStatusMaskAValid;
  rec.bMicrophoneFlag = s.bMicrophoneValid;
  rec.bDeviceTimeValid = s.bDeviceTimeValid;
  rec.bVideoSystem = s.bVideoSystem;
  rec.bResolutionCode = s.bResolution;
  rec.bQuality = s.bQuality;
  rec.bStreamKind = s.bStreamKind;
  rec.bVcoverFlag = s.bVCoverValid;
  rec.bRecordFlag = s.bRecordValid;
  rec.bVlossFlag = s.bVLossValid;
  rec.bItem0F05Flag = s.bText0F05Valid;
  rec.bItem0F04Flag = s.bText0F04Valid;
  rec.bItem0F08Flag = s.bText0F08Valid;
  rec.bStatusByte = s.bStatusByte;
  rec.bStatusByte2 = s.bStatusByte2;
  rec.bStreamFlag = s.bStreamFlag;
  static_assert(sizeof rec.adwChannelList == sizeof s.baChannelList);
  std::memcpy(rec.adwChannelList, s.baChannelList, sizeof rec.adwChannelList);
  rec.wAlarmMask = s.wStatusMaskB;
  rec.wMotionMask = s.wStatusMaskA;
  rec.wMicrophoneMask = s.wMicrophoneMask;
  rec.wVcoverMask = s.wVCoverMask;
  rec.wRecordMask = s.wRecordMask;
  rec.wVlossMask = s.wVLossMask;
  rec.stDeviceTime = s.stDeviceTime;
  if (s.bText0F05Valid) std::memcpy(rec.chItem0F05, s.chText0F05, sizeof rec.chItem0F05 - 1);
  if (s.bText0F04Valid) std::memcpy(rec.chItem0F04, s.chText0F04, sizeof rec.chItem0F04 - 1);
  if (s.bText0F08Valid) std::memcpy(rec.chItem0F08, s.chText0F08, sizeof rec.chItem0F08 - 1);
  std::memcpy(rec.chItem0F03, s.chText0F03, sizeof rec.chItem0F03 - 1);
  rec.dwTimeStamp = s.dwImageTimeStamp;
  rec.nDevcmdSubChannel = s.wWebServer == sc::kDeviceTypeSingleStream ? 0 : s.nMultiSubChannel;
  rec.nDevcmdCutMode = s.nDevcmdCutMode;
  static_assert(sizeof s.baChannelListBlock >= sizeof rec.abChannelRecords);
  std::memcpy(rec.abChannelRecords, s.baChannelListBlock, sizeof rec.abChannelRecords);
  static_assert(sizeof s.baSecondTimeBlock >= sizeof rec.abChannelTail);
  std::memcpy(rec.abChannelTail, s.baSecondTimeBlock, sizeof rec.abChannelTail);
  return 1;
}

}  // namespace live
