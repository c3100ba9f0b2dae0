#pragma once
// The page-facing preview and media commands, with their arguments already
// decoded by the dispatcher. Each answers a JSON value (null where the
// command has no result) or the exact text the page is shown.
//
// Threads:
// - preview_start, preview_stop, preview_reset and media_write block (a bind,
//   joining listeners, a send to a local client that may stop reading): run
//   them on the blocking pool, never on a thread others wait for.
// - preview_write never waits on a socket: it answers at once when the
//   client's socket takes every byte at once, else later, from the blocking
//   pool thread that wrote the rest.
// - preview_credit, preview_shutdown_write, preview_close_socket and
//   media_sink are synchronous: they do only short work (a socket shut-down,
//   the sink's first bind) and may run on the main thread.
//
// Events of a tunnel go to its owner through the proxy's event sink.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "preview/preview_proxy.h"
#include "util/result.h"

namespace cadra::preview {

inline constexpr size_t kMaxPreviewWriteBytes = 16384;
inline constexpr uint64_t kMaxPreviewCredit = 131072;

// Opens a tunnel for the web view `owner_label`; answers the address
// "http://127.0.0.1:<port>" as a JSON string (see start_preview.h).
Result<nlohmann::json> preview_start(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner_label,
                                     const std::string& tunnel_id, uint16_t preferred_port,
                                     const std::optional<std::string>& mode);

using WriteAnswer = std::function<void(Result<nlohmann::json>)>;

// Writes 1 to 16,384 bytes, given as standard Base64 with padding, back to
// the local client, and answers null or the failure once they are written.
// The writes of one connection run in the order of their calls, one at a
// time. When none of the connection's writes is queued or running and the
// socket takes the bytes without waiting, they are sent and answered on this
// thread; else what is left waits its turn on the blocking pool, so a client
// that stops reading holds up its own connection only. Bad data is reported
// before an unknown connection is; `answer` is called exactly once, from any
// thread (on this one when the data is bad, the connection is not found, the
// bytes went at once, or no thread could be started to send: "Blocking task
// failed: " + the reason, and the writes that waited with it are refused
// alike).
void preview_write(const std::shared_ptr<PreviewProxy>& proxy, const std::string& stream_id, std::string data,
                   WriteAnswer answer);

// Grants the connection's reader 1 to 131,072 more bytes; the credit
// outstanding never exceeds 131,072.
Result<nlohmann::json> preview_credit(PreviewProxy& proxy, const std::string& stream_id, uint64_t bytes);

// Ends the write direction after any write in progress: the remote side has
// ended, so a later close of the connection ends it in order. The connection
// stays open for reading and registered until preview_close_socket.
Result<nlohmann::json> preview_shutdown_write(PreviewProxy& proxy, const std::string& stream_id);

// Closes one connection, with a reset unless its remote side has ended (see
// SocketEnd); always null.
Result<nlohmann::json> preview_close_socket(PreviewProxy& proxy, const std::string& stream_id,
                                            SocketEnd end = SocketEnd::as_remote_ended);

// Closes one tunnel; always null, also for an unknown id.
Result<nlohmann::json> preview_stop(const std::shared_ptr<PreviewProxy>& proxy, const std::string& tunnel_id);

// Closes every tunnel that the web view `owner_label` started, and no other;
// waits until they are closed. Always null.
Result<nlohmann::json> preview_reset(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner_label);

// Writes one media piece into a preview connection in sequence order.
// `raw_body` is the call's raw body, or nothing when the call carried JSON
// instead. `headers` are the request headers with lowercase names; the piece
// is named by "x-stream" (stream id) and "x-seq" (decimal sequence number).
Result<nlohmann::json> media_write(const std::shared_ptr<PreviewProxy>& proxy,
                                   std::optional<std::vector<uint8_t>> raw_body,
                                   const std::map<std::string, std::string>& headers);

// Starts the process's media sink on the first call and answers [port, token]
// on this and every later call, or the start's error text on every call.
Result<nlohmann::json> media_sink(const std::shared_ptr<PreviewProxy>& proxy);

}  // namespace cadra::preview
