/*
 * Checks the looping WAV player against a fake audio output that records the bytes it is given.
 * The tests write small WAV files into a temporary folder, open them, wait until enough bytes have
 * been played, and compare the record with the sound repeated end to end. The record belongs to
 * the backend and not to a player, so the fixture selects the fake backend and clears the record
 * before each test. Closing the player before the final read keeps that record from growing during
 * the comparison.
 */
#include "app/shell/wav_player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/app_folders.h"
#include "app_test_support.h"
#include "platform/text/text.h"

namespace {
using namespace shell;
using apptest::TempDir;
using apptest::writeFile;
using platform::FakeAudio;
namespace fs = std::filesystem;

// An upper limit for a slow machine; a wait ends as soon as the bytes are there.
constexpr uint32_t kWaitMs = 20000;

// WAV numbers are stored low byte first, and each cast keeps only the lowest eight bits: 8000 is
// 0x1F40 and gives the bytes 40 1F 00 00.
std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// A WAV file with an extra chunk between format and data, and an 18-byte
// format chunk (its extra bytes are skipped).
std::string wav(const std::vector<uint8_t>& samples, const char* dataId = "data") {
  // The literals contain zero bytes, so their lengths are given explicitly; otherwise the string
  // would end at the first zero. The parts add up to 4 + 4 + 4 + 6 = 18 bytes, the size written
  // before them.
  std::string fmt = std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) +
                    std::string("\x02\x00\x10\x00\x00\x00", 6);
  // The RIFF size is left at 0, and the files still play, so the reader does not depend on it.
  std::string s = "RIFF" + le32(0) + "WAVE" + "fmt " + le32(18) + fmt;
  s += "LIST" + le32(4) + "abcd";
  s += std::string(dataId) + le32(static_cast<uint32_t>(samples.size()));
  s.append(samples.begin(), samples.end());
  return s;
}

// The backend choice is global, so TearDown restores the default even when a test has failed.
struct PlayerFixture : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    SetSoundBackend(platform::AudioBackend::Fake);
    FakeAudio::clearPlayed();
  }
  void TearDown() override { SetSoundBackend(platform::AudioBackend::Default); }
  std::u16string path(const std::string& name) {
    return platform::utf8ToUtf16((dir.path / name).string());
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 7 alone would repeat every 256 bytes; the slow second term shifts each stretch, so a block
  // played from the wrong offset is noticed. For example, byte 0 is 0 but byte 256 is 1793 mod 256
  // = 1.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

TEST_F(PlayerFixture, TheSoundRepeatsInBlocksOfEightThousandBytes) {
  const std::vector<uint8_t> sound = pattern(20000);
  writeFile(dir.path / "ring.wav", wav(sound, "DATA"));
  common::WavPlayer* player = common::WavPlayer_Open(path("ring.wav").c_str(), 0);
  ASSERT_NE(player, nullptr);

  // The eight first blocks: 8000, 8000, 4000, then the sound from its start.
  ASSERT_TRUE(FakeAudio::waitPlayed(8 * 8000 - 2 * 4000, kWaitMs));
  std::vector<uint8_t> expected;
  // Three rounds give 60000 bytes, enough for the 56000 compared first; the later loop extends
  // this to 120000 for the 108000.
  while (expected.size() < 3 * sound.size())
    expected.insert(expected.end(), sound.begin(), sound.end());
  std::vector<uint8_t> played = FakeAudio::played();
  ASSERT_EQ(played.size(), 56000u) << "blocks: 8000 8000 4000 8000 8000 4000 8000 8000";
  EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin()));

  // Each block the output hands back is refilled with what follows.
  FakeAudio::completeBlocks();
  // From offset 16000: 4000, then 8000 8000 4000 twice, then 8000.
  ASSERT_TRUE(FakeAudio::waitPlayed(56000 + 52000, kWaitMs));
  common::WavPlayer_Close(player);
  played = FakeAudio::played();
  ASSERT_EQ(played.size(), 108000u);
  while (expected.size() < played.size())
    expected.insert(expected.end(), sound.begin(), sound.end());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin()));
}

TEST_F(PlayerFixture, TheGeneratedSoundsReachTheOutputSampleForSample) {
  const fs::path generated = GeneratedResourceDir() / "Telephon.wav";
  WavFile file;
  ASSERT_TRUE(ReadWavFile(generated.string(), file)) << generated;
  EXPECT_EQ(file.format.wFormatTag, platform::kWaveFormatPcm);
  EXPECT_EQ(file.format.nSamplesPerSec, 8000u);
  common::WavPlayer* player =
      common::WavPlayer_Open(platform::utf8ToUtf16(generated.string()).c_str(), 0);
  ASSERT_NE(player, nullptr);
  // The generated sound may be shorter than eight full blocks; then only its first pass is
  // compared.
  const size_t first = std::min<size_t>(8 * 8000, file.samples.size());
  ASSERT_TRUE(FakeAudio::waitPlayed(first, kWaitMs));
  common::WavPlayer_Close(player);
  const std::vector<uint8_t> played = FakeAudio::played();
  // At least, not exactly: a short sound starts over and plays more than first.
  ASSERT_GE(played.size(), first);
  EXPECT_TRUE(std::equal(file.samples.begin(), file.samples.begin() + static_cast<long>(first),
                         played.begin()));
  WavFile shutter;
  EXPECT_TRUE(ReadWavFile((GeneratedResourceDir() / "ShutterSound.wav").string(), shutter));
}

TEST_F(PlayerFixture, FilesThatCannotPlayGiveNoPlayer) {
  writeFile(dir.path / "nodata.wav", wav({}, "junk"));
  writeFile(dir.path / "empty.wav", wav({}));
  writeFile(dir.path / "short.wav", "RIFF");
  EXPECT_EQ(common::WavPlayer_Open(path("missing.wav").c_str(), 0), nullptr);
  EXPECT_EQ(common::WavPlayer_Open(path("nodata.wav").c_str(), 0), nullptr);
  EXPECT_EQ(common::WavPlayer_Open(path("empty.wav").c_str(), 0), nullptr);
  EXPECT_EQ(common::WavPlayer_Open(path("short.wav").c_str(), 0), nullptr);
  common::WavPlayer_Close(nullptr);  // closing none does nothing
  EXPECT_TRUE(FakeAudio::played().empty());
}

TEST_F(PlayerFixture, PlayWaveFileReplacesTheRingAndClosingStopsIt) {
  writeFile(dir.path / "a.wav", wav(pattern(100)));
  common::WavPlayer* slot = nullptr;
  common::PlayWaveFile(slot, path("a.wav").c_str());
  ASSERT_NE(slot, nullptr);
  // A sound of 100 bytes fills each of the eight blocks with one pass only, so one player gives
  // 800 bytes. The record is not cleared in between, so the second player brings it to 1600.
  ASSERT_TRUE(FakeAudio::waitPlayed(800, kWaitMs));
  common::PlayWaveFile(slot, path("a.wav").c_str());
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(FakeAudio::waitPlayed(1600, kWaitMs));
  // A null path opens nothing: it closes the current player and empties the slot.
  common::PlayWaveFile(slot, nullptr);
  EXPECT_EQ(slot, nullptr);
  const size_t after = FakeAudio::played().size();
  FakeAudio::completeBlocks();  // no player is left to refill anything
  EXPECT_EQ(FakeAudio::played().size(), after);
}

}  // namespace
