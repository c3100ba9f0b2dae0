#pragma once
// Hosts of URLs as the WHATWG URL Standard parses and writes them: domains
// percent-decoded, mapped to ASCII and lower-cased; IPv4 addresses in any of
// the number forms a browser accepts ("0x7f.1", "2130706433", "0177.0.0.1")
// written in dotted decimal; IPv6 addresses in brackets, compressed.
#include <optional>
#include <string>
#include <string_view>

namespace cadra::file_download {

// The host of a URL with a special scheme (http, https, ws, wss, ftp, file),
// as it stands between the authority's "@" and its port. Failure: nullopt.
std::optional<std::string> parse_special_host(std::string_view input);

// The host of a URL with any other scheme: kept as written apart from
// percent-encoding; only IPv6 literals and forbidden characters are checked.
std::optional<std::string> parse_opaque_host(std::string_view input);

}  // namespace cadra::file_download
