#include "preview/preview_commands.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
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

// A write that fails instead of returning (memory ran out) is the page's
// answer, not the end of the thread that writes.
template <class Write>
Result<void> guarded_write(Write&& write) {
  try {
    return write();
  } catch (const std::exception& reason) {
    return error(std::string("Blocking task failed: ") + reason.what());
  } catch (...) {
    return error("Blocking task failed");
  }
}

void answer_written(const WriteAnswer& answer, const Result<void>& written) {
  if (!written.ok()) return answer(error(written.error()));
  answer(nlohmann::json());
}

// Writes the bytes in their turn, blocking; for the connection's queue.
std::function<void()> write_later(std::shared_ptr<PreviewSocket> socket, std::vector<uint8_t> bytes,
                                  WriteAnswer answer) {
  return [socket = std::move(socket), bytes = std::move(bytes), answer = std::move(answer)] {
    answer_written(answer, guarded_write([&]() -> Result<void> {
                     auto writer = socket->writer.lock();
                     if (!writer) return error("Preview writer unavailable");
                     return write_in_turn(**writer, bytes);
                   }));
  };
}

// Finishes the tail that a write tried at once left, blocking; for the
// connection's queue.
std::function<void()> finish_tail_later(std::shared_ptr<PreviewSocket> socket, WriteAnswer answer) {
  return [socket = std::move(socket), answer = std::move(answer)] {
    answer_written(answer, guarded_write([&]() -> Result<void> {
                     auto writer = socket->writer.lock();
                     if (!writer) return error("Preview writer unavailable");
                     return take_unsent_outcome(**writer);
                   }));
  };
}

// What became of a write tried on the calling thread: sent (or failed)
// with `written` as its answer, cut with a tail left, or not sent at all.
struct FirstTry {
  enum class Kind { answered, left_tail, not_sent } kind;
  Result<void> written;
};

// Sends what the socket takes at once, when the writer is free and no tail
// waits before these bytes. What a socket with a nearly full buffer did not
// take stays as the writer's tail.
FirstTry try_write_now(PreviewSocket& socket, const std::vector<uint8_t>& bytes) {
  auto writer = socket.writer.try_lock();
  if (!writer || !(*writer)->unsent.empty()) return {FirstTry::Kind::not_sent, {}};
  ConnectionWriter& connection = **writer;
  Result<size_t> sent = send_without_waiting(connection.socket, bytes);
  if (!sent.ok()) return {FirstTry::Kind::answered, error(sent.error())};
  if (*sent == bytes.size()) return {FirstTry::Kind::answered, {}};
  if (*sent == 0) return {FirstTry::Kind::not_sent, {}};
  connection.unsent.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*sent), bytes.end());
  return {FirstTry::Kind::left_tail, {}};
}

// Ends the caller's claim on a queue however the caller leaves.
class QueueClaim {
 public:
  explicit QueueClaim(SerialQueue& queue) : queue_(queue) {}
  ~QueueClaim() { queue_.release_claim(); }
  QueueClaim(const QueueClaim&) = delete;
  QueueClaim& operator=(const QueueClaim&) = delete;

 private:
  SerialQueue& queue_;
};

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
  auto bytes = preview_bytes(data);
  if (!bytes) return answer(error("Invalid preview bytes"));
  auto found = find_socket(*proxy, stream_id);
  if (!found.ok()) return answer(error(found.error()));
  std::shared_ptr<PreviewSocket> socket = std::move(*found);
  SerialQueue& queue = socket->page_writes;
  // A write that gets no thread to send it is refused on this thread.
  auto refused = [answer](const std::string& reason) { answer(error("Blocking task failed: " + reason)); };
  if (!queue.claim_if_idle()) return queue.post(write_later(socket, std::move(*bytes), answer), std::move(refused));

  // Nothing of this connection is queued or being written: the bytes go out
  // here when the socket takes them at once, which spares the hand-over to
  // the blocking pool and back. Whatever has to wait goes to the queue, which
  // holds later writes behind it until the claim ends.
  QueueClaim claim(queue);
  FirstTry first = try_write_now(*socket, *bytes);
  switch (first.kind) {
    case FirstTry::Kind::answered:
      return answer_written(answer, first.written);
    case FirstTry::Kind::left_tail:
      return queue.post(finish_tail_later(socket, std::move(answer)), std::move(refused));
    case FirstTry::Kind::not_sent:
      return queue.post(write_later(socket, std::move(*bytes), std::move(answer)), std::move(refused));
  }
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
  // The shut-down comes after the whole of any write in progress; the tail's
  // own page write reports how sending it went.
  static_cast<void>(finish_unsent(**writer));
  if (::shutdown((*writer)->socket.get(), SHUT_WR) < 0) return error(system_error_text(errno));
  (*socket)->remote_ended.store(true);
  return nlohmann::json();
}

Result<nlohmann::json> preview_close_socket(PreviewProxy& proxy, const std::string& stream_id, SocketEnd end) {
  close_socket(proxy, stream_id, end);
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
