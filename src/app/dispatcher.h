#pragma once
// The handler of the application's own commands: recognises the 24 names,
// decodes each command's arguments in a fixed order, runs the short commands
// inline, the blocking ones on the blocking pool and the others as tasks on
// the worker pool, and sees that every call it takes is answered exactly once.
#include <memory>

#include "app/command_bodies.h"
#include "app/command_call.h"
#include "util/task_pool.h"

namespace cadra::app {

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandBodies bodies, TaskPool& workers = worker_pool(),
                             TaskPool& blocking = blocking_pool());

  // Returns false for a name that is not an application command: the call is
  // left untouched and unanswered (its payload is not read), and the caller
  // answers it as not found.
  //
  // Returns true once the call is taken; `call` is then moved from. An inline
  // command has been answered before the return, unless its body answers
  // later (preview_write, once its bytes are sent); a task command is
  // answered by its task on `workers`, a blocking command by its task on
  // `blocking`; one whose task cannot start is answered "Task failed: " or
  // "Blocking task failed: " + the reason before the return. Tasks keep the
  // bodies alive for as long as they run, even past the dispatcher's own life. The first argument that cannot be
  // decoded ends the command with its decoding text, and a JsonText payload
  // is parsed first, on the thread the command runs on (not JSON: "Command
  // <name> received a payload that is not JSON"). A command whose parse or
  // work runs out of memory answers "Command <name> could not be received:
  // out of memory"; one whose work throws anything else answers "Task
  // failed: ", "Blocking task failed: " or, inline, "Command <name> failed: "
  // + the reason. No command ends the program.
  bool dispatch_command(CommandCall& call) const;

 private:
  std::shared_ptr<const CommandBodies> bodies_;
  TaskPool& workers_;
  TaskPool& blocking_;
};

}  // namespace cadra::app
