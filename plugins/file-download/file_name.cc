#include "file_name.h"

#include <array>
#include <cstdint>
#include <vector>

#include "util/utf8.h"

namespace cadra::file_download {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8, reading each byte that does not start a valid sequence as
// U+FFFD, so that any byte string yields text (and the result stays UTF-8).
std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code_point = lead & 0x07, minimum = 0x10000;
    }
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
      } else {
        code_point = (code_point << 6) | (next & 0x3F);
      }
    }
    valid = valid && code_point >= minimum && code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
    if (valid) {
      text.push_back(code_point);
      i += length;
    } else {
      text.push_back(kReplacementCharacter);
      ++i;
    }
  }
  return text;
}

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }


std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Bidirectional controls reorder what a file manager shows, so that
// "invoice\u202Efdp.exe" reads as "invoiceexe.pdf"; they carry no meaning in
// a file name, so they are replaced like control characters.
bool is_bidi_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c)) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

// Windows keeps these names for devices in every folder; a file called so
// could not be opened there, so the name gets a "_" in front on every system.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool is_reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto name : kReservedDeviceNames) {
    if (upper == name) return true;
  }
  return false;
}

// Where a name splits into stem and extension: its last dot, unless that dot
// is the first character (".profile" has no extension).
template <class Text>
size_t extension_dot(const Text& name) {
  const size_t dot = name.rfind('.');
  return dot == Text::npos || dot == 0 ? Text::npos : dot;
}

}  // namespace

std::string sanitize_file_name(std::string_view suggested) {
  std::u32string text = decode_utf8_lossy(suggested);

  const size_t separator = text.find_last_of(U"/\\");
  if (separator != std::u32string::npos) text.erase(0, separator + 1);

  for (char32_t& c : text) {
    if (is_replaced(c)) c = U'_';
  }

  const auto trimmed = [](char32_t c) { return c == U' ' || c == U'.'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && trimmed(text[begin])) ++begin;
  while (end > begin && trimmed(text[end - 1])) --end;
  text = text.substr(begin, end - begin);

  std::u32string stem = text;
  std::u32string extension;
  bool has_extension = false;
  if (const size_t dot = extension_dot(text); dot != std::u32string::npos) {
    stem = text.substr(0, dot);
    extension = text.substr(dot + 1);
    has_extension = true;
  }

  std::string stem_bytes;
  for (char32_t c : stem) {
    if (stem_bytes.size() + utf8_length(c) > kMaxStemBytes) break;
    append_utf8(stem_bytes, c);
  }
  if (stem_bytes.empty()) stem_bytes = kDefaultStem;
  if (is_reserved_device_name(stem_bytes)) stem_bytes.insert(0, "_");

  const std::string extension_bytes = encode_utf8(extension);
  if (has_extension && extension_bytes.size() <= kMaxExtensionBytes) {
    return stem_bytes + "." + extension_bytes;
  }
  return stem_bytes;
}

std::string numbered_file_name(std::string_view base_name, int number) {
  const std::string suffix = " (" + std::to_string(number) + ")";
  const size_t dot = extension_dot(base_name);
  if (dot == std::string_view::npos) return std::string(base_name) + suffix;
  return std::string(base_name.substr(0, dot)) + suffix + std::string(base_name.substr(dot));
}

}  // namespace cadra::file_download
