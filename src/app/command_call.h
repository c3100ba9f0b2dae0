#pragma once
// One page-to-native call as the bridge hands it to the application: the
// command name, its payload, who called, and the channel for its one answer.
//
// A call is move-only because its answer channel is; whoever holds the call
// owns answering it (see answer_channel.h for what happens if nobody does).
#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "app/answer_channel.h"
#include "util/byte_buffer.h"

namespace cadra::app {

// Request header names are lower-case; values are the bytes as received.
using RequestHeaders = std::map<std::string, std::string>;

// The raw body of a call that sends bytes instead of JSON arguments
// (`media_write`), with the request headers that carry its arguments.
struct RawBody {
  ByteBuffer bytes;
  RequestHeaders headers;
};

// The JSON text of a call too large to parse on the thread that delivers
// calls. It is parsed where the call runs (json_payload.h); a command that
// reads the text itself (the download plugin's "save") may take it as is.
struct JsonText {
  ByteBuffer text;
};

// A JSON payload is normally an object whose keys are the argument keys.
using CallPayload = std::variant<nlohmann::ordered_json, RawBody, JsonText>;

struct CallOrigin {
  std::string webview_label;  // the web view whose page sent the call
  std::string window_label;   // the window that holds that web view
  // True when the calling page belongs to the application's own origin.
  bool local_page = false;
  // Set once the document that sent the call has left its page (a reload,
  // another address, a closed page); none where no document is known.
  std::shared_ptr<const std::atomic<bool>> document_left;

  bool document_has_left() const { return document_left && document_left->load(std::memory_order_acquire); }
};

struct CommandCall {
  std::string command;
  CallPayload payload;
  CallOrigin origin;
  AnswerChannel answer;
};

}  // namespace cadra::app
