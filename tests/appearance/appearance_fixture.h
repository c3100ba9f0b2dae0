/*
 * SetUp makes a unique temporary root with mkdtemp, points folder at a config path beneath it that
 * does not yet exist, and adds the window to the fake host; TearDown removes the whole root. Tests
 * reach the file through file(). setup() calls setup_app with hooks that only record each caption
 * and strip installation in installed.
 */
#pragma once
// A real folder for "appearance.json", a fake host with the window `main`,
// and a state store, for the tests of loading, saving and applying.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "appearance/setup_app.h"
#include "support/fake_host.h"

namespace cadra::appearance {

class AppearanceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the path of the created
    // directory; the six X's must stay at the end.
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "appearance-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    folder = root / "config" / "com.velquor.app";
    host.add_window("main");
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::filesystem::path file() const { return folder / "appearance.json"; }

  void write_file(const std::string& text) {
    // The folder is created here because SetUp leaves it absent, which lets tests check that
    // nothing was written.
    std::filesystem::create_directories(folder);
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    // Only direct entries are listed; tests use this to see that no temporary file is left beside
    // appearance.json.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }

  // Runs the setup hook, recording the caption and strip installations.
  Result<void> setup(Result<void> strip_result = {}) {
    AppSetupHooks hooks{[this](const std::string& window) { installed.push_back("caption " + window); },
                        [this, strip_result](const std::string& window, const std::string& webview) {
                          installed.push_back("strip " + window + " " + webview);
                          return strip_result;
                        }};
    return setup_app(host, store, folder, hooks);
  }

  std::filesystem::path root;
  std::filesystem::path folder;
  testing::FakeHost host;
  host::StateStore store;
  std::vector<std::string> installed;
};

}  // namespace cadra::appearance
