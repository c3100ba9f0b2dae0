#pragma once
// A small scripted HTTP server on 127.0.0.1 for the download tests, plain or
// over TLS. Each connection reads one request head and hands it to the test's
// handler, which writes whatever raw response bytes the case needs (a status,
// a length or none, pieces with pauses, a stall, a dropped connection).
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cadra::file_download::testing {

class TestServer;

// One accepted connection, as the handler sees it. The connection closes when
// the handler returns.
class ServerConnection {
 public:
  // The request line's target, such as "/file.txt".
  const std::string& target() const { return target_; }
  // Sends bytes; false once the peer has gone.
  bool send(std::string_view bytes);
  // Waits until the server is being torn down or the time has passed;
  // answers true when the server is stopping.
  bool wait_for_stop(std::chrono::milliseconds at_most);

 private:
  friend class TestServer;
  ServerConnection(TestServer& server, int fd, SSL* tls) : server_(server), fd_(fd), tls_(tls) {}
  bool read_head();

  TestServer& server_;
  int fd_;
  SSL* tls_;
  std::string target_;
};

class TestServer {
 public:
  using Handler = std::function<void(ServerConnection&)>;

  // With a TLS context the server speaks HTTPS. The handler runs on a thread
  // of the connection.
  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr);
  // Wakes handlers that wait, closes the listener and joins every thread.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  // How many request heads have arrived.
  int requests() const { return requests_.load(); }

 private:
  friend class ServerConnection;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* tls_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread acceptor_;

  std::mutex stop_mutex_;  // guards stopping_ and connections_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
};

// The raw head of a response: "HTTP/1.1 <status>\r\n", the given header lines
// (each without its line break), and the blank line.
std::string response_head(std::string_view status, const std::vector<std::string>& headers);

}  // namespace cadra::file_download::testing
