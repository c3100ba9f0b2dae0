#include "app/call_sequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app_plugins.h"
#include "app/json_payload.h"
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

  void send(std::string page, std::string command, std::string text) {
    sequence.route(make_call(std::move(command), text_of(text), log, {std::move(page), "main", true}));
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

  PluginRegistry plugins = app_plugins({});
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

}  // namespace
}  // namespace cadra::app
