// The reading side of the recording files: main and frame headers, the index
// checks that recognise a pair by content, opening a recording for playback,
// the index walks, and the pacing clock.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "replaycore/file/record_read.h"
#include "replaycore/pin/pacing.h"
#include "replaycore/reader/index_walk.h"
#include "replaycore/replay_collector.h"
#include "replaycore/replay_fixtures.h"
#include "replaycore/session/session_open.h"

namespace {

using namespace replaytest;
using namespace replaycore;

// A main header with the given extensions, terminated.
Bytes mainHeader(uint32_t flags, const Bytes& extensions, uint16_t headerLength,
                 uint16_t terminator = 0xFFFF, const char* tag = "560", uint16_t version = 32) {
  // The value-initialised struct leaves every field that is not set below at zero. That includes
  // the fourth tag byte when the tag is a three-character one such as "560", because the copy
  // takes at most four characters and stops before the string's own terminator.
  recfile::StreamFileHeader h{};
  h.magic = recfile::kMagic;
  h.headerLength = headerLength;
  std::memcpy(h.modelTag, tag, std::min<size_t>(4, std::strlen(tag)));
  h.version = version;
  h.streamKind = 7;
  h.constantOne = 1;
  h.extensionFlags = flags;
  // The fixed part is 80 bytes, then come the extensions and two terminator bytes. headerLength is
  // taken as given and not derived from the extensions, so a case can make the two disagree. With
  // no extensions the first frame starts at 80 + 2 = 82.
  Bytes out(80);
  recfile::encodeStreamHeader(h, out.data());
  out.insert(out.end(), extensions.begin(), extensions.end());
  // The terminator is stored low byte first, so 0xFFFE becomes FE FF.
  out.push_back(static_cast<uint8_t>(terminator));
  out.push_back(static_cast<uint8_t>(terminator >> 8));
  return out;
}

// The descriptor belongs to the caller, who has to close it.
int fdOf(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY);
}

// Three results are told apart: 1 for a header that was read, -1 for a file that ends too early,
// and -2 for bytes that are present but contradict each other or the terminator.
TEST(MainHeader, ExtensionsAndTheirChecks) {
  TempDir dir("mainheader");
  // The first four bytes, low byte first, are 0x02D82D82 = 47721858, the wrap value checked
  // further down. Four more bytes complete the wrap extension, then come a two-byte text length of
  // 5 and the text. That makes 8 + 2 + 5 = 15 bytes, hence a header length of 95 and a first frame
  // at 97.
  const Bytes wrapAndNote = {0x82, 0x2D, 0xD8, 0x02, 0, 0, 0, 0, 5, 0, 'T', 'i', 't', 'l', 'e'};
  // Eight bytes of wrap and four of duration give a header length of 92 and a first frame at 94.
  // The duration 0x051A8C61 is 85,625,953 ms: 85,625 s is 23 h (82,800 s), 47 min (2,820 s) and 5
  // s, with 953 ms left over.
  const Bytes wrapAndDuration = {0xFF, 0xFF, 0xFF, 0xFF, 0,    0,
                                 0,    0,    0x61, 0x8C, 0x1A, 0x05};  // 85,625,953 ms
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
    uint32_t firstFrame;
  };
  // Kept by itself because one case cuts it at 90 bytes: 80 fixed, 8 of wrap and the 2 of the text
  // length. The file then ends exactly where the five announced characters should begin, so the
  // result is "too short" and not "contradictory".
  const Bytes withNote = mainHeader(0xA, wrapAndNote, 95);
  // In the flags, 0x2 stands for wrap, 0x8 for the note and 0x10 for the duration, so 0xA and 0x12
  // combine two each. The note of length 40 is refused because a header length of 84 leaves only 2
  // bytes behind its length field. The header length of 100 is refused because the 8 bytes of wrap
  // account for only 88.
  const Case cases[] = {
      {"no extensions", mainHeader(0, {}, 80), 1, 82},
      {"wrap and note (reference writer)", mainHeader(0xA, wrapAndNote, 95), 1, 97},
      {"wrap and duration (local recorder)", mainHeader(0x12, wrapAndDuration, 92), 1, 94},
      {"a marker carries no bytes", mainHeader(0x1, {}, 80), 1, 82},
      {"terminator wrong", mainHeader(0, {}, 80, 0xFFFE), -2, 0},
      {"note longer than the header says", mainHeader(0x8, {40, 0, 'a', 'b'}, 84), -2, 0},
      {"header length beyond the extensions", mainHeader(0x2, Bytes(8, 0), 100), -2, 0},
      {"file ends in the extensions", Bytes(withNote.begin(), withNote.begin() + 90), -1, 0},
      {"shorter than 80 bytes", Bytes(50, 0), -1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / ("h" + std::to_string(n++));
    writeFile(file, c.bytes);
    const int fd = fdOf(file);
    uint8_t header[80];
    MainHeaderExt ext;
    // No case expects -1, so a successful load has to write the position for the comparison below
    // to hold.
    int64_t position = -1;
    EXPECT_EQ(LoadMainHeader(fd, &position, header, ext), c.result);
    if (c.result == 1) {
      EXPECT_EQ(ext.firstFrameOffset, c.firstFrame);
      EXPECT_EQ(position, c.firstFrame);
    }
    ::close(fd);
  }
  // What the extensions said.
  writeFile(dir.path / "note", mainHeader(0xA, wrapAndNote, 95));
  writeFile(dir.path / "duration", mainHeader(0x12, wrapAndDuration, 92));
  uint8_t header[80];
  MainHeaderExt ext;
  int fd = fdOf(dir.path / "note");
  // The position pointer is optional; with nullptr the header is still read and the extensions are
  // filled in.
  ASSERT_EQ(LoadMainHeader(fd, nullptr, header, ext), 1);
  EXPECT_EQ(ext.wrap, 47721858u);
  EXPECT_EQ(ext.text, "Title");
  ::close(fd);
  fd = fdOf(dir.path / "duration");
  ASSERT_EQ(LoadMainHeader(fd, nullptr, header, ext), 1);
  EXPECT_EQ(ext.duration.days, 0u);
  EXPECT_EQ(ext.duration.hours, 23);
  EXPECT_EQ(ext.duration.minutes, 47);
  EXPECT_EQ(ext.duration.seconds, 5);
  EXPECT_EQ(ext.duration.milliseconds, 953);
  ::close(fd);
}

