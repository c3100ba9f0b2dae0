#pragma once
// Fills one object of a call's value key by key, in time proportional to its
// keys whatever keys the page chose. A repeated key keeps the position it
// was first seen at and takes the later value, as nlohmann's parser has it.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace cadra::host::bridge {

class ObjectFiller {
 public:
  explicit ObjectFiller(nlohmann::ordered_json& object);

  // Where the value of `key` goes: a new entry at the end, or the entry the
  // key already has, whose value the caller replaces.
  nlohmann::ordered_json& slot(std::string&& key);

  // The most keys in one bucket of the index (0 while there is none), which
  // each lookup may compare with: tests read it for keys chosen to collide.
  size_t longest_bucket_for_test() const;

 private:
  // The entries of an ordered object: ordered_map is this vector, and its own
  // insertion looks each key up among all the earlier ones.
  using Entries = nlohmann::ordered_json::object_t::Container;

  // Small objects, the usual arguments of a command, are searched instead.
  static constexpr size_t kScannedKeys = 8;

  // An entry's position with the hash of its key, taken once: a key is
  // hashed when it arrives, not again at each rehash or bucket walk.
  struct Position {
    size_t at;
    size_t hash;
  };
  // Without a throw, the set keeps no copy of the hash beside the one here.
  struct Hash {
    size_t operator()(const Position& position) const noexcept { return position.hash; }
  };
  struct Same {
    const Entries* entries;
    bool operator()(const Position& a, const Position& b) const {
      return a.hash == b.hash && (*entries)[a.at].first == (*entries)[b.at].first;
    }
  };
  using Index = std::unordered_set<Position, Hash, Same>;

  Entries& entries_;
  std::unique_ptr<Index> index_;
};

}  // namespace cadra::host::bridge
