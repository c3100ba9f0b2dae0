/*
 * Tests Z85 both ways: the published example, the all-zero and all-one four-byte groups, and
 * refusal of bad lengths, characters outside the alphabet and groups past 32 bits. It also checks
 * that sixteen random bytes give twenty alphabet characters.
 */
#include "util/z85.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace std::string_literals;

#include "util/random.h"

namespace cadra {
namespace {

// The example of the published Z85 specification (ZeroMQ RFC 32).
TEST(Z85, EncodesThePublishedExample) {
  const uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
}

TEST(Z85, DecodesThePublishedExample) {
  auto bytes = z85_decode("HelloWorld");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}));
}

TEST(Z85, EdgeGroupsRoundTrip) {
  const uint8_t zeros[] = {0, 0, 0, 0};
  const uint8_t ones[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(z85_encode(zeros), "00000");
  // The largest group, 2^32 - 1, is the encoding the overflow case below steps one past.
  EXPECT_EQ(z85_encode(ones), "%nSc0");
  EXPECT_EQ(*z85_decode("%nSc0"), std::vector<uint8_t>(ones, ones + 4));
}

TEST(Z85, RejectsBadLengthsCharactersAndOverflow) {
  // Four characters are not a whole group of five.
  EXPECT_FALSE(z85_decode("Hello"s.substr(0, 4)));
  // The double quote is not in the Z85 alphabet.
  EXPECT_FALSE(z85_decode("Hell\""));
  EXPECT_FALSE(z85_decode("%nSc1"));  // one past 2^32 - 1
}

TEST(Z85, SixteenRandomBytesMakeTwentyAlphabetCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto key = z85_encode(random_bytes<16>());
    // Sixteen bytes are four groups of four, each five characters.
    ASSERT_EQ(key.size(), 20u);
    for (char c : key) EXPECT_TRUE(is_z85_char(c)) << c;
    seen.insert(key);
  }
  // All hundred keys differ, so no random draw repeated.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace cadra
