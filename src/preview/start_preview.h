#pragma once
// Opening a preview tunnel: check the id and the port, keep to the limit of
// 8 ordinary previews, find and bind a loopback port (127.0.0.1, and ::1
// where the system has it), enter the tunnel and start its listeners.
//
// Modes, compared exactly: absent or "next" searches upward from the
// preferred port; "media" does too and does not count toward the limit;
// "takeover" first closes this process's tunnels on the preferred port (their
// owners get "preview-listener-closed"); "quit:" + pid ends the program that
// listens there if it is that process, then retries the port for about 3 s;
// anything else tries the preferred port alone. A preferred port below 1024
// is always searched upward.
//
// Threads: blocks (binding, joining taken-over tunnels, reading /proc,
// waiting for an ended program, sleeping between retries): run it on the
// blocking pool. Several starts may run at once; the limit is counted again
// under the tunnels lock just before the tunnel is entered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "preview/preview_proxy.h"
#include "util/result.h"

namespace cadra::preview {

inline constexpr size_t kMaxActivePreviews = 8;

// "http://127.0.0.1:" + port, or an error text for the page.
Result<std::string> start_preview(const std::shared_ptr<PreviewProxy>& proxy, const std::string& owner,
                                  const std::string& tunnel_id, uint16_t preferred_port,
                                  const std::optional<std::string>& mode);

// Closes every tunnel of this process listening on `port`, whatever its
// owner, and tells each owner with "preview-listener-closed". Blocks.
void take_over_port(PreviewProxy& proxy, uint16_t port);

std::string preview_url(uint16_t port);

// 0 for a media start; otherwise the number of non-media tunnels.
size_t count_active_previews(bool media, const TunnelMap& tunnels);

}  // namespace cadra::preview
