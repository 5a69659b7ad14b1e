#include "decoders/mpeg4/visualdec.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_decode.h"

using visualdec::Mpeg4DecState;

int CMPEG4Ipp5Dec::Create(CMPEG4Ipp5Dec** pp) {
  if (!pp || *pp) return 0;
  auto* dec = new (std::nothrow) CMPEG4Ipp5Dec();
  if (!dec) return 0;
  if (!dec->m_pState) {
    delete dec;
    return 0;
  }
  *pp = dec;
  return 1;
}

int CMPEG4Ipp5Dec::Delete(CMPEG4Ipp5Dec** pp) {
  if (!pp || !*pp) return 0;
  delete *pp;
  *pp = nullptr;
  return 1;
}

CMPEG4Ipp5Dec::CMPEG4Ipp5Dec()
    : m_nOwnerTag(0),
      m_bPFromLastI(1),
      m_bInitialised(0),
      m_pState(new (std::nothrow) Mpeg4DecState()),
      m_wWidth(0),
      m_wHeight(0),
      m_wLastWidth(0),
      m_wLastHeight(0),
      m_pYBuf(nullptr),
      m_nYBufSize(0),
      m_pCbBuf(nullptr),
      m_nCbBufSize(0),
      m_pCrBuf(nullptr),
      m_nCrBufSize(0) {}

CMPEG4Ipp5Dec::~CMPEG4Ipp5Dec() {
  if (m_pState) visualdec::Mpeg4FreeFrames(m_pState);
  delete m_pState;
  std::free(m_pYBuf);
  std::free(m_pCbBuf);
  std::free(m_pCrBuf);
}

int CMPEG4Ipp5Dec::FirstDecoder(const uint8_t* data, uint32_t len) {
  if (!data || !m_pState) return 0;
  Mpeg4DecState* s = m_pState;
  visualdec::Mpeg4FreeFrames(s);
  s->encoder_id = 0;
  s->divx_old = 0;
  s->p_from_i = m_bPFromLastI;
  visualdec::Mpeg4LoadPacket(s, data, len);
  if (visualdec::Mpeg4ScanStreamHeaders(s, false) != visualdec::kOk) return 0;
  if (visualdec::Mpeg4AllocFrames(s) != 0) {
    visualdec::Mpeg4FreeFrames(s);
    return 0;
  }
  const size_t offset = static_cast<size_t>(s->bs_ptr - s->bs_start);
  // The rest of the packet lives in the state's copy, which GetFrame replaces.
  std::vector<uint8_t> rest(s->bs_start + offset, s->bs_start + s->bs_len);
  visualdec::Mpeg4GetFrame(s, rest.data(), static_cast<uint32_t>(rest.size()));
  return 1;
}

int CMPEG4Ipp5Dec::GetFrame(const uint8_t* data, uint32_t len) {
  if (!data || !m_pState) return 0;
  return visualdec::Mpeg4GetFrame(m_pState, data, len);
}

int CMPEG4Ipp5Dec::GetRes(const uint8_t* data, uint32_t len, uint16_t* width, uint16_t* height) {
  if (!data || !m_pState) return 0;
  Mpeg4DecState* s = m_pState;
  s->encoder_id = 0;
  s->divx_old = 0;
  // The probe works on a scratch state so that a decoder in use keeps its layer.
  auto probe = std::make_unique<Mpeg4DecState>();
  visualdec::Mpeg4LoadPacket(probe.get(), data, len);
  if (visualdec::Mpeg4ScanStreamHeaders(probe.get(), true) != visualdec::kOk) return 0;
  if (width) *width = static_cast<uint16_t>(probe->video_object_layer_width);
  if (height) *height = static_cast<uint16_t>(probe->video_object_layer_height);
  return 1;
}

