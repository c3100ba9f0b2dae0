// Local clients on real loopback sockets against the listener and reader
// threads of a tunnel, driven through the page-facing commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "preview/preview_commands.h"
#include "preview/preview_listener.h"
#include "preview_test_support.h"
#include "util/base64.h"

namespace cadra::preview {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::new_tunnel_id;
using testing::PreviewFixture;

// Wraps text as the base64 the page would send or receive.
std::string encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// An undecodable payload becomes a marker string, so a bad event fails the comparison visibly
// rather than throwing.
std::string decode(const nlohmann::ordered_json& data) {
  auto bytes = base64_decode(data.get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<invalid base64>";
}

// Every test starts with one tunnel on a fresh id, labelled "tab-1", and keeps the port its
// listeners accept on.
class PreviewConnection : public PreviewFixture {
 protected:
  void SetUp() override {
    PreviewFixture::SetUp();
    tunnel_id = new_tunnel_id();
    port = open_tunnel(tunnel_id, "tab-1");
  }

  // Asserts inside the helper, so a rejected grant stops the calling test with the command's own
  // error text.
  void grant(const std::string& stream_id, uint64_t bytes) {
    auto granted = preview_credit(*proxy, stream_id, bytes);
    ASSERT_TRUE(granted.ok()) << granted.error();
  }

  // Every byte the page received on the stream so far, checking that the
  // bytes events run 1, 2, 3 ... without gaps.
  std::string bytes_received(const std::string& stream_id) {
    std::string received;
    uint64_t expected_seq = 1;
    for (const auto& recorded : sink->events_of(stream_id)) {
      if (recorded.event != kSocketBytesEvent) continue;
      // The count restarts at 1 on every call, so any gap or repeat in the stream's seq values is
      // reported each time the bytes are read back.
      EXPECT_EQ(recorded.payload["seq"].get<uint64_t>(), expected_seq++);
      received += decode(recorded.payload["data"]);
    }
    return received;
  }

  // Polls until at least `total` bytes arrived. Callers check the exact content separately, since
  // this also passes when more arrived.
  bool receives_bytes(const std::string& stream_id, size_t total) {
    return testing::eventually([&] { return bytes_received(stream_id).size() >= total; });
  }

  // Names of all events of the stream in the order the sink recorded them, open included.
  std::vector<std::string> event_names(const std::string& stream_id) {
    std::vector<std::string> names;
    for (const auto& recorded : sink->events_of(stream_id)) names.push_back(recorded.event);
    return names;
  }

  std::string tunnel_id;
  uint16_t port = 0;
};

TEST_F(PreviewConnection, NothingIsReadBeforeThePageGrantsCredit) {
  auto connection = connect(port);
  auto opened = sink->wait_for(kSocketOpenEvent);
  EXPECT_EQ(opened->label, "tab-1");
  // The payload is ordered JSON, so the key order tunnelId, streamId is part of what is compared.
  EXPECT_EQ(opened->payload.dump(),
            R"({"tunnelId":")" + tunnel_id + R"(","streamId":")" + connection.stream_id + R"("})");
  // The stream id must be a canonical hyphenated UUID: parsing and printing it again gives the
  // same string.
  EXPECT_TRUE(is_hyphenated_uuid(connection.stream_id));
  EXPECT_EQ(connection.stream_id, uuid_hyphenated(*parse_uuid(connection.stream_id)));

  connection.client.send("hello");
  // The client's five bytes are waiting, yet without credit the reader must not turn any of them
  // into an event.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink->count(kSocketBytesEvent), 0u);

  // A credit of exactly 5 lets the reader take all of "hello" in one event with seq 1.
  grant(connection.stream_id, 5);
  auto bytes = sink->wait_for(kSocketBytesEvent, connection.stream_id);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->payload.dump(), R"({"tunnelId":")" + tunnel_id + R"(","streamId":")" + connection.stream_id +
                                       R"(","seq":1,"data":")" + encode("hello") + R"("})");
}

