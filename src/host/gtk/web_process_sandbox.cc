/*
 * Tests whether bubblewrap can make the engine's namespaces, before the sandbox is turned on.
 * try_web_process_sandbox spawns it with standard input and output on /dev/null and its errors on
 * a pipe. It reads the pipe until that closes or the bound passes, then reaps the child, killing
 * it if the deadline passed. The exit status and the last error line decide the outcome, which
 * enable_web_process_sandbox acts on; only a refusal leaves the sandbox off.
 */
#include "host/gtk/web_process_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace cadra::host::gtk {
namespace {

// The last line bubblewrap wrote, which names what it could not do.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // For example, "a\nb: failed\n\n" first loses its trailing newlines and then everything up to
  // the last newline, leaving "b: failed".
  if (auto newline = text.rfind('\n'); newline != std::string::npos) text.erase(0, newline + 1);
  return text;
}

std::string seconds(std::chrono::milliseconds span) {
  char text[32];
  // The %g format drops trailing zeros: 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(span.count()) / 1000.0);
  return text;
}

SandboxTrial refused(std::string why) { return {SandboxTrial::Outcome::refused, std::move(why)}; }
SandboxTrial unanswered(std::string why) { return {SandboxTrial::Outcome::unanswered, std::move(why)}; }

}  // namespace

SandboxTrial try_web_process_sandbox(const std::string& bubblewrap, std::chrono::milliseconds bound) {
  // A path that is missing or not executable is a definite refusal, so the sandbox stays off.
  if (access(bubblewrap.c_str(), X_OK) != 0) return refused(bubblewrap + " is missing (install the package bubblewrap)");
  int error_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child. The only exception is the copy placed on
  // standard error by dup2, which is not close-on-exec.
  if (pipe2(error_pipe, O_CLOEXEC) != 0) return unanswered(std::string("cannot try bubblewrap: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, error_pipe[1], STDERR_FILENO);
  // The namespaces the engine asks for its web processes.
  const char* argv[] = {bubblewrap.c_str(), "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                        "--die-with-parent", "--ro-bind",     "/",           "/",             "/bin/true",
                        nullptr};
  pid_t child = 0;
  int spawned = posix_spawn(&child, bubblewrap.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close here. Otherwise the read end never reaches end-of-file, and
  // the loop below would wait out the whole bound.
  close(error_pipe[1]);
  if (spawned != 0) {
    close(error_pipe[0]);
    return unanswered("cannot start " + bubblewrap + ": " + std::strerror(spawned));
  }

  // One deadline covers both reading and reaping, so the call as a whole stays within `bound`.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
  std::string errors;
  bool ended = false;
  while (!ended) {
    pollfd readable{error_pipe[0], POLLIN, 0};
    // The timeout is the time left, or 0 once the deadline has passed, which makes poll return 0
    // and ends the loop.
    int ready = poll(&readable, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    // Stop reading on a timeout, or on a poll error other than EINTR.
    if (ready <= 0) break;
    char buffer[512];
    ssize_t got = read(error_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means end-of-file, since every writer closed the pipe. The kept text stops
    // growing once it reaches 4096 bytes, so at most one further read of up to 512 bytes goes past
    // that.
    if (got <= 0) ended = true;
    else if (errors.size() < 4096) errors.append(buffer, static_cast<size_t>(got));
  }
  close(error_pipe[0]);

  // Its error output closed: it has ended or is about to.
  int status = 0;
  pid_t reaped = 0;
  // Checks every millisecond without blocking until the child exits or the deadline passes.
  while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && remaining_ms() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Still running at the deadline: it is killed, then waited for with blocking, so no zombie is
  // left.
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return unanswered(bubblewrap + " did not finish a trial run within " + seconds(bound));
  }
  if (reaped < 0) return unanswered(std::string("cannot try bubblewrap: ") + std::strerror(errno));
  // Death by a signal proves nothing about namespaces, so it counts as unanswered, not refused.
  if (WIFSIGNALED(status)) {
    return unanswered(bubblewrap + " was ended by signal " + std::to_string(WTERMSIG(status)) + " in its trial run");
  }
  // An empty SandboxTrial is available with no reason.
  if (WEXITSTATUS(status) == 0) return {};
  std::string why = last_line(std::move(errors));
  // A non-zero exit is a definite refusal; the last line bubblewrap wrote is added when there is
  // one.
  return refused(bubblewrap + " cannot make its namespaces here" + (why.empty() ? "" : ": " + why));
}

void enable_web_process_sandbox(WebKitWebContext* context, const SandboxTrial& trial,
                                const std::vector<std::string>& readable) {
  // Only a refusal keeps the sandbox off, with one line on standard error saying why.
  if (trial.outcome == SandboxTrial::Outcome::refused) {
    std::fprintf(stderr, "cadra: web pages run without the web engine's sandbox: %s\n", trial.why.c_str());
    return;
  }
  // Without an answer the sandbox goes on all the same: should it really
  // not start, the engine cannot start the web process, which is a failure
  // the user sees rather than pages running unsandboxed.
  if (trial.outcome == SandboxTrial::Outcome::unanswered) {
    std::fprintf(stderr, "cadra: web pages run in the web engine's sandbox although its trial gave no answer: %s\n", trial.why.c_str());
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The TRUE argument binds each folder read-only inside the sandbox.
  for (const auto& folder : readable) webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
}

}  // namespace cadra::host::gtk
