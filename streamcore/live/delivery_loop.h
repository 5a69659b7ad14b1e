// The delivery loop: one thread (the compose thread) that takes the frames the
// network loop put into the ring and hands them to the caller's callbacks,
// encoded and decoded, and deletes a removed channel's decoders when the ring
// brings that request.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "streamcore/live/access_unit.h"
#include "streamcore/live/compose_ring.h"
#include "streamcore/live/picture_delivery.h"

namespace live {

inline constexpr uint32_t kAudioBufferBytes = 8192;

class DeliveryLoop {
 public:
  DeliveryLoop(ComposeRing& ring, platform::Event& stop) : ring_(ring), stop_(stop) {}
  DeliveryLoop(const DeliveryLoop&) = delete;
  DeliveryLoop& operator=(const DeliveryLoop&) = delete;

  bool start();
  // True when the thread ended within timeoutMs (or never ran). The caller sets
  // the stop event first.
  bool stop(uint32_t timeoutMs);

  // One step: 1 a frame slot served, 0 a decoder-delete request served, -1 stop.
  int ComposeProcess(int threadIndex);

  // The deliveries of one frame slot. Each builds its record and calls the
  // callback (if any) under the callback lock: 1, or 0 (a picture: the
  // decoder's result) when nothing was delivered.
  int Live_GetBitsImage(ComposeSlot& slot);
  int Live_GetBitsAudio(ComposeSlot& slot);
  int Live_GetRawImage(ComposeSlot& slot);
  int Live_GetRawAudio(ComposeSlot& slot);

  // After both threads have stopped.
  void DeleteAllDecoders() { pictures_.DeleteAllDecoders(); }

 private:
  void serveFrame(ComposeSlot& slot);
  void callGetBits(const ComposeSlot& slot, const BitsInfoBlock& block);
  ParameterSets& parameterSetsOf(const ComposeSlot& slot);
  void forgetParameterSets(uint32_t channel);

  ComposeRing& ring_;
  platform::Event& stop_;
  platform::Thread thread_;
  PictureDelivery pictures_;                 // delivery thread only
  std::unique_ptr<uint8_t[]> pAudioBuffer_;  // delivery thread only
  // Per channel number, the decoder generation of its last frame. Delivery
  // thread only.
  std::array<uint32_t, 257> decoderGeneration_{};
  // Per channel and sub-channel, the H.264 parameter sets its stream last
  // sent, and the frame with them in front. Delivery thread only.
  std::map<std::pair<uint32_t, int32_t>, ParameterSets> parameterSets_;
  std::vector<uint8_t> carriedFrame_;
  // Held around every frame callback, so a caller's frame callbacks never run
  // at the same time.
  std::mutex callbackLock_;
};

}  // namespace live
