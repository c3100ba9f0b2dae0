/*
 * Keeps the unsent tail of a page write ahead of all other bytes: every send goes through
 * finish_unsent first. When another writer sends the tail, its outcome is stored until the page
 * write that left the tail takes it.
 */
#include "preview/connection_writer.h"

#include <utility>

namespace cadra::preview {

Result<void> finish_unsent(ConnectionWriter& writer) {
  if (writer.unsent.empty()) return {};
  writer.unsent_outcome = write_all(writer.socket, writer.unsent);
  // A tail that failed is used up like any failed write.
  writer.unsent.clear();
  return writer.unsent_outcome;
}

Result<void> write_in_turn(ConnectionWriter& writer, std::span<const uint8_t> bytes) {
  if (auto tail = finish_unsent(writer); !tail.ok()) return tail;
  return write_all(writer.socket, bytes);
}

Result<void> take_unsent_outcome(ConnectionWriter& writer) {
  // Taking the stored outcome resets it to success, so each outcome is reported only once.
  Result<void> sent = writer.unsent.empty() ? writer.unsent_outcome : finish_unsent(writer);
  writer.unsent_outcome = {};
  return sent;
}

}  // namespace cadra::preview
