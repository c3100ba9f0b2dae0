#include "host/bridge/page_links.h"

#include <gtest/gtest.h>

namespace cadra::host::bridge {
namespace {

using Links = std::vector<uint64_t>;

// Two web processes: one with pages 1 and 2, one with page 3. What each may
// bind decides which link carries a page's calls and events.
TEST(PageLinks, ALinkServesOnlyThePagesBoundThroughTheirOwnViews) {
  PageLinks links;
  auto first = links.open(1, "token-a");
  EXPECT_EQ(first.replaced, Links{});
  EXPECT_TRUE(links.holds(first.link, 1));
  EXPECT_EQ(links.bind(2, "token-a"), Links{});
  EXPECT_TRUE(links.holds(first.link, 2));

  auto second = links.open(3, "token-b");
  EXPECT_TRUE(links.holds(second.link, 3));
  EXPECT_FALSE(links.holds(second.link, 1));
  // A token no live link has binds nothing.
  for (const char* token : {"", "token-c", "token-a!", "TOKEN-A"}) {
    EXPECT_EQ(links.bind(3, token), std::nullopt) << token;
  }
  EXPECT_TRUE(links.holds(second.link, 3));
  EXPECT_EQ(links.link_of(4), std::nullopt);

  links.close(first.link);
  EXPECT_EQ(links.link_of(1), std::nullopt);
  EXPECT_EQ(links.link_of(2), std::nullopt);
  EXPECT_EQ(links.bind(1, "token-a"), std::nullopt);
}

// A web process that asks again through a page is done with the link that
// served it; one that moves a link's last page away leaves that link with
// nothing to serve. Either way the old link is to end, so a process never
// holds more links than it has pages.
TEST(PageLinks, ALinkLeftBehindIsReplaced) {
  PageLinks links;
  auto first = links.open(1, "a");
  ASSERT_EQ(links.bind(2, "a"), Links{});
  auto again = links.open(2, "b");
  EXPECT_EQ(again.replaced, Links{first.link});
  // Page 1 moves to the new link: the first one serves nothing now.
  EXPECT_EQ(links.bind(1, "b"), Links{first.link});
  EXPECT_TRUE(links.holds(again.link, 1));
  // Binding to the link that serves the page already changes nothing.
  EXPECT_EQ(links.bind(1, "b"), Links{});

  auto third = links.open(3, "c");
  ASSERT_EQ(links.bind(4, "c"), Links{});
  // Page 4 leaves, page 3 still keeps the link.
  EXPECT_EQ(links.bind(4, "b"), Links{});
  EXPECT_TRUE(links.holds(third.link, 3));
}

}  // namespace
}  // namespace cadra::host::bridge
