#pragma once
// Shared pieces of the preview tests: a sink that records every event, a
// plain loopback client, and a fixture that owns a proxy and closes whatever
// tunnels a test left open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "preview/preview_commands.h"
#include "preview/preview_proxy.h"
#include "preview/socket_handle.h"
#include "preview/start_preview.h"
#include "util/uuid.h"

namespace cadra::preview::testing {

using namespace std::chrono_literals;

struct RecordedEvent {
  std::string label;
  std::string event;
  nlohmann::ordered_json payload;
};

class RecordingSink : public PreviewEventSink {
 public:
  bool emit_to(const std::string& label, std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (failing_.count(std::string(event)) != 0) return false;
    if (throwing_.count(std::string(event)) != 0) throw std::runtime_error("emit failed");
    events_.push_back({label, std::string(event), payload});
    changed_.notify_all();
    return true;
  }

  // Later emits of this event report failure and are not recorded.
  void fail_event(std::string_view event) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::string(event));
  }

  // Later emits of this event throw, as a sink that ran out of memory would.
  void throw_on_event(std::string_view event) {
    std::lock_guard lock(mutex_);
    throwing_.insert(std::string(event));
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events that carry this stream id, in emit order.
  std::vector<RecordedEvent> events_of(const std::string& stream_id) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> found;
    for (const auto& recorded : events_) {
      if (recorded.payload.value("streamId", "") == stream_id) found.push_back(recorded);
    }
    return found;
  }

  // Waits until `done` holds for the recorded events.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // The first event of this name (and of this stream, when given), waiting
  // for it to arrive.
  std::optional<RecordedEvent> wait_for(std::string_view event, const std::string& stream_id = "",
                                        std::chrono::milliseconds timeout = 10s) {
    std::optional<RecordedEvent> found;
    wait_until(
        [&](const std::vector<RecordedEvent>& events) {
          for (const auto& recorded : events) {
            if (recorded.event == event && (stream_id.empty() || recorded.payload.value("streamId", "") == stream_id)) {
              found = recorded;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  size_t count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& recorded : events_) n += recorded.event == event ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::set<std::string> failing_;
  std::set<std::string> throwing_;
};

// Polls `done` every few milliseconds until it holds or the time runs out.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LoopbackClient {
 public:
  // A `receive_buffer` above 0 is set before connecting: a small one keeps
  // the sender's window small, so that its sends are taken in part.
  static LoopbackClient connect(uint16_t port, int family = AF_INET, int receive_buffer = 0) {
    LoopbackClient client;
    client.socket_ = SocketHandle(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0) {
      ::setsockopt(client.socket_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (::connect(client.socket_.get(), reinterpret_cast<sockaddr*>(&address), length) < 0) {
      ADD_FAILURE() << "connect to port " << port << " failed: " << system_error_text(errno);
    }
    return client;
  }

  void send(std::string_view bytes) {
    auto written = write_all(socket_, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(written.ok()) << written.error();
  }

  void shutdown_write() { ::shutdown(socket_.get(), SHUT_WR); }
  void close() { socket_.reset(); }

  // Reads until `size` bytes arrived, the peer ended its side, or the time ran out.
  std::string receive(size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received.size() < size) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) break;
      char buffer[65536];
      ssize_t got = ::recv(socket_.get(), buffer, std::min(sizeof(buffer), size - received.size()), 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<size_t>(got));
    }
    return received;
  }

  // True when the peer ended the connection (end of input or reset) within
  // the time; bytes that arrive first are skipped.
  bool sees_end(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) return false;
      char buffer[4096];
      ssize_t got = ::recv(socket_.get(), buffer, sizeof(buffer), 0);
      if (got <= 0) return true;
    }
  }

  // Reads until the peer ends the connection and answers how: 0 for an end
  // of data, else the read's error (ECONNRESET for a reset), or ETIMEDOUT
  // when neither came within the time. The bytes read go to `received`.
  int read_to_end(std::string& received, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) return ETIMEDOUT;
      char buffer[65536];
      ssize_t got = ::recv(socket_.get(), buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return 0;
      received.append(buffer, static_cast<size_t>(got));
    }
  }

  // True when nothing is readable for the whole time.
  bool stays_quiet(std::chrono::milliseconds time) { return !readable(time); }

  int fd() const { return socket_.get(); }

 private:
  bool readable(std::chrono::milliseconds timeout) {
    pollfd ready{socket_.get(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
  }

  SocketHandle socket_;
};

// A port that was free a moment ago.
inline uint16_t free_port() {
  SocketHandle probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listener held by the test itself on 127.0.0.1 (or ::1) at `port`;
// invalid when the port could not be had.
inline SocketHandle hold_port(uint16_t port, int family = AF_INET) {
  SocketHandle held(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (::bind(held.get(), reinterpret_cast<sockaddr*>(&address), length) < 0 || ::listen(held.get(), 16) < 0) {
    return SocketHandle();
  }
  return held;
}

// True when something on 127.0.0.1 accepts a connection on `port`.
inline bool port_accepts(uint16_t port) {
  SocketHandle probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

inline uint16_t port_of(const std::string& url) {
  return static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

inline std::string new_tunnel_id() { return uuid_hyphenated(new_uuid_v4()); }

// Owns a proxy with a recording sink; closes every tunnel left at the end.
class PreviewFixture : public ::testing::Test {
 protected:
  void SetUp() override { proxy = std::make_shared<PreviewProxy>(sink, timings()); }

  void TearDown() override {
    std::vector<std::shared_ptr<PreviewTunnel>> left;
    if (auto tunnels = proxy->tunnels.lock()) {
      for (auto& [id, tunnel] : **tunnels) left.push_back(tunnel);
      (*tunnels)->clear();
    }
    for (auto& tunnel : left) close_tunnel(*proxy, *tunnel);
  }

  virtual PreviewTimings timings() const { return {}; }

  // Opens a tunnel and answers its port.
  uint16_t open_tunnel(const std::string& tunnel_id, const std::string& owner = "tab-1",
                       std::optional<std::string> mode = "next") {
    auto url = start_preview(proxy, owner, tunnel_id, free_port(), mode);
    EXPECT_TRUE(url.ok()) << url.error();
    return url.ok() ? port_of(*url) : 0;
  }

  struct Connection {
    LoopbackClient client;
    std::string stream_id;
  };

  // Connects a client and waits for its open event.
  Connection connect(uint16_t port, int family = AF_INET, int receive_buffer = 0) {
    size_t opened = sink->count(kSocketOpenEvent);
    Connection connection{LoopbackClient::connect(port, family, receive_buffer), ""};
    sink->wait_until([&](const std::vector<RecordedEvent>& events) {
      size_t seen = 0;
      for (const auto& recorded : events) {
        if (recorded.event == kSocketOpenEvent && ++seen == opened + 1) {
          connection.stream_id = recorded.payload["streamId"];
          return true;
        }
      }
      return false;
    });
    EXPECT_FALSE(connection.stream_id.empty()) << "no open event";
    return connection;
  }

  bool registered(const std::string& stream_id) { return find_socket(*proxy, stream_id).ok(); }

  // Writes as the page does, one call at a time, and waits for the answer.
  Result<nlohmann::json> write(const std::string& stream_id, std::string data) {
    auto answered = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto future = answered->get_future();
    preview_write(proxy, stream_id, std::move(data),
                  [answered](Result<nlohmann::json> result) { answered->set_value(std::move(result)); });
    if (future.wait_for(10s) != std::future_status::ready) return error("no answer in 10 s");
    return future.get();
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<PreviewProxy> proxy;
};

}  // namespace cadra::preview::testing
