#pragma once
// Who listens on a local TCP port, and the "port-in-use:" texts that tell the
// page about it. The owner comes from /proc: the listening sockets of
// /proc/net/tcp and /proc/net/tcp6 give socket inodes, /proc/<pid>/fd maps an
// inode to a process and /proc/<pid>/comm names it. Processes whose
// descriptors this user may not read cannot be named.
//
// Both lookups block on file reads only and never fail: every problem gives
// no owner. Call them off the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadra::preview {

class PreviewProxy;

struct PortOwner {
  uint32_t pid = 0;
  std::string name;  // never empty
};

// The process listening on the port, unless it is this process.
std::optional<PortOwner> find_port_owner(uint16_t port);

// "port-in-use:cadra" when a tunnel of this proxy holds the port,
// "port-in-use:app:<pid>:<name>" when another program does, else
// "port-in-use:".
std::string describe_port_owner(PreviewProxy& proxy, uint16_t port);

// The inodes of the sockets listening on `port` in the text of
// /proc/net/tcp or /proc/net/tcp6, in the order of the table.
std::vector<uint64_t> listening_socket_inodes(std::string_view table, uint16_t port);

}  // namespace cadra::preview
