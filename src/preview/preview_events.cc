/*
 * Builds the ordered JSON payloads of the preview events. Each starts as an empty object and gains
 * its keys in the order they are assigned, which ordered_json keeps, so tunnelId always comes
 * first, then streamId, then seq and data where present.
 */
#include "preview/preview_events.h"

#include <utility>

namespace cadra::preview {

PreviewEventSink::~PreviewEventSink() = default;

nlohmann::ordered_json preview_stream_event(std::string_view tunnel_id, std::string_view stream_id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["tunnelId"] = tunnel_id;
  payload["streamId"] = stream_id;
  return payload;
}

nlohmann::ordered_json preview_bytes_event(std::string_view tunnel_id, std::string_view stream_id, uint64_t seq,
                                           std::string data) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["tunnelId"] = tunnel_id;
  payload["streamId"] = stream_id;
  payload["seq"] = seq;
  // The Base64 text is moved in, so the caller's string is consumed.
  payload["data"] = std::move(data);
  return payload;
}

nlohmann::ordered_json preview_fin_event(std::string_view tunnel_id, std::string_view stream_id, uint64_t seq) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["tunnelId"] = tunnel_id;
  payload["streamId"] = stream_id;
  payload["seq"] = seq;
  return payload;
}

}  // namespace cadra::preview
