// How soon a preview listener reports a new local connection to the page
// ("preview-socket-open"), compared in the same run with a thread that waits
// in a plain blocking accept() on loopback and signals each connection it
// takes. Each iteration connects one client and waits for its report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "preview/loopback_listener.h"
#include "preview/preview_proxy.h"
#include "preview/start_preview.h"
#include "support/loopback_connect.h"
#include "support/ratio_reporter.h"
#include "util/uuid.h"

namespace {

using namespace cadra::preview;

// The same names register the benchmarks and look them up in the reporter.
constexpr char kPlain[] = "PlainBlockingAccept";
constexpr char kPreview[] = "PreviewListenerOpen";

// Counts what arrived and lets the measuring thread wait for the next one.
class Arrivals {
 public:
  // Counts the arrival, keeps its id, and wakes every waiter, all under the mutex.
  void arrived(std::string id = {}) {
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = std::move(id);
    changed_.notify_all();
  }
  // The caller passes a running total, not "the next one", so an arrival that comes before the
  // wait begins is not missed. Each iteration connects a single client, so last_ is that client's
  // id.
  std::string wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
    return last_;
  }

 private:
  std::mutex mutex_;  // guards count_, last_
  std::condition_variable changed_;
  size_t count_ = 0;
  std::string last_;
};

void PlainBlockingAccept(benchmark::State& state) {
  auto listener = bind_loopback("127.0.0.1", 0);
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  Arrivals arrivals;
  // Each accepted socket is closed at once when `taken` goes out of scope. The loop ends when
  // accept fails after the shutdown below.
  std::thread acceptor([&] {
    while (true) {
      int accepted = ::accept(listener.socket.get(), nullptr, nullptr);
      if (accepted < 0) return;
      SocketHandle taken(accepted);
      arrivals.arrived();
    }
  });
  // The running total of connections, passed to wait_for.
  size_t connected = 0;
  for (auto _ : state) {
    SocketHandle client = cadra::bench::connect_to_loopback(ntohs(address.sin_port));
    arrivals.wait_for(++connected);
  }
  ::shutdown(listener.socket.get(), SHUT_RDWR);
  acceptor.join();
}

class OpenRecorder : public PreviewEventSink {
 public:
  // Records only socket-open events, with their streamId, and accepts every event.
  bool emit_to(const std::string&, std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == kSocketOpenEvent) arrivals.arrived(payload["streamId"]);
    return true;
  }
  Arrivals arrivals;
};

void PreviewListenerOpen(benchmark::State& state) {
  auto page = std::make_shared<OpenRecorder>();
  auto proxy = std::make_shared<PreviewProxy>(page);
  auto url = start_preview(proxy, "bench", cadra::uuid_hyphenated(cadra::new_uuid_v4()), 20000, "next");
  if (!url.ok()) std::abort();
  // The port is the number after the last ':' of the returned URL.
  auto port = static_cast<uint16_t>(std::stoul(url->substr(url->rfind(':') + 1)));
  size_t connected = 0;
  for (auto _ : state) {
    SocketHandle client = cadra::bench::connect_to_loopback(port);
    std::string stream_id = page->arrivals.wait_for(++connected);
    // Closing the stream is left out of the timing, so only connect-to-open-event is measured.
    state.PauseTiming();
    close_socket(*proxy, stream_id);
    state.ResumeTiming();
  }
  reset_window_previews(*proxy, "bench");
}

BENCHMARK(PlainBlockingAccept)->Name(kPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PreviewListenerOpen)->Name(kPreview)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cadra::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A value above 1 means the preview listener reports later than the plain accept.
  if (auto ratio = reporter.ratio(kPreview, kPlain)) {
    std::printf("connect to open event / connect to plain accept: %.2f\n", *ratio);
  }
  benchmark::Shutdown();
}