TEST_F(PreviewConnection, ReadsNeverExceedTheCreditNorOneEventsSize) {
  auto connection = connect(port);
  std::string sent(50000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  connection.client.send(sent.substr(0, 1000));

  // 1000 bytes wait but only 100 are credited. The pause that follows gives any over-read time to
  // appear before the exact 100 are compared.
  grant(connection.stream_id, 100);
  ASSERT_TRUE(receives_bytes(connection.stream_id, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bytes_received(connection.stream_id), sent.substr(0, 100));

  // The other 49000 bytes are sent and the cap of 131072 is granted, more than the 49900 still
  // unread, so all 50000 arrive.
  connection.client.send(sent.substr(1000));
  grant(connection.stream_id, 131072);
  ASSERT_TRUE(receives_bytes(connection.stream_id, sent.size()));
  EXPECT_EQ(bytes_received(connection.stream_id), sent);
  for (const auto& recorded : sink->events_of(connection.stream_id)) {
    if (recorded.event == kSocketBytesEvent) {
      // However much credit is open, no single bytes event carries more than kMaxReadBytes.
      EXPECT_LE(decode(recorded.payload["data"]).size(), kMaxReadBytes);
    }
  }
}

TEST_F(PreviewConnection, ClientThatSendsNothingGetsFinWithSeqZeroOnceCredited) {
  auto connection = connect(port);
  connection.client.shutdown_write();
  grant(connection.stream_id, 10);
  auto fin = sink->wait_for(kSocketFinEvent, connection.stream_id);
  ASSERT_TRUE(fin);
  // No bytes event came before the end of input, so the fin carries seq 0.
  EXPECT_EQ(fin->payload.dump(),
            R"({"tunnelId":")" + tunnel_id + R"(","streamId":")" + connection.stream_id + R"(","seq":0})");
}

// The normal life of a connection: the client sends a request and ends its
// input, the page answers after the fin and then ends its own direction.
TEST_F(PreviewConnection, BothDirectionsEndIndependently) {
  auto connection = connect(port);
  connection.client.send("GET / HTTP/1.0\r\n\r\n");
  connection.client.shutdown_write();
  grant(connection.stream_id, 1000);
  auto fin = sink->wait_for(kSocketFinEvent, connection.stream_id);
  ASSERT_TRUE(fin);
  // The 18-byte request fits the 1000 of credit and arrives as one bytes event with seq 1. The fin
  // repeats the seq of the last bytes event.
  EXPECT_EQ(fin->payload["seq"], 1);
  // The client ending its input ends only the read direction; the connection stays registered for
  // the page's answer.
  EXPECT_TRUE(registered(connection.stream_id));

  ASSERT_TRUE(write(connection.stream_id, encode("HTTP/1.0 200 OK\r\n\r\nhi")).ok());
  ASSERT_TRUE(preview_shutdown_write(*proxy, connection.stream_id).ok());
  EXPECT_EQ(connection.client.receive(100), "HTTP/1.0 200 OK\r\n\r\nhi");
  // After the page also shut its write side, the record remains until the page closes it.
  EXPECT_TRUE(registered(connection.stream_id));

  EXPECT_TRUE(preview_close_socket(*proxy, connection.stream_id).ok());
  EXPECT_FALSE(registered(connection.stream_id));
  // Once the reader ended with the fin, the page's own close adds no close event. The pause lets a
  // late one show up before the list is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(event_names(connection.stream_id),
            (std::vector<std::string>{"preview-socket-open", "preview-socket-bytes", "preview-socket-fin"}));
}

// Twenty writes of kMaxReadBytes each, every one answered before the next, must reach the client
// concatenated in call order.
TEST_F(PreviewConnection, WritesKeepTheirOrderAndSizeLimit) {
  auto connection = connect(port);
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string piece(kMaxReadBytes, static_cast<char>('A' + i));
    expected += piece;
    ASSERT_TRUE(write(connection.stream_id, encode(piece)).ok());
  }
  EXPECT_EQ(connection.client.receive(expected.size()), expected);
}

