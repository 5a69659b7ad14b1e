// Visualdec: MPEG-4 visual (and H.263 short header) decoder with output in the
// caller's colour space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoders/output/decode_output.h"
#include "platform/export.h"

namespace visualdec {
struct Mpeg4DecState;
}

class ORBIS_EXPORT CMPEG4Ipp5Dec {
 public:
  // Allocates a decoder into an empty slot: 1, or 0 when the slot is taken or
  // memory is short.
  static int Create(CMPEG4Ipp5Dec** pp);
  // Destroys the decoder in the slot and clears it: 1, or 0 for an empty slot.
  static int Delete(CMPEG4Ipp5Dec** pp);

  CMPEG4Ipp5Dec();
  ~CMPEG4Ipp5Dec();
  CMPEG4Ipp5Dec(const CMPEG4Ipp5Dec&) = delete;
  CMPEG4Ipp5Dec& operator=(const CMPEG4Ipp5Dec&) = delete;

  // Decodes one packet and converts the current picture into `out`, which must
  // hold the whole converted picture. Returns 1 when a picture was delivered.
  int QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                  uint16_t* pWidth, uint16_t* pHeight, DecodeFlags flags);
  // The same with the capacity of `out` in bytes: a picture that does not fit is
  // not written and the result is 0.
  int QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                  size_t outCapacity, uint16_t* pWidth, uint16_t* pHeight, DecodeFlags flags);

  int FirstDecoder(const uint8_t* data, uint32_t len);
  int GetFrame(const uint8_t* data, uint32_t len);
  // Size probe: 1 with the layer's size written, 0 (nothing written) otherwise.
  int GetRes(const uint8_t* data, uint32_t len, uint16_t* width, uint16_t* height);

  int32_t m_nOwnerTag;
  // 1 (the default): a P picture that follows a P picture predicts from the
  // group's last I picture, overwriting the previous P picture. B pictures still
  // predict from the two pictures the references hold (decoded I, P or S pictures,
  // never a B picture), and the P picture that ends a B run predicts from that
  // run's future reference, so fixed B patterns decode as with 0.
  uint8_t m_bPFromLastI;
  uint8_t m_bInitialised;
  visualdec::Mpeg4DecState* m_pState;
  uint16_t m_wWidth;
  uint16_t m_wHeight;
  uint16_t m_wLastWidth;
  uint16_t m_wLastHeight;
  uint8_t* m_pYBuf;
  int32_t m_nYBufSize;
  uint8_t* m_pCbBuf;
  int32_t m_nCbBufSize;
  uint8_t* m_pCrBuf;
  int32_t m_nCrBufSize;

 private:
  int decode(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out, size_t outCapacity,
             uint16_t* pWidth, uint16_t* pHeight, uint8_t flags);
  bool growBuffer(uint8_t** buf, int32_t* size, size_t need);
};
