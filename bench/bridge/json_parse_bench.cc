// Parsing a page call's JSON text, shape by shape, against the algorithm it
// replaced (simdjson's DOM for every text, then each key looked up among the
// object's earlier ones; nlohmann's own parser, which looks keys up the same
// way, for what simdjson refuses). For each shape and size it prints the
// parse time per MiB of text and the peak memory the parse added per byte of
// text, each measured in a child process of its own with the heap set up as
// the program sets it, and the ratio of the two algorithms. Last, the time
// for 16-byte keys chosen to share one std::hash value over the time for
// ordinary keys of that length (goal: at most 2x).
//   json_parse_bench [MiB ...]   (default: 0.25 1 4)
// The old algorithm is left out of a size once it took over 5 s on a smaller
// one (its time grows with the square of an object's keys).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <simdjson.h>

#include "host/bridge/json_text.h"
#include "support/std_hash_collisions.h"
#include "util/heap_trim.h"

namespace {

using json = nlohmann::ordered_json;

json old_convert(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      json object = json::object();
      for (auto [key, value] : simdjson::dom::object(element)) object[std::string(key)] = old_convert(value);
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      json array = json::array();
      for (simdjson::dom::element value : simdjson::dom::array(element)) array.push_back(old_convert(value));
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return json(std::string(std::string_view(element)));
    case simdjson::dom::element_type::INT64: {
      auto number = int64_t(element);
      return number >= 0 ? json(static_cast<uint64_t>(number)) : json(number);
    }
    case simdjson::dom::element_type::UINT64:
      return json(uint64_t(element));
    case simdjson::dom::element_type::DOUBLE:
      return json(double(element));
    case simdjson::dom::element_type::BOOL:
      return json(bool(element));
    case simdjson::dom::element_type::NULL_VALUE:
      return json(nullptr);
  }
  return json(nullptr);
}

bool old_parse(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) == simdjson::SUCCESS) return !old_convert(root).is_null();
  return !json::parse(text.begin(), text.end(), nullptr, false).is_discarded();
}

bool new_parse(std::string_view text) {
  // No limit of values, to measure the parse itself on every shape.
  return bool(cadra::host::bridge::parse_json_text(text, SIZE_MAX));
}

// The shapes a page may choose, each made to about `bytes` of text.
std::string keys_object(size_t bytes) {
  std::string text = "{";
  for (size_t at = 0; text.size() < bytes; ++at) {
    char key[16];
    int length = std::snprintf(key, sizeof key, "%zx", at);
    text += "\"" + std::string(key, length) + "\":1,";
  }
  text.back() = '}';
  return text;
}
// Objects of 16-byte keys: ordinary ones, and ones a page chose to share one
// std::hash value. `{"<16 bytes>":1,` is 21 bytes.
std::string object_of_keys(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (const std::string& key : keys) text += "\"" + key + "\":1,";
  text.back() = '}';
  return text;
}
std::string ordinary_keys(size_t bytes) {
  std::vector<std::string> keys(bytes / 21 + 1);
  for (size_t at = 0; at < keys.size(); ++at) {
    char key[17];
    std::snprintf(key, sizeof key, "%016zx", at * 0x9e3779b97f4a7c15);
    keys[at] = key;
  }
  return object_of_keys(keys);
}
std::string keys_sharing_one_hash(size_t bytes) {
  // Made once for the largest size; a smaller one takes the first of them.
  static std::vector<std::string> made;
  const size_t count = bytes / 21 + 1;
  if (made.size() < count) made = cadra::test::keys_sharing_one_std_hash(count);
  return object_of_keys({made.begin(), made.begin() + count});
}
std::string empty_arrays(size_t bytes) {
  std::string text = "[";
  while (text.size() < bytes) text += "[],";
  text.back() = ']';
  return text;
}
std::string long_string(size_t bytes) { return "{\"text\":\"" + std::string(bytes, 'a') + "\"}"; }
std::string save_text(size_t bytes) {
  std::string data;
  data.reserve(bytes);
  uint32_t state = 1;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (data.size() < bytes) {
    state = state * 1664525u + 1013904223u;
    data += kAlphabet[state >> 26];
  }
  return R"({"name":"bench.bin","data":")" + data + "\"}";
}
// A Float64Array a page passes as arguments: an object keyed by index.
std::string indexed_doubles(size_t bytes) {
  std::string text = "{";
  for (size_t at = 0; text.size() < bytes; ++at) {
    text += "\"" + std::to_string(at) + "\":" + std::to_string(0.1 + double(at) / 7) + ",";
  }
  text.back() = '}';
  return text;
}

