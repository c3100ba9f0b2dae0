#pragma once
// Keys that all share one std::hash<std::string_view> value, as a page could
// choose them. libstdc++ hashes a string with a fixed public function of a
// fixed seed (a 64-bit MurmurHash2 variant): every step of it for a whole
// 8-byte block can be undone, so for 16-byte keys the second block that
// brings any first block to one chosen state can be solved for. Keys whose
// solved block is printable (and needs no escape in JSON) are kept.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cadra::test {

// For 64-bit size_t, whose hash this inverts.
inline std::vector<std::string> keys_sharing_one_std_hash(size_t count) {
  static_assert(sizeof(size_t) == 8);
  constexpr uint64_t kSeed = 0xc70f6907;
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995;
  // kMul's inverse modulo 2^64, by Newton's iteration.
  constexpr uint64_t kMulInverse = [] {
    uint64_t inverse = kMul;
    for (int step = 0; step < 5; ++step) inverse *= 2 - kMul * inverse;
    return inverse;
  }();
  static_assert(kMul * kMulInverse == 1);
  // Undoes itself: the shift is more than half the width.
  auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };
  auto mix_block = [&](uint64_t block) { return shift_mix(block * kMul) * kMul; };
  auto unmix_block = [&](uint64_t mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; };
  // Whether all eight bytes are printable ASCII other than '"' and '\\',
  // tested on the whole word at once (most candidates fail).
  auto printable = [](uint64_t block) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    auto has_zero_byte = [&](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    const bool below_space = ((block - 0x20 * kOnes) & ~block & kHighs) != 0;
    const bool above_tilde = (((block + (127 - 0x7e) * kOnes) | block) & kHighs) != 0;
    return !below_space && !above_tilde && !has_zero_byte(block ^ ('"' * kOnes)) &&
           !has_zero_byte(block ^ ('\\' * kOnes));
  };

  // The state after both blocks, the same for every key.
  constexpr uint64_t kTarget = 0x5eed5eed5eed5eed;
  const uint64_t start = kSeed ^ (16 * kMul);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (uint64_t counter = 0; keys.size() < count; ++counter) {
    // A printable first block: the counter in the digits of base64url.
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
    uint64_t first = 0;
    for (int at = 0; at < 8; ++at) first |= uint64_t(uint8_t(kDigits[(counter >> (6 * at)) & 63])) << (8 * at);
    const uint64_t after_first = (start ^ mix_block(first)) * kMul;
    const uint64_t second = unmix_block(after_first ^ (kTarget * kMulInverse));
    if (!printable(second)) continue;
    std::string& key = keys.emplace_back(16, '\0');
    std::memcpy(key.data(), &first, 8);
    std::memcpy(key.data() + 8, &second, 8);
  }
  return keys;
}

}  // namespace cadra::test
