#include "preview/media_write.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "preview/preview_commands.h"
#include "preview_test_support.h"

namespace cadra::preview {
namespace {

using testing::new_tunnel_id;
using testing::PreviewFixture;

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class MediaWrite : public PreviewFixture {
 protected:
  void SetUp() override {
    PreviewFixture::SetUp();
    connection = connect(open_tunnel(new_tunnel_id(), "tab-1", "media"));
  }

  Result<nlohmann::json> write(uint64_t seq, std::string_view piece) {
    return media_write(proxy, bytes_of(piece), {{"x-stream", connection.stream_id}, {"x-seq", std::to_string(seq)}});
  }

  uint64_t next_seq() {
    auto socket = *find_socket(*proxy, connection.stream_id);
    auto order = socket->media_order.lock();
    return (*order)->next_seq;
  }

  Connection connection;
};

TEST_F(MediaWrite, PiecesReachTheSocketInSequenceOrder) {
  ASSERT_TRUE(write(1, "one ").ok());
  ASSERT_TRUE(write(2, "two").ok());
  EXPECT_TRUE(connection.client.stays_quiet(std::chrono::milliseconds(100)));
  ASSERT_TRUE(write(0, "zero ").ok());
  EXPECT_EQ(connection.client.receive(12), "zero one two");
  EXPECT_EQ(next_seq(), 3u);
}

TEST_F(MediaWrite, LaterPieceUnderAPendingSeqReplacesIt) {
  ASSERT_TRUE(write(5, "stale").ok());
  ASSERT_TRUE(write(5, "fresh").ok());
  for (uint64_t seq = 0; seq < 5; ++seq) ASSERT_TRUE(write(seq, std::to_string(seq)).ok());
  EXPECT_EQ(connection.client.receive(10), "01234fresh");
}

TEST_F(MediaWrite, RefusesSeqsAlreadyUsedAndANinthPendingPiece) {
  ASSERT_TRUE(write(0, "a").ok());
  EXPECT_EQ(write(0, "again").error(), "Invalid media write");
  for (uint64_t seq = 2; seq < 10; ++seq) ASSERT_TRUE(write(seq, "x").ok());
  // Eight pieces wait for seq 1, so even seq 1 is refused.
  EXPECT_EQ(write(1, "b").error(), "Invalid media write");
  EXPECT_EQ(connection.client.receive(100, std::chrono::milliseconds(100)), "a");
  EXPECT_EQ(next_seq(), 1u);
}

TEST_F(MediaWrite, ChecksHeadersAndBodyInOrder) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    Headers headers;
    std::optional<std::vector<uint8_t>> body;
    const char* answer;
  };
  const std::string id = connection.stream_id;
  std::vector<uint8_t> piece{1};
  std::vector<Case> cases{
      {{{"x-seq", "0"}}, piece, "Missing media stream"},
      {{{"x-stream", id + "\x80"}, {"x-seq", "0"}}, piece, "Missing media stream"},
      {{{"x-stream", id + "\n"}, {"x-seq", "0"}}, piece, "Missing media stream"},
      {{{"x-stream", id}}, piece, "Missing media seq"},
      {{{"x-stream", id}, {"x-seq", ""}}, piece, "Missing media seq"},
      {{{"x-stream", id}, {"x-seq", "-1"}}, piece, "Missing media seq"},
      {{{"x-stream", id}, {"x-seq", " 1"}}, piece, "Missing media seq"},
      {{{"x-stream", id}, {"x-seq", "1a"}}, piece, "Missing media seq"},
      {{{"x-stream", id}, {"x-seq", "+"}}, piece, "Missing media seq"},
      {{{"x-stream", id}, {"x-seq", "18446744073709551616"}}, piece, "Missing media seq"},
      {{{"x-stream", id}, {"x-seq", "0"}}, std::nullopt, "Invalid media bytes"},
      {{{"x-stream", id}, {"x-seq", "0"}}, std::vector<uint8_t>{}, "Invalid media bytes"},
      {{{"x-stream", id}, {"x-seq", "0"}}, std::vector<uint8_t>(262145, 7), "Invalid media bytes"},
      {{{"x-stream", ""}, {"x-seq", "0"}}, piece, "Preview socket closed"},
      {{{"x-stream", "no such stream"}, {"x-seq", "0"}}, piece, "Preview socket closed"},
  };
  for (const Case& c : cases) {
    auto answer = media_write(proxy, c.body, c.headers);
    ASSERT_FALSE(answer.ok()) << c.answer;
    EXPECT_EQ(answer.error(), c.answer);
  }
  EXPECT_EQ(next_seq(), 0u);

  ASSERT_TRUE(media_write(proxy, std::vector<uint8_t>(262144, 7), {{"x-stream", id}, {"x-seq", "+0"}}).ok());
  EXPECT_EQ(connection.client.receive(262144).size(), 262144u);
}

// Three writers race on one connection; whichever call holds the order lock
// writes what is due. Like the page, they never run more than eight pieces
// ahead of the socket, which is all the reorder state keeps.
TEST_F(MediaWrite, ConcurrentWritersStillDeliverInOrder) {
  constexpr uint64_t kPieces = 300;
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (uint64_t seq = next++; seq < kPieces; seq = next++) {
        while (next_seq() + kMaxPendingMediaPieces <= seq) std::this_thread::yield();
        auto answer = write(seq, std::string(100, static_cast<char>('a' + seq % 26)));
        EXPECT_TRUE(answer.ok()) << answer.error();
      }
    });
  }
  std::string expected;
  for (uint64_t seq = 0; seq < kPieces; ++seq) expected += std::string(100, static_cast<char>('a' + seq % 26));
  EXPECT_EQ(connection.client.receive(expected.size()), expected);
  for (auto& writer : writers) writer.join();
}

// A write that found the connection just before it was closed fails with
// the system's error, and the record lives until the write lets go of it.
// A page write that went out in part leaves its tail with the writer; a
// media piece that takes the writer lock before the page write's own task
// sends that tail first, and the page write still learns how it went.
TEST_F(MediaWrite, PieceWaitsBehindTheUnsentTailOfAPageWrite) {
  auto socket = *find_socket(*proxy, connection.stream_id);
  (*socket->writer.lock())->unsent = bytes_of("tail of a page write|");
  ASSERT_TRUE(write(0, "media piece").ok());
  EXPECT_EQ(connection.client.receive(32), "tail of a page write|media piece");
  auto writer = socket->writer.lock();
  EXPECT_TRUE((*writer)->unsent.empty());
  EXPECT_TRUE(take_unsent_outcome(**writer).ok());
}

TEST_F(MediaWrite, FailedWriteUsesUpItsSeq) {
  auto socket = *find_socket(*proxy, connection.stream_id);
  ASSERT_TRUE(preview_close_socket(*proxy, connection.stream_id).ok());
  auto failed = write_media(*socket, 0, bytes_of("lost"));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
  auto order = socket->media_order.lock();
  EXPECT_EQ((*order)->next_seq, 1u);
}

TEST_F(MediaWrite, LocksLeftBehindByAFailedThreadAreReported) {
  auto socket = *find_socket(*proxy, connection.stream_id);
  socket->writer.poison_for_test();
  EXPECT_EQ(write(0, "x").error(), "Preview writer unavailable");
  socket->media_order.poison_for_test();
  EXPECT_EQ(write(1, "y").error(), "Preview writer unavailable");
}

}  // namespace
}  // namespace cadra::preview
