#include "host/gtk/web_process_sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace cadra::host::gtk {
namespace {

using namespace std::chrono_literals;
using Outcome = SandboxTrial::Outcome;

// A folder of bubblewrap stand-ins: shell scripts that answer the trial as
// the real one would on some machine.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cadra-bwrap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string stand_in(const std::string& name, const std::string& body) {
    std::string path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string path(const std::string& name) const { return folder_ / name; }

  // The process id a stand-in wrote to `name`.
  pid_t written_pid(const std::string& name) const {
    pid_t pid = 0;
    std::ifstream(folder_ / name) >> pid;
    return pid;
  }

  std::filesystem::path folder_;
};

TEST_F(StandIns, OnlyADefiniteRefusalTurnsTheSandboxOff) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds bound;
    Outcome outcome;
    std::string why;  // after the stand-in's path
  };
  const Case cases[] = {
      {"answers", "exit 0", 10s, Outcome::available, ""},
      // A loaded machine: the trial takes its time and is waited for.
      {"answers-late", "sleep 1; exit 0", 10s, Outcome::available, ""},
      // User namespaces refused: bubblewrap says why and exits non-zero.
      {"refuses",
       "echo 'bwrap: setting up uid map: Permission denied' >&2\n"
       "echo 'bwrap: No permissions to create new namespace' >&2\nexit 1",
       10s, Outcome::refused, " cannot make its namespaces here: bwrap: No permissions to create new namespace"},
      {"refuses-silently", "exit 1", 10s, Outcome::refused, " cannot make its namespaces here"},
      // No answer: the sandbox stays on.
      {"hangs", "echo $$ > hangs.pid\nexec sleep 60", 300ms, Outcome::unanswered,
       " did not finish a trial run within 0.3 s"},
      {"hangs-mute", "echo $$ > hangs-mute.pid\nexec 2>&-\nexec sleep 60", 300ms, Outcome::unanswered,
       " did not finish a trial run within 0.3 s"},
      {"crashes", "kill -SEGV $$", 10s, Outcome::unanswered, " was ended by signal 11 in its trial run"},
  };
  for (const auto& [name, body, bound, outcome, why] : cases) {
    std::string bubblewrap = stand_in(name, "cd '" + folder_.string() + "'\n" + body);
    SandboxTrial trial = try_web_process_sandbox(bubblewrap, bound);
    EXPECT_EQ(trial.outcome, outcome) << name;
    EXPECT_EQ(trial.why, why.empty() ? "" : bubblewrap + why) << name;
  }
  // A stand-in given up on is gone, not left running.
  for (const char* pid_file : {"hangs.pid", "hangs-mute.pid"}) {
    pid_t pid = written_pid(pid_file);
    ASSERT_GT(pid, 0) << pid_file;
    EXPECT_EQ(kill(pid, 0), -1) << pid_file;
    EXPECT_EQ(errno, ESRCH) << pid_file;
  }
}

TEST_F(StandIns, AMissingBubblewrapIsARefusal) {
  SandboxTrial trial = try_web_process_sandbox(path("bwrap"), 10s);
  EXPECT_EQ(trial.outcome, Outcome::refused);
  EXPECT_EQ(trial.why, path("bwrap") + " is missing (install the package bubblewrap)");
}

}  // namespace
}  // namespace cadra::host::gtk
