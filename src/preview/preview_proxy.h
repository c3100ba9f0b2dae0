#pragma once
// The shared state of the loopback preview proxy and the operations that tear
// parts of it down.
//
// Ownership: one PreviewProxy per process, shared (shared_ptr) by every
// command, listener thread, reader thread and the media sink; it is never
// replaced or emptied as a whole. Tunnels and sockets are shared between the
// maps and the threads that serve them; a record is freed when the last of
// them lets go, which closes its descriptors and drops pending media pieces.
//
// Lock order (a thread holding a lock never takes one listed before it):
//   1. PreviewProxy::tunnels
//   2. PreviewTunnel::listeners   (inside tunnels while a tunnel is entered)
//   3. PreviewTunnel::streams     (inside tunnels in close_socket)
//   4. PreviewProxy::sockets      (inside streams while a connection is entered)
// The per-socket locks (credit, media_order, writer) are taken with none of
// these held; a media write takes writer inside media_order.
//
// A lock left behind by a failed holder (see guarded.h) is never repaired:
// find_socket then fails with a text naming the record, and the closing
// operations skip the work that needs that lock.
//
// After close: close_socket resets the connection, or shuts it down in both
// directions once the remote side's end was passed on (see SocketEnd), so a
// blocked read returns (0 bytes, or an error) and a blocked or later write
// fails with the system's error; the record stays alive while a reader or a
// write still holds it.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "preview/connection_writer.h"
#include "preview/guarded.h"
#include "preview/listener_signal.h"
#include "preview/media_order.h"
#include "preview/preview_events.h"
#include "preview/socket_handle.h"
#include "util/keyed_string_hash.h"
#include "util/result.h"
#include "util/serial_queue.h"

namespace cadra::preview {

// One accepted local connection. Three descriptors refer to it: the reader
// thread's own (it reads and closes it), `control` and `writer`.
struct PreviewSocket {
  PreviewSocket(std::string tunnel_id, SocketHandle writer, SocketHandle control)
      : tunnel_id(std::move(tunnel_id)), control(std::move(control)), writer(std::move(writer)) {}

  const std::string tunnel_id;
  // Used only by close_socket, to shut the connection down without waiting
  // behind a write that holds `writer`.
  const SocketHandle control;
  // Every write back to the local client and the write shut-down.
  Guarded<ConnectionWriter> writer;
  // Bytes the reader may still read; raised by preview_credit up to 131,072.
  Guarded<uint64_t> credit{uint64_t{0}};
  std::condition_variable credit_changed;  // paired with credit's mutex
  Guarded<MediaOrder> media_order;
  // The page's writes that could not go out at once, run on the blocking
  // pool one at a time in the order they came, so that two writes never
  // overtake each other.
  SerialQueue page_writes{blocking_pool()};
  // Set once by close_socket; the reader stops when it sees it.
  std::atomic<bool> closed{false};
  // Set once preview_shutdown_write has passed the remote side's end on to
  // the client, after all of its data: from then on the client has the whole
  // answer, and closing the connection ends it in order.
  std::atomic<bool> remote_ended{false};
};

// Lets tests make a listener see its socket fail, which a loopback listener
// never does on its own. Idle in production.
struct ListenerFaultForTest {
  std::atomic<bool> fail_now{false};
  std::atomic<int> failing_rebinds{0};
};

// One preview port: one listener thread per bound address.
struct PreviewTunnel {
  PreviewTunnel(std::string owner, uint16_t port, bool media) : owner(std::move(owner)), port(port), media(media) {}
  // Handles left here at destruction belong to listeners that have ended
  // already (a running listener holds a share of its tunnel).
  ~PreviewTunnel();

