#include "replaycore/session/session_open.h"

#include <cstring>
#include <string>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "replaycore/pin/pin_frame.h"

namespace replaycore {

using namespace recfile;

namespace {

struct FamilyRow {
  const char* tag;
  int family;
};
constexpr FamilyRow kFamilies[] = {
    {"847B", 1}, {"847K", 1}, {"521U", 2}, {"572Z", 3}, {"572N", 4}, {"842", 5}, {"521Y", 5},
};
constexpr int kOtherFamily = 6;
// Headers from this version on carry their own wrap value.
constexpr uint16_t kVersionWithWrap = 23;
// A model tag whose duration extension is not to be trusted.
constexpr char kTagWithoutDuration[] = "43X";

// Index type words of audio records.
bool isAudioTypeWord(uint32_t word) {
  return word == kTypeImaAdpcm || word == kTypeMuLaw || word == kTypePcm16 || word == kTypeAudio9;
}

// Whether index record `r` belongs to an audio frame. The local recorder's
// audio records carry the frame's own type word (0 for some kinds), so a
// record that is not plainly audio is told by its frame's kind.
bool isAudioRecord(const PlaybackReader& reader, const IndexRecord& r) {
  if (isAudioTypeWord(r.typeWord)) return true;
  if (r.typeWord == kTypeKeyFrame || r.typeWord == kTypePFrame) return false;
  if (static_cast<int64_t>(r.offset) >= reader.streamSize) return false;
  int64_t at = r.offset;
  ParsedFrameHeader h;
  if (LoadFrameHeader(reader.streamFd.get(), &at, h, nullptr) != 1) return false;
  return isAudioFrameKind(h.frameKind);
}

DurationSpan spanOfSeconds(uint32_t ms) {
  DurationSpan d = spanOfMilliseconds(ms);
  d.milliseconds = 0;
  return d;
}

}  // namespace

int familyOfModelTag(const char tag[4]) {
  char text[5] = {};
  std::memcpy(text, tag, 4);
  for (const FamilyRow& row : kFamilies)
    if (std::strcmp(text, row.tag) == 0) return row.family;
  return kOtherFamily;
}

uint32_t wrapForcedOnOldHeaders(int family) {
  return family == kFamilyTimeStamp90kHz ? kWrap90kHz : kWrapMs;
}

int IsPlausibleSystemTime(const platform::SystemTime& t) {
  return t.wYear >= 1970 && t.wYear <= 2500 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= 31 && t.wHour <= 24 && t.wMinute <= 60 && t.wSecond <= 60;
}

std::string WideToOem(std::u16string_view wide, size_t capacity) {
  std::string text = platform::utf16ToUtf8(wide);
  if (capacity == 0) return {};
  if (text.size() > capacity - 1) {
    size_t cut = capacity - 1;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

void positionAtEnd(PlaybackReader& reader) {
  // The step back before each backward frame then lands on the last frame of
  // the range, so backward play shows it first.
  const uint32_t end = reader.request.dwEndIndex;
  reader.currentEntry = end + 1;
  uint32_t offset = reader.startOffset;
  SeekIndexEntry(reader.index, nullptr, end, &offset);
  reader.stream.empty();
  reader.stream.filePosition = offset;
}

int openRecording(PlayRequest& request, PlaybackReader& reader) {
  if (request.bPlayState == kKeepValue) request.bPlayState = 0;
  if (request.bDirection == kKeepValue) request.bDirection = 0;
  if (request.bSpeed == kKeepValue) request.bSpeed = 0;

  UniqueFd index;
  IndexFacts facts;
  // Only a stream file that is not a recording is refused here: an index that
  // is missing or does not fit its stream file is rebuilt from the frames.
  const int opened = OpenIndexFile(index, request, facts);
  if (opened == -1) return -1;
  reader.hasIndex = true;
  reader.streamFd = UniqueFd(openForReading(streamPathOf(request)));
  if (!reader.streamFd) return -1;
  int64_t position = 0;
  if (LoadMainHeader(reader.streamFd.get(), &position, reader.headerBytes, reader.ext) < 1)
    return -1;
  reader.header = decodeStreamHeader(reader.headerBytes);
  reader.streamSize = fileSize(reader.streamFd.get());
  if (!RebuildIndex(reader.streamFd.get(), index.get(), opened, reader.ext.firstFrameOffset,
                    reader.header.frameCount, facts))
    return -1;
  reader.frameCount = facts.frameCount;
  const bool rebuilt = !facts.rebuilt.empty();
  if (rebuilt) {
    platform::trace("QMXPB CH%d: index rebuilt from the stream file, %u frames\n", reader.slot,
                    facts.frameCount);
    reader.index.attachRecords(std::move(facts.rebuilt), reader.streamSize);
  } else {
    reader.index.attach(index.get(), facts.frameCount, facts.indexSize, reader.streamSize, 0);
  }
  reader.indexFd = std::move(index);
  if (request.bIndexOff == 1) reader.hasIndex = false;

  reader.family = familyOfModelTag(reader.header.modelTag);
  reader.wrap = reader.ext.hasWrap ? reader.ext.wrap : kWrapMs;
  if (reader.header.version < kVersionWithWrap) reader.wrap = wrapForcedOnOldHeaders(reader.family);

  reader.startTimeValid = IsPlausibleSystemTime(reader.header.deviceStart);
  reader.startTime = reader.startTimeValid ? reader.header.deviceStart : platform::SystemTime{};
  reader.secondTimeValid = IsPlausibleSystemTime(reader.header.creationTime);
  reader.secondTime = reader.secondTimeValid ? reader.header.creationTime : platform::SystemTime{};

  // The first frame: it must be whole and, when its header is a regular one,
  // the first of its segment. Rebuilt entries begin at the first good frame,
  // whatever damage lies in front of it.
  uint32_t firstOffset = reader.ext.firstFrameOffset;
  IndexRecord firstRecord;
  if (rebuilt && reader.index.entry(1, firstRecord)) firstOffset = firstRecord.offset;
  int64_t at = firstOffset;
  ParsedFrameHeader first;
  if (LoadFrameHeader(reader.streamFd.get(), &at, first, nullptr) != 1) return -2;
  if (!rebuilt && first.magic == kMagic && first.sequence != 1) return -2;

  const uint8_t kind = reader.streamKind();
  const uint32_t start = request.dwStartIndex;
  uint32_t startOffset = firstOffset;
  if (start == 0) {
    request.dwStartIndex = 1;
  } else if (start > reader.frameCount) {
    return -2;
  } else if (!reader.hasIndex) {
    // Without the index no entry can be looked up: play from the first frame.
    request.dwStartIndex = 1;
  } else if (streamKindPredicted(kind) && request.bNoKeyFrameLookup == 0) {
    uint32_t n = start;
    if (FindKeyFrame(reader.index, &n, &startOffset) != 1) return -2;
    request.dwStartIndex = n;
  } else if (SeekIndexEntry(reader.index, &reader.segment, start, &startOffset) != 1) {
    return -2;
  }
  reader.startOffset = startOffset;
  reader.stream.empty();
  reader.stream.filePosition = startOffset;
  reader.currentEntry = request.dwStartIndex - 1;
  reader.firstVideoTimeStamp = reader.header.firstTimeStamp;

  if (request.dwEndIndex == 0 || request.dwEndIndex > reader.frameCount)
    request.dwEndIndex = reader.frameCount;

  uint32_t lastTimeStamp = reader.header.lastTimeStamp;
  if (facts.derived || facts.cut) {
    // A recording cut short never got its last time stamp, and a copy cut
    // short has lost the frame that has it: its last whole frame has it.
    IndexRecord r;
    if (reader.index.entry(reader.frameCount, r, true)) {
      int64_t last = r.offset;
      ParsedFrameHeader h;
      if (LoadFrameHeader(reader.streamFd.get(), &last, h, nullptr) == 1)
        lastTimeStamp = h.timeStamp;
    }
  }

  if (reader.hasIndex) {
    const bool tagWithoutDuration =
        std::strncmp(reader.header.modelTag, kTagWithoutDuration, 4) == 0;
    const bool durationKnown =
        reader.ext.hasDuration && !facts.cut && !(facts.derived && reader.ext.durationMs == 0);
    if (durationKnown && !tagWithoutDuration) {
      reader.duration = reader.ext.duration;
    } else if (lastTimeStamp > reader.header.firstTimeStamp) {
      reader.duration = spanOfSeconds(lastTimeStamp - reader.header.firstTimeStamp);
    }

    reader.request = request;
    if (request.bDirection == 1) positionAtEnd(reader);

    // The last video frame and the last key frame, from the end of the index.
    bool videoFound = false;
    for (uint32_t n = reader.frameCount; n >= 1; --n) {
      IndexRecord r;
      if (!reader.index.entry(n, r, true, true)) return -2;
      if (!videoFound) {
        if (isAudioRecord(reader, r)) continue;
        videoFound = true;
        reader.lastVideoSequence = r.sequence;
        if (!streamKindPredicted(kind)) break;
      }
      if (r.typeWord == kTypeKeyFrame) {
        reader.lastKeySequence = r.sequence;
        break;
      }
    }
    reader.index.clear();
  }

  reader.playState = request.bPlayState;
  reader.direction = request.bDirection;
  reader.speed = request.bSpeed;

  bool audio = request.bAudioMode == 1 || (request.bAudioMode == 0 && streamKindHasAudio(kind));
  if (request.bAudioMode == 0) request.bAudioMode = audio ? 1 : 2;
  if (!streamKindHasAudio(kind)) {
    audio = false;
    request.bAudioMode = 2;
  }
  if (request.bDirection != 0 || request.bSpeed != 0) audio = false;
  reader.audioOn = audio;
  reader.audioMode = request.bAudioMode;

  reader.oemPath =
      WideToOem(std::u16string_view(request.wchPath,
                                    [&] {
                                      size_t n = 0;
                                      while (n < std::size(request.wchPath) && request.wchPath[n])
                                        ++n;
                                      return n;
                                    }()),
                kSlotPathSize);
  reader.headerText = reader.ext.text.substr(0, kSlotTextSize - 1);
  reader.request = request;
  platform::trace("QMXPB CH%d: Add, frames %u, range %u-%u\n", reader.slot, reader.frameCount,
                  request.dwStartIndex, request.dwEndIndex);
  return 1;
}

}  // namespace replaycore
