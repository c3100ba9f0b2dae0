#include "app/json_payload.h"

#include <utility>

#include "host/bridge/json_text.h"

namespace cadra::app {

bool parse_json_payload(CommandCall& call) {
  auto* text = std::get_if<JsonText>(&call.payload);
  if (!text) return true;
  auto parsed = host::bridge::parse_json_text(text->text.text());
  if (!parsed) {
    call.payload = nlohmann::ordered_json();
    call.answer.reject(host::bridge::not_json_text(call.command));
    return false;
  }
  call.payload = std::move(*parsed);
  return true;
}

}  // namespace cadra::app
