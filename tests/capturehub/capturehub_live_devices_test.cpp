// Recording end to end: Viewhub logs in to the device simulator through the
// real live engine, and every compressed frame the engine hands over goes to
// the recorder as the program would have it. Each of the older families
// streams as it does (the video servers MPEG-4 with IMA ADPCM, the family-2
// recorders and the binary devices JPEG), and an H.264 camera in audio-only
// mode sends only G.711 audio. What was recorded is read back with a reader
// written from the file layout; the stored video still decodes (ffprobe).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capturehub/capturehub.h"
#include "platform/text/text.h"
#include "recfile/ffmpeg_streams.h"
#include "recfile/recording_reader.h"
#include "streamcore/protocol_devsim.h"
#include "streamcore/streamcore.h"
#include "viewhub/viewhub.h"
#include "viewhub/viewhub_test_engine.h"

namespace {

using protocol_test::DevSim;

constexpr uint32_t kKeyFrame = 4097, kPredicted = 4098, kJpeg = 0;
constexpr uint32_t kWordImaAdpcm = 0x8000, kWordMuLaw = 0x8001;
constexpr uint8_t kKindIma = 3, kKindMuLaw = 6;

using viewhub_test::engine;
using viewhub_test::waitUntil;

struct Case {
  const char* name;
  std::vector<std::string> settings;  // the simulator's
  uint8_t streamFormat, media;
  uint8_t kind;             // of the recording (stream header)
  uint8_t videoKind;        // frame kind of its video frames (0: none expected)
  uint32_t firstWord;       // type word of the frame that opens the file
  uint8_t audioKind;        // frame kind of its audio frames (0: none expected)
  uint32_t audioWord;       // their type word
  const char* videoFormat;  // what ffprobe reads the stored video payloads as
};

// An H.264 frame holds one NAL unit (or the parameter sets together); only the
// frames with a slice are pictures to a decoder.
bool holdsPicture(uint32_t kind, const std::vector<uint8_t>& payload) {
  if (kind != 8) return true;
  for (size_t i = 0; i + 3 < payload.size(); ++i) {
    if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1) continue;
    const int type = payload[i + 3] & 0x1F;
    if (type == 1 || type == 5) return true;
  }
  return false;
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class CapturehubLiveDevices : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    folder = protocol_test::makeTempDir("capturehub_live");
    ASSERT_FALSE(folder.empty());
  }
  void TearDown() override {
    LiveDllClose();
    engine().QMX_Exit();
    RecDllClose();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
};

TEST_P(CapturehubLiveDevices, RecordsWhatTheDeviceStreams) {
  const Case& c = GetParam();
  DevSim sim(c.settings);
  ASSERT_NE(sim.port(), 0);
  const std::u16string wide = platform::utf8ToUtf16(folder.string());
  ASSERT_EQ(RecDllInitial(nullptr, wide.c_str()), 1);
  // The fake audio output: machines without a sound card stay quiet.
  setenv("ORBISVIEW_AUDIO", "fake", 1);
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  unsetenv("ORBISVIEW_AUDIO");

  LoginParams p{};
  p.bChannelGroup = 1;
  p.bStreamFormat = c.streamFormat;
  p.bMedia = c.media;
  p.bAudioChannel = 1;
  p.wPort = sim.port();
  std::strcpy(p.chHost, "127.0.0.1");
  std::strcpy(p.chUser, "admin");
  std::strcpy(p.chPassword, "1234");
  int audioFirst = c.media != 0 ? 1 : 0;
  const int slot = Login(0, nullptr, &p, audioFirst, 0);
  ASSERT_EQ(slot, 1);
  ASSERT_EQ(StartRecord(slot, 0), 1);
  StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);

  // Recording goes on until the index holds enough frames of each kind.
  char16_t path[260] = {};
  auto recorded = [&](std::vector<testreader::IndexEntry>* entries) {
    if (GetFileName(slot, path) != 1 || path[0] == 0) return false;
    std::filesystem::path index = platform::utf16ToUtf8(path);
    index.replace_extension(".idx");
    *entries = testreader::readIndex(index);
    size_t video = 0, audio = 0;
    for (const auto& e : *entries) (e.type == c.audioWord && c.audioKind ? audio : video)++;
    return (c.videoKind == 0 || video >= 12) && (c.audioKind == 0 || audio >= 12);
  };
  std::vector<testreader::IndexEntry> seen;
  ASSERT_TRUE(waitUntil([&] { return recorded(&seen); }, 60000))
      << seen.size() << " frames recorded";
  ASSERT_EQ(EndRecord(slot, 0, 1), 1);
  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 1);

  const std::filesystem::path streamFile = platform::utf16ToUtf8(path);
  std::filesystem::path indexFile = streamFile;
  indexFile.replace_extension(".idx");
  const testreader::StreamFile stream = testreader::readStream(streamFile);
  ASSERT_TRUE(stream.headerOk) << stream.error;
  EXPECT_EQ(stream.error, "");
  EXPECT_EQ(stream.header.kind, c.kind);
  const auto index = testreader::readIndex(indexFile);
  ASSERT_EQ(index.size(), stream.frames.size());
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index.front().type, c.firstWord) << "the file opens where a viewer can start";

  ffmpegstreams::Bytes video;
  size_t videoFrames = 0, audioFrames = 0, keyFrames = 0, predicted = 0, pictures = 0;
  for (size_t k = 0; k < stream.frames.size(); ++k) {
    SCOPED_TRACE(k);
    const testreader::Frame& f = stream.frames[k];
    const uint32_t kind = f.get(0x80);
    if (c.audioKind && kind == c.audioKind) {
      ++audioFrames;
      EXPECT_EQ(index[k].type, c.audioWord);
      continue;
    }
    ++videoFrames;
    ASSERT_EQ(kind, c.videoKind);
    pictures += holdsPicture(kind, f.payload) ? 1 : 0;
    keyFrames += index[k].type == kKeyFrame;
    predicted += index[k].type == kPredicted;
    if (c.videoKind == 2) {
      EXPECT_EQ(index[k].type, kJpeg);
      ASSERT_GE(f.payload.size(), 2u);
      EXPECT_EQ(f.payload[0], 0xFF);
      EXPECT_EQ(f.payload[1], 0xD8);
    }
    video.insert(video.end(), f.payload.begin(), f.payload.end());
  }
  if (c.videoKind == 0) {
    EXPECT_EQ(videoFrames, 0u);
  } else {
    EXPECT_GE(videoFrames, 12u);
  }
  if (c.audioKind) {
    EXPECT_GE(audioFrames, 12u);
  }
  if (c.videoKind != 0 && c.videoKind != 2) {
    // Predicted pictures follow their key frames, as the stream sent them.
    EXPECT_GE(keyFrames, 1u);
    EXPECT_GE(predicted, 1u);
    EXPECT_EQ(keyFrames + predicted, videoFrames);
  }
  if (c.videoFormat) {
    const std::filesystem::path es = folder / "video.es";
    ASSERT_TRUE(ffmpegstreams::writeAll(es, video));
    const std::string decoded = ffmpegstreams::outputOf(
        std::string("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of "
                    "csv=p=0 -f ") +
        c.videoFormat + " " + ffmpegstreams::quoted(es));
    EXPECT_EQ(std::atoi(decoded.c_str()), static_cast<int>(pictures));
  }
}

