#include "preview/media_sink.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "preview/loopback_listener.h"
#include "preview/media_request.h"
#include "preview/media_write.h"
#include "util/uuid.h"

namespace cadra::preview {
namespace {

constexpr std::string_view kAccepted = "204 No Content";
constexpr std::string_view kConflict = "409 Conflict";
constexpr std::string_view kRequestLineTooLong = "414 URI Too Long";
constexpr std::string_view kHeadTooLarge = "431 Request Header Fields Too Large";

// The names under which a local page reaches the sink, as the media listener
// accepts them. A request for any other host (a page of another site whose
// name was made to resolve to this computer, for one) is not served.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};

// After a failed accept (out of descriptors, most often) the sink waits this
// long before it tries again, rather than spinning on a backlog it cannot take.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// What the sink still reads from a client after its answer to an overlong
// head, and for how long in all, before it closes the connection.
constexpr size_t kMaxDrainedBytes = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTimeout{1000};

// Compares without leaking through timing how much of a guess was right.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

bool is_own_host(const std::optional<std::string>& host, uint16_t port) {
  if (!host) return false;
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : kLoopbackHosts) {
    if (*host == std::string(name) + suffix) return true;
  }
  return false;
}

// The open connection with this stream id, if it belongs to a media tunnel:
// the sink carries answers of the page's media server and never writes into
// an ordinary preview's connection. A connection whose tunnel has already
// left the map is closing and counts as closed.
Result<std::shared_ptr<PreviewSocket>> find_media_socket(PreviewProxy& proxy, const std::string& stream_id) {
  auto found = find_socket(proxy, stream_id);
  if (!found.ok()) return found;
  auto tunnels = proxy.tunnels.lock();
  if (!tunnels) return error("Preview socket state unavailable");
  auto tunnel = (*tunnels)->find((*found)->tunnel_id);
  if (tunnel == (*tunnels)->end() || !tunnel->second->media) return error("Preview socket closed");
  return found;
}

std::string_view handle_post(PreviewProxy& proxy, const std::string& token, uint16_t port, MediaRequest& request) {
  auto target = parse_media_target(request.target);
  if (!target || !same_token(target->token, token) || request.body.empty() || !is_own_host(request.host, port)) {
    return kConflict;
  }
  auto written =
      write_media_from_sink(find_media_socket(proxy, target->stream_id), target->seq, std::move(request.body));
  return written.ok() ? kAccepted : kConflict;
}

void set_timeout(const SocketHandle& socket, int option, std::chrono::milliseconds timeout) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(socket.get(), SOL_SOCKET, option, &value, sizeof(value));
}

// Closing a socket with unread bytes in it resets the connection, and the
// reset can destroy the answer before the client reads it. So the sink ends
// its sending side and reads what the client still sends, within bounds,
// before the connection is closed.
void close_after_answer(const SocketHandle& connection, const SocketHandle& writer) {
  ::shutdown(writer.get(), SHUT_WR);
  set_timeout(connection, SO_RCVTIMEO, kDrainTimeout);
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
  std::array<uint8_t, 8192> discarded;
  size_t left = kMaxDrainedBytes;
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    ssize_t got = ::recv(connection.get(), discarded.data(), std::min(discarded.size(), left), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    left -= static_cast<size_t>(got);
  }
}

bool send_answer(const SocketHandle& writer, const std::string& answer) {
  return write_all(writer, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())).ok();
}

void serve_requests(const SocketHandle& connection, const std::string& token, uint16_t port, PreviewProxy& proxy,
                    MediaSinkOptions options) {
  auto writer = duplicate(connection);
  if (!writer.ok()) return;
  set_timeout(connection, SO_RCVTIMEO, options.idle_timeout);
  set_timeout(connection, SO_SNDTIMEO, options.idle_timeout);

  MediaRequestReader reader([&connection](uint8_t* buffer, size_t size) {
    ssize_t got;
    do {
      got = ::recv(connection.get(), buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
  });
  while (auto request = reader.next()) {
    std::string_view status =
        request->method == MediaRequest::Method::options ? kAccepted : handle_post(proxy, token, port, *request);
    if (!send_answer(*writer, media_sink_answer(status))) return;
  }
  // A head over its limits cannot be read to its end, so the connection
  // cannot go on; the client learns why before it is closed.
  if (auto overflow = reader.overflow()) {
    if (!send_answer(*writer, media_sink_closing_answer(*overflow == HeadOverflow::request_line ? kRequestLineTooLong
                                                                                                 : kHeadTooLarge))) {
      return;
    }
    close_after_answer(connection, *writer);
  }
}

void serve_media_connection(SocketHandle connection, std::string token, uint16_t port,
                            std::shared_ptr<PreviewProxy> proxy, MediaSinkOptions options) {
  try {
    serve_requests(connection, token, port, *proxy, options);
  } catch (...) {
    // A connection whose thread fails is closed; the sink goes on.
  }
}

void run_media_sink(SocketHandle listener, std::string token, uint16_t port, std::shared_ptr<PreviewProxy> proxy,
                    MediaSinkOptions options) {
  while (true) {
    int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      // A client that gave up before it was taken, or a signal, says nothing
      // about the next accept; anything else may well fail again at once.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    try {
      std::thread(serve_media_connection, SocketHandle(accepted), token, port, proxy, options).detach();
    } catch (const std::system_error&) {
      // The connection is closed with the thread that could not start.
    }
  }
}

}  // namespace

namespace {

std::string answer_head(std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer +=
      "\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST\r\n"
      "Access-Control-Allow-Headers: *\r\n"
      "Access-Control-Allow-Private-Network: true\r\n"
      "Content-Length: 0\r\n";
  return answer;
}

}  // namespace

std::string media_sink_answer(std::string_view status) { return answer_head(status) + "\r\n"; }

std::string media_sink_closing_answer(std::string_view status) {
  return answer_head(status) + "Connection: close\r\n\r\n";
}

Result<MediaSinkAddress> start_media_sink(std::shared_ptr<PreviewProxy> proxy, MediaSinkOptions options) {
  LoopbackBind bound = bind_loopback("127.0.0.1", 0);
  if (bound.error != 0) return error(system_error_text(bound.error));
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    return error(system_error_text(errno));
  }

  MediaSinkAddress sink{ntohs(address.sin_port), uuid_simple(new_uuid_v4())};
  try {
    std::thread(run_media_sink, std::move(bound.socket), sink.token, sink.port, std::move(proxy), options).detach();
  } catch (const std::system_error& failure) {
    return error(failure.what());
  }
  return sink;
}

}  // namespace cadra::preview
