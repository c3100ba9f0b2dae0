// The UUID parser never crashes, and an accepted id always re-parses from its
// canonical forms to the same bytes.
#include <cstdlib>
#include <string_view>

#include "util/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uuid = cadra::parse_uuid(text);
  if (!uuid) return 0;
  if (cadra::parse_uuid(cadra::uuid_hyphenated(*uuid)) != uuid) std::abort();
  if (cadra::parse_uuid(cadra::uuid_simple(*uuid)) != uuid) std::abort();
  return 0;
}
