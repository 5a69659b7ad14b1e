// Streamcore's segment writer of the recording file set, read back with the
// independent reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recfile/ffmpeg_streams.h"
#include "recfile/recording_reader.h"
#include "recfile/temp_dir.h"
#include "streamcore/recfile/recfile.h"

namespace {

namespace fs = std::filesystem;
using testreader::Bytes;
using namespace recfile;

// Writes recordings with recordWrite, recordEnd and recordSwitch and reads them back with a
// separate reader, so an error shared by writer and checker is less likely to hide. A Channel
// supplies frames, and a RecordWriterState carries counters and offsets from call to call. The
// first frame of a segment writes the file header, recordEnd fills in what is known at the end,
// and recordSwitch moves the state to the next segment. The rest covers refused writes, the
// buffered variant, large H.264 frames and the adapter for a media record.
struct TempDir : recfiletest::TempDir {
  TempDir() : recfiletest::TempDir("recwriter") {}
};

// Owns one descriptor and closes it at the end of the scope. The default flags create or empty the
// file; passing O_RDONLY gives a descriptor whose writes fail whatever the user's rights, which is
// how the tests provoke write errors.
struct Fd {
  int fd = -1;
  explicit Fd(const fs::path& p, int flags = O_RDWR | O_CREAT | O_TRUNC)
      : fd(::open(p.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The order is year, month, weekday, day, then the time: 3 is the weekday of 14 April 2010, and
// the golden header has it ahead of the day.
constexpr platform::SystemTime kDeviceTime{2010, 4, 3, 14, 7, 22, 50, 0};

// A channel's frame as the receivers leave it in the media record.
struct Channel {
  RecordFrameSource src{};
  // These own the bytes that src points to. Building the next frame of the same kind refills the
  // vector, so a frame must be written before the next one is made.
  std::vector<uint8_t> video, audio;
  Channel() {
    src.family = kFamilyCgi;
    src.bMedia = 0;
    src.bStreamFormat = 0;
    src.bAudioFormat = 6;
    src.chHost = "192.168.1.10";
    src.chUser = "admin";
    src.chRecordNote = "";
  }
  // Returns the channel's one source record and not a copy. Fields that a test sets beforehand,
  // such as family or format, carry over; size, type and time are overwritten here, so a test
  // changes those after the call.
  RecordFrameSource& videoFrame(uint32_t ts, uint32_t length, uint8_t type = 1) {
    video.assign(length, 0);
    for (size_t i = 0; i < length; ++i) video[i] = static_cast<uint8_t>(i + ts);
    src.bPacketKind = 1;
    src.pCurrVideoRec = video.data();
    src.dwImageStrmLen = length;
    src.wVideoWidth = 352;
    src.wVideoHeight = 240;
    // The interval needs the previous time stamp, so it is worked out before that is replaced. A
    // channel's first frame measures from 0: a stamp of 5000 gives an interval of 5000.
    src.nImageTimeStampItva = static_cast<int32_t>(ts - src.dwImageTimeStamp);
    src.dwImageTimeStamp = ts;
    src.bFrameType = type;
    return src;
  }
  // Changes the audio fields and the packet kind; the video fields keep the values of the last
  // picture.
  RecordFrameSource& audioFrame(uint32_t ts, uint32_t length) {
    audio.assign(length, 0x55);
    src.bPacketKind = 0;
    src.pAudioFrame = audio.data();
    src.dwAudioStrmLen = length;
    src.dwAudioTimeStamp = ts;
    return src;
  }
};

class RecordWriter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
  fs::path path(const char* name) const { return dir.path / name; }
  TempDir dir;
  // One state goes through the calls of a test, since the header, the frame numbers and the next
  // offset depend on it. Tests that open several recordings make a new state for each.
  RecordWriterState state{};
  Channel ch;
};

TEST_F(RecordWriter, VideoOnlyMpeg4OfACurrentDeviceHasTheGoldenHeader) {
  Fd stream(path("a.qmx")), index(path("a.idx"));
  // The device time goes into the header when this flag is set; the creation time after it stays
  // zero in that case.
  ch.src.bDeviceTimeValid = 1;
  ch.src.stDeviceTime = kDeviceTime;
  ASSERT_EQ(recordWrite(stream.fd, index.fd, kNoFile, state, ch.videoFrame(5000, 20)), 1);
  ASSERT_EQ(recordWrite(stream.fd, index.fd, kNoFile, state, ch.videoFrame(5040, 10, 2)), 1);
  // The last time stamp 5040 and the count 2 are not known when the first frame writes the header,
  // so recordEnd rewrites it. The wrap point also becomes the state's value here, which is 0.
  ASSERT_EQ(recordEnd(stream.fd, kNoFile, state, 5040), 1);

  const Bytes file = testreader::slurp(path("a.qmx"));
  const Bytes header = {
      0x4D, 0x51, 0x58, 0x00, '5', '6', '0', 0,                                // magic, 88, tag
      0xDA, 0x07, 0x04, 0x00, 0x03, 0x00, 0x0E, 0x00, 0x07, 0x00, 0x16, 0x00,  // device start
      0x32, 0x00, 0x00, 0x00,                                                  //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          // creation:
                                                                               // none
      0x88, 0x13, 0, 0, 0xB0, 0x13, 0, 0, 0x02, 0, 0, 0,                       // 5000, 5040, 2
      0xC0, 0xA8, 0x01, 0x0A, 0x20, 0x00, 0x01, 0x01,  // address, version 32, kind 1, 1
      'a', 'd', 'm', 'i', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0,  // extension flags
      0, 0, 0, 0, 0, 0, 0, 0,  // wrap point: no jump seen
      0xFF, 0xFF};
  ASSERT_GE(file.size(), 90u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 90), header);

  const auto s = testreader::readStream(path("a.qmx"));
  ASSERT_TRUE(s.headerOk) << s.error;
  EXPECT_EQ(s.error, "");
  // 80 bytes of fixed header, 8 for the wrap point and the 2 closing bytes 0xFF 0xFF put the first
  // frame at 90.
  EXPECT_EQ(s.header.firstFrameOffset, 90u);
  ASSERT_EQ(s.frames.size(), 2u);
  const auto& f = s.frames[0];
  EXPECT_EQ(f.offset, 90u);
  EXPECT_EQ(f.mask, 0xE000059Fu);
  EXPECT_EQ(f.headerBytes, 34u);
  EXPECT_EQ(f.get(0x1), 1u);
  EXPECT_EQ(f.get(0x4), 352u);
  EXPECT_EQ(f.get(0x8), 240u);
  EXPECT_EQ(f.get(0x10), 5000u);
  EXPECT_EQ(f.get(0x80), 1u);
  EXPECT_EQ(f.get(0x100), 3480218570u);
  EXPECT_EQ(f.get(0x400), 10u);
  EXPECT_EQ(s.frames[1].get(0x1), 2u);

  const auto entries = testreader::readIndex(path("a.idx"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].offset, 90u);
  EXPECT_EQ(entries[0].type, 0x1001u);
  EXPECT_EQ(entries[0].time.w[0], 2010);
  // The second frame starts behind the first one's 34 header bytes and 20 payload bytes: 90 + 34 +
  // 20 = 144.
  EXPECT_EQ(entries[1].offset, 90u + 34u + 20u);
  EXPECT_EQ(entries[1].type, 0x1002u);
}

TEST_F(RecordWriter, HeaderFieldsFromTheChannel) {
  struct Case {
    const char* what;
    const char* host;
    const char* user;
    // The four address bytes come from the dotted text: missing parts are 0, a fifth part is
    // ignored, and a host name gives four zeros.
    Bytes address;
    // The user field has no room for a terminator when it is full: a name of 16 characters fills
    // it and a longer one is cut to 16.
    std::string userField;  // the 16 bytes at 60, up to the first zero
  } cases[] = {
      {"dotted address", "192.168.1.10", "admin", {0xC0, 0xA8, 0x01, 0x0A}, "admin"},
      {"host name", "cam.example.net", "admin", {0, 0, 0, 0}, "admin"},
      {"short address", "10.1", "", {10, 1, 0, 0}, ""},
      {"five parts", "1.2.3.4.5", "u", {1, 2, 3, 4}, "u"},
      {"16-byte user", "1.1.1.1", "abcdefghijklmnop", {1, 1, 1, 1}, "abcdefghijklmnop"},
      {"longer user", "1.1.1.1", "abcdefghijklmnopqrs", {1, 1, 1, 1}, "abcdefghijklmnop"},
  };
  for (const Case& c : cases) {
    TempDir folder;
    Fd stream(folder.path / "x.qmx");
    // The header is written with the first frame of a segment, so each case needs an unused state
    // and an empty file to get its own.
    RecordWriterState st{};
    ch.src.chHost = c.host;
    ch.src.chUser = c.user;
    ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, st, ch.videoFrame(0, 4)), 1);
    const Bytes file = testreader::slurp(folder.path / "x.qmx");
    EXPECT_EQ(Bytes(file.begin() + 52, file.begin() + 56), c.address) << c.what;
    EXPECT_EQ(testreader::readStream(folder.path / "x.qmx").header.user, c.userField) << c.what;
  }
}

