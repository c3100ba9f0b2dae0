#pragma once
// TCP listeners on a loopback address, bound, listening with a backlog of 128
// and in blocking mode. A port on which any other socket listens is busy.
//
// SO_REUSEADDR is set because on Linux it means only this: connections that
// an earlier listener of the port left in TIME_WAIT do not block the port.
// Without it a port stays unbindable for a minute after its last tunnel had
// a connection, and taking over a tunnel's port would fail. It never lets two
// sockets listen on one port (that would be SO_REUSEPORT).
#include <sys/socket.h>

#include <cstdint>

#include "preview/socket_handle.h"

namespace cadra::preview {

// A listening socket, or the errno of the step that failed (`error` != 0).
struct LoopbackBind {
  SocketHandle socket;
  int error = 0;
};

// `address` is a literal: "127.0.0.1" or "::1".
LoopbackBind bind_loopback(const char* address, uint16_t port);

// Binds to exactly this address, as kept from an earlier listener.
LoopbackBind bind_listener(const sockaddr_storage& address, socklen_t length);

}  // namespace cadra::preview
