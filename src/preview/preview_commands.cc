#include "preview/preview_commands.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "preview/blocking_task.h"
#include "preview/start_preview.h"
#include "util/base64.h"

namespace cadra::preview {
namespace {

Result<void> write_preview(PreviewSocket& socket, const std::vector<uint8_t>& bytes) {
  auto writer = socket.writer.lock();
  if (!writer) return error("Preview writer unavailable");
  return write_all(**writer, bytes);
}

}  // namespace

Result<nlohmann::json> preview_start(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner_label,
                                     const std::string& tunnel_id, uint16_t preferred_port,
                                     const std::optional<std::string>& mode) {
  Result<std::string> url = run_blocking(
      [proxy, owner_label, tunnel_id, preferred_port, mode] {
        return start_preview(proxy, owner_label, tunnel_id, preferred_port, mode);
      });
  if (!url.ok()) return error(url.error());
  return nlohmann::json(std::move(*url));
}

Result<nlohmann::json> preview_write(const std::shared_ptr<PreviewProxy>& proxy, const std::string& stream_id,
                                     const std::string& data) {
  auto bytes = base64_decode(data);
  if (!bytes || bytes->empty() || bytes->size() > kMaxPreviewWriteBytes) return error("Invalid preview bytes");
  auto socket = find_socket(*proxy, stream_id);
  if (!socket.ok()) return error(socket.error());
  Result<void> written = run_blocking(
      [socket = std::move(*socket), bytes = std::move(*bytes)] { return write_preview(*socket, bytes); });
  if (!written.ok()) return error(written.error());
  return nlohmann::json();
}

Result<nlohmann::json> preview_credit(PreviewProxy& proxy, const std::string& stream_id, uint64_t bytes) {
  if (bytes == 0 || bytes > kMaxPreviewCredit) return error("Invalid preview credit");
  auto socket = find_socket(proxy, stream_id);
  if (!socket.ok()) return error(socket.error());
  auto credit = (*socket)->credit.lock();
  if (!credit) return error("Preview credit unavailable");
  uint64_t& outstanding = **credit;
  uint64_t raised =
      outstanding > std::numeric_limits<uint64_t>::max() - bytes ? std::numeric_limits<uint64_t>::max()
                                                                 : outstanding + bytes;
  outstanding = std::min(raised, kMaxPreviewCredit);
  (*socket)->credit_changed.notify_one();
  return nlohmann::json();
}

Result<nlohmann::json> preview_shutdown_write(PreviewProxy& proxy, const std::string& stream_id) {
  auto socket = find_socket(proxy, stream_id);
  if (!socket.ok()) return error(socket.error());
  auto writer = (*socket)->writer.lock();
  if (!writer) return error("Preview writer unavailable");
  if (::shutdown((*writer)->get(), SHUT_WR) < 0) return error(system_error_text(errno));
  return nlohmann::json();
}

Result<nlohmann::json> preview_close_socket(PreviewProxy& proxy, const std::string& stream_id) {
  close_socket(proxy, stream_id);
  return nlohmann::json();
}

Result<nlohmann::json> preview_stop(const std::shared_ptr<PreviewProxy>& proxy, const std::string& tunnel_id) {
  Result<void> stopped = run_blocking([proxy, tunnel_id]() -> Result<void> {
    stop_preview(*proxy, tunnel_id);
    return {};
  });
  if (!stopped.ok()) return error(stopped.error());
  return nlohmann::json();
}

Result<nlohmann::json> preview_reset(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner_label) {
  Result<void> reset = await_blocking(spawn_preview_reset(proxy, owner_label));
  if (!reset.ok()) return error(reset.error());
  return nlohmann::json();
}

}  // namespace cadra::preview