TEST_F(RecordWriter, StreamKindAndModelTagFollowTheChannel) {
  struct Case {
    int family;
    uint8_t media, format;
    // With media 0 or 1 the kind is 0 or 3 for format 1, 1 or 4 for format 0 (2 or 5 for the
    // server family), and 7 or 8 for format 2. Media 2 with format 2 gives 6. Media 3 and format
    // 255 fall back to 0, a value that format 1 also uses.
    uint8_t kind;
    const char* tag;
    // This is the value before recordEnd runs: 47721858 for the server family and 0xFFFFFFFF for
    // the others.
    uint32_t wrap;
  } cases[] = {
      {kFamilyCgi, 0, 0, 1, "560", 0xFFFFFFFF},      {kFamilyServer, 0, 0, 2, "842", 47721858},
      {kFamilyCgi, 1, 0, 4, "560", 0xFFFFFFFF},      {kFamilyServer, 1, 0, 5, "842", 47721858},
      {kFamilyDvr, 0, 1, 0, "521U", 0xFFFFFFFF},     {kFamilyBinary, 1, 1, 3, "847K", 0xFFFFFFFF},
      {kFamilyCgiMulti, 0, 2, 7, "560", 0xFFFFFFFF}, {kFamilyCgi, 1, 2, 8, "560", 0xFFFFFFFF},
      {kFamilyCgi, 2, 2, 6, "560", 0xFFFFFFFF},      {kFamilyCgi, 3, 0, 0, "560", 0xFFFFFFFF},
      {kFamilyCgi, 0, 255, 0, "560", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    TempDir folder;
    Fd stream(folder.path / "x.qmx");
    RecordWriterState st{};
    ch.src.family = c.family;
    ch.src.bMedia = c.media;
    ch.src.bStreamFormat = c.format;
    ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, st, ch.videoFrame(0, 4)), 1);
    const auto h = testreader::readStream(folder.path / "x.qmx").header;
    EXPECT_EQ(h.kind, c.kind) << c.family << "/" << int(c.media) << "/" << int(c.format);
    EXPECT_EQ(h.tag, c.tag);
    EXPECT_EQ(h.wrap, c.wrap);
  }
}