// The defaults of sequence and length are the values the parser tests compare against, so changing
// them here means changing those checks too.
Bytes frameHeader(uint32_t mask, uint32_t sequence = 7, uint32_t length = 100) {
  recfile::FrameRecordHeader h{};
  h.mask = mask;
  h.sequence = sequence;
  h.length = length;
  h.width = 704;
  h.height = 480;
  h.timeStamp = 1234;
  h.frameKind = 8;
  // The unsigned first factor keeps the product, 3,468,960,000, in range; it would overflow a
  // signed 32-bit int. Counted from the start of 1900, 110 years of 365 days fall 27 leap days
  // short of 2010, which is why the parsed year is expected to be 2009.
  h.time = 3600u * 24 * 365 * 110;
  // The size depends on the mask, so the buffer starts at the largest possible header and is cut
  // to the length the encoder returns.
  Bytes out(recfile::kMaxFrameHeaderSize);
  out.resize(recfile::encodeFrameHeader(h, out.data()));
  return out;
}

TEST(FrameHeader, ShapesOfBothWritersAndWhatIsRefused) {
  const uint32_t video = recfile::kReferenceVideoMask;
  // The bytes are taken by value, so each damaged case alters its own copy of a good header.
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  const Bytes local = frameHeader(recfile::kLocalFrameMask);
  Bytes swapped = frameHeader(video);
  {
    // The swapped magic, with the checksum made to match it.
    const size_t magicAt = recfile::frameFieldOffset(video, recfile::kFieldMagic);
    // The sum runs over the bytes in front of the checksum field, and the magic is among them, so
    // the magic has to be written before the sum is taken.
    const size_t sumAt = recfile::frameFieldOffset(video, recfile::kFieldChecksum);
    common::putLe16(swapped.data() + magicAt, recfile::kMagicSwapped);
    common::putLe16(swapped.data() + sumAt, recfile::byteSum16(swapped.data(), sumAt));
  }
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
    size_t size;
  };
  // The sizes follow from the mask: audio has fewer fields than video, 29 bytes against 34. Offset
  // 33 is therefore the last byte of a video header and part of its terminator. The cut case keeps
  // 30 of the local recorder's 42 bytes.
  const Case cases[] = {
      {"reference video", frameHeader(video), 1, 34},
      {"reference audio", frameHeader(recfile::kReferenceAudioMask), 1, 29},
      {"local recorder", local, 1, 42},
      {"swapped magic", swapped, 1, 34},
      {"checksum wrong", with(frameHeader(video), 5, 0x99), 0, 0},
      {"terminator wrong", with(frameHeader(video), 33, 0x00), 0, 0},
      {"unknown mask bit", with(frameHeader(video), 1, 0x40), 0, 0},
      {"cut short", Bytes(local.begin(), local.begin() + 30), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedFrameHeader h;
    // Starts at zero because every refused case expects zero: the parser must not report a size
    // for a header it did not accept.
    size_t size = 0;
    EXPECT_EQ(ParseFrameHeader(c.bytes.data(), c.bytes.size(), h, &size), c.result);
    EXPECT_EQ(size, c.size);
    if (c.result == 1) {
      EXPECT_EQ(h.sequence, 7u);
      EXPECT_EQ(h.length, 100u);
      EXPECT_EQ(h.secondTime.wYear, 2009);
      // The picture size is only in the header when the mask says so; an audio header has no width
      // to derive these two values from.
      if (h.mask & recfile::kFieldWidth) {
        EXPECT_EQ(h.videoSystem, 0);  // 480 lines
        EXPECT_EQ(h.d1, 1);           // 704 wide
      }
    }
  }
  ParsedFrameHeader h;
  ASSERT_EQ(ParseFrameHeader(local.data(), local.size(), h, nullptr), 1);
  // The stored header length is 40 although 42 bytes are consumed, so it is two less than the size
  // the parser reports. Code that steps to the payload has to use the reported size.
  EXPECT_EQ(h.headerLength, 40);
}

