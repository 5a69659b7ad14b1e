// The sound player belongs to the program; this stand-in records what the
// helper asks of it.
#include "app/shell/wave_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
struct WavPlayer {
  std::u16string path;
};
}  // namespace common

namespace {
// Both tests share this list and the flag below, so each test resets them first; the order of
// entries matters because whole lists are compared.
std::vector<std::string> calls;
bool openFails = false;
}  // namespace

common::WavPlayer* common::WavPlayer_Open(const char16_t* path, int startPaused) {
  calls.push_back(startPaused ? "open paused" : "open");
  // The call is already recorded at this point, so a failed open still shows up as "open".
  if (openFails) return nullptr;
  return new WavPlayer{path};
}

void common::WavPlayer_Close(WavPlayer* player) {
  // Returns before recording, so closing a null player leaves no trace in `calls`.
  if (!player) return;
  calls.push_back("close");
  delete player;
}

namespace {

TEST(PlayWaveFile, ReplacesStopsAndEmpties) {
  calls.clear();
  openFails = false;
  common::WavPlayer* slot = nullptr;
  common::PlayWaveFile(slot, nullptr);
  EXPECT_TRUE(calls.empty()) << "no path and an empty slot does nothing";
  EXPECT_EQ(slot, nullptr);

  common::PlayWaveFile(slot, u"/tmp/a.wav");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->path, u"/tmp/a.wav");
  common::PlayWaveFile(slot, u"/tmp/b.wav");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->path, u"/tmp/b.wav");
  common::PlayWaveFile(slot, nullptr);
  EXPECT_EQ(slot, nullptr);
  // The second path closes the first player before opening its own, and the null path only closes.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "close", "open", "close"}));
}

TEST(PlayWaveFile, UnplayableFileLeavesTheSlotEmpty) {
  calls.clear();
  openFails = false;
  common::WavPlayer* slot = nullptr;
  common::PlayWaveFile(slot, u"/tmp/a.wav");
  openFails = true;
  // The old player is closed before the open fails, so the slot ends up null rather than still
  // holding a.wav.
  common::PlayWaveFile(slot, u"/tmp/missing.wav");
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "close", "open"}));
  openFails = false;
}

}  // namespace
