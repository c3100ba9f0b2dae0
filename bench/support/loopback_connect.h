#pragma once
// A blocking client connection to a loopback port, for benches that play the
// local client; a bench cannot go on without it, so a failure aborts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

#include "preview/socket_handle.h"

namespace cadra::bench {

inline preview::SocketHandle connect_to_loopback(uint16_t port) {
  preview::SocketHandle client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) std::abort();
  return client;
}

}  // namespace cadra::bench
