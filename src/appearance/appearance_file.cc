/*
 * Locates, reads and writes the appearance file. Reading takes the whole file and hands its text
 * to deserialize_appearance_text. Writing serializes the record, then writes it to a unique
 * temporary file in the target folder. That file is synced and closed, then renamed over the real
 * one.
 */
#include "appearance/appearance_file.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "appearance/appearance_reader.h"

namespace cadra::appearance {

namespace {

constexpr const char* file_name = "appearance.json";

// Loops because write may take only part of the text, and retries when a signal interrupts it.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> default_appearance_folder() {
  const char* config = g_get_user_config_dir();
  if (!config || !*config) return std::nullopt;
  return std::filesystem::path(config) / "com.velquor.app";
}

std::optional<Appearance> read_appearance_file(const std::filesystem::path& folder) {
  std::ifstream in(folder / file_name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; only a read error sets bad.
  if (in.bad()) return std::nullopt;
  auto appearance = deserialize_appearance_text(text);
  if (!appearance) return std::nullopt;
  return std::move(*appearance);
}

bool write_appearance_file(const std::filesystem::path& folder, const Appearance& appearance) {
  std::error_code failure;
  std::filesystem::create_directories(folder, failure);
  if (failure) return false;

  std::string text;
  serialize_appearance(appearance, text);

  // The name starts with a dot so the file is hidden. mkstemp replaces the six X's in place, which
  // is why it gets the buffer of a non-const string.
  std::string temporary = (folder / (std::string(".") + file_name + ".XXXXXX")).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  // mkstemp makes the file private to the user; give it the permissions an
  // ordinary configuration file has.
  ::fchmod(fd, 0644);
  bool written = write_all(fd, text) && ::fsync(fd) == 0;
  // Close is called first so it runs even after a failed write, and its failure also counts.
  written = ::close(fd) == 0 && written;
  // The rename stays within one folder, so the old file is replaced in one step.
  if (written) written = ::rename(temporary.c_str(), (folder / file_name).c_str()) == 0;
  // After any failure the temporary file is removed and the old file is left as it was.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace cadra::appearance
