/*
 * Tests start_preview against real loopback sockets through PreviewFixture: each test starts
 * tunnels on free ports, then checks the port in the answered URL, the exact error text, and the
 * proxy's tunnel map. The tests cover checking the id before the port, reopening by the same
 * owner, the eight-tunnel limit (with media mode outside it) including under concurrent starts,
 * how a busy port's holder is named, the upward port search, quit mode ending a named holder
 * process, and two overlapping starts with one id. Tunnels a test leaves open are closed by the
 * fixture's TearDown.
 */
#include "preview/start_preview.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "port_holder_process.h"
#include "preview/preview_commands.h"
#include "preview_test_support.h"

namespace cadra::preview {
namespace {

using testing::free_port;
using testing::hold_port;
using testing::LoopbackClient;
using testing::new_tunnel_id;
using testing::port_of;
using testing::PortHolderProcess;
using testing::PreviewFixture;

class StartPreview : public PreviewFixture {
 protected:
  // Owner comes last so that most tests can take the default "tab-1"; the mode is passed on
  // unchanged, so an empty optional reaches start_preview as "no mode".
  Result<std::string> start(const std::string& tunnel_id, uint16_t port, std::optional<std::string> mode,
                            const std::string& owner = "tab-1") {
    return start_preview(proxy, owner, tunnel_id, port, mode);
  }

  size_t tunnel_count() {
    // When the lock yields nothing (as after poison_for_test), the count is 0 instead of
    // dereferencing an empty guard.
    auto tunnels = proxy->tunnels.lock();
    return tunnels ? (*tunnels)->size() : 0;
  }
};

// Each of the four spellings is stored under its own text rather than a normalized form, so four
// keys exist after the loop; the lowercase hyphenated copy matches none of them and makes a fifth:
// 4 + 1 = 5.
TEST_F(StartPreview, AcceptsTheFourUuidFormsAndKeepsTheIdAsGiven) {
  const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  for (const std::string& id : {upper, std::string("6f9619ff8b86d011b42d00c04fc964ff"), "{" + upper + "}",
                                "urn:uuid:" + upper}) {
    auto url = start(id, free_port(), "next");
    ASSERT_TRUE(url.ok()) << id << ": " << url.error();
    auto tunnels = proxy->tunnels.lock();
    EXPECT_EQ((*tunnels)->count(id), 1u) << id;
  }
  // The same UUID in small letters names another tunnel.
  std::string lower = upper;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  ASSERT_TRUE(start(lower, free_port(), "next").ok());
  EXPECT_EQ(tunnel_count(), 5u);
}

// Each bad id is sent with port 0, and the answer is still the id error, so the id is checked
// first; the same port 0 with a valid id then gives the port error.
TEST_F(StartPreview, RefusesOtherIdTextsBeforeLookingAtThePort) {
  const std::string hyphenated = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  for (const std::string& id : {std::string(""), "URN:UUID:" + hyphenated, std::string("6f9619ff8b86-d011-b42d-00c04fc964ff"),
                                "(" + hyphenated + ")", hyphenated + " ", std::string("6f9619ff-8b86-d011-b42d-00c04fc964fg")}) {
    auto answer = start(id, 0, "next");
    ASSERT_FALSE(answer.ok()) << id;
    EXPECT_EQ(answer.error(), "Invalid preview tunnel ID") << id;
  }
  auto zero = start(hyphenated, 0, "next");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Invalid preview port");
  EXPECT_EQ(tunnel_count(), 0u);
}

TEST_F(StartPreview, OpenIdAnswersItsAddressToItsOwnerOnlyEvenAtTheLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(new_tunnel_id());
    ASSERT_TRUE(start(ids.back(), free_port(), "next").ok());
  }
  // This ninth start succeeds because its id is already open for tab-1, so the limit does not
  // refuse it.
  auto first_url = *start(ids[0], free_port(), "next");

  // The new port 1 and mode "strict" are ignored: the owner gets back the first URL unchanged.
  auto again = start(ids[0], 1, "strict");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, first_url);

  auto other = start(ids[0], free_port(), "next", "tab-2");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Preview already open in another window");
}

TEST_F(StartPreview, AllowsEightOrdinaryPreviewsButAnyNumberOfMediaOnes) {
  // Owners rotate over tab-0, tab-1 and tab-2, so the limit of eight counts tunnels across all
  // owners, not per owner.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(start(new_tunnel_id(), free_port(), "next", "tab-" + std::to_string(i % 3)).ok());

  auto ninth = start(new_tunnel_id(), free_port(), "next");
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error(), "Too many active previews");

  EXPECT_TRUE(start(new_tunnel_id(), free_port(), "media").ok());
  EXPECT_TRUE(start(new_tunnel_id(), free_port(), "media").ok());
  // Eight ordinary tunnels plus two media ones: 8 + 2 = 10.
  EXPECT_EQ(tunnel_count(), 10u);
}

