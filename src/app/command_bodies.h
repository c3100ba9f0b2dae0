#pragma once
// The bodies of the application's commands that live in other modules (tabs,
// windows, appearance, preview, media), bound by start-up. Each receives the
// call's origin and its decoded arguments, in the order the dispatcher takes
// them, and answers a JSON value or a rejection text. The application handle
// and the shared preview state ("manager") are captured by the bound
// function, since they never fail to be had.
//
// An unbound body answers "Command <name> is not available in this build".
// Bodies of inline commands run on the delivering (main) thread and must be
// short; bodies of task commands run on worker threads and must not wait on
// anything outside the program; bodies of blocking commands run on the
// blocking pool and may wait on sockets. An asynchronous body returns at once
// and answers later, exactly once, from any thread.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/argument_decoder.h"
#include "app/command_call.h"
#include "util/result.h"

namespace cadra::app {

template <class... Args>
using CommandBody = std::function<Result<nlohmann::ordered_json>(const CallOrigin& origin, Args... args)>;

using LaterAnswer = std::function<void(Result<nlohmann::ordered_json>)>;
template <class... Args>
using AsyncCommandBody = std::function<void(const CallOrigin& origin, Args... args, LaterAnswer answer)>;

struct CommandBodies {
  // Tabs and windows.
  CommandBody<> macos_tabs_state;
  CommandBody<> macos_tabs_new;
  CommandBody<std::string /*id*/> macos_tabs_select;
  CommandBody<int32_t /*index*/> macos_tabs_select_index;
  CommandBody<int32_t /*delta*/> macos_tabs_step;
  CommandBody<std::string /*id*/, uint64_t /*index*/> macos_tabs_move;
  CommandBody<std::optional<std::string> /*id*/> macos_tabs_close;
  CommandBody<std::string /*title*/> macos_tabs_set_title;
  CommandBody<std::string /*session*/> macos_tabs_set_session;
  CommandBody<std::string /*session*/, nlohmann::ordered_json /*target*/> macos_tabs_open_session;
  CommandBody<> macos_tabs_new_window;

  // Appearance. The argument is handed over as sent once `read_appearance`
  // accepts it; the reader's failure text becomes the argument error.
  ValueReader read_appearance;
  CommandBody<nlohmann::ordered_json /*appearance*/> appearance_set;

  // Preview and media.
  CommandBody<std::string /*tunnelId*/, uint16_t /*preferredPort*/, std::optional<std::string> /*mode*/> preview_start;
  CommandBody<std::string /*tunnelId*/> preview_stop;
  CommandBody<> preview_reset;
  AsyncCommandBody<std::string /*streamId*/, std::string /*data*/> preview_write;
  CommandBody<std::string /*streamId*/, uint64_t /*bytes*/> preview_credit;
  CommandBody<std::string /*streamId*/> preview_shutdown_write;
  CommandBody<std::string /*streamId*/, bool /*reset*/> preview_close_socket;
  // Receives the whole payload: the piece is the raw body, its stream and
  // sequence number are request headers, and the body checks all three.
  CommandBody<CallPayload /*payload*/> media_write;
  CommandBody<> media_sink;
};

}  // namespace cadra::app
