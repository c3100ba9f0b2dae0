#pragma once
// The state store: one shared record per type, placed at start-up and fetched
// by commands and threads. Reading a record that was never placed is a
// programming error and a fatal stop naming the type.
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "util/fatal.h"

namespace cadra::host {

class StateStore {
 public:
  // Places the record unless one of that type is already there; answers
  // whether it was placed.
  template <class T>
  bool place(std::shared_ptr<T> record) {
    std::lock_guard lock(records_mutex_);
    return records_.emplace(std::type_index(typeid(T)), std::move(record)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(records_mutex_);
    auto found = records_.find(std::type_index(typeid(T)));
    if (found == records_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  template <class T>
  std::shared_ptr<T> get(const char* type_name) const {
    auto record = try_get<T>();
    if (!record) fatal(std::string("state of type `") + type_name + "` was read before start-up placed it");
    return record;
  }

 private:
  mutable std::mutex records_mutex_;  // guards records_
  std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace cadra::host

// Fetches the record of type T, naming the type in the fatal stop.
#define CADRA_STATE(store, T) (store).get<T>(#T)
