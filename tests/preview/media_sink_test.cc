/*
 * Runs a real media sink against a preview proxy and talks to it over loopback sockets. The
 * fixture starts the sink with a 500 ms idle timeout and opens a "media" tunnel whose connection
 * should receive the posted bodies; post() targets /w/<token>/<stream>?seq=<n> and carries the
 * sink's own Host line. The tests check the exact 204 answer, delivery in seq order, which posts
 * get 409 while the connection stays open, which heads get a closing 414 or 431, and which
 * requests are closed without any answer. They also check the idle close, recovery from accepts
 * that fail under a zero descriptor limit, and that the media_sink command starts one sink and
 * reports its port and token.
 */
#include "preview/media_sink.h"
#include "preview/media_request.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <thread>

#include "preview/preview_commands.h"
#include "preview_test_support.h"

namespace cadra::preview {
namespace {

using testing::LoopbackClient;
using testing::new_tunnel_id;
using testing::PreviewFixture;

const std::string kNoContent = media_sink_answer("204 No Content");
const std::string kConflict = media_sink_answer("409 Conflict");

class MediaSink : public PreviewFixture {
 protected:
  void SetUp() override {
    PreviewFixture::SetUp();
    // The 500 ms idle timeout is what IdleConnectionIsClosedAfterTheTimeout relies on; it waits up
    // to 5 s for the close.
    auto started = start_media_sink(proxy, MediaSinkOptions{std::chrono::milliseconds(500)});
    ASSERT_TRUE(started.ok()) << started.error();
    sink_address = *started;
    // Only connections of a "media" tunnel take the sink's bytes, as
    // WritesOnlyIntoConnectionsOfMediaTunnels shows for a "next" tunnel.
    preview = connect(open_tunnel(new_tunnel_id(), "tab-1", "media"));
  }

  // The Host value the sink takes as its own. "localhost" and "[::1]" with the same port are
  // accepted as well.
  std::string own_host() const { return "127.0.0.1:" + std::to_string(sink_address.port); }

