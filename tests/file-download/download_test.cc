// Downloads against real servers on loopback: plain HTTP, and HTTPS with a
// certificate authority made for the test run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file-download/download_file.h"
#include "temp_folder.h"
#include "test_certificate.h"
#include "test_server.h"

namespace cadra::file_download {
namespace {

using namespace std::chrono_literals;
using testing::response_head;
using testing::ServerConnection;
using testing::TempFolder;
using testing::TestServer;

using Clock = std::chrono::steady_clock;

// Records every progress message.
struct ProgressLog {
  // Every message, in the order the sink received it.
  std::vector<nlohmann::json> entries;
  ProgressSink sink() {
    // The sink keeps a pointer to this log, so the log must outlive the download that uses it; it
    // returns true for every message.
    return [this](const nlohmann::json& message) {
      entries.push_back(message);
      return true;
    };
  }
};

// Connection: close lets the server end the body by closing; with announce_length false that close
// is the only end of the body the client gets.
TestServer::Handler serve_body(std::string body, bool announce_length = true) {
  return [body = std::move(body), announce_length](ServerConnection& connection) {
    std::vector<std::string> headers = {"Content-Type: application/octet-stream", "Connection: close"};
    if (announce_length) headers.push_back("Content-Length: " + std::to_string(body.size()));
    connection.send(response_head("200 OK", headers) + body);
  };
}

class DownloadFileTest : public ::testing::Test {
 protected:
  // Downloads go under the test's temporary folder; a 2 s timeout keeps the failing cases short.
  DownloadFileTest() {
    options_.folder = downloads();
    options_.timeout = 2s;
  }

  // Nothing creates this folder ahead of a download, so tests that expect no file check that it
  // does not exist at all.
  std::filesystem::path downloads() const { return temp_.path() / "Downloads"; }

  Result<SavedFile> download(const std::string& url, const std::string& name = "file.bin") {
    return download_file(url, name, downloads(), progress_.sink(), options_);
  }

  // Entries of the download folder, for tests where the folder may exist but must be left empty.
  std::vector<std::string> saved_files() const { return TempFolder::entries(downloads()); }

  TempFolder temp_;
  DownloadOptions options_;
  ProgressLog progress_;
};

TEST_F(DownloadFileTest, HttpFromLoopbackNamesIsSaved) {
  TestServer server(serve_body("hello from loopback"));
  const std::string port = std::to_string(server.port());

  // The query string does not change the saved name, which comes from the name argument.
  auto first = download("http://127.0.0.1:" + port + "/a?b=c", "notes.txt");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->path, downloads() / "notes.txt");
  EXPECT_EQ(testing::read_file(first->path), "hello from loopback");

  // Scheme and host match regardless of case, and a second file of the same name gets " (1)"
  // before its extension.
  auto second = download("HTTP://LOCALHOST:" + port + "/a", "notes.txt");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->path, downloads() / "notes (1).txt");
}

TEST_F(DownloadFileTest, HttpToOtherHostsIsRefusedBeforeAnyRequest) {
  TestServer server(serve_body("x"));
  const std::string port = std::to_string(server.port());
  // Another loopback address, the IPv6 loopback, a non-HTTP scheme, and an HTTPS URL with user
  // info all get the same refusal.
  for (const std::string& url : {"http://127.0.0.2:" + port + "/", "http://[::1]:" + port + "/",
                                "ftp://127.0.0.1:" + port + "/", "https://user@127.0.0.1:" + port + "/"}) {
    auto result = download(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error(), "Downloads require an HTTPS URL") << url;
  }
  // Text that is not a URL fails with its own message.
  EXPECT_EQ(download("no url at all").error(), "Invalid download URL");
  // No request reached the server and no folder was made, so these checks run before any network
  // or disk work.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

class DownloadFileHttpsTest : public DownloadFileTest {
 protected:
  // The certificates are written into the temporary folder, and ca_file makes the client trust the
  // test authority.
  DownloadFileHttpsTest() : certificates_(testing::make_test_certificates(temp_.path())) {
    options_.ca_file = certificates_.ca_file;
  }
  testing::TestCertificates certificates_;
};

TEST_F(DownloadFileHttpsTest, HttpsIsSavedWhenTheCertificateIsTrusted) {
  TestServer server(serve_body("sealed bytes"), certificates_.server.get());
  const std::string port = std::to_string(server.port());
  // The certificate must be accepted for both the address and the name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto result = download("https://" + host + ":" + port + "/file");
    ASSERT_TRUE(result.ok()) << host << ": " << result.error();
    EXPECT_EQ(testing::read_file(result->path), "sealed bytes");
  }
}

