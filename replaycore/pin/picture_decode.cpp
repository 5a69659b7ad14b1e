/*
 * Turns one ring slot into a BGR picture in a buffer the object owns. A call settles the picture
 * size, makes the buffer fit, packs the options into flag bits and hands the payload to the
 * decoder for the frame kind. The MPEG-4 and H.264 decoders are created on first need and live
 * across calls, because predicted frames build on what was decoded before; JPEG keeps nothing. The
 * size those two report is remembered and can widen the buffer on the next call.
 */
#include "replaycore/pin/picture_decode.h"

#include <new>

#include "decoders/h264/slicedec.h"
#include "decoders/jpeg/jpeg_decode.h"
#include "decoders/mpeg4/visualdec.h"
#include "platform/log/log.h"
#include "replaycore/file/record_layout.h"
#include "replaycore/pin/pin_frame.h"

namespace replaycore {
namespace {

// Applied both to frame header sizes and to sizes a decoder reports; capping each side also bounds
// the byte counts multiplied out from them.
bool sane(int width, int height) {
  return width > 0 && height > 0 && width <= static_cast<int>(kMaxPictureSide) &&
         height <= static_cast<int>(kMaxPictureSide);
}

}  // namespace

PictureDecoder::~PictureDecoder() {
  deleteAll();
}

// Delete gets the pointer's address because decoding tests the pointer for null to decide whether
// to create a new decoder.
void PictureDecoder::resetMpeg4() {
  CMPEG4Ipp5Dec::Delete(&mpeg4_);
}

void PictureDecoder::deleteAll() {
  CMPEG4Ipp5Dec::Delete(&mpeg4_);
  CH264Ipp5Dec::Delete(&h264_);
}

bool PictureDecoder::ensurePicture(int width, int height, int bytesPerPixel) {
  // Room for the larger of the frame's own size and one a decoder reported,
  // so a stream whose headers understate its pictures still fits next time.
  const size_t need =
      static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bytesPerPixel);
  const size_t seen = static_cast<size_t>(seenWidth_) * static_cast<size_t>(seenHeight_) *
                      static_cast<size_t>(bytesPerPixel);
  // A 352x240 frame at 3 bytes needs 253,440 bytes; after a decoder reported 704x480 the buffer
  // gets 1,013,760, while width_ and height_ still say 352x240.
  const size_t want = need > seen ? need : seen;
  if (width != width_ || height != height_ || bytesPerPixel != bytesPerPixel_ ||
      picture_.size() < want) {
    try {
      // The swap replaces the storage, so a picture pointer handed out earlier is dead from here
      // on; the new buffer starts as zeros.
      if (picture_.size() != want) std::vector<uint8_t>(want).swap(picture_);
    } catch (const std::bad_alloc&) {
      // Frees the old picture too and clears the size, so the next call cannot match the stored
      // size and tries the allocation again.
      std::vector<uint8_t>().swap(picture_);
      width_ = height_ = 0;
      return false;
    }
    width_ = width;
    height_ = height;
    bytesPerPixel_ = bytesPerPixel;
  }
  return true;
}

