#include "preview/preview_commands.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "preview_test_support.h"
#include "util/base64.h"

namespace cadra::preview {
namespace {

using testing::LoopbackClient;
using testing::new_tunnel_id;
using testing::PreviewFixture;
using namespace std::chrono_literals;

std::string encode(size_t size, char fill = 'x') {
  std::vector<uint8_t> bytes(size, static_cast<uint8_t>(fill));
  return base64_encode(bytes);
}

class PreviewCommands : public PreviewFixture {
 protected:
  void SetUp() override {
    PreviewFixture::SetUp();
    tunnel_id = new_tunnel_id();
    port = open_tunnel(tunnel_id);
    connection = connect(port);
    stream_id = connection.stream_id;
  }

  uint64_t credit_of(const std::string& id) {
    auto socket = find_socket(*proxy, id);
    auto credit = (*socket)->credit.lock();
    return **credit;
  }

  std::string tunnel_id;
  uint16_t port = 0;
  Connection connection;
  std::string stream_id;
};

TEST_F(PreviewCommands, WriteChecksItsBytesFirst) {
  struct Case {
    std::string data;
    bool accepted;
  };
  for (const Case& c : {Case{"", false}, Case{"eA", false}, Case{"eB==", false}, Case{"e A==", false},
                        Case{encode(16385), false}, Case{encode(16384), true}, Case{"eA==", true}}) {
    auto answer = write(stream_id, c.data);
    EXPECT_EQ(answer.ok(), c.accepted) << c.data.substr(0, 16);
    if (!c.accepted) {
      EXPECT_EQ(answer.error(), "Invalid preview bytes");
    }
  }
  EXPECT_EQ(connection.client.receive(16385).size(), 16385u);

  ASSERT_TRUE(preview_close_socket(*proxy, stream_id).ok());
  EXPECT_EQ(write(stream_id, "eA==").error(), "Preview socket closed");
  EXPECT_EQ(write(stream_id, "eA").error(), "Invalid preview bytes");
}

// Writes the page sends without waiting for each answer reach the client
// whole and in the order they were sent, although each runs on whichever
// blocking thread is free.
TEST_F(PreviewCommands, WritesSentBackToBackArriveInOrder) {
  constexpr int kWrites = 200;
  std::string expected;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kWrites; ++i) {
    std::string piece(1000 + i, static_cast<char>('a' + i % 26));
    expected += piece;
    preview_write(proxy, stream_id, base64_encode(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())),
                  [&](Result<nlohmann::json> result) {
                    if (!result.ok()) ++failed;
                    ++answered;
                  });
  }
  EXPECT_EQ(connection.client.receive(expected.size()), expected);
  EXPECT_TRUE(testing::eventually([&] { return answered.load() == kWrites; }));
  EXPECT_EQ(failed.load(), 0);
}

