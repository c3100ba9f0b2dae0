#pragma once
// Web processes render foreign pages too (the in-app preview of a remote
// server), so they run in the engine's bubblewrap sandbox wherever it can
// start: only what the engine binds in and the folders given here, read-only,
// are in view.
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <vector>

namespace cadra::host::gtk {

// The bubblewrap the engine runs; a bubblewrap elsewhere on the PATH would
// prove nothing.
inline constexpr char kBubblewrap[] = "/usr/bin/bwrap";

// How long start-up waits for the trial run before it turns the sandbox on
// unasked: far longer than a loaded machine needs.
inline constexpr std::chrono::milliseconds kSandboxTrialBound{30000};

// What a trial run of bubblewrap found. Only a definite refusal turns the
// sandbox off; a trial that gave no answer leaves it on, so that a machine
// too slow for the trial never runs pages unsandboxed.
struct SandboxTrial {
  enum class Outcome {
    available,   // bubblewrap made the engine's namespaces
    refused,     // bubblewrap is missing, or it ran and failed
    unanswered,  // it did not end within the bound, died of a signal, or could not be run
  };
  Outcome outcome = Outcome::available;
  // For refused and unanswered: one line saying what happened.
  std::string why;
};

// Runs `bubblewrap` once with the namespaces the engine asks for. A trial
// still running at `bound` is killed, so the call always returns within it
// (plus the kill). Any thread.
SandboxTrial try_web_process_sandbox(const std::string& bubblewrap = kBubblewrap,
                                     std::chrono::milliseconds bound = kSandboxTrialBound);

// Turns the sandbox on for the context's web processes unless the trial was
// refused, with `readable` folders added read-only; says in one line on
// standard error why it stays off, or why it is on without an answer. Call
// on the main thread before the first web process starts.
void enable_web_process_sandbox(WebKitWebContext* context, const SandboxTrial& trial,
                                const std::vector<std::string>& readable);

}  // namespace cadra::host::gtk
