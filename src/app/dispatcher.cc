#include "app/dispatcher.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app_command.h"
#include "app/argument_decoder.h"
#include "app/json_payload.h"
#include "app/zoom_commands.h"
#include "host/bridge/bridge_wire.h"
#include "util/task_pool.h"

namespace cadra::app {
namespace {

using json = nlohmann::ordered_json;

// One argument key per value kind; `take` reads it from the payload.
struct Text {
  using Value = std::string;
  std::string_view key;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.text(key); }
};
struct OptionalText {
  using Value = std::optional<std::string>;
  std::string_view key;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.optional_text(key); }
};
struct OptionalFlag {
  using Value = bool;
  std::string_view key;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.optional_flag(key); }
};
struct Port {
  using Value = uint16_t;
  std::string_view key;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.port(key); }
};
struct Unsigned64 {
  using Value = uint64_t;
  std::string_view key;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.unsigned64(key); }
};
struct Signed32 {
  using Value = int32_t;
  std::string_view key;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.signed32(key); }
};
struct AnyJson {
  using Value = json;
  std::string_view key;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.any(key); }
};
struct ReadBy {
  using Value = json;
  std::string_view key;
  const ValueReader& reader;
  Result<Value> take(const ArgumentDecoder& decoder) const { return decoder.read_with(key, reader); }
};

// Takes the arguments in order; the first that fails ends the taking, so the
// later ones are never read.
template <class... Keys, size_t... I>
Result<std::tuple<typename Keys::Value...>> take_in_order(const ArgumentDecoder& decoder, std::index_sequence<I...>,
                                                          const Keys&... keys) {
  std::tuple<std::optional<typename Keys::Value>...> taken;
  std::string failure;
  // Unused only by commands without arguments, whose fold is empty.
  [[maybe_unused]] auto take_one = [&]<size_t Index>(std::integral_constant<size_t, Index>, const auto& key) {
    auto value = key.take(decoder);
    if (!value) {
      failure = value.error();
      return false;
    }
    std::get<Index>(taken).emplace(std::move(*value));
    return true;
  };
  if (!(take_one(std::integral_constant<size_t, I>{}, keys) && ...)) return error(std::move(failure));
  return std::tuple<typename Keys::Value...>(std::move(*std::get<I>(taken))...);
}

void answer(CommandCall& call, Result<json> result) {
  if (result) {
    call.answer.resolve(std::move(*result));
  } else {
    call.answer.reject(result.error());
  }
}

void reject_unavailable(CommandCall& call) {
  call.answer.reject("Command " + call.command + " is not available in this build");
}

// Decodes the call's arguments in order and hands them to `run`; a call
// whose arguments do not decode is answered with the first failure.
template <class Run, class... Keys>
void with_arguments(CommandCall& call, Run&& run, const Keys&... keys) {
  ArgumentDecoder decoder(call.command, call.payload);
  auto arguments = take_in_order(decoder, std::index_sequence_for<Keys...>{}, keys...);
  if (!arguments) {
    call.answer.reject(arguments.error());
    return;
  }
  std::apply([&](auto&&... values) { run(std::move(values)...); }, std::move(*arguments));
}

template <class... Args, class... Keys>
void run_body(const CommandBody<Args...>& body, CommandCall& call, const Keys&... keys) {
  static_assert(std::is_same_v<std::tuple<Args...>, std::tuple<typename Keys::Value...>>,
                "a command body's parameters must match the kinds of its argument keys");
  if (!body) return reject_unavailable(call);
  with_arguments(
      call, [&](auto&&... values) { answer(call, body(call.origin, std::move(values)...)); }, keys...);
}

// Like run_body, for a body that answers later through the handed answer.
template <class Body, class... Keys>
void run_async_body(const Body& body, CommandCall& call, const Keys&... keys) {
  static_assert(std::is_same_v<Body, AsyncCommandBody<typename Keys::Value...>>,
                "a command body's parameters must match the kinds of its argument keys");
  if (!body) return reject_unavailable(call);
  with_arguments(
      call,
      [&](auto&&... values) {
        // The answer is copied into whatever the body queues; the channel
        // itself stays one, and a copy dropped unanswered still answers the
        // page.
        auto channel = std::make_shared<AnswerChannel>(std::move(call.answer));
        LaterAnswer later = [channel](Result<json> result) {
          if (result) {
            channel->resolve(std::move(*result));
          } else {
            channel->reject(result.error());
          }
        };
        body(call.origin, std::move(values)..., std::move(later));
      },
      keys...);
}

void run_zoom(CommandCall& call, Error (*zoom)(double)) {
  auto scale = ArgumentDecoder(call.command, call.payload).number("scale");
  call.answer.reject(scale ? zoom(*scale).message : scale.error());
}

