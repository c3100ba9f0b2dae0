#pragma once
// The file "appearance.json" in the user's configuration folder for the
// application's identifier.
#include <filesystem>
#include <optional>

#include "appearance/appearance.h"

namespace cadra::appearance {

// The user's configuration folder + "/com.velquor.app"; none when the
// system gives no configuration folder.
std::optional<std::filesystem::path> default_appearance_folder();

// The appearance read from the file in `folder`, as written (not validated);
// none when the file cannot be read or does not hold an appearance. The file
// is never changed here.
std::optional<Appearance> read_appearance_file(const std::filesystem::path& folder);

// Creates the folder and its parents, then replaces the file's content. The
// text goes to a temporary file in the same folder that is renamed over the
// old one, so a crash or a full disk never leaves a half-written file.
// Answers whether the file now holds the appearance.
bool write_appearance_file(const std::filesystem::path& folder, const Appearance& appearance);

}  // namespace cadra::appearance
