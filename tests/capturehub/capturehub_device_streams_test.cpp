// Streams of real devices, shaped as the live engine hands them over: the
// large key frames of 1080p H.264, MPEG-4 of the older recorder families and
// the audio of audio-only channels, recorded whole and in the kinds and type
// words that playback branches on. The streams come from the ffmpeg command
// line; which pictures are key frames, and whether what was stored still
// decodes, ffprobe says.
#include <string>
#include <vector>

#include "capturehub_test_support.h"
#include "recfile/ffmpeg_streams.h"

namespace {

using ffmpegstreams::Bytes;
using ffmpegstreams::pictureTypes;
using ffmpegstreams::readAll;
using ffmpegstreams::run;

// One frame per picture of an MPEG-4 elementary stream, as the older families'
// receivers assemble them: the stream headers ride with the picture they
// precede.
std::vector<Bytes> mpeg4Pictures(const Bytes& es) {
  std::vector<size_t> starts;  // where each picture's frame begins
  size_t pending = SIZE_MAX;   // first header start code since the last picture
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    if (es[i + 3] == 0xB6) {
      starts.push_back(pending != SIZE_MAX ? pending : i);
      pending = SIZE_MAX;
    } else if (pending == SIZE_MAX) {
      pending = i;
    }
  }
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    out.emplace_back(es.begin() + static_cast<long>(starts[k]),
                     es.begin() + static_cast<long>(end));
  }
  return out;
}

class DeviceStreamTest : public RecorderTest {
 protected:
  // Ends channel 1's recording, which must have made one stream pair that
  // agrees with its index; that stream file.
  void endRecording(fs::path* stream) {
    ASSERT_EQ(EndRecord(1, 0, 1), 1);
    const std::vector<fs::path> found = streams();
    ASSERT_EQ(found.size(), 1u) << "the kind of the frames must not change from frame to frame";
    expectPairConsistent(found[0]);
    *stream = found[0];
  }
};

// Key frames of several hundred kilobytes, as a camera streaming 1080p H.264
// at a common bit rate sends them, are recorded whole, and the payloads read
// back from the file decode again.
TEST_F(DeviceStreamTest, LargeKeyFramesOf1080pH264AreRecordedAndDecodeAgain) {
  const fs::path es = dir.path / "cam.264";
  ASSERT_TRUE(ffmpegstreams::make1080pH264(es, 6));
  const std::vector<Bytes> pictures = ffmpegstreams::accessUnits(readAll(es));
  const std::string types = pictureTypes(es);
  ASSERT_EQ(pictures.size(), 6u);
  ASSERT_EQ(types, "IPPIPP");
  for (size_t i = 0; i < pictures.size(); i += 3)
    ASSERT_GT(pictures[i].size(), 300u * 1024) << "key frame " << i << " too small to matter";
  fs::remove(es);

  ASSERT_EQ(StartRecord(1, 0), 1);
  for (size_t i = 0; i < pictures.size(); ++i) {
    FrameSpec f;  // H.264 video only
    f.type = types[i] == 'I' ? 4097 : 4098;
    f.width = 1920;
    f.height = 1080;
    f.length = static_cast<uint32_t>(pictures[i].size());
    f.timeStamp = static_cast<uint32_t>(i) * 40;
    feedWith(1, f, pictures[i]);
  }
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(endRecording(&file));
  const auto stream = testreader::readStream(file);
  ASSERT_EQ(stream.frames.size(), pictures.size());
  Bytes stored;
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(stream.frames[i].payload, pictures[i]) << i;
    stored.insert(stored.end(), stream.frames[i].payload.begin(), stream.frames[i].payload.end());
  }
  const fs::path back = dir.path / "back.264";
  ASSERT_TRUE(ffmpegstreams::writeAll(back, stored));
  EXPECT_EQ(ffmpegstreams::decodedPictures(back), 6);
}

