#include "preview/socket_handle.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cadra::preview {

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int SocketHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void SocketHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

Result<SocketHandle> duplicate(const SocketHandle& socket) {
  int fd = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return error(system_error_text(errno));
  return SocketHandle(fd);
}

Result<void> set_nonblocking(const SocketHandle& socket, bool nonblocking) {
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0) return error(system_error_text(errno));
  int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(socket.get(), F_SETFL, wanted) < 0) return error(system_error_text(errno));
  return {};
}

Result<size_t> send_without_waiting(const SocketHandle& socket, std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t taken = ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (taken < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return error(system_error_text(errno));
    }
    if (taken == 0) break;
    sent += static_cast<size_t>(taken);
  }
  return sent;
}

Result<void> write_all(const SocketHandle& socket, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return error(system_error_text(errno));
    }
    if (sent == 0) return error("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  return {};
}

void reset_connection(const SocketHandle& socket) {
  // With a zero linger the last close of the socket resets it rather than
  // ending it in order, whichever handle goes last.
  linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  // Dissolving the connection resets it now, while other handles are still
  // open, and wakes every call blocked on it.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (::connect(socket.get(), &unspecified, sizeof(unspecified)) == 0) return;
  // A system that will not dissolve it now resets it at the last close; the
  // read shut-down sends nothing, and wakes the reader so that its handle
  // goes.
  ::shutdown(socket.get(), SHUT_RD);
}

}  // namespace cadra::preview
