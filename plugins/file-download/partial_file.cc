#include "partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "file_name.h"
#include "os_error.h"
#include "util/random.h"

namespace cadra::file_download {
namespace {

constexpr std::string_view kTemporaryMark = ".cadra-";
constexpr std::string_view kTemporarySuffix = ".part";
constexpr size_t kRandomDigits = 8;
// A fresh random part is drawn for a temporary name that is taken; that many
// collisions in a row mean something else is wrong.
constexpr int kTemporaryAttempts = 16;
// An unlocked temporary that is still empty is left alone until it is this
// old: its writer may have created it a moment ago and not locked it yet.
constexpr std::chrono::minutes kEmptyTemporaryGrace{10};

std::string random_digits() {
  auto bytes = random_bytes<kRandomDigits / 2>();
  std::string digits;
  for (uint8_t byte : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    digits.push_back(kHex[byte >> 4]);
    digits.push_back(kHex[byte & 0x0F]);
  }
  return digits;
}

bool is_temporary_name(std::string_view name) {
  const size_t tail = kTemporaryMark.size() + kRandomDigits + kTemporarySuffix.size();
  if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  std::string_view marked = name.substr(name.size() - tail);
  if (!marked.starts_with(kTemporaryMark)) return false;
  for (char c : marked.substr(kTemporaryMark.size(), kRandomDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int retry_interrupted(auto call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Gives `from` the name `to` unless an entry of that name exists, in one step
// of the file system. A file system without the no-replace rename gets a hard
// link and the removal of the old name, which is just as safe.
int rename_without_replacing(int directory_fd, const char* from, const char* to) {
  if (::renameat2(directory_fd, from, directory_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(directory_fd, from, directory_fd, to, 0) < 0) return -1;
  ::unlinkat(directory_fd, from, 0);
  return 0;
}

void remove_if_stale(int directory_fd, const char* name) {
  UniqueFd file(retry_interrupted(
      [&] { return ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!file.valid()) return;
  // A running write holds the lock until its file is named or removed.
  if (retry_interrupted([&] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) < 0) return;
  struct stat opened, named;
  if (::fstat(file.get(), &opened) < 0 || !S_ISREG(opened.st_mode)) return;
  if (opened.st_size == 0) {
    const auto modified = std::chrono::system_clock::from_time_t(opened.st_mtim.tv_sec);
    if (std::chrono::system_clock::now() - modified < kEmptyTemporaryGrace) return;
  }
  // The name must still be the file that was checked.
  if (::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) < 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return;
  }
  ::unlinkat(directory_fd, name, 0);
}

void remove_stale_partial_files_at(int directory_fd) {
  const int listing_fd = ::dup(directory_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary_name(entry->d_name)) remove_if_stale(directory_fd, entry->d_name);
  }
  ::closedir(listing);
}

}  // namespace

Result<PartialFile> PartialFile::create(const std::filesystem::path& directory, std::string_view suggested_name) {
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd.valid()) return error(os_error_text(errno));

  // What a killed run left behind is cleared once per run, by the first
  // file that is written.
  static std::once_flag stale_removed;
  std::call_once(stale_removed, [&] { remove_stale_partial_files_at(directory_fd.get()); });

  std::string base_name = sanitize_file_name(suggested_name);
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string temporary =
        "." + base_name + std::string(kTemporaryMark) + random_digits() + std::string(kTemporarySuffix);
    UniqueFd file(retry_interrupted([&] {
      return ::openat(directory_fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    }));
    if (!file.valid()) {
      last_error = errno;
      if (last_error == EEXIST) continue;
      break;
    }
    // Not every file system has these locks; without one the file is only
    // at risk of being taken for stale once it is ten minutes old and empty.
    (void)retry_interrupted([&] { return ::flock(file.get(), LOCK_EX); });
    return PartialFile(directory, std::move(directory_fd), std::move(base_name), std::move(temporary),
                       std::move(file));
  }
  return error(os_error_text(last_error));
}

PartialFile::~PartialFile() { remove_temporary(); }

void PartialFile::remove_temporary() {
  if (temporary_.empty()) return;
  // The name goes before the handle, so that the lock guards the file for as
  // long as it has the name.
  ::unlinkat(directory_fd_.get(), temporary_.c_str(), 0);
  temporary_.clear();
  file_.reset();
}

Result<std::filesystem::path> PartialFile::complete() {
  if (retry_interrupted([&] { return ::fsync(file_.get()); }) < 0) {
    const int failure = errno;
    remove_temporary();
    return error(os_error_text(failure));
  }
  for (int attempt = 0; attempt <= kMaxCopyNumber; ++attempt) {
    const std::string name = attempt == 0 ? base_name_ : numbered_file_name(base_name_, attempt);
    if (rename_without_replacing(directory_fd_.get(), temporary_.c_str(), name.c_str()) == 0) {
      temporary_.clear();
      file_.reset();
      // The name is made durable as well as the bytes. A failure here
      // changes nothing the user could act on: the file is complete and in
      // place, so the save still succeeds.
      (void)::fsync(directory_fd_.get());
      return directory_ / name;
    }
    if (errno != EEXIST) {
      const int failure = errno;
      remove_temporary();
      return error(os_error_text(failure));
    }
  }
  remove_temporary();
  return error("Too many files with the same name");
}

void remove_stale_partial_files(const std::filesystem::path& directory) {
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory_fd.valid()) remove_stale_partial_files_at(directory_fd.get());
}

}  // namespace cadra::file_download
