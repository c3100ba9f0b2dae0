#pragma once
// A file of the Downloads folder while its bytes are being written. It lives
// under a hidden temporary name that says it is incomplete,
//   "." + base name + ".cadra-" + 8 random hexadecimal digits + ".part",
// and gets its final name only once every byte is written and synced, so that
// a crash, a kill or a quit in the middle never leaves a partial file under a
// name that looks complete.
//
// The final name is the sanitised suggested name or its first free numbered
// copy (file_name.h). It is given by a rename that never replaces an existing
// entry, so a file that appears under that name meanwhile (another download,
// another program) is never overwritten; the next number is tried instead.
//
// Thread safety: a PartialFile belongs to one thread at a time. Any number of
// them may be created at once, in one folder, by any number of processes.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "unique_fd.h"
#include "util/result.h"

namespace cadra::file_download {

class PartialFile {
 public:
  // Creates the temporary in `directory` (which must exist) for the
  // suggested name, empty and open for writing only. It is locked while it
  // is written, so that a later run can tell it from one a killed run left
  // behind (see remove_stale_partial_files). Fails with the system's text.
  static Result<PartialFile> create(const std::filesystem::path& directory, std::string_view suggested_name);

  // A moved-from PartialFile owns nothing and removes nothing.
  PartialFile(PartialFile&& other) noexcept
      : directory_(std::move(other.directory_)),
        directory_fd_(std::move(other.directory_fd_)),
        base_name_(std::move(other.base_name_)),
        temporary_(std::exchange(other.temporary_, {})),
        file_(std::move(other.file_)) {}
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Removes the temporary unless complete() succeeded: a failed or abandoned
  // write leaves nothing behind.
  ~PartialFile();

  int fd() const { return file_.get(); }

  // Syncs the bytes, gives the file its final name (never replacing an entry
  // that exists), syncs the folder and closes the file; answers the final
  // path (the directory joined with the chosen name). On failure the
  // temporary is removed and the text is the system's, or "Too many files
  // with the same name" when the plain name and copies 1 to 9999 are taken.
  Result<std::filesystem::path> complete();

 private:
  PartialFile(std::filesystem::path directory, UniqueFd directory_fd, std::string base_name, std::string temporary,
              UniqueFd file)
      : directory_(std::move(directory)),
        directory_fd_(std::move(directory_fd)),
        base_name_(std::move(base_name)),
        temporary_(std::move(temporary)),
        file_(std::move(file)) {}

  void remove_temporary();

  std::filesystem::path directory_;
  // Every name is made relative to this handle, so the temporary and its
  // final name stay in one folder even if the folder's path is renamed.
  UniqueFd directory_fd_;
  std::string base_name_;
  std::string temporary_;  // empty once the file has its final name or is gone
  UniqueFd file_;
};

// Removes the temporaries in `directory` that no running write holds: those
// of a run that was killed or crashed. A temporary that is locked belongs to
// a write in progress, in this process or another, and stays. An unlocked
// temporary that is still empty may be one whose writer has not locked it
// yet, so it stays until it is ten minutes old. Entries of any other name are
// never touched. Errors are ignored: this is housekeeping.
void remove_stale_partial_files(const std::filesystem::path& directory);

}  // namespace cadra::file_download