// With no credit granted, the reader is waiting for credit when the page closes, and that path
// emits the close event.
TEST_F(PreviewConnection, ClosingWhileTheReaderWaitsForCreditReportsClose) {
  auto connection = connect(port);
  ASSERT_TRUE(preview_close_socket(*proxy, connection.stream_id).ok());
  auto closed = sink->wait_for(kSocketCloseEvent, connection.stream_id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload.dump(),
            R"({"tunnelId":")" + tunnel_id + R"(","streamId":")" + connection.stream_id + R"("})");
  EXPECT_TRUE(connection.client.sees_end());
  EXPECT_FALSE(registered(connection.stream_id));
}

// The reader is blocked in a read with credit to spare; closing must make the
// read return rather than leave the thread waiting for a client that is
// silent.
TEST_F(PreviewConnection, ClosingDuringABlockedReadEndsTheReader) {
  auto connection = connect(port);
  // Credit to spare and a silent client leave the reader blocked in a read; the 50 ms pause lets
  // it get there.
  grant(connection.stream_id, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(preview_close_socket(*proxy, connection.stream_id).ok());
  // Open plus one ending event. Which ending depends on how the interrupted read returns, so
  // either fin or close is accepted.
  ASSERT_TRUE(testing::eventually([&] { return event_names(connection.stream_id).size() == 2; }));
  auto last = event_names(connection.stream_id).back();
  EXPECT_TRUE(last == "preview-socket-fin" || last == "preview-socket-close") << last;
  EXPECT_TRUE(connection.client.sees_end());
}

// The normal end of a connection whose remote side finished: every byte
// written before it reaches the client, also what is still queued in the
// connection when it closes, and then the end of data.
TEST_F(PreviewConnection, OrderlyCloseDeliversTheQueuedBytesAndThenTheEnd) {
  auto connection = connect(port);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    std::string piece(kMaxReadBytes, static_cast<char>('a' + i));
    expected += piece;
    ASSERT_TRUE(write(connection.stream_id, encode(piece)).ok());
  }
  ASSERT_TRUE(preview_shutdown_write(*proxy, connection.stream_id).ok());
  // Shutdown and close are issued right after the writes, so some of the 8 pieces may still be
  // queued when the close starts.
  ASSERT_TRUE(preview_close_socket(*proxy, connection.stream_id).ok());

  std::string received;
  // read_to_end returns 0 for an orderly end of data and the error number otherwise.
  EXPECT_EQ(connection.client.read_to_end(received), 0);
  EXPECT_EQ(received, expected);
}

// A connection whose data can no longer be complete (the remote side lost
// part of it): a client whose answer ends with the connection took what it
// had for the whole answer when it read an end of data. It must read a
// reset instead, at once, while the reader is blocked in a read and writes
// wait on the client.
TEST_F(PreviewConnection, ResetCloseEndsTheClientsReadsWithAReset) {
  // Shrinking the proxy side's send buffer to 4096 bytes keeps two pieces of kMaxReadBytes from
  // being taken while the client does not read.
  auto connection = connect(port, AF_INET, 4096);
  {
    auto writer = (*find_socket(*proxy, connection.stream_id))->writer.lock();
    int size = 4096;
    ASSERT_EQ(::setsockopt((*writer)->socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
  }
  grant(connection.stream_id, 1000);
  std::string piece = encode(std::string(kMaxReadBytes, 'x'));
  std::vector<std::future<Result<nlohmann::json>>> answers;
  for (int i = 0; i < 2; ++i) {
    auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
    answers.push_back(answer->get_future());
    preview_write(proxy, connection.stream_id, piece,
                  [answer](Result<nlohmann::json> result) { answer->set_value(std::move(result)); });
  }
  // A zero wait that times out proves both writes are still pending before the reset.
  for (auto& answer : answers) ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout);

  // Unlike the orderly close, a reset close must end the client's reads with ECONNRESET and not
  // with an end of data.
  ASSERT_TRUE(preview_close_socket(*proxy, connection.stream_id, SocketEnd::reset).ok());
  std::string received;
  EXPECT_EQ(connection.client.read_to_end(received), ECONNRESET);
  // Fewer bytes than the two pieces reached the client, so the writes really were cut off and both
  // answer a failure.
  EXPECT_LT(received.size(), 2 * kMaxReadBytes);
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answer.get().ok());
  }
  EXPECT_TRUE(sink->wait_for(kSocketCloseEvent, connection.stream_id));
  EXPECT_FALSE(registered(connection.stream_id));
}