// A local client that stops reading (a paused video, a suspended curl) keeps
// its own writes waiting, and nothing else: with more such clients than the
// machine has cores, a write to another connection is answered at once.
TEST_F(PreviewCommands, ClientsThatStopReadingHoldUpOnlyTheirOwnConnections) {
  const int stalled_count = std::min(static_cast<int>(std::thread::hardware_concurrency()) + 2, 20);
  constexpr int kWritesEach = 64;
  std::vector<Connection> stalled;
  std::atomic<int> stalled_answers{0};
  std::string piece = encode(16384);
  for (int i = 0; i < stalled_count; ++i) {
    stalled.push_back(connect(port));
    // A small send buffer, so that 1 MiB is far more than the connection
    // holds: the first writes fill it, one blocks and the rest wait behind.
    {
      auto writer = (*find_socket(*proxy, stalled.back().stream_id))->writer.lock();
      int size = 4096;
      ASSERT_EQ(::setsockopt((*writer)->socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    }
    for (int n = 0; n < kWritesEach; ++n) {
      preview_write(proxy, stalled.back().stream_id, piece, [&](Result<nlohmann::json>) { ++stalled_answers; });
    }
  }
  ASSERT_TRUE(write(stream_id, "b2s=").ok());
  EXPECT_EQ(connection.client.receive(2), "ok");
  EXPECT_LT(stalled_answers.load(), stalled_count * kWritesEach);
  // Closing the stalled connections fails their blocked and queued writes.
  for (auto& client : stalled) close_socket(*proxy, client.stream_id);
  EXPECT_TRUE(testing::eventually([&] { return stalled_answers.load() == stalled_count * kWritesEach; }));
}

// The page's writes go out on the calling thread while the client's socket
// takes them, are cut where its buffer fills, and wait on the blocking pool
// while the client does not read. Whatever mix of the three a run gives, the
// client gets every byte in call order, and no call waits for the client.
TEST_F(PreviewCommands, WritesKeepTheirOrderWhenSomeGoAtOnceAndOthersWait) {
  constexpr int kWrites = 48;
  Connection slow = connect(port, AF_INET, 4096);
  {
    auto writer = (*find_socket(*proxy, slow.stream_id))->writer.lock();
    int size = 4096;
    ASSERT_EQ(::setsockopt((*writer)->socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
  }
  std::string expected;
  std::vector<std::string> pieces;
  for (int i = 0; i < kWrites; ++i) {
    std::string piece(kMaxPreviewWriteBytes, static_cast<char>('a' + i % 26));
    piece[0] = static_cast<char>('0' + i % 10);
    expected += piece;
    pieces.push_back(base64_encode(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())));
  }
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  auto calls = std::async(std::launch::async, [&] {
    for (const std::string& piece : pieces) {
      preview_write(proxy, slow.stream_id, piece, [&](Result<nlohmann::json> result) {
        if (!result.ok()) ++failed;
        ++answered;
      });
    }
  });
  // 768 KiB is far more than the connection holds while its client does not
  // read, so some writes are waiting now, yet every call has returned.
  ASSERT_EQ(calls.wait_for(10s), std::future_status::ready);
  EXPECT_LT(answered.load(), kWrites);
  EXPECT_EQ(slow.client.receive(expected.size()), expected);
  EXPECT_TRUE(testing::eventually([&] { return answered.load() == kWrites; }));
  EXPECT_EQ(failed.load(), 0);
}

// Writes left waiting behind a client that stopped reading are answered
// with the failure once the connection closes, never as written: the first,
// which its small window took only in part, and the one queued behind it.
TEST_F(PreviewCommands, ClosingTheConnectionFailsTheWritesWaitingOnIt) {
  Connection slow = connect(port, AF_INET, 4096);
  {
    auto writer = (*find_socket(*proxy, slow.stream_id))->writer.lock();
    int size = 4096;
    ASSERT_EQ(::setsockopt((*writer)->socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
  }
  std::string piece = encode(kMaxPreviewWriteBytes);
  std::vector<std::future<Result<nlohmann::json>>> answers;
  for (int i = 0; i < 2; ++i) {
    auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
    answers.push_back(answer->get_future());
    preview_write(proxy, slow.stream_id, piece,
                  [answer](Result<nlohmann::json> result) { answer->set_value(std::move(result)); });
  }
  for (auto& answer : answers) ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(preview_close_socket(*proxy, slow.stream_id).ok());
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
  }
  EXPECT_EQ(write(slow.stream_id, "eA==").error(), "Preview socket closed");
}

TEST_F(PreviewCommands, CreditIsBoundedAndCapped) {
  EXPECT_EQ(preview_credit(*proxy, stream_id, 0).error(), "Invalid preview credit");
  EXPECT_EQ(preview_credit(*proxy, stream_id, 131073).error(), "Invalid preview credit");
  EXPECT_EQ(preview_credit(*proxy, "no-such-stream", 1).error(), "Preview socket closed");

  // Nothing is waiting to be read, so the reader uses none of it.
  ASSERT_TRUE(preview_credit(*proxy, stream_id, 100000).ok());
  ASSERT_TRUE(preview_credit(*proxy, stream_id, 100000).ok());
  EXPECT_EQ(credit_of(stream_id), 131072u);
  ASSERT_TRUE(preview_credit(*proxy, stream_id, 131072).ok());
  EXPECT_EQ(credit_of(stream_id), 131072u);
}

TEST_F(PreviewCommands, ShutdownWriteAfterTheClientLeftKeepsTheConnectionRegistered) {
  connection.client.close();
  auto answer = preview_shutdown_write(*proxy, stream_id);
  if (!answer.ok()) {
    EXPECT_FALSE(answer.error().empty());
  }
  EXPECT_TRUE(registered(stream_id));
  EXPECT_EQ(preview_shutdown_write(*proxy, "no-such-stream").error(), "Preview socket closed");
}

TEST_F(PreviewCommands, ClosingTwiceOrUnknownIdsAnswersNull) {
  for (int i = 0; i < 2; ++i) {
    auto answer = preview_close_socket(*proxy, stream_id);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->is_null());
  }
  EXPECT_TRUE(preview_close_socket(*proxy, "no-such-stream").ok());
  EXPECT_TRUE(preview_stop(proxy, new_tunnel_id())->is_null());
  ASSERT_TRUE(sink->wait_for(kSocketCloseEvent, stream_id));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->count(kSocketCloseEvent), 1u);
}

TEST_F(PreviewCommands, ResetClosesOnlyTheCallersTunnels) {
  std::string other_id = new_tunnel_id();
  auto other = connect(open_tunnel(other_id, "tab-2"));
  uint16_t second_port = open_tunnel(new_tunnel_id(), "tab-1");
  EXPECT_TRUE(preview_reset(proxy, "tab-3")->is_null());
  EXPECT_TRUE(preview_reset(proxy, "tab")->is_null());

  ASSERT_TRUE(preview_reset(proxy, "tab-1").ok());
  EXPECT_TRUE(connection.client.sees_end());
  EXPECT_FALSE(testing::port_accepts(second_port));
  {
    auto tunnels = proxy->tunnels.lock();
    ASSERT_EQ((*tunnels)->size(), 1u);
    EXPECT_EQ((*tunnels)->count(other_id), 1u);
  }
  ASSERT_TRUE(write(other.stream_id, "b2s=").ok());
  EXPECT_EQ(other.client.receive(2), "ok");
}

TEST_F(PreviewCommands, SpawnedResetRunsWithoutAnyoneWaiting) {
  spawn_preview_reset(proxy, "tab-1");
  EXPECT_TRUE(connection.client.sees_end());
  EXPECT_TRUE(testing::eventually([&] {
    auto tunnels = proxy->tunnels.lock();
    return (*tunnels)->empty();
  }));
}

// Records whose lock a failed thread left behind: the lookups and writes
// name the record, the closing commands still answer null.
TEST_F(PreviewCommands, WriterLeftBehindByAFailedThreadIsReported) {
  (*find_socket(*proxy, stream_id))->writer.poison_for_test();
  EXPECT_EQ(write(stream_id, "eA==").error(), "Preview writer unavailable");
  EXPECT_EQ(preview_shutdown_write(*proxy, stream_id).error(), "Preview writer unavailable");
  EXPECT_TRUE(preview_close_socket(*proxy, stream_id).ok());
}

TEST_F(PreviewCommands, CreditLeftBehindByAFailedThreadIsReported) {
  auto socket = *find_socket(*proxy, stream_id);
  socket->credit.poison_for_test();
  EXPECT_EQ(preview_credit(*proxy, stream_id, 10).error(), "Preview credit unavailable");
  // The reader, waiting for credit, ends without an event; the page still
  // closes the connection normally.
  socket->credit_changed.notify_all();
  EXPECT_TRUE(preview_close_socket(*proxy, stream_id).ok());
  EXPECT_TRUE(connection.client.sees_end());
}

TEST_F(PreviewCommands, SocketMapLeftBehindByAFailedThreadIsReported) {
  proxy->sockets.poison_for_test();
  EXPECT_EQ(write(stream_id, "eA==").error(), "Preview socket state unavailable");
  EXPECT_EQ(preview_credit(*proxy, stream_id, 1).error(), "Preview socket state unavailable");
  EXPECT_EQ(preview_shutdown_write(*proxy, stream_id).error(), "Preview socket state unavailable");
  EXPECT_TRUE(preview_close_socket(*proxy, stream_id).ok());
  // Nothing could be closed; stopping the tunnel still ends its listeners.
  EXPECT_TRUE(preview_stop(proxy, tunnel_id).ok());
  EXPECT_FALSE(testing::port_accepts(port));
}

TEST_F(PreviewCommands, TunnelMapLeftBehindByAFailedThreadMakesStopAndResetDoNothing) {
  ASSERT_TRUE(preview_close_socket(*proxy, stream_id).ok());
  ASSERT_TRUE(sink->wait_for(kSocketCloseEvent, stream_id));
  std::shared_ptr<PreviewTunnel> tunnel;
  {
    auto tunnels = proxy->tunnels.lock();
    tunnel = (*tunnels)->at(tunnel_id);
  }
  proxy->tunnels.poison_for_test();
  EXPECT_TRUE(preview_stop(proxy, tunnel_id).ok());
  EXPECT_TRUE(preview_reset(proxy, "tab-1").ok());
  EXPECT_TRUE(testing::port_accepts(port));
  // Clean up what the poisoned map still holds.
  close_tunnel(*proxy, *tunnel);
}

}  // namespace
}  // namespace cadra::preview
