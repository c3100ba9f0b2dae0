#pragma once
// The threads that serve a preview tunnel: one listener per bound address
// accepts local clients, and one reader per accepted connection hands what
// the client sends to the tunnel's owner as "preview-socket-bytes" events,
// never more than the owner has granted as credit.
//
// Listener: waits on its non-blocking socket and the tunnel's stop signal
// together, so it takes a new connection the moment it arrives and ends as
// soon as the tunnel stops; admits at most 24 open connections per tunnel (the 25th
// is shut down at once, without an event); emits "preview-socket-open" before
// the connection's reader starts. A listening socket that fails is rebound to
// the same address (25 attempts); if the IPv4 listener gives up, the owner
// gets "preview-listener-closed". The listener never removes its tunnel.
//
// Reader: reads at most min(credit, 16,384) bytes at a time, blocking, with no
// lock held. A read of 0 bytes is the end of the client's input: the owner
// gets "preview-socket-fin" with the last seq, and the connection stays
// registered so the owner can still write to it and shut its write direction
// down. Any other end (closed by the owner, read error, failed emit, no credit
// for a whole credit wait) sends "preview-socket-close" and closes the
// connection. Nobody joins a reader; it holds shares of the proxy and its
// socket record until it ends.
#include <memory>
#include <string>

#include "preview/preview_proxy.h"
#include "preview/socket_handle.h"

namespace cadra::preview {

inline constexpr size_t kMaxTunnelConnections = 24;
inline constexpr size_t kMaxReadBytes = 16384;

// The body of a listener thread. `listening` is bound, listening and
// non-blocking.
void run_preview_listener(std::shared_ptr<PreviewProxy> proxy, std::string tunnel_id, SocketHandle listening,
                          std::shared_ptr<PreviewTunnel> tunnel);

}  // namespace cadra::preview
