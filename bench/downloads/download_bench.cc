// Downloads 1 GiB over loopback through download_file() and through the curl
// command, in the same run against the same server, and prints the time and
// peak memory of each with their ratios. Each download runs in a child
// process, so its peak resident memory is its own.
//
//   download_bench [bytes, default 1 GiB] [rounds, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file-download/download_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serves `size` bytes to every GET, with a Content-Length, from memory.
class BodyServer {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, and getsockname reads that port
  // back. Any failure ends the whole program. The detached thread serves for the rest of the
  // process's life.
  explicit BodyServer(uint64_t size) : size_(size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    thread_.detach();
  }
  uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time. It reads until the blank line that ends the headers, or
  // until the peer closes or fails, and ignores what was asked. It sends fixed headers with
  // Content-Length and "Connection: close", then size_ bytes from a 1 MiB buffer. For example, 1
  // GiB is 1024 full pieces.
  void serve() {
    std::vector<char> piece(1 << 20, 'd');
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a client that hangs up into a failed send instead of a SIGPIPE. A
      // failed send stops the body and closes the socket.
      bool open = ::send(fd, response.data(), response.size(), MSG_NOSIGNAL) > 0;
      for (uint64_t left = size_; open && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        // A partial send only lowers `left`, and the next send starts again at the front of the
        // piece. Every byte of the piece is the same, so the body stays correct.
        const ssize_t sent = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
        open = sent > 0;
        if (open) left -= static_cast<uint64_t>(sent);
      }
      ::close(fd);
    }
  }

  uint64_t size_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// The clock starts before fork, so each time includes fork and exec. execvp searches PATH, which
// is how "curl" is found. Exit code 127 marks an exec that failed. wait4 returns ru_maxrss, which
// Linux reports in KiB. ok holds only after a normal exit with status 0.
Run run_child(const std::vector<std::string>& command) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The child side: one download, then the count of progress messages.
int fetch(const std::string& url, const std::filesystem::path& folder) {
  int messages = 0;
  const auto saved = cadra::file_download::download_file(url, "bench.bin", folder, [&](const nlohmann::json&) {
    ++messages;
    return true;
  });
  if (!saved.ok()) {
    std::fprintf(stderr, "download failed: %s\n", saved.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "  (%d progress messages)\n", messages);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This is the child mode. main runs itself again with "--fetch url folder", so download_file's
  // peak RSS does not include the parent's server buffer.
  if (argc == 4 && std::string_view(argv[1]) == "--fetch") return fetch(argv[2], argv[3]);

  // With no arguments, 1 << 30 bytes (1 GiB) are sent over 5 rounds.
  const uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : uint64_t{1} << 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  BodyServer server(size);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bench.bin";
  // Memory-backed when the system has it, so that disk write-back does not
  // drown the difference between the two clients.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  // The pid in the name keeps runs that happen at the same time out of each other's folders.
  const std::filesystem::path folder = base / ("cadra-download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The path of this very program, which run_child starts again with "--fetch".
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // Times start at 1e9 so that the first round replaces them through min. Peaks start at 0 and
  // keep the largest value over all rounds.
  Run best_curl{1e9, 0, true};
  Run best_ours{1e9, 0, true};
  for (int round = 0; round < rounds; ++round) {
    const Run curl = run_child({"curl", "--silent", "--fail", "--output", (folder / "curl.bin").string(), url});
    std::filesystem::remove(folder / "curl.bin");
    const Run ours = run_child({self, "--fetch", url, folder.string()});
    // Removes every file in the folder, whatever name the download used, so each round writes into
    // an empty folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
    if (!curl.ok || !ours.ok) {
      std::fprintf(stderr, "round %d failed (curl %s, download_file %s)\n", round, curl.ok ? "ok" : "failed",
                   ours.ok ? "ok" : "failed");
      return 1;
    }
    std::printf("round %d: curl %.3f s, download_file %.3f s\n", round, curl.seconds, ours.seconds);
    best_curl.seconds = std::min(best_curl.seconds, curl.seconds);
    best_ours.seconds = std::min(best_ours.seconds, ours.seconds);
    best_curl.peak_kib = std::max(best_curl.peak_kib, curl.peak_kib);
    best_ours.peak_kib = std::max(best_ours.peak_kib, ours.peak_kib);
  }
  std::filesystem::remove_all(folder);

  // Speeds are MiB over seconds. For example, 1024 MiB in 2 s prints 512 MiB/s.
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("\n%.0f MiB over loopback, best of %d rounds\n", mib, rounds);
  std::printf("curl command   %.3f s  %7.0f MiB/s  peak RSS %6ld KiB\n", best_curl.seconds, mib / best_curl.seconds,
              best_curl.peak_kib);
  std::printf("download_file  %.3f s  %7.0f MiB/s  peak RSS %6ld KiB\n", best_ours.seconds, mib / best_ours.seconds,
              best_ours.peak_kib);
  // A ratio above 1 means download_file was slower than curl.
  std::printf("time ratio (download_file / curl): %.2f\n", best_ours.seconds / best_curl.seconds);
  std::printf("peak memory ratio (download_file / curl): %.2f\n",
              static_cast<double>(best_ours.peak_kib) / static_cast<double>(best_curl.peak_kib));
  return 0;
}
