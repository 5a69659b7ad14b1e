#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/helpers.h"
#include "platform/time/time.h"

namespace {

TEST(DateTimeCheck, FieldRanges) {
  struct Case {
    unsigned y, mo, d, h, mi, s;
    int expected;
  };
  const Case cases[] = {
      {2024, 2, 31, 0, 0, 0, 1},  // no month-length check
      {2024, 13, 1, 0, 0, 0, 0},   {2024, 0, 1, 0, 0, 0, 0},      {2024, 1, 0, 0, 0, 0, 0},
      {2024, 1, 32, 0, 0, 0, 0},   {2024, 1, 1, 24, 0, 0, 0},     {2024, 1, 1, 23, 60, 0, 0},
      {2024, 1, 1, 23, 59, 60, 0}, {9999, 12, 31, 23, 59, 59, 1}, {10000, 1, 1, 0, 0, 0, 0},
      {0, 1, 1, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::IsValidDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expected)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    platform::SystemTime t{uint16_t(c.y > 0xFFFF ? 0xFFFF : c.y),
                           uint16_t(c.mo),
                           6,
                           uint16_t(c.d),
                           uint16_t(c.h),
                           uint16_t(c.mi),
                           uint16_t(c.s),
                           999};
    if (c.y <= 0xFFFF) {
      EXPECT_EQ(common::IsValidPackedDateTime(t), c.expected);
    }
  }
  // Day of week and milliseconds are ignored.
  EXPECT_EQ(common::IsValidPackedDateTime({2020, 5, 0xFFFF, 5, 1, 2, 3, 0xFFFF}), 1);
}

// Holds the platform clock almost still (a microsecond for each real second),
// so the intervals set up below are what the helper measures, however long a
// loaded machine keeps the test from running.
struct FrozenClock {
  FrozenClock() { platform::setTimeScale(1e-6); }
  ~FrozenClock() { platform::setTimeScale(1.0); }
};

TEST(PerfCounterElapsed, RestartThenUnits) {
  FrozenClock frozen;
  int64_t start = 0;
  ASSERT_EQ(common::PerfCounterElapsed(start, 1, 2), 1);
  EXPECT_NE(start, 0);
  // Put the start 1.5 s in the past rather than sleeping.
  start -= int64_t(platform::perfFrequency()) * 3 / 2;
  const int ms = common::PerfCounterElapsed(start, 0, common::kElapsedMilliseconds);
  EXPECT_GE(ms, 1500);
  EXPECT_LT(ms, 1600);
  EXPECT_EQ(common::PerfCounterElapsed(start, 0, common::kElapsedSeconds), 1);
  const int us = common::PerfCounterElapsed(start, 0, 7);  // any other unit: microseconds
  EXPECT_GE(us, 1500000);
  EXPECT_LT(us, 1600000);
}

TEST(PerfCounterElapsed, LongIntervalsSaturateInsteadOfWrapping) {
  FrozenClock frozen;
  int64_t start = 0;
  common::PerfCounterElapsed(start, 1, 0);
  const int64_t f = int64_t(platform::perfFrequency());
  const int64_t fortyMinutes = start - f * 40 * 60;
  int64_t s = fortyMinutes;
  EXPECT_EQ(common::PerfCounterElapsed(s, 0, common::kElapsedMicroseconds), INT_MAX);
  s = fortyMinutes;
  const int ms = common::PerfCounterElapsed(s, 0, common::kElapsedMilliseconds);
  EXPECT_GE(ms, 40 * 60 * 1000);
  EXPECT_LT(ms, 40 * 60 * 1000 + 1000);
  // A start in the future counts as the same distance.
  s = start + f * 10;
  EXPECT_GE(common::PerfCounterElapsed(s, 0, common::kElapsedSeconds), 9);
  EXPECT_EQ(s, start + f * 10) << "only a restart changes the start";
}

TEST(TextConversion, CapacityIncludesTheTerminator) {
  const char text[] = "Kamera \xC3\xA9t\xC3\xA9";  // "Kamera été": 10 characters
  char16_t wide[16];
  std::fill(std::begin(wide), std::end(wide), u'#');
  EXPECT_EQ(common::AnsiToWide(text, wide, 10), 0);
  EXPECT_EQ(wide[0], u'#') << "nothing written on failure";
  ASSERT_EQ(common::AnsiToWide(text, wide, 11), 1);
  EXPECT_EQ(std::u16string(wide), u"Kamera été");

  char back[16];
  std::memset(back, '#', sizeof back);
  EXPECT_EQ(common::WideToAnsi(wide, back, 12), 0)
      << "12 bytes of UTF-8 need 13 with the terminator";
  EXPECT_EQ(back[0], '#');
  ASSERT_EQ(common::WideToAnsi(wide, back, 13), 1);
  EXPECT_STREQ(back, text);

  char16_t one[1];
  EXPECT_EQ(common::AnsiToWide("", one, 1), 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(common::AnsiToWide("", one, 0), 0);
}

TEST(ScaleRect, TruncatesTowardZero) {
  common::Rect r{10, -10, 33, 7};
  EXPECT_EQ(common::ScaleRectToScreen(r, 1.5f, 0.75f), 1);
  EXPECT_EQ(r.left, 15);
  EXPECT_EQ(r.right, 49);  // 49.5
  EXPECT_EQ(r.top, -7);    // -7.5 toward zero
  EXPECT_EQ(r.bottom, 5);  // 5.25
  common::Rect huge{INT32_MAX, INT32_MIN, 1, 1};
  common::ScaleRectToScreen(huge, 4.0f, 4.0f);
  EXPECT_EQ(huge.left, INT32_MAX);
  EXPECT_EQ(huge.top, INT32_MIN);
}

TEST(ModuleFolder, FolderOfThisExecutableWithSeparator) {
  char folder[4096];
  ASSERT_EQ(common::GetModuleFolder(reinterpret_cast<const void*>(&common::GetModuleFolder), folder,
                                    sizeof folder),
            1);
  const std::string f(folder);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back(), '/');
  EXPECT_TRUE(std::filesystem::is_directory(f));
  EXPECT_EQ(std::filesystem::canonical(f),
            std::filesystem::canonical("/proc/self/exe").parent_path());
  char small[2];
  EXPECT_EQ(common::GetModuleFolder(reinterpret_cast<const void*>(&common::GetModuleFolder), small,
                                    sizeof small),
            0);
}

}  // namespace
