#include <cstring>
#include <new>
#include <type_traits>

#include "platform/rtsp/rtsp.h"
#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

namespace {

template <typename T>
std::unique_ptr<T> makeZeroed() {
  return std::unique_ptr<T>(new (std::nothrow) T());
}

}  // namespace

MediaDataHolder::MediaDataHolder() = default;

MediaDataHolder::~MediaDataHolder() {
  Close();
}

int MediaDataHolder::Alloc() {
  if (pMediaDataRec) return 1;
  auto rec = makeZeroed<MediaDataRec>();
  if (!rec) return 0;
  rec->ftImgTC_FrameRate = 1.0f;
  pMediaDataRec = std::move(rec);
  return 1;
}

int MediaDataHolder::Clear() {
  // Sockets are left open (they are plain numbers here): Clear serves a holder
  // whose sockets another holder now owns. Events and buffers owned by the
  // record are freed with it.
  if (pMediaDataRec) *pMediaDataRec = MediaDataRec{};
  // The frame area is megabytes: zeroed in place, never through a temporary.
  static_assert(std::is_trivially_copyable_v<VideoDataRec>);
  if (pVideoDataRec) std::memset(pVideoDataRec.get(), 0, sizeof(VideoDataRec));
  if (pAudioDataRec) *pAudioDataRec = AudioDataRec{};
  return 1;
}

int MediaDataHolder::AllocVideoBuffer() {
  if (!pMediaDataRec) return 0;
  if (!pVideoDataRec) {
    pVideoDataRec = makeZeroed<VideoDataRec>();
    if (!pVideoDataRec) return 0;
  }
  if (!pMediaDataRec->hFrameEvent)
    pMediaDataRec->hFrameEvent = std::make_unique<platform::Event>(false);
  return 1;
}

int MediaDataHolder::AllocAudioBuffer() {
  if (!pMediaDataRec) return 0;
  if (!pAudioDataRec) {
    pAudioDataRec = makeZeroed<AudioDataRec>();
    if (!pAudioDataRec) return 0;
  }
  if (!pMediaDataRec->pAudioFrameArray) {
    pMediaDataRec->pAudioFrameArray.reset(new (std::nothrow) uint8_t[kAudioWorkArray]());
  }
  return 1;
}

int MediaDataHolder::CreateRtsp() {
  if (pRtsp) return 1;
  pRtsp.reset(new (std::nothrow) CRtsp());
  return pRtsp ? 1 : 0;
}

int MediaDataHolder::CopyFrom(MediaDataHolder& other) {
  if (&other == this) return 1;
  if (Alloc() != 1) return 0;
  if (other.pMediaDataRec) {
    // Our own record's event is replaced by the one the other record carries.
    pMediaDataRec = std::move(other.pMediaDataRec);
  }
  // The frame pointers point into the buffers, which move with them.
  if (other.pVideoDataRec) pVideoDataRec = std::move(other.pVideoDataRec);
  if (other.pAudioDataRec) pAudioDataRec = std::move(other.pAudioDataRec);
  if (other.pRtsp) {
    if (pRtsp) pRtsp->closeRTSP();
    pRtsp = std::move(other.pRtsp);
  }
  return 1;
}

int MediaDataHolder::Close() {
  if (MediaDataRec* rec = pMediaDataRec.get()) {
    platform::net::closeSocket(rec->hCmdSocket);
    platform::net::closeSocket(rec->hCtrlSocket);
    platform::net::closeSocket(rec->hVideoSocket);
    platform::net::closeSocket(rec->hAudioSocket);
    platform::net::closeSocket(rec->hAudioOutSocket);
    pMediaDataRec.reset();
  }
  pVideoDataRec.reset();
  pAudioDataRec.reset();
  int result = 0;
  if (pRtsp) {
    result = pRtsp->closeRTSP();
    pRtsp.reset();
  }
  return result;
}

}  // namespace streamcore
