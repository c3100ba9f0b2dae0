#include "preview/preview_commands.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "preview/start_preview.h"
#include "util/base64.h"

namespace cadra::preview {
namespace {

std::optional<std::vector<uint8_t>> preview_bytes(const std::string& data) {
  auto bytes = base64_decode(data);
  if (!bytes || bytes->empty() || bytes->size() > kMaxPreviewWriteBytes) return std::nullopt;
  return bytes;
}

Result<void> write_preview(PreviewSocket& socket, const std::string& data) {
  auto bytes = preview_bytes(data);
  if (!bytes) return error("Invalid preview bytes");
  auto writer = socket.writer.lock();
  if (!writer) return error("Preview writer unavailable");
  return write_all(**writer, *bytes);
}

}  // namespace

Result<nlohmann::json> preview_start(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner_label,
                                     const std::string& tunnel_id, uint16_t preferred_port,
                                     const std::optional<std::string>& mode) {
  Result<std::string> url = start_preview(proxy, owner_label, tunnel_id, preferred_port, mode);
  if (!url.ok()) return error(url.error());
  return nlohmann::json(std::move(*url));
}

void preview_write(const std::shared_ptr<PreviewProxy>& proxy, const std::string& stream_id, std::string data,
                   WriteAnswer answer) {
  auto found = find_socket(*proxy, stream_id);
  if (!found.ok()) {
    // The data is decoded only to choose which failure comes first; a write
    // to an open connection decodes on the thread that sends.
    answer(error(preview_bytes(data) ? found.error() : "Invalid preview bytes"));
    return;
  }
  std::shared_ptr<PreviewSocket> socket = std::move(*found);
  PreviewSocket& target = *socket;
  // A write that gets no thread to send it is refused on this thread.
  auto refused = [answer](const std::string& reason) { answer(error("Blocking task failed: " + reason)); };
  auto send = [socket = std::move(socket), data = std::move(data), answer = std::move(answer)] {
    Result<void> written = [&]() -> Result<void> {
      // A write that fails instead of returning (memory ran out) is the
      // page's answer, not the end of the thread that writes.
      try {
        return write_preview(*socket, data);
      } catch (const std::exception& reason) {
        return error(std::string("Blocking task failed: ") + reason.what());
      } catch (...) {
        return error("Blocking task failed");
      }
    }();
    if (!written.ok()) return answer(error(written.error()));
    answer(nlohmann::json());
  };
  target.page_writes.post(std::move(send), std::move(refused));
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
  stop_preview(*proxy, tunnel_id);
  return nlohmann::json();
}

Result<nlohmann::json> preview_reset(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner_label) {
  reset_window_previews(*proxy, owner_label);
  return nlohmann::json();
}

}  // namespace cadra::preview
