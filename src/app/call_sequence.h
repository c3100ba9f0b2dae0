#pragma once
// Keeps each page's calls in the order they arrive while a large JSON text is
// parsed away from the thread that delivers calls, and lets go of the calls
// of a document that has left its page.
//
// Calls are routed on that thread (the main thread), and the destinations
// that run there (inline commands, framework commands, plugin commands that
// take the parsed value) parse a call's text there too. A text of more than
// kParsedWhileRoutingBytes to one of them is parsed on the worker pool first,
// and the later calls of the same page wait until it has been routed, so that
// none overtakes it; they are then routed in turns of kRoutingTurn. Calls of
// other pages go on meanwhile.
//
// A call whose document has left (a reload, another address, a closed page
// or an ended link) is answered kDocumentLeftText instead of being routed,
// and a page whose new document calls never waits behind the calls or the
// parse of the one before.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/call_router.h"
#include "app/command_call.h"
#include "util/routing_turn.h"
#include "util/task_pool.h"

namespace cadra::app {

class CallSequence {
 public:
  // Runs work on the thread that delivers calls, later, from any thread.
  using ToRoutingThread = std::function<void(std::function<void()> work)>;

  // The routes, the pool and the sequence itself must outlive every parse
  // it has started.
  CallSequence(const CallRoutes& routes, ToRoutingThread to_routing_thread, TaskPool& parsers = worker_pool());
  CallSequence(const CallSequence&) = delete;
  CallSequence& operator=(const CallSequence&) = delete;

  // Routes the call now, or after the earlier calls of its page. Runs on
  // the thread that delivers calls.
  void route(CommandCall call);

  // A document of the page has left: its waiting calls are answered unrun,
  // and a parse of one of its calls no longer holds the page's later calls
  // (the parse ends on its own, and its call is answered unrun then). Runs
  // on the thread that delivers calls.
  void forget_left(const std::string& page);

 private:
  struct Waiting {
    std::deque<CommandCall> calls;
    // The call being parsed elsewhere, which the page's calls wait for.
    std::shared_ptr<CommandCall> parsing;
  };

  // Routes the call, or starts the parse of its text elsewhere and answers
  // the call being parsed: its page then waits for it.
  std::shared_ptr<CommandCall> start(CommandCall&& call);
  // Routes a parsed call, back on the routing thread, and goes on with its
  // page if the page was waiting for it.
  void parsed(const std::shared_ptr<CommandCall>& call, const CallPlan& plan, bool ok);
  // Routes a page's waiting calls, until one must be parsed elsewhere again.
  void go_on(const std::string& page);

  const CallRoutes& routes_;
  const ToRoutingThread to_routing_thread_;
  TaskPool& parsers_;
  // The pages with calls waiting, or a parse under way, by web view label.
  std::unordered_map<std::string, Waiting> waiting_;
};

}  // namespace cadra::app
