#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH with optional
// pre-release and build parts. Malformed text is refused, never guessed at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cadra {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // empty when absent
  std::string build;        // empty when absent
  bool operator==(const SemVer&) const = default;
};

std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace cadra
