#include "host/bridge/outgoing_calls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cadra::host::bridge {
namespace {

std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + seed + (i >> 9)) & 255);
  return bytes;
}

WireCall call_of(CallId id, uint64_t page) {
  WireCall call;
  call.id = id;
  call.page = page;
  call.kind = PayloadKind::raw;
  call.command = "media_write";
  call.key = "key";
  return call;
}

// A socket pair with small buffers, so that every write stops part way.
class SmallSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
    int size = 4096;
    setsockopt(ends_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(ends_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  void TearDown() override {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ::close(ends_[1]);
  }

  // Writes and reads in turns until the queue is written or stops on
  // something other than a full socket; answers how it stopped.
  OutgoingCalls::Progress pump(OutgoingCalls& queue, std::vector<WireCall>& got,
                               const std::function<bool(uint64_t)>& may_send = [](uint64_t) { return true; }) {
    while (true) {
      auto progress = queue.write(ends_[0], may_send);
      uint8_t buffer[65536];
      ssize_t read = ::recv(ends_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (read > 0) reader_.append(buffer, static_cast<size_t>(read));
      while (auto call = reader_.next()) got.push_back(std::move(*call));
      if (progress != OutgoingCalls::Progress::socket_full && read <= 0) return progress;
    }
  }

  int ends_[2] = {-1, -1};
  CallReader reader_;
};

// A small call made behind a large one kept in place: both arrive whole and
// in order, through a socket that takes a few KiB at a time, and the large
// payload is read where its owner holds it, pieces and all.
TEST_F(SmallSocket, CallsCopiedAndKeptInPlaceArriveWholeAndInOrder) {
  std::string large = pattern(2 * kPieceBytes + 5, 1);
  const std::string small = pattern(300, 2);
  OutgoingCalls queue;
  ASSERT_FALSE(queue.push(call_of(1, 7), large.size(), [&large] { return std::string_view(large); }));
  ASSERT_FALSE(queue.push(call_of(2, 7), small));
  ASSERT_FALSE(queue.push(call_of(3, 8), ""));
  // Read while sent, not copied when queued.
  large[kPieceBytes + 1] ^= 0x5a;

  std::vector<WireCall> got;
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::done);
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_TRUE(got[0].payload.text() == large);
  EXPECT_EQ(got[1].id, 2u);
  EXPECT_EQ(std::string(got[1].payload.text()), small);
  EXPECT_EQ(got[2].id, 3u);
  EXPECT_EQ(got[2].page, 8u);
  EXPECT_FALSE(reader_.broken());
}

// A page not yet bound to the link holds its calls and everything behind
// them, but a call already begun is finished; a page that goes takes its
// waiting calls with it.
TEST_F(SmallSocket, AnUnboundPageHoldsTheQueueUntilItMaySendOrGoes) {
  const std::string large = pattern(kPieceBytes + 10, 3);
  OutgoingCalls queue;
  ASSERT_FALSE(queue.push(call_of(1, 7), large.size(), [&large] { return std::string_view(large); }));
  ASSERT_FALSE(queue.push(call_of(2, 9), "{}"));
  ASSERT_FALSE(queue.push(call_of(3, 7), "{}"));

  bool page_9_bound = false;
  auto may_send = [&](uint64_t page) { return page != 9 || page_9_bound; };
  // The first write begins the large call; page 7 loses its binding after.
  ASSERT_EQ(queue.write(ends_[0], may_send), OutgoingCalls::Progress::socket_full);
  std::vector<WireCall> got;
  EXPECT_EQ(pump(queue, got, [&](uint64_t page) { return page != 7 && may_send(page); }),
            OutgoingCalls::Progress::held);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1u);

  queue.drop_page(9);
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::done);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].id, 3u);
}

// A page that shows another document drops what its earlier documents had
// not begun to send, and names the calls it dropped; a call already begun is
// finished, and other pages keep theirs.
TEST_F(SmallSocket, ADocumentThatLeftLosesTheCallsNotBegun) {
  const std::string large = pattern(kPieceBytes + 10, 5);
  auto of_document = [](CallId id, uint64_t page, uint64_t document) {
    WireCall call = call_of(id, page);
    call.document = document;
    return call;
  };
  WireCall notice;
  notice.page = 7;
  notice.document = 2;
  notice.kind = PayloadKind::document_shown;
  OutgoingCalls queue;
  ASSERT_FALSE(queue.push(of_document(1, 7, 1), large.size(), [&large] { return std::string_view(large); }));
  ASSERT_FALSE(queue.push(of_document(2, 7, 1), "{}"));
  ASSERT_FALSE(queue.push(of_document(3, 9, 1), "{}"));
  ASSERT_FALSE(queue.push(of_document(4, 7, 1), "{}"));
  ASSERT_FALSE(queue.push(notice, ""));
  ASSERT_FALSE(queue.push(of_document(5, 7, 2), "{}"));
  ASSERT_EQ(queue.write(ends_[0], [](uint64_t) { return true; }), OutgoingCalls::Progress::socket_full);

  EXPECT_EQ(queue.drop_left_documents(7, 2), (std::vector<CallId>{2, 4}));
  std::vector<WireCall> got;
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::done);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[1].id, 3u);
  EXPECT_EQ(got[2].kind, PayloadKind::document_shown);
  EXPECT_EQ(got[3].id, 5u);
}

TEST_F(SmallSocket, APayloadThatChangesItsSizeOrAClosedPeerStopsTheQueue) {
  std::string large = pattern(kPieceBytes + 10, 4);
  OutgoingCalls queue;
  ASSERT_FALSE(queue.push(call_of(1, 7), large.size(), [&large] { return std::string_view(large); }));
  ASSERT_EQ(queue.write(ends_[0], [](uint64_t) { return true; }), OutgoingCalls::Progress::socket_full);
  large.resize(10);
  EXPECT_EQ(queue.write(ends_[0], [](uint64_t) { return true; }), OutgoingCalls::Progress::payload_changed);

  queue.clear();
  ::close(ends_[1]);
  ends_[1] = ::dup(ends_[0]);  // closed by TearDown in its place
  ::shutdown(ends_[0], SHUT_WR);
  ASSERT_FALSE(queue.push(call_of(2, 7), "{}"));
  EXPECT_EQ(queue.write(ends_[0], [](uint64_t) { return true; }), OutgoingCalls::Progress::failed);
}

TEST(OutgoingCalls, RefusesACallThatCannotGoWithItsText) {
  OutgoingCalls queue;
  WireCall call = call_of(1, 7);
  call.headers.emplace_back(std::string(70000, 'h'), "v");
  EXPECT_EQ(queue.push(call, "{}"), "Command media_write has a header name longer than 65535 bytes");
  EXPECT_EQ(queue.push(call_of(2, 7), kMaxPayloadBytes + 1, [] { return std::string_view(); }),
            "Command media_write is larger than the 4 GiB a call may carry");
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace cadra::host::bridge
