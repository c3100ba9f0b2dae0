// Whatever a page suggests, the file name rules must yield one plain entry of
// the Downloads folder: never a path, never "." or "..", never empty, valid
// UTF-8, and short enough for every numbered copy to stay a legal name.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "file-download/file_name.h"

namespace {

void check_single_entry(const std::string& name) {
  if (name.empty() || name == "." || name == "..") std::abort();
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) std::abort();
  const std::filesystem::path folder = "/downloads";
  if ((folder / name).parent_path() != folder) std::abort();
  if ((folder / name).lexically_normal().parent_path() != folder) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view suggested(reinterpret_cast<const char*>(data), size);
  const std::string name = cadra::file_download::sanitize_file_name(suggested);
  check_single_entry(name);
  const std::string last_copy = cadra::file_download::numbered_file_name(name, cadra::file_download::kMaxCopyNumber);
  check_single_entry(last_copy);
  if (last_copy.size() > 208) std::abort();
  return 0;
}
