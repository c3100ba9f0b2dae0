/*
 * Hashes strings with SipHash-2-4 under one random 16-byte key drawn on first use.
 */
#include "util/keyed_string_hash.h"

#include "util/random.h"
#include "util/siphash.h"

namespace cadra {

size_t KeyedStringHash::operator()(std::string_view text) const {
  static const SipHashKey process_key = random_bytes<16>();
  return siphash_2_4(process_key, text);
}

}  // namespace cadra
