#pragma once
// The hash for tables keyed by strings that a page or the remote side
// chooses. std::hash is a fixed, public function: keys can be chosen so that
// any number of them share one value, and the table they fill becomes a
// list searched from end to end. This is SipHash-2-4 under a key drawn from
// the system's random source once per process, so that keys can be chosen
// against it only by chance.
#include <cstddef>
#include <string_view>

namespace cadra {

struct KeyedStringHash {
  size_t operator()(std::string_view text) const;
};

}  // namespace cadra
