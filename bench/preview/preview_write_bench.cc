// How long one 16 KiB preview_write takes from the call to its answer, the
// way the page writes a connection back (each write awaited before the
// next), compared with a plain blocking send of the same bytes on a loopback
// socket in the same run. The local client reads everything at once, so the
// figure is the cost of the command itself: decoding, the connection's write
// queue and the send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "preview/loopback_listener.h"
#include "preview/preview_commands.h"
#include "preview/preview_proxy.h"
#include "preview/start_preview.h"
#include "support/loopback_connect.h"
#include "support/ratio_reporter.h"
#include "util/base64.h"
#include "util/uuid.h"

namespace {

using namespace cadra::preview;

constexpr char kPlain[] = "PlainSend16KiB";
constexpr char kPreview[] = "PreviewWrite16KiB";

// Reads until the peer closes its side.
std::thread drain(const SocketHandle& socket) {
  return std::thread([fd = socket.get()] {
    std::vector<uint8_t> buffer(1 << 16);
    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
  });
}

std::vector<uint8_t> piece() {
  std::vector<uint8_t> bytes(kMaxPreviewWriteBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  return bytes;
}

void PlainSend16KiB(benchmark::State& state) {
  auto listener = bind_loopback("127.0.0.1", 0);
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  SocketHandle client = cadra::bench::connect_to_loopback(ntohs(address.sin_port));
  SocketHandle server(::accept(listener.socket.get(), nullptr, nullptr));
  std::thread reader = drain(client);
  std::vector<uint8_t> bytes = piece();
  for (auto _ : state) {
    if (!write_all(server, bytes).ok()) std::abort();
  }
  ::shutdown(server.get(), SHUT_WR);
  reader.join();
}

// Plays the page: learns the stream id of the connection.
class OpeningPage : public PreviewEventSink {
 public:
  bool emit_to(const std::string&, std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != kSocketOpenEvent) return true;
    std::lock_guard lock(mutex_);
    stream_id_ = payload["streamId"];
    changed_.notify_all();
    return true;
  }

  std::string wait_for_stream() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !stream_id_.empty(); })) std::abort();
    return stream_id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stream_id_;
};

// One write's answer, awaited by the caller.
class Answer {
 public:
  void set(bool ok) {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    answered_ = true;
    changed_.notify_one();
  }

  bool wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_; })) std::abort();
    answered_ = false;
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool ok_ = false;
};

void PreviewWrite16KiB(benchmark::State& state) {
  auto page = std::make_shared<OpeningPage>();
  auto proxy = std::make_shared<PreviewProxy>(page);
  auto url = start_preview(proxy, "bench", cadra::uuid_hyphenated(cadra::new_uuid_v4()), 20000, "next");
  if (!url.ok()) std::abort();
  SocketHandle client = cadra::bench::connect_to_loopback(static_cast<uint16_t>(std::stoul(url->substr(url->rfind(':') + 1))));
  std::string stream_id = page->wait_for_stream();
  std::thread reader = drain(client);
  const std::string data = cadra::base64_encode(piece());
  Answer answer;
  for (auto _ : state) {
    preview_write(proxy, stream_id, data, [&](cadra::Result<nlohmann::json> result) { answer.set(result.ok()); });
    if (!answer.wait()) std::abort();
  }
  reset_window_previews(*proxy, "bench");
  reader.join();
}

BENCHMARK(PlainSend16KiB)->Name(kPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PreviewWrite16KiB)->Name(kPreview)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cadra::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto ratio = reporter.ratio(kPreview, kPlain)) {
    std::printf("preview_write 16 KiB, call to answer / plain send of 16 KiB: %.2f\n", *ratio);
  }
  benchmark::Shutdown();
}