TEST_F(PreviewConnection, TwentyFifthConnectionIsEndedAtOnceWithoutAnEvent) {
  std::vector<Connection> open;
  // Fills the tunnel to kMaxTunnelConnections; every one of them gets an open event.
  for (size_t i = 0; i < kMaxTunnelConnections; ++i) open.push_back(connect(port));
  // A connection whose client ended its input still counts until it is closed.
  open[0].client.shutdown_write();
  grant(open[0].stream_id, 1);
  ASSERT_TRUE(sink->wait_for(kSocketFinEvent, open[0].stream_id));

  // One more client is ended at once. The open count staying at the limit shows it never got an
  // event.
  auto refused = LoopbackClient::connect(port);
  EXPECT_TRUE(refused.sees_end());
  EXPECT_EQ(sink->count(kSocketOpenEvent), kMaxTunnelConnections);

  // Closing one connection frees its slot, so the next client is admitted and registered.
  ASSERT_TRUE(preview_close_socket(*proxy, open[0].stream_id).ok());
  auto admitted = connect(port);
  EXPECT_TRUE(registered(admitted.stream_id));
}

// When the open event cannot be delivered, the accepted client is ended and no socket record stays
// in the map.
TEST_F(PreviewConnection, FailedOpenEventLeavesNoConnectionBehind) {
  sink->fail_event(kSocketOpenEvent);
  auto client = LoopbackClient::connect(port);
  EXPECT_TRUE(client.sees_end());
  auto sockets = proxy->sockets.lock();
  EXPECT_TRUE((*sockets)->empty());
}

TEST_F(PreviewConnection, FailedBytesEventClosesTheConnection) {
  auto connection = connect(port);
  sink->fail_event(kSocketBytesEvent);
  connection.client.send("x");
  grant(connection.stream_id, 1);
  ASSERT_TRUE(sink->wait_for(kSocketCloseEvent, connection.stream_id));
  // The close event may be emitted before the record is removed, so registration is polled rather
  // than checked once.
  EXPECT_TRUE(testing::eventually([&] { return !registered(connection.stream_id); }));
}

// The reader itself fails (its emit throws): the owner still hears that the
// connection ended, and it is closed.
TEST_F(PreviewConnection, ReaderThatFailsStillReportsClose) {
  auto connection = connect(port);
  // Unlike fail_event, the emit now throws, so this covers the reader ending through an exception.
  sink->throw_on_event(kSocketBytesEvent);
  connection.client.send("x");
  grant(connection.stream_id, 1);
  ASSERT_TRUE(sink->wait_for(kSocketCloseEvent, connection.stream_id));
  EXPECT_TRUE(testing::eventually([&] { return !registered(connection.stream_id); }));
}

// Three connections in different states: one waiting for credit, one blocked in a read, one whose
// reader already ended with a fin.
TEST_F(PreviewConnection, StoppingTheTunnelEndsEveryConnectionIncludingFinishedOnes) {
  auto waiting = connect(port);
  auto reading = connect(port);
  grant(reading.stream_id, 100);
  auto finished = connect(port);
  finished.client.shutdown_write();
  grant(finished.stream_id, 100);
  ASSERT_TRUE(sink->wait_for(kSocketFinEvent, finished.stream_id));

  ASSERT_TRUE(preview_stop(proxy, tunnel_id).ok());
  for (auto* connection : {&waiting, &reading, &finished}) {
    EXPECT_TRUE(connection->client.sees_end());
    EXPECT_FALSE(registered(connection->stream_id));
  }
  // Only the connection still waiting for credit is checked for a close event, since its reader
  // was still running when the tunnel stopped.
  EXPECT_TRUE(sink->wait_for(kSocketCloseEvent, waiting.stream_id));
  // Stopping the tunnel also closes its listeners, so the port no longer accepts.
  EXPECT_FALSE(testing::port_accepts(port));
}

// Replaces the fixture's timings with two 200 ms values. By the tests below, a connection left
// without credit that long is closed.
class ShortCreditWait : public PreviewConnection {
  PreviewTimings timings() const override { return {std::chrono::milliseconds(200), std::chrono::milliseconds(200)}; }
};

