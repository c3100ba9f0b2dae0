// Whatever URL a page sends, checking it must not crash, and the URL handed
// on to the HTTP client must read the same on a second parse: a client that
// parses it again can find no other host, port or path in it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "file-download/download_url.h"
#include "file-download/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto target = cadra::file_download::check_download_url(text);
  if (!target) return 0;
  const auto again = cadra::file_download::parse_web_url(target->url);
  if (!again || again->href_without_fragment() != target->url) std::abort();
  const auto second = cadra::file_download::check_download_url(target->url);
  if (!second || second->https_only != target->https_only || second->loopback != target->loopback) std::abort();
  return 0;
}
