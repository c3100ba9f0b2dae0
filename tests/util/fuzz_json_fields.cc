// Reading string members in place agrees with nlohmann::json: the same texts
// are JSON, and each chosen member is absent, a string with the same
// characters, or another value, as the parsed object says.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kKeys[] = {"name", "data"};
  auto members = cadra::find_json_string_members(text, kKeys);
  auto parsed = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() != !members) std::abort();
  if (!members) return 0;
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const cadra::JsonStringMember& member = (*members)[i];
    const std::string key(kKeys[i]);
    if (!parsed.is_object() || !parsed.contains(key)) {
      if (member.kind != cadra::JsonStringMember::Kind::absent) std::abort();
    } else if (parsed[key].is_string()) {
      if (member.kind != cadra::JsonStringMember::Kind::string) std::abort();
      std::string value = member.escaped ? cadra::unescape_json_string(member.raw) : std::string(member.raw);
      if (value != parsed[key].get<std::string>()) std::abort();
    } else if (member.kind != cadra::JsonStringMember::Kind::other) {
      std::abort();
    }
  }
  return 0;
}
