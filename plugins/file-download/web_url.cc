/*
 * Parses an absolute URL in fixed stages. clean_input trims the text, and the scheme is read and
 * lower-cased; the text after it then goes one of three ways. "file" checks only its host, other
 * non-special schemes parse an authority only after "//", and the special schemes parse authority,
 * path and query into the WebUrl fields. Host text goes to parse_special_host or
 * parse_opaque_host, and userinfo, path and query go to percent_encode; href_without_fragment
 * writes the fields back out.
 */
#include "web_url.h"

#include <vector>

#include "url_host.h"
#include "url_percent.h"

namespace cadra::file_download {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Browsers ignore leading and trailing controls and spaces and every tab or
// line break inside a URL.
std::string clean_input(std::string_view raw) {
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  }
  return out;
}

// Fills username, password, host and port from the text between the
// authority's start and its end ("/", "?", "#", and for special schemes "\").
bool parse_authority(std::string_view authority, bool special, WebUrl& url) {
  std::string_view host_and_port = authority;
  // The last "@" ends the userinfo and its first ":" ends the username: "a:b@c@host" gives
  // username "a", password "b@c" and host "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), PercentEncodeSet::c0_control);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), PercentEncodeSet::c0_control);
    }
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty()) return false;
  }

  size_t colon = std::string_view::npos;
  bool inside_brackets = false;
  // A colon inside brackets belongs to an IPv6 literal, so in "[::1]:8080" the port colon is the
  // one after "]".
  for (size_t i = 0; i < host_and_port.size(); ++i) {
    const char c = host_and_port[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_and_port.substr(0, colon);
  // An empty host fails for every special scheme, and for other schemes when a port follows it, as
  // in "//:80".
  if (host_text.empty() && (special || colon != std::string_view::npos)) return false;

  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_and_port.substr(colon + 1);
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // The value is checked after each digit, so a long run of digits fails at the first value
      // above 65535 rather than wrapping.
      if (port > 65535) return false;
    }
    if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
  }

  url.host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  return url.host.has_value();
}

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a special URL: "\" counts as "/", dot segments are resolved,
// and each segment is percent-encoded.
std::string parse_special_path(std::string_view input) {
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t end = input.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = input.substr(start, last ? std::string_view::npos : end - start);
    // ".." drops the previous segment. As the last segment it leaves an empty one, so the path
    // ends in "/": "/a/b/.." gives "/a/". A "." adds that empty segment only when it is last.
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, PercentEncodeSet::path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool parse_file_host(std::string_view rest, WebUrl& url) {
  // Only two slashes, either way round, introduce a host; "file:/x" leaves the host unset.
  const bool has_authority = rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\');
  if (!has_authority) return true;
  rest.remove_prefix(2);
  const std::string_view host_text = rest.substr(0, rest.find_first_of("/\\?#"));
  if (is_windows_drive_letter(host_text)) return true;
  if (host_text.empty()) {
    url.host = "";
    return true;
  }
  url.host = parse_special_host(host_text);
  // A failed host leaves nullopt, which differs from "localhost", so the failure still reaches the
  // return.
  if (url.host == "localhost") url.host = "";
  return url.host.has_value();
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view raw) {
  const std::string input = clean_input(raw);
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  // Scheme characters end at the first byte that is not a letter, a digit, "+", "-" or ".". That
  // byte must be ":", so "ht tp:x" and "http" fail.
  if (colon == input.size() || input[colon] != ':') return std::nullopt;

  WebUrl url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);

  if (url.scheme == "file") {
    if (!parse_file_host(rest, url)) return std::nullopt;
    return url;
  }

  if (!default_port(url.scheme)) {
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      // For these schemes the authority ends at "/", "?" or "#", but not at "\".
      if (!parse_authority(rest.substr(0, rest.find_first_of("/?#")), false, url)) return std::nullopt;
    }
    return url;
  }

  // Special schemes take any number of slashes, either way round, before the
  // authority: "http:\\host" and "http:host" name the same place as "http://host".
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t authority_end = rest.find_first_of("/\\?#");
  if (!parse_authority(rest.substr(0, authority_end), true, url)) return std::nullopt;
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The fragment is cut before the query is found, so in "/p#a?b" the "?" belongs to the fragment
  // and no query is set.
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  url.path = parse_special_path(rest.substr(0, question));
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), PercentEncodeSet::special_query);
  }
  return url;
}

// Userinfo is written only when one of its parts is set, and ":" only with a password; a missing
// host is written as empty.
std::string WebUrl::href_without_fragment() const {
  std::string href = scheme + "://";
  if (!username.empty() || !password.empty()) {
    href += username;
    if (!password.empty()) href += ":" + password;
    href += "@";
  }
  href += host.value_or("");
  if (port) href += ":" + std::to_string(*port);
  href += path;
  if (query) href += "?" + *query;
  return href;
}

}  // namespace cadra::file_download
