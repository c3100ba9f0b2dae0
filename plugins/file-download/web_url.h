#pragma once
// A small, strict parser of absolute URLs after the WHATWG URL Standard (the
// rules browsers follow), for the address checks of downloads. It accepts
// what a browser accepts without a base URL and writes the parts the way a
// browser does: scheme and host lower-cased, IPv4 hosts in dotted decimal,
// IPv6 hosts in brackets, default ports dropped, dot segments resolved,
// unsafe characters percent-encoded.
//
// Only URLs of the special schemes http, https, ws, wss and ftp are taken
// apart completely; for "file" and the other schemes the parser checks the
// scheme and the host and keeps nothing else, since downloads refuse them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cadra::file_download {

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // none for URLs without an authority
  std::optional<uint16_t> port;     // none for the scheme's default port
  std::string path;                 // starts with "/" for http(s), ws(s), ftp
  std::optional<std::string> query;  // without "?"

  // The URL without its fragment, for the schemes that are parsed completely.
  std::string href_without_fragment() const;
};

std::optional<WebUrl> parse_web_url(std::string_view input);

}  // namespace cadra::file_download