bool CMPEG4Ipp5Dec::growBuffer(uint8_t** buf, int32_t* size, size_t need) {
  if (need <= static_cast<size_t>(*size)) return true;
  if (need > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  auto* grown = static_cast<uint8_t*>(std::malloc(need));
  if (!grown) return false;
  std::free(*buf);
  *buf = grown;
  *size = static_cast<int32_t>(need);
  return true;
}

int CMPEG4Ipp5Dec::decode(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                          size_t outCapacity, uint16_t* pWidth, uint16_t* pHeight, uint8_t flags) {
  if (!m_pState) return 0;
  if (!m_bInitialised) {
    if (!FirstDecoder(data, len)) return 0;
    m_bInitialised = 1;
  } else if (!GetFrame(data, len)) {
    return 0;
  }
  Mpeg4DecState* s = m_pState;
  if (!s->picture_decoded || !s->frame_out) return 0;
  const int width = s->video_object_layer_width;
  const int height = s->video_object_layer_height;
  const int deliveredHeight = decoder_output::deliveredHeight(height);
  if (pWidth) *pWidth = static_cast<uint16_t>(width);
  if (pHeight) *pHeight = static_cast<uint16_t>(deliveredHeight);

  // A colour space outside the table is decoded and sized, never converted.
  if (!decoder_output::writesOutput(cs)) return 1;
  const visualdec::Mpeg4FrameBuf& f = *s->frame_out;
  const size_t lumaNeed = static_cast<size_t>(f.y_step) * height;
  const size_t chromaNeed = static_cast<size_t>(f.cb_step) * ((height + 1) / 2);
  if (!growBuffer(&m_pYBuf, &m_nYBufSize, lumaNeed) ||
      !growBuffer(&m_pCbBuf, &m_nCbBufSize, chromaNeed) ||
      !growBuffer(&m_pCrBuf, &m_nCrBufSize, chromaNeed))
    return 0;

  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  if (flags & DECODE_WEAVE_FIELDS) {
    WeaveFields(cs, f.y, f.y_step, f.cb, f.cb_step, f.cr, f.cr_step, m_pYBuf, f.y_step, m_pCbBuf,
                f.cb_step, m_pCrBuf, f.cr_step, width, height);
    // Sizes that do not split into whole fields leave lines (and for an odd width a
    // chroma column) that no field fills: deliver them black and grey as the shared
    // output stage does, never the previous picture's samples.
    for (int r = height / 2 * 2; r < height; ++r)
      std::memset(m_pYBuf + static_cast<size_t>(r) * f.y_step, 0, width);
    const int wovenChroma = height / 4 * 2;
    for (int r = 0; r < chromaHeight; ++r) {
      const int from = r < wovenChroma ? width / 2 : 0;
      if (from >= chromaWidth) continue;
      std::memset(m_pCbBuf + static_cast<size_t>(r) * f.cb_step + from, 128, chromaWidth - from);
      std::memset(m_pCrBuf + static_cast<size_t>(r) * f.cr_step + from, 128, chromaWidth - from);
    }
  } else {
    for (int r = 0; r < height; ++r)
      std::memcpy(m_pYBuf + static_cast<size_t>(r) * f.y_step, f.y + r * f.y_step, width);
    for (int r = 0; r < chromaHeight; ++r) {
      std::memcpy(m_pCbBuf + static_cast<size_t>(r) * f.cb_step, f.cb + r * f.cb_step, chromaWidth);
      std::memcpy(m_pCrBuf + static_cast<size_t>(r) * f.cr_step, f.cr + r * f.cr_step, chromaWidth);
    }
  }

  decoder_output::PlaneView view;
  view.y = m_pYBuf;
  view.yStep = f.y_step;
  view.cb = m_pCbBuf;
  view.cbStep = f.cb_step;
  view.cr = m_pCrBuf;
  view.crStep = f.cr_step;
  view.width = width;
  view.height = height;

  std::vector<uint8_t> filtered;
  if ((flags & DECODE_DEINTERLACE) && height >= 3) {
    try {
      filtered.resize(lumaNeed);
      decoder_output::deinterlaceLuma(m_pYBuf, f.y_step, filtered.data(), f.y_step, width, height);
      view.y = filtered.data();
    } catch (const std::bad_alloc&) {
      // Without memory for the filter the picture goes out unfiltered.
    }
  }
  view.height = deliveredHeight;
  if (!decoder_output::convertPicture(cs, view, out, outCapacity)) return 0;
  if ((flags & DECODE_ROTATE_180) && (cs == CS_BGR24 || cs == CS_RGB24))
    decoder_output::rotate180Packed24(out, width, deliveredHeight);
  return 1;
}

int CMPEG4Ipp5Dec::QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                               uint16_t* pWidth, uint16_t* pHeight, DecodeFlags flags) {
  // The caller's contract: `out` holds the whole converted picture.
  return decode(cs, data, len, out, std::numeric_limits<size_t>::max(), pWidth, pHeight, flags);
}

int CMPEG4Ipp5Dec::QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                               size_t outCapacity, uint16_t* pWidth, uint16_t* pHeight,
                               DecodeFlags flags) {
  return decode(cs, data, len, out, outCapacity, pWidth, pHeight, flags);
}
