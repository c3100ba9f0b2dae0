// Any JSON payload, read as every kind under the keys the commands use and
// run through every inline command, never crashes and answers every call
// exactly once.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/app_command.h"
#include "app/argument_decoder.h"
#include "app/dispatcher.h"

namespace {

using cadra::app::CallAnswer;
using json = nlohmann::ordered_json;

// The dispatcher is built on the first call and then reused for every input. The bodies set here
// succeed with null, so any failure or crash comes from decoding or dispatch, not from command
// work.
const cadra::app::CommandDispatcher& dispatcher() {
  static const cadra::app::CommandDispatcher instance = [] {
    cadra::app::CommandBodies bodies;
    auto ok = [](auto&&...) -> cadra::Result<json> { return json(nullptr); };
    // Appearance payloads that are neither an object nor an array take the error path, so the
    // fuzzer reaches that branch as well.
    bodies.read_appearance = [](const json& value) -> cadra::Result<void> {
      if (!value.is_object() && !value.is_array()) return cadra::error("expected an appearance");
      return {};
    };
    bodies.appearance_set = ok;
    bodies.preview_credit = ok;
    bodies.preview_shutdown_write = ok;
    bodies.preview_close_socket = ok;
    bodies.media_sink = ok;
    return cadra::app::CommandDispatcher(std::move(bodies));
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exceptions are turned off by the false argument, so malformed bytes give a discarded value
  // instead of throwing, and such inputs are skipped.
  json parsed = json::parse(data, data + size, nullptr, false);
  if (parsed.is_discarded()) return 0;
  cadra::app::CallPayload payload = parsed;

  // Each key is read through every accessor so that each accessor meets each JSON kind. The
  // results are thrown away because only a crash matters here.
  cadra::app::ArgumentDecoder decoder("fuzz", payload);
  for (std::string_view key : {"id", "index", "delta", "title", "session", "target", "appearance", "tunnelId",
                               "preferredPort", "mode", "streamId", "data", "bytes", "reset", "scale", "url"}) {
    (void)decoder.text(key);
    (void)decoder.optional_text(key);
    (void)decoder.optional_flag(key);
    (void)decoder.port(key);
    (void)decoder.unsigned64(key);
    (void)decoder.signed32(key);
    (void)decoder.number(key);
    (void)decoder.any(key);
  }

  // Every command index below kAppCommandCount is cast and checked, and commands that are not
  // inline_call are skipped.
  for (int i = 0; i < cadra::app::kAppCommandCount; ++i) {
    auto command = static_cast<cadra::app::AppCommand>(i);
    if (cadra::app::command_kind(command) != cadra::app::CommandKind::inline_call) continue;
    int answers = 0;
    // The answer channel counts how often it is called, which lets the check below see how many
    // answers the command gave.
    cadra::app::CommandCall call{std::string(cadra::app::command_name(command)),
                                 parsed,
                                 {"fuzz", "main", true},
                                 cadra::app::AnswerChannel([&answers](CallAnswer) { ++answers; })};
    // The process aborts, which the fuzzer reports as a crash, if dispatch returns false or if the
    // command answered zero times or more than once.
    if (!dispatcher().dispatch_command(call) || answers != 1) std::abort();
  }
  return 0;
}