TEST_F(RecordWriter, FrameKindsAndTypeWords) {
  struct Case {
    const char* what;
    int family;
    uint8_t format;
    bool audio;
    uint8_t audioKind;
    uint8_t probed;
    // Three frames are written because the server family marks only the first one of a segment: 4,
    // then 1 and 1.
    std::vector<uint32_t> kinds;  // of three frames in a row
    // Video words are 0x1000 plus the type, but a probed 3 is stored as 1, so H.264 parameter sets
    // give 0x1001. MJPEG and an unknown type give 0. Sound counts up from 0x8000: ADPCM, mu-law,
    // PCM.
    uint32_t type;
  } cases[] = {
      {"MPEG-4 intra", kFamilyCgi, 0, false, 0, 1, {1, 1, 1}, 0x1001},
      {"family-1 MPEG-4 marks the first frame", kFamilyServer, 0, false, 0, 2, {4, 1, 1}, 0x1002},
      {"MJPEG", kFamilyCgi, 1, false, 0, 1, {2, 2, 2}, 0},
      {"H.264 parameter sets", kFamilyCgi, 2, false, 0, 3, {8, 8, 8}, 0x1001},
      {"H.264 unknown type", kFamilyCgi, 2, false, 0, 0, {8, 8, 8}, 0},
      {"IMA ADPCM", kFamilyDvr, 0, true, 3, 0, {3, 3, 3}, 0x8000},
      {"mu-law", kFamilyCgi, 0, true, 6, 0, {6, 6, 6}, 0x8001},
      {"PCM", kFamilyCgi, 0, true, 7, 0, {7, 7, 7}, 0x8002},
  };
  for (const Case& c : cases) {
    TempDir folder;
    Fd stream(folder.path / "x.qmx"), index(folder.path / "x.idx");
    RecordWriterState st{};
    ch.src.family = c.family;
    ch.src.bStreamFormat = c.format;
    ch.src.bAudioFormat = c.audioKind;
    for (uint32_t i = 0; i < 3; ++i) {
      RecordFrameSource& f =
          c.audio ? ch.audioFrame(i * 64, 32) : ch.videoFrame(i * 40, 8, c.probed);
      ASSERT_EQ(recordWrite(stream.fd, index.fd, kNoFile, st, f), 1);
    }
    const auto s = testreader::readStream(folder.path / "x.qmx");
    ASSERT_EQ(s.frames.size(), 3u) << c.what << s.error;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.frames[i].get(0x80), c.kinds[i]) << c.what;
    if (c.audio) {
      // Compared with the video mask 0xE000059F, a sound frame lacks the bits 0x4 and 0x8 for
      // width and height and the bit 0x400, and its header is 29 bytes instead of 34.
      EXPECT_EQ(s.frames[0].mask, 0xE0000193u) << c.what;
      EXPECT_EQ(s.frames[0].headerBytes, 29u);
    }
    EXPECT_EQ(testreader::readIndex(folder.path / "x.idx")[1].type, c.type) << c.what;
  }
}

// A 256-line stream is decoded to 240 lines, but its recording keeps the
// coded size of the channel's picture.
TEST_F(RecordWriter, PictureSizeIsTheCodedSize) {
  Fd stream(path("a.qmx"));
  const std::pair<uint16_t, uint16_t> sizes[] = {{320, 256}, {1280, 256}, {704, 576}};
  uint32_t ts = 0;
  for (auto [w, h] : sizes) {
    RecordFrameSource& f = ch.videoFrame(ts += 40, 4);
    // Set after videoFrame, which puts 352 by 240 back on each call.
    f.wVideoWidth = w;
    f.wVideoHeight = h;
    ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, f), 1);
  }
  const auto s = testreader::readStream(path("a.qmx"));
  ASSERT_EQ(s.frames.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(s.frames[i].get(0x4), sizes[i].first) << i;
    EXPECT_EQ(s.frames[i].get(0x8), sizes[i].second) << i;
  }
}