TEST_F(DownloadFileHttpsTest, UntrustedCertificateFailsToSend) {
  // Without the test authority the chain is not trusted, which reports as a send error.
  options_.ca_file.reset();
  TestServer server(serve_body("x"), certificates_.server.get());
  auto result = download("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "error sending request");
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

TEST_F(DownloadFileHttpsTest, RedirectFromHttpsToHttpIsRefused) {
  TestServer plain(serve_body("plain"));
  const std::string target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/file";
  // Every request gets a redirect to plain HTTP on loopback, a URL that would itself be allowed as
  // a first URL.
  TestServer secure(
      [&](ServerConnection& connection) {
        connection.send(response_head("302 Found", {"Location: " + target, "Content-Length: 0"}));
      },
      certificates_.server.get());

  auto result = download("https://localhost:" + std::to_string(secure.port()) + "/start");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "error following redirect");
  // The plain server was never contacted: the redirect is refused before it is followed.
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

TEST_F(DownloadFileHttpsTest, RedirectBetweenHttpsUrlsIsFollowed) {
  TestServer secure(
      [](ServerConnection& connection) {
        if (connection.target() == "/start") {
          // A relative Location is resolved against the HTTPS origin.
          connection.send(response_head("307 Temporary Redirect", {"Location: /final", "Content-Length: 0"}));
        } else {
          serve_body("after redirect")(connection);
        }
      },
      certificates_.server.get());
  auto result = download("https://127.0.0.1:" + std::to_string(secure.port()) + "/start");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(testing::read_file(result->path), "after redirect");
  // One request for /start and one for /final.
  EXPECT_EQ(secure.requests(), 2);
}

TEST_F(DownloadFileTest, RedirectsToDisallowedHostsAndEndlessRedirectsFail) {
  TestServer away([](ServerConnection& connection) {
    // A redirect to plain HTTP on a non-loopback host, refused just as a first URL would be.
    connection.send(response_head("301 Moved Permanently", {"Location: http://example.com/", "Content-Length: 0"}));
  });
  EXPECT_EQ(download("http://127.0.0.1:" + std::to_string(away.port()) + "/").error(), "error following redirect");

  TestServer loop([](ServerConnection& connection) {
    connection.send(response_head("302 Found", {"Location: /again", "Content-Length: 0"}));
  });
  EXPECT_EQ(download("http://127.0.0.1:" + std::to_string(loop.port()) + "/").error(), "error following redirect");
  // The first request plus ten followed redirects; the eleventh redirect is refused.
  EXPECT_EQ(loop.requests(), 11);
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

TEST_F(DownloadFileTest, ErrorStatusesFailWithTheirTextAndCreateNothing) {
  // The error text gives the status class and the standard reason phrase: 499 has none, so only
  // its code shows, and the server's "Busy" for 503 is replaced by the standard phrase.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"404 Not Found", "HTTP status client error (404 Not Found)"},
      {"403 Forbidden", "HTTP status client error (403 Forbidden)"},
      {"499 Whatever", "HTTP status client error (499)"},
      {"500 Internal Server Error", "HTTP status server error (500 Internal Server Error)"},
      {"503 Busy", "HTTP status server error (503 Service Unavailable)"},
  };
  for (const auto& [status, text] : cases) {
    TestServer server([status = status](ServerConnection& connection) {
      connection.send(response_head(status, {"Content-Length: 9"}) + "error page");
    });
    // The path does not appear in the error text, as the expected strings show.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/secret-path";
    auto result = download(url);
    ASSERT_FALSE(result.ok()) << status;
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

TEST_F(DownloadFileTest, AnnouncedLengthAboveFiveGigabytesIsRefusedBeforeAnyFile) {
  // The announced length alone is enough to refuse: no file and no progress message come before
  // the error.
  options_.max_bytes = kMaxDownloadBytes;
  TestServer server([](ServerConnection& connection) {
    connection.send(response_head("200 OK", {"Content-Length: 5000000001"}) + std::string(100000, 'x'));
  });
  auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/huge");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "File exceeds 5 GB");
  EXPECT_FALSE(std::filesystem::exists(downloads()));
  EXPECT_TRUE(progress_.entries.empty());
}

TEST_F(DownloadFileTest, BodyOfExactlyTheLimitIsKeptWithOrWithoutLength) {
  // A body of exactly max_bytes passes, whether its length was announced or only ended by the
  // close.
  options_.max_bytes = 100000;
  for (bool announce : {true, false}) {
    TestServer server(serve_body(std::string(100000, 'y'), announce));
    auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(std::filesystem::file_size(result->path), 100000u);
  }
}

TEST_F(DownloadFileTest, BodyPastTheLimitIsCutAndItsFileRemoved) {
  options_.max_bytes = 100000;
  // One byte past the limit with no length announced, so the limit is found while reading.
  TestServer server(serve_body(std::string(100001, 'z'), false));
  auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(result.ok());
  // The message names 5 GB whatever max_bytes is set to.
  EXPECT_EQ(result.error(), "File exceeds 5 GB");
  // The folder may exist by now, but the partial file must be gone.
  EXPECT_TRUE(saved_files().empty());
}

TEST_F(DownloadFileTest, ConnectionLostInTheBodyRemovesThePartialFile) {
  TestServer server([](ServerConnection& connection) {
    // 20000 of the announced 50000 bytes, then the connection closes.
    connection.send(response_head("200 OK", {"Content-Length: 50000"}) + std::string(20000, 'p'));
  });
  auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "request or response body error");
  EXPECT_TRUE(saved_files().empty());
}

TEST_F(DownloadFileTest, RefusedConnectionFailsToSend) {
  int port;
  {
    // The server is destroyed at the end of this block, so nothing listens on its port afterwards.
    TestServer gone(serve_body(""));
    port = gone.port();
  }
  EXPECT_EQ(download("http://127.0.0.1:" + std::to_string(port) + "/").error(), "error sending request");
}

// The server sends one piece, then nothing: the body read times out.
TEST_F(DownloadFileTest, StalledBodyTimesOutAndRemovesThePartialFile) {
  // Here the timeout bounds the wait for more of the body.
  options_.timeout = 1s;
  TestServer server([](ServerConnection& connection) {
    connection.send(response_head("200 OK", {"Content-Length: 1000"}) + std::string(10, 's'));
    // Holds the connection open without sending more.
    connection.wait_for_stop(60s);
  });
  const auto start = Clock::now();
  auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "error decoding response body");
  // Well under the server's 60 s wait, so the timeout, not the server, ended the download.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(saved_files().empty());
}

// The server takes the request and never answers it.
TEST_F(DownloadFileTest, ServerThatNeverAnswersTimesOut) {
  options_.timeout = 1s;
  // The request is taken but no response head comes; this fails as a send error and creates no
  // folder.
  TestServer server([](ServerConnection& connection) { connection.wait_for_stop(60s); });
  auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "error sending request");
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

// The server moves in step with the progress the download reports: a piece
// sent right after a report is within 200 ms of it and must stay unreported;
// a piece sent 300 ms later must be reported. The last piece is not reported,
// so the page never sees the full length here.
TEST_F(DownloadFileTest, FirstPieceIsReportedAtOnceAndLaterOnesAtMostEvery200Ms) {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<std::string> messages;
  // The server handler waits for messages this sink records, so both sides share the mutex and
  // condition variable.
  const ProgressSink sink = [&](const nlohmann::json& message) {
    std::lock_guard lock(mutex);
    messages.push_back(message.dump());
    reported.notify_all();
    return true;
  };
  const auto wait_for_messages = [&](size_t count) {
    std::unique_lock lock(mutex);
    // The 10 s bound lets the handler give up rather than hang if a report never comes.
    return reported.wait_for(lock, 10s, [&] { return messages.size() >= count; });
  };
  TestServer server([&](ServerConnection& connection) {
    const std::string piece(1000, 'q');
    // Four pieces of 1000 make the announced 4000; the first report, loaded 1000, is expected at
    // once.
    connection.send(response_head("200 OK", {"Content-Length: 4000"}) + piece);
    // Piece two is sent only once the first report has reached the sink.
    if (!wait_for_messages(1)) return;
    connection.send(piece);
    std::this_thread::sleep_for(300ms);
    // The second report, loaded 3000, covers pieces two and three.
    connection.send(piece);
    if (!wait_for_messages(2)) return;
    // Piece four ends the body at 4000 bytes.
    connection.send(piece);
  });

  auto result = download_file("http://127.0.0.1:" + std::to_string(server.port()) + "/", "paced.bin", downloads(),
                              sink, options_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(messages, (std::vector<std::string>{R"({"loaded":1000,"total":4000})", R"({"loaded":3000,"total":4000})"}));
}

TEST_F(DownloadFileTest, BodyWithoutLengthSendsNoProgress) {
  TestServer server(serve_body(std::string(50000, 'n'), false));
  auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(std::filesystem::file_size(result->path), 50000u);
  // Without a total, no progress is sent at all.
  EXPECT_TRUE(progress_.entries.empty());
}

TEST_F(DownloadFileTest, ChunkedBodyIsSavedWhole) {
  TestServer server([](ServerConnection& connection) {
    // Chunks of 5 and 6 bytes, then the zero-size chunk that ends the body.
    connection.send(response_head("200 OK", {"Transfer-Encoding: chunked"}) + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  auto result = download("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(testing::read_file(result->path), "hello world");
}

}  // namespace
}  // namespace cadra::file_download
