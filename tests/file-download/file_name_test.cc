#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file-download/file_name.h"
#include "file-download/file_writer.h"
#include "file-download/save_file.h"
#include "file-download/partial_file.h"
#include "temp_folder.h"

namespace cadra::file_download {
namespace {

using testing::TempFolder;

void touch(const std::filesystem::path& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0644)); }

// Writes an empty file for the suggestion and answers the name it got.
Result<std::filesystem::path> write_empty(const std::filesystem::path& folder, std::string_view suggested) {
  auto file = PartialFile::create(folder, suggested);
  if (!file) return error(file.error());
  return file->complete();
}

std::string created_name(const TempFolder& folder, std::string_view suggested) {
  auto path = write_empty(folder.path(), suggested);
  EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error());
  return path.ok() ? path->filename().string() : "";
}

bool is_temporary_of(std::string_view name, std::string_view base_name) {
  const std::string prefix = "." + std::string(base_name) + ".cadra-";
  if (!name.starts_with(prefix) || !name.ends_with(".part") || name.size() != prefix.size() + 8 + 5) return false;
  return name.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

struct NameCase {
  std::string suggested;
  std::string expected;
};

// Each suggestion lands in an empty folder, so the result is the plain base name.
TEST(DownloadedFileName, SuggestedNamesBecomeSafeNames) {
  const std::string three_byte = "\xE6\x96\x87";  // U+6587, three bytes of UTF-8
  std::string hundred_three_byte, sixty_three_byte;
  for (int i = 0; i < 100; ++i) hundred_three_byte += three_byte;
  for (int i = 0; i < 60; ++i) sixty_three_byte += three_byte;

  const std::vector<NameCase> cases = {
      {"", "download"},
      {" . .. . ", "download"},
      {"folder/", "download"},
      {"folder\\", "download"},
      {"../../secret/../notes.txt", "notes.txt"},
      {"..\\..\\notes.txt", "notes.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"<x>|\"*", "_x____"},
      {"tab\there\nline", "tab_here_line"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"del\x7F" "c1\xC2\x85", "del_c1_"},
      {".gitignore", "gitignore"},
      {"  report.pdf. ", "report.pdf"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Aux.log", "_Aux.log"},
      {"NUL", "_NUL"},
      {"Lpt1", "_Lpt1"},
      {"com9.txt", "_com9.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"con.tar.gz", "con.tar.gz"},
      {std::string(200, 'a') + ".txt", std::string(180, 'a') + ".txt"},
      {hundred_three_byte, sixty_three_byte},
      {"file." + std::string(20, 'e'), "file." + std::string(20, 'e')},
      {"file." + std::string(21, 'e'), "file"},
      {"caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.pdf", "caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.pdf"},
      {"broken\xFF.txt", "broken\xEF\xBF\xBD.txt"},
      {"\t notes\t", "_ notes_"},
      // Bidirectional controls would let "invoice<RLO>fdp.exe" show as "invoiceexe.pdf".
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069", "___________"},
      // Their neighbours in the same blocks are ordinary characters and stay.
      {"a\u200Db\u202Fc\u2065d\u206Ae", "a\u200Db\u202Fc\u2065d\u206Ae"},
  };
  for (const auto& [suggested, expected] : cases) {
    TempFolder folder;
    EXPECT_EQ(created_name(folder, suggested), expected) << "suggested: " << suggested;
  }
}

// A four-byte character that would end at byte 181 is left out whole rather
// than cut into an invalid sequence.
TEST(DownloadedFileName, StemIsCutOnlyBetweenWholeCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string stem = std::string(177, 'a') + emoji + "bbb";
  EXPECT_EQ(sanitize_file_name(stem + ".txt"), std::string(177, 'a') + ".txt");
  EXPECT_EQ(sanitize_file_name(std::string(176, 'a') + emoji + "b.txt"), std::string(176, 'a') + emoji + ".txt");
}

TEST(DownloadedFileName, TakenNamesGetTheFirstFreeNumber) {
  TempFolder folder;
  touch(folder.path() / "report.pdf");
  EXPECT_EQ(created_name(folder, "report.pdf"), "report (1).pdf");
  EXPECT_EQ(created_name(folder, "report.pdf"), "report (2).pdf");

  TempFolder gap;
  touch(gap.path() / "report.pdf");
  touch(gap.path() / "report (2).pdf");
  EXPECT_EQ(created_name(gap, "report.pdf"), "report (1).pdf");
}

TEST(DownloadedFileName, NumberGoesBeforeTheLastExtension) {
  TempFolder folder;
  touch(folder.path() / "archive.tar.gz");
  touch(folder.path() / "_CON");
  touch(folder.path() / "a.b");
  EXPECT_EQ(created_name(folder, "archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(created_name(folder, "CON"), "_CON (1)");
  // The dropped 30-byte extension leaves "a.b", whose copies split at its dot.
  EXPECT_EQ(created_name(folder, "a.b." + std::string(30, 'x')), "a (1).b");
}

TEST(DownloadedFileName, GivesUpAfterTenThousandTakenNames) {
  TempFolder folder;
  touch(folder.path() / "x");
  for (int n = 1; n <= 9999; ++n) touch(folder.path() / numbered_file_name("x", n));

  auto file = write_empty(folder.path(), "x");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Too many files with the same name");
  EXPECT_EQ(TempFolder::entries(folder.path()).size(), 10000u);
}

// A symbolic link planted under the suggested name must not lead the write
// to its target.
TEST(DownloadedFileName, NeverFollowsASymbolicLinkAtTheName) {
  TempFolder folder;
  TempFolder elsewhere;
  const auto target = elsewhere.path() / "victim.txt";
  std::filesystem::create_symlink(target, folder.path() / "notes.txt");

  EXPECT_EQ(created_name(folder, "notes.txt"), "notes (1).txt");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(DownloadedFileName, MissingFolderFailsWithTheSystemText) {
  TempFolder folder;
  auto file = write_empty(folder.path() / "missing", "a.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
}

// sysfs refuses new files even to root: a failure other than a taken name
// ends the search at once with the system's text.
TEST(DownloadedFileName, OtherFailuresEndTheSearchWithTheSystemText) {
  auto file = write_empty("/sys", "a.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Permission denied (os error 13)");
}

// A download killed half-way must not leave a file that looks complete: the
// bytes go to a hidden temporary, and the final name appears only at the end.
TEST(PartialFile, KeepsItsBytesUnderAHiddenTemporaryUntilComplete) {
  TempFolder folder;
  auto file = PartialFile::create(folder.path(), "report.pdf");
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(write_all(file->fd(), std::span(reinterpret_cast<const uint8_t*>("abc"), 3)).ok());
  auto during = TempFolder::entries(folder.path());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(is_temporary_of(during[0], "report.pdf")) << during[0];
  EXPECT_EQ(testing::read_file(folder.path() / during[0]), "abc");

  auto path = file->complete();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, folder.path() / "report.pdf");
  EXPECT_EQ(TempFolder::entries(folder.path()), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(testing::read_file(*path), "abc");
}

// Another program (or another download) takes the name while this file is
// still being written: its file stays as it is, and this one gets a number.
TEST(PartialFile, NeverReplacesAFileThatAppearedWhileWriting) {
  TempFolder folder;
  auto file = PartialFile::create(folder.path(), "report.pdf");
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(write_all(file->fd(), std::span(reinterpret_cast<const uint8_t*>("mine"), 4)).ok());
  write_text(folder.path() / "report.pdf", "theirs");
  std::filesystem::create_symlink(folder.path() / "elsewhere", folder.path() / "report (1).pdf");

  auto path = file->complete();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->filename(), "report (2).pdf");
  EXPECT_EQ(testing::read_file(folder.path() / "report.pdf"), "theirs");
  EXPECT_EQ(testing::read_file(*path), "mine");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere"));
}

TEST(PartialFile, AbandonedWriteLeavesNothing) {
  TempFolder folder;
  {
    auto file = PartialFile::create(folder.path(), "report.pdf");
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(write_all(file->fd(), std::span(reinterpret_cast<const uint8_t*>("ab"), 2)).ok());
    PartialFile moved = std::move(*file);
  }
  EXPECT_TRUE(TempFolder::entries(folder.path()).empty());
}

// A run killed mid-download leaves its temporary behind. The next run removes
// it, but never one that a write in progress still holds, nor anything that
// is not one of its temporaries.
TEST(PartialFile, StaleTemporariesAreRemovedAndLiveOnesKept) {
  TempFolder folder;
  const auto at = [&](std::string_view name) { return folder.path() / name; };
  write_text(at(".large.iso.cadra-0123abcd.part"), "41 MiB of it");
  write_text(at(".old-empty.cadra-0123abcd.part"), "");
  const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(at(".old-empty.cadra-0123abcd.part"), hour_ago);
  const std::vector<std::string> kept_names = {
      ".new-empty.cadra-0123abcd.part",  // its writer may not have locked it yet
      ".x.cadra-0123ABCD.part", ".x.cadra-0123abc.part", "x.cadra-0123abcd.part", "notes.part", ".cadra-0123abcd.part",
  };
  for (const auto& name : kept_names) write_text(at(name), name == kept_names[0] ? "" : "not ours");
  auto live = PartialFile::create(folder.path(), "live.bin");
  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_TRUE(write_all(live->fd(), std::span(reinterpret_cast<const uint8_t*>("busy"), 4)).ok());
  const auto before = TempFolder::entries(folder.path());

  remove_stale_partial_files(folder.path());

  auto expected = before;
  std::erase(expected, ".large.iso.cadra-0123abcd.part");
  std::erase(expected, ".old-empty.cadra-0123abcd.part");
  EXPECT_EQ(TempFolder::entries(folder.path()), expected);
  EXPECT_TRUE(live->complete().ok());
}

// Fifty saves of one name racing each other: every one must get a file of its
// own, and no file may end up with another save's bytes.
TEST(SaveFile, ConcurrentSavesOfOneNameGetDistinctCompleteFiles) {
  TempFolder folder;
  constexpr int kSaves = 50;
  std::vector<std::string> paths(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    threads.emplace_back([&, i] {
      const std::string contents(10000 + i, static_cast<char>('A' + i % 26));
      auto saved = save_file(folder.path(), "same.bin",
                             std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
      if (saved.ok()) paths[i] = saved->path.string();
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<size_t>(kSaves));
  for (int i = 0; i < kSaves; ++i) {
    EXPECT_EQ(testing::read_file(paths[i]), std::string(10000 + i, static_cast<char>('A' + i % 26)));
  }
  EXPECT_EQ(TempFolder::entries(folder.path()).size(), static_cast<size_t>(kSaves));
}

}  // namespace
}  // namespace cadra::file_download
