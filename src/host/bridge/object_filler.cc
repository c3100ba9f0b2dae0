#include "host/bridge/object_filler.h"

#include <utility>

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
  if (!index_) {
    index_ = std::make_unique<Index>(entries_.size() * 2, Hash{&entries_}, Same{&entries_});
    for (size_t at = 0; at < entries_.size(); ++at) index_->insert(at);
  }
  entries_.emplace_back(std::move(key), nullptr);
  auto [found, added] = index_->insert(entries_.size() - 1);
  if (added) return entries_.back().second;
  entries_.pop_back();
  return entries_[*found].second;
}

}  // namespace cadra::host::bridge
