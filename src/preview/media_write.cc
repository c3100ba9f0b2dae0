/*
 * Writes media pieces into a PreviewSocket in seq order. write_media stores a piece in media_order
 * under its lock, then writes every consecutive piece from next_seq onward, taking the writer lock
 * for one piece at a time.
 */
#include "preview/media_write.h"

#include <utility>

namespace cadra::preview {

Result<void> write_media(PreviewSocket& socket, uint64_t seq, std::vector<uint8_t> bytes) {
  auto order = socket.media_order.lock();
  if (!order) return error("Preview writer unavailable");
  if (seq < (*order)->next_seq || (*order)->pending.size() >= kMaxPendingMediaPieces) {
    return error("Invalid media write");
  }
  (*order)->pending.insert_or_assign(seq, std::move(bytes));

  while (true) {
    // For example, with next_seq 2 and pieces 3 and 4 pending, piece 2 writes 2, 3 and 4 and
    // leaves next_seq at 5.
    auto due = (*order)->pending.find((*order)->next_seq);
    if (due == (*order)->pending.end()) break;
    std::vector<uint8_t> piece = std::move(due->second);
    (*order)->pending.erase(due);
    ++(*order)->next_seq;

    auto writer = socket.writer.lock();
    if (!writer) return error("Preview writer unavailable");
    if (auto written = write_in_turn(**writer, piece); !written.ok()) return written;
  }
  return {};
}

Result<void> write_media_from_sink(const Result<std::shared_ptr<PreviewSocket>>& found, uint64_t seq,
                                   std::vector<uint8_t> bytes) {
  if (!found.ok()) return error(found.error());
  return write_media(**found, seq, std::move(bytes));
}

}  // namespace cadra::preview