TEST_F(ShortCreditWait, ConnectionWithoutCreditForAWholeWaitIsClosed) {
  auto connection = connect(port);
  // The five-second bound leaves room well past the 200 ms wait.
  auto closed = sink->wait_for(kSocketCloseEvent, connection.stream_id, std::chrono::seconds(5));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(connection.client.sees_end());
  EXPECT_FALSE(registered(connection.stream_id));
}

TEST_F(ShortCreditWait, CreditThatArrivesInTimeKeepsTheConnection) {
  auto connection = connect(port);
  connection.client.send("late");
  // Credit arrives about 100 ms in, inside the 200 ms wait, so the connection survives and
  // delivers all four bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  grant(connection.stream_id, 4);
  ASSERT_TRUE(receives_bytes(connection.stream_id, 4));
  EXPECT_EQ(bytes_received(connection.stream_id), "late");
}

// Sets its own timings and injects faults into the listener of one address family of the test's
// tunnel.
class FailingListener : public PreviewConnection {
 protected:
  PreviewTimings timings() const override { return {std::chrono::seconds(60), std::chrono::milliseconds(1)}; }

  // Looks the tunnel up fresh on each call and releases the map lock on return; at() throws if the
  // tunnel is gone.
  std::shared_ptr<PreviewTunnel> tunnel() {
    auto tunnels = proxy->tunnels.lock();
    return (*tunnels)->at(tunnel_id);
  }

  // Makes the listener of one address family see its socket fail, and the
  // next `rebind_failures` attempts to bind it again fail too.
  void fail_listener(int family_index, int rebind_failures) {
    // Index 0 is the IPv4 listener and index 1 the IPv6 one, as the tests below use them.
    auto& fault = tunnel()->listener_faults_for_test[static_cast<size_t>(family_index)];
    fault.failing_rebinds.store(rebind_failures);
    fault.fail_now.store(true);
    // The fault is set before the listener is woken, so it sees the failure on waking. The wait
    // then holds until every failing rebind was used up and the failure consumed.
    tunnel()->stop.wake_for_test();
    ASSERT_TRUE(testing::eventually([&] { return fault.failing_rebinds.load() == 0 && !fault.fail_now.load(); }));
    tunnel()->stop.quiet_for_test();
  }
};

// Three failed rebinds are followed by one that succeeds, so the port accepts again and no
// listener-closed event is sent.
TEST_F(FailingListener, RebindsItsAddressAndGoesOnAccepting) {
  fail_listener(0, 3);
  ASSERT_TRUE(testing::eventually([&] { return testing::port_accepts(port); }));
  auto connection = connect(port);
  EXPECT_TRUE(registered(connection.stream_id));
  EXPECT_EQ(sink->count(kListenerClosedEvent), 0u);
}

// Twenty-five failures exhaust the rebinding. The IPv4 listener then reports with the tunnel's
// label and an empty streamId.
TEST_F(FailingListener, Ipv4ListenerThatCannotRebindTellsTheOwner) {
  fail_listener(0, 25);
  auto closed = sink->wait_for(kListenerClosedEvent);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->label, "tab-1");
  EXPECT_EQ(closed->payload.dump(), R"({"tunnelId":")" + tunnel_id + R"(","streamId":""})");
  // The tunnel stays until the page stops it, and its IPv6 listener goes on.
  auto tunnels = proxy->tunnels.lock();
  EXPECT_EQ((*tunnels)->count(tunnel_id), 1u);
  // The map lock is released here so the test does not hold it while the IPv6 connection is made.
  tunnels.reset();
  auto connection = connect(port, AF_INET6);
  EXPECT_TRUE(registered(connection.stream_id));
}

// A lost IPv6 listener sends no event after the 100 ms pause, and IPv4 clients are still admitted.
TEST_F(FailingListener, Ipv6ListenerThatCannotRebindEndsSilently) {
  fail_listener(1, 25);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink->count(kListenerClosedEvent), 0u);
  auto connection = connect(port, AF_INET);
  EXPECT_TRUE(registered(connection.stream_id));
}

}  // namespace
}  // namespace cadra::preview
