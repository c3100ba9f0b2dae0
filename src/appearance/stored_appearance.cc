/*
 * Copies the value while holding the record's mutex, so a concurrent replacement is never seen
 * half-written.
 */
#include "appearance/stored_appearance.h"

namespace cadra::appearance {

Appearance current_appearance(const host::StateStore& store) {
  auto stored = CADRA_STATE(store, StoredAppearance);
  std::lock_guard lock(stored->mutex);
  return stored->value;
}

}  // namespace cadra::appearance
