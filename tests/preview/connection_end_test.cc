// How a local client sees its connection end, on every road by which the
// proxy ends one: a client whose answer ends with the connection (HTTP/1.0
// without a length) takes an end of data for the whole answer, so it may
// read one only after the remote side ended with all of its data written.
// Every other end must reach it as a reset.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <tuple>

#include "preview/preview_commands.h"
#include "preview/preview_listener.h"
#include "preview/start_preview.h"
#include "preview_test_support.h"
#include "util/base64.h"

namespace cadra::preview {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::new_tunnel_id;
using testing::PreviewFixture;

constexpr auto kCreditWait = 1s;

std::string encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class ConnectionEnd : public PreviewFixture {
 protected:
  PreviewTimings timings() const override { return {kCreditWait, 200ms}; }

  void SetUp() override {
    PreviewFixture::SetUp();
    tunnel_id = new_tunnel_id();
    port = open_tunnel(tunnel_id, "tab-1");
  }

  std::string tunnel_id;
  uint16_t port = 0;
};

struct Road {
  const char* name;
  // Whether the client's connection must have no credit, so that the
  // reader's wait for it runs out.
  bool starves_the_reader;
  std::function<void(const std::shared_ptr<PreviewProxy>&, const std::string& tunnel_id,
                     const std::string& stream_id)>
      end;
};

const Road kRoads[] = {
    {"PageClose", false,
     [](auto& proxy, auto&, auto& stream_id) { (void)preview_close_socket(*proxy, stream_id); }},
    {"TunnelStop", false, [](auto& proxy, auto& tunnel_id, auto&) { (void)preview_stop(proxy, tunnel_id); }},
    {"WindowReset", false, [](auto& proxy, auto&, auto&) { (void)preview_reset(proxy, "tab-1"); }},
    {"PortTakeover", false,
     [](auto& proxy, auto& tunnel_id, auto&) {
       auto tunnels = proxy->tunnels.lock();
       uint16_t port = (*tunnels)->at(tunnel_id)->port;
       tunnels.reset();
       take_over_port(*proxy, port);
     }},
    {"CreditTimeout", true, [](auto&, auto&, auto&) {}},
    {"ProgramExit", false, [](auto& proxy, auto&, auto&) { close_all_previews(*proxy); }},
};

// Names the road in the test's parameter, rather than its bytes.
void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class EveryRoad : public ConnectionEnd, public ::testing::WithParamInterface<std::tuple<Road, bool>> {};

// The remote side has sent part of an answer. Unless it has also ended (the
// page passed its end on with preview_shutdown_write), the client must read
// a reset after that part, never an end of data; once it has ended, the
// client reads the whole answer and then the end of data.
TEST_P(EveryRoad, EndsInOrderOnlyAfterTheRemoteSideEnded) {
  const auto& [road, remote_ended] = GetParam();
  auto connection = connect(port);
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\npart of the answer";
  ASSERT_TRUE(write(connection.stream_id, encode(answer)).ok());
  if (remote_ended) {
    ASSERT_TRUE(preview_shutdown_write(*proxy, connection.stream_id).ok());
  }
  if (!road.starves_the_reader) {
    ASSERT_TRUE(preview_credit(*proxy, connection.stream_id, 1000).ok());
  }

  road.end(proxy, tunnel_id, connection.stream_id);

  std::string received;
  EXPECT_EQ(connection.client.read_to_end(received), remote_ended ? 0 : ECONNRESET);
  if (remote_ended) {
    EXPECT_EQ(received, answer);
  }
  EXPECT_TRUE(testing::eventually([&] { return !registered(connection.stream_id); }));
}

INSTANTIATE_TEST_SUITE_P(ConnectionEnd, EveryRoad, ::testing::Combine(::testing::ValuesIn(kRoads), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "AfterRemoteEnd" : "BeforeRemoteEnd");
                         });

// A connection over the limit of a port never reaches the remote side: its
// client must not read an empty answer as complete.
TEST_F(ConnectionEnd, ConnectionsOverTheLimitAreReset) {
  std::vector<Connection> open;
  for (size_t i = 0; i < kMaxTunnelConnections; ++i) open.push_back(connect(port));
  for (int i = 0; i < 3; ++i) {
    // The client only reads: a request sent meanwhile could meet the reset
    // first, and the read after it would then find the error already taken.
    auto refused = LoopbackClient::connect(port);
    std::string received;
    EXPECT_EQ(refused.read_to_end(received), ECONNRESET);
    EXPECT_EQ(received, "");
  }
  EXPECT_EQ(sink->count(kSocketOpenEvent), kMaxTunnelConnections);
}

// Once the program is about to exit, its ports take no new connection.
TEST_F(ConnectionEnd, ProgramExitStopsTheListeners) {
  close_all_previews(*proxy);
  EXPECT_TRUE(testing::eventually([&] { return !testing::port_accepts(port); }));
}

}  // namespace
}  // namespace cadra::preview
