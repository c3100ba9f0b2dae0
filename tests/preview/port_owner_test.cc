/*
 * Tests the lookup of whoever holds a local port. A socket table is parsed for the inodes of
 * listening sockets on one port. A spawned port_holder child is found by pid and name, while a
 * free port or one held by this process finds nobody. The text the page gets names another
 * program, nobody, or cadra itself once a tunnel owns the port.
 */
#include "preview/port_owner.h"

#include <gtest/gtest.h>

#include "preview/preview_proxy.h"
#include "preview_test_support.h"
#include "port_holder_process.h"

namespace cadra::preview {
namespace {

using testing::PortHolderProcess;

// Ports are hex, so 0050 is 80 and 1F90 is 8080. Only rows in state 0A with a nonzero inode and a
// full line count. Row 2 is established, row 3 has inode 0 and row 4 is cut short, so port 80
// keeps rows 1 and 5 (inodes 17 and 23), the last with an IPv6 address.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
    "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17 1 0 100 0 0 10 0\n"
    "   2: 0100007F:0050 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 99 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0\n"
    "   4: 00000000:0050 00000000:0000 0A short line\n"
    "   5: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 23 1 0 100 0 0 10 0\n";

// The result follows table order, and a port with no rows or an empty table gives an empty list.
TEST(ListeningSocketInodes, KeepsListeningSocketsOfThePortInTableOrder) {
  EXPECT_EQ(listening_socket_inodes(kTable, 80), (std::vector<uint64_t>{17, 23}));
  EXPECT_EQ(listening_socket_inodes(kTable, 8080), (std::vector<uint64_t>{4242}));
  EXPECT_TRUE(listening_socket_inodes(kTable, 8081).empty());
  EXPECT_TRUE(listening_socket_inodes("", 80).empty());
}

TEST(FindPortOwner, NamesAnotherProgramListeningOnThePort) {
  PortHolderProcess holder;
  auto owner = find_port_owner(holder.port());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, holder.pid());
  EXPECT_EQ(owner->name, "port_holder");
}

// Holding the port from this very process must still name nobody, so the lookup leaves out the
// calling process.
TEST(FindPortOwner, NamesNobodyForAFreePortOrThisProcess) {
  uint16_t port = testing::free_port();
  EXPECT_FALSE(find_port_owner(port));
  SocketHandle held = testing::hold_port(port);
  ASSERT_TRUE(held.valid());
  EXPECT_FALSE(find_port_owner(port));
}

// Another program gives "app", its pid and its name. The bare prefix means the port is held but by
// no known owner.
TEST(DescribePortOwner, TellsWhichTextThePageGets) {
  PreviewProxy proxy(std::make_shared<testing::RecordingSink>());
  PortHolderProcess holder;
  EXPECT_EQ(describe_port_owner(proxy, holder.port()),
            "port-in-use:app:" + std::to_string(holder.pid()) + ":port_holder");

  uint16_t own = testing::free_port();
  SocketHandle held = testing::hold_port(own);
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(describe_port_owner(proxy, own), "port-in-use:");

  // A tunnel registered on the held port turns the same lookup into "cadra".
  if (auto tunnels = proxy.tunnels.lock()) {
    (*tunnels)->emplace("tunnel", std::make_shared<PreviewTunnel>("tab-1", own, true));
  }
  EXPECT_EQ(describe_port_owner(proxy, own), "port-in-use:cadra");
}

}  // namespace
}  // namespace cadra::preview
