#include "platform/audio/audio.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {
WaveFormat pcm16(uint32_t rate) {
  return WaveFormat{kWaveFormatPcm, 1, rate, rate * 2, 2, 16, 0};
}
}  // namespace

TEST(Audio, FakeBackendsRecordAndDeliver) {
  FakeAudio::clearPlayed();
  auto out = createAudioOut(AudioBackend::Fake);
  ASSERT_TRUE(out->open(pcm16(8000)));
  const uint8_t bytes[] = {1, 2, 3, 4};
  EXPECT_TRUE(out->write(bytes, sizeof bytes));
  EXPECT_EQ(FakeAudio::played(), std::vector<uint8_t>(bytes, bytes + 4));

  auto in = createAudioIn(AudioBackend::Fake);
  std::vector<uint8_t> got;
  ASSERT_TRUE(in->open(pcm16(8000), 4, [&](const uint8_t* d, size_t n) { got.assign(d, d + n); }));
  FakeAudio::capture(bytes, sizeof bytes);
  EXPECT_TRUE(got.empty());  // not started yet
  ASSERT_TRUE(in->start());
  FakeAudio::capture(bytes, sizeof bytes);
  EXPECT_EQ(got.size(), 4u);
}

TEST(Audio, PortAudioOpensOrFailsCleanly) {
  // CI machines have no sound device: opening must fail without crashing, and a
  // failed output refuses writes.
  auto out = createAudioOut(AudioBackend::PortAudio);
  const bool opened = out->open(pcm16(8000));
  EXPECT_EQ(out->isOpen(), opened);
  if (!opened) {
    EXPECT_FALSE(out->write("ab", 2));
  }
  out->close();
  EXPECT_FALSE(out->isOpen());
  WaveFormat odd = pcm16(8000);
  odd.wBitsPerSample = 12;
  EXPECT_FALSE(out->open(odd));
}
