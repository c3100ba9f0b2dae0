#include "host/bridge/outgoing_calls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

  static std::vector<uint32_t> ids(const std::vector<WireCall>& calls) {
    std::vector<uint32_t> ids;
    for (const WireCall& call : calls) ids.push_back(static_cast<uint32_t>(call.id));
    return ids;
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
  ASSERT_FALSE(queue.push(call_of(3, 7), ""));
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
  EXPECT_FALSE(reader_.broken());
}

// The order calls arrive in when several pages have calls waiting: the
// pages take turns, one call each, from the page after the last one served;
// each page keeps its own order, and a page that may not send is passed
// over until it may.
TEST_F(SmallSocket, PagesTakeTurnsCallByCallAndAHeldPageIsPassed) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> calls;  // id and page, in the order made
    std::vector<uint64_t> unbound;
    std::vector<uint32_t> order;
    std::vector<uint32_t> once_bound;
  };
  const Case cases[] = {
      {"one page keeps its order", {{1, 7}, {2, 7}, {3, 7}}, {}, {1, 2, 3}, {}},
      {"pages alternate", {{1, 7}, {2, 7}, {3, 7}, {4, 9}, {5, 9}}, {}, {1, 4, 2, 5, 3}, {}},
      {"three pages", {{1, 3}, {2, 3}, {3, 5}, {4, 9}, {5, 9}, {6, 5}}, {}, {1, 3, 4, 2, 6, 5}, {}},
      {"an unbound page waits and the others pass", {{1, 9}, {2, 7}, {3, 9}, {4, 7}}, {9}, {2, 4}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingCalls queue;
    for (auto [id, page] : c.calls) ASSERT_FALSE(queue.push(call_of(id, page), pattern(3000, id)));
    bool bound = false;
    auto may_send = [&](uint64_t page) { return bound || std::ranges::find(c.unbound, page) == c.unbound.end(); };
    std::vector<WireCall> got;
    EXPECT_EQ(pump(queue, got, may_send), c.once_bound.empty() ? OutgoingCalls::Progress::done
                                                               : OutgoingCalls::Progress::held);
    EXPECT_EQ(ids(got), c.order);
    bound = true;
    got.clear();
    EXPECT_EQ(pump(queue, got, may_send), OutgoingCalls::Progress::done);
    EXPECT_EQ(ids(got), c.once_bound);
    EXPECT_TRUE(queue.empty());
  }
}

// A page queues many large calls, and another page makes calls while the
// first page's call is half written: the other page's first call goes
// next, and the half-written call is finished first whatever befalls its
// page meanwhile (it loses its binding, or goes with its waiting calls).
TEST_F(SmallSocket, AnotherPagesCallWaitsOnlyForTheCallBeingWritten) {
  struct Case {
    const char* name;
    bool unbound;
    bool goes;
    std::vector<uint32_t> order;
    OutgoingCalls::Progress progress;
  };
  const Case cases[] = {
      {"the pages take turns", false, false, {1, 5, 2, 6, 3, 4}, OutgoingCalls::Progress::done},
      {"the page loses its binding", true, false, {1, 5, 6}, OutgoingCalls::Progress::held},
      {"the page goes", false, true, {1, 5, 6}, OutgoingCalls::Progress::done},
  };
  const std::string large = pattern(2 * kPieceBytes + 10, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingCalls queue;
    for (uint32_t id = 1; id <= 4; ++id) {
      ASSERT_FALSE(queue.push(call_of(id, 7), large.size(), [&large] { return std::string_view(large); }));
    }
    ASSERT_EQ(queue.write(ends_[0], [](uint64_t) { return true; }), OutgoingCalls::Progress::socket_full);
    ASSERT_FALSE(queue.push(call_of(5, 2), "{}"));
    ASSERT_FALSE(queue.push(call_of(6, 2), "{}"));
    if (c.goes) queue.drop_page(7);
    std::vector<WireCall> got;
    EXPECT_EQ(pump(queue, got, [&](uint64_t page) { return page != 7 || !c.unbound; }), c.progress);
    EXPECT_EQ(ids(got), c.order);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].payload.text() == large);
    EXPECT_FALSE(reader_.broken());
  }
}

