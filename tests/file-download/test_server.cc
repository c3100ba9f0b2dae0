/*
 * Runs the scripted test server. The constructor binds a loopback socket on a kernel-chosen port
 * and starts an accept thread. That thread polls the listener and a wake pipe and starts one serve
 * thread per connection. serve performs the TLS handshake when a context was given, reads one
 * request head, counts it and runs the handler, then closes. The destructor sets stopping_ under
 * stop_mutex_, wakes waiting handlers and the accept loop, then joins every thread.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace cadra::file_download::testing {

// Loops because one write may take fewer bytes than offered. MSG_NOSIGNAL makes a vanished peer an
// error instead of raising SIGPIPE.
bool ServerConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int written = tls_ ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                             : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The predicate covers spurious wakeups and a stop that happened before the wait began.
bool ServerConnection::wait_for_stop(std::chrono::milliseconds at_most) {
  std::unique_lock lock(server_.stop_mutex_);
  return server_.stop_cv_.wait_for(lock, at_most, [this] { return server_.stopping_; });
}

// Reads until the blank line ending the head. Any body bytes read with it are discarded.
bool ServerConnection::read_head() {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = tls_ ? SSL_read(tls_, buffer, sizeof buffer) : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
    if (n <= 0) return false;
    head.append(buffer, static_cast<size_t>(n));
  }
  const size_t start = head.find(' ');
  const size_t end = head.find(' ', start + 1);
  if (start == std::string::npos || end == std::string::npos) return false;
  // For "GET /file.txt HTTP/1.1", the text between the first two spaces is "/file.txt".
  target_ = head.substr(start + 1, end - start - 1);
  return true;
}

TestServer::TestServer(Handler handler, SSL_CTX* tls) : handler_(std::move(handler)), tls_(tls) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left zero so the kernel picks a free one, which getsockname reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread(&TestServer::accept_loop, this);
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  // The pipe write wakes the accept loop's poll.
  stop_cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // The acceptor is joined first so no new thread is added to connections_ while they are joined.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TestServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // A wake-pipe event ends the loop even if a connection is also pending.
    if (fds[1].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(stop_mutex_);
    connections_.emplace_back(&TestServer::serve, this, fd);
  }
}

void TestServer::serve(int fd) {
  SSL* tls = nullptr;
  if (tls_) {
    tls = SSL_new(tls_);
    SSL_set_fd(tls, fd);
  }
  // Without TLS the handler runs directly. A failed handshake skips the handler but still cleans
  // up.
  if (!tls || SSL_accept(tls) == 1) {
    ServerConnection connection(*this, fd, tls);
    if (connection.read_head()) {
      // Only heads that parsed are counted.
      ++requests_;
      handler_(connection);
    }
  }
  if (tls) {
    SSL_shutdown(tls);
    SSL_free(tls);
  }
  ::close(fd);
}

// For example, ("200 OK", {"Content-Length: 3"}) gives "HTTP/1.1 200 OK\r\nContent-Length:
// 3\r\n\r\n".
std::string response_head(std::string_view status, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& header : headers) head += header + "\r\n";
  return head + "\r\n";
}

}  // namespace cadra::file_download::testing
