// The plugin's commands as the page calls them: JSON arguments in, the
// answer or rejection text out, through the blocking pool.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "file-download/file_download_plugin.h"
#include "temp_folder.h"
#include "test_server.h"

namespace cadra::file_download {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

class FileDownloadPluginTest : public ::testing::Test {
 protected:
  FileDownloadPluginTest() { options_.folder = downloads(); }

  std::filesystem::path downloads() const { return temp_.path() / "Downloads"; }

  // Runs a command to its answer; nullopt when the plugin does not handle it.
  std::optional<Result<nlohmann::ordered_json>> call(std::string_view command, nlohmann::ordered_json args) {
    std::promise<Result<nlohmann::ordered_json>> answer;
    auto future = answer.get_future();
    const bool handled = handle(
        command, std::move(args),
        [this](const nlohmann::json& message) {
          std::lock_guard lock(progress_mutex_);
          progress_.push_back(message);
          return true;
        },
        [this, &answer](Result<nlohmann::ordered_json> result) {
          answered_on_ = std::this_thread::get_id();
          answer.set_value(std::move(result));
        },
        options_);
    if (!handled) return std::nullopt;
    return future.get();
  }

  TempFolder temp_;
  DownloadOptions options_;
  std::mutex progress_mutex_;
  std::vector<nlohmann::json> progress_;
  std::thread::id answered_on_;
};

TEST_F(FileDownloadPluginTest, SaveWritesTheDecodedBytesAndAnswersSavedFile) {
  auto answer = call("save", {{"name", "hello.txt"}, {"data", "aGVsbG8="}, {"mime", "text/plain"}});
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error() : "not handled");
  const std::string path = (downloads() / "hello.txt").string();
  EXPECT_EQ((*answer)->dump(), R"({"status":"saved","path":")" + path + "\"}");
  EXPECT_EQ(testing::read_file(path), "hello");

  auto again = call("save", {{"name", "hello.txt"}, {"data", ""}});
  ASSERT_TRUE(again && again->ok());
  EXPECT_EQ((**again)["path"], (downloads() / "hello (1).txt").string());
  EXPECT_EQ(std::filesystem::file_size(downloads() / "hello (1).txt"), 0u);
}

TEST_F(FileDownloadPluginTest, SaveRefusesDataThatIsNotStandardBase64) {
  for (const char* data : {"aGVsbG8", "a-_b", "aGVs bG8=", "aGVsbG9="}) {
    auto answer = call("save", {{"name", "x.txt"}, {"data", data}});
    ASSERT_TRUE(answer && !answer->ok()) << data;
    EXPECT_EQ(answer->error(), "Invalid file data") << data;
  }
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

// Page calls are delivered on the main loop's thread: a save, however large
// or malformed its data, answers from the pool, refusals included, and never
// checks or decodes on the calling thread.
TEST_F(FileDownloadPluginTest, SaveAnswersFromThePoolEvenWhenItRefuses) {
  const std::vector<nlohmann::ordered_json> cases = {
      {{"name", "x.txt"}, {"data", "eA=="}},
      {{"name", "x.txt"}, {"data", "not base64"}},
      {{"data", "eA=="}},
      nlohmann::ordered_json::array(),
  };
  for (const auto& args : cases) {
    ASSERT_TRUE(call("save", args).has_value()) << args.dump();
    EXPECT_NE(answered_on_, std::this_thread::get_id()) << args.dump();
  }
}

TEST_F(FileDownloadPluginTest, CancelAndUnknownCommandsAreNotHandled) {
  EXPECT_FALSE(call("cancel", nlohmann::json::object()).has_value());
  EXPECT_FALSE(call("delete", {{"name", "x"}}).has_value());
}

TEST_F(FileDownloadPluginTest, MissingOrMistypedArgumentsAreRefused) {
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"save", {{"data", ""}}},
      {"save", {{"name", 3}, {"data", ""}}},
      {"download", {{"url", "http://127.0.0.1/"}, {"name", "x"}}},
      {"download", nlohmann::json::array()},
  };
  for (const auto& [command, args] : cases) {
    auto answer = call(command, args);
    ASSERT_TRUE(answer && !answer->ok()) << command << " " << args.dump();
    EXPECT_NE(answer->error().find("invalid argument"), std::string::npos);
  }
}

TEST_F(FileDownloadPluginTest, FolderWhosePathIsNotUtf8IsRefusedBeforeWriting) {
  options_.folder = temp_.path() / "bad\xFF";
  auto answer = call("save", {{"name", "x.txt"}, {"data", "eA=="}});
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(*options_.folder));
}

// A write that the system refuses (here: past the process's file size
// limit) fails the command with the system's text and leaves no file.
TEST_F(FileDownloadPluginTest, FailedWriteRemovesTheFile) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit previous;
  getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limited = previous;
  limited.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &limited);

  auto saved = call("save", {{"name", "big.bin"}, {"data", std::string(4000, 'A')}});

  testing::TestServer server([](testing::ServerConnection& connection) {
    connection.send(testing::response_head("200 OK", {"Content-Length: 30000"}) + std::string(30000, 'b'));
  });
  auto downloaded = call("download", {{"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
                                      {"name", "big.bin"},
                                      {"onProgress", "__CHANNEL__:1"}});
  setrlimit(RLIMIT_FSIZE, &previous);

  ASSERT_TRUE(saved && !saved->ok());
  EXPECT_EQ(saved->error(), "File too large (os error 27)");
  ASSERT_TRUE(downloaded && !downloaded->ok());
  EXPECT_EQ(downloaded->error(), "File too large (os error 27)");
  EXPECT_TRUE(TempFolder::entries(downloads()).empty());
}

TEST_F(FileDownloadPluginTest, DownloadReportsProgressAndAnswersSavedFile) {
  testing::TestServer server([](testing::ServerConnection& connection) {
    connection.send(testing::response_head("200 OK", {"Content-Length: 3"}) + "abc");
  });
  auto answer = call("download", {{"url", "http://localhost:" + std::to_string(server.port()) + "/x"},
                                  {"name", "report.pdf"},
                                  {"mime", "application/pdf"},
                                  {"onProgress", "__CHANNEL__:7"}});
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error() : "not handled");
  EXPECT_EQ((**answer)["path"], (downloads() / "report.pdf").string());
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].dump(), R"({"loaded":3,"total":3})");
}

}  // namespace
}  // namespace cadra::file_download
