#pragma once
// The write side of one local connection, kept behind PreviewSocket::writer.
//
// A page write first tries to go out on the thread that received it, without
// waiting; when the client's socket takes only part of it, the rest is kept
// here as the unsent tail. Whoever takes the writer lock next (the page
// write's own queued task, a media piece, the write shut-down) sends that
// tail before anything else, so no other bytes ever land inside one write.
// All functions here expect the writer lock to be held.
#include <cstdint>
#include <span>
#include <vector>

#include "preview/socket_handle.h"
#include "util/result.h"

namespace cadra::preview {

struct ConnectionWriter {
  explicit ConnectionWriter(SocketHandle socket) : socket(std::move(socket)) {}

  SocketHandle socket;
  // The tail of a page write that went out in part, oldest bytes first.
  std::vector<uint8_t> unsent;
  // How sending the last tail ended, kept for the page write it belongs to
  // when another writer sent it.
  Result<void> unsent_outcome;
};

// Sends the unsent tail, blocking, and answers how that went; with no tail
// there is nothing to send and the answer is success.
Result<void> finish_unsent(ConnectionWriter& writer);

// Writes `bytes` after the unsent tail, blocking.
Result<void> write_in_turn(ConnectionWriter& writer, std::span<const uint8_t> bytes);

// For the page write that left a tail: sends the tail if no one has yet and
// answers how sending it ended.
Result<void> take_unsent_outcome(ConnectionWriter& writer);

}  // namespace cadra::preview
