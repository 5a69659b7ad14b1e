#include "platform/text/text.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Text, RoundTripsEveryPlane) {
  const std::string utf8 = "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // A é 中 😀
  const std::u16string wide = utf8ToUtf16(utf8);
  EXPECT_EQ(wide, (std::u16string{u'A', 0x00E9, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16ToUtf8(wide), utf8);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xC3", u"\xFFFD"},                      // truncated
      {"\xC0\xAF", u"\xFFFD\xFFFD"},            // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},  // encoded surrogate
      {"\xFF"
       "a",
       u"\xFFFD"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in.size();
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xD800}), "\xEF\xBF\xBD");
}