TEST(FrameHeader, LoadedFromTheFile) {
  TempDir dir("frameheader");
  // A last frame far shorter than the 104 bytes read ahead is still whole.
  Bytes file = frameHeader(recfile::kReferenceVideoMask, 1, 10);
  // The payload is as long as the length field says, which makes a complete record of 34 + 10 = 44
  // bytes.
  file.insert(file.end(), 10, 0xAB);
  writeFile(dir.path / "short", file);
  // Only 20 of the 34 header bytes are there. This gives -1, the bytes ran out, unlike the damaged
  // header below, which is complete but invalid and gives 0.
  Bytes cut(file.begin(), file.begin() + 20);
  writeFile(dir.path / "cut", cut);
  Bytes bad = file;
  // Flipping the lowest bit changes a byte sum by exactly one, so the stored checksum can no
  // longer match.
  bad[6] ^= 1;
  writeFile(dir.path / "bad", bad);
  struct Case {
    const char* name;
    int result;
    int64_t position;
  };
  const Case cases[] = {{"short", 1, 34}, {"cut", -1, 0}, {"bad", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = fdOf(dir.path / c.name);
    int64_t position = 0;
    ParsedFrameHeader h;
    // On success the position moves by the header only, to 34, where the payload starts.
    EXPECT_EQ(LoadFrameHeader(fd, &position, h, nullptr), c.result);
    EXPECT_EQ(position, c.position);  // back where it began unless read
    ::close(fd);
  }
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameScan, TheNextGoodHeaderBehindDamage) {
  TempDir dir("framescan");
  // One record is 34 + 10 = 44 bytes. The expected offsets build on that: the second of two
  // records lies at 44, and behind 7 bytes of garbage and one damaged record the good one lies at
  // 7 + 44 = 51.
  Bytes frame = frameHeader(recfile::kReferenceVideoMask, 5, 10);
  frame.insert(frame.end(), 10, 0xAB);
  Bytes badSum = frame;
  badSum[6] ^= 1;
  // Without the checksum bit in its mask the header is shorter than 34 bytes, so the expected
  // offset of the frame behind it is taken from the size of this array.
  Bytes noClosingFields =
      frameHeader(recfile::kReferenceVideoMask & ~recfile::kFieldChecksum, 5, 10);
  noClosingFields.insert(noClosingFields.end(), 10, 0xAB);
  // The header itself is valid, but it announces 1000 payload bytes and the file ends right behind
  // it. The scan therefore has to compare the length with the file size before it accepts a
  // header.
  const Bytes runsPastTheEnd = frameHeader(recfile::kReferenceVideoMask, 5, 1000);
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  // A header placed at kBlock - 10 has 10 bytes in one 64 KiB stretch and 24 in the next. A search
  // that looks at such stretches separately would miss it unless they overlap.
  constexpr int64_t kBlock = 64 * 1024;
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t from, budget;
    int result;
    int64_t at;
  };
  // The last two cases belong together. A budget of one block over three blocks of garbage ends
  // with kScanMore and the position 65536; a second search started there finds the header at
  // 196608. A caller can thus spread a long search over several calls by passing the returned
  // position back in.
  const Case cases[] = {
      {"a header where the search begins", frame, 0, kAll, kScanFound, 0},
      {"behind garbage", join({garbage(3000), frame}), 0, kAll, kScanFound, 3000},
      {"the search begins behind a header", join({frame, frame}), 1, kAll, kScanFound, 44},
      {"a checksum that fails is passed over", join({garbage(7), badSum, frame}), 0, kAll,
       kScanFound, 51},
      {"a header without the closing fields is passed over", join({noClosingFields, frame}), 0,
       kAll, kScanFound, static_cast<int64_t>(noClosingFields.size())},
      {"a frame that runs past the end of the file", join({garbage(500), runsPastTheEnd}), 0, kAll,
       kScanNone, 0},
      {"only garbage", garbage(200000), 0, kAll, kScanNone, 0},
      {"a header across two blocks", join({garbage(kBlock - 10), frame}), 0, kAll, kScanFound,
       kBlock - 10},
      {"the budget ends first", join({garbage(3 * kBlock), frame}), 0, kBlock, kScanMore, kBlock},
      {"the search goes on from there", join({garbage(3 * kBlock), frame}), kBlock, kAll,
       kScanFound, 3 * kBlock},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / ("s" + std::to_string(n++));
    writeFile(file, c.bytes);
    const int fd = fdOf(file);
    int64_t at = 0;
    EXPECT_EQ(FindFrameHeader(fd, c.from, static_cast<int64_t>(c.bytes.size()), c.budget, &at),
              c.result);
    // When nothing is found the position has no meaning and is not compared. For kScanMore it is
    // the place to resume.
    if (c.result != kScanNone) {
      EXPECT_EQ(at, c.at);
    }
    ::close(fd);
  }
}

