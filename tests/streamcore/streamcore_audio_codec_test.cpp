#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "streamcore/protocol/base/audio_codec.h"

namespace {

using streamcore::ImaAdpcmDecode;
using streamcore::ImaAdpcmDecodeSample;
using streamcore::ImaAdpcmState;
using streamcore::MuLawEncodeSample;

TEST(MuLaw, KnownCodes) {
  struct Case {
    int16_t sample;
    uint8_t code;
  };
  const Case cases[] = {
      {0, 0xFF},      {-1, 0x7F},     {1, 0xFF},   {32767, 0x80}, {32635, 0x80},
      {-32768, 0x00}, {-32767, 0x00}, {127, 0xEF}, {-128, 0x6F},  {1000, 0xCE},
  };
  for (const Case& c : cases) EXPECT_EQ(MuLawEncodeSample(c.sample), c.code) << c.sample;
}

// Each code stands for one interval; decoding every code and re-encoding it must
// give the code back (0x7F and 0xFF both stand for zero).
TEST(MuLaw, ReencodesDecodedLevels) {
  for (int code = 0; code < 256; ++code) {
    const int u = ~code & 0xFF;
    const int exponent = (u >> 4) & 7;
    const int mantissa = u & 0x0F;
    int magnitude = ((mantissa << 3) + 132) << exponent;
    magnitude -= 132;
    const int16_t level = int16_t(u & 0x80 ? -magnitude : magnitude);
    const uint8_t back = MuLawEncodeSample(level);
    if (code == 0x7F) {
      EXPECT_EQ(back, 0xFF);
    } else {
      EXPECT_EQ(back, code) << "level " << level;
    }
  }
}

std::filesystem::path tempDir() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("mulaw_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Our encoding decoded by ffmpeg's G.711 decoder must give back the signal at the
// quality mu-law promises (about 38 dB for a loud tone).
TEST(MuLaw, EncodedStreamDecodesCleanlyWithFfmpeg) {
  constexpr int kRate = 8000;
  std::vector<int16_t> pcm(kRate);
  for (int i = 0; i < kRate; ++i) {
    // A 440 Hz tone with a slow amplitude sweep to exercise every segment.
    const double amplitude = 30000.0 * (0.02 + 0.98 * i / kRate);
    pcm[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * 440.0 * i / kRate)));
  }
  std::vector<uint8_t> ulaw(pcm.size());
  size_t count = 0;
  ASSERT_EQ(streamcore::MuLawEncode(pcm.data(), pcm.size(), ulaw.data(), count), 1);
  ASSERT_EQ(count, pcm.size());

  const auto dir = tempDir();
  const auto in = dir / "in.ul";
  const auto out = dir / "out.raw";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(ulaw.data()), std::streamsize(ulaw.size()));
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f mulaw -ar 8000 -ac 1 -i '" +
                          in.string() + "' -f s16le -acodec pcm_s16le '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream decodedFile(out, std::ios::binary);
  std::vector<int16_t> decoded(pcm.size());
  decodedFile.read(reinterpret_cast<char*>(decoded.data()), std::streamsize(decoded.size() * 2));
  ASSERT_EQ(decodedFile.gcount(), std::streamsize(decoded.size() * 2));
  std::filesystem::remove_all(dir);

  double signal = 0, noise = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double err = double(decoded[i]) - pcm[i];
    signal += double(pcm[i]) * pcm[i];
    noise += err * err;
    // Within half an interval of the sample's segment.
    ASSERT_LE(std::fabs(err), (std::abs(pcm[i]) + 132) / 32.0 + 1)
        << "sample " << i << " = " << pcm[i];
  }
  const double snr = 10 * std::log10(signal / noise);
  EXPECT_GT(snr, 35.0);
}