  // The web view that started the tunnel; every event of the tunnel goes to it.
  const std::string owner;
  // In start order, IPv4 first; taken out and joined by close_tunnel.
  Guarded<std::vector<std::thread>> listeners;
  // Ids of the open connections; at most 24.
  Guarded<std::unordered_set<std::string>> streams;
  const uint16_t port;
  // Media tunnels do not count toward the limit of open previews.
  const bool media;
  // Stopped once by close_tunnel; wakes the listeners at once.
  ListenerSignal stop;
  // Indexed 0 for the IPv4 listener, 1 for the IPv6 listener.
  std::array<ListenerFaultForTest, 2> listener_faults_for_test;
};

// The page chooses tunnel ids, and media tunnels do not count toward the
// limit of open previews: their table hashes with a key the page cannot know.
using TunnelMap = std::unordered_map<std::string, std::shared_ptr<PreviewTunnel>, KeyedStringHash>;
// Stream ids are random UUIDs the program draws itself.
using SocketMap = std::unordered_map<std::string, std::shared_ptr<PreviewSocket>>;

struct PreviewTimings {
  // How long a reader waits for credit before it gives the connection up.
  std::chrono::milliseconds credit_wait{std::chrono::seconds(60)};
  // The pause between two attempts to rebind a failed listening socket.
  std::chrono::milliseconds rebind_interval{200};
};

class PreviewProxy {
 public:
  explicit PreviewProxy(std::shared_ptr<PreviewEventSink> events, PreviewTimings timings = {})
      : events_(std::move(events)), timings_(timings) {}
  PreviewProxy(const PreviewProxy&) = delete;
  PreviewProxy& operator=(const PreviewProxy&) = delete;

  // Keyed by the tunnel id exactly as the page passed it.
  Guarded<TunnelMap> tunnels;
  // Keyed by stream id.
  Guarded<SocketMap> sockets;

  // Runs in start_preview between the port search and the entry of the new
  // tunnel, so that tests can make two starts overlap. Empty in production.
  std::function<void()> before_register_for_test;

  PreviewEventSink& events() const { return *events_; }
  const PreviewTimings& timings() const { return timings_; }

 private:
  const std::shared_ptr<PreviewEventSink> events_;
  const PreviewTimings timings_;
};

// The open connection with this stream id. Fails with "Preview socket state
// unavailable" or "Preview socket closed".
Result<std::shared_ptr<PreviewSocket>> find_socket(PreviewProxy& proxy, const std::string& stream_id);

// Ends a local connection for its client: in order (shut down both ways, the
// client reads every byte written before, then the end of data) only when
// the remote side had ended with all of its data written; otherwise with a
// reset, so that an answer that ends with the connection is never taken for
// whole when part of it is missing. Every end of a connection by the proxy
// comes here: closes by the page, teardowns, timeouts, refusals and exit.
void end_local_connection(const SocketHandle& connection, bool remote_ended);

// How close_socket ends a connection.
enum class SocketEnd {
  // As its state calls for: in order after the remote side's end was passed
  // on (PreviewSocket::remote_ended), with a reset before.
  as_remote_ended,
  // With a reset in any case: the page knows the data is not whole.
  reset,
};

// Closes one connection: removes it from both maps, sets its closed flag,
// wakes its reader and ends the connection (end_local_connection) as `end`
// says. Unknown ids do nothing. Sends no event; the reader reports the end.
void close_socket(PreviewProxy& proxy, const std::string& stream_id, SocketEnd end = SocketEnd::as_remote_ended);

// Stops a tunnel that has already left the map: sets its stop flag, joins its
// listeners, then closes every connection it had. Blocks.
void close_tunnel(PreviewProxy& proxy, PreviewTunnel& tunnel);

// Takes one entry out of the map; the caller holds the tunnels lock.
std::shared_ptr<PreviewTunnel> remove_tunnel(TunnelMap& tunnels, const std::string& tunnel_id);

// Removes and closes one tunnel; an unknown id does nothing. Blocks.
void stop_preview(PreviewProxy& proxy, const std::string& tunnel_id);

// Removes and closes every tunnel whose owner is exactly `label`. Blocks.
void reset_window_previews(PreviewProxy& proxy, const std::string& label);

// For a program about to exit, whose connections would otherwise end in
// order with the process: stops every tunnel's listeners from accepting and
// closes every connection (close_socket). Joins nothing and waits on no
// socket, so it returns at once; the listener threads end with the process.
void close_all_previews(PreviewProxy& proxy);

// Runs reset_window_previews on the blocking pool and returns at once. Wait
// for the future to know it has finished, or drop it to let it run detached.
std::future<void> spawn_preview_reset(std::shared_ptr<PreviewProxy> proxy, std::string label);

}  // namespace cadra::preview
