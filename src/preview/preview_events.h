#pragma once
// The events that the preview proxy sends to the web view owning a tunnel,
// and the interface through which it sends them. The proxy knows nothing of
// windows or the framework: whoever builds the proxy gives it a sink that
// delivers an event to the web view with a label.
//
// Threads: emit_to is called from listener and reader threads and from the
// blocking pool, possibly from several at once, and must be safe for that.
// Events of one connection are emitted by one thread at a time, in order.
// emit_to must not wait for a tunnel to be closed: it may run on one of that
// tunnel's listener threads, which closing the tunnel joins.
// Payload keys are in a fixed order, so the payloads are ordered_json; a sink
// must serialise them as they are (a sorted json would reorder the keys).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cadra::preview {

class PreviewEventSink {
 public:
  virtual ~PreviewEventSink();
  // Delivers `event` with `payload` to the one web view labelled
  // `webview_label`. False when the event could not be delivered.
  virtual bool emit_to(const std::string& webview_label, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;
};

inline constexpr std::string_view kSocketOpenEvent = "preview-socket-open";
inline constexpr std::string_view kSocketBytesEvent = "preview-socket-bytes";
inline constexpr std::string_view kSocketFinEvent = "preview-socket-fin";
inline constexpr std::string_view kSocketCloseEvent = "preview-socket-close";
inline constexpr std::string_view kListenerClosedEvent = "preview-listener-closed";

// {tunnelId, streamId}: open, close and listener-closed (with an empty streamId).
nlohmann::ordered_json preview_stream_event(std::string_view tunnel_id, std::string_view stream_id);
// {tunnelId, streamId, seq, data}: data is standard Base64 with padding.
nlohmann::ordered_json preview_bytes_event(std::string_view tunnel_id, std::string_view stream_id, uint64_t seq,
                                           std::string data);
// {tunnelId, streamId, seq}: seq of the connection's last bytes event, 0 if none.
nlohmann::ordered_json preview_fin_event(std::string_view tunnel_id, std::string_view stream_id, uint64_t seq);

}  // namespace cadra::preview
