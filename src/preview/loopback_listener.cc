/*
 * Opens blocking TCP listeners. bind_loopback turns an IPv4 or IPv6 literal and a port into a
 * socket address and passes it to bind_listener, which creates the socket, sets SO_REUSEADDR,
 * binds and listens. On any failure the result carries the errno of the failing step and no
 * socket.
 */
#include "preview/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>

namespace cadra::preview {
namespace {

constexpr int kBacklog = 128;

}  // namespace

LoopbackBind bind_listener(const sockaddr_storage& address, socklen_t length) {
  LoopbackBind result;
  // SOCK_CLOEXEC keeps the listener out of any program this process starts with exec.
  SocketHandle socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    result.error = errno;
    return result;
  }
  int reuse = 1;
  // The chain stops at the first call that fails, so the errno read next still belongs to that
  // call.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) < 0 ||
      ::listen(socket.get(), kBacklog) < 0) {
    result.error = errno;
    return result;
  }
  result.socket = std::move(socket);
  return result;
}

LoopbackBind bind_loopback(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // IPv4 is tried first. Both casts view one zeroed storage, so only the family that parsed is
  // filled in. A name such as "localhost" parses as neither family and gets EINVAL.
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return LoopbackBind{SocketHandle(), EINVAL};
  }
  return bind_listener(storage, length);
}

}  // namespace cadra::preview
