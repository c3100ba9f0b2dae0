/*
 * Tears down preview connections and tunnels kept in the proxy's sockets and tunnels maps.
 * close_socket first takes a connection out of the sockets map, then wakes its reader and ends the
 * local connection, and only then drops it from its tunnel's stream set. close_tunnel stops a
 * tunnel, joins its listeners and closes every stream it still lists. stop_preview and
 * reset_window_previews take tunnels out of the map under its lock but close them after the lock
 * is released, so no listener is joined while the tunnels lock is held.
 */
#include "preview/preview_proxy.h"

#include <sys/socket.h>

#include "util/task_pool.h"

namespace cadra::preview {

PreviewTunnel::~PreviewTunnel() {
  // A joinable std::thread destroyed unjoined ends the program, so listeners that close_tunnel did
  // not take are detached here.
  for (std::thread& listener : listeners.exclusive_value()) {
    if (listener.joinable()) listener.detach();
  }
}

// Answers a share of the record, which stays usable after the lock is released and after
// close_socket has erased it.
Result<std::shared_ptr<PreviewSocket>> find_socket(PreviewProxy& proxy, const std::string& stream_id) {
  auto sockets = proxy.sockets.lock();
  if (!sockets) return error("Preview socket state unavailable");
  auto found = (*sockets)->find(stream_id);
  if (found == (*sockets)->end()) return error("Preview socket closed");
  return found->second;
}

void end_local_connection(const SocketHandle& connection, bool remote_ended) {
  if (remote_ended) {
    ::shutdown(connection.get(), SHUT_RDWR);
  } else {
    reset_connection(connection);
  }
}

void close_socket(PreviewProxy& proxy, const std::string& stream_id, SocketEnd end) {
  std::shared_ptr<PreviewSocket> socket;
  {
    auto sockets = proxy.sockets.lock();
    if (!sockets) return;
    auto found = (*sockets)->find(stream_id);
    if (found == (*sockets)->end()) return;
    // Erasing under the lock before anything else makes a second close of the same id find nothing
    // and return, so each connection is ended once.
    socket = std::move(found->second);
    (*sockets)->erase(found);
  }

  socket->closed.store(true);
  // Passing through the credit lock puts this wake-up after any reader's
  // check of the flag, so a reader about to wait cannot miss it and linger
  // for a whole credit wait. Nothing else is held here, so this cannot block
  // on another lock of the proxy.
  { auto pass_through = socket->credit.lock(); }
  socket->credit_changed.notify_all();
  // An orderly shut-down only when the caller allows it and preview_shutdown_write has marked the
  // remote side ended; otherwise the client gets a reset.
  end_local_connection(socket->control, end == SocketEnd::as_remote_ended && socket->remote_ended.load());

  auto tunnels = proxy.tunnels.lock();
  // The tunnel may already be out of the map, as during stop_preview; then there is no stream set
  // left to update.
  if (!tunnels || (*tunnels)->empty()) return;
  auto tunnel = (*tunnels)->find(socket->tunnel_id);
  if (tunnel == (*tunnels)->end()) return;
  if (auto streams = tunnel->second->streams.lock()) (*streams)->erase(stream_id);
}

void close_tunnel(PreviewProxy& proxy, PreviewTunnel& tunnel) {
  tunnel.stop.stop();

  std::vector<std::thread> listeners;
  // The swap leaves the tunnel's list empty, so a later close or the destructor finds no thread to
  // join or detach, and the joins run with no lock held.
  if (auto held = tunnel.listeners.lock()) listeners.swap(**held);
  for (std::thread& listener : listeners) {
    if (listener.joinable()) listener.join();
  }

  std::vector<std::string> stream_ids;
  // Copied first because close_socket erases from this same set under its own lock.
  if (auto streams = tunnel.streams.lock()) stream_ids.assign((*streams)->begin(), (*streams)->end());
  for (const std::string& stream_id : stream_ids) close_socket(proxy, stream_id);
}

std::shared_ptr<PreviewTunnel> remove_tunnel(TunnelMap& tunnels, const std::string& tunnel_id) {
  auto found = tunnels.find(tunnel_id);
  if (found == tunnels.end()) return nullptr;
  std::shared_ptr<PreviewTunnel> removed = std::move(found->second);
  tunnels.erase(found);
  return removed;
}

void stop_preview(PreviewProxy& proxy, const std::string& tunnel_id) {
  std::shared_ptr<PreviewTunnel> removed;
  {
    auto tunnels = proxy.tunnels.lock();
    if (!tunnels) return;
    removed = remove_tunnel(**tunnels, tunnel_id);
  }
  if (removed) close_tunnel(proxy, *removed);
}

void reset_window_previews(PreviewProxy& proxy, const std::string& label) {
  std::vector<std::shared_ptr<PreviewTunnel>> removed;
  {
    auto tunnels = proxy.tunnels.lock();
    if (!tunnels) return;
    std::vector<std::string> owned;
    for (const auto& [id, tunnel] : **tunnels) {
      if (tunnel->owner == label) owned.push_back(id);
    }
    // Ids are collected first because erasing while iterating the map would invalidate the loop.
    for (const std::string& id : owned) removed.push_back(remove_tunnel(**tunnels, id));
  }
  for (const auto& tunnel : removed) close_tunnel(proxy, *tunnel);
}

void close_all_previews(PreviewProxy& proxy) {
  if (auto tunnels = proxy.tunnels.lock()) {
    // Only signals the stops; listeners are not joined here.
    for (const auto& [id, tunnel] : **tunnels) tunnel->stop.stop();
  }
  // Connections of tunnels that a detached teardown took out of the map
  // meanwhile are still in the sockets map, so every connection is reached.
  std::vector<std::string> stream_ids;
  if (auto sockets = proxy.sockets.lock()) {
    for (const auto& [id, socket] : **sockets) stream_ids.push_back(id);
  }
  for (const std::string& stream_id : stream_ids) close_socket(proxy, stream_id);
}

std::future<void> spawn_preview_reset(std::shared_ptr<PreviewProxy> proxy, std::string label) {
  // The share of the proxy captured here keeps it alive until the reset ends; the future is ready
  // then.
  return blocking_pool().spawn(
      [proxy = std::move(proxy), label = std::move(label)] { reset_window_previews(*proxy, label); });
}

}  // namespace cadra::preview