TEST_F(RecordWriter, TwoFieldPicturesCarryThePictureBits) {
  Fd stream(path("a.qmx"));
  // videoFrame leaves this field alone. It adds the 0x1000 field to the frame header, which grows
  // by one byte from 34 to 35.
  ch.src.nIsNeedCompose2Field = 1;
  ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, ch.videoFrame(0, 4)), 1);
  const auto s = testreader::readStream(path("a.qmx"));
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].headerBytes, 35u);
  EXPECT_EQ(s.frames[0].get(0x1000), 1u);
}

TEST_F(RecordWriter, AnyChangedHeaderByteIsRejected) {
  Fd stream(path("a.qmx"));
  ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, ch.videoFrame(7, 16)), 1);
  const Bytes good = testreader::slurp(path("a.qmx"));
  const size_t at = testreader::readStream(path("a.qmx")).header.firstFrameOffset;
  testreader::Frame f;
  std::string error;
  ASSERT_TRUE(testreader::parseFrameHeader(good, at, f, error)) << error;
  // Kept in a variable of its own because the parse calls in the loop write into f again.
  const size_t headerBytes = f.headerBytes;
  // Every byte before the checksum is summed; the mask is left out of the
  // sweep because a changed mask changes the layout and fails for that reason.
  for (size_t i = at + 4; i < at + headerBytes - 4; ++i) {
    Bytes bad = good;
    // Flipping the lowest bit changes the byte by exactly one, so the sum over the header cannot
    // come out the same.
    bad[i] ^= 0x01;
    EXPECT_FALSE(testreader::parseFrameHeader(bad, at, f, error)) << "byte " << i - at;
  }
  Bytes badTerminator = good;
  badTerminator[at + headerBytes - 1] = 0;
  EXPECT_FALSE(testreader::parseFrameHeader(badTerminator, at, f, error));
}

TEST_F(RecordWriter, NoteExtensionAndRecordEndWalk) {
  Fd stream(path("a.qmx"));
  ch.src.chRecordNote = "Lobby camera";
  state.dwTimeStampWrap = 0;  // the live receivers never set it
  ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, ch.videoFrame(100, 4)), 1);
  ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, ch.videoFrame(140, 4)), 1);
  state.dwTimeStampWrap = 123456;  // pretend a receiver saw a jump
  ASSERT_EQ(recordEnd(stream.fd, kNoFile, state, 140), 1);
  const auto s = testreader::readStream(path("a.qmx"));
  ASSERT_TRUE(s.headerOk) << s.error;
  EXPECT_EQ(s.error, "");
  // The note adds 0x8 to the 0x2 that a recording without a note already has for its wrap point.
  EXPECT_EQ(s.header.flags, 0xAu);
  EXPECT_EQ(s.header.note, "Lobby camera");
  // 80 fixed bytes, 8 for the wrap point, 2 closing bytes and the 12 characters of the note make
  // 102.
  EXPECT_EQ(s.header.headerLength, 80u + 8u + 2u + 12u);
  EXPECT_EQ(s.header.wrap, 123456u);
  EXPECT_EQ(s.header.frameCount, 2u);
  EXPECT_EQ(s.header.lastTimeStamp, 140u);
  EXPECT_EQ(s.frames.size(), 2u);
  // The first frame came with an interval of 100, measured from 0, and it is not counted; just the
  // 40 from 100 to 140 is.
  EXPECT_EQ(state.dwRecordDuration, 40u);
}

TEST_F(RecordWriter, DurationRule) {
  Fd stream(path("a.qmx"));
  for (uint32_t ts : {0u, 40u, 80u, 40080u})
    ch.videoFrame(ts, 4), recordWrite(stream.fd, kNoFile, kNoFile, state, ch.src);
  ch.audioFrame(40100, 4);
  recordWrite(stream.fd, kNoFile, kNoFile, state, ch.src);
  // The steps 0 to 40 and 40 to 80 count in full. The jump of 40000 to 40080 counts as 33, so a
  // clock change cannot stretch the recording, and the sound frame adds nothing: 113 in all.
  EXPECT_EQ(state.dwRecordDuration, 40u + 40u + 33u);
}

