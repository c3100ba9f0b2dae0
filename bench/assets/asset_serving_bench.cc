// Serving cost of the app page and of the largest module chunk from the
// compressed asset table, against copying the same plain bytes (the floor of
// any server that keeps files in memory). Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>

#include "app/asset_server.h"
#include "support/ratio_reporter.h"

namespace {

// Built once, on the first call, from the embedded entries; every benchmark and main then share
// this one table.
const cadra::app::AssetTable& table() {
  static cadra::app::AssetTable assets(cadra::app::embedded_assets());
  return assets;
}

// Keeps the key under "/assets/" ending in ".js" with the largest recorded size. Because the test
// is a strict ">", the first of several equal sizes wins. An empty result means no such entry
// exists, and main then skips the chunk benchmarks.
std::string largest_chunk() {
  std::string best;
  size_t size = 0;
  for (const auto& entry : cadra::app::embedded_assets()) {
    if (entry.key.starts_with("/assets/") && entry.key.ends_with(".js") && entry.size > size) {
      size = entry.size;
      best = entry.key;
    }
  }
  return best;
}

// Bytes processed come from the size that the table records for the key, not from the length of
// the response body, so the MB/s figure is in plain bytes and can be compared with copy_plain.
void serve(benchmark::State& state, std::string key) {
  for (auto _ : state) {
    auto response = cadra::app::serve_asset(table(), key);
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table().find(key)->size));
}

void copy_plain(benchmark::State& state, std::string key) {
  // The plain bytes are loaded once, outside the timed loop. Each iteration then allocates a fresh
  // vector and copies into it, so allocation is part of the floor.
  auto plain = *table().load(key);
  for (auto _ : state) {
    std::vector<uint8_t> copy(plain.size());
    std::memcpy(copy.data(), plain.data(), plain.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string chunk = largest_chunk();
  benchmark::RegisterBenchmark("serve/index.html", serve, std::string("/index.html"));
  benchmark::RegisterBenchmark("copy/index.html", copy_plain, std::string("/index.html"));
  if (!chunk.empty()) {
    benchmark::RegisterBenchmark("serve/largest chunk", serve, chunk);
    benchmark::RegisterBenchmark("copy/largest chunk", copy_plain, chunk);
    // This is printed before Initialize, so it appears ahead of the benchmark output. It goes
    // through table(), so the table is already built before any timing starts.
    std::cout << "largest chunk: " << chunk << " (" << table().find(chunk)->size << " bytes)\n";
  }
  benchmark::Initialize(&argc, argv);
  cadra::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A line is printed only when the reporter returns a ratio for both names.
  for (const char* what : {"index.html", "largest chunk"}) {
    auto ratio = reporter.ratio(std::string("serve/") + what, std::string("copy/") + what);
    if (ratio) std::cout << "ratio serve/copy, " << what << ": " << *ratio << "\n";
  }
  return 0;
}
