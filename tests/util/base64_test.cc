#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace cadra {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648, section 10.
TEST(Base64, RfcVectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
    EXPECT_EQ(base64_decoded_size(encoded), decoded->size()) << encoded;
  }
}

TEST(Base64, StrictDecodingRefusesSloppyText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // stray bits in the last character
      "Zm9=",      // stray bits before one "="
      "Zm9v\n",    // white space
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      //
      "Z===",      // too much padding
      "=Zm9",      // padding first
      "Zg==Zg==",  // padding in the middle
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64_decode(text)) << text;
    EXPECT_FALSE(base64_decoded_size(text)) << text;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
}

}  // namespace
}  // namespace cadra
