#include "util/keyed_string_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>

#include "support/std_hash_collisions.h"

namespace cadra {
namespace {

template <class Set>
size_t longest_bucket(const Set& set) {
  size_t longest = 0;
  for (size_t bucket = 0; bucket < set.bucket_count(); ++bucket) longest = std::max(longest, set.bucket_size(bucket));
  return longest;
}

// Keys chosen against std::hash all share one of its values, and so one
// bucket of any table it indexes. Under the keyed hash they spread as any
// keys do: with as many buckets as keys, the fullest holds a handful (more
// than 16 comes about once in 10^11 draws of the process key).
TEST(KeyedStringHash, SpreadsKeysChosenToShareOneStdHash) {
  const auto keys = test::keys_sharing_one_std_hash(2000);
  const size_t shared = std::hash<std::string_view>{}(keys.front());
  for (const std::string& key : keys) ASSERT_EQ(std::hash<std::string_view>{}(key), shared) << key;

  std::unordered_set<std::string> fixed(keys.begin(), keys.end());
  ASSERT_EQ(fixed.size(), keys.size());
  EXPECT_EQ(longest_bucket(fixed), keys.size());

  std::unordered_set<std::string, KeyedStringHash> keyed(keys.begin(), keys.end());
  EXPECT_EQ(keyed.size(), keys.size());
  EXPECT_LE(longest_bucket(keyed), 16u);
}

}  // namespace
}  // namespace cadra
