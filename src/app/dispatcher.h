#pragma once
// The handler of the application's own commands: recognises the 24 names,
// decodes each command's arguments in a fixed order, runs the short commands
// inline and the others as tasks on the worker pool, and sees that every call
// it takes is answered exactly once.
#include <memory>

#include "app/command_bodies.h"
#include "app/command_call.h"

namespace cadra::app {

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandBodies bodies);

  // Returns false for a name that is not an application command: the call is
  // left untouched and unanswered (its payload is not read), and the caller
  // answers it as not found.
  //
  // Returns true once the call is taken; `call` is then moved from. An inline
  // command has been answered before the return; a task command is answered
  // by its task on `worker_pool()`, which keeps the bodies alive for as long
  // as it runs, even past the dispatcher's own life. The first argument that
  // cannot be decoded ends the command with its decoding text.
  bool dispatch_command(CommandCall& call) const;

 private:
  std::shared_ptr<const CommandBodies> bodies_;
};

}  // namespace cadra::app
