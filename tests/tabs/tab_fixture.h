#pragma once
// A fake host with the window `main` made a tabbed window, the stored
// appearance, a registry of its own, and a record of the preview resets and
// caption installations the tab code asks for.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appearance/stored_appearance.h"
#include "support/fake_host.h"
#include "tabs/tab_commands.h"
#include "tabs/tabbed_window.h"

namespace cadra::tabs {

class Recorder {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;  // guards entries_
  std::vector<std::string> entries_;
};

template <class Host = testing::FakeHost>
class TabFixtureOf : public ::testing::Test {
 protected:
  void SetUp() override {
    store.place(std::make_shared<appearance::StoredAppearance>(appearance::DEFAULT_APPEARANCE, std::nullopt));
    host.add_window("main", {1200, 800}, 1.5);
    ASSERT_TRUE(install_tab_strip(context, "main", "main").ok());
  }

  // The tabs of a window, left to right, and its selected tab, as its strip
  // asks for them.
  std::vector<std::string> tabs(const std::string& window = "main") {
    auto state = macos_tabs_state(context, strip_label(window));
    std::vector<std::string> labels;
    if (!state) return labels;
    for (auto& tab : (*state)["tabs"]) labels.push_back(tab["id"]);
    return labels;
  }
  std::string selected(const std::string& window = "main") {
    auto state = macos_tabs_state(context, strip_label(window));
    return state ? (*state)["selected"].get<std::string>() : "";
  }
  // Opens n tabs in main and answers their labels.
  std::vector<std::string> open_tabs(int n) {
    std::vector<std::string> opened;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(macos_tabs_new(context, "tab-strip-main").ok());
      opened.push_back(selected());
    }
    return opened;
  }
  // The snapshots main's strip received, as compact JSON text.
  std::vector<std::string> snapshots(const std::string& window = "main") {
    std::vector<std::string> sent;
    for (auto& event : host.emitted())
      if (event.event == "macos-tabs" && event.target == strip_label(window)) sent.push_back(event.payload.dump());
    return sent;
  }
  size_t snapshot_count() { return snapshots().size(); }
  bool visible(const std::string& webview) {
    return host.with_webview(webview, [](auto& v) { return v.visible; });
  }

  Host host;
  host::StateStore store;
  TabRegistry registry;
  Recorder resets;
  Recorder captions;
  TabContext context{host, store, registry, [this](const std::string& label) { resets.add(label); },
                     [this](const std::string& window) { captions.add(window); }};
};

using TabFixture = TabFixtureOf<>;

}  // namespace cadra::tabs
