#pragma once
// Reads chosen string members of a JSON object where its text lies, without
// building the value. A file that a page saves arrives as one JSON text of
// hundreds of megabytes whose Base64 string is most of it: parsing it into a
// JSON value would hold that string two or three times over.
//
// The whole text is checked, and it is accepted exactly when nlohmann::json
// accepts it: the same grammar, strict UTF-8, paired surrogate escapes, a
// leading byte order mark, no comments, a NUL byte after the value taken as
// the end of the text, and numbers that overflow a double refused. Nesting
// may go as deep as the text allows.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cadra {

struct JsonStringMember {
  enum class Kind { absent, string, other };
  Kind kind = Kind::absent;  // other: present, but not a string
  // A string's characters between its quotes, escapes as written.
  std::string_view raw;
  bool escaped = false;  // `raw` holds at least one escape
};

// For each of `keys`, the last member of that name of the text's top-level
// object (keys compared after their escapes are resolved); all are absent
// when the value is not an object. Nothing when the text is not JSON.
std::optional<std::vector<JsonStringMember>> find_json_string_members(std::string_view text,
                                                                      std::span<const std::string_view> keys);

// The characters of a member with its escapes resolved, in UTF-8. `raw`
// must come from find_json_string_members.
std::string unescape_json_string(std::string_view raw);

}  // namespace cadra
