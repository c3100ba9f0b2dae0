/*
 * Finds the extension folder from the program's own file, read through /proc/self/exe, so the
 * answer does not depend on the working folder. Two candidate folders are tried in order, and the
 * first that holds kBridgeExtensionFile wins; otherwise the error names both.
 */
#include "host/gtk/web_extension_directory.h"

#include <filesystem>
#include <system_error>

namespace cadra::host::gtk {

Result<std::string> web_extension_directory() {
  std::error_code failed;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return error("the program cannot find its own file: " + failed.message());
  std::filesystem::path folder = executable.parent_path();
  const std::filesystem::path candidates[] = {
      folder / "web-extensions",
      (folder / ".." / "lib" / "cadra" / "web-extensions").lexically_normal(),
  };
  for (const auto& candidate : candidates) {
    // An error while testing a candidate counts as not found. For example, /opt/p/bin/cadra gives
    // /opt/p/lib/cadra/web-extensions as its second candidate.
    if (std::filesystem::is_regular_file(candidate / kBridgeExtensionFile, failed)) return candidate.string();
  }
  return error(std::string("the page bridge extension ") + kBridgeExtensionFile + " is missing from " +
               candidates[0].string() + " and " + candidates[1].string());
}

}  // namespace cadra::host::gtk
