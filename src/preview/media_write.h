#pragma once
// Writing media pieces into a preview connection in sequence order, whatever
// order their calls arrive in (see media_order.h).
//
// Threads: several calls for one connection may run at once on different
// threads; the socket's media_order lock serialises them, and the thread that
// holds it writes every piece that has become due, also those that other
// calls left pending. The writer lock is taken inside it for one piece at a
// time, so a preview_write can fall between two pieces but never inside one.
// Blocks on the socket: run it on the blocking pool or a sink thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "preview/preview_proxy.h"
#include "util/result.h"

namespace cadra::preview {

// Accepts the piece when seq >= next_seq and fewer than 8 pieces are pending
// ("Invalid media write" otherwise), then writes whatever has become due. A
// failed write uses up its piece's seq; later pending pieces stay pending.
Result<void> write_media(PreviewSocket& socket, uint64_t seq, std::vector<uint8_t> bytes);

// The sink's road: the lookup's error when the connection was not found (the
// bytes are dropped), else write_media.
Result<void> write_media_from_sink(const Result<std::shared_ptr<PreviewSocket>>& found, uint64_t seq,
                                   std::vector<uint8_t> bytes);

}  // namespace cadra::preview
