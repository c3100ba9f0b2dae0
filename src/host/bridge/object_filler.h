#pragma once
// Fills one object of a call's value key by key, in time proportional to its
// keys. A repeated key keeps the position it was first seen at and takes the
// later value, as nlohmann's parser has it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace cadra::host::bridge {

class ObjectFiller {
 public:
  explicit ObjectFiller(nlohmann::ordered_json& object);

  // Where the value of `key` goes: a new entry at the end, or the entry the
  // key already has, whose value the caller replaces.
  nlohmann::ordered_json& slot(std::string&& key);

 private:
  // The entries of an ordered object: ordered_map is this vector, and its own
  // insertion looks each key up among all the earlier ones.
  using Entries = nlohmann::ordered_json::object_t::Container;

  // Small objects, the usual arguments of a command, are searched instead.
  static constexpr size_t kScannedKeys = 8;

  // The index holds entry positions, hashed and compared by their keys.
  struct Hash {
    const Entries* entries;
    size_t operator()(size_t at) const { return std::hash<std::string_view>{}((*entries)[at].first); }
  };
  struct Same {
    const Entries* entries;
    bool operator()(size_t a, size_t b) const { return (*entries)[a].first == (*entries)[b].first; }
  };
  using Index = std::unordered_set<size_t, Hash, Same>;

  Entries& entries_;
  std::unique_ptr<Index> index_;
};

}  // namespace cadra::host::bridge
