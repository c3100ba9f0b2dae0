#pragma once
// Parsing a call's JSON text where the call runs: the page bridge hands every
// JSON payload on as its text (JsonText), and each destination parses it
// once the call's checks have passed, on the thread it runs on.
#include "app/command_call.h"

namespace cadra::app {

// JSON texts up to this size are parsed on the thread that routes calls (the
// main thread) when their command runs there: the worst shape of this size
// (empty arrays, then short keys) parses in about 3 ms. A larger one is
// parsed on a worker first (call_sequence.h).
inline constexpr size_t kParsedWhileRoutingBytes = 64u << 10;

// Replaces a JsonText payload by its JSON value; any other payload stays.
// A text that is not JSON answers the call "Command <name> received a
// payload that is not JSON", one of more values or deeper nesting than a
// call may carry "Command <name> received a payload of more than <n>
// values" or "... nested deeper than <n> levels", one whose value cannot get
// memory "Command <name> could not be received: out of memory"; each answers
// false, and the call is then done.
bool parse_json_payload(CommandCall& call);

}  // namespace cadra::app
