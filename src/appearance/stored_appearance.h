#pragma once
// The process's one appearance, placed in the state store by setup_app and
// replaced only by appearance_set.
//
// Lock order: `mutex` is never held together with the caption colours' lock,
// and never across a call into the host.
#include <filesystem>
#include <mutex>
#include <optional>

#include "appearance/appearance.h"
#include "host/state_store.h"

namespace cadra::appearance {

struct StoredAppearance {
  std::mutex mutex;  // guards value
  Appearance value;
  // Where "appearance.json" lives; none when the system gave no folder.
  const std::optional<std::filesystem::path> folder;

  StoredAppearance(Appearance initial, std::optional<std::filesystem::path> file_folder)
      : value(std::move(initial)), folder(std::move(file_folder)) {}
};

// A copy of the stored appearance. Reading it before setup_app placed it is
// a programming error and a fatal stop.
Appearance current_appearance(const host::StateStore& store);

}  // namespace cadra::appearance
