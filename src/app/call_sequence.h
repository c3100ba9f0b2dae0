#pragma once
// Keeps each page's calls in the order they arrive while a large JSON text is
// parsed away from the thread that delivers calls.
//
// Calls are routed on that thread (the main thread), and the destinations
// that run there (inline commands, framework and opener commands) parse a
// call's text there too. A text of more than kParsedWhileRoutingBytes to one
// of them is parsed on the worker pool first, and the later calls of the same
// page wait until it has been routed, so that none overtakes it. Calls of
// other pages go on meanwhile.
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "app/call_router.h"
#include "app/command_call.h"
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

 private:
  // Routes the call, or starts the parse of its text elsewhere and answers
  // true: its page then waits for it.
  bool start(CommandCall&& call);
  // Routes a page's waiting calls, until one must be parsed elsewhere again.
  void go_on(const std::string& page);

  const CallRoutes& routes_;
  const ToRoutingThread to_routing_thread_;
  TaskPool& parsers_;
  // The pages that wait for a parse, with the calls that came meanwhile.
  std::unordered_map<std::string, std::deque<CommandCall>> waiting_;
};

}  // namespace cadra::app
