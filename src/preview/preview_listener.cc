#include "preview/preview_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "preview/loopback_listener.h"
#include "util/base64.h"
#include "util/uuid.h"

namespace cadra::preview {
namespace {

// The pause after a failed accept that a shortage of descriptors or memory
// caused, so the listener does not spin while it lasts.
constexpr auto kShortagePause = std::chrono::milliseconds(20);
constexpr int kRebindAttempts = 25;

// Everything a reader thread owns.
struct ReaderState {
  std::shared_ptr<PreviewProxy> proxy;
  std::string owner;
  std::string tunnel_id;
  std::string stream_id;
  SocketHandle connection;
  std::shared_ptr<PreviewSocket> socket;
};

enum class ReaderEnd { close, fin, silent };

// Reads until the connection ends; answers how it ended. `seq` counts the
// bytes events sent.
ReaderEnd read_until_end(ReaderState& state, uint64_t& seq) {
  PreviewSocket& socket = *state.socket;
  PreviewEventSink& events = state.proxy->events();
  std::vector<uint8_t> buffer(kMaxReadBytes);
  while (true) {
    size_t allowed;
    {
      auto credit = socket.credit.lock();
      if (!credit) return ReaderEnd::close;
      while (**credit == 0) {
        if (socket.closed.load()) return ReaderEnd::close;
        auto waited = socket.credit_changed.wait_for(credit->native(), state.proxy->timings().credit_wait);
        if (credit->poisoned()) return ReaderEnd::silent;
        if (waited == std::cv_status::timeout) break;
      }
      if (socket.closed.load() || **credit == 0) return ReaderEnd::close;
      allowed = static_cast<size_t>(std::min<uint64_t>(**credit, kMaxReadBytes));
    }

    ssize_t got = ::recv(state.connection.get(), buffer.data(), allowed, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReaderEnd::close;
    }
    if (got == 0) return ReaderEnd::fin;

    {
      auto credit = socket.credit.lock();
      if (!credit) return ReaderEnd::close;
      **credit -= std::min<uint64_t>(**credit, static_cast<uint64_t>(got));
    }
    ++seq;
    std::string data = base64_encode(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
    if (!events.emit_to(state.owner, kSocketBytesEvent,
                        preview_bytes_event(state.tunnel_id, state.stream_id, seq, std::move(data)))) {
      return ReaderEnd::close;
    }
  }
}

void run_socket_reader(ReaderState state) {
  PreviewEventSink& events = state.proxy->events();
  try {
    uint64_t seq = 0;
    switch (read_until_end(state, seq)) {
      case ReaderEnd::close:
        events.emit_to(state.owner, kSocketCloseEvent, preview_stream_event(state.tunnel_id, state.stream_id));
        close_socket(*state.proxy, state.stream_id);
        break;
      case ReaderEnd::fin:
        events.emit_to(state.owner, kSocketFinEvent, preview_fin_event(state.tunnel_id, state.stream_id, seq));
        break;
      case ReaderEnd::silent:
        break;
    }
  } catch (...) {
    // A reader that fails must not leave its connection registered without
    // anyone to read it, and the owner hears of the end as of any other.
    try {
      events.emit_to(state.owner, kSocketCloseEvent, preview_stream_event(state.tunnel_id, state.stream_id));
    } catch (...) {
      // The emit failed in turn (memory ran out); the connection still closes.
    }
    close_socket(*state.proxy, state.stream_id);
  }
}

enum class Admission { next_round, end_listener };

// A connection the listener cannot serve never had a remote side, so its
// client must not read a clean end: an empty answer is no answer.
void refuse(const SocketHandle& accepted) { end_local_connection(accepted, false); }

// Registers one accepted connection, tells the owner and starts its reader.
Admission admit_connection(const std::shared_ptr<PreviewProxy>& proxy, const std::string& tunnel_id,
                           PreviewTunnel& tunnel, SocketHandle accepted) {
  if (!set_nonblocking(accepted, false).ok()) {
    refuse(accepted);
    return Admission::next_round;
  }

  std::string stream_id;
  std::shared_ptr<PreviewSocket> socket;
  {
    auto streams = tunnel.streams.lock();
    if (!streams) {
      refuse(accepted);
      return Admission::end_listener;
    }
    if ((*streams)->size() >= kMaxTunnelConnections) {
      refuse(accepted);
      return Admission::next_round;
    }
    auto writer = duplicate(accepted);
    auto control = duplicate(accepted);
    if (!writer.ok() || !control.ok()) {
      refuse(accepted);
      return Admission::next_round;
    }

    stream_id = uuid_hyphenated(new_uuid_v4());
    socket = std::make_shared<PreviewSocket>(tunnel_id, std::move(*writer), std::move(*control));

    auto sockets = proxy->sockets.lock();
    if (!sockets) {
      refuse(accepted);
      return Admission::next_round;
    }
    (*sockets)->emplace(stream_id, socket);
    (*streams)->insert(stream_id);
  }

  PreviewEventSink& events = proxy->events();
  if (!events.emit_to(tunnel.owner, kSocketOpenEvent, preview_stream_event(tunnel_id, stream_id))) {
    close_socket(*proxy, stream_id);
    return Admission::next_round;
  }

  try {
    std::thread(run_socket_reader,
                ReaderState{proxy, tunnel.owner, tunnel_id, stream_id, std::move(accepted), std::move(socket)})
        .detach();
  } catch (const std::system_error&) {
    // The owner already heard of the connection, so it hears of its end too.
    events.emit_to(tunnel.owner, kSocketCloseEvent, preview_stream_event(tunnel_id, stream_id));
    close_socket(*proxy, stream_id);
  }
  return Admission::next_round;
}

// The pending error of an idle listening socket; a failed query counts as a
// failed socket.
bool listening_socket_failed(const SocketHandle& listening, ListenerFaultForTest* fault) {
  if (fault != nullptr && fault->fail_now.exchange(false)) return true;
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (::getsockopt(listening.get(), SOL_SOCKET, SO_ERROR, &pending, &length) < 0) return true;
  return pending != 0;
}

bool take_injected_rebind_failure(ListenerFaultForTest* fault) {
  if (fault == nullptr) return false;
  int remaining = fault->failing_rebinds.load();
  while (remaining > 0 && !fault->failing_rebinds.compare_exchange_weak(remaining, remaining - 1)) {
  }
  return remaining > 0;
}

std::optional<SocketHandle> rebind(const sockaddr_storage& address, socklen_t length, ListenerFaultForTest* fault,
                                   std::chrono::milliseconds interval, const ListenerSignal& stop) {
  for (int attempt = 0; attempt < kRebindAttempts && !stop.stopped(); ++attempt) {
    if (!take_injected_rebind_failure(fault)) {
      LoopbackBind bound = bind_listener(address, length);
      if (bound.socket.valid() && set_nonblocking(bound.socket, true).ok()) return std::move(bound.socket);
    }
    // Waits on the stop signal alone, so that a stop ends the pause.
    stop.wait(-1, interval);
  }
  return std::nullopt;
}

// Errors of accept that concern one pending connection, or a passing
// shortage, rather than the listening socket: the listener goes on.
bool accept_error_is_transient(int error_number) {
  switch (error_number) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void listen_until_stopped(const std::shared_ptr<PreviewProxy>& proxy, const std::string& tunnel_id,
                          SocketHandle listening, PreviewTunnel& tunnel) {
  sockaddr_storage address{};
  socklen_t address_length = sizeof(address);
  bool address_kept = ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &address_length) == 0;
  ListenerFaultForTest* fault =
      address_kept ? &tunnel.listener_faults_for_test[address.ss_family == AF_INET6 ? 1 : 0] : nullptr;

  while (!tunnel.stop.stopped()) {
    int accepted = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      if (admit_connection(proxy, tunnel_id, tunnel, SocketHandle(accepted)) == Admission::end_listener) return;
      continue;
    }
    int accept_error = errno;
    if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
      if (!listening_socket_failed(listening, fault)) {
        // Until a client connects, the socket fails or the tunnel stops.
        tunnel.stop.wait(listening.get(), std::chrono::milliseconds(-1));
        continue;
      }
      listening.reset();
      if (!address_kept) return;
      auto rebound = rebind(address, address_length, fault, proxy->timings().rebind_interval, tunnel.stop);
      if (!rebound) {
        if (address.ss_family == AF_INET) {
          proxy->events().emit_to(tunnel.owner, kListenerClosedEvent, preview_stream_event(tunnel_id, ""));
        }
        return;
      }
      listening = std::move(*rebound);
      continue;
    }
    if (!accept_error_is_transient(accept_error)) return;
    if (accept_error != EINTR && accept_error != ECONNABORTED) tunnel.stop.wait(-1, kShortagePause);
  }
}

}  // namespace

void run_preview_listener(std::shared_ptr<PreviewProxy> proxy, std::string tunnel_id, SocketHandle listening,
                          std::shared_ptr<PreviewTunnel> tunnel) {
  try {
    listen_until_stopped(proxy, tunnel_id, std::move(listening), *tunnel);
  } catch (...) {
    // A listener that fails ends alone; its tunnel and connections stay.
  }
}

}  // namespace cadra::preview
