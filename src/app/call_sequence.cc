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

CallSequence::CallSequence(const CallRoutes& routes, const RoutingSignal& routing_signal, TaskPool& parsers)
    : routes_(routes),
      parsers_(parsers),
      take_back_(routing_signal(host::MainPriority::prompt, [this] { take_back_ended(); })),
      next_turn_(routing_signal(host::MainPriority::below_drawing, [this] { serve_line(); })) {}

void CallSequence::route(CommandCall call) {
  if (auto waiting = waiting_.find(call.origin.webview_label); waiting != waiting_.end()) {
    if (call.origin.document_has_left()) return let_go_unrun(call);
    waiting->second.calls.push_back(std::move(call));
    return;
  }
  std::string page = call.origin.webview_label;
  if (auto parsing = start(std::move(call))) waiting_[std::move(page)].parsing = std::move(parsing);
}

std::shared_ptr<CallSequence::Parse> CallSequence::start(CommandCall&& call) {
  if (call.origin.document_has_left()) {
    let_go_unrun(call);
    return nullptr;
  }
  auto* text = std::get_if<JsonText>(&call.payload);
  if (!text || text->text.size() <= kParsedWhileRoutingBytes) {
    route_call(std::move(call), routes_);
    return nullptr;
  }
  std::shared_ptr<Parse> parse;
  try {
    CallPlan plan = plan_call(call, routes_);
    if (!plan.parses_text_when_routed) {
      route_call(std::move(call), plan, routes_);
      return nullptr;
    }
    parse = std::make_shared<Parse>(std::move(call), std::move(plan));
    auto posted = parsers_.post([this, parse] {
      // However the task ends, even by an exception out of an answer that
      // found no memory, its parse goes back and its page goes on.
      struct GoesBack {
        CallSequence& sequence;
        const std::shared_ptr<Parse>& parse;
        ~GoesBack() { sequence.ended(parse); }
      } goes_back{*this, parse};
      try {
        // A call whose document left meanwhile is not worth the parse.
        parse->ok = !parse->call.origin.document_has_left() && parse_json_payload(parse->call);
      } catch (const std::exception& reason) {
        parse->call.answer.reject(std::string("Task failed: ") + reason.what());
      }
    });
    if (!posted) {
      parse->call.answer.reject("Task failed: " + posted.error());
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    CommandCall& failed = parse ? parse->call : call;
    failed.answer.reject(host::bridge::out_of_memory_text(failed.command));
    return nullptr;
  }
  return parse;
}

void CallSequence::ended(std::shared_ptr<Parse> parse) noexcept {
  {
    std::lock_guard lock(ended_mutex_);
    parse->ended_before = std::move(last_ended_);
    last_ended_ = std::move(parse);
  }
  take_back_->raise();
}

void CallSequence::take_back_ended() {
  std::shared_ptr<Parse> last;
  {
    std::lock_guard lock(ended_mutex_);
    last = std::move(last_ended_);
  }
  // The line holds the last parse first: turned round, the parses are taken
  // back in the order they ended.
  std::shared_ptr<Parse> first;
  while (last) {
    auto before = std::move(last->ended_before);
    last->ended_before = std::move(first);
    first = std::move(last);
    last = std::move(before);
  }
  while (first) {
    auto next = std::move(first->ended_before);
    parsed(*first);
    first = std::move(next);
  }
}

void CallSequence::parsed(Parse& parse) {
  const std::string page = parse.call.origin.webview_label;
  auto waiting = waiting_.find(page);
  const bool awaited = waiting != waiting_.end() && waiting->second.parsing.get() == &parse;
  if (awaited) waiting->second.parsing.reset();
  if (parse.call.origin.document_has_left()) {
    let_go_unrun(parse.call);
  } else if (parse.ok) {
    route_call(std::move(parse.call), parse.plan, routes_);
  }
  if (!awaited) return;
  // The calls behind it take their turn in line, as do those of other pages
  // whose parses come back at the same time.
  if (waiting->second.calls.empty() && !waiting->second.in_line) {
    waiting_.erase(waiting);
  } else {
    line_up(page, waiting->second);
  }
}

void CallSequence::go_on(const std::string& page) {
  auto waiting = waiting_.find(page);
  if (waiting == waiting_.end() || waiting->second.parsing) return;
  // Many small calls may have queued up meanwhile: they are routed in turns,
  // so that the windows draw and take input, and the other pages go on,
  // between.
  const auto turn_ends = std::chrono::steady_clock::now() + kRoutingTurn;
  auto& calls = waiting->second.calls;
  while (!calls.empty()) {
    if (std::chrono::steady_clock::now() >= turn_ends) return line_up(page, waiting->second);
    CommandCall next = std::move(calls.front());
    calls.pop_front();
    if (auto parsing = start(std::move(next))) {
      waiting->second.parsing = std::move(parsing);
      return;
    }
  }
  waiting_.erase(waiting);
}

void CallSequence::line_up(const std::string& page, Waiting& waiting) {
  if (!waiting.in_line) {
    line_.push_back(page);
    waiting.in_line = true;
  }
  next_turn_->raise();
}

void CallSequence::serve_line() {
  // One page's turn each time, so that drawing and input come between any
  // two turns, and a page back in line waits behind the others.
  while (!line_.empty()) {
    const std::string page = std::move(line_.front());
    line_.pop_front();
    auto waiting = waiting_.find(page);
    if (waiting == waiting_.end() || !waiting->second.in_line) continue;
    waiting->second.in_line = false;
    go_on(page);
    break;
  }
  if (!line_.empty()) next_turn_->raise();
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
  if (parsing && parsing->call.origin.document_has_left()) {
    parsing.reset();
    line_up(page, waiting->second);
  }
}

}  // namespace cadra::app
