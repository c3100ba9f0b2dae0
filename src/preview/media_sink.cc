#include "preview/media_sink.h"

#include <netinet/in.h>
#include <sys/socket.h>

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

// Compares without leaking through timing how much of a guess was right.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

std::string_view handle_post(PreviewProxy& proxy, const std::string& token, MediaRequest& request) {
  auto target = parse_media_target(request.target);
  if (!target || !same_token(target->token, token) || request.body.empty()) return kConflict;
  auto written = write_media_from_sink(find_socket(proxy, target->stream_id), target->seq, std::move(request.body));
  return written.ok() ? kAccepted : kConflict;
}

void set_timeout(const SocketHandle& socket, int option, std::chrono::milliseconds timeout) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(socket.get(), SOL_SOCKET, option, &value, sizeof(value));
}

void serve_requests(const SocketHandle& connection, const std::string& token, PreviewProxy& proxy,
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
        request->method == MediaRequest::Method::options ? kAccepted : handle_post(proxy, token, *request);
    std::string answer = media_sink_answer(status);
    if (!write_all(*writer, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())).ok()) return;
  }
}

void serve_media_connection(SocketHandle connection, std::string token, std::shared_ptr<PreviewProxy> proxy,
                            MediaSinkOptions options) {
  try {
    serve_requests(connection, token, *proxy, options);
  } catch (...) {
    // A connection whose thread fails is closed; the sink goes on.
  }
}

void run_media_sink(SocketHandle listener, std::string token, std::shared_ptr<PreviewProxy> proxy,
                    MediaSinkOptions options) {
  while (true) {
    int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    try {
      std::thread(serve_media_connection, SocketHandle(accepted), token, proxy, options).detach();
    } catch (const std::system_error&) {
      // The connection is closed with the thread that could not start.
    }
  }
}

}  // namespace

std::string media_sink_answer(std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer +=
      "\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST\r\n"
      "Access-Control-Allow-Headers: *\r\n"
      "Access-Control-Allow-Private-Network: true\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  return answer;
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
    std::thread(run_media_sink, std::move(bound.socket), sink.token, std::move(proxy), options).detach();
  } catch (const std::system_error& failure) {
    return error(failure.what());
  }
  return sink;
}

}  // namespace cadra::preview
