/*
 * Checks the plugin set that app_plugins builds: the plugin names in order, which plugins carry an
 * init script, and that none of them has a handler. Checks that PluginRegistry runs setup steps in
 * the order plugins were added, passes over null steps, and stops at the first failure, whose
 * message becomes the result. Also checks that adding a reserved name ends the process.
 */
#include "app/plugin_registry.h"

#include <gtest/gtest.h>

#include "app/app_plugins.h"
#include "app/opener_link_script.h"

namespace cadra::app {
namespace {

TEST(AppPlugins, FivePluginsInRegistrationOrder) {
  auto registry = app_plugins({});
  std::vector<std::string> names;
  for (const auto& plugin : registry.plugins()) names.push_back(plugin.name);
  // The expected vector fixes the registration order, so reordering app_plugins breaks this test.
  EXPECT_EQ(names, (std::vector<std::string>{"opener", "in-app-browser", "file-download", "preview-webview",
                                             "browser-frame"}));
}

TEST(AppPlugins, OpenerScriptForTopDocumentsAndFrameScriptForEveryFrame) {
  // Only the frame script is set here; the opener's script comes from kOpenerLinkScript whatever
  // is passed.
  auto registry = app_plugins({.browser_frame_script = "/* frame script */"});
  const Plugin* opener = registry.find("opener");
  ASSERT_TRUE(opener && opener->init_script);
  EXPECT_EQ(opener->init_script->source, kOpenerLinkScript);
  EXPECT_TRUE(opener->init_script->top_document_only);
  // The opener script must call the opener plugin's open_url command, which the substring check
  // confirms.
  EXPECT_NE(kOpenerLinkScript.find("plugin:opener|open_url"), std::string_view::npos);

  const Plugin* frame = registry.find("browser-frame");
  ASSERT_TRUE(frame && frame->init_script);
  EXPECT_EQ(frame->init_script->source, "/* frame script */");
  EXPECT_FALSE(frame->init_script->top_document_only);

  for (const char* name : {"in-app-browser", "file-download", "preview-webview"}) {
    ASSERT_TRUE(registry.find(name)) << name;
    EXPECT_FALSE(registry.find(name)->init_script) << name;
  }
  // When no frame script is given, browser-frame gets no init script at all rather than an empty
  // one.
  EXPECT_FALSE(app_plugins({}).find("browser-frame")->init_script);
}

TEST(AppPlugins, PluginsWithoutCommandsHaveNoHandler) {
  auto registry = app_plugins({});
  for (const char* name : {"opener", "in-app-browser", "file-download", "preview-webview", "browser-frame"}) {
    EXPECT_FALSE(registry.find(name)->handler) << name;
  }
  // find returns nullptr for a name that was never registered.
  EXPECT_EQ(registry.find("log"), nullptr);
}

TEST(PluginRegistry, SetupStepsRunInOrderAndTheFirstFailureEndsTheRun) {
  std::vector<std::string> ran;
  auto step = [&ran](std::string name, bool succeeds) {
    return [&ran, name, succeeds]() -> Result<void> {
      ran.push_back(name);
      if (!succeeds) return error(name + " has no state");
      return {};
    };
  };
  PluginRegistry registry;
  registry.add(Plugin{"one", nullptr, step("one", true), std::nullopt});
  // "none" has a null setup step, and it must neither stop nor fail the run.
  registry.add(Plugin{"none", nullptr, nullptr, std::nullopt});
  registry.add(Plugin{"two", nullptr, step("two", false), std::nullopt});
  registry.add(Plugin{"three", nullptr, step("three", true), std::nullopt});
  auto result = registry.run_setup_steps();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "two has no state");
  // "three" never runs because the run ends at the failing "two".
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
}

TEST(PluginRegistryDeathTest, ReservedNamesAreAFatalStop) {
  // Both "core" and kFrameworkName are refused, and the death message must begin with "valid
  // plugin".
  EXPECT_DEATH(PluginRegistry().add(Plugin{"core", nullptr, nullptr, std::nullopt}), "^valid plugin");
  EXPECT_DEATH(PluginRegistry().add(Plugin{std::string(kFrameworkName), nullptr, nullptr, std::nullopt}),
               "^valid plugin");
}

}  // namespace
}  // namespace cadra::app
