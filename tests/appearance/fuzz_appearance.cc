// Reading the appearance file never crashes; whatever the text reader
// accepts, the reader of parsed values accepts alike (the text has no
// duplicate keys then), and a valid appearance survives writing and reading.
#include <cstdlib>
#include <string_view>

#include "appearance/appearance_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cadra::appearance;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = deserialize_appearance_text(text);
  if (!read) return 0;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  auto again = deserialize_appearance(parsed);
  if (!again || !(*again == *read)) std::abort();
  if (validate_appearance(*read)) {
    std::string written;
    serialize_appearance(*read, written);
    auto reread = deserialize_appearance_text(written);
    if (!reread || !(*reread == *read)) std::abort();
  }
  return 0;
}
