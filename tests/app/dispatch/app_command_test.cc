/*
 * Checks the command table: each value from 0 up to kAppCommandCount must round-trip through
 * command_name and find_app_command, lookup must match names byte for byte, and command_kind must
 * put exactly the listed names in the inline and blocking groups.
 */
#include "app/app_command.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cadra::app {
namespace {

TEST(AppCommand, EveryCommandIsFoundByItsExactName) {
  // A set keeps one copy of each name, so its final size of 24 counts distinct names.
  std::set<std::string_view> names;
  for (int i = 0; i < kAppCommandCount; ++i) {
    auto command = static_cast<AppCommand>(i);
    auto name = command_name(command);
    names.insert(name);
    EXPECT_GE(name.size(), 10u);
    EXPECT_LE(name.size(), 23u);
    EXPECT_EQ(find_app_command(name), command) << name;
  }
  EXPECT_EQ(names.size(), 24u);
}

TEST(AppCommand, NearMissesAreNotTaken) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL in "media_sink\0"s, an 11-character string, so this case shows that
  // lookup compares the whole length, not a C string.
  for (std::string name :
       {"Macos_tabs_new"s, "macos_tabs_new "s, " macos_tabs_new"s, "macos_tabs"s, "MEDIA_SINK"s, "media_sinK"s,
        "media_sink\0"s, "macos_tabs_select_indexx"s, ""s, "plugin:opener|open_url"s, "preview_stark"s}) {
    EXPECT_EQ(find_app_command(name), std::nullopt) << name;
  }
}

TEST(AppCommand, ShortCommandsRunInlineWaitingOnesOnTheBlockingPoolAndTheRestAsTasks) {
  std::set<std::string_view> inline_commands;
  std::set<std::string_view> blocking_commands;
  // Commands in neither set run as tasks; both sets are compared whole, so a new command of either
  // kind must be listed here.
  for (int i = 0; i < kAppCommandCount; ++i) {
    auto command = static_cast<AppCommand>(i);
    if (command_kind(command) == CommandKind::inline_call) inline_commands.insert(command_name(command));
    if (command_kind(command) == CommandKind::blocking) blocking_commands.insert(command_name(command));
  }
  EXPECT_EQ(inline_commands,
            (std::set<std::string_view>{"appearance_set", "media_sink", "preview_credit", "preview_shutdown_write",
                                        "preview_close_socket", "preview_write", "macos_set_zoom", "mobile_set_zoom",
                                        "ios_build_number"}));
  EXPECT_EQ(blocking_commands,
            (std::set<std::string_view>{"preview_start", "preview_stop", "preview_reset", "media_write"}));
}

}  // namespace
}  // namespace cadra::app
