// Feeds arbitrary bytes to the media sink's request reader and target parser,
// as a local client could send them. The first byte picks the size of the
// pieces the bytes arrive in, so that lines and bodies split across reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "preview/media_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = static_cast<size_t>(data[0] % 64) + 1;
  const uint8_t* input = data + 1;
  size_t left = size - 1;
  cadra::preview::MediaRequestReader reader([&](uint8_t* buffer, size_t capacity) -> ssize_t {
    size_t take = std::min({capacity, chunk, left});
    std::memcpy(buffer, input, take);
    input += take;
    left -= take;
    return static_cast<ssize_t>(take);
  });
  while (auto request = reader.next()) {
    if (request->method == cadra::preview::MediaRequest::Method::post) {
      cadra::preview::parse_media_target(request->target);
    }
  }
  return 0;
}
