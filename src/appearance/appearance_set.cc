#include "appearance/appearance_set.h"

#include "appearance/appearance_file.h"
#include "appearance/apply_appearance.h"
#include "appearance/stored_appearance.h"

namespace cadra::appearance {

Result<nlohmann::ordered_json> appearance_set(host::Host& host, host::StateStore& store, const Appearance& appearance) {
  if (!validate_appearance(appearance)) return error("Invalid appearance");

  auto stored = CADRA_STATE(store, StoredAppearance);
  {
    // The lock covers the file write too, so two changes never write the
    // file out of order.
    std::lock_guard lock(stored->mutex);
    if (stored->value == appearance) return nlohmann::ordered_json();
    stored->value = appearance;
    if (stored->folder) write_appearance_file(*stored->folder, appearance);
  }

  apply_appearance(host, appearance);
  if (auto emitted = emit_theme(host, appearance.preference); !emitted) return error(emitted.error());
  return nlohmann::ordered_json();
}

}  // namespace cadra::appearance
