// When a video pin shows its pictures. At normal speed each picture is due its
// time-stamp distance after the picture before it; the fast speeds have fixed
// intervals. Due times are counted from the previous due time, not from when
// the previous picture actually went out: a late picture is shown at once and
// the ones after it keep their places, so lateness never adds up into drift.
#pragma once

#include <cstdint>

namespace replaycore {

// The milliseconds wanted between a picture and the one before it: the frame
// interval from the time stamps (0: show at once), gaps above 2 s played as
// 200 ms; with the sound off the fast speeds 1-4 replace it by their own.
uint32_t wantedInterval(uint32_t interval, uint8_t streamKind, uint8_t speed, bool audioOn,
                        bool hasIndex);

class PacingClock {
 public:
  // A picture this late (the pin was held up) starts the timeline again from
  // now instead of rushing the pictures behind it.
  static constexpr int64_t kResyncUs = 1000000;

  // When a picture wanting `wantedMs` after the previous one is due
  // (microseconds of the platform clock).
  int64_t due(uint32_t wantedMs, int64_t nowUs) const;
  // The picture due at `dueUs` went out.
  void shown(int64_t dueUs) {
    anchored_ = true;
    lastDueUs_ = dueUs;
  }
  // The next picture starts a new timeline (play after pause, step, seek,
  // direction or speed change).
  void restart() { anchored_ = false; }

 private:
  bool anchored_ = false;
  int64_t lastDueUs_ = 0;
};

}  // namespace replaycore
