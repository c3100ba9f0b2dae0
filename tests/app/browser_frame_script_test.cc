// The native shell injects its own copy of the frame script into every frame,
// while the in-app preview evaluates the page's copy after each load. Both
// must be the same text byte for byte, or the preview talks to two different
// scripts depending on how a frame was loaded.
#include "app/browser_frame_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(BrowserFrameScript, native_copy_is_the_page_file_byte_for_byte) {
  std::ifstream file(CADRA_FRAME_SCRIPT_SOURCE, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << CADRA_FRAME_SCRIPT_SOURCE;
  const std::string page_copy{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(page_copy.empty());
  EXPECT_EQ(cadra::app::kBrowserFrameScript.size(), page_copy.size());
  EXPECT_TRUE(cadra::app::kBrowserFrameScript == page_copy);
}

}  // namespace
