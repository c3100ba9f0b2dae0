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
//
// A parse hands its call back at once, through a signal that needs no
// memory, so that however it ends (parsed, refused, failed, or memory short)
// its page goes on. The calls that waited behind it are routed in turns
// below drawing and input (MainPriority::below_drawing), one page's turn at
// a time, the pages with calls waiting taking turns: between any two turns
// the routing thread's loop draws and takes input, however many calls wait.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/call_router.h"
#include "app/command_call.h"
#include "host/host.h"
#include "util/routing_turn.h"
#include "util/task_pool.h"

namespace cadra::app {

class CallSequence {
 public:
  // Makes a signal whose task runs on the thread that delivers calls
  // (host.h's MainThreadSignal).
  using RoutingSignal =
      std::function<std::unique_ptr<host::MainThreadSignal>(host::MainPriority, std::function<void()> task)>;

  // Made on the thread that delivers calls. The routes, the pool and the
  // sequence itself must outlive every parse it has started.
  CallSequence(const CallRoutes& routes, const RoutingSignal& routing_signal, TaskPool& parsers = worker_pool());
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
  // A call whose text is parsed on the pool, and what becomes of it.
  struct Parse {
    Parse(CommandCall&& call, CallPlan&& plan) : call(std::move(call)), plan(std::move(plan)) {}
    CommandCall call;
    CallPlan plan;
    bool ok = false;
    // The next parse that has ended before this one, while both wait to be
    // taken back: the line of ended parses is linked through the parses
    // themselves, so that ending one allocates nothing.
    std::shared_ptr<Parse> ended_before;
  };
  struct Waiting {
    std::deque<CommandCall> calls;
    // The call being parsed elsewhere, which the page's calls wait for.
    std::shared_ptr<Parse> parsing;
    // The page is in the line of pages whose calls go on below drawing.
    bool in_line = false;
  };

  // Routes the call, or starts the parse of its text elsewhere and answers
  // the parse: its page then waits for it.
  std::shared_ptr<Parse> start(CommandCall&& call);
  // The parse has ended, on the pool: it goes back to the routing thread.
  // Allocates nothing and cannot fail.
  void ended(std::shared_ptr<Parse> parse) noexcept;
  // Takes back every ended parse, on the routing thread.
  void take_back_ended();
  // Routes a parsed call, back on the routing thread, and lines its page up
  // if the page was waiting for it.
  void parsed(Parse& parse);
  // Routes a page's waiting calls for one turn, until one must be parsed
  // elsewhere again; calls still waiting then take their next turn after
  // the other pages in line.
  void go_on(const std::string& page);
  // Puts the page at the end of the line, and has the line served below
  // drawing.
  void line_up(const std::string& page, Waiting& waiting);
  // Gives the first page in line its turn.
  void serve_line();

  const CallRoutes& routes_;
  TaskPool& parsers_;
  // The pages with calls waiting, or a parse under way, by web view label.
  std::unordered_map<std::string, Waiting> waiting_;
  // The pages whose waiting calls take their next turn, in order; a page
  // whose entry has gone since is passed over.
  std::deque<std::string> line_;
  std::mutex ended_mutex_;  // guards last_ended_
  // The parses that have ended and wait to be taken back, the last first.
  std::shared_ptr<Parse> last_ended_;
  // Raised as a parse ends; runs take_back_ended.
  std::unique_ptr<host::MainThreadSignal> take_back_;
  // Raised while pages are in line; runs serve_line below drawing.
  std::unique_ptr<host::MainThreadSignal> next_turn_;
};

}  // namespace cadra::app