int PictureDecoder::decode(const PinFrameSlot& slot, const DecodeRequest& request,
                           DecodedPicture& out) {
  // Cleared before any check, so each return of 0 leaves the caller with null pixels instead of
  // the previous picture.
  out = DecodedPicture{};
  const uint8_t kind = slot.frameKind;
  if (request.videoOff) {
    // Frames passed over while video is off would leave gaps in what the decoder predicts from, so
    // it is dropped and a new one is created when video returns.
    if (kind == kKindMpeg4 || kind == kKindMpeg4Family1) CMPEG4Ipp5Dec::Delete(&mpeg4_);
    if (kind == kKindH264) CH264Ipp5Dec::Delete(&h264_);
    return 0;
  }
  if (!isVideoFrameKind(kind)) return 0;

  int width = slot.width, height = slot.height;
  if (!sane(width, height)) {
    // A size missing from the frame header: a JPEG says its own, other
    // streams keep the last one a decoder reported.
    uint16_t w = 0, h = 0;
    if (kind == kKindJpeg && slot.payloadOffset < slot.payloadLength)
      jpegdec::DecodeJpegRaw(jpegdec::kJpegOutBgr24, slot.payload.data() + slot.payloadOffset,
                             slot.payloadLength - slot.payloadOffset, nullptr, 0, &w, &h);
    // Each side falls back separately. With no size in the JPEG and none reported earlier both
    // stay 0, and the frame gives no picture.
    width = w ? w : seenWidth_;
    height = h ? h : seenHeight_;
    if (!sane(width, height)) return 0;
  }
  const int bytesPerPixel = request.bgr24 ? 3 : 4;
  if (!ensurePicture(width, height, bytesPerPixel)) return 0;

  uint8_t flags = 0;
  if (request.options[0] == 1) flags |= DECODE_DEINTERLACE;
  if (request.options[1] == 1) flags |= 0x02;
  if (slot.twoFields == 1) flags |= DECODE_WEAVE_FIELDS;
  if (request.options[2] == 1) flags |= DECODE_ROTATE_180;
  const int cs = request.bgr24 ? CS_BGR24 : CS_BGR32;

  switch (kind) {
    case kKindMpeg4:
    case kKindMpeg4Family1:
      return decodeMpeg4(slot, request, flags, cs, out);
    case kKindJpeg:
      return decodeJpeg(slot, flags, cs, out);
    case kKindH264:
      return decodeH264(slot, flags, cs, out);
    default:
      return 0;
  }
}

int PictureDecoder::decodeMpeg4(const PinFrameSlot& slot, const DecodeRequest& request,
                                uint8_t flags, int cs, DecodedPicture& out) {
  // A fresh start of the recording, or of its pictures behind damage, gets a
  // fresh decoder.
  if (slot.entry == 1 || slot.freshDecoder) CMPEG4Ipp5Dec::Delete(&mpeg4_);
  if (!mpeg4_) CMPEG4Ipp5Dec::Create(&mpeg4_);
  if (!mpeg4_) return 0;
  CMPEG4Ipp5Dec& d = *mpeg4_;
  // Set for every frame, since one decoder object serves both MPEG-4 kinds and would otherwise
  // keep the previous frame's mode.
  d.m_bPFromLastI = slot.frameKind == kKindMpeg4Family1 ? 1 : 0;
  d.m_wWidth = static_cast<uint16_t>(width_);
  d.m_wHeight = static_cast<uint16_t>(height_);
  // A last size of 0 means no frame has set it yet. A change, say from 352x240 to 704x480, clears
  // m_bInitialised before the new frame is decoded.
  if (d.m_wLastWidth && d.m_wLastHeight && (d.m_wLastWidth != width_ || d.m_wLastHeight != height_))
    d.m_bInitialised = 0;
  d.m_wLastWidth = static_cast<uint16_t>(width_);
  d.m_wLastHeight = static_cast<uint16_t>(height_);

  // Backward play of a family-1 stream: the key frame the predicted frame
  // refers to goes through the decoder first.
  if (request.backward && request.speed <= 2 && slot.referenceState == 2) {
    if (slot.referenceLength == 0 || slot.reference.size() < slot.referenceLength) return 0;
    // The frame's own payload offset is used for the key frame as well, unless it lies outside it:
    // offset 40 in a 30-byte reference starts at 0 and keeps the unsigned subtraction below from
    // wrapping.
    const uint32_t offset = slot.payloadOffset < slot.referenceLength ? slot.payloadOffset : 0;
    uint16_t w = 0, h = 0;
    // The key frame is decoded only for the state it leaves in the decoder. Its pixels go into the
    // same buffer and the wanted frame is decoded over them, and its size is dropped. If it fails,
    // the predicted frame is not tried.
    if (d.QMX_Decoder(CS_BGR24, slot.reference.data() + offset, slot.referenceLength - offset,
                      picture_.data(), picture_.size(), &w, &h, DECODE_NONE) != 1)
      return 0;
  }
  if (slot.payloadOffset >= slot.payloadLength) return 0;
  uint16_t w = 0, h = 0;
  const int result =
      d.QMX_Decoder(static_cast<_COLOR_SPACE>(cs), slot.payload.data() + slot.payloadOffset,
                    slot.payloadLength - slot.payloadOffset, picture_.data(), picture_.size(), &w,
                    &h, static_cast<DecodeFlags>(flags));
  // Recorded before the result is looked at, so a frame that failed because the buffer was too
  // small still gets the next one enough room.
  if (sane(w, h) && (w != width_ || h != height_)) {
    seenWidth_ = w;
    seenHeight_ = h;
  }
  if (result != 1) {
    platform::trace("QMXPB: MPEG4 decoder error is %d\n", result);
    return 0;
  }
  out = {picture_.data(), w, h};
  return 1;
}

