#pragma once
// Parsing a call's JSON text where the call runs. The page bridge parses
// small texts as they arrive; a large one reaches the application as its
// text (JsonText), so that the thread delivering page calls is never held
// for its length.
#include "app/command_call.h"

namespace cadra::app {

// Replaces a JsonText payload by its JSON value; any other payload stays.
// A text that is not JSON answers the call "Command <name> received a
// payload that is not JSON" and answers false: the call is then done.
bool parse_json_payload(CommandCall& call);

}  // namespace cadra::app
