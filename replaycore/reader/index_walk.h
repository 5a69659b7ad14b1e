// Positioning a playing recording at the frame to read next: the next frame in
// normal forward play, index walks that skip frames for the fast speeds, and
// walks towards the start for backward play. For family-1 MPEG-4 played
// backwards, the key frame a predicted frame needs is fetched beside it.
//
// Entries are 1-based; walks never leave 1..the recording's usable entries,
// and a record that does not carry its own entry number is a read failure.
#pragma once

#include <cstdint>

namespace replaycore {

struct PlaybackReader;

// The next key frame after the current entry, or the end entry when none comes
// first (MJPEG: the entry 16 ahead, not beyond the end). 1 with its offset.
int FindNextKeyFrame(PlaybackReader& reader, uint32_t* offset);
// MJPEG: `step` entries ahead (not beyond the last video frame or the end);
// MPEG-4 and H.264: the first key frame ahead, the end, or the step-th entry.
int SkipForward(PlaybackReader& reader, uint32_t* offset, uint32_t step);
// Positions the stream buffer at the nearest key frame at or before the
// current entry (MJPEG: 15 entries back, not before the start). 1 or 0.
int FindPrevKeyFrame(PlaybackReader& reader);
// Positions the stream buffer `step` entries back (MPEG-4 and H.264: or at the
// first key frame on the way). 1 or 0.
int SkipBackward(PlaybackReader& reader, uint32_t step);
// Forward play: the stream buffer ready to parse the next frame. 1 ready; 0
// failure (nothing more can be read).
int PositionForward(PlaybackReader& reader);
// Backward play: one entry back, then by stream kind and speed. 1 or 0.
int PositionBackward(PlaybackReader& reader);
// Forward play behind damage at stream offset `damagedAt`: from entry *from
// on (not beyond the end), the first entry behind the damage whose frame lies
// whole in the stream file and can begin the pictures again (a key frame of
// MPEG-4 and H.264; any frame of the other kinds). Looks at no more than
// `budget` entries: kScanFound with the frame's offset in *offset, kScanNone
// when none comes, kScanMore with *from where to go on.
int FindWholeKeyFrame(PlaybackReader& reader, int64_t damagedAt, uint32_t* from, uint32_t budget,
                      int64_t* offset);
// Before a backward family-1 MPEG-4 frame is pushed: fetches the key frame it
// predicts from, unless the one fetched before still serves. 1 done (also when
// no key frame was found); 0 the key frame could not be read.
int GetMP4RefFlag(PlaybackReader& reader);

}  // namespace replaycore