int PictureDecoder::decodeH264(const PinFrameSlot& slot, uint8_t flags, int cs,
                               DecodedPicture& out) {
  if (slot.entry == 1 || slot.freshDecoder) CH264Ipp5Dec::Delete(&h264_);
  if (!h264_) CH264Ipp5Dec::Create(&h264_);
  if (!h264_) return 0;
  if (slot.payloadOffset >= slot.payloadLength) return 0;
  // Starts from the buffer's size, not from 0 as in the other decoders, so this is what stands if
  // the decoder leaves the two values untouched.
  uint16_t w = static_cast<uint16_t>(width_), h = static_cast<uint16_t>(height_);
  const int result =
      h264_->QMX_Decoder(static_cast<_COLOR_SPACE>(cs), slot.payload.data() + slot.payloadOffset,
                         slot.payloadLength - slot.payloadOffset, picture_.data(), picture_.size(),
                         &w, &h, static_cast<DecodeFlags>(flags));
  if (sane(w, h) && (w != width_ || h != height_)) {
    seenWidth_ = w;
    seenHeight_ = h;
  }
  if (result != 1) {
    platform::trace("QMXPB: H264 decoder error is %d\n", result);
    return 0;
  }
  out = {picture_.data(), w, h};
  return 1;
}

// Unlike the other two, this returns 1 even when decoding failed, once there is a payload to
// decode. The picture then carries the buffer's size and whatever the buffer holds: rows decoded
// so far, an earlier picture, or zeros after a new allocation.
int PictureDecoder::decodeJpeg(const PinFrameSlot& slot, uint8_t flags, int cs,
                               DecodedPicture& out) {
  if (slot.payloadOffset >= slot.payloadLength) return 0;
  const uint8_t* data = slot.payload.data() + slot.payloadOffset;
  const uint32_t length = slot.payloadLength - slot.payloadOffset;
  uint16_t w = 0, h = 0;
  int result =
      jpegdec::DecodeJpeg(cs, data, length, picture_.data(), picture_.size(), &w, &h, flags);
  if (result != 1 && sane(w, h) && (w != width_ || h != height_)) {
    // The header understated the picture: JPEG decoding keeps no state, so the
    // same picture can be decoded again into a buffer of its own size.
    if (ensurePicture(w, h, bytesPerPixel_))
      result =
          jpegdec::DecodeJpeg(cs, data, length, picture_.data(), picture_.size(), &w, &h, flags);
  }
  if (result < 1) platform::trace("QMXPB: JPEG decoder error is %d\n", result);
  // The picture goes out in any case: a damaged JPEG shows what the buffer holds.
  if (result == 1 && sane(w, h)) {
    out = {picture_.data(), w, h};
  } else {
    out = {picture_.data(), width_, height_};
  }
  return 1;
}

}  // namespace replaycore
