/*
 * Finds which process listens on a TCP port, so that describe_port_owner can say who holds it.
 * listening_socket_inodes takes the text of /proc/net/tcp or tcp6 and picks the listening rows for
 * the port, returning their socket inodes. find_port_owner then looks through each /proc/<pid>/fd
 * for a link "socket:[inode]" and reads that process's comm. A port held by one of the proxy's
 * tunnels is reported as such, before any /proc scan.
 */
#include "preview/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "preview/decimal.h"
#include "preview/preview_proxy.h"

namespace cadra::preview {
namespace {

// In the kernel's table, the state column holds the TCP state in hexadecimal, and 0A is LISTEN.
constexpr std::string_view kListenState = "0A";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The local address is hexadecimal address:port. For example, "0100007F:1F90" gives 0x1F90 = 8080.
// At most four digits keep the value within 16 bits.
std::optional<uint16_t> hex_port(std::string_view local_address) {
  size_t colon = local_address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = local_address.substr(colon + 1);
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  uint16_t port = 0;
  for (char c : digits) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    port = static_cast<uint16_t>(port * 16 + value);
  }
  return port;
}

std::vector<uint32_t> process_ids() {
  std::vector<uint32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    // Entries such as "." or "self" do not parse as numbers. Names that start with '+' are skipped
    // as well.
    if (auto pid = parse_decimal_u32(entry->d_name); pid && entry->d_name[0] != '+') pids.push_back(*pid);
  }
  ::closedir(proc);
  // Sorted so that, for each inode, the lowest matching pid is found first.
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool process_has_socket(uint32_t pid, const std::string& socket_link) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  // An fd directory that cannot be opened, such as another user's or an exited process's, counts
  // as not holding the socket.
  if (fds == nullptr) return false;
  bool found = false;
  char target[64];
  while (!found) {
    dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    std::string link = fd_dir + "/" + entry->d_name;
    // readlink writes no terminating NUL, so the length bounds the comparison. A link cut at 64
    // bytes cannot equal a socket link, which is at most 29 characters.
    ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    found = length > 0 && std::string_view(target, static_cast<size_t>(length)) == socket_link;
  }
  ::closedir(fds);
  return found;
}

std::optional<uint32_t> process_of_inodes(const std::vector<uint64_t>& inodes) {
  std::vector<uint32_t> pids = process_ids();
  for (uint64_t inode : inodes) {
    std::string socket_link = "socket:[" + std::to_string(inode) + "]";
    for (uint32_t pid : pids) {
      if (process_has_socket(pid, socket_link)) return pid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint64_t> listening_socket_inodes(std::string_view table, uint16_t port) {
  std::vector<uint64_t> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> columns{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // Columns 1, 3 and 9 are the local address, the state and the inode. Shorter rows and inode 0
    // are skipped.
    if (columns.size() < 10 || columns[3] != kListenState) continue;
    auto local_port = hex_port(columns[1]);
    auto inode = parse_decimal_u64(columns[9]);
    if (local_port == port && inode && *inode != 0) inodes.push_back(*inode);
  }
  return inodes;
}

std::optional<PortOwner> find_port_owner(uint16_t port) {
  std::vector<uint64_t> inodes = listening_socket_inodes(read_file("/proc/net/tcp"), port);
  std::vector<uint64_t> inodes6 = listening_socket_inodes(read_file("/proc/net/tcp6"), port);
  inodes.insert(inodes.end(), inodes6.begin(), inodes6.end());
  if (inodes.empty()) return std::nullopt;

  auto pid = process_of_inodes(inodes);
  // Finding this process itself yields no owner, so the caller gets the plain answer.
  if (!pid || *pid == static_cast<uint32_t>(::getpid())) return std::nullopt;
  std::string name = read_file("/proc/" + std::to_string(*pid) + "/comm");
  // comm ends with a newline.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return PortOwner{*pid, std::move(name)};
}

std::string describe_port_owner(PreviewProxy& proxy, uint16_t port) {
  // When the tunnel map cannot be locked, the search falls through to the /proc scan.
  if (auto tunnels = proxy.tunnels.lock()) {
    for (const auto& [id, tunnel] : **tunnels) {
      if (tunnel->port == port) return "port-in-use:cadra";
    }
  }
  auto owner = find_port_owner(port);
  if (!owner) return "port-in-use:";
  return "port-in-use:app:" + std::to_string(owner->pid) + ":" + owner->name;
}

}  // namespace cadra::preview