// Sixteen starts race for the last places; counting again under the lock
// before a tunnel is entered keeps the process at eight.
TEST_F(StartPreview, ConcurrentStartsNeverPassTheLimit) {
  std::vector<std::thread> starters;
  std::atomic<int> opened{0}, refused{0};
  // All sixteen threads ask for one port in "next" mode, so every start but one has to search
  // upward; any error other than the limit text fails the test.
  uint16_t port = free_port();
  for (int i = 0; i < 16; ++i) {
    starters.emplace_back([&, i] {
      auto answer = preview_start(proxy, "tab-" + std::to_string(i % 4), new_tunnel_id(), port, "next");
      if (answer.ok()) {
        ++opened;
      } else if (answer.error() == "Too many active previews") {
        ++refused;
      } else {
        ADD_FAILURE() << answer.error();
      }
    });
  }
  for (auto& starter : starters) starter.join();
  // 8 opened plus 8 refused accounts for all 16 starts.
  EXPECT_EQ(opened.load(), 8);
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(tunnel_count(), 8u);
}

TEST_F(StartPreview, TakeoverAtTheLimitClosesTheTunnelOnThePortAndTellsItsOwner) {
  std::vector<uint16_t> ports;
  std::string victim = new_tunnel_id();
  ports.push_back(port_of(*start(victim, free_port(), "next", "tab-1")));
  for (int i = 1; i < 8; ++i) ports.push_back(port_of(*start(new_tunnel_id(), free_port(), "next", "tab-1")));
  // A live connection on the victim's port lets the test see that taking the port also ends its
  // streams.
  auto connection = connect(ports[0]);

  // A different owner takes the victim's port at the limit: one tunnel is removed and one added,
  // so the map stays at 8.
  auto taken = start(new_tunnel_id(), ports[0], "takeover", "tab-2");
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(port_of(*taken), ports[0]);

  auto closed = sink->wait_for(kListenerClosedEvent);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->label, "tab-1");
  // ordered_json keeps insertion order, so the dump compares tunnelId before streamId exactly, and
  // a listener close carries an empty streamId.
  EXPECT_EQ(closed->payload.dump(), R"({"tunnelId":")" + victim + R"(","streamId":""})");
  EXPECT_TRUE(connection.client.sees_end());
  EXPECT_FALSE(registered(connection.stream_id));
  auto tunnels = proxy->tunnels.lock();
  EXPECT_EQ((*tunnels)->count(victim), 0u);
  EXPECT_EQ((*tunnels)->size(), 8u);
}

TEST_F(StartPreview, BusyPortWithoutScanningAnswersWhoHoldsIt) {
  uint16_t port = free_port();
  SocketHandle held = hold_port(port);
  ASSERT_TRUE(held.valid());
  // "strict", an empty string and uppercase "NEXT" all refuse the busy port, so only the exact
  // text "next" (or no mode at all) scans upward.
  for (std::optional<std::string> mode : {std::optional<std::string>("strict"), std::optional<std::string>(""),
                                          std::optional<std::string>("NEXT")}) {
    auto answer = start(new_tunnel_id(), port, mode);
    ASSERT_FALSE(answer.ok());
    // This process holds the port outside any tunnel, so nobody is named.
    EXPECT_EQ(answer.error(), "port-in-use:");
  }
  EXPECT_EQ(tunnel_count(), 0u);

  for (std::optional<std::string> mode : {std::optional<std::string>("next"), std::optional<std::string>()}) {
    auto next = start(new_tunnel_id(), port, mode);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_GT(port_of(*next), port);
  }
}

// A port held by another tunnel of this proxy is answered as "cadra", even when the tunnel belongs
// to another owner.
TEST_F(StartPreview, PortOfAnOwnTunnelIsNamedCadra) {
  uint16_t port = open_tunnel(new_tunnel_id(), "tab-1");
  auto answer = start(new_tunnel_id(), port, "strict", "tab-2");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "port-in-use:cadra");
}

TEST_F(StartPreview, PortHeldOnlyOnIpv6LoopbackCountsAsBusy) {
  uint16_t port = free_port();
  SocketHandle held = hold_port(port, AF_INET6);
  ASSERT_TRUE(held.valid());
  auto strict = start(new_tunnel_id(), port, "strict");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "port-in-use:");
  auto next = start(new_tunnel_id(), port, "next");
  ASSERT_TRUE(next.ok());
  EXPECT_NE(port_of(*next), port);
}

