/*
 * Maps each AppCommand to its page-visible name through one table indexed by the enum value, and
 * sorts the commands into the three run kinds. A command is found by name by first switching on
 * the name's length and then comparing only the names of that length. command_name and
 * find_app_command both rely on the table order matching the enum order.
 */
#include "app/app_command.h"

#include <array>
#include <initializer_list>

namespace cadra::app {
namespace {

// Position i holds the name of the command with value i, so a new command goes into the enum and
// into this table at the same place.
constexpr std::array<std::string_view, kAppCommandCount> kNames = {
    "macos_tabs_state",        "macos_tabs_new",        "macos_tabs_select",
    "macos_tabs_select_index", "macos_tabs_step",       "macos_tabs_move",
    "macos_tabs_close",        "macos_tabs_set_title",  "macos_tabs_set_session",
    "macos_tabs_open_session", "macos_tabs_new_window", "appearance_set",
    "preview_start",           "preview_stop",          "preview_reset",
    "preview_write",           "preview_credit",        "preview_shutdown_write",
    "preview_close_socket",    "media_write",           "media_sink",
    "macos_set_zoom",          "mobile_set_zoom",       "ios_build_number",
};

// Names are compared through command_name, so the table stays the only place where a name is
// spelled out.
std::optional<AppCommand> one_of(std::string_view name, std::initializer_list<AppCommand> candidates) {
  for (AppCommand candidate : candidates) {
    if (command_name(candidate) == name) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view command_name(AppCommand command) { return kNames[static_cast<size_t>(command)]; }

CommandKind command_kind(AppCommand command) {
  switch (command) {
    case AppCommand::appearance_set:
    case AppCommand::preview_credit:
    case AppCommand::preview_shutdown_write:
    case AppCommand::preview_close_socket:
    case AppCommand::media_sink:
    case AppCommand::macos_set_zoom:
    case AppCommand::mobile_set_zoom:
    case AppCommand::ios_build_number:
    // Sends its bytes without waiting when the socket takes them, else
    // queues them behind the connection's earlier writes; answers once they
    // are sent.
    case AppCommand::preview_write:
      return CommandKind::inline_call;
    case AppCommand::preview_start:
    case AppCommand::preview_stop:
    case AppCommand::preview_reset:
    case AppCommand::media_write:
      return CommandKind::blocking;
    // The commands that reach this case are the eleven macos_tabs_ commands; a new command that is
    // not listed above runs as a task.
    default:
      return CommandKind::task;
  }
}

std::optional<AppCommand> find_app_command(std::string_view name) {
  using enum AppCommand;
  // Each case lists every command whose name has that length, so "preview_write" (13 bytes) is
  // compared with three names at most. A new command must be added under its name's length, or it
  // is never found.
  switch (name.size()) {
    case 10:
      return one_of(name, {media_sink});
    case 11:
      return one_of(name, {media_write});
    case 12:
      return one_of(name, {preview_stop});
    case 13:
      return one_of(name, {preview_start, preview_reset, preview_write});
    case 14:
      return one_of(name, {macos_tabs_new, appearance_set, preview_credit, macos_set_zoom});
    case 15:
      return one_of(name, {macos_tabs_step, macos_tabs_move, mobile_set_zoom});
    case 16:
      return one_of(name, {macos_tabs_state, macos_tabs_close, ios_build_number});
    case 17:
      return one_of(name, {macos_tabs_select});
    case 20:
      return one_of(name, {macos_tabs_set_title, preview_close_socket});
    case 21:
      return one_of(name, {macos_tabs_new_window});
    case 22:
      return one_of(name, {macos_tabs_set_session, preview_shutdown_write});
    case 23:
      return one_of(name, {macos_tabs_select_index, macos_tabs_open_session});
    default:
      return std::nullopt;
  }
}

}  // namespace cadra::app
