/*
 * Tests the UUID text parser on accepted and refused spellings, and checks that a new version-4
 * UUID carries its version and variant bits and round-trips through its lowercase hyphenated text.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

namespace cadra {
namespace {

TEST(Uuid, AcceptsExactlyTheFourForms) {
  const char* accepted[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : accepted) EXPECT_TRUE(parse_uuid(text)) << text;
  // Each refused entry differs from an accepted form in one respect: an uppercase prefix, a
  // missing hyphen, one digit short, other brackets, a non-hex digit, other separators, or braces
  // around the unhyphenated form.
  const char* refused[] = {
      "",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "67e55044-10b1-426f-9247-bb680e5fe0cg",
      "67e55044_10b1_426f_9247_bb680e5fe0c8",
      "{67e5504410b1426f9247bb680e5fe0c8}",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_uuid(text)) << text;
}

TEST(Uuid, NewV4HasVersionAndVariantAndLowercaseText) {
  UuidBytes uuid = new_uuid_v4();
  EXPECT_EQ(uuid[6] >> 4, 4);
  // The top two bits of byte 8 read binary 10, the variant RFC 4122 defines.
  EXPECT_EQ(uuid[8] >> 6, 2);
  std::string text = uuid_hyphenated(uuid);
  EXPECT_EQ(text.size(), 36u);
  EXPECT_TRUE(is_hyphenated_uuid(text));
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
  EXPECT_EQ(uuid_simple(uuid).size(), 32u);
  // Parsing the text back must give the same sixteen bytes.
  EXPECT_EQ(*parse_uuid(text), uuid);
}

}  // namespace
}  // namespace cadra