  // A POST with the given Host header line ("" for none).
  std::string post_with_host(uint64_t seq, std::string_view body, const std::string& stream_id,
                             const std::string& host_line) {
    // host_line must carry its own CRLF, or be empty to send no Host header. Content-Length is
    // always the true body size.
    return "POST /w/" + sink_address.token + "/" + stream_id + "?seq=" + std::to_string(seq) + " HTTP/1.1\r\n" +
           host_line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  std::string post(uint64_t seq, std::string_view body, const std::string& stream_id) {
    return post_with_host(seq, body, stream_id, "Host: " + own_host() + "\r\n");
  }

  MediaSinkAddress sink_address;
  Connection preview;
};

// The target is never checked for OPTIONS, even "*". The second answer on the same socket shows
// that the connection stays open after a 204.
TEST_F(MediaSink, AnswersOptionsToAnyTargetAndKeepsTheConnection) {
  EXPECT_EQ(kNoContent,
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: POST\r\n"
            "Access-Control-Allow-Headers: *\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Content-Length: 0\r\n\r\n");
  auto client = LoopbackClient::connect(sink_address.port);
  client.send("OPTIONS /anything/at/all HTTP/1.1\r\nOrigin: http://127.0.0.1:9\r\n\r\n");
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  client.send("OPTIONS * HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
}

// seq 1 is answered with 204 at once, but its bytes wait until seq 0 arrives; then both reach the
// preview as the 11 bytes "hello world".
TEST_F(MediaSink, WritesPostedPiecesInOrder) {
  auto client = LoopbackClient::connect(sink_address.port);
  client.send(post(1, "world", preview.stream_id));
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  client.send(post(0, "hello ", preview.stream_id));
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  EXPECT_EQ(preview.client.receive(11), "hello world");
}

TEST_F(MediaSink, RefusedPostsAnswerConflictAndKeepTheConnection) {
  const std::string& id = preview.stream_id;
  const std::string token = sink_address.token;
  std::string wrong_token = token;
  // Flipping only the first character gives a token of the same length that surely differs.
  wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';
  // In order, the refused posts are: wrong token, token with an extra character, no seq, an extra
  // parameter, empty seq, an empty body, a spaced Content-Length name, an unknown stream, and a
  // target without a stream part.
  const std::vector<std::string> refused{
      "POST /w/" + wrong_token + "/" + id + "?seq=0 HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "x/" + id + "?seq=0 HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + " HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + "?seq=0&x=1 HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + "?seq= HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + "?seq=0 HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 0\r\n\r\n",
      "POST /w/" + token + "/" + id + "?seq=0 HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length : 1\r\n\r\nx",
      "POST /w/" + token + "/" + new_tunnel_id() + "?seq=0 HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "?seq=0 HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1\r\n\r\nx",
  };
  auto client = LoopbackClient::connect(sink_address.port);
  for (const std::string& request : refused) {
    client.send(request);
    // The header with a blank before its colon leaves the body unread; it
    // then starts the next request, which is refused too.
    if (request.find("Content-Length :") != std::string::npos) {
      EXPECT_EQ(client.receive(kConflict.size()), kConflict);
      // A fresh connection drops the stray "x", which would otherwise prefix the next request in
      // the list.
      client.close();
      client = LoopbackClient::connect(sink_address.port);
      continue;
    }
    EXPECT_EQ(client.receive(kConflict.size()), kConflict) << request;
  }
  // A valid seq 0 still goes through after all the refusals, so none of them used up the stream's
  // seq 0.
  client.send(post(0, "ok", id));
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  EXPECT_EQ(preview.client.receive(2), "ok");
}

// With the right token, a request for another host (a foreign page whose
// name was made to resolve to this computer) must not reach the connection.
TEST_F(MediaSink, ServesOnlyRequestsForItsOwnHostAndPort) {
  const std::string port = std::to_string(sink_address.port);
  // Wrapping 65535 to 1 keeps other_port different from the sink's port in every case.
  const std::string other_port = std::to_string(sink_address.port == 65535 ? 1 : sink_address.port + 1);
  // The refused cases are: no Host header, a host without a port, another port, a foreign name,
  // another loopback address, and a right Host followed by a wrong one, where the last header
  // counts, as in the reader's tests.
  const std::vector<std::string> refused{
      "",
      "Host: 127.0.0.1\r\n",
      "Host: 127.0.0.1:" + other_port + "\r\n",
      "Host: attacker.example:" + port + "\r\n",
      "Host: 127.0.0.2:" + port + "\r\n",
      "Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n",
  };
  auto client = LoopbackClient::connect(sink_address.port);
  for (const std::string& host_line : refused) {
    client.send(post_with_host(0, "x", preview.stream_id, host_line));
    EXPECT_EQ(client.receive(kConflict.size()), kConflict) << host_line;
  }
  uint64_t seq = 0;
  // The lowercase header name and the blanks around the value show that the name is matched
  // without case and the value is trimmed. Each body is the host name itself, so the preview
  // receives 9 + 9 + 5 = 23 bytes.
  for (const std::string name : {"127.0.0.1", "localhost", "[::1]"}) {
    client.send(post_with_host(seq++, name, preview.stream_id, "host:  " + name + ":" + port + " \r\n"));
    EXPECT_EQ(client.receive(kNoContent.size()), kNoContent) << name;
  }
  EXPECT_EQ(preview.client.receive(23), "127.0.0.1localhost[::1]");
}

// The sink carries the page's media answers; an ordinary preview's connection
// (a developer's own server behind it) never receives its bytes.
TEST_F(MediaSink, WritesOnlyIntoConnectionsOfMediaTunnels) {
  // A tunnel of kind "next" instead of "media"; its connection must get no bytes from the sink.
  Connection ordinary = connect(open_tunnel(new_tunnel_id(), "tab-1", "next"));
  auto client = LoopbackClient::connect(sink_address.port);
  client.send(post(0, "not for you", ordinary.stream_id));
  EXPECT_EQ(client.receive(kConflict.size()), kConflict);
  EXPECT_TRUE(ordinary.client.stays_quiet(std::chrono::milliseconds(100)));
}

TEST_F(MediaSink, OverlongHeadsAreAnsweredThenClosed) {
  // 20 fixed bytes plus kMaxRequestLineBytes - 20 letters make a line, CRLF included, exactly at
  // the limit.
  const std::string line_fits = "OPTIONS /" + std::string(kMaxRequestLineBytes - 20, 'a') + " HTTP/1.1\r\n";
  ASSERT_EQ(line_fits.size(), kMaxRequestLineBytes);
  // Each filler header is 1012 bytes. The loop stops once the headers reach at least
  // kMaxRequestHeadBytes, so together with the request line the head is over the limit.
  const std::string header = "X-Filler: " + std::string(1000, 'b') + "\r\n";
  std::string many_headers;
  while (many_headers.size() < kMaxRequestHeadBytes) many_headers += header;

  struct Case {
    std::string request;
    std::string answer;
  };
  // The first line is 20 bytes over the line limit and gets 414; the many headers get 431; a line
  // exactly at the limit gets a plain 204.
  const std::vector<Case> cases = {
      {"OPTIONS /" + std::string(kMaxRequestLineBytes, 'a') + " HTTP/1.1\r\n\r\n",
       media_sink_closing_answer("414 URI Too Long")},
      {"OPTIONS / HTTP/1.1\r\n" + many_headers + "\r\n",
       media_sink_closing_answer("431 Request Header Fields Too Large")},
      {line_fits + "\r\n", kNoContent},
  };
  for (const auto& [request, answer] : cases) {
    auto client = LoopbackClient::connect(sink_address.port);
    client.send(request);
    EXPECT_EQ(client.receive(answer.size()), answer) << request.substr(0, 40);
    // Only closing answers must be followed by the end of the stream. After a 204 the connection
    // stays open.
    if (answer != kNoContent) {
      EXPECT_TRUE(client.sees_end(std::chrono::seconds(2))) << request.substr(0, 40);
    }
  }
  // The closing answer ends its head with "Connection: close".
  EXPECT_NE(media_sink_closing_answer("414 URI Too Long").find("\r\nConnection: close\r\n\r\n"), std::string::npos);
}

// For GET, HEAD, an over-limit length (refused from the head alone, before any body), invalid
// UTF-8 in the line and a bad header byte, receive(1) returns "", meaning the stream ended before
// any byte was sent.
TEST_F(MediaSink, ClosesWithoutAnswerWhatItCannotServe) {
  const std::string token = sink_address.token;
  for (const std::string& request :
       {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("HEAD / HTTP/1.1\r\n\r\n"),
        "POST /w/" + token + "/" + preview.stream_id + "?seq=0 HTTP/1.1\r\nContent-Length: 262145\r\n\r\n",
        std::string("OPTIONS /\xc3\x28 HTTP/1.1\r\n\r\n"), std::string("OPTIONS / HTTP/1.1\r\nX: \xff\r\n\r\n")}) {
    auto client = LoopbackClient::connect(sink_address.port);
    client.send(request);
    EXPECT_EQ(client.receive(1), "") << request;
    EXPECT_TRUE(client.sees_end(std::chrono::milliseconds(100))) << request;
  }
}

TEST_F(MediaSink, IdleConnectionIsClosedAfterTheTimeout) {
  auto client = LoopbackClient::connect(sink_address.port);
  // The head never ends because the blank line is missing, so only the idle timeout closes the
  // connection.
  client.send("OPTIONS / HTTP/1.1\r\n");
  EXPECT_TRUE(client.sees_end(std::chrono::seconds(5)));
}

// Out of descriptors, every accept fails at once; the sink must wait between
// tries instead of spinning a core, and serve again once descriptors are free.
TEST(MediaSinkAccept, FailingAcceptPausesAndRecovers) {
  // A sink alone, with no preview listener of its own that would react to
  // the lack of descriptors too.
  auto proxy = std::make_shared<PreviewProxy>(std::make_shared<testing::RecordingSink>());
  auto started = start_media_sink(proxy);
  ASSERT_TRUE(started.ok()) << started.error();
  const MediaSinkAddress sink_address = *started;

  // The accept that is waiting already holds its descriptor: the first
  // connection under the limit goes to it (and is closed, since its handler
  // cannot get a second handle). Every accept after it fails.
  SocketHandle first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sink_address.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit previous;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit none = previous;
  none.rlim_cur = 0;
  // With a soft limit of 0, every call that needs a new descriptor fails. The client socket was
  // made before the limit was lowered, and connect() needs no new descriptor.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const bool connected = ::connect(first.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  // This pause lets the pending accept take the first connection and the accepts after it begin
  // failing before the measured second starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  // The limit is restored before any ASSERT can return, so a failure here does not leave the rest
  // of the test run without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &previous), 0);
  ASSERT_TRUE(connected);

  // Sums user and system CPU time. The microsecond parts may add up past one million, which chrono
  // carries over.
  const auto cpu = [](const rusage& usage) {
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  // A spinning accept loop burns most of the second; ten tries burn next to nothing.
  EXPECT_LT(cpu(after) - cpu(before), std::chrono::milliseconds(250));

  // With descriptors available again, a new connection is served, so the accept loop kept running.
  auto client = LoopbackClient::connect(sink_address.port);
  client.send("OPTIONS / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
}

TEST(MediaSinkCommand, StartsOnceAndAnswersTheSameSinkEveryTime) {
  auto proxy = std::make_shared<PreviewProxy>(std::make_shared<testing::RecordingSink>());
  // A second call must return the same JSON, so the command starts the sink only on its first
  // call.
  auto first = media_sink(proxy);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = media_sink(proxy);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->dump(), second->dump());

  // The answer is [port, token]. The token is 32 lowercase hex digits with '4' at index 12 and one
  // of 8, 9, a or b at index 16.
  ASSERT_TRUE(first->is_array());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_TRUE((*first)[0].is_number_unsigned());
  std::string token = (*first)[1];
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token[12], '4');
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
  // The dump must be exactly the compact form, with no spaces.
  EXPECT_EQ(first->dump(), "[" + std::to_string((*first)[0].get<uint16_t>()) + ",\"" + token + "\"]");
}

}  // namespace
}  // namespace cadra::preview
