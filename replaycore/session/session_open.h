// Opening a recording for playback: the files are opened and checked, and the
// device family, reading range, start position, play state and audio choice
// are worked out into a new reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/time/time.h"
#include "replaycore/replaycore.h"
#include "replaycore/session/playback_reader.h"

namespace replaycore {

// The device family of a main header's model tag (1-6), and the time-stamp
// wrap value forced on headers older than version 23.
int familyOfModelTag(const char tag[4]);
uint32_t wrapForcedOnOldHeaders(int family);

// Year 1970-2500, month 1-12, day 1-31, hour up to 24, minute and second up
// to 60; the day of week and the milliseconds are not looked at.
int IsPlausibleSystemTime(const platform::SystemTime& time);

// 8-bit text (UTF-8 here) of a wide path, cut at a character boundary to fit
// `capacity` bytes with its terminator.
std::string WideToOem(std::u16string_view wide, size_t capacity);

// Opens the request's recording into `reader` (whose slot and callbacks are
// set) and completes the request as the caller gets it back: start index,
// end index, audio mode, and 255s turned into 0s. 1 ready; -1 the files
// cannot be opened or checked; -2 the first frame or the index cannot be read.
int openRecording(PlayRequest& request, PlaybackReader& reader);

// Positions a reader for backward play from the end of its range.
void positionAtEnd(PlaybackReader& reader);

}  // namespace replaycore
