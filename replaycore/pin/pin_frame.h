// One frame on its way from the reader thread to a video pin: a slot of the
// pin's ring, filled by the reader thread and read by the pin's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/time/time.h"
#include "replaycore/file/record_read.h"
#include "replaycore/replaycore.h"

namespace replaycore {

// Space kept zero behind every payload, so decoders that read ahead of the
// coded data never leave the buffer.
inline constexpr uint32_t kPayloadPadding = 1024;

inline constexpr size_t kSlotPathSize = 260;
inline constexpr size_t kSlotTextSize = 512;

struct PinFrameSlot {
  int family = 0;                // device family 1-6 of the recording
  std::vector<uint8_t> payload;  // payloadLength bytes, then kPayloadPadding zeros
  uint32_t payloadLength = 0;
  std::vector<uint8_t> reference;  // a key frame to decode first (family-1 MPEG-4, backwards)
  uint32_t referenceLength = 0;
  char path[kSlotPathSize] = {};
  uint32_t entry = 0;  // index entry, 1-based
  // The first frame behind damage that reading stepped over: whatever the
  // decoder kept from before is no use (and may keep it from decoding again).
  bool freshDecoder = false;
  uint8_t streamKind = 0;
  uint8_t frameKind = 0;
  uint16_t payloadOffset = 0;  // where the coded picture begins inside the payload
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t referenceState = 0;
  uint8_t downloadFlag = 0;
  uint8_t reserved = 0;
  uint8_t percent = 0;
  uint8_t videoSystem = 0;
  uint8_t d1 = 0;
  uint8_t twoFields = 0;
  uint8_t channelByte = 0;  // the frame header's camera byte
  uint32_t frameCount = 0;
  uint32_t startIndex = 0;
  uint32_t endIndex = 0;
  char headerText[kSlotTextSize] = {};
  uint8_t eventBits = 0;
  uint32_t previousTimeStamp = 0;
  uint32_t timeStamp = 0;
  uint32_t interval = 0;  // ms to the previous frame of the same kind
  DurationSpan duration;
  uint8_t deviceTimeValid = 0;
  platform::SystemTime deviceTime{};
  uint8_t secondTimeValid = 0;
  platform::SystemTime secondTime{};
  QMXPB_CALLBACKS callbacks{};

  // Frees both buffers (their memory, not only their contents).
  void release() {
    std::vector<uint8_t>().swap(payload);
    std::vector<uint8_t>().swap(reference);
    payloadLength = 0;
    referenceLength = 0;
  }
};

// Frame kinds (the frame header's 0x80 field) as playback tells them apart.
inline constexpr uint8_t kKindMpeg4 = 1;
inline constexpr uint8_t kKindJpeg = 2;
inline constexpr uint8_t kKindMpeg4Family1 = 4;
inline constexpr uint8_t kKindH264 = 8;

inline bool isVideoFrameKind(uint8_t kind) {
  return kind == 1 || kind == 2 || kind == 4 || kind == 8;
}
inline bool isAudioFrameKind(uint8_t kind) {
  return kind == 3 || kind == 6 || kind == 7 || kind == 9;
}

// Stream kinds (main header byte 58).
inline bool streamKindHasAudio(uint8_t kind) {
  return kind == 3 || kind == 4 || kind == 5 || kind == 6 || kind == 8;
}
inline bool streamKindHasVideo(uint8_t kind) {
  return kind <= 5 || kind == 7 || kind == 8;
}
// MPEG-4 and H.264: predicted frames, key frames in the index.
inline bool streamKindPredicted(uint8_t kind) {
  return kind == 1 || kind == 2 || kind == 4 || kind == 5 || kind == 7 || kind == 8;
}
inline bool streamKindMjpeg(uint8_t kind) {
  return kind == 0 || kind == 3;
}
inline bool streamKindFamily1Mpeg4(uint8_t kind) {
  return kind == 2 || kind == 5;
}

// The writers mark a family-1 MPEG-4 segment's first frame kind 4 and its
// later frames kind 1 (the live recorder marks them all 4). Every MPEG-4 frame
// of such a stream predicts from the last key frame, so playback treats them
// all as kind 4: decoding and the key-frame fetch of backward play then agree
// with what the stream holds, whichever writer made the file.
inline uint8_t playbackFrameKind(uint8_t streamKind, uint8_t frameKind) {
  if (frameKind == kKindMpeg4 && streamKindFamily1Mpeg4(streamKind)) return kKindMpeg4Family1;
  return frameKind;
}

}  // namespace replaycore
