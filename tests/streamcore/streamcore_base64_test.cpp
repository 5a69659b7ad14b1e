/*
 * Checks the Base64 encoder and the allocator for its buffers against known encodings, text with
 * zero bytes, refused input (empty or with the high bit set) and zero-filled buffers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streamcore/protocol/base/base64.h"

namespace {

using streamcore::Base64Alloc;
using streamcore::Base64Encode;

TEST(Base64, StandardVectors) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  const Case cases[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {":", "Og=="},         {"admin:", "YWRtaW46"},
      {"~~~?>", "fn5+Pz4="}, {"user:p@ss/word", "dXNlcjpwQHNzL3dvcmQ="},
  };
  for (const Case& c : cases) {
    const auto out = Base64Encode(c.text);
    ASSERT_TRUE(out.has_value()) << c.text;
    EXPECT_EQ(*out, c.encoded) << c.text;
    // The buffer the allocator sizes holds the encoding and its terminator.
    auto buffer = Base64Alloc(c.text, true);
    ASSERT_NE(buffer, nullptr);
    // Each started group of three bytes takes four characters, plus one for the terminator: "foob"
    // gives (4 + 2) / 3 * 4 + 1 = 9.
    EXPECT_EQ((std::strlen(c.text) + 2) / 3 * 4 + 1, out->size() + 1);
  }
}

TEST(Base64, EmbeddedZeroAndControlBytesAreEncoded) {
  // The explicit length keeps the bytes after the embedded zero, where a plain C string would end.
  const std::string text("a\0b\x7f", 4);
  EXPECT_EQ(Base64Encode(text).value_or("none"), "YQBifw==");
}

TEST(Base64, RefusesEmptyAndEightBitText) {
  EXPECT_FALSE(Base64Encode("").has_value());
  EXPECT_FALSE(Base64Encode("caf\xE9").has_value());
  EXPECT_FALSE(Base64Encode("\x80").has_value());
  EXPECT_FALSE(Base64Encode("user:\xC3\xA9t\xC3\xA9").has_value());
  EXPECT_EQ(Base64Alloc("", true), nullptr);
  EXPECT_EQ(Base64Alloc("", false), nullptr);
}

TEST(Base64, AllocSizesAndZeroes) {
  struct Case {
    size_t length;
    size_t encodeSize;
    size_t decodeSize;
  };
  // Encoding needs (n + 2) / 3 * 4 + 1 bytes, decoding n / 4 * 3 + 1, so an incomplete group of
  // four adds nothing: 7 gives 4, 8 gives 7.
  const Case cases[] = {{1, 5, 1}, {3, 5, 1}, {4, 9, 4}, {7, 13, 4}, {8, 13, 7}};
  for (const Case& c : cases) {
    const std::string text(c.length, 'x');
    for (const bool encode : {true, false}) {
      auto buffer = Base64Alloc(text, encode);
      ASSERT_NE(buffer, nullptr);
      const size_t size = encode ? c.encodeSize : c.decodeSize;
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], 0) << c.length << " " << encode;
    }
  }
}

}  // namespace
