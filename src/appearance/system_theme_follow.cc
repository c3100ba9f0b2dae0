/*
 * Resolves a "system" preference to a concrete light or dark appearance and keeps it in step with
 * the desktop. follow_system_theme copies the stored value and resolves it with the lock released.
 * It then stores the result only if nothing changed meanwhile, and applies and announces it
 * outside the lock.
 */
#include "appearance/system_theme_follow.h"

#include <mutex>

#include "appearance/apply_appearance.h"
#include "appearance/stored_appearance.h"

namespace cadra::appearance {

void resolve_system_preference(host::Host& host, Appearance& appearance) {
  if (appearance.preference != "system") return;
  std::vector<std::string> windows = host.window_labels();
  if (windows.empty()) return;
  auto theme = host.window_system_theme(windows.front());
  // Both the host's answer and the theme inside it must be present; otherwise nothing changes.
  if (!theme || !*theme) return;
  const bool light = **theme == host::Theme::light;
  const std::string mode = light ? "light" : "dark";
  // When the mode already matches, the colours stay as they are, so palette colours are written
  // only on a switch.
  if (mode == appearance.mode) return;
  const Palette& palette = light ? LIGHT_PALETTE : DARK_PALETTE;
  appearance.mode = mode;
  appearance.canvas = palette.canvas;
  appearance.surface = palette.surface;
  appearance.strip = palette.strip;
}

void follow_system_theme(host::Host& host, const host::StateStore& store) {
  auto stored = CADRA_STATE(store, StoredAppearance);
  const Appearance before = current_appearance(store);
  if (before.preference != "system") return;
  // The host is asked with the lock released, as everywhere.
  Appearance resolved = before;
  resolve_system_preference(host, resolved);
  {
    std::lock_guard lock(stored->mutex);
    // A page's appearance_set in between wins; it holds the newer choice.
    if (stored->value != before) return;
    stored->value = resolved;
  }
  apply_appearance(host, resolved);
  // Pages are told only when the mode flipped; a failed emit is ignored here.
  if (resolved.mode != before.mode) (void)emit_theme(host, resolved.preference);
}

}  // namespace cadra::appearance
