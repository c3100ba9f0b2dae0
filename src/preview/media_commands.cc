#include <algorithm>

#include "preview/decimal.h"
#include "preview/media_sink.h"
#include "preview/media_write.h"
#include "preview/preview_commands.h"

namespace cadra::preview {
namespace {

// A header value as text: visible ASCII, spaces and tabs only.
std::optional<std::string> header_text(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  const std::string& value = found->second;
  bool readable = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t';
  });
  if (!readable) return std::nullopt;
  return value;
}

}  // namespace

Result<nlohmann::json> media_write(const std::shared_ptr<PreviewProxy>& proxy,
                                   std::optional<std::vector<uint8_t>> raw_body,
                                   const std::map<std::string, std::string>& headers) {
  auto stream_id = header_text(headers, "x-stream");
  if (!stream_id) return error("Missing media stream");
  auto seq_text = header_text(headers, "x-seq");
  std::optional<uint64_t> seq = seq_text ? parse_decimal_u64(*seq_text) : std::nullopt;
  if (!seq) return error("Missing media seq");
  if (!raw_body || raw_body->empty() || raw_body->size() > kMaxMediaPieceBytes) return error("Invalid media bytes");

  auto socket = find_socket(*proxy, *stream_id);
  if (!socket.ok()) return error(socket.error());
  Result<void> written = write_media(**socket, *seq, std::move(*raw_body));
  if (!written.ok()) return error(written.error());
  return nlohmann::json();
}

Result<nlohmann::json> media_sink(const std::shared_ptr<PreviewProxy>& proxy) {
  // Started once per process; callers that come during the first start wait
  // for it, and a failed start is answered as it is for good.
  static const Result<MediaSinkAddress> sink = start_media_sink(proxy);
  if (!sink.ok()) return error(sink.error());
  return nlohmann::json::array({sink->port, sink->token});
}

}  // namespace cadra::preview
