#include "streamcore/live/delivery_loop.h"

#include <climits>
#include <new>

#include "streamcore/live/delivery_records.h"
#include "streamcore/recfile/recfile.h"

namespace live {

namespace {

// A covered camera of a multi-channel stream: its frames are neither delivered
// nor recorded. The sub-channel comes from the device and is bounded first.
bool coveredSubChannel(const ComposeSlot& s) {
  const int32_t sub = s.nMultiSubChannel;
  if (sub < 1 || sub > 16) return false;
  const uint32_t bit = 1u << (sub - 1);
  return (s.wVCoverMask & bit) && !(s.wVLossMask & bit);
}

}  // namespace

bool DeliveryLoop::start() {
  if (thread_.running()) return true;
  return thread_.start("live-compose", [this](platform::Event&) {
    while (ComposeProcess(0) != -1) {
    }
  });
}

bool DeliveryLoop::stop(uint32_t timeoutMs) {
  return thread_.stop(timeoutMs);
}

int DeliveryLoop::ComposeProcess(int) {
  ComposeSlot* slot = ring_.awaitFilled(stop_);
  if (!slot) return -1;
  int result = 1;
  if (slot->kind == SlotKind::DeleteDecoders) {
    pictures_.DeleteChannelDecoders(static_cast<int>(slot->dwChannel));
    forgetParameterSets(slot->dwChannel);
    if (slot->dwChannel < decoderGeneration_.size()) decoderGeneration_[slot->dwChannel] = 0;
    result = 0;
  } else if (!ring_.dropped(*slot)) {
    serveFrame(*slot);
  }
  ring_.release();
  return result;
}

void DeliveryLoop::serveFrame(ComposeSlot& slot) {
  if (slot.dwChannel < decoderGeneration_.size() &&
      decoderGeneration_[slot.dwChannel] != slot.dwDecoderGeneration) {
    decoderGeneration_[slot.dwChannel] = slot.dwDecoderGeneration;
    pictures_.DeleteChannelDecoders(static_cast<int>(slot.dwChannel));
    forgetParameterSets(slot.dwChannel);
  }
  if (slot.bImageFrameReady) {
    if (slot.bEncodedDeliveryStart && !coveredSubChannel(slot))
      Live_GetBitsImage(slot);
    else if (slot.bStreamFormat == kStreamH264)
      parameterSetsOf(slot).before(slot.pVideo.get(), slot.dwVideoLength, false);
    if (slot.bVideoOff) {
      slot.bImageFrameReady = 0;
      pictures_.ResetMpeg4(static_cast<int>(slot.dwChannel));
    } else if (slot.bDecodeStart || slot.bUserDataOnly) {
      Live_GetRawImage(slot);
    }
  }
  if (slot.bAudioFrameReady) {
    if (slot.bEncodedDeliveryStart) Live_GetBitsAudio(slot);
    if (!slot.bAudioOff) Live_GetRawAudio(slot);
  }
}

int DeliveryLoop::Live_GetBitsImage(ComposeSlot& slot) {
  // The family-2 size rule writes into the slot, so that decoding of the same
  // frame uses it too.
  BitsInfoBlock block;
  FillBitsVideo(slot, block);
  if (slot.bStreamFormat == kStreamH264 && block.pData) {
    const std::vector<uint8_t>& sets =
        parameterSetsOf(slot).before(block.pData, block.dwLength, slot.pfnGetBits != nullptr);
    if (!sets.empty() && sets.size() + block.dwLength <= recfile::kMaxVideoFrameSize) {
      carriedFrame_.assign(sets.begin(), sets.end());
      carriedFrame_.insert(carriedFrame_.end(), block.pData, block.pData + block.dwLength);
      block.pData = carriedFrame_.data();
      block.dwLength = static_cast<uint32_t>(carriedFrame_.size());
    }
  }
  callGetBits(slot, block);
  return 1;
}

ParameterSets& DeliveryLoop::parameterSetsOf(const ComposeSlot& slot) {
  return parameterSets_[{slot.dwChannel, slot.nMultiSubChannel}];
}

void DeliveryLoop::forgetParameterSets(uint32_t channel) {
  parameterSets_.erase(parameterSets_.lower_bound({channel, INT32_MIN}),
                       parameterSets_.upper_bound({channel, INT32_MAX}));
}

int DeliveryLoop::Live_GetBitsAudio(ComposeSlot& slot) {
  BitsInfoBlock block;
  FillBitsAudio(slot, block);
  callGetBits(slot, block);
  return 1;
}

void DeliveryLoop::callGetBits(const ComposeSlot& slot, const BitsInfoBlock& block) {
  if (!slot.pfnGetBits) return;
  std::lock_guard guard(callbackLock_);
  slot.pfnGetBits(static_cast<unsigned char>(slot.dwChannel), reinterpret_cast<long>(&block),
                  slot.dwUserData);
}

int DeliveryLoop::Live_GetRawImage(ComposeSlot& slot) {
  // A picture the frame-rate limiter held back: the predicted formats still
  // decode it, since the pictures after it refer to it; a JPEG picture stands
  // alone and is skipped.
  if (slot.bPictureHeld && slot.bStreamFormat == kStreamMjpeg) return 0;
  RawImageInfoBlock record;
  const int result = pictures_.Decode(slot, record);
  if (result != 1) return result;
  if (slot.bPictureHeld) return 0;
  if (slot.pfnGetRawImage) {
    std::lock_guard guard(callbackLock_);
    slot.pfnGetRawImage(static_cast<unsigned char>(slot.dwChannel), reinterpret_cast<long>(&record),
                        slot.dwUserData);
  }
  return 1;
}

int DeliveryLoop::Live_GetRawAudio(ComposeSlot& slot) {
  if (!pAudioBuffer_) pAudioBuffer_.reset(new (std::nothrow) uint8_t[kAudioBufferBytes]);
  if (!pAudioBuffer_) return 0;
  RawAudioInfoBlock block;
  if (!DecodeAudioFrame(slot, pAudioBuffer_.get(), kAudioBufferBytes, block)) return 0;
  if (slot.pfnGetRawAudio) {
    std::lock_guard guard(callbackLock_);
    slot.pfnGetRawAudio(static_cast<unsigned char>(slot.dwChannel), reinterpret_cast<long>(&block),
                        slot.dwUserData);
  }
  return 1;
}

}  // namespace live
