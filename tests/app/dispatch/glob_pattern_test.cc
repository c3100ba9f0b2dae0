/*
 * Checks glob_matches against a table of pattern and text pairs. In these cases `*` matches any
 * run of characters, including none, and every other character matches only itself,
 * case-sensitively. A pattern with many stars, run against a long near miss, must still return
 * false.
 */
#include "app/glob_pattern.h"

#include <gtest/gtest.h>

namespace cadra::app {
namespace {

TEST(GlobPattern, StarMatchesAnyRunAndEverythingElseMatchesItself) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The cases cover an empty pattern and text, a trailing star that needs only the prefix, and
  // several stars matched in order. For example, "abcbc" matches "a*b*c" with the first star empty
  // and the second taking "cb". The case "**" behaves like a single star.
  for (const Case& c : std::initializer_list<Case>{
           {"main", "main", true},
           {"main", "main2", false},
           {"main", "mai", false},
           {"main", "MAIN", false},
           {"peek-*", "peek-1", true},
           {"peek-*", "peek-", true},
           {"peek-*", "peek-12-x/y", true},
           {"peek-*", "peek", false},
           {"peek-*", "xpeek-1", false},
           {"*", "", true},
           {"", "", true},
           {"", "a", false},
           {"a*b*c", "aXXbYYc", true},
           {"a*b*c", "abcbc", true},
           {"a*b*c", "aXXbYY", false},
           {"https://*", "https://example.com/path?q", true},
           {"https://*", "http://example.com", false},
           {"*.example", "a.b.example", true},
           {"**", "anything", true},
       }) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

// Backtracking must stay cheap on patterns that almost match.
TEST(GlobPattern, ManyStarsOnALongMismatchStillAnswers) {
  // There are 10000 'a' characters and no 'b', so the match must fail. The test only finishes in
  // reasonable time if matching does not retry every way of splitting the text among the seven
  // stars.
  std::string text(10000, 'a');
  EXPECT_FALSE(glob_matches("*a*a*a*a*a*a*a*b", text));
}

}  // namespace
}  // namespace cadra::app
