#pragma once
// An owned socket descriptor and the few blocking operations the proxy makes
// on it. The descriptor is closed when the handle is destroyed; duplicates
// made with duplicate() refer to the same connection, so a shut-down through
// any of them affects the connection while closing one leaves the others
// usable.
//
// Writes never raise SIGPIPE: a peer that has gone is reported as the
// system's error text instead.
#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace cadra::preview {

class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle() { reset(); }
  SocketHandle(SocketHandle&& other) noexcept : fd_(other.release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The system's description of an errno value ("Connection refused").
std::string system_error_text(int error_number);

// A second descriptor of the same socket (close-on-exec).
Result<SocketHandle> duplicate(const SocketHandle& socket);

Result<void> set_nonblocking(const SocketHandle& socket, bool nonblocking);

// Sends what the socket takes at once, without waiting, even on a blocking
// socket: answers how many bytes went (0 when its buffer is full), or the
// system's error text.
Result<size_t> send_without_waiting(const SocketHandle& socket, std::span<const uint8_t> bytes);

// Writes every byte, blocking: partial sends go on with the rest, interrupted
// calls are repeated, and a send that takes no byte at all is an error.
Result<void> write_all(const SocketHandle& socket, std::span<const uint8_t> bytes);

// Ends a connected TCP socket with a reset instead of an end of data: the
// peer's reads fail with "Connection reset by peer", bytes not yet sent are
// dropped, and reads and writes blocked on any handle of the socket return
// with an error. Nothing is sent in order first, so the peer never mistakes
// what it got for the whole.
void reset_connection(const SocketHandle& socket);

}  // namespace cadra::preview