void run_command(const CommandBodies& bodies, AppCommand command, CommandCall& call) {
  // A large JSON text is parsed here, on the thread the command runs on.
  if (!parse_json_payload(call)) return;
  switch (command) {
    case AppCommand::macos_tabs_state:
      return run_body(bodies.macos_tabs_state, call);
    case AppCommand::macos_tabs_new:
      return run_body(bodies.macos_tabs_new, call);
    case AppCommand::macos_tabs_select:
      return run_body(bodies.macos_tabs_select, call, Text{"id"});
    case AppCommand::macos_tabs_select_index:
      return run_body(bodies.macos_tabs_select_index, call, Signed32{"index"});
    case AppCommand::macos_tabs_step:
      return run_body(bodies.macos_tabs_step, call, Signed32{"delta"});
    case AppCommand::macos_tabs_move:
      return run_body(bodies.macos_tabs_move, call, Text{"id"}, Unsigned64{"index"});
    case AppCommand::macos_tabs_close:
      return run_body(bodies.macos_tabs_close, call, OptionalText{"id"});
    case AppCommand::macos_tabs_set_title:
      return run_body(bodies.macos_tabs_set_title, call, Text{"title"});
    case AppCommand::macos_tabs_set_session:
      return run_body(bodies.macos_tabs_set_session, call, Text{"session"});
    case AppCommand::macos_tabs_open_session:
      return run_body(bodies.macos_tabs_open_session, call, Text{"session"}, AnyJson{"target"});
    case AppCommand::macos_tabs_new_window:
      return run_body(bodies.macos_tabs_new_window, call);
    case AppCommand::appearance_set:
      return run_body(bodies.appearance_set, call, ReadBy{"appearance", bodies.read_appearance});
    case AppCommand::preview_start:
      return run_body(bodies.preview_start, call, Text{"tunnelId"}, Port{"preferredPort"}, OptionalText{"mode"});
    case AppCommand::preview_stop:
      return run_body(bodies.preview_stop, call, Text{"tunnelId"});
    case AppCommand::preview_reset:
      return run_body(bodies.preview_reset, call);
    case AppCommand::preview_write:
      return run_async_body(bodies.preview_write, call, Text{"streamId"}, Text{"data"});
    case AppCommand::preview_credit:
      return run_body(bodies.preview_credit, call, Text{"streamId"}, Unsigned64{"bytes"});
    case AppCommand::preview_shutdown_write:
      return run_body(bodies.preview_shutdown_write, call, Text{"streamId"});
    case AppCommand::preview_close_socket:
      return run_body(bodies.preview_close_socket, call, Text{"streamId"}, OptionalFlag{"reset"});
    case AppCommand::media_write:
      if (!bodies.media_write) return reject_unavailable(call);
      return answer(call, bodies.media_write(call.origin, std::move(call.payload)));
    case AppCommand::media_sink:
      return run_body(bodies.media_sink, call);
    case AppCommand::macos_set_zoom:
      return run_zoom(call, &macos_set_zoom);
    case AppCommand::mobile_set_zoom:
      return run_zoom(call, &mobile_set_zoom);
    case AppCommand::ios_build_number:
      return call.answer.resolve(ios_build_number());
  }
}

// A command whose work throws answers its own call, and the thread it ran on
// goes on: memory that ran out (a parse, a body) with the text of a call
// whose memory cannot be had, anything else with its kind's failure text.
void run_guarded(const CommandBodies& bodies, AppCommand command, CommandCall& call) {
  auto failed = [&call, command](std::string_view reason) {
    switch (command_kind(command)) {
      case CommandKind::blocking:
        return "Blocking task failed" + std::string(reason);
      case CommandKind::task:
        return "Task failed" + std::string(reason);
      case CommandKind::inline_call:
        break;
    }
    return "Command " + call.command + " failed" + std::string(reason);
  };
  try {
    run_command(bodies, command, call);
  } catch (const std::bad_alloc&) {
    call.answer.reject(host::bridge::out_of_memory_text(call.command));
  } catch (const std::exception& reason) {
    call.answer.reject(failed(std::string(": ") + reason.what()));
  } catch (...) {
    call.answer.reject(failed(""));
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(CommandBodies bodies, TaskPool& workers, TaskPool& blocking)
    : bodies_(std::make_shared<const CommandBodies>(std::move(bodies))), workers_(workers), blocking_(blocking) {}

bool CommandDispatcher::dispatch_command(CommandCall& call) const {
  auto command = find_app_command(call.command);
  if (!command) return false;
  if (command_kind(*command) == CommandKind::inline_call) {
    CommandCall taken = std::move(call);
    run_guarded(*bodies_, *command, taken);
    return true;
  }
  // A call whose task cannot start (no thread, no memory) is answered with
  // the reason here; the calling thread goes on.
  const bool blocking = command_kind(*command) == CommandKind::blocking;
  std::shared_ptr<CommandCall> taken;
  Result<void> posted;
  try {
    // The pools take copyable tasks only; sharing the moved call keeps it
    // from ever being copied.
    taken = std::make_shared<CommandCall>(std::move(call));
    if (blocking) {
      posted = blocking_.post([bodies = bodies_, command = *command, taken] { run_guarded(*bodies, command, *taken); });
    } else {
      posted = workers_.post([bodies = bodies_, command = *command, taken] { run_guarded(*bodies, command, *taken); });
    }
  } catch (const std::exception& reason) {
    posted = error(reason.what());
  }
  if (!posted) {
    AnswerChannel& answer = taken ? taken->answer : call.answer;
    answer.reject((blocking ? "Blocking task failed: " : "Task failed: ") + posted.error());
  }
  return true;
}

}  // namespace cadra::app