TEST_F(RecordWriter, GroupFileSpansSegments) {
  Fd group(path("d.grp"));
  {
    Fd stream(path("d.qmx")), index(path("d.idx"));
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_EQ(recordWrite(stream.fd, index.fd, group.fd, state, ch.videoFrame(i * 40, 8)), 1);
    // Written once, at the very first frame: total 0, one segment, the text.
    const std::string text = "Version=QMX.0.0.0.2,Verify=0xffffffff";
    // Frame total 0, segment count 1 and text length 37, each in four bytes. With the text this
    // makes 49 bytes, followed by one 36-byte entry per frame.
    Bytes golden = {0, 0, 0, 0, 1, 0, 0, 0, 37, 0, 0, 0};
    golden.insert(golden.end(), text.begin(), text.end());
    const Bytes groupBytes = testreader::slurp(path("d.grp"));
    ASSERT_EQ(groupBytes.size(), golden.size() + 3 * 36);
    EXPECT_EQ(Bytes(groupBytes.begin(), groupBytes.begin() + 49), golden);
    // The end comes before the switch: recordEnd needs the counters of the segment it closes, and
    // recordSwitch sets them back. The total 3 and the segment count 2 are in the group file after
    // both.
    ASSERT_EQ(recordEnd(stream.fd, group.fd, state, 80), 1);
    ASSERT_EQ(recordSwitch(group.fd, state), 1);
  }
  auto g = testreader::readGroup(path("d.grp"));
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.totalFrames, 3u);
  EXPECT_EQ(g.segments, 2u);
  {
    Fd stream(path("d_1.qmx")), index(path("d_1.idx"));
    for (uint32_t i = 3; i < 5; ++i)
      ASSERT_EQ(recordWrite(stream.fd, index.fd, group.fd, state, ch.videoFrame(i * 40, 8)), 1);
    ASSERT_EQ(recordEnd(stream.fd, group.fd, state, 160), 1);
  }
  g = testreader::readGroup(path("d.grp"));
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.text, "Version=QMX.0.0.0.2,Verify=0xffffffff");
  EXPECT_EQ(g.totalFrames, 5u);
  EXPECT_EQ(g.segments, 2u);
  ASSERT_EQ(g.entries.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    // The group numbers its frames 1 to 5 across the segments, while the index of the second
    // segment starts again at 1.
    EXPECT_EQ(g.entries[i].sequence, i + 1);
    EXPECT_EQ(g.entries[i].segment, i < 3 ? 0u : 1u);
  }
  // The second segment starts its own stream file and numbering.
  const auto second = testreader::readStream(path("d_1.qmx"));
  ASSERT_EQ(second.frames.size(), 2u);
  EXPECT_EQ(second.frames[0].get(0x1), 1u);
  EXPECT_EQ(second.header.frameCount, 2u);
  // Offsets in the group count from the start of the segment's own stream file, so an entry has to
  // be read together with its segment number.
  EXPECT_EQ(g.entries[3].offset, second.frames[0].offset);
  const auto index = testreader::readIndex(path("d_1.idx"));
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].sequence, 1u);
  EXPECT_EQ(index[0].segment, 1u);
}

TEST_F(RecordWriter, MissingFilesAndFailedWrites) {
  // Without a stream file nothing is written and 0 is returned; the counters must stay at zero, or
  // the next frame would get a wrong number and no file header.
  EXPECT_EQ(recordWrite(kNoFile, kNoFile, kNoFile, state, ch.videoFrame(0, 4)), 0);
  EXPECT_EQ(recordEnd(kNoFile, kNoFile, state, 0), 0);
  EXPECT_EQ(state.dwSegmentFrames, 0u);
  EXPECT_EQ(state.dwGroupFrames, 0u);

  // A stream file that cannot be written: nothing changes.
  { Fd create(path("ro.qmx")); }
  // The earlier Fd created the file and is closed again; this one opens it for reading, so the
  // first write fails.
  Fd readOnly(path("ro.qmx"), O_RDONLY);
  EXPECT_EQ(recordWrite(readOnly.fd, kNoFile, kNoFile, state, ch.videoFrame(0, 4)), 0);
  EXPECT_EQ(state.dwSegmentFrames, 0u);

  // An index file that cannot be written: the frame is taken back out of the
  // stream file, which ends at its last whole frame.
  Fd stream(path("a.qmx"));
  { Fd create(path("a.idx")); }
  Fd index(path("a.idx"), O_RDONLY);
  ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, ch.videoFrame(0, 4)), 1);
  const uintmax_t size = fs::file_size(path("a.qmx"));
  // A copy to compare with: after a failed write the frame count and the next offset must be what
  // they were, or later index entries would point to the wrong place.
  const RecordWriterState before = state;
  EXPECT_EQ(recordWrite(stream.fd, index.fd, kNoFile, state, ch.videoFrame(40, 4)), 0);
  EXPECT_EQ(fs::file_size(path("a.qmx")), size);
  EXPECT_EQ(state.dwSegmentFrames, before.dwSegmentFrames);
  EXPECT_EQ(state.dwNextFrameOffset, before.dwNextFrameOffset);
  ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, ch.videoFrame(80, 4)), 1);
  const auto s = testreader::readStream(path("a.qmx"));
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.frames.size(), 2u);
  // The refused frame gave up its number as well, so the frame at 80 is number 2 and not 3.
  EXPECT_EQ(s.frames[1].get(0x1), 2u);
}

