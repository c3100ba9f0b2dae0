#include "app/call_sequence.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "app/json_payload.h"

namespace cadra::app {

CallSequence::CallSequence(const CallRoutes& routes, ToRoutingThread to_routing_thread, TaskPool& parsers)
    : routes_(routes), to_routing_thread_(std::move(to_routing_thread)), parsers_(parsers) {}

void CallSequence::route(CommandCall call) {
  if (auto waiting = waiting_.find(call.origin.webview_label); waiting != waiting_.end()) {
    waiting->second.push_back(std::move(call));
    return;
  }
  std::string page = call.origin.webview_label;
  if (start(std::move(call))) waiting_.try_emplace(std::move(page));
}

bool CallSequence::start(CommandCall&& call) {
  auto* text = std::get_if<JsonText>(&call.payload);
  if (!text || text->text.size() <= kParsedWhileRoutingBytes || !parsed_while_routing(call, routes_)) {
    route_call(std::move(call), routes_);
    return false;
  }
  auto taken = std::make_shared<CommandCall>(std::move(call));
  auto posted = parsers_.post([this, taken] {
    bool parsed = false;
    try {
      parsed = parse_json_payload(*taken);
    } catch (const std::exception& reason) {
      taken->answer.reject(std::string("Task failed: ") + reason.what());
    }
    to_routing_thread_([this, taken, parsed] {
      std::string page = taken->origin.webview_label;
      if (parsed) route_call(std::move(*taken), routes_);
      go_on(page);
    });
  });
  if (!posted) {
    taken->answer.reject("Task failed: " + posted.error());
    return false;
  }
  return true;
}

void CallSequence::go_on(const std::string& page) {
  auto waiting = waiting_.find(page);
  if (waiting == waiting_.end()) return;
  // Many small calls may have queued up meanwhile: they are routed in turns
  // of a few milliseconds, so that the other pages and windows go on between.
  constexpr auto kTurn = std::chrono::milliseconds(20);
  const auto turn_ends = std::chrono::steady_clock::now() + kTurn;
  auto& calls = waiting->second;
  while (!calls.empty()) {
    if (std::chrono::steady_clock::now() >= turn_ends) {
      to_routing_thread_([this, page] { go_on(page); });
      return;
    }
    CommandCall next = std::move(calls.front());
    calls.pop_front();
    if (start(std::move(next))) return;
  }
  waiting_.erase(waiting);
}

}  // namespace cadra::app
