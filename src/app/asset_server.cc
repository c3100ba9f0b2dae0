/*
 * Serves the embedded front-end assets: a URL path is percent-decoded and mapped to a sequence of
 * candidate keys in a sorted table, and the first key whose Brotli stream decompresses becomes the
 * body. The content type is then chosen from the body's leading bytes, falling back to the path's
 * extension and finally to "text/html". The helpers in the anonymous namespace are byte-prefix
 * tests used by that sniffing. The table holds only a span, so the entries must outlive it.
 */
#include "app/asset_server.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "util/utf8.h"

namespace cadra::app {
namespace {

// Compares bytes from `offset` with the prefix exactly; too short a buffer is simply no match.
bool starts_with_bytes(std::span<const uint8_t> bytes, std::string_view prefix, size_t offset = 0) {
  if (bytes.size() < offset + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + offset,
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// Only the buffer's bytes are lowercased, so every prefix passed here must already be lowercase.
bool starts_with_ci(std::span<const uint8_t> bytes, size_t offset, std::string_view prefix) {
  if (bytes.size() < offset + prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(bytes[offset + i]) != prefix[i]) return false;
  return true;
}

// HTML is recognised by its first tag after leading white space, as browsers
// sniff it: the tag name must be followed by a space or ">".
bool looks_like_html(std::span<const uint8_t> bytes) {
  size_t i = 0;
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r' || bytes[i] == '\f')) ++i;
  // Order matters only in that each tag is tried in turn: for "<body>", "<b" matches its name but
  // is followed by 'o', so the loop goes on until "<body" matches and '>' follows.
  static constexpr std::array<std::string_view, 17> tags = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a",             "<style", "<title", "<b",     "<body",  "<br", "<p",  "<!--"};
  for (auto tag : tags) {
    if (!starts_with_ci(bytes, i, tag)) continue;
    // A comment opener needs no delimiter after it.
    if (tag == "<!--") return true;
    size_t end = i + tag.size();
    // A tag that ends exactly at the end of the buffer is not HTML, since the delimiter byte is
    // required.
    if (end < bytes.size() && (bytes[end] == ' ' || bytes[end] == '>')) return true;
  }
  return false;
}

bool looks_binary(std::span<const uint8_t> bytes) {
  // Only the first 1445 bytes are scanned; one control byte outside tab, newline, form feed,
  // carriage return and escape there marks the data as binary.
  size_t limit = std::min<size_t>(bytes.size(), 1445);
  for (size_t i = 0; i < limit; ++i) {
    uint8_t b = bytes[i];
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

// Only the last path segment counts: "a.b/c" has no extension, and ".hidden" has the extension
// "hidden".
std::string_view extension_of(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Binary search, so the entries must be sorted by key with the same `<` comparison as here.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<uint8_t>> AssetTable::load(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  // The buffer is sized to the recorded length, so a stream that decodes to more fails, and one
  // that decodes to less is rejected by the length check below.
  std::vector<uint8_t> out(entry->size);
  size_t decoded = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(entry->brotli.size(), entry->brotli.data(), &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) return std::nullopt;
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two following characters and both must be hex digits: "%41" becomes "A", while
    // "%zz" or a trailing "%4" is kept as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>((hi << 4) | lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  std::string out;
  out.reserve(bytes.size());
  // The second pass replaces each invalid sequence with U+FFFD, skipping as many bytes as the scan
  // reports, so one bad sequence yields one replacement character.
  for (size_t i = 0; i < bytes.size();) {
    Utf8Scan scan = scan_utf8(bytes, i);
    if (scan.valid) out.append(bytes, i, scan.length);
    else out += "\xEF\xBF\xBD";
    i += scan.length;
  }
  return out;
}

std::optional<std::string> sniff_content_type(std::span<const uint8_t> bytes) {
  struct Signature {
    std::string_view prefix;
    size_t offset;
    const char* type;
  };
  static constexpr Signature signatures[] = {
      {"\x89PNG\r\n\x1a\n", 0, "image/png"},
      {"\xFF\xD8\xFF", 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {"BM", 0, "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon"},
      {"%PDF-", 0, "application/pdf"},
      {"PK\x03\x04", 0, "application/zip"},
      {"\x1F\x8B\x08", 0, "application/gzip"},
      {"wOFF", 0, "font/woff"},
      {"wOF2", 0, "font/woff2"},
      {"OTTO", 0, "font/otf"},
      {std::string_view("\x00\x01\x00\x00", 4), 0, "font/ttf"},
      {std::string_view("\x00asm", 4), 0, "application/wasm"},
      {"OggS", 0, "audio/ogg"},
      {"ID3", 0, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3", 0, "video/webm"},
      {"ftyp", 4, "video/mp4"},
  };
  // Fixed signatures come first, in table order; the "ftyp" box is matched four bytes in.
  for (const auto& sig : signatures)
    if (starts_with_bytes(bytes, sig.prefix, sig.offset)) return std::string(sig.type);
  // RIFF containers need both the header and the form type at offset 8.
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return std::string("image/webp");
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WAVE", 8)) return std::string("audio/wav");
  if (looks_like_html(bytes)) return std::string("text/html");
  if (starts_with_bytes(bytes, "<?xml")) return std::string("text/xml");
  if (looks_binary(bytes)) return std::nullopt;
  return std::string("text/plain");
}

std::optional<std::string> content_type_for_extension(std::string_view path) {
  std::string ext(extension_of(path));
  // The extension is lowercased, so "INDEX.HTML" maps like "index.html"; an empty extension
  // matches nothing.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"ico", "image/x-icon"},      {"txt", "text/plain"},
      {"xml", "application/xml"},   {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},
  };
  for (auto [extension, type] : table)
    if (ext == extension) return std::string(type);
  return std::nullopt;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view url_path) {
  std::string_view raw = url_path;
  // Only one trailing slash is dropped, and only one leading slash below, so "/docs/" becomes
  // "docs".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  std::optional<std::vector<uint8_t>> body;
  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html", so any unknown path serves the index page when it exists.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    body = table.load(key);
    if (body) break;
  }

  AssetResponse response;
  if (!body) {
    response.status = 500;
    response.content_type = "text/plain";
    std::string text = "asset not found: " + path;
    response.body.assign(text.begin(), text.end());
    return response;
  }

  // The suffix test is case-sensitive; it comes before sniffing because SVG text would otherwise
  // sniff as XML or plain text.
  if (path.ends_with(".svg")) {
    response.content_type = "image/svg+xml";
  } else {
    auto sniffed = sniff_content_type(*body);
    // Plain text and unrecognised binary defer to the extension: a ".js" file sniffs as text/plain
    // and gets "text/javascript", while an unknown extension ends up "text/html".
    if (sniffed && *sniffed != "text/plain") {
      response.content_type = *sniffed;
    } else {
      response.content_type = content_type_for_extension(path).value_or("text/html");
    }
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace cadra::app