// Buffered writing puts the same bytes in the files as writing frame by
// frame, but only when flushed; a flush the disk refuses leaves every file as
// the previous flush left it.
TEST_F(RecordWriter, BufferedFilesHoldTheSameBytesOnceFlushed) {
  // Per segment the stream is at segment * 3 and the index at segment * 3 + 1, with the shared
  // group at 2. The buffered twin of a file stands five places later, which the comparison at the
  // end relies on.
  const char* names[] = {"d.qmx", "d.idx", "d.grp", "d_1.qmx", "d_1.idx",
                         "b.qmx", "b.idx", "b.grp", "b_1.qmx", "b_1.idx"};
  // Held by pointer because the vector moves its elements as it grows, and a copied Fd would close
  // the same descriptor twice.
  std::vector<std::unique_ptr<Fd>> fds;
  for (const char* n : names) fds.push_back(std::make_unique<Fd>(path(n)));
  auto fd = [&](int i) { return fds[static_cast<size_t>(i)]->fd; };

  // The same frames both ways: two segments of video and sound.
  RecordWriterState direct{}, buffered{};
  BufferedRecordFiles files;
  files.attach(kStreamFile, fd(5));
  files.attach(kIndexFile, fd(6));
  files.attach(kGroupFile, fd(7));
  // Each writer gets a channel of its own, as making a frame changes the channel. With a shared
  // one the second call would see an interval of 0.
  Channel a, b;
  a.src.bMedia = b.src.bMedia = 1;
  for (int segment = 0; segment < 2; ++segment) {
    for (uint32_t i = 0; i < 30; ++i) {
      const uint32_t ts = segment * 10000 + i * 40;
      ASSERT_EQ(recordWrite(fd(segment * 3), fd(segment * 3 + 1), fd(2), direct,
                            a.videoFrame(ts, 300 + i, i % 10 == 0 ? 1 : 2)),
                1);
      ASSERT_EQ(recordWrite(files, buffered, b.videoFrame(ts, 300 + i, i % 10 == 0 ? 1 : 2)), 1);
      ASSERT_EQ(
          recordWrite(fd(segment * 3), fd(segment * 3 + 1), fd(2), direct, a.audioFrame(ts, 160)),
          1);
      ASSERT_EQ(recordWrite(files, buffered, b.audioFrame(ts, 160)), 1);
      // Flushing in the middle of a segment shows that frames buffered afterwards continue at the
      // right offset.
      if (i == 10) {
        // Nothing has reached the files yet; a flush writes it all.
        EXPECT_EQ(fs::file_size(path(segment ? "b_1.qmx" : "b.qmx")), 0u);
        ASSERT_TRUE(files.flush());
        EXPECT_EQ(fs::file_size(path(segment ? "b_1.qmx" : "b.qmx")),
                  fs::file_size(path(segment ? "d_1.qmx" : "d.qmx")));
      }
    }
    // recordEnd works on the descriptors and bypasses the buffer, so the buffered header and
    // frames must be in the files before it rewrites the header.
    ASSERT_TRUE(files.flush());
    ASSERT_EQ(recordEnd(fd(segment * 3), segment ? fd(2) : kNoFile, direct, 10000 * segment), 1);
    ASSERT_EQ(recordEnd(files.fd(kStreamFile), segment ? files.fd(kGroupFile) : kNoFile, buffered,
                        10000 * segment),
              1);
    if (segment == 0) {
      ASSERT_EQ(recordSwitch(fd(2), direct), 1);
      ASSERT_EQ(recordSwitch(files.fd(kGroupFile), buffered), 1);
      // The split needs new stream and index descriptors before the next frame, or segment 1 would
      // be added to the files of segment 0. The group stays attached because it spans both.
      files.attach(kStreamFile, fd(8));
      files.attach(kIndexFile, fd(9));
    }
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(testreader::slurp(path(names[i])), testreader::slurp(path(names[i + 5])));
  }
  EXPECT_FALSE(files.pending());

  // An index that refuses its bytes: the stream file, which took its own, is
  // cut back too, and the set still reads up to the last good flush.
  Fd stream(path("f.qmx"));
  { Fd create(path("f.idx")); }
  Fd readOnly(path("f.idx"), O_RDONLY);
  BufferedRecordFiles failing;
  // Just the stream is attached at first, so the first flush succeeds and gives a good size to
  // fall back to.
  failing.attach(kStreamFile, stream.fd);
  RecordWriterState st{};
  ASSERT_EQ(recordWrite(failing, st, ch.videoFrame(0, 50)), 1);
  ASSERT_TRUE(failing.flush());
  const uintmax_t flushed = fs::file_size(path("f.qmx"));
  failing.attach(kIndexFile, readOnly.fd);
  // Buffering takes the frame and returns 1 although the index cannot be written; the error
  // appears at the flush, so a caller must check both results.
  ASSERT_EQ(recordWrite(failing, st, ch.videoFrame(40, 50, 2)), 1);
  EXPECT_TRUE(failing.pending());
  EXPECT_FALSE(failing.flush());
  // A failed flush drops its bytes and does not keep them for another try.
  EXPECT_FALSE(failing.pending());
  EXPECT_EQ(fs::file_size(path("f.qmx")), flushed);
  EXPECT_EQ(fs::file_size(path("f.idx")), 0u);
  const auto read = testreader::readStream(path("f.qmx"));
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.frames.size(), 1u);
}

