#pragma once
// The command handler of the plugin "file-download": "save" writes bytes that
// the page sends as Base64 into the Downloads folder, "download" fetches a URL
// into it with progress messages. Both answer {"status": "saved", "path"}.
// The plugin keeps no state between calls.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "download_file.h"
#include "download_options.h"
#include "util/byte_buffer.h"
#include "util/result.h"

namespace cadra::file_download {

// Receives the command's answer or its rejection text.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

// Answers false, using neither callback, for any command other than "save"
// and "download" ("cancel" included): the caller then rejects the call as an
// unknown command. Otherwise the call is handled, and `reply` is called
// exactly once:
// - "save" does all its work on blocking_pool(), its argument checks and the
//   Base64 decode included, and replies from that pool's thread, never
//   before handle() returns, so a large file never holds the calling thread;
// - "download" checks its arguments on the calling thread and replies a
//   refusal there, before handle() returns; the transfer then runs on
//   blocking_pool() and replies from its thread, so the calling thread is
//   never held for the length of a download. Its progress messages go
//   through `progress`, in order, from the pool's thread. "save" never uses
//   `progress`.
// `args` holds the page's arguments: "save" {name, data}, "download" {url,
// name, onProgress}; other keys (such as "mime") are ignored. They are taken
// by value so that the caller can move a large payload in without a copy.
bool handle(std::string_view command, nlohmann::ordered_json args, ProgressSink progress, Reply reply,
            DownloadOptions options = {});

// "save" with its arguments as their JSON text, as a large call comes: the
// text is never parsed into a value. On blocking_pool(), the "name" and
// "data" members are read where the text lies, the Base64 is checked whole
// before any file is made, and then decoded into the file a piece at a
// time, so that the text is the only large thing in memory. Answers as
// handle() does, and `not_json` when the text is not JSON.
void save_json_text(ByteBuffer text, std::string not_json, Reply reply, DownloadOptions options = {});

}  // namespace cadra::file_download
