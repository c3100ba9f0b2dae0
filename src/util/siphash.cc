/*
 * Computes SipHash-2-4: the key becomes four 64-bit state words, each 8-byte word of input is
 * absorbed little-endian, and the leftover bytes plus the length form one final word before the
 * finishing rounds.
 */
#include "util/siphash.h"

#include <bit>
#include <cstring>

namespace cadra {
namespace {

// memcpy reads from any alignment, and the swap on big-endian hosts gives the same hash on either
// byte order.
uint64_t load_little_endian(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // Two rounds per absorbed word are the "2" of 2-4.
  void absorb(uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

uint64_t siphash_2_4(const SipHashKey& key, std::string_view bytes) {
  const uint64_t k0 = load_little_endian(reinterpret_cast<const char*>(key.data()));
  const uint64_t k1 = load_little_endian(reinterpret_cast<const char*>(key.data()) + 8);
  State state{k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573};

  const size_t whole_words = bytes.size() / 8;
  for (size_t at = 0; at < whole_words; ++at) state.absorb(load_little_endian(bytes.data() + 8 * at));

  // The last word: the bytes left over, and the length modulo 256 in its
  // top byte.
  uint64_t last = uint64_t(bytes.size() & 0xff) << 56;
  // With 11 input bytes, one whole word is absorbed above; bytes 8 to 10 land here in the low
  // three bytes, and 11 sits in the top byte.
  for (size_t at = 8 * whole_words; at < bytes.size(); ++at) {
    last |= uint64_t(static_cast<uint8_t>(bytes[at])) << (8 * (at % 8));
  }
  state.absorb(last);

  // The four rounds after this are the "4" of 2-4.
  state.v2 ^= 0xff;
  for (int at = 0; at < 4; ++at) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace cadra
