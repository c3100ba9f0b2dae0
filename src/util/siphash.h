#pragma once
// SipHash-2-4 (Aumasson and Bernstein, 2012): a 64-bit hash of any bytes
// under a 128-bit secret key. Whoever does not know the key cannot choose
// inputs that share a hash other than by trying, which makes it the hash for
// tables whose keys come from outside.
#include <array>
#include <cstdint>
#include <string_view>

namespace cadra {

using SipHashKey = std::array<uint8_t, 16>;

uint64_t siphash_2_4(const SipHashKey& key, std::string_view bytes);

}  // namespace cadra
