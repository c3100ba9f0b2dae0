#include "host/hand_off_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace cadra::host {
namespace {

using Clock = HandOffLimit::Clock;

// Each step, at a time since the start: the user presses a key or a button
// (no address), or a page asks to hand `url` over, with or without the
// engine calling it a gesture, and is or is not let through.
struct Step {
  int at_ms;
  const char* url;
  bool gesture = false;
  bool allowed = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(HandOffLimit, LetsAPageOpenTheBrowserOncePerIntervalOrOncePerPressOfTheUser) {
  const Case cases[] = {
      {"the first address goes", {{0, "https://a/", false, true}}},
      {"without a gesture, one address per interval",
       {{0, "https://a/", false, true}, {1000, "https://b/", false, false}, {4999, "https://c/", false, false},
        {5000, "https://d/", false, true}, {7000, "https://e/", false, false}, {10000, "https://f/", false, true}}},
      {"the address handed over last is dropped however late it comes again",
       {{0, "https://a/", false, true}, {60000, "https://a/", false, false}, {60000, "https://b/", false, true},
        {120000, "https://a/", false, true}}},
      {"a gesture without a press of the user is no gesture",
       {{0, "https://a/", true, true}, {1000, "https://b/", true, false}, {2000, "https://c/", true, false}}},
      {"one press lets one gesture through at once, and one only",
       {{0, nullptr}, {100, "https://a/", true, true}, {200, "https://b/", true, false},
        {300, "https://c/", true, false}, {5099, "https://d/", false, false}, {5100, "https://d/", false, true}}},
      {"each press lets one more through, the same address too",
       {{0, nullptr}, {10, "https://a/", true, true}, {20, nullptr}, {30, "https://b/", true, true}, {40, nullptr},
        {50, "https://b/", true, true}}},
      {"presses are not stored up",
       {{0, nullptr}, {10, nullptr}, {20, nullptr}, {30, "https://a/", true, true}, {40, "https://b/", true, false}}},
      {"an address without a gesture leaves the press for the gesture",
       {{0, nullptr}, {10, "https://a/", false, true}, {20, "https://b/", false, false}, {30, "https://c/", true, true},
        {40, "https://d/", true, false}}},
      {"a gesture starts the interval again",
       {{0, "https://a/", false, true}, {1000, nullptr}, {1000, "https://b/", true, true},
        {5500, "https://c/", false, false}, {6000, "https://c/", false, true}}},
  };
  for (const auto& test : cases) {
    HandOffLimit limit;
    const Clock::time_point start{};
    for (const auto& step : test.steps) {
      if (!step.url) {
        limit.user_input();
        continue;
      }
      EXPECT_EQ(limit.allow(step.url, step.gesture, start + std::chrono::milliseconds(step.at_ms)), step.allowed)
          << test.name << ": " << step.url << " at " << step.at_ms << " ms";
    }
  }
}

// What one view's engine reports, step by step, and whether an address it
// hands over at a time since the start goes to the browser: the window's
// limit asked with the gesture the view kept for that address.
struct NavigationStep {
  enum Kind { press, decided, handed_over } kind;
  const char* url = nullptr;
  bool gesture = false;  // decided: the engine calls it a gesture
  int at_ms = 0;         // handed_over
  bool allowed = false;  // handed_over
};

struct NavigationCase {
  const char* name;
  std::vector<NavigationStep> steps;
};

using S = NavigationStep;

// Every case starts with an address handed over at 0 on the user's press, so
// that each later address within the interval needs a press and a gesture.
// Before, each navigation's policy overwrote the one gesture the view kept,
// so a frame that navigated between the user's click and its hand-off had
// the click refused.
TEST(NavigationGestures, KeepEachNavigationsGestureWhateverFramesDoMeanwhile) {
  const NavigationCase cases[] = {
      {"a frame that navigates between the press and the hand-off takes nothing away",
       {{S::press}, {S::decided, "https://b/", true}, {S::decided, "https://frame/", false},
        {S::decided, "https://frame/2", true}, {S::handed_over, "https://b/", false, 1000, true}}},
      {"a frame's gesture is not another address's",
       {{S::press}, {S::decided, "https://b/", false}, {S::decided, "https://frame/", true},
        {S::handed_over, "https://b/", false, 1000, false}}},
      {"a redirect the engine calls a gesture keeps it under its new address",
       {{S::press}, {S::decided, "https://b/", true}, {S::decided, "https://c/", true},
        {S::handed_over, "https://c/", false, 1000, true}}},
      {"one press lets one navigation through",
       {{S::press}, {S::decided, "https://b/", true}, {S::decided, "https://c/", true},
        {S::handed_over, "https://b/", false, 1000, true}, {S::handed_over, "https://c/", false, 1100, false}}},
      {"a gesture is spent by its hand-off, refused or not",
       {{S::decided, "https://b/", true}, {S::handed_over, "https://b/", false, 1000, false}, {S::press},
        {S::handed_over, "https://b/", false, 1100, false}}},
  };
  for (const auto& test : cases) {
    HandOffLimit limit;
    NavigationGestures gestures;
    const Clock::time_point start{};
    limit.user_input();
    ASSERT_TRUE(limit.allow("https://a/", true, start)) << test.name;
    for (const auto& step : test.steps) {
      switch (step.kind) {
        case S::press:
          limit.user_input();
          break;
        case S::decided:
          gestures.navigation_decided(step.url, step.gesture);
          break;
        case S::handed_over:
          EXPECT_EQ(limit.allow(step.url, gestures.hand_over(step.url), start + std::chrono::milliseconds(step.at_ms)),
                    step.allowed)
              << test.name << ": " << step.url << " at " << step.at_ms << " ms";
          break;
      }
    }
  }
}

}  // namespace
}  // namespace cadra::host
