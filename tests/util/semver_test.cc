/*
 * Checks parse_semver, which takes three numeric parts, an optional pre-release after '-' and an
 * optional build after '+', and refuses anything else.
 */
#include "util/semver.h"

#include <gtest/gtest.h>

namespace cadra {
namespace {

TEST(SemVer, ParsesTheProgramVersion) {
  auto version = parse_semver("2.0.2");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 2u);
  EXPECT_EQ(version->minor, 0u);
  EXPECT_EQ(version->patch, 2u);
  EXPECT_TRUE(version->pre_release.empty());
  EXPECT_TRUE(version->build.empty());
}

TEST(SemVer, AcceptsPreReleaseAndBuild) {
  auto version = parse_semver("1.0.0-alpha.1+exp.sha.5114f85");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->pre_release, "alpha.1");
  EXPECT_EQ(version->build, "exp.sha.5114f85");
  EXPECT_TRUE(parse_semver("1.0.0+001"));  // build identifiers may have leading zeros
}

TEST(SemVer, RefusesMalformedText) {
  // Refused are missing or extra parts, leading zeros in numbers and in numeric pre-release
  // identifiers, prefixes and spaces, empty or ill-charactered identifiers, and 2^64, one past the
  // largest 64-bit unsigned value.
  const char* refused[] = {"", "2", "2.0", "2.0.2.1", "02.0.2", "2.00.2", "v2.0.2", " 2.0.2",
                           "2.0.2 ", "2.0.-1", "2.0.2-", "2.0.2+", "2.0.2-01", "2.0.2-a..b", "2.0.2-a_b",
                           "18446744073709551616.0.0"};
  // The quotes make leading and trailing spaces visible in failure messages.
  for (const char* text : refused) EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace cadra
