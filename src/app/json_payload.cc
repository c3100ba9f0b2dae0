#include "app/json_payload.h"

#include <new>
#include <utility>

#include "host/bridge/bridge_wire.h"
#include "host/bridge/json_text.h"

namespace cadra::app {

bool parse_json_payload(CommandCall& call) {
  auto* text = std::get_if<JsonText>(&call.payload);
  if (!text) return true;
  host::bridge::ParsedJson parsed;
  try {
    parsed = host::bridge::parse_json_text(text->text.text());
  } catch (const std::bad_alloc&) {
    // What was built so far is gone with the exception; the text goes too.
    call.payload = nlohmann::ordered_json();
    call.answer.reject(host::bridge::out_of_memory_text(call.command));
    return false;
  }
  if (!parsed) {
    call.payload = nlohmann::ordered_json();
    call.answer.reject(host::bridge::refusal_text(call.command, parsed.refusal));
    return false;
  }
  call.payload = std::move(*parsed.value);
  return true;
}

}  // namespace cadra::app
