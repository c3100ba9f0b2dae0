#include "host/bridge/object_filler.h"

#include <algorithm>
#include <utility>

#include "util/keyed_string_hash.h"

namespace cadra::host::bridge {

using json = nlohmann::ordered_json;

ObjectFiller::ObjectFiller(json& object) : entries_(object.get_ref<json::object_t&>()) {}

json& ObjectFiller::slot(std::string&& key) {
  if (!index_ && entries_.size() < kScannedKeys) {
    for (auto& entry : entries_) {
      if (entry.first == key) return entry.second;
    }
    entries_.emplace_back(std::move(key), nullptr);
    return entries_.back().second;
  }
  // The page chooses the keys: a hash it could predict would let it put
  // them all in one bucket, and every lookup would walk them all.
  const KeyedStringHash hash;
  if (!index_) {
    index_ = std::make_unique<Index>(entries_.size() * 2, Hash{}, Same{&entries_});
    for (size_t at = 0; at < entries_.size(); ++at) index_->insert({at, hash(entries_[at].first)});
  }
  const size_t key_hash = hash(key);
  entries_.emplace_back(std::move(key), nullptr);
  auto [found, added] = index_->insert({entries_.size() - 1, key_hash});
  if (added) return entries_.back().second;
  entries_.pop_back();
  return entries_[found->at].second;
}

size_t ObjectFiller::longest_bucket_for_test() const {
  size_t longest = 0;
  if (index_) {
    for (size_t bucket = 0; bucket < index_->bucket_count(); ++bucket) {
      longest = std::max(longest, index_->bucket_size(bucket));
    }
  }
  return longest;
}

}  // namespace cadra::host::bridge
