// Talk-back capture through the platform's fake audio input: blocks of mu-law,
// the queue to the network thread, and a microphone that stops when told.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/audio/audio.h"
#include "streamcore/live/talkback_recorder.h"
#include "streamcore/protocol/base/audio_codec.h"

namespace live {
namespace {

std::vector<uint8_t> pcmBlock(int16_t base) {
  std::vector<uint8_t> bytes(2000);
  for (int i = 0; i < 1000; ++i) {
    const int16_t s = static_cast<int16_t>(base + i * 13);
    std::memcpy(bytes.data() + 2 * i, &s, 2);
  }
  return bytes;
}

std::vector<uint8_t> muLawOf(const std::vector<uint8_t>& pcm) {
  std::vector<int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), pcm.size());
  std::vector<uint8_t> out(samples.size());
  size_t n = 0;
  streamcore::MuLawEncode(samples.data(), samples.size(), out.data(), n);
  return out;
}

TEST(TalkbackRecorder, CapturedBuffersBecomeMuLawBlocks) {
  TalkbackRecorder recorder(platform::AudioBackend::Fake);
  EXPECT_EQ(recorder.format().nSamplesPerSec, 8000u);
  EXPECT_EQ(recorder.format().nBlockAlign, 2);
  EXPECT_EQ(recorder.format().nAvgBytesPerSec, 16000u);
  ASSERT_EQ(recorder.Start(), 1);
  EXPECT_EQ(recorder.Start(), 0);  // already recording
  EXPECT_EQ(recorder.TakeFilledBlock(), 0);

  const auto first = pcmBlock(-4000), second = pcmBlock(1200);
  platform::FakeAudio::capture(first.data(), first.size());
  platform::FakeAudio::capture(second.data(), second.size());
  for (const auto* pcm : {&first, &second}) {
    recorder.FillSendArea();
    AudioOutDataRec& q = *recorder.pAudioOutDataRec();
    ASSERT_EQ(q.dwSendLength, 1000u);
    const auto want = muLawOf(*pcm);
    EXPECT_EQ(std::memcmp(q.baStrmFrameBuff.data(), want.data(), 1000), 0);
  }
  recorder.FillSendArea();
  EXPECT_EQ(recorder.pAudioOutDataRec()->dwSendLength, 0u);
}

// With the network thread stalled, five blocks wait; the sixth and later are
// dropped, and capture goes on once blocks are taken again.
TEST(TalkbackRecorder, StalledSenderDropsLaterBuffers) {
  TalkbackRecorder recorder(platform::AudioBackend::Fake);
  ASSERT_EQ(recorder.Start(), 1);
  const auto pcm = pcmBlock(0);
  for (int i = 0; i < 8; ++i) platform::FakeAudio::capture(pcm.data(), pcm.size());
  EXPECT_EQ(recorder.droppedBlocks(), 3u);
  int taken = 0;
  while (recorder.TakeFilledBlock() == 2) {
    recorder.ReleaseBlock();
    ++taken;
  }
  EXPECT_EQ(taken, 5);
  platform::FakeAudio::capture(pcm.data(), pcm.size());
  EXPECT_EQ(recorder.TakeFilledBlock(), 2);
}

// Switched off, the microphone is closed at once: nothing captured afterwards
// reaches the queue. Switched on again, a new capture runs.
TEST(TalkbackRecorder, StopClosesTheMicrophoneAndStartOpensANewOne) {
  TalkbackRecorder recorder(platform::AudioBackend::Fake);
  ASSERT_EQ(recorder.Start(), 1);
  const auto pcm = pcmBlock(100);
  platform::FakeAudio::capture(pcm.data(), pcm.size());
  ASSERT_EQ(recorder.Stop(), 1);
  EXPECT_FALSE(recorder.recording());
  platform::FakeAudio::capture(pcm.data(), pcm.size());
  EXPECT_EQ(recorder.TakeFilledBlock(), 1);  // stopped

  ASSERT_EQ(recorder.Start(), 1);
  EXPECT_TRUE(recorder.recording());
  EXPECT_EQ(recorder.TakeFilledBlock(), 0);  // the old block is not sent later
  platform::FakeAudio::capture(pcm.data(), pcm.size());
  EXPECT_EQ(recorder.TakeFilledBlock(), 2);
  recorder.ReleaseBlock();
}

TEST(TalkbackRecorder, DestroyedWhileRecording) {
  auto recorder = std::make_unique<TalkbackRecorder>(platform::AudioBackend::Fake);
  ASSERT_EQ(recorder->Start(), 1);
  const auto pcm = pcmBlock(5);
  for (int i = 0; i < 7; ++i) platform::FakeAudio::capture(pcm.data(), pcm.size());
  recorder.reset();
  // No input of the destroyed recorder is left registered (the sanitizers would
  // catch a capture reaching it): a capture now reaches the new one alone.
  TalkbackRecorder next(platform::AudioBackend::Fake);
  ASSERT_EQ(next.Start(), 1);
  platform::FakeAudio::capture(pcm.data(), pcm.size());
  EXPECT_EQ(next.TakeFilledBlock(), 2);
  next.ReleaseBlock();
  EXPECT_EQ(next.TakeFilledBlock(), 0);
}

}  // namespace
}  // namespace live
