// The compose thread: takes the frames the network thread put into the ring and
// hands them to the caller's callbacks, encoded and decoded.
#include <new>

#include "streamcore/live/delivery_records.h"
#include "streamcore/live/dvr_live.h"

using namespace live;

namespace {

// A covered camera of a multi-channel stream: its frames are neither delivered
// nor recorded. The sub-channel comes from the device and is bounded first.
bool coveredSubChannel(const ComposeSlot& s) {
  const uint32_t sub = s.dwSubChannel;
  if (sub < 1 || sub > 16) return false;
  const uint32_t bit = 1u << (sub - 1);
  return (s.stream.wVcoverMask & bit) && !(s.stream.wVlossMask & bit);
}

}  // namespace

int CDVRLive::ComposeProcess(int) {
  const int which =
      platform::waitAny({&m_hStopEvent, &m_hDeleteRequest, &m_FilledSlots}, platform::kInfinite);
  if (which == 1) {
    ServeDeleteRequest();
    return 0;
  }
  if (which != 2) return -1;

  ComposeSlot& slot = m_Ring[m_dwReadIndex];
  if (slot.bVideoReady) {
    if (slot.bEncodedDeliveryStart && !coveredSubChannel(slot)) Live_GetBitsImage(slot);
    if (slot.bVideoOff) {
      slot.bVideoReady = 0;
      m_Decoders.ResetMpeg4(static_cast<int>(slot.dwChannel));
    } else if (slot.bDecodeStart || slot.dwMarkerFrame) {
      QMX_GetRawImage(slot);
    }
  }
  if (slot.bAudioReady) {
    if (slot.bEncodedDeliveryStart) QMX_GetBitsAudio(slot);
    if (!slot.bAudioOff) QMX_GetRawAudio(slot);
  }
  m_dwReadIndex = (m_dwReadIndex + 1) % kRingSlots;
  m_FreeSlots.release();
  return 1;
}

int CDVRLive::Live_GetBitsImage(const ComposeSlot& constSlot) {
  // The family-2 size rule writes into the slot, so that decoding of the same
  // frame uses it too.
  ComposeSlot& slot = const_cast<ComposeSlot&>(constSlot);
  BitsInfoBlock block;
  FillBitsVideo(slot, block);
  const QMX_CALLBACKS& cb = slot.callbacks;
  if (cb.pfnGetBits) {
    std::lock_guard guard(m_CallbackLock);
    cb.pfnGetBits(static_cast<unsigned char>(slot.dwChannel), reinterpret_cast<long>(&block),
                  cb.dwUserData);
  }
  return 1;
}

int CDVRLive::QMX_GetBitsAudio(const ComposeSlot& constSlot) {
  ComposeSlot& slot = const_cast<ComposeSlot&>(constSlot);
  BitsInfoBlock block;
  FillBitsAudio(slot, block);
  const QMX_CALLBACKS& cb = slot.callbacks;
  if (cb.pfnGetBits) {
    std::lock_guard guard(m_CallbackLock);
    cb.pfnGetBits(static_cast<unsigned char>(slot.dwChannel), reinterpret_cast<long>(&block),
                  cb.dwUserData);
  }
  return 1;
}

int CDVRLive::QMX_GetRawAudio(const ComposeSlot& slot) {
  if (!m_pAudioBuffer) m_pAudioBuffer.reset(new (std::nothrow) uint8_t[kAudioBufferBytes]);
  if (!m_pAudioBuffer) return 0;
  RawAudioInfoBlock block;
  if (!DecodeAudioFrame(slot, m_pAudioBuffer.get(), kAudioBufferBytes, block)) return 0;
  const QMX_CALLBACKS& cb = slot.callbacks;
  if (cb.pfnGetRawAudio) {
    std::lock_guard guard(m_CallbackLock);
    cb.pfnGetRawAudio(static_cast<unsigned char>(slot.dwChannel), reinterpret_cast<long>(&block),
                      cb.dwUserData);
  }
  return 1;
}
