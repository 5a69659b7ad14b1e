#include "replaycore/pin/pacing.h"

namespace replaycore {
namespace {

// Frame intervals above this are gaps in the recording; they play as 200 ms.
constexpr uint32_t kGapMs = 2000;
constexpr uint32_t kGapPlayMs = 200;
// Fixed picture intervals of the fast speeds 1-4 (index 0 unused) for MPEG-4
// and H.264, which show key frames only.
constexpr uint32_t kKeyFrameSpeedMs[5] = {0, 400, 200, 80, 10};
// MJPEG and family-1 MPEG-4 skip along the index at these.
constexpr uint32_t kIndexedSpeedMs = 88;
constexpr uint32_t kTopSpeedMs = 44;

bool showsKeyFramesOnly(uint8_t streamKind) {
  return streamKind == 1 || streamKind == 4 || streamKind == 7 || streamKind == 8;
}

}  // namespace

uint32_t wantedInterval(uint32_t interval, uint8_t streamKind, uint8_t speed, bool audioOn,
                        bool hasIndex) {
  if (interval == 0) return 0;
  if (interval > kGapMs) interval = kGapPlayMs;
  if (audioOn || speed == 0 || speed > 4) return interval;
  if (showsKeyFramesOnly(streamKind)) return kKeyFrameSpeedMs[speed];
  switch (speed) {
    case 1:
      return hasIndex ? kIndexedSpeedMs : interval / 2;
    case 2:
      return hasIndex ? kIndexedSpeedMs : interval / 6;
    case 3:
      return kIndexedSpeedMs;
    default:
      return kTopSpeedMs;
  }
}

int64_t PacingClock::due(uint32_t wantedMs, int64_t nowUs) const {
  if (!anchored_) return nowUs;
  if (wantedMs == 0) return lastDueUs_;
  int64_t due = lastDueUs_ + static_cast<int64_t>(wantedMs) * 1000;
  if (nowUs - due > kResyncUs) due = nowUs;
  return due;
}

}  // namespace replaycore
