#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file-download/file_name.h"
#include "file-download/save_file.h"
#include "file-download/unique_file.h"
#include "temp_folder.h"

namespace cadra::file_download {
namespace {

using testing::TempFolder;

void touch(const std::filesystem::path& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0644)); }

std::string created_name(const TempFolder& folder, std::string_view suggested) {
  auto file = create_unique_file(folder.path(), suggested);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
  return file.ok() ? file->path.filename().string() : "";
}

struct NameCase {
  std::string suggested;
  std::string expected;
};

// Each suggestion lands in an empty folder, so the result is the plain base name.
TEST(CreateUniqueFile, SuggestedNamesBecomeSafeNames) {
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
TEST(CreateUniqueFile, StemIsCutOnlyBetweenWholeCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string stem = std::string(177, 'a') + emoji + "bbb";
  EXPECT_EQ(sanitize_file_name(stem + ".txt"), std::string(177, 'a') + ".txt");
  EXPECT_EQ(sanitize_file_name(std::string(176, 'a') + emoji + "b.txt"), std::string(176, 'a') + emoji + ".txt");
}

TEST(CreateUniqueFile, TakenNamesGetTheFirstFreeNumber) {
  TempFolder folder;
  touch(folder.path() / "report.pdf");
  EXPECT_EQ(created_name(folder, "report.pdf"), "report (1).pdf");
  EXPECT_EQ(created_name(folder, "report.pdf"), "report (2).pdf");

  TempFolder gap;
  touch(gap.path() / "report.pdf");
  touch(gap.path() / "report (2).pdf");
  EXPECT_EQ(created_name(gap, "report.pdf"), "report (1).pdf");
}

TEST(CreateUniqueFile, NumberGoesBeforeTheLastExtension) {
  TempFolder folder;
  touch(folder.path() / "archive.tar.gz");
  touch(folder.path() / "_CON");
  touch(folder.path() / "a.b");
  EXPECT_EQ(created_name(folder, "archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(created_name(folder, "CON"), "_CON (1)");
  // The dropped 30-byte extension leaves "a.b", whose copies split at its dot.
  EXPECT_EQ(created_name(folder, "a.b." + std::string(30, 'x')), "a (1).b");
}

TEST(CreateUniqueFile, GivesUpAfterTenThousandTakenNames) {
  TempFolder folder;
  touch(folder.path() / "x");
  for (int n = 1; n <= 9999; ++n) touch(folder.path() / numbered_file_name("x", n));

  auto file = create_unique_file(folder.path(), "x");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Too many files with the same name");
  EXPECT_EQ(TempFolder::entries(folder.path()).size(), 10000u);
}

// A symbolic link planted under the suggested name must not lead the write
// to its target.
TEST(CreateUniqueFile, NeverFollowsASymbolicLinkAtTheName) {
  TempFolder folder;
  TempFolder elsewhere;
  const auto target = elsewhere.path() / "victim.txt";
  std::filesystem::create_symlink(target, folder.path() / "notes.txt");

  EXPECT_EQ(created_name(folder, "notes.txt"), "notes (1).txt");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(CreateUniqueFile, MissingFolderFailsWithTheSystemText) {
  TempFolder folder;
  auto file = create_unique_file(folder.path() / "missing", "a.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
}

// sysfs refuses new files even to root: a failure other than a taken name
// ends the search at once with the system's text.
TEST(CreateUniqueFile, OtherFailuresEndTheSearchWithTheSystemText) {
  auto file = create_unique_file("/sys", "a.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Permission denied (os error 13)");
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