TEST(ImaAdpcm, HandComputedVectors) {
  // idx 0, pred 0. Code 7: step 7, diff 7*15/8 = 13, idx 8.
  // Code 0: step 16, diff 16/8 = 2 -> 15, idx 7.  Code 8: step 14, diff 1 -> 14, idx 6.
  // Code 15: step 13, diff 13*15/8 = 24 -> -10, idx 14.
  // (The shift-and-add formula would give 11 for the first sample.)
  const uint8_t codes[] = {0x07, 0xF8};
  int16_t out[4];
  EXPECT_EQ(ImaAdpcmDecode(2, codes, out, 0, 0), 0);
  EXPECT_EQ(out[0], 13);
  EXPECT_EQ(out[1], 15);
  EXPECT_EQ(out[2], 14);
  EXPECT_EQ(out[3], -10);

  ImaAdpcmState s{0, 0};
  ImaAdpcmDecodeSample(7, &s);
  EXPECT_EQ(s.stepIndex, 8);
  EXPECT_EQ(s.predictor, 13);

  // Mid-table: idx 40 (step 337), pred 1000, code 5: diff 337*11/8 = 463, idx 44.
  s = {40, 1000};
  EXPECT_EQ(ImaAdpcmDecodeSample(5, &s), 1463);
  EXPECT_EQ(s.stepIndex, 44);
  // Code 0xC (negative, magnitude 4): step 494, diff 494*9/8 = 555 -> 908, idx 46.
  EXPECT_EQ(ImaAdpcmDecodeSample(0xC, &s), 908);
  EXPECT_EQ(s.stepIndex, 46);
}

TEST(ImaAdpcm, ClampsPredictorAndStepIndex) {
  struct Case {
    ImaAdpcmState start;
    unsigned code;
    int16_t sample;
    int32_t index;
  };
  const Case cases[] = {
      {{88, 32760}, 7, 32767, 88},     // predictor saturates high, index stays at 88
      {{88, -32760}, 15, -32768, 88},  // and low
      {{0, 0}, 0, 0, 0},               // 7 / 8 = 0; index cannot go below 0
      {{200, 0}, 1, 12287, 87},        // device gave a wild index: treated as 88
      {{-5, 0}, 4, 7, 2},              // negative index: treated as 0
  };
  for (const Case& c : cases) {
    ImaAdpcmState s = c.start;
    EXPECT_EQ(ImaAdpcmDecodeSample(c.code, &s), c.sample)
        << c.start.stepIndex << "/" << c.start.predictor;
    EXPECT_EQ(s.stepIndex, c.index);
  }
}

TEST(ImaAdpcm, InvalidCodeOrStateChangesNothing) {
  ImaAdpcmState s{10, 500};
  EXPECT_EQ(ImaAdpcmDecodeSample(16, &s), 0);
  EXPECT_EQ(s.stepIndex, 10);
  EXPECT_EQ(s.predictor, 500);
  EXPECT_EQ(ImaAdpcmDecodeSample(3, nullptr), 0);
}

// Frames whose code count is not a multiple of the eight-byte group are decoded
// to their last byte and nothing past it is read or written (ASan watches the
// exactly-sized heap buffers).
TEST(ImaAdpcm, OddLengthsStayInBounds) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{9}, size_t{15}}) {
    std::vector<uint8_t> codes(length);
    for (size_t i = 0; i < length; ++i) codes[i] = uint8_t(0x3A + 17 * i);
    std::vector<int16_t> out(2 * length + 1, int16_t(0x5A5A));
    ImaAdpcmDecode(length, codes.data(), out.data(), 300, 70000);
    EXPECT_EQ(out[2 * length], int16_t(0x5A5A)) << length;

    // Same as one sample at a time from the clamped start.
    ImaAdpcmState s{88, 32767};
    for (size_t i = 0; i < length; ++i) {
      ASSERT_EQ(out[2 * i], ImaAdpcmDecodeSample(codes[i] & 15, &s));
      ASSERT_EQ(out[2 * i + 1], ImaAdpcmDecodeSample(codes[i] >> 4, &s));
    }
  }
}

}  // namespace