// MPEG-4 of a family-2 recorder: codec class 0 and type word 0 on every frame.
TEST_F(DeviceStreamTest, OlderFamilyMpeg4IsRecordedFromItsKeyFrames) {
  const fs::path es = dir.path / "dvr.m4v";
  ASSERT_TRUE(
      run("ffmpeg -v error -y -f lavfi -i testsrc2=size=352x240:rate=25 -frames:v 30 "
          "-pix_fmt yuv420p -c:v mpeg4 -bf 0 -g 10 -q:v 5 -f m4v '" +
          es.string() + "'"));
  const std::vector<Bytes> pictures = mpeg4Pictures(readAll(es));
  const std::string types = pictureTypes(es);
  ASSERT_EQ(pictures.size(), 30u);
  ASSERT_EQ(types.size(), pictures.size());
  ASSERT_EQ(types[0], 'I');
  // Recording starts in the middle of a group: the file opens at the next I.
  const size_t first = 3;
  const size_t firstKey = types.find('I', first);
  ASSERT_NE(firstKey, std::string::npos);
  ASSERT_GT(firstKey, first);
  fs::remove(es);

  ASSERT_EQ(StartRecord(1, 0), 1);
  for (size_t i = first; i < pictures.size(); ++i) {
    FrameSpec f;
    f.streamKind = 2;  // MPEG-4 video of the older families
    f.frameKind = 0;   // their codec class
    f.type = 0;
    f.tag = "521U";
    f.width = 352;
    f.height = 240;
    f.length = static_cast<uint32_t>(pictures[i].size());
    f.timeStamp = static_cast<uint32_t>(i) * 40;
    feedWith(1, f, pictures[i]);
  }
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(endRecording(&file));
  const auto stream = testreader::readStream(file);
  EXPECT_EQ(stream.header.kind, 2u);
  const auto index = testreader::readIndex(indexOf(file));
  ASSERT_EQ(stream.frames.size(), pictures.size() - firstKey);
  ASSERT_EQ(index.size(), stream.frames.size());
  for (size_t k = 0; k < stream.frames.size(); ++k) {
    SCOPED_TRACE(k);
    const size_t picture = firstKey + k;
    EXPECT_EQ(stream.frames[k].get(0x80), 1u);  // MPEG-4
    EXPECT_EQ(index[k].type, types[picture] == 'I' ? 4097u : 4098u);
    EXPECT_EQ(stream.frames[k].payload, pictures[picture]);
  }
}

// An H.264 channel in audio-only mode: its audio frames come with stream kind
// 0, which is video to playback. They are recorded as the audio-only kind.
TEST_F(DeviceStreamTest, AudioOnlyChannelOfAnH264DeviceIsRecordedAsAudio) {
  const fs::path raw = dir.path / "tone.ulaw";
  ASSERT_TRUE(
      run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.4 "
          "-ac 1 -f mulaw '" +
          raw.string() + "'"));
  const Bytes tone = readAll(raw);
  fs::remove(raw);
  constexpr size_t kFrameBytes = 320;  // 40 ms of G.711 at 8000 Hz
  ASSERT_GE(tone.size(), 8 * kFrameBytes);

  ASSERT_EQ(StartRecord(1, 0), 1);
  std::vector<Bytes> sent;
  for (size_t at = 0; at + kFrameBytes <= tone.size(); at += kFrameBytes) {
    sent.emplace_back(tone.begin() + static_cast<long>(at),
                      tone.begin() + static_cast<long>(at + kFrameBytes));
    FrameSpec f;
    f.streamKind = 0;  // as the engine gives it for these frames
    f.frameKind = 6;   // G.711 mu-law
    f.type = 0x8001;
    f.length = kFrameBytes;
    f.timeStamp = static_cast<uint32_t>(sent.size()) * 40;
    feedWith(1, f, sent.back());
  }
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(endRecording(&file));
  const auto stream = testreader::readStream(file);
  EXPECT_EQ(stream.header.kind, 6u);
  ASSERT_EQ(stream.frames.size(), sent.size());
  const auto index = testreader::readIndex(indexOf(file));
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(stream.frames[k].get(0x80), 6u);
    EXPECT_EQ(index[k].type, 0x8001u);
    EXPECT_EQ(stream.frames[k].payload, sent[k]);
  }
}

}  // namespace
