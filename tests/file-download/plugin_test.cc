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
#include "util/base64.h"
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

  // Runs "save" on its arguments' JSON text, as a large call comes.
  Result<nlohmann::ordered_json> save_text(std::string_view text) {
    std::promise<Result<nlohmann::ordered_json>> answer;
    auto future = answer.get_future();
    save_json_text(ByteBuffer::copy_of({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), "not JSON",
                   [&answer](Result<nlohmann::ordered_json> result) { answer.set_value(std::move(result)); }, options_);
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

// A large save comes as its JSON text and is read where it lies: the file
// is decoded into a piece at a time, yet the answers are the parsed call's,
// and nothing is written before the whole Base64 is known to be good.
TEST_F(FileDownloadPluginTest, SaveFromJsonTextAnswersAsTheParsedCall) {
  std::vector<uint8_t> bytes(3 * 196608 + 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7919 + (i >> 8));
  const std::string data = base64_encode(bytes);
  std::string escaped;
  for (char c : data) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  // Padding where one piece of text ends and the next begins.
  const std::string padded_inside = base64_encode(std::vector<uint8_t>(196607, 1)) + "QUJD";
  const std::string invalid = "invalid argument \"";

  struct Case {
    std::string text;
    std::string error;  // empty: saved with `bytes`
  };
  const Case cases[] = {
      {R"({"name":"big.bin","mime":"x","data":")" + data + "\"}", ""},
      {R"({"data":")" + escaped + R"(","n\u0061me":"big.bin"})", ""},
      {R"({"name":"x.bin","data":")" + padded_inside + "\"}", "Invalid file data"},
      {R"({"name":"x.bin","data":")" + data + "\"", "not JSON"},
      {R"({"data":"QUJD"})", invalid + "name\" of command \"save\": expected a string"},
      {R"({"name":"x.bin","data":5})", invalid + "data\" of command \"save\": expected a string"},
      {R"(["name","data"])", invalid + "name\" of command \"save\": expected a string"},
  };
  for (const Case& c : cases) {
    auto answer = save_text(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer.ok()) << c.text.substr(0, 80);
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(downloads())) << c.text.substr(0, 80);
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    const std::string path = (*answer)["path"];
    EXPECT_TRUE(testing::read_file(path) == std::string(bytes.begin(), bytes.end())) << path;
    std::filesystem::remove_all(downloads());
  }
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
