/*
 * Turns the host part of a URL into its serialised ASCII form, or nothing when the host is
 * invalid. Special hosts are either a bracketed IPv6 address or a domain: the domain is decoded
 * with percent_decode, converted to ASCII, checked for forbidden characters, and reparsed as IPv4
 * when its last label is numeric. Opaque hosts are either a bracketed IPv6 address or text without
 * forbidden host characters, which is percent-encoded. IPv4 results come out dotted-decimal, and
 * IPv6 results come out as bracketed lowercase hexadecimal.
 */
#include "url_host.h"

#include <glib.h>

#include <array>
#include <cstdint>
#include <vector>

#include "url_percent.h"

namespace cadra::file_download {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are stricter than hosts in general: every C0 control, '%' and DEL are refused as well,
// so a '%' left after decoding fails.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty parts are kept: "a..b." gives "a", "", "b", "", and "" gives one empty part, so the result
// is never empty and back() is always valid.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading "0", or
// hexadecimal with "0x". Values saturate far above any valid part, so that a
// long run of digits fails the range checks instead of overflowing.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x" is stripped even when nothing follows it, so "0x" parses as zero; a lone "0" stays
  // decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr uint64_t kSaturated = uint64_t{1} << 40;
  uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Trace of octal "0377": the digits give 3, then 31, then 255.
    value = value >= kSaturated ? kSaturated : value * radix + digit;
  }
  return value;
}

// A trailing dot is dropped once before the last label is tested. "example.com." ends in "com",
// which fails as a decimal number, so it stays a domain. "foo.0x1" counts as a number and then
// fails as IPv4.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts, the last part may fill 5-n bytes: it must be below 2^32 when it stands alone,
  // and below 256 when there are four parts.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// A "::" records in compress the piece index where the zero run belongs; the pieces read after it
// are moved to the end once all the text is read.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hexadecimal digits form a piece; a fifth leaves p on a digit, which is neither
    // ':' nor '.', so the parse fails below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits: "::ffff:127.0.0.1".
      if (length == 0) return std::nullopt;
      // The digits just read were decimal IPv4 digits, so p steps back to read them again, and
      // piece must leave two free pieces for the 32 bits.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Trace of "1::2": piece 0 holds 1, the "::" sets compress to 2, and piece 2 holds 2 with
    // piece ending at 3. One swap then moves piece 2 to piece 7, giving 1:0:0:0:0:0:0:2.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    // The strict comparison keeps the earliest of equal runs; because best starts at 1, a single
    // zero piece is never compressed.
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    // Trace of 1,0,0,2,0,0,0,3: the run at 4 wins, giving "[1:0:0:2::3]". All zeros give "[::]".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // Digits are prepended from the low nibble, so there are no leading zeros; the loop runs at
    // least once, so a zero piece prints as "0".
    for (uint16_t v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_bracketed_ipv6(std::string_view input) {
  // The input is known to start with '['; text not closed by ']' is refused, and both brackets are
  // dropped before parsing.
  if (input.back() != ']') return std::nullopt;
  auto address = parse_ipv6(input.substr(1, input.size() - 2));
  if (!address) return std::nullopt;
  return serialize_ipv6(*address);
}

// Domain to ASCII: ASCII names are lower-cased; names with other characters
// go through IDNA (case folding, normalisation, Punycode) in GLib.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string result;
  if (ascii) {
    result = domain;
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    // The GLib call reads a C string, which would end at an embedded NUL, so text with a NUL is
    // refused before it.
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) return std::nullopt;
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    if (!converted) return std::nullopt;
    result = converted;
    g_free(converted);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace

std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') return parse_bracketed_ipv6(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  // A host whose last label is numeric must be a valid IPv4 address, or the host is invalid; it is
  // never kept as a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  // Opaque hosts are neither decoded nor lower-cased: apart from bracketed IPv6, they are only
  // checked and then encoded.
  if (!input.empty() && input.front() == '[') return parse_bracketed_ipv6(input);
  for (unsigned char c : input) {
    if (c != '%' && is_forbidden_host_code_point(c)) return std::nullopt;
  }
  return percent_encode(input, PercentEncodeSet::c0_control);
}

}  // namespace cadra::file_download