// A call taken for writing while the socket is full has none of its bytes
// written yet, and its page goes before the socket drains: the call is still
// the one being written, so the writer finds it and finishes it.
TEST_F(SmallSocket, ACallTakenWhileTheSocketIsFullIsFinishedWhenItsPageGoes) {
  const std::vector<uint8_t> filler(4096, 0);
  size_t filled = 0;
  while (true) {
    ssize_t sent = ::send(ends_[0], filler.data(), filler.size(), MSG_DONTWAIT);
    if (sent <= 0) break;
    filled += static_cast<size_t>(sent);
  }
  ASSERT_GT(filled, 0u);
  OutgoingCalls queue;
  ASSERT_FALSE(queue.push(call_of(1, 7), "{}"));
  ASSERT_FALSE(queue.push(call_of(2, 7), "{}"));
  ASSERT_EQ(queue.write(ends_[0], [](uint64_t) { return true; }), OutgoingCalls::Progress::socket_full);
  queue.drop_page(7);
  std::vector<uint8_t> drained(filled);
  for (size_t read = 0; read < filled;) {
    ssize_t got = ::recv(ends_[1], drained.data() + read, filled - read, MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    read += static_cast<size_t>(got);
  }

  std::vector<WireCall> got;
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::done);
  EXPECT_EQ(ids(got), (std::vector<uint32_t>{1}));
}

// Each document holds at most its share of unanswered calls: at the mark
// its further calls wait, and other pages', and its page's next document's,
// pass them; answers let them go, and a single call over the share goes
// when its document holds nothing. The share ends with the document or the
// link.
TEST_F(SmallSocket, ADocumentsShareHoldsItsCallsUntilAnswersBringItBelow) {
  // Each call of 1000 bytes counts 2024: two fit in the share, three do not.
  OutgoingCalls queue(4096);
  auto of_document = [](uint32_t id, uint64_t page, uint64_t document) {
    WireCall call = call_of(id, page);
    call.document = document;
    return call;
  };
  const std::string payload = pattern(1000, 6);
  for (uint32_t id = 1; id <= 4; ++id) ASSERT_FALSE(queue.push(of_document(id, 7, 1), payload));
  ASSERT_FALSE(queue.push(of_document(5, 9, 3), payload));
  std::vector<WireCall> got;
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::held);
  EXPECT_EQ(ids(got), (std::vector<uint32_t>{1, 5, 2}));

  // One answer makes room for one call.
  EXPECT_TRUE(queue.answered(1));
  EXPECT_FALSE(queue.answered(1));
  got.clear();
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::held);
  EXPECT_EQ(ids(got), (std::vector<uint32_t>{3}));

  // The page shows document 2: the held call of document 1 is dropped, and
  // document 2's calls go while document 1's are still unanswered; a call
  // larger than the whole share goes as the first of its document.
  EXPECT_EQ(queue.drop_left_documents(7, 2), (std::vector<CallId>{4}));
  WireCall notice;
  notice.page = 7;
  notice.document = 2;
  notice.kind = PayloadKind::document_shown;
  ASSERT_FALSE(queue.push(notice, ""));
  const std::string larger = pattern(5000, 7);
  ASSERT_FALSE(queue.push(of_document(6, 7, 2), larger));
  ASSERT_FALSE(queue.push(of_document(7, 7, 2), "{}"));
  got.clear();
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::held);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, PayloadKind::document_shown);
  EXPECT_EQ(got[1].id, 6u);

  // Document 1 goes: its share goes with it, answered or not.
  queue.forget_document(1);
  EXPECT_FALSE(queue.answered(2));
  EXPECT_TRUE(queue.answered(6));
  got.clear();
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::done);
  EXPECT_EQ(ids(got), (std::vector<uint32_t>{7}));

  // A link that ends takes the shares with it.
  queue.clear();
  for (uint32_t id = 8; id <= 9; ++id) ASSERT_FALSE(queue.push(of_document(id, 9, 3), payload));
  got.clear();
  EXPECT_EQ(pump(queue, got), OutgoingCalls::Progress::done);
  EXPECT_EQ(ids(got), (std::vector<uint32_t>{8, 9}));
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
