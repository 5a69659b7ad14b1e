// Decoding a video frame for delivery: the channel's decoder writes into the
// shared image buffer, device type 31 may cut one quarter out of it, and the
// picture's record is built from the slot.
#pragma once

#include <cstdint>
#include <memory>

#include "streamcore/live/compose_ring.h"
#include "streamcore/live/decoder_table.h"
#include "streamcore/streamcore.h"

namespace live {

// Exactly 1280 x 1024 pixels at 24 bits.
inline constexpr uint32_t kImageBufferBytes = 0x3C0000;

class PictureDelivery {
 public:
  PictureDelivery() = default;
  PictureDelivery(const PictureDelivery&) = delete;
  PictureDelivery& operator=(const PictureDelivery&) = delete;

  // Decodes the slot's frame (a covered or marker frame gives a black picture)
  // and fills `record`, whose image points into a buffer of ours until the next
  // call. 1, or the decoder's result (0 or negative) when there is no picture.
  int Decode(ComposeSlot& slot, RawImageInfoBlock& record);

  // Restarts the channel's MPEG-4 decoders at the next stream headers.
  void ResetMpeg4(int channel) { decoders_.ResetMpeg4(channel); }
  void DeleteChannelDecoders(int channel) { decoders_.DeleteChannel(channel); }
  void DeleteAllDecoders() { decoders_.DeleteAll(); }

 private:
  DecoderTable decoders_;
  std::unique_ptr<uint8_t[]> pImageBuffer_;
  std::unique_ptr<uint8_t[]> pCropBuffer_;
};

}  // namespace live
