#include "app/call_sequence.h"

#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "app/json_payload.h"
#include "host/bridge/bridge_wire.h"

namespace cadra::app {
namespace {

void let_go_unrun(CommandCall& call) { call.answer.reject(std::string(host::bridge::kDocumentLeftText)); }

}  // namespace

CallSequence::CallSequence(const CallRoutes& routes, ToRoutingThread to_routing_thread, TaskPool& parsers)
    : routes_(routes), to_routing_thread_(std::move(to_routing_thread)), parsers_(parsers) {}

void CallSequence::route(CommandCall call) {
  if (auto waiting = waiting_.find(call.origin.webview_label); waiting != waiting_.end()) {
    if (call.origin.document_has_left()) return let_go_unrun(call);
    waiting->second.calls.push_back(std::move(call));
    return;
  }
  std::string page = call.origin.webview_label;
  if (auto parsing = start(std::move(call))) waiting_[std::move(page)].parsing = std::move(parsing);
}

std::shared_ptr<CommandCall> CallSequence::start(CommandCall&& call) {
  if (call.origin.document_has_left()) {
    let_go_unrun(call);
    return nullptr;
  }
  auto* text = std::get_if<JsonText>(&call.payload);
  if (!text || text->text.size() <= kParsedWhileRoutingBytes) {
    route_call(std::move(call), routes_);
    return nullptr;
  }
  std::shared_ptr<CommandCall> taken;
  try {
    CallPlan plan = plan_call(call, routes_);
    if (!plan.parses_text_when_routed) {
      route_call(std::move(call), plan, routes_);
      return nullptr;
    }
    taken = std::make_shared<CommandCall>(std::move(call));
    auto posted = parsers_.post([this, taken, plan] {
      bool ok = false;
      try {
        // A call whose document left meanwhile is not worth the parse.
        ok = !taken->origin.document_has_left() && parse_json_payload(*taken);
      } catch (const std::exception& reason) {
        taken->answer.reject(std::string("Task failed: ") + reason.what());
      }
      to_routing_thread_([this, taken, plan, ok] { parsed(taken, plan, ok); });
    });
    if (!posted) {
      taken->answer.reject("Task failed: " + posted.error());
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    CommandCall& failed = taken ? *taken : call;
    failed.answer.reject(host::bridge::out_of_memory_text(failed.command));
    return nullptr;
  }
  return taken;
}

void CallSequence::parsed(const std::shared_ptr<CommandCall>& call, const CallPlan& plan, bool ok) {
  const std::string page = call->origin.webview_label;
  auto waiting = waiting_.find(page);
  const bool awaited = waiting != waiting_.end() && waiting->second.parsing == call;
  if (awaited) waiting->second.parsing.reset();
  if (call->origin.document_has_left()) {
    let_go_unrun(*call);
  } else if (ok) {
    route_call(std::move(*call), plan, routes_);
  }
  if (awaited) go_on(page);
}

void CallSequence::go_on(const std::string& page) {
  auto waiting = waiting_.find(page);
  if (waiting == waiting_.end() || waiting->second.parsing) return;
  // Many small calls may have queued up meanwhile: they are routed in turns,
  // so that the other pages and windows go on between.
  const auto turn_ends = std::chrono::steady_clock::now() + kRoutingTurn;
  auto& calls = waiting->second.calls;
  while (!calls.empty()) {
    if (std::chrono::steady_clock::now() >= turn_ends) {
      to_routing_thread_([this, page] { go_on(page); });
      return;
    }
    CommandCall next = std::move(calls.front());
    calls.pop_front();
    if (auto parsing = start(std::move(next))) {
      waiting->second.parsing = std::move(parsing);
      return;
    }
  }
  waiting_.erase(waiting);
}

void CallSequence::forget_left(const std::string& page) {
  auto waiting = waiting_.find(page);
  if (waiting == waiting_.end()) return;
  auto& calls = waiting->second.calls;
  std::deque<CommandCall> staying;
  for (CommandCall& call : calls) {
    if (call.origin.document_has_left()) {
      let_go_unrun(call);
    } else {
      staying.push_back(std::move(call));
    }
  }
  calls = std::move(staying);
  auto& parsing = waiting->second.parsing;
  if (parsing && parsing->origin.document_has_left()) {
    parsing.reset();
    to_routing_thread_([this, page] { go_on(page); });
  }
}

}  // namespace cadra::app
