#pragma once
// What the tab operations and commands work with. The program builds one
// context at start-up and keeps it for its whole life: window-event
// listeners hold copies of it.
#include <functional>
#include <string>

#include "host/host.h"
#include "host/state_store.h"
#include "tabs/tab_registry.h"

namespace cadra::tabs {

struct TabContext {
  host::Host& host;
  host::StateStore& store;  // holds the stored appearance
  TabRegistry& registry;
  // Hands the reset of every preview that the web view with this label owns
  // to the blocking pool and returns without waiting.
  std::function<void(const std::string& label)> reset_previews;
  // Gives a new window its caption buttons; reports nothing.
  std::function<void(const std::string& window)> install_caption;
};

}  // namespace cadra::tabs
