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
#include "util/result.h"

namespace cadra::file_download {

// Receives the command's answer or its rejection text.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

// Answers false, using neither callback, for any command other than "save"
// and "download" ("cancel" included): the caller then rejects the call as an
// unknown command. Otherwise the call is handled:
// - the arguments are checked and decoded on the calling thread, and a
//   refusal is replied there, before handle() returns;
// - the blocking work then runs on blocking_pool(), and `reply` is called
//   exactly once from that pool's thread when it ends, so the calling worker
//   thread is never held for the length of a download;
// - "download" sends its progress messages through `progress`, in order,
//   from the pool's thread; "save" never uses it.
// `args` holds the page's arguments: "save" {name, data}, "download" {url,
// name, onProgress}; other keys (such as "mime") are ignored.
bool handle(std::string_view command, const nlohmann::json& args, ProgressSink progress, Reply reply,
            DownloadOptions options = {});

}  // namespace cadra::file_download
