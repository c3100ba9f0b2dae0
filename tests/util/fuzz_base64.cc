// Strict Base64: decoding never crashes, and whatever decodes re-encodes to
// exactly the same text (there is one spelling for every byte string).
#include <cstdlib>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = cadra::base64_decode(text);
  if (decoded && cadra::base64_encode(*decoded) != text) std::abort();
  return 0;
}
