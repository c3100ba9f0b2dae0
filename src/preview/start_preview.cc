/*
 * Opens a preview tunnel. start_preview checks the request and the limit under the tunnels lock,
 * then may close this process's tunnels on the port or end the program holding it. search_port
 * binds a loopback port through search_once, and register_tunnel recounts the limit, enters the
 * tunnel and starts one run_preview_listener thread per bound socket. Closing tunnels, killing and
 * sleeping all happen with no lock held.
 */
#include "preview/start_preview.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "preview/decimal.h"
#include "preview/loopback_listener.h"
#include "preview/port_owner.h"
#include "preview/preview_listener.h"
#include "preview/process_handle.h"
#include "util/uuid.h"

namespace cadra::preview {
namespace {

// Scanning covers the preferred port and the next 1023, capped at 65535: 3000 scans 3000–4023, and
// 65000 scans 65000–65535.
constexpr uint32_t kMaxScannedPorts = 1024;
// Together with kRetryPause: after the first attempt there are up to 30 more, 100 ms apart, about
// 3 s in all. Only a busy single-port search is retried.
constexpr int kQuitRetries = 30;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// How long an ended program may take to go; SIGKILL normally takes effect at once.
constexpr auto kQuitWait = std::chrono::seconds(10);
constexpr std::string_view kQuitPrefix = "quit:";
// A marker for a busy port found while not scanning. search_port turns it into a retry or into a
// text naming the holder, so it never leaves search_port.
constexpr std::string_view kBusyWithoutScan = "port-in-use:";

struct BoundPort {
  uint16_t port = 0;
  std::vector<SocketHandle> listeners;  // IPv4 first
};

std::string bind_failure(uint32_t port, int error_number) {
  return "Could not bind local preview port " + std::to_string(port) + ": " + system_error_text(error_number);
}

// One pass over the candidate ports.
Result<BoundPort> search_once(uint16_t preferred, bool scanning) {
  uint32_t last = scanning ? std::min<uint32_t>(65535, preferred + kMaxScannedPorts - 1) : preferred;
  for (uint32_t candidate = preferred; candidate <= last; ++candidate) {
    auto port = static_cast<uint16_t>(candidate);
    LoopbackBind v4 = bind_loopback("127.0.0.1", port);
    if (v4.error != 0) {
      // Busy ports are skipped, and so are privileged ones below 1024. Any other failure ends the
      // whole search.
      if (v4.error == EADDRINUSE || (v4.error == EACCES && port < 1024)) continue;
      return error(bind_failure(port, v4.error));
    }

    BoundPort bound{port, {}};
    bound.listeners.push_back(std::move(v4.socket));
    LoopbackBind v6 = bind_loopback("::1", port);
    if (v6.error == 0) {
      bound.listeners.push_back(std::move(v6.socket));
      return bound;
    }
    // No IPv6 loopback on this system (or no IPv6 at all): IPv4 alone.
    if (v6.error == EADDRNOTAVAIL || v6.error == EAFNOSUPPORT || (v6.error == EACCES && port >= 1024)) return bound;
    // IPv6 is busy, or refused below 1024: the candidate is dropped. The IPv4 socket already in
    // `bound` closes as it goes out of scope, so no port is held for IPv4 only.
    if (v6.error == EADDRINUSE || v6.error == EACCES) continue;
    return error(bind_failure(port, v6.error));
  }
  if (scanning) return error("No local preview port available starting at " + std::to_string(preferred));
  return error(std::string(kBusyWithoutScan));
}

Result<BoundPort> search_port(PreviewProxy& proxy, uint16_t preferred, bool scanning, int retries) {
  while (true) {
    Result<BoundPort> found = search_once(preferred, scanning);
    // Successes and other errors pass through. A scan never yields the marker, so scans are never
    // retried.
    if (found.ok() || found.error() != kBusyWithoutScan) return found;
    if (retries == 0) return error(describe_port_owner(proxy, preferred));
    --retries;
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Ends the program listening on the port when it is the requested process,
// then waits for the port. Another holder is named instead.
Result<BoundPort> quit_and_search(PreviewProxy& proxy, uint16_t preferred, bool scanning, std::string_view pid_text) {
  uint32_t requested = parse_decimal_u32(pid_text).value_or(0);
  // Opened before the owner is looked up, so that the process that is
  // checked is the one that is ended, even if its id were reused meanwhile.
  std::optional<ProcessHandle> process = ProcessHandle::open(requested);
  // No holder was found: the port may already be freeing, so it is searched with retries.
  std::optional<PortOwner> owner = find_port_owner(preferred);
  if (!owner) return search_port(proxy, preferred, scanning, kQuitRetries);
  if (owner->pid != requested) return error(describe_port_owner(proxy, preferred));
  // Each of these fails with the holder's name: a handle that could not be opened, a refused
  // signal, or an exit slower than kQuitWait.
  if (!process || !process->kill_and_wait(kQuitWait)) return error("Could not quit " + owner->name);
  return search_port(proxy, preferred, scanning, kQuitRetries);
}

void tell_tunnel_closed(PreviewProxy& proxy, const std::string& owner, const std::string& tunnel_id) {
  proxy.events().emit_to(owner, kListenerClosedEvent, preview_stream_event(tunnel_id, ""));
}

// Enters the tunnel and starts one listener per socket.
Result<std::string> register_tunnel(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner,
                                    const std::string& tunnel_id, bool media, BoundPort bound) {
  for (const SocketHandle& listener : bound.listeners) {
    if (auto switched = set_nonblocking(listener, true); !switched.ok()) return error(switched.error());
  }

  // The limit is counted again under this lock. The check in start_preview was made under a lock
  // that has since been released, and several starts may run at once.
  auto tunnels = proxy->tunnels.lock();
  if (!tunnels) return error("Preview state unavailable");
  if (count_active_previews(media, **tunnels) >= kMaxActivePreviews) return error("Too many active previews");

  auto tunnel = std::make_shared<PreviewTunnel>(owner, bound.port, media);
  // This lock is taken before the tunnel is entered and held until every thread has started.
  // Another thread that finds the tunnel and closes it therefore waits for the full listener list.
  // Taking tunnels before listeners keeps the lock order.
  auto listeners = tunnel->listeners.lock();
  // Two starts with one new id may both pass the first lookup; the later one
  // takes the id and the earlier tunnel is closed below instead of keeping
  // its port and threads to no purpose.
  std::shared_ptr<PreviewTunnel> replaced = remove_tunnel(**tunnels, tunnel_id);
  (*tunnels)->emplace(tunnel_id, tunnel);
  tunnels.reset();

  std::optional<std::string> start_failure;
  (*listeners)->reserve(bound.listeners.size());
  for (SocketHandle& listener : bound.listeners) {
    try {
      (*listeners)->emplace_back(run_preview_listener, proxy, tunnel_id, std::move(listener), tunnel);
    } catch (const std::system_error& failure) {
      // std::thread throws this when no thread can be created. Sockets not yet moved stay in
      // `bound` and close with it.
      start_failure = failure.what();
      break;
    }
  }
  listeners.reset();

  // The replaced tunnel is closed only once no lock is held. Its owner is told only when it is
  // another window, since the same window gets this start's URL for the id.
  if (replaced) {
    close_tunnel(*proxy, *replaced);
    if (replaced->owner != owner) tell_tunnel_closed(*proxy, replaced->owner, tunnel_id);
  }
  if (start_failure) {
    // A start that fails leaves no tunnel and no thread behind.
    if (auto held = proxy->tunnels.lock()) {
      auto found = (*held)->find(tunnel_id);
      // The entry is erased only if the map still holds this tunnel, because a later start with
      // the same id may have replaced it. close_tunnel then joins whatever threads did start.
      if (found != (*held)->end() && found->second == tunnel) (*held)->erase(found);
    }
    close_tunnel(*proxy, *tunnel);
    return error(*start_failure);
  }
  return preview_url(bound.port);
}

}  // namespace

std::string preview_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

size_t count_active_previews(bool media, const TunnelMap& tunnels) {
  if (media) return 0;
  size_t count = 0;
  for (const auto& [id, tunnel] : tunnels) {
    if (!tunnel->media) ++count;
  }
  return count;
}

void take_over_port(PreviewProxy& proxy, uint16_t port) {
  // Entries leave the map under the lock and are closed after it is released, since close_tunnel
  // blocks. If the lock is unavailable, nothing is taken over.
  std::vector<std::pair<std::string, std::shared_ptr<PreviewTunnel>>> removed;
  {
    auto tunnels = proxy.tunnels.lock();
    if (!tunnels) return;
    std::vector<std::string> on_port;
    for (const auto& [id, tunnel] : **tunnels) {
      if (tunnel->port == port) on_port.push_back(id);
    }
    for (const std::string& id : on_port) removed.emplace_back(id, remove_tunnel(**tunnels, id));
  }
  for (const auto& [id, tunnel] : removed) {
    close_tunnel(proxy, *tunnel);
    tell_tunnel_closed(proxy, tunnel->owner, id);
  }
}

Result<std::string> start_preview(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner,
                                  const std::string& tunnel_id, uint16_t preferred_port,
                                  const std::optional<std::string>& mode_argument) {
  if (!parse_uuid(tunnel_id)) return error("Invalid preview tunnel ID");
  if (preferred_port == 0) return error("Invalid preview port");
  const std::string mode = mode_argument.value_or("next");
  const bool media = mode == "media";
  const bool takeover = mode == "takeover";

  {
    auto tunnels = proxy->tunnels.lock();
    if (!tunnels) return error("Preview state unavailable");
    auto open = (*tunnels)->find(tunnel_id);
    if (open != (*tunnels)->end()) {
      // A repeated start by the same window returns the open URL without binding again. A start
      // from another window is refused.
      if (open->second->owner == owner) return preview_url(open->second->port);
      return error("Preview already open in another window");
    }
    if (!media) {
      size_t active = count_active_previews(false, **tunnels);
      // Tunnels on the preferred port are about to close, so they are not counted: 8 active with 2
      // on that port leaves 6, which passes. This is only a first check.
      if (takeover) {
        size_t closing = 0;
        for (const auto& [id, tunnel] : **tunnels) {
          if (tunnel->port == preferred_port) ++closing;
        }
        active = active > closing ? active - closing : 0;
      }
      if (active >= kMaxActivePreviews) return error("Too many active previews");
    }
  }

  if (takeover) take_over_port(*proxy, preferred_port);

  // "takeover", "quit:" and unknown modes try only the preferred port, unless it is below 1024.
  const bool scanning = mode == "next" || media || preferred_port < 1024;
  Result<BoundPort> bound = mode.starts_with(kQuitPrefix)
                                ? quit_and_search(*proxy, preferred_port, scanning, mode.substr(kQuitPrefix.size()))
                                : search_port(*proxy, preferred_port, scanning, 0);
  if (!bound.ok()) return error(bound.error());
  if (proxy->before_register_for_test) proxy->before_register_for_test();
  return register_tunnel(proxy, owner, tunnel_id, media, std::move(*bound));
}

}  // namespace cadra::preview
