// How fast bytes that a local client sends through a preview tunnel reach the
// page, compared with a plain loopback TCP copy between two threads on the
// same machine in the same run. The preview side includes everything the
// reader does per read: the credit wait, Base64, the JSON payload and the
// emit; the "page" grants the credit back as soon as an event arrives, so
// the figure is the proxy's own ceiling, not the remote round trip's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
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
#include "util/uuid.h"

namespace {

using namespace cadra::preview;

constexpr size_t kTransferBytes = 32 << 20;
constexpr size_t kSendChunk = 64 << 10;
constexpr char kPlain[] = "PlainLoopbackCopy";
constexpr char kPreview[] = "PreviewReaderPath";

void send_transfer(const SocketHandle& socket) {
  std::vector<uint8_t> chunk(kSendChunk, 'p');
  for (size_t sent = 0; sent < kTransferBytes; sent += kSendChunk) {
    if (!write_all(socket, chunk).ok()) std::abort();
  }
}

void PlainLoopbackCopy(benchmark::State& state) {
  auto listener = bind_loopback("127.0.0.1", 0);
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  SocketHandle client = cadra::bench::connect_to_loopback(ntohs(address.sin_port));
  SocketHandle server(::accept(listener.socket.get(), nullptr, nullptr));

  std::vector<uint8_t> buffer(16384);
  for (auto _ : state) {
    std::thread writer(send_transfer, std::cref(client));
    size_t received = 0;
    while (received < kTransferBytes) {
      ssize_t got = ::recv(server.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) std::abort();
      received += static_cast<size_t>(got);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

// Plays the page: counts the bytes of every bytes event and grants that much
// credit again at once.
class CreditingPage : public PreviewEventSink {
 public:
  bool emit_to(const std::string&, std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == kSocketOpenEvent) {
      std::lock_guard lock(mutex_);
      stream_id_ = payload["streamId"];
      changed_.notify_all();
      return true;
    }
    if (event != kSocketBytesEvent) return true;
    const std::string& data = payload["data"].get_ref<const std::string&>();
    size_t padding = data.size() >= 2 ? (data.end()[-1] == '=') + (data.end()[-2] == '=') : 0;
    size_t bytes = data.size() / 4 * 3 - padding;
    if (!preview_credit(*proxy, payload["streamId"], bytes).ok()) std::abort();
    std::lock_guard lock(mutex_);
    received_ += bytes;
    changed_.notify_all();
    return true;
  }

  std::string wait_for_stream() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !stream_id_.empty(); });
    return stream_id_;
  }

  void wait_for_bytes(size_t total) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return received_ >= total; });
  }

  PreviewProxy* proxy = nullptr;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stream_id_;
  size_t received_ = 0;
};

void PreviewReaderPath(benchmark::State& state) {
  auto page = std::make_shared<CreditingPage>();
  auto proxy = std::make_shared<PreviewProxy>(page);
  page->proxy = proxy.get();
  auto url = start_preview(proxy, "bench", cadra::uuid_hyphenated(cadra::new_uuid_v4()), 20000, "next");
  if (!url.ok()) std::abort();
  SocketHandle client = cadra::bench::connect_to_loopback(static_cast<uint16_t>(std::stoul(url->substr(url->rfind(':') + 1))));
  std::string stream_id = page->wait_for_stream();
  if (!preview_credit(*proxy, stream_id, kMaxPreviewCredit).ok()) std::abort();

  size_t total = 0;
  for (auto _ : state) {
    std::thread writer(send_transfer, std::cref(client));
    total += kTransferBytes;
    page->wait_for_bytes(total);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
  client.reset();
  reset_window_previews(*proxy, "bench");
}

BENCHMARK(PlainLoopbackCopy)->Name(kPlain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PreviewReaderPath)->Name(kPreview)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cadra::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto ratio = reporter.ratio(kPreview, kPlain)) {
    std::printf("preview reader path / plain loopback copy, time for %zu MiB: %.2f\n", kTransferBytes >> 20, *ratio);
  }
  benchmark::Shutdown();
}
