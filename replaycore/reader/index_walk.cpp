/*
 * Turns an entry number into a position in the stream buffer, where the frame parser then starts.
 * PositionForward and PositionBackward choose by stream kind and speed between a plain step and an
 * index walk; the walk yields a file offset, and positionAt moves or reloads the buffer to it.
 * Backward moves change currentEntry themselves, while forward walks leave it for the reading
 * thread to set from the frame's header. GetMP4RefFlag relies on that number and so runs after it.
 */
#include "replaycore/reader/index_walk.h"

#include <new>

#include "platform/log/log.h"
#include "replaycore/pin/pin_frame.h"
#include "replaycore/session/playback_reader.h"

namespace replaycore {

using recfile::IndexRecord;
using recfile::kTypeKeyFrame;
using recfile::kTypePFrame;

namespace {

// MJPEG's fast play looks this far ahead and back instead of for key frames.
constexpr uint32_t kMjpegAhead = 16;
constexpr uint32_t kMjpegBack = 15;

// A request may name an end past the recording: end 500 with 300 frames gives 300.
uint32_t endOf(const PlaybackReader& r) {
  const uint32_t end = r.request.dwEndIndex;
  return end < r.frameCount ? end : r.frameCount;
}

uint32_t startOf(const PlaybackReader& r) {
  return r.request.dwStartIndex < 1 ? 1 : r.request.dwStartIndex;
}

// The record of entry n, which must carry n as its sequence.
bool recordOf(PlaybackReader& r, uint32_t n, IndexRecord& out, bool backwards) {
  return r.index.entry(n, out, backwards) && out.sequence == n;
}

// Moves the stream buffer to `offset`, loading it for reading in the given
// direction when the offset lies outside what it holds.
int positionAt(PlaybackReader& r, uint32_t offset, bool backward) {
  StreamBuffer& b = r.stream;
  if (b.holds(offset)) {
    b.readOffset = static_cast<size_t>(offset - b.fileOffset);
    return 1;
  }
  // Unread bytes from the old place would otherwise be carried along by the forward load.
  b.empty();
  b.filePosition = offset;
  return backward ? ReloadBuffByReader(r.streamFd.get(), b, r.startOffset)
                  : QueueForwardBuffByReader(r.streamFd.get(), b, r.startOffset);
}

}  // namespace

int FindNextKeyFrame(PlaybackReader& r, uint32_t* offset) {
  const uint8_t kind = r.streamKind();
  const uint32_t end = endOf(r);
  if (streamKindMjpeg(kind)) {
    uint32_t target = r.currentEntry + kMjpegAhead;
    if (target > end) target = end;
    IndexRecord rec;
    if (target < 1 || !r.index.entry(target, rec)) return 0;
    *offset = rec.offset;
    return 1;
  }
  if (!streamKindPredicted(kind)) return 0;
  for (uint32_t k = r.currentEntry + 1; k <= end; ++k) {
    IndexRecord rec;
    if (!r.index.entry(k, rec)) return 0;
    if (rec.typeWord == kTypeKeyFrame || k == end) {
      *offset = rec.offset;
      return 1;
    }
  }
  return 0;
}

int SkipForward(PlaybackReader& r, uint32_t* offset, uint32_t step) {
  const uint8_t kind = r.streamKind();
  const uint32_t end = endOf(r);
  if (streamKindMjpeg(kind)) {
    // Before the first frame currentEntry is 0, and the walk begins at entry 1 so that the first
    // picture is not skipped.
    uint32_t target = r.currentEntry == 0 ? 1 : r.currentEntry + step;
    if (r.lastVideoSequence > 0 && target > r.lastVideoSequence) target = r.lastVideoSequence;
    if (target > end) target = end;
    IndexRecord rec;
    if (target < 1 || !r.index.entry(target, rec)) return 0;
    *offset = rec.offset;
    return 1;
  }
  if (!streamKindPredicted(kind)) return 0;
  uint32_t examined = 0;
  for (uint32_t k = r.currentEntry + 1; k <= end; ++k) {
    IndexRecord rec;
    if (!r.index.entry(k, rec)) return 0;
    // With step 5 from entry 10 and no key frame near, entries 11 to 15 are counted and 15 is
    // taken; a key frame at 13 ends the walk there.
    if (rec.typeWord == kTypeKeyFrame || k == end || ++examined >= step) {
      *offset = rec.offset;
      return 1;
    }
  }
  return 0;
}

int FindPrevKeyFrame(PlaybackReader& r) {
  const uint8_t kind = r.streamKind();
  const uint32_t end = endOf(r);
  uint32_t offset = 0;
  if (streamKindPredicted(kind)) {
    if (!r.hasIndex) return 0;
    // Only a walk that starts behind the end may stop at the end entry without a key frame; from
    // within the range, a predicted frame there is passed over.
    const bool beyondEnd = r.currentEntry > end;
    bool found = false;
    uint32_t k = r.currentEntry > r.frameCount ? r.frameCount : r.currentEntry;
    for (; k >= 1; --k) {
      IndexRecord rec;
      if (!recordOf(r, k, rec, true)) return 0;
      if (rec.typeWord == kTypeKeyFrame || (beyondEnd && k == end)) {
        offset = rec.offset;
        found = true;
        break;
      }
    }
    if (!found) return 0;
    r.currentEntry = k;
  } else if (streamKindMjpeg(kind)) {
    const uint32_t start = startOf(r);
    // Comparing with the sum keeps the unsigned subtraction from wrapping: with start 1, entry 40
    // goes to 25 and entry 10 to 1.
    uint32_t target = r.currentEntry > start + kMjpegBack ? r.currentEntry - kMjpegBack : start;
    IndexRecord rec;
    if (!r.index.entry(target, rec, true)) return 0;
    offset = rec.offset;
  } else {
    return 0;
  }
  return positionAt(r, offset, true);
}

int SkipBackward(PlaybackReader& r, uint32_t step) {
  const uint8_t kind = r.streamKind();
  const uint32_t end = endOf(r);
  uint32_t offset = 0;
  if (streamKindMjpeg(kind)) {
    const uint32_t start = startOf(r);
    const uint32_t target = r.currentEntry > start + step ? r.currentEntry - step : start;
    IndexRecord rec;
    if (!r.index.entry(target, rec, true)) return 0;
    offset = rec.offset;
  } else if (streamKindPredicted(kind)) {
    uint32_t examined = 0;
    bool found = false;
    uint32_t k = r.currentEntry > r.frameCount ? r.frameCount : r.currentEntry;
    for (; k >= 1; --k) {
      IndexRecord rec;
      if (!recordOf(r, k, rec, true)) return 0;
      // The current entry is counted too: step 5 from entry 20 ends at 16, unless a key frame or
      // the end entry comes sooner. Entry 1 is taken whatever its type.
      if (rec.typeWord == kTypeKeyFrame || k == end || ++examined >= step || k == 1) {
        offset = rec.offset;
        found = true;
        break;
      }
    }
    if (!found) return 0;
    r.currentEntry = k;
  } else {
    return 0;
  }
  return positionAt(r, offset, true);
}

int PositionForward(PlaybackReader& r) {
  const uint8_t kind = r.streamKind();
  const uint8_t speed = r.speed;
  int skipped = -1;  // no skip
  uint32_t target = 0;
  if (r.hasIndex && speed >= 1 && speed <= 4) {
    if (streamKindMjpeg(kind)) {
      skipped = SkipForward(r, &target, speed == 1 ? 5 : speed == 2 ? 10 : 15);
    } else if (streamKindFamily1Mpeg4(kind)) {
      skipped =
          speed <= 2 ? SkipForward(r, &target, speed == 1 ? 5 : 10) : FindNextKeyFrame(r, &target);
    } else if (streamKindPredicted(kind)) {
      skipped = FindNextKeyFrame(r, &target);
    }
  }
  // Only a walk that was tried and failed stops here; -1 reads on from where the buffer stands.
  if (skipped == 0) return 0;
  if (skipped == 1 && positionAt(r, target, false) != 1 && r.stream.unread() == 0) return 0;

  StreamBuffer& b = r.stream;
  if (b.fill == 0) QueueForwardBuffByReader(r.streamFd.get(), b, r.startOffset);
  // Too little left for the longest header: top up (the unread bytes come
  // along). At the end of the file what is left may still be a whole frame.
  if (b.unread() < kFrameHeaderReadSize)
    QueueForwardBuffByReader(r.streamFd.get(), b, r.startOffset);
  return b.unread() > 0 ? 1 : 0;
}

int PositionBackward(PlaybackReader& r) {
  const uint32_t start = startOf(r);
  // This step comes before any walk, so a caller that wants a given entry itself must first raise
  // currentEntry by one, as the reset does for predicted kinds.
  r.currentEntry = r.currentEntry > start ? r.currentEntry - 1 : start;
  const uint8_t kind = r.streamKind();
  const uint8_t speed = r.speed;
  if (streamKindMjpeg(kind) && r.hasIndex && speed >= 1 && speed <= 4)
    return SkipBackward(r, speed == 1 ? 5 : speed == 2 ? 10 : 15);
  // Predicted kinds outside family 1 go back by key frames at every speed, normal speed included,
  // as a predicted frame cannot be decoded without the pictures before it.
  if (streamKindPredicted(kind) && !streamKindFamily1Mpeg4(kind)) return FindPrevKeyFrame(r);
  if (streamKindFamily1Mpeg4(kind)) {
    if (speed == 1) return SkipBackward(r, 5);
    if (speed == 2) return SkipBackward(r, 10);
    if ((speed == 3 || speed == 4) && r.hasIndex) return FindPrevKeyFrame(r);
  }
  if (streamKindMjpeg(kind) || streamKindFamily1Mpeg4(kind)) {
    uint32_t offset = 0;
    if (SeekIndexEntry(r.index, &r.segment, r.currentEntry, &offset) != 1) return 0;
    return positionAt(r, offset, true);
  }
  return 1;
}

int FindWholeKeyFrame(PlaybackReader& r, int64_t damagedAt, uint32_t* from, uint32_t budget,
                      int64_t* offset) {
  const bool keysOnly = streamKindPredicted(r.streamKind());
  const uint32_t end = endOf(r);
  const int64_t size = fileSize(r.streamFd.get());
  uint32_t k = *from < 1 ? 1 : *from;
  for (; k <= end; ++k) {
    // Entry k has not been looked at when the budget runs out, so the next call starts with it:
    // from 11 with a budget of 4096, entries 11 to 4106 are checked and *from becomes 4107.
    if (budget-- == 0) {
      *from = k;
      return kScanMore;
    }
    IndexRecord rec;
    if (!r.index.entry(k, rec)) return kScanNone;
    // The damaged frame's own entry is skipped too, or reading would come straight back to it.
    if (static_cast<int64_t>(rec.offset) <= damagedAt) continue;
    if (keysOnly && rec.typeWord != kTypeKeyFrame) continue;
    // Rebuilt entries count whole frames, not the frames' own sequences.
    const uint32_t sequence = r.index.rebuilt() ? 0 : k;
    if (!frameRecordFits(r.streamFd.get(), size, rec.offset, sequence)) continue;
    *offset = rec.offset;
    return kScanFound;
  }
  return kScanNone;
}

namespace {

// Reads the frame at `offset` (header and payload) into the reader's
// reference buffer.
bool fetchReference(PlaybackReader& r, uint32_t offset) {
  int64_t at = offset;
  ParsedFrameHeader h;
  if (LoadFrameHeader(r.streamFd.get(), &at, h, nullptr) != 1) return false;
  if (h.length == 0 || h.length > kMaxFramePayload) return false;
  try {
    if (r.reference.size() < h.length + kPayloadPadding)
      r.reference.resize(h.length + kPayloadPadding);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (readAt(r.streamFd.get(), r.reference.data(), h.length, at) !=
      static_cast<ssize_t>(h.length)) {
    r.referenceLength = 0;
    return false;
  }
  // The buffer never shrinks here, so bytes of a longer earlier frame may lie behind this payload;
  // zeroing to its end clears them and the padding.
  std::fill(r.reference.begin() + h.length, r.reference.end(), 0);
  r.referenceLength = h.length;
  return true;
}

}  // namespace

// Sets referenceState to 1 for a key frame, 2 when the key frame was just fetched, and 3 for a
// following P frame that needs no fetch. Going back from P frame 20 to key frame 10 with state 0
// at first, 20 gets 2, P frames 19 to 11 get 3, and 10 gets 1.
int GetMP4RefFlag(PlaybackReader& r) {
  // The reference fetched for the previous frame went with it.
  r.referenceLength = 0;
  const uint32_t current = r.currentEntry;
  for (uint32_t k = current > r.frameCount ? r.frameCount : current; k >= 1; --k) {
    IndexRecord rec;
    if (!recordOf(r, k, rec, true)) return 0;
    if (k == current) {
      if (rec.typeWord == kTypeKeyFrame) {
        r.referenceState = 1;
        return 1;
      }
      if (rec.typeWord == kTypePFrame && r.referenceState == 2) {
        r.referenceState = 3;
        return 1;
      }
      if (rec.typeWord == kTypePFrame && r.referenceState == 3) return 1;
      continue;
    }
    if (rec.typeWord == kTypeKeyFrame) {
      r.referenceState = 2;
      return fetchReference(r, rec.offset) ? 1 : 0;
    }
  }
  platform::trace("?? QMXPB: Get MP4RefFlag error. \n");
  // With no key frame down to entry 1, the frame still goes out, with state 0 and no reference.
  r.referenceState = 0;
  return 1;
}

}  // namespace replaycore
