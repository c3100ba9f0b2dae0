#pragma once
// The rules that turn a file name suggested by a page into a safe name for the
// Downloads folder, and the numbered names tried when that name is taken.
// Both are pure text functions; creating the file is partial_file.h's job.
#include <cstddef>
#include <string>
#include <string_view>

namespace cadra::file_download {

inline constexpr size_t kMaxStemBytes = 180;
inline constexpr size_t kMaxExtensionBytes = 20;
inline constexpr int kMaxCopyNumber = 9999;
inline constexpr std::string_view kDefaultStem = "download";

// The base name for a suggestion: its last path segment with unsafe characters
// replaced, trimmed, cut to whole characters within the byte limits, and
// protected against the reserved device names. Never empty, never "." or "..",
// never holds "/" or a NUL byte, always valid UTF-8 (bytes of the suggestion
// that are not UTF-8 count as U+FFFD).
std::string sanitize_file_name(std::string_view suggested);

// The name of copy `number` (1 to kMaxCopyNumber) of a base name:
// "report.pdf" -> "report (3).pdf", "archive.tar.gz" -> "archive.tar (3).gz".
std::string numbered_file_name(std::string_view base_name, int number);

}  // namespace cadra::file_download
