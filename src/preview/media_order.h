#pragma once
// The reorder state of the media pieces of one preview connection. Pieces are
// numbered from 0 per connection and may arrive in any order; each is written
// to the socket only when every piece before it has been written.
//
// Invariant after every write_media call: `pending` has no entry under
// `next_seq` (whatever became due was written). `next_seq` only grows.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace cadra::preview {

inline constexpr size_t kMaxPendingMediaPieces = 8;
inline constexpr size_t kMaxMediaPieceBytes = 262144;

struct MediaOrder {
  uint64_t next_seq = 0;
  std::map<uint64_t, std::vector<uint8_t>> pending;
};

}  // namespace cadra::preview
