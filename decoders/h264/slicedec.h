// Slicedec: H.264 decoding with output in the caller's colour space. The decoding
// engine is libavcodec's H.264 decoder; this class adds the packet scan, the size
// assumptions and the shared output stage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoders/output/decode_output.h"
#include "platform/export.h"

namespace slicedec {
struct Engine;
}

class ORBIS_EXPORT CH264Ipp5Dec {
 public:
  // Allocates a decoder into an empty slot: 1 (the slot then holds the decoder, or
  // stays empty when memory is short), or 0 when the slot is already taken.
  static int Create(CH264Ipp5Dec** slot);
  // Destroys the decoder in the slot and clears it: 1, or 0 for an empty slot.
  static int Delete(CH264Ipp5Dec** slot);

  CH264Ipp5Dec();
  ~CH264Ipp5Dec();
  CH264Ipp5Dec(const CH264Ipp5Dec&) = delete;
  // Copies the sizes and the owner tag. Each object keeps its own engine: two
  // objects sharing one would free it twice.
  CH264Ipp5Dec& operator=(const CH264Ipp5Dec& other);

  // Decodes one packet (from its first 00 00 00 01 start code whose NAL unit type
  // is not 30 or 31) and converts the picture into `out`. Results: 1 a picture was
  // delivered; 0 none (no start code, no complete picture yet, or it did not fit);
  // -3 a picture without size; another negative value an engine failure.
  //
  // Pictures leave in display order, one a call, each as soon as display order
  // allows. A packet holding an end-of-sequence or end-of-stream NAL unit ends the
  // stream: the pictures still held then leave one a call (such a packet alone,
  // repeated until the result is 0, collects them all).
  // *width / *height: in, the size the caller expects (0 = the last one known);
  // out, the picture's size (a 256-line picture is delivered as 240 lines).
  //
  // Without a capacity, `out` is taken to hold the converted picture of the
  // expected size (1280 x 1024 when no size is known yet); a larger picture is not
  // written.
  int QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out, uint16_t* width,
                  uint16_t* height, DecodeFlags flags);
  int QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                  size_t outCapacity, uint16_t* width, uint16_t* height, DecodeFlags flags);

  int FirstDecoder(const uint8_t* data, uint32_t len);
  int GetFrame(const uint8_t* data, uint32_t len);
  // Picture size from the stream's parameter sets: 1 with the size written (when
  // both pointers are given), else 0. The fifth output is not written.
  int GetInfo(const uint8_t* data, uint32_t len, uint16_t* width, uint16_t* height,
              uint32_t* unused);

  // Callers write m_nOwnerTag directly, so the first five members keep their places.
  int16_t m_nWidth = 0;
  int16_t m_nHeight = 0;
  int16_t m_nWidthCopy = 0;
  int16_t m_nHeightCopy = 0;
  int32_t m_nOwnerTag = 0;
  slicedec::Engine* m_pEngine = nullptr;

 private:
  int decode(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out, size_t outCapacity,
             bool capacityFromSize, uint16_t* width, uint16_t* height, uint8_t flags);
};