size_t count_values(const json& root) {
  size_t count = 0;
  std::vector<const json*> left{&root};
  while (!left.empty()) {
    const json* value = left.back();
    left.pop_back();
    ++count;
    if (value->is_structured()) {
      for (const auto& child : *value) left.push_back(&child);
    }
  }
  return count;
}

size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return 1024 * std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return 0;
}

struct Figure {
  double seconds = -1;
  double peak_bytes = -1;
};

// Parses the text in a child: its time, and how far the parse raised the
// child's peak resident size above what it held with the text alone.
Figure measure(const std::function<bool(std::string_view)>& parse, const std::string& text) {
  // Free heap the parent keeps would be reused by the child unseen.
  malloc_trim(0);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // Brings the whole text in and resets the peak to what is held now.
    volatile size_t sum = 0;
    for (size_t at = 0; at < text.size(); at += 4096) sum = sum + text[at];
    std::ofstream("/proc/self/clear_refs") << "5";
    const size_t before = status_bytes("VmHWM:");
    auto began = std::chrono::steady_clock::now();
    bool parsed = parse(text);
    Figure figure{std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                  double(status_bytes("VmHWM:")) - double(before)};
    if (!parsed) figure = {};
    [[maybe_unused]] auto written = write(pipe_ends[1], &figure, sizeof figure);
    _exit(0);
  }
  close(pipe_ends[1]);
  Figure figure;
  if (read(pipe_ends[0], &figure, sizeof figure) != sizeof figure) figure = {};
  close(pipe_ends[0]);
  waitpid(child, nullptr, 0);
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  cadra::fix_heap_mapping_threshold();
  std::vector<double> sizes;
  for (int at = 1; at < argc; ++at) sizes.push_back(std::atof(argv[at]));
  if (sizes.empty()) sizes = {0.25, 1, 4};
  const std::vector<std::pair<const char*, std::function<std::string(size_t)>>> shapes = {
      {"object of many keys", keys_object}, {"array of empty arrays", empty_arrays},
      {"long string", long_string},         {"large save (Base64)", save_text},
      {"doubles keyed by index", indexed_doubles},
      {"16-byte keys", ordinary_keys},
      {"16-byte keys, one hash", keys_sharing_one_hash},
  };
  std::printf("%-24s %8s %8s | %12s %12s %8s | %12s %12s\n", "shape", "MiB", "values", "old ms/MiB", "new ms/MiB",
              "speedup", "old B/B", "new B/B");
  std::map<std::string, bool> old_too_slow;
  std::map<std::pair<std::string, double>, double> new_seconds;
  for (const auto& [name, make] : shapes) {
    for (double mib : sizes) {
      std::string text = make(size_t(mib * 1024 * 1024));
      const double text_mib = double(text.size()) / (1024 * 1024);
      const size_t values = count_values(*cadra::host::bridge::parse_json_text(text, SIZE_MAX).value);
      Figure old_figure;
      if (!old_too_slow[name]) {
        old_figure = measure(old_parse, text);
        if (old_figure.seconds > 5) old_too_slow[name] = true;
      }
      Figure new_figure = measure(new_parse, text);
      new_seconds[{name, mib}] = new_figure.seconds;
      auto per_mib = [&](const Figure& f) { return f.seconds < 0 ? -1 : 1000 * f.seconds / text_mib; };
      auto per_byte = [&](const Figure& f) { return f.peak_bytes < 0 ? -1 : f.peak_bytes / double(text.size()); };
      char speedup[32] = "-";
      if (old_figure.seconds > 0) std::snprintf(speedup, sizeof speedup, "%.1fx", old_figure.seconds / new_figure.seconds);
      std::printf("%-24s %8.2f %8zu | %12.1f %12.1f %8s | %12.2f %12.2f\n", name, text_mib, values,
                  per_mib(old_figure), per_mib(new_figure), speedup, per_byte(old_figure), per_byte(new_figure));
      std::fflush(stdout);
    }
  }
  std::printf("(-1: the old algorithm was left out at this size; it took over 5 s on a smaller one)\n");
  std::printf("\nkeys chosen to share one std::hash value against ordinary keys of the same length:");
  for (double mib : sizes) {
    const double ratio = new_seconds[{"16-byte keys, one hash", mib}] / new_seconds[{"16-byte keys", mib}];
    std::printf("  %.2f MiB %.2fx", mib, ratio);
  }
  std::printf("\n");
}
