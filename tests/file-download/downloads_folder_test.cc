#include <glib.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "file-download/downloads_folder.h"
#include "temp_folder.h"

namespace cadra::file_download {
namespace {

// GLib reads the user directories once per process, from the configuration
// folder and home it sees first, and a reread keeps entries that went
// missing; so the test fixes both folders first and goes from no entry to one.
TEST(DownloadsFolder, ComesFromTheUserDirectoriesElseHomeElseFails) {
  testing::TempFolder home;
  const auto config = home.path() / ".config";
  std::filesystem::create_directories(config);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  std::ofstream(config / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
  g_reload_user_special_dirs_cache();

  auto folder = downloads_folder({});
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, home.path() / "Downloads");

  DownloadOptions chosen;
  chosen.folder = home.path() / "chosen";
  EXPECT_EQ(*downloads_folder(chosen), home.path() / "chosen");

  unsetenv("HOME");
  folder = downloads_folder({});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "unknown path");

  setenv("HOME", home.path().c_str(), 1);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
  g_reload_user_special_dirs_cache();
  folder = downloads_folder({});
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, home.path() / "Incoming");
}

}  // namespace
}  // namespace cadra::file_download