// Streamcore's writer takes the large key frames of a 1080p H.264 camera up
// to the system's frame limit, and what it stored decodes again; a longer
// video frame is refused with nothing written.
TEST_F(RecordWriter, LargeKeyFramesOf1080pH264AreWrittenAndDecodeAgain) {
  const fs::path es = path("cam.264");
  // Needs the ffmpeg and ffprobe commands with the libx264 encoder; without them the test fails
  // here and is not skipped.
  ASSERT_TRUE(ffmpegstreams::make1080pH264(es, 6));
  const std::vector<Bytes> pictures = ffmpegstreams::accessUnits(ffmpegstreams::readAll(es));
  const std::string types = ffmpegstreams::pictureTypes(es);
  ASSERT_EQ(pictures.size(), 6u);
  // Six pictures with a key frame every third one; the letters choose the frame type for each
  // write below.
  ASSERT_EQ(types, "IPPIPP");
  ASSERT_GT(pictures[0].size(), 300u * 1024);

  ch.src.bStreamFormat = 2;  // H.264
  Fd stream(path("h.qmx")), index(path("h.idx"));
  for (size_t i = 0; i < pictures.size(); ++i) {
    // videoFrame fills in the time, size and type fields with a one-byte payload; the next two
    // lines then point the frame at the encoded picture, which stays owned by pictures.
    RecordFrameSource& f = ch.videoFrame(static_cast<uint32_t>(i) * 40, 1, types[i] == 'I' ? 1 : 2);
    f.pCurrVideoRec = pictures[i].data();
    f.dwImageStrmLen = static_cast<uint32_t>(pictures[i].size());
    ASSERT_EQ(recordWrite(stream.fd, index.fd, kNoFile, state, f), 1) << i;
  }
  const RecordWriterState before = state;
  const uintmax_t bytesBefore = fs::file_size(path("h.qmx"));
  // One byte above the limit, the smallest length that must be refused.
  const Bytes tooLong(kMaxVideoFrameSize + 1, 0x11);
  RecordFrameSource& f = ch.videoFrame(240, 1, 1);
  f.pCurrVideoRec = tooLong.data();
  f.dwImageStrmLen = static_cast<uint32_t>(tooLong.size());
  EXPECT_EQ(recordWrite(stream.fd, index.fd, kNoFile, state, f), 0);
  EXPECT_EQ(state.dwSegmentFrames, before.dwSegmentFrames);
  EXPECT_EQ(fs::file_size(path("h.qmx")), bytesBefore);
  // 200 is the stamp of the last frame that was stored, 5 * 40; the refused frame at 240 does not
  // count.
  ASSERT_EQ(recordEnd(stream.fd, kNoFile, state, 200), 1);

  const auto s = testreader::readStream(path("h.qmx"));
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.frames.size(), pictures.size());
  const auto idx = testreader::readIndex(path("h.idx"));
  ASSERT_EQ(idx.size(), pictures.size());
  Bytes stored;
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(s.frames[i].payload, pictures[i]) << i;
    // 4097 is 0x1001 for a key frame and 4098 is 0x1002 for the others.
    EXPECT_EQ(idx[i].type, types[i] == 'I' ? 4097u : 4098u) << i;
    // The pieces keep their start codes, so joining the payloads gives a plain H.264 stream again
    // that ffprobe can read.
    stored.insert(stored.end(), s.frames[i].payload.begin(), s.frames[i].payload.end());
  }
  ASSERT_TRUE(ffmpegstreams::writeAll(path("back.264"), stored));
  EXPECT_EQ(ffmpegstreams::decodedPictures(path("back.264")), 6);
}

// The headers rewritten at a split and at the end: a rewrite that fails is a
// failed write, not a success.
TEST_F(RecordWriter, HeaderRewritesThatFailAreReported) {
  {
    Fd stream(path("g.qmx")), group(path("g.grp"));
    ASSERT_EQ(recordWrite(stream.fd, kNoFile, group.fd, state, ch.videoFrame(0, 8)), 1);
  }
  Fd groupReadOnly(path("g.grp"), O_RDONLY);
  {
    SCOPED_TRACE("group counters at the end");
    // Opened without O_TRUNC, because the header to be rewritten has to be in the file already.
    Fd stream(path("g.qmx"), O_RDWR);
    EXPECT_EQ(recordEnd(stream.fd, groupReadOnly.fd, state, 0), 0);
    // The same call without the group file succeeds, which shows that the group was the cause of
    // the failure.
    EXPECT_EQ(recordEnd(stream.fd, kNoFile, state, 0), 1);
  }
  {
    SCOPED_TRACE("group counters at a split");
    EXPECT_EQ(recordSwitch(groupReadOnly.fd, state), 0);
    // The segment is switched all the same: the next frame opens a new one.
    EXPECT_EQ(state.dwSegmentNo, 1u);
    EXPECT_EQ(state.dwSegmentFrames, 0u);
  }
  {
    SCOPED_TRACE("stream header at the end");
    Fd stream(path("h.qmx"));
    // After the switch the state has no frames in its segment, so this write starts the new file
    // with a header that recordEnd can rewrite.
    ASSERT_EQ(recordWrite(stream.fd, kNoFile, kNoFile, state, ch.videoFrame(40, 8)), 1);
    Fd streamReadOnly(path("h.qmx"), O_RDONLY);
    EXPECT_EQ(recordEnd(streamReadOnly.fd, kNoFile, state, 40), 0);
  }
}

