#pragma once
// Runs the port_holder helper as a child process for the tests that need
// another program listening on a port.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace cadra::preview::testing {

class PortHolderProcess {
 public:
  PortHolderProcess() {
    int out[2];
    if (::pipe(out) < 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* path = CADRA_PORT_HOLDER;
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (pid_ <= 0 || line.empty()) {
      ADD_FAILURE() << "port_holder did not start";
      return;
    }
    port_ = static_cast<uint16_t>(std::stoul(line));
  }

  ~PortHolderProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  uint16_t port() const { return port_; }

  // Waits for the child to end and answers the signal that ended it (0 if none).
  int reap() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace cadra::preview::testing