TEST(PlausibleTime, Fields) {
  struct Case {
    platform::SystemTime t;
    int result;
  };
  // The members run year, month, weekday, day, hour, minute, second, milliseconds, so the third
  // number is the weekday. The accepted limits are inclusive: years 1970 to 2500, hours up to 24,
  // minutes up to 60. Hence 30 February at 24:60:60 passes, while month 13, day 0, hour 25 and
  // minute 61 do not.
  const Case cases[] = {
      {{2026, 2, 0, 30, 24, 60, 60, 0}, 1},  // day and clock not checked against the calendar
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 1},      {{2500, 12, 0, 31, 0, 0, 0, 0}, 1},
      {{1969, 12, 0, 31, 23, 59, 59, 0}, 0}, {{2501, 1, 0, 1, 0, 0, 0, 0}, 0},
      {{2010, 13, 0, 1, 0, 0, 0, 0}, 0},     {{2010, 1, 0, 0, 0, 0, 0, 0}, 0},
      {{2010, 1, 0, 1, 25, 0, 0, 0}, 0},     {{2010, 1, 0, 1, 0, 61, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlausibleSystemTime(c.t), c.result) << c.t.wYear;
}

TEST(Families, ByModelTag) {
  struct Case {
    const char* tag;
    int family;
  };
  // All four bytes count. "842" with a zero behind it is family 5 but "8420" is not, and the last
  // letter alone separates 521U from 521Y and 572Z from 572N. Tags that match no special entry,
  // such as "560", end in family 6.
  const Case cases[] = {{"847B", 1}, {"847K", 1}, {"521U", 2}, {"572Z", 3}, {"572N", 4},
                        {"842", 5},  {"521Y", 5}, {"560", 6},  {"43X", 6},  {"8420", 6}};
  for (const Case& c : cases) {
    // Zero-filled so that a three-character tag is padded as it is in the header. A four-character
    // tag fills the array and has no terminator, so it must not be handled as a C string.
    char tag[4] = {};
    std::memcpy(tag, c.tag, std::strlen(c.tag));
    EXPECT_EQ(familyOfModelTag(tag), c.family) << c.tag;
  }
  // The same 47721858 that the wrap extension carries in the main header test; for family 2 the
  // value is the largest 32-bit number instead.
  EXPECT_EQ(wrapForcedOnOldHeaders(5), 47721858u);
  EXPECT_EQ(wrapForcedOnOldHeaders(2), 0xFFFFFFFFu);
}

// Coding the test streams is done once for the whole suite, and the tests share the results. They
// must leave the shared frames unchanged and copy them before altering one. Each test writes its
// recordings under names of its own in the common directory, since a reused name would overwrite
// another test's file.
class Opening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("opening");
    h264_ = new Stream(makeStream(dir_->path, "h264", Codec::H264, 30));
    // No B pictures and a key frame every four pictures: the 12 frames have their keys at 1, 5 and
    // 9, which the key frame reuse test counts on.
    family1_ =
        new Stream(makeStream(dir_->path, "family1", Codec::Mpeg4, 12, 176, 144, "-bf 0 -g 4"));
    audio_ = new std::vector<CodedFrame>(makeMuLaw(dir_->path, 40));
  }
  static void TearDownTestSuite() {
    delete h264_;
    delete family1_;
    delete audio_;
    delete dir_;
  }
  // The request is an output as well: openRecording writes the range and the audio mode it settled
  // on back into it, and the tests read them there.
  static int open(const fs::path& file, PlaybackReader& reader, PlayRequest& r) {
    r = requestFor(file.string());
    return openRecording(r, reader);
  }
  // Static because the suite set-up runs without a fixture object and googletest creates a new
  // object for each test.
  static TempDir* dir_;
  static Stream* h264_;
  static Stream* family1_;
  static std::vector<CodedFrame>* audio_;
};
TempDir* Opening::dir_ = nullptr;
Stream* Opening::h264_ = nullptr;
Stream* Opening::family1_ = nullptr;
std::vector<CodedFrame>* Opening::audio_ = nullptr;

