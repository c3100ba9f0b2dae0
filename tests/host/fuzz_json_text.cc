// The call parser against nlohmann's own parser on any text: both accept the
// same texts, and give the same value, kinds of numbers included (but for
// -0, which the call parser gives as an unsigned 0), up to the nesting a call
// may carry. A text is tried whole, and again behind an integer simdjson does
// not take, so that both of the call parser's readers see every input.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/bridge/json_text.h"

using namespace cadra::host::bridge;
using json = nlohmann::ordered_json;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// The value's kinds in order, with every integer 0 as one kind.
std::string kinds_of(const json& root) {
  std::string out;
  std::vector<const json*> left{&root};
  while (!left.empty()) {
    const json* value = left.back();
    left.pop_back();
    bool zero = value->is_number_integer() && value->get<int64_t>() == 0;
    out += zero ? 'z' : char('a' + static_cast<int>(value->type()));
    if (value->is_structured()) {
      for (const auto& child : *value) left.push_back(&child);
    }
  }
  return out;
}

size_t depth_of(const json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> left{{&root, 0}};
  while (!left.empty()) {
    auto [value, depth] = left.back();
    left.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) left.push_back({&child, depth + 1});
  }
  return deepest;
}

void compare(const std::string& text) {
  json expected = json::parse(text, nullptr, false);
  auto parsed = parse_json_text(text);
  // Nesting past the call's limit is refused, whether the text is JSON or not.
  if (!parsed && parsed.refusal == JsonRefusal::too_deep) {
    check(expected.is_discarded() || depth_of(expected) > kMaxJsonDepth);
    return;
  }
  check(bool(parsed) == !expected.is_discarded());
  if (!parsed) {
    check(parsed.refusal == JsonRefusal::not_json);
    return;
  }
  check(parsed.value->dump() == expected.dump());
  check(kinds_of(*parsed.value) == kinds_of(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  compare(text);
  // simdjson refuses an integer over 64 bits, and the event parser reads
  // the whole text instead.
  compare("[18446744073709551616," + text + "]");
  return 0;
}
