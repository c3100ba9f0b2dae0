/*
 * Checks the layout arithmetic on its own, then applied to a fake host. At scale 1.5 in an
 * 800-high window the band above the tabs is 62 pixels. The tab view starts at 62, while the strip
 * starts below the sizing frame and stops 207 pixels short of the right edge. layout_tab_strip
 * reads the window, sets one view's bounds and skips windows or views it cannot read.
 */
#include "tabs/tab_layout.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace cadra::tabs {
namespace {

TEST(TabLayout, StripAndTabsShareTheWindowAtScaleOneAndAHalf) {
  // 1200 x 800 physical pixels, not maximised, sizing frame 8: S = 62.
  EXPECT_EQ(strip_bounds({1200, 800}, 1.5, 8), (host::Bounds{0, 8, 993, 54}));
  // The tab view gets the full width and the 800 − 62 = 738 rows below the band.
  EXPECT_EQ(tab_bounds({1200, 800}, 1.5), (host::Bounds{0, 62, 1200, 738}));
}

TEST(TabLayout, AMaximisedWindowsStripStartsAtTheTop) {
  EXPECT_EQ(strip_bounds({1200, 800}, 1.5, 0), (host::Bounds{0, 0, 993, 62}));
}

TEST(TabLayout, TinyWindowsKeepEveryViewAtLeastOnePixel) {
  // Widths and heights are clamped to one pixel, never zero or negative. At scale 1 the strip
  // leaves 138 pixels free, which is more than the 100 available, so the width falls to 1.
  EXPECT_EQ(strip_bounds({100, 800}, 1.0, 8), (host::Bounds{0, 8, 1, 33}));  // narrower than the buttons
  EXPECT_EQ(tab_bounds({1200, 30}, 1.0), (host::Bounds{0, 30, 1200, 1}));    // no higher than the strip
  EXPECT_EQ(strip_bounds({1200, 30}, 1.0, 8), (host::Bounds{0, 8, 1062, 22}));
  // A sizing frame of 50 is clamped to the 41-pixel band, so the strip starts at 41 with the
  // one-pixel minimum height.
  EXPECT_EQ(strip_bounds({1200, 800}, 1.0, 50), (host::Bounds{0, 41, 1062, 1}));  // frame taller than the strip
}

TEST(TabLayout, AWindowWithoutAreaGetsNoBounds) {
  EXPECT_EQ(strip_bounds({0, 800}, 1.0, 8), std::nullopt);
  EXPECT_EQ(tab_bounds({1200, 0}, 1.0), std::nullopt);
}

TEST(TabLayout, UnusableScalesGiveAZeroHighStrip) {
  EXPECT_EQ(strip_height(800, std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(strip_height(800, -2.0), 0u);
  // A huge scale is capped at the window height of 800.
  EXPECT_EQ(strip_height(800, 1e12), 800u);
}

class LayoutOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host.add_window("main", {1200, 800}, 1.5);
    ASSERT_TRUE(host.create_webview("main", {"tab-strip-main", "tabs.html"}).ok());
  }
  std::optional<host::Bounds> bounds(const char* webview) {
    return host.with_webview(webview, [](auto& v) { return v.bounds; });
  }
  testing::FakeHost host;
};

TEST_F(LayoutOnHost, TheStripLeavesTheResizeBandFreeUnlessMaximised) {
  EXPECT_EQ(caption_top_inset(host, "main"), 8u);
  // Passing true lays the view out as the strip; passing false, as below, lays it out as a tab
  // view under the strip.
  layout_tab_strip(host, "tab-strip-main", true);
  EXPECT_EQ(bounds("tab-strip-main"), (host::Bounds{0, 8, 993, 54}));

  host.with_window("main", [](auto& w) { w.maximized = true; });
  EXPECT_EQ(caption_top_inset(host, "main"), 0u);
  layout_tab_strip(host, "tab-strip-main", true);
  EXPECT_EQ(bounds("tab-strip-main"), (host::Bounds{0, 0, 993, 62}));
  EXPECT_EQ(caption_top_inset(host, "gone"), 0u);
}

TEST_F(LayoutOnHost, AMinimisedWindowKeepsTheOldBounds) {
  layout_tab_strip(host, "main", false);
  host.with_window("main", [](auto& w) { w.minimized = true; });
  layout_tab_strip(host, "main", false);
  // The second call, made while minimised, leaves the bounds the first call set.
  EXPECT_EQ(bounds("main"), (host::Bounds{0, 62, 1200, 738}));
}

TEST_F(LayoutOnHost, UnreadableWindowsAndMissingViewsAreSkipped) {
  host.fail("window_scale_factor", "no scale");
  layout_tab_strip(host, "main", false);
  // Because the scale read fails, the view never gets bounds; the call on an unknown view must
  // simply return.
  EXPECT_EQ(bounds("main"), std::nullopt);
  layout_tab_strip(host, "tab-404", false);
}

}  // namespace
}  // namespace cadra::tabs
