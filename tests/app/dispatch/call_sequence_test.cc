#include "app/call_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app_plugins.h"
#include "app/json_payload.h"
#include "host/bridge/bridge_wire.h"
#include "call_recorder.h"

namespace cadra::app {
namespace {

using json = nlohmann::ordered_json;
using testing::AnswerLog;
using testing::make_call;
using testing::rejected;
using testing::resolved;

JsonText text_of(std::string_view text) {
  return JsonText{ByteBuffer::copy_of({reinterpret_cast<const uint8_t*>(text.data()), text.size()})};
}

// The real capability, plugins and router, with a framework command that
// notes the calls it runs, and this test's thread as the routing thread:
// work handed back to it runs when the test pumps it.
class CallSequenceTest : public ::testing::Test {
 protected:
  CallSequenceTest()
      : dispatcher(CommandBodies{}),
        routes{resolved_app_capability(), plugins, dispatcher,
               [this](CommandCall& call, const Grant& grant) {
                 if (grant.command != "listen") return false;
                 auto handler = std::get<json>(call.payload)["handler"];
                 ran.push_back(call.origin.webview_label + ":" + (handler.is_string() ? "large" : handler.dump()));
                 call.answer.resolve(nullptr);
                 return true;
               }},
        sequence(routes, [this](std::function<void()> work) {
          std::lock_guard lock(handed_back_mutex);
          handed_back.push_back(std::move(work));
        }) {}

  void send(std::string page, std::string command, std::string text,
            std::shared_ptr<std::atomic<bool>> document_left = nullptr) {
    sequence.route(
        make_call(std::move(command), text_of(text), log, {std::move(page), "main", true, std::move(document_left)}));
  }

  // Runs what comes back to the routing thread until `count` calls have
  // answered, for ten seconds at most.
  void pump_until_answered(size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log->answers().size() < count && std::chrono::steady_clock::now() < give_up) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(handed_back_mutex);
        work.swap(handed_back);
      }
      for (auto& one : work) one();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Downloads note that they ran, as the framework command does.
  PluginRegistry plugins = app_plugins({.file_download = [this](CommandCall& call, const Grant& grant) {
    ran.push_back(call.origin.webview_label + ":" + grant.command);
    call.answer.resolve(nullptr);
    return true;
  }});
  CommandDispatcher dispatcher;
  CallRoutes routes;
  std::mutex handed_back_mutex;  // guards handed_back
  std::deque<std::function<void()>> handed_back;
  CallSequence sequence;
  std::shared_ptr<AnswerLog> log = std::make_shared<AnswerLog>();
  std::vector<std::string> ran;
};

// A large text to a command that runs on the routing thread is parsed away
// from it; the page's later calls wait for it, other pages do not, and a
// refused call is answered at once, unparsed.
TEST_F(CallSequenceTest, LargeTextIsParsedElsewhereAndItsPageKeepsItsOrder) {
  std::string large = R"({"handler":")" + std::string(kParsedWhileRoutingBytes, 'x') + R"("})";
  send("tab-1", "plugin:event|listen", large);
  send("tab-1", "plugin:event|listen", R"({"handler":1})");
  send("tab-2", "plugin:event|listen", R"({"handler":2})");
  send("tab-3", "no_such_command", "[" + std::string(kParsedWhileRoutingBytes, ' ') + "1,]");
  EXPECT_EQ(ran, (std::vector<std::string>{"tab-2:2"}));
  EXPECT_EQ(log->answers().size(), 2u);
  EXPECT_EQ(log->answers().back(), rejected("Command no_such_command not found"));

  pump_until_answered(4);
  EXPECT_EQ(ran, (std::vector<std::string>{"tab-2:2", "tab-1:large", "tab-1:1"}));
  // Once the page's queue is empty, its calls are routed as they come again.
  send("tab-1", "plugin:event|listen", R"({"handler":3})");
  EXPECT_EQ(ran.back(), "tab-1:3");
}

// A large text that is not JSON is answered from where it was parsed, and the
// calls behind it go on.
TEST_F(CallSequenceTest, LargeTextThatDoesNotParseLetsThePageGoOn) {
  send("tab-1", "plugin:event|listen", "{" + std::string(kParsedWhileRoutingBytes, ' '));
  send("tab-1", "plugin:event|listen", R"({"handler":1})");
  pump_until_answered(2);
  auto answers = log->answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], rejected("Command plugin:event|listen received a payload that is not JSON"));
  EXPECT_EQ(answers[1], resolved(nullptr));
  EXPECT_EQ(ran, (std::vector<std::string>{"tab-1:1"}));
}

// A download is parsed in its page's order like any command that takes its
// arguments parsed: a small call sent after a large one is routed after it.
TEST_F(CallSequenceTest, LargeDownloadKeepsItsPagesOrder) {
  std::string large = R"({"url":"https://example.com/","pad":")" + std::string(kParsedWhileRoutingBytes, 'x') + R"("})";
  send("tab-1", "plugin:file-download|download", large);
  send("tab-1", "plugin:event|listen", R"({"handler":1})");
  EXPECT_TRUE(ran.empty());
  pump_until_answered(2);
  EXPECT_EQ(ran, (std::vector<std::string>{"tab-1:download", "tab-1:1"}));
}

// A page reloads while its old document's calls wait behind a large parse:
// the old calls are answered unrun, the parse no longer holds the page, and
// the new document's calls are routed at once.
TEST_F(CallSequenceTest, CallsOfALeftDocumentAreLetGoOfUnrun) {
  auto old_document = std::make_shared<std::atomic<bool>>(false);
  std::string large = R"({"handler":")" + std::string(kParsedWhileRoutingBytes, 'x') + R"("})";
  send("tab-1", "plugin:event|listen", large, old_document);
  for (int i = 0; i < 3; ++i) send("tab-1", "plugin:event|listen", R"({"handler":1})", old_document);

  old_document->store(true);
  sequence.forget_left("tab-1");
  auto left = rejected(std::string(host::bridge::kDocumentLeftText));
  EXPECT_EQ(log->answers(), (std::vector<CallAnswer>(3, left)));
  // A late call of the old document, as one sent just before it left.
  send("tab-1", "plugin:event|listen", R"({"handler":2})", old_document);
  EXPECT_EQ(log->answers().size(), 4u);

  send("tab-1", "plugin:event|listen", R"({"handler":3})", std::make_shared<std::atomic<bool>>(false));
  pump_until_answered(6);
  // The new document's call ran, before or after the old parse ended; the
  // parsed call of the old document did not.
  EXPECT_EQ(ran, (std::vector<std::string>{"tab-1:3"}));
  auto answers = log->answers();
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), left), 5);
}

}  // namespace
}  // namespace cadra::app