TEST_F(StartPreview, TunnelListensOnBothLoopbackAddresses) {
  uint16_t port = open_tunnel(new_tunnel_id());
  connect(port, AF_INET);
  connect(port, AF_INET6);
  EXPECT_EQ(sink->count(kSocketOpenEvent), 2u);
}

// Binding below 1024 may need privileges, so the test is skipped where port 1000 cannot be held;
// even "strict" then searches upward, and the answer must lie in 1001..2023, i.e. at most 1000 +
// 1023.
TEST_F(StartPreview, PortBelow1024IsSearchedUpwardInEveryMode) {
  uint16_t port = 1000;
  SocketHandle held = hold_port(port);
  if (!held.valid()) GTEST_SKIP() << "cannot hold port 1000 here";
  auto answer = start(new_tunnel_id(), port, "strict");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_GT(port_of(*answer), 1000);
  EXPECT_LE(port_of(*answer), 2023);
}

TEST_F(StartPreview, SearchNeverGoesPastTheLastPort) {
  SocketHandle held = hold_port(65535);
  if (!held.valid()) GTEST_SKIP() << "port 65535 is in use here";
  // 65535 has no higher port to move to, so "next" fails with a text naming the starting port.
  auto answer = start(new_tunnel_id(), 65535, "next");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No local preview port available starting at 65535");
}

TEST_F(StartPreview, QuitEndsTheNamedProgramAndTakesItsPort) {
  PortHolderProcess holder;
  // The pid is written with a leading plus sign, and that form is accepted.
  auto answer = start(new_tunnel_id(), holder.port(), "quit:+" + std::to_string(holder.pid()));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(port_of(*answer), holder.port());
  // The holder ended by SIGKILL, and its port was taken by the new tunnel.
  EXPECT_EQ(holder.reap(), SIGKILL);
}

TEST_F(StartPreview, QuitNeverEndsAProgramOtherThanTheOneNamed) {
  PortHolderProcess holder;
  // The refusal names the holder as "app", its pid, and its program name.
  const std::string named = "port-in-use:app:" + std::to_string(holder.pid()) + ":port_holder";
  // A different pid, a non-number, an empty pid and a negative pid each leave the holder alone and
  // answer as a plain busy port.
  for (const std::string& mode : {"quit:" + std::to_string(holder.pid() + 1), std::string("quit:abc"),
                                  std::string("quit:"), std::string("quit:-1")}) {
    auto answer = start(new_tunnel_id(), holder.port(), mode);
    ASSERT_FALSE(answer.ok()) << mode;
    EXPECT_EQ(answer.error(), named) << mode;
  }
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(holder.pid()), 0), 0) << "the holder must still run";
}

TEST_F(StartPreview, QuitOnAFreePortJustBindsIt) {
  uint16_t port = free_port();
  // The port is free, so the named pid 1 plays no part and the port is bound as asked.
  auto answer = start(new_tunnel_id(), port, "quit:1");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(port_of(*answer), port);
}

// Two starts with one new id both pass the first lookup; the later entry
// wins, and the tunnel it replaced is closed, not left listening.
TEST_F(StartPreview, OverlappingStartsWithOneIdCloseTheReplacedTunnel) {
  const std::string id = new_tunnel_id();
  std::optional<Result<std::string>> inner;
  std::atomic<int> calls{0};
  // The hook runs inside the outer start, before its tunnel is registered; the inner start runs
  // the hook again, and the counter keeps that second run from nesting a third start.
  proxy->before_register_for_test = [&] {
    if (calls++ == 0) inner = start(id, free_port(), "next", "tab-2");
  };
  auto outer = start(id, free_port(), "next", "tab-1");
  // The hook captures locals, so it is cleared before they go out of scope.
  proxy->before_register_for_test = nullptr;

  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(inner && inner->ok());
  auto closed = sink->wait_for(kListenerClosedEvent);
  ASSERT_TRUE(closed);
  // The inner start registered first, and the outer entry replaced it, so the close is reported to
  // the inner owner, tab-2.
  EXPECT_EQ(closed->label, "tab-2");
  {
    auto tunnels = proxy->tunnels.lock();
    ASSERT_EQ((*tunnels)->size(), 1u);
    EXPECT_EQ((*tunnels)->at(id)->port, port_of(*outer));
  }
  // The replaced tunnel's port is free again.
  SocketHandle reused = hold_port(port_of(**inner));
  EXPECT_TRUE(reused.valid());
}

TEST_F(StartPreview, TunnelStateLeftBehindByAFailedThreadIsReported) {
  // With the state poisoned, TearDown's lock also yields nothing, so there are no tunnels to
  // close.
  proxy->tunnels.poison_for_test();
  auto answer = start(new_tunnel_id(), free_port(), "next");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Preview state unavailable");
}

}  // namespace
}  // namespace cadra::preview