TEST_F(Opening, RangeStartAndSound) {
  const fs::path video = writeWithStreamcore(dir_->path / "video", h264_->video, {});
  const fs::path withSound =
      writeWithStreamcore(dir_->path / "sound", interleave(h264_->video, *audio_), {});
  struct Case {
    const char* name;
    fs::path file;
    uint32_t start, end;
    uint8_t audioMode, direction;
    uint32_t wantStart, wantEnd;
    uint8_t wantAudioMode;
    bool audioOn;
  };
  // Sound records take index entries too, so the end of the range counts both kinds.
  const uint32_t all = static_cast<uint32_t>(h264_->video.size() + audio_->size());
  // The 30 pictures have their key frames at 1, 11 and 21, which is why a start of 15 becomes 11
  // and 21 stays. A start of 0 means the first entry, and an end of 0 or past the recording
  // becomes the last one. An audio mode of 0 lets the stream decide, and the answer comes back as
  // 1 for sound or 2 for none. Backward play leaves the mode at 1 and only switches audioOn off.
  const Case cases[] = {
      {"whole file", video, 0, 0, 0, 0, 1, 30, 2, false},
      {"a P picture moves back to its key frame", video, 15, 99, 0, 0, 11, 30, 2, false},
      {"a key frame stays", video, 21, 25, 0, 0, 21, 25, 2, false},
      {"sound by stream kind", withSound, 0, 0, 0, 0, 1, all, 1, true},
      {"sound off on request", withSound, 0, 0, 2, 0, 1, all, 2, false},
      {"sound on request but no sound in the stream", video, 0, 0, 1, 0, 1, 30, 2, false},
      {"backward play has no sound", withSound, 0, 0, 1, 1, 1, all, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackReader reader;
    PlayRequest r = requestFor(c.file.string());
    r.dwStartIndex = c.start;
    r.dwEndIndex = c.end;
    r.bAudioMode = c.audioMode;
    r.bDirection = c.direction;
    ASSERT_EQ(openRecording(r, reader), 1);
    EXPECT_EQ(r.dwStartIndex, c.wantStart);
    EXPECT_EQ(r.dwEndIndex, c.wantEnd);
    EXPECT_EQ(r.bAudioMode, c.wantAudioMode);
    EXPECT_EQ(reader.audioOn.load(), c.audioOn);
    // Backward play starts one entry behind the end, so that the first step back lands on the end
    // entry itself.
    if (c.direction == 1) {
      EXPECT_EQ(reader.currentEntry, c.wantEnd + 1);
    }
  }
  PlaybackReader reader;
  PlayRequest r = requestFor(video.string());
  // An end beyond the last entry is pulled back to it, but a start beyond it is an error.
  r.dwStartIndex = 31;
  EXPECT_EQ(openRecording(r, reader), -2);  // beyond the recording
}

TEST_F(Opening, LastVideoFrameBehindTheLocalRecordersAudioRecords) {
  // The local recorder's audio records of 16-bit PCM carry the type word 0.
  RecorderSpec spec;
  spec.streamKind = 8;
  spec.audioKind = 7;
  spec.audioTypeWord = 0;
  std::vector<CodedFrame> frames = interleave(h264_->video, *audio_);
  const fs::path file = writeWithCapturehub(dir_->path / "recorder", frames, spec);
  PlaybackReader reader;
  PlayRequest r;
  ASSERT_EQ(open(file, reader, r), 1);
  // The recorder begins its file at the first key frame.
  size_t first = 0;
  while (frames[first].audio || frames[first].probedType != 1) ++first;
  // Entry numbers count from 1 at the recorder's first key frame, hence the + 1. Audio records in
  // between take numbers as well, so the result is an entry number and not a count of pictures.
  size_t lastVideo = 0;
  for (size_t i = first; i < frames.size(); ++i)
    if (!frames[i].audio) lastVideo = i - first + 1;
  // Checks the set-up: if the last record were a picture, the search past trailing audio would
  // never be exercised and the test would pass without showing anything.
  ASSERT_LT(lastVideo, frames.size() - first);  // audio records close the index
  EXPECT_EQ(reader.lastVideoSequence, lastVideo);
  EXPECT_LT(reader.lastKeySequence, reader.lastVideoSequence);
  EXPECT_GT(reader.lastKeySequence, 0u);
}

TEST_F(Opening, OldFamily5HeadersAndImplausibleTimes) {
  const fs::path file = writeWithStreamcore(dir_->path / "old", h264_->video, {});
  Bytes bytes = readFile(file);
  // The literal is copied with its zero, which overwrites all four tag bytes and leaves nothing of
  // the old tag behind.
  std::memcpy(bytes.data() + 4, "842\0", 4);
  common::putLe16(bytes.data() + 56, 22);   // version
  // One year below the accepted range. The recording still opens, but its start time is marked
  // invalid and cleared.
  common::putLe16(bytes.data() + 8, 1969);  // device start year
  writeFile(file, bytes);
  PlaybackReader reader;
  PlayRequest r;
  ASSERT_EQ(open(file, reader, r), 1);
  EXPECT_EQ(reader.family, 5);
  EXPECT_EQ(reader.wrap, 47721858u);
  EXPECT_FALSE(reader.startTimeValid);
  EXPECT_EQ(reader.startTime.wYear, 0);
}

TEST_F(Opening, RecordingsCutShortTakeTheirCountFromTheIndex) {
  WriterSpec crash;
  crash.complete = false;
  const fs::path file = writeWithStreamcore(dir_->path / "crash", h264_->video, crash);
  Bytes bytes = readFile(file);
  // The last frame loses part of its payload, so 29 of the 30 pictures are whole and the range has
  // to end there.
  bytes.resize(bytes.size() - 5);  // the last frame is cut as well
  writeFile(file, bytes);
  PlaybackReader reader;
  PlayRequest r;
  ASSERT_EQ(open(file, reader, r), 1);
  EXPECT_EQ(reader.frameCount, 29u);
  EXPECT_EQ(r.dwEndIndex, 29u);
  // The duration comes from the time stamps of the frames.
  EXPECT_EQ(reader.duration.seconds, 1);

  // A recording that never got a whole frame is empty.
  writeFile(file, Bytes(bytes.begin(), bytes.begin() + 100));
  writeFile(indexOf(file), {});
  PlaybackReader empty;
  EXPECT_EQ(open(file, empty, r), -1);
}

TEST_F(Opening, ACopyCutShortCountsAndTimesOnlyWhatItHolds) {
  // 30 frames 400 ms apart: 11.6 s whole; up to frame 19, 7.2 s.
  std::vector<CodedFrame> frames = h264_->video;
  // Duration is the distance between the first and last time stamps: frame 19 is stamped 1000 + 18
  // * 400 = 8200, which is 7.2 s after the first. Frame 20 lies at 7.6 s, so cutting in front of
  // it or behind it gives 7 whole seconds either way, and only the frame count tells the two
  // apart.
  for (size_t i = 0; i < frames.size(); ++i)
    frames[i].timeStamp = static_cast<uint32_t>(1000 + i * 400);
  const fs::path whole = writeWithStreamcore(dir_->path / "cutsource", frames, {});
  const Bytes stream = readFile(whole);
  const Bytes index = readFile(indexOf(whole));
  ASSERT_EQ(index.size(), 30u * 36);
  // Entries count from 1 and records are 36 bytes long, with the offset of the frame in the stream
  // file at byte 8. The offset of entry 21 is therefore also the end of frame 20.
  auto offset = [&](uint32_t entry) {
    return common::getLe32(index.data() + (entry - 1) * 36 + 8);
  };
  struct Case {
    const char* name;
    size_t size;                 // the stream file cut to this many bytes
    std::optional<Bytes> index;  // none: no index file
    uint32_t frames;             // the whole frames left
    uint16_t seconds;
  };
  // The index handed over still lists all 30 frames in the cut cases, so a count taken from it
  // alone would be too high. The results have to be the same whether that index is present or has
  // to be made from the stream.
  const Case cases[] = {
      {"whole", stream.size(), index, 30, 11},
      {"cut inside frame 20's payload", offset(20) + 100, index, 19, 7},
      {"cut inside frame 20's header", offset(20) + 10, index, 19, 7},
      {"cut behind frame 20", offset(21), index, 20, 7},
      {"cut inside frame 2", offset(2) + 40, index, 1, 0},
      {"whole, no index", stream.size(), std::nullopt, 30, 11},
      {"cut inside frame 20, no index", offset(20) + 100, std::nullopt, 19, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_->path / ("cutcase" + std::to_string(n++) + ".qmx");
    writeFile(file, stream);
    fs::resize_file(file, c.size);
    if (c.index) writeFile(indexOf(file), *c.index);
    PlaybackReader reader;
    PlayRequest r;
    ASSERT_EQ(open(file, reader, r), 1);
    EXPECT_EQ(reader.frameCount, c.frames);
    EXPECT_EQ(r.dwEndIndex, c.frames);
    EXPECT_EQ(reader.lastVideoSequence, c.frames);
    EXPECT_EQ(reader.duration.seconds, c.seconds);
    // Every entry left points at a whole frame of the file.
    for (uint32_t e = 1; e <= reader.frameCount; ++e) {
      recfile::IndexRecord got;
      ASSERT_TRUE(reader.index.entry(e, got)) << e;
      // Being listed is not enough: the record at that offset must carry the entry's number and
      // end inside the shortened file.
      EXPECT_TRUE(frameRecordFits(reader.streamFd.get(), reader.streamSize, got.offset, e)) << e;
    }
  }
}

TEST_F(Opening, RebuiltRecordsAreTheWritersRecords) {
  // The walk over the stream file makes the records the writer made beside
  // it (the device time aside): offsets, entry numbers and the type words
  // that the fast speeds and backward play look for.
  WriterSpec mpeg4;
  mpeg4.streamFormat = 0;
  WriterSpec family1 = mpeg4;
  family1.family = recfile::kFamilyServer;
  family1.deviceHeader = true;
  struct Case {
    const char* name;
    fs::path file;
  };
  const Case cases[] = {
      {"H.264", writeWithStreamcore(dir_->path / "walk_h264", h264_->video, {})},
      {"H.264 with sound",
       writeWithStreamcore(dir_->path / "walk_sound", interleave(h264_->video, *audio_), {})},
      {"MPEG-4", writeWithStreamcore(dir_->path / "walk_mpeg4", family1_->video, mpeg4)},
      {"MPEG-4 of a family-1 device",
       writeWithStreamcore(dir_->path / "walk_family1", family1_->video, family1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the walk as the reference; the walk itself gets only the stream file and puts
    // its records into a vector.
    const Bytes written = readFile(indexOf(c.file));
    const int fd = fdOf(c.file);
    uint8_t header[80];
    MainHeaderExt ext;
    ASSERT_EQ(LoadMainHeader(fd, nullptr, header, ext), 1);
    std::vector<uint8_t> records;
    // The walk starts at the first frame behind the main header and numbers the frames from 1,
    // appending one 36-byte record for each.
    const uint32_t frames = WalkStreamFrames(fd, ext.firstFrameOffset, fileSize(fd), 1, records);
    ::close(fd);
    ASSERT_EQ(frames * 36u, written.size());
    ASSERT_EQ(records.size(), written.size());
    int keys = 0;
    // The first 16 bytes and the last 4 of each record are compared. Bytes 16 to 31 are left out
    // because they hold the device time, which the walk is not expected to reproduce.
    for (size_t at = 0; at < written.size(); at += 36) {
      SCOPED_TRACE(at / 36 + 1);
      // Segment, sequence, offset and type word; the status marks and the
      // reserved bytes are zero in both.
      EXPECT_TRUE(
          std::equal(written.begin() + at, written.begin() + at + 16, records.begin() + at));
      EXPECT_TRUE(std::equal(written.begin() + at + 32, written.begin() + at + 36,
                             records.begin() + at + 32));
      keys += common::getLe32(records.data() + at + 12) == recfile::kTypeKeyFrame;
    }
    // Makes sure that real key frames took part in the comparison; type words that were wrong in
    // the same way on both sides would otherwise go unnoticed.
    EXPECT_GT(keys, 1);
  }
}

TEST_F(Opening, AnIndexThatIsMissingOrDoesNotFitIsRebuilt) {
  const fs::path good = writeWithStreamcore(dir_->path / "own", h264_->video, {});
  const Bytes stream = readFile(good);
  const Bytes index = readFile(indexOf(good));
  std::vector<CodedFrame> shifted = h264_->video;
  // The extra byte leaves the number of frames and the first four offsets as they were and moves
  // only what follows. The foreign index thus has the right size and a right beginning, and can be
  // told apart only by checking entries further back against the stream.
  shifted[3].data.push_back(0);  // a different layout behind the fourth frame
  const Bytes foreign = readFile(indexOf(writeWithStreamcore(dir_->path / "foreign", shifted, {})));
  struct Case {
    const char* name;
    std::optional<Bytes> index;  // none: no index file
    bool rebuilt;
  };
  // The cut index holds 25 whole records and 20 bytes of the next. It is replaced as a whole,
  // which is why all 30 entries are expected afterwards and not 25.
  const Case cases[] = {
      // The index that belongs is read from its file, as it always was.
      {"the recording's own index", index, false},
      {"no index", std::nullopt, true},
      {"an empty index", Bytes{}, true},
      {"an index cut inside a record", Bytes(index.begin(), index.begin() + 25 * 36 + 20), true},
      {"the index of another recording", foreign, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_->path / ("indexcase" + std::to_string(n++) + ".qmx");
    writeFile(file, stream);
    if (c.index) writeFile(indexOf(file), *c.index);
    PlaybackReader reader;
    PlayRequest r;
    ASSERT_EQ(open(file, reader, r), 1);
    EXPECT_EQ(reader.index.rebuilt(), c.rebuilt);
    EXPECT_EQ(reader.frameCount, 30u);
    EXPECT_EQ(r.dwEndIndex, 30u);
    EXPECT_EQ(reader.lastVideoSequence, 30u);
    EXPECT_EQ(reader.lastKeySequence, 21u);
    for (uint32_t e = 1; e <= 30; ++e) {
      recfile::IndexRecord got;
      ASSERT_TRUE(reader.index.entry(e, got)) << e;
      const recfile::IndexRecord want = recfile::decodeIndexRecord(index.data() + (e - 1) * 36);
      EXPECT_EQ(got.sequence, e);
      EXPECT_EQ(got.offset, want.offset) << e;
      EXPECT_EQ(got.typeWord, want.typeWord) << e;
      // The lookup from offset to entry number exists only for a rebuilt index. For one read from
      // its file it returns 0, which is no valid entry number.
      EXPECT_EQ(reader.index.entryAt(got.offset), c.rebuilt ? e : 0u) << e;
    }
    // A key frame looked up in the rebuilt index, as a start index is.
    uint32_t key = 15, offset = 0;
    ASSERT_EQ(FindKeyFrame(reader.index, &key, &offset), 1);
    EXPECT_EQ(key, 11u);
    // Opening writes nothing beside the recording: where there was no index file there is still
    // none, and the rebuilt entries live in the reader.
    EXPECT_EQ(fs::exists(indexOf(file)), c.index.has_value());
  }

  // Frames lost in damage leave no gap in the rebuilt entries: the frames
  // behind it take the next numbers.
  const std::vector<uint32_t> offsets = [&] {
    std::vector<uint32_t> o;
    for (size_t at = 0; at + 36 <= index.size(); at += 36)
      o.push_back(common::getLe32(index.data() + at + 8));
    return o;
  }();
  Bytes damaged = stream;
  // The garbage is exactly as long as the two frames it replaces, so frame 15 stays at its old
  // offset. The list counts from 0, so offsets[12] is frame 13 and offsets[14] is frame 15, which
  // now becomes entry 13.
  const Bytes g = garbage(offsets[14] - offsets[12]);  // frames 13 and 14
  std::copy(g.begin(), g.end(), damaged.begin() + offsets[12]);
  const fs::path file = dir_->path / "lost.qmx";
  writeFile(file, damaged);
  PlaybackReader reader;
  PlayRequest r;
  ASSERT_EQ(open(file, reader, r), 1);
  ASSERT_TRUE(reader.index.rebuilt());
  EXPECT_EQ(reader.frameCount, 28u);
  recfile::IndexRecord e13;
  ASSERT_TRUE(reader.index.entry(13, e13));
  EXPECT_EQ(e13.offset, offsets[14]);
  EXPECT_EQ(reader.index.entryAt(offsets[14]), 13u);
  EXPECT_EQ(reader.index.entryAt(offsets[12]), 0u);  // no frame there any more
}

TEST_F(Opening, IndexWalks) {
  const fs::path file = writeWithStreamcore(dir_->path / "walk", h264_->video, {});
  PlaybackReader reader;
  PlayRequest r;
  ASSERT_EQ(open(file, reader, r), 1);
  struct Case {
    uint32_t from;
    int result;
    uint32_t key;
  };
  // The walk goes backward and includes its starting entry: 21 finds itself, while 20 goes back to
  // 11.
  for (const Case& c : {Case{21, 1, 21}, Case{20, 1, 11}, Case{1, 1, 1}, Case{30, 1, 21}}) {
    uint32_t n = c.from, offset = 0;
    EXPECT_EQ(FindKeyFrame(reader.index, &n, &offset), c.result) << c.from;
    EXPECT_EQ(n, c.key);
  }
  uint32_t offset = 0;
  EXPECT_EQ(SeekIndexEntry(reader.index, nullptr, 31, &offset), 0);
  EXPECT_EQ(SeekIndexEntry(reader.index, nullptr, 30, &offset), 1);

  // Forward skips from entry 11.
  reader.currentEntry = 11;
  reader.speed = 1;
  ASSERT_EQ(FindNextKeyFrame(reader, &offset), 1);
  uint32_t at21 = 0;
  ASSERT_EQ(SeekIndexEntry(reader.index, nullptr, 21, &at21), 1);
  EXPECT_EQ(offset, at21);
  reader.currentEntry = 22;
  ASSERT_EQ(FindNextKeyFrame(reader, &offset), 1);  // no key frame ahead: the end entry
  uint32_t at30 = 0;
  ASSERT_EQ(SeekIndexEntry(reader.index, nullptr, 30, &at30), 1);
  EXPECT_EQ(offset, at30);

  // A record that does not carry its own entry number stops a walk.
  Bytes index = readFile(indexOf(file));
  // Overwrites the sequence number in record 15. The file still opens and keeps this index; a
  // rebuilt one would carry the right numbers and the walk below would not stop. Going back from
  // 20 meets record 15 before key frame 11 and fails, while going back from 14 never touches it.
  common::putLe32(index.data() + 14 * 36 + 4, 99);
  writeFile(indexOf(file), index);
  PlaybackReader broken;
  ASSERT_EQ(open(file, broken, r), 1);
  broken.currentEntry = 20;
  EXPECT_EQ(FindPrevKeyFrame(broken), 0);
  broken.currentEntry = 14;
  EXPECT_EQ(FindPrevKeyFrame(broken), 1);
  EXPECT_EQ(broken.currentEntry, 11u);
}

TEST_F(Opening, Family1KeyFramesAreFetchedOnceAndReused) {
  // Groups of four: keys at 1, 5, 9. Walking back from 12, a key frame is
  // fetched for the first P picture of each group and serves the rest.
  WriterSpec spec;
  spec.family = recfile::kFamilyServer;
  spec.streamFormat = 0;
  const fs::path file = writeWithStreamcore(dir_->path / "family1", family1_->video, spec);
  // One reader serves all the steps, and their order matters: whether a key frame has to be
  // fetched depends on which one the step before left in the reader.
  PlaybackReader reader;
  PlayRequest r;
  ASSERT_EQ(open(file, reader, r), 1);
  struct Step {
    uint32_t entry;
    uint8_t state;
    bool fetched;
  };
  // State 1 is a key frame itself, 2 a picture whose key frame was fetched just now, 3 one that
  // can use the key frame already held. The fetched length is zero in states 1 and 3, so it tells
  // whether there is new data and not whether a reference exists.
  const Step steps[] = {{12, 2, true}, {11, 3, false}, {10, 3, false}, {9, 1, false},
                        {8, 2, true},  {7, 3, false},  {5, 1, false},  {4, 2, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.entry);
    reader.currentEntry = s.entry;
    ASSERT_EQ(GetMP4RefFlag(reader), 1);
    EXPECT_EQ(reader.referenceState, s.state);
    EXPECT_EQ(reader.referenceLength > 0, s.fetched);
    if (s.fetched) {
      // The key frame's payload, as the recording holds it.
      const Bytes& key = family1_->video[(s.entry - 1) / 4 * 4].data;
      EXPECT_TRUE(std::equal(key.begin(), key.end(), reader.reference.begin()));
    }
  }
}

TEST(PacingClock, IntervalsByStreamKindAndSpeed) {
  struct Case {
    uint32_t interval;
    uint8_t kind, speed;
    bool audio, index;
    uint32_t wanted;
  };
  // At speed 0 an ordinary interval is kept and 2500 comes down to 200; an interval of 0 stays 0
  // even at speed 3. The two rows with 40, kind 8 and speed 2 differ only in sound: without it the
  // result is 200, with it the interval of 40 is left alone.
  const Case cases[] = {
      {40, 7, 0, false, true, 40},  {2500, 7, 0, false, true, 200}, {0, 7, 3, false, true, 0},
      {40, 7, 1, false, true, 400}, {40, 8, 2, false, true, 200},   {40, 1, 3, false, true, 80},
      {40, 4, 4, false, true, 10},  {40, 0, 1, false, true, 88},    {60, 3, 1, false, false, 30},
      {60, 0, 2, false, false, 10}, {60, 5, 3, false, false, 88},   {60, 2, 4, false, true, 44},
      {40, 8, 2, true, true, 40},  // with sound the time stamps rule
  };
  for (const Case& c : cases)
    EXPECT_EQ(wantedInterval(c.interval, c.kind, c.speed, c.audio, c.index), c.wanted)
        << "kind " << int(c.kind) << " speed " << int(c.speed);
}

TEST(PacingClock, DueTimesDoNotDrift) {
  PacingClock clock;
  // Intervals are in milliseconds while clock readings and due times are in microseconds, so 40
  // adds 40,000: the second picture is due at 5000 + 40,000 = 45,000, whatever the time of the
  // call.
  EXPECT_EQ(clock.due(40, 5000), 5000);  // a new timeline starts at once
  clock.shown(5000);
  EXPECT_EQ(clock.due(40, 5100), 45000);
  clock.shown(45000);
  // Shown 30 ms late: the next one keeps its place.
  EXPECT_EQ(clock.due(40, 75000), 85000);
  clock.shown(85000);
  // No interval: due with the previous one.
  EXPECT_EQ(clock.due(0, 90000), 85000);
  // Held up for more than a second: a new timeline from now.
  EXPECT_EQ(clock.due(40, 2000000), 2000000);
  // Counted on from 2,000,000 the next time would be 2,040,000, which is 0.96 s behind the clock
  // and within the one-second limit. The restart drops that timeline, so the next picture is due
  // at once.
  clock.restart();
  EXPECT_EQ(clock.due(40, 3000000), 3000000);
}

}  // namespace
