#pragma once
// Web processes render foreign pages too (the in-app preview of a remote
// server), so they run in the engine's bubblewrap sandbox wherever it can
// start: no home folder, no session bus, only what the engine binds in and
// the folders given here, read-only.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace cadra::host::gtk {

// Why the sandbox cannot start on this machine (no bubblewrap, user
// namespaces refused), or nothing when it can. Runs bubblewrap once, for at
// most two seconds. Any thread.
std::optional<std::string> sandbox_unavailable();

// Turns the sandbox on for the context's web processes when it can start
// (`unavailable` is what sandbox_unavailable answered), with `readable`
// folders added read-only; otherwise leaves it off and says why in one line
// on standard error. Call before the first web process starts.
void enable_web_process_sandbox(WebKitWebContext* context, const std::optional<std::string>& unavailable,
                                const std::vector<std::string>& readable);

}  // namespace cadra::host::gtk
