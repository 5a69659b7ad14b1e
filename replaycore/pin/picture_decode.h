// A video pin's decoders and picture buffer: one frame of the ring becomes a
// 24- or 32-bit BGR picture through Visualdec (MPEG-4), the JPEG decoder or
// Slicedec (H.264).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CMPEG4Ipp5Dec;
class CH264Ipp5Dec;

namespace replaycore {

struct PinFrameSlot;

// What the pin's controls say about decoding one frame.
struct DecodeRequest {
  bool videoOff = false;
  bool bgr24 = true;        // picture format 1; else 32-bit pixels
  uint8_t options[3] = {};  // picture options 1-3 (deinterlace, bit 0x02, rotate)
  bool backward = false;
  uint8_t speed = 0;
};

// The decoded picture, or none.
struct DecodedPicture {
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
};

class PictureDecoder {
 public:
  PictureDecoder() = default;
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  // Decodes the slot's frame. Returns 1 with a picture, 0 without one (a
  // decoder failure, video off, or a kind without pictures); the picture
  // stays valid until the next call.
  int decode(const PinFrameSlot& slot, const DecodeRequest& request, DecodedPicture& out);

  // Drops the MPEG-4 decoder (and the JPEG state, which is per thread).
  void resetMpeg4();
  void deleteAll();

 private:
  bool ensurePicture(int width, int height, int bytesPerPixel);
  int decodeMpeg4(const PinFrameSlot& slot, const DecodeRequest& request, uint8_t flags, int cs,
                  DecodedPicture& out);
  int decodeH264(const PinFrameSlot& slot, uint8_t flags, int cs, DecodedPicture& out);
  int decodeJpeg(const PinFrameSlot& slot, uint8_t flags, int cs, DecodedPicture& out);

  CMPEG4Ipp5Dec* mpeg4_ = nullptr;
  CH264Ipp5Dec* h264_ = nullptr;
  std::vector<uint8_t> picture_;
  int width_ = 0;
  int height_ = 0;
  int bytesPerPixel_ = 3;
  // A size a decoder reported beyond the frame header's: later frames get room.
  int seenWidth_ = 0;
  int seenHeight_ = 0;
};

}  // namespace replaycore