TEST_F(RecordWriter, EndingASegmentWithoutFramesWritesNoHeader) {
  Fd stream(path("a.qmx")), group(path("a.grp"));
  ASSERT_EQ(recordSwitch(group.fd, state), 1);
  // Ending counts as a success even without frames. A header written here would describe a segment
  // that never got a first frame.
  ASSERT_EQ(recordEnd(stream.fd, group.fd, state, 0), 1);
  EXPECT_EQ(fs::file_size(path("a.qmx")), 0u);
}

// A media record keeping the writer's fields under their own names, with the
// header images as bytes.
struct MediaRecordLike {
  uint16_t wWebServer = 0;
  // The adapter functions pick up these members by name, so renaming one stops the test from
  // compiling.
  char chUser[32] = "viewer";
  char chHost[128] = "10.0.0.7";
  char chRecordNote[64] = {};
  uint8_t bMedia = 0, bStreamFormat = 2, bAudioFormat = 6, bPacketKind = 1;
  uint8_t bStatusMaskAValid = 1, bStatusMaskBValid = 0, bDeviceTimeValid = 0, bFrameType = 1;
  platform::SystemTime stDeviceTime{};
  int32_t nIsNeedCompose2Field = 0;
  uint8_t* pCurrVideoRec = nullptr;
  uint32_t dwImageStrmLen = 0;
  uint16_t wVideoWidth = 640, wVideoHeight = 480;
  int32_t nImageTimeStampItva = 40;
  uint32_t dwImageTimeStamp = 0, dwTimeStampWrap = 0;
  uint8_t* pAudioFrame = nullptr;
  uint32_t dwAudioStrmLen = 0, dwAudioTimeStamp = 0;
  uint32_t dwGroupFrames = 0, dwRecordDuration = 0, dwSegmentNo = 0, dwSegmentFrames = 0,
           dwNextFrameOffset = 0, dwFileBytes = 0;
  // Sized to the file header's 80 fixed bytes; the extension with the wrap point and the note is
  // not part of this image.
  uint8_t stFileHeader[80] = {};
  uint8_t stFrameHeader[128] = {};
};

TEST_F(RecordWriter, MediaRecordAdapterKeepsStateBetweenFrames) {
  Fd stream(path("a.qmx")), index(path("a.idx"));
  MediaRecordLike rec;
  uint8_t data[10] = {1, 2, 3};
  rec.pCurrVideoRec = data;
  rec.dwImageStrmLen = sizeof data;
  for (uint32_t ts : {0u, 40u}) {
    rec.dwImageTimeStamp = ts;
    RecordWriterState st = recordStateOf(rec);
    ASSERT_EQ(recordWrite(stream.fd, index.fd, kNoFile, st, recordSourceOf(rec, kFamilyCgi)), 1);
    // Without storing the state, the second frame would start from zero counters and write another
    // file header.
    storeRecordState(rec, st);
  }
  RecordWriterState st = recordStateOf(rec);
  ASSERT_EQ(recordEnd(stream.fd, kNoFile, st, rec.dwImageTimeStamp), 1);
  // recordEnd has just changed the header, so the record is updated once more; otherwise its image
  // would lack the final count and time.
  storeRecordState(rec, st);
  EXPECT_EQ(rec.dwSegmentFrames, 2u);
  // The record reports an interval of 40 for both frames, but the first one is not counted, so the
  // sum is 40 and not 80.
  EXPECT_EQ(rec.dwRecordDuration, 40u);
  // The byte image is the file's own header.
  const Bytes file = testreader::slurp(path("a.qmx"));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 80), Bytes(rec.stFileHeader, rec.stFileHeader + 80));
  const auto s = testreader::readStream(path("a.qmx"));
  EXPECT_EQ(s.header.kind, 7);
  EXPECT_EQ(s.header.user, "viewer");
  EXPECT_EQ(s.header.address[3], 7);
  EXPECT_EQ(testreader::readIndex(path("a.idx"))[0].markA, 1);
  // The frame image holds the last frame header as written.
  EXPECT_EQ(Bytes(rec.stFrameHeader, rec.stFrameHeader + 34),
            Bytes(file.begin() + s.frames[1].offset, file.begin() + s.frames[1].offset + 34));
}

}  // namespace
