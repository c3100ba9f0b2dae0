#pragma once
// Which addresses a download may fetch: any https URL, and plain http only
// from this computer's own loopback names, so that nothing reaches the network
// unencrypted. URLs with a user name or password are refused as well.
#include <string>
#include <string_view>

#include "util/result.h"

namespace cadra::file_download {

struct DownloadTarget {
  std::string url;  // written out by the URL parser, without its fragment
  bool https_only;  // every request of the download, redirects included, must be https
  bool loopback;    // the host is this computer: never reached through a proxy
};

// Fails with "Invalid download URL" when the text is no absolute URL, and with
// "Downloads require an HTTPS URL" when it breaks the rules above.
Result<DownloadTarget> check_download_url(std::string_view text);

}  // namespace cadra::file_download
