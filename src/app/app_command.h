#pragma once
// The application's own commands: their exact names and how each runs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace cadra::app {

enum class AppCommand : uint8_t {
  macos_tabs_state,
  macos_tabs_new,
  macos_tabs_select,
  macos_tabs_select_index,
  macos_tabs_step,
  macos_tabs_move,
  macos_tabs_close,
  macos_tabs_set_title,
  macos_tabs_set_session,
  macos_tabs_open_session,
  macos_tabs_new_window,
  appearance_set,
  preview_start,
  preview_stop,
  preview_reset,
  preview_write,
  preview_credit,
  preview_shutdown_write,
  preview_close_socket,
  media_write,
  media_sink,
  macos_set_zoom,
  mobile_set_zoom,
  ios_build_number,
};

inline constexpr int kAppCommandCount = 24;

// Inline commands are short and run on the thread that delivers the call;
// task commands run on the worker pool; blocking commands may wait on a
// socket, a bind or a join, and run on the blocking pool, so that no number
// of them can hold every worker.
enum class CommandKind { inline_call, task, blocking };

std::string_view command_name(AppCommand command);
CommandKind command_kind(AppCommand command);

// The command with exactly this name (byte for byte, case-sensitive), or
// none. Costs a length switch and a few in-place comparisons; never
// allocates.
std::optional<AppCommand> find_app_command(std::string_view name);

}  // namespace cadra::app