// A video server of type 1 (family 1): its login names no stream format.
std::vector<std::string> videoServer() {
  return {"login.fields.Product-ID=\"842\"", "login.omit=[\"Stream-Format\"]", "server={}"};
}

// A family-2 recorder: the generic login answers as these recorders do.
std::vector<std::string> familyTwoRecorder() {
  return {"login.legacy=true",
          "login.banner=false",
          "login.fields.Product-ID=\"529K\"",
          "login.fields.Firmware-Version=\"1046\"",
          "login.omit=[\"Stream-Format\", \"Video-System\"]",
          "dvr2.fps=15"};
}

// A current-family camera whose default stream is H.264, with G.711 audio.
std::vector<std::string> h264Camera() {
  return {"login.fields.Product-ID-Minor=560",
          R"(capability={"Video.Format":"H264,MPEG4","Video.Format.Default":"H264"})",
          R"(rtsp={"width":352,"height":240})"};
}

// The same camera without stream information in its RTP packets: it sends no
// device clock, and its frames are recorded by the stream's own times.
std::vector<std::string> h264CameraWithoutClock() {
  std::vector<std::string> settings = h264Camera();
  settings.push_back("rtsp.extension=false");
  return settings;
}

INSTANTIATE_TEST_SUITE_P(Families, CapturehubLiveDevices,
                         ::testing::Values(
                             // MPEG-4 of the video servers keeps the engine's key and predicted
                             // words; its IMA ADPCM audio goes in beside it.
                             Case{"ServerMpeg4WithAudio", videoServer(), 0, 1, 5, 4, kKeyFrame,
                                  kKindIma, kWordImaAdpcm, "m4v"},
                             Case{"FamilyTwoJpegWithAudio", familyTwoRecorder(), 255, 1, 3, 2,
                                  kJpeg, kKindIma, kWordImaAdpcm, "mjpeg"},
                             Case{"BinaryDeviceJpeg",
                                  {"login.fields.Product-ID=\"863Z\"", "binary={}"},
                                  255,
                                  0,
                                  0,
                                  2,
                                  kJpeg,
                                  0,
                                  0,
                                  "mjpeg"},
                             // Audio-only: the engine hands the audio of an H.264 stream over with
                             // stream kind 0; it is recorded as the audio-only kind.
                             Case{"H264CameraAudioOnly", h264Camera(), 2, 2, 6, 0, kWordMuLaw,
                                  kKindMuLaw, kWordMuLaw, nullptr},
                             Case{"H264CameraWithoutClock", h264CameraWithoutClock(), 2, 0, 7, 8,
                                  kKeyFrame, 0, 0, "h264"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
