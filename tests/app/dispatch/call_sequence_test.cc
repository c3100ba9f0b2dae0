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
#include "support/memory_short.h"
#include "util/task_pool.h"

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

// A signal of this test's routing thread: raising it marks it, allocating
// nothing, and the test runs the task of a marked signal when it pumps.
class TestSignal final : public host::MainThreadSignal {
 public:
  TestSignal(host::MainPriority priority, std::function<void()> task) : priority(priority), task_(std::move(task)) {}
  void raise() noexcept override { raised_ = true; }
  // Runs the task if the signal was raised since it last ran.
  bool run_if_raised() {
    if (!raised_.exchange(false)) return false;
    task_();
    return true;
  }
  bool raised() const { return raised_; }

  const host::MainPriority priority;

 private:
  std::function<void()> task_;
  std::atomic<bool> raised_{false};
};

// The real capability, plugins and router, with a framework command that
// notes the calls it runs, and this test's thread as the routing thread:
// work handed back to it runs when the test pumps it. Parses run on a pool
// of the test's own.
class CallSequenceTest : public ::testing::Test {
 protected:
  CallSequenceTest()
      : dispatcher(CommandBodies{}),
        routes{resolved_app_capability(), plugins, dispatcher,
               [this](CommandCall& call, const Grant& grant) {
                 if (grant.command != "listen") return false;
                 auto handler = std::get<json>(call.payload)["handler"];
                 // A slow listener takes a millisecond to route.
                 if (handler == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 ran.push_back(call.origin.webview_label + ":" +
                               (handler.is_string() && handler != "slow" ? "large" : handler.dump()));
                 call.answer.resolve(nullptr);
                 return true;
               }},
        sequence(
            routes,
            [this](host::MainPriority priority, std::function<void()> task) {
              auto signal = std::make_unique<TestSignal>(priority, std::move(task));
              (priority == host::MainPriority::prompt ? prompt : below_drawing) = signal.get();
              return signal;
            },
            parsers) {}

  void send(std::string page, std::string command, std::string text,
            std::shared_ptr<std::atomic<bool>> document_left = nullptr) {
    sequence.route(
        make_call(std::move(command), text_of(text), log, {std::move(page), "main", true, std::move(document_left)}));
  }

  // Runs what comes back to the routing thread, as its main loop would:
  // prompt work first, then one piece of work below drawing; until `count`
  // calls have answered, for ten seconds at most.
  void pump_until_answered(size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log->answers().size() < count && std::chrono::steady_clock::now() < give_up) {
      if (!prompt->run_if_raised() && !below_drawing->run_if_raised()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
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
  TestSignal* prompt = nullptr;
  TestSignal* below_drawing = nullptr;
  CallSequence sequence;
  // Goes before the sequence, once its parses have ended.
  TaskPool parsers{2, std::chrono::milliseconds(100)};
  std::shared_ptr<AnswerLog> log = std::make_shared<AnswerLog>();
  std::vector<std::string> ran;
};

const std::string kLarge = R"({"handler":")" + std::string(kParsedWhileRoutingBytes, 'x') + R"("})";

// A large text to a command that runs on the routing thread is parsed away
// from it; the page's later calls wait for it, other pages do not, and a
// refused call is answered at once, unparsed.
TEST_F(CallSequenceTest, LargeTextIsParsedElsewhereAndItsPageKeepsItsOrder) {
  send("tab-1", "plugin:event|listen", kLarge);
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
  send("tab-1", "plugin:event|listen", kLarge, old_document);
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

// Two pages each queue many calls behind a large one. A parse that is back
// has its own call routed at once; the calls behind it go on below drawing,
// one page's turn at a time, the pages taking turns, so that a window's
// frames and the user's input are served between any two.
TEST_F(CallSequenceTest, WaitingCallsBeyondATurnGoOnBelowDrawingOnePageAtATime) {
  constexpr int kSlowCalls = 40;  // of a millisecond each: several turns
  for (const char* page : {"tab-1", "tab-2"}) {
    send(page, "plugin:event|listen", kLarge);
    for (int i = 0; i < kSlowCalls; ++i) send(page, "plugin:event|listen", R"({"handler":"slow"})");
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::count(ran.begin(), ran.end(), "tab-1:large") + std::count(ran.begin(), ran.end(), "tab-2:large") < 2 &&
         std::chrono::steady_clock::now() < give_up) {
    if (!prompt->run_if_raised()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(std::count(ran.begin(), ran.end(), "tab-1:large") + std::count(ran.begin(), ran.end(), "tab-2:large"), 2);
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_FALSE(prompt->raised());
  EXPECT_TRUE(below_drawing->raised());

  // Each run below drawing routes calls of one page only, and the page
  // served next is the other one while both wait.
  std::vector<std::string> turns;
  for (size_t routed = ran.size(); below_drawing->run_if_raised(); routed = ran.size()) {
    EXPECT_FALSE(prompt->raised());
    ASSERT_GT(ran.size(), routed);
    const std::string page = ran[routed].substr(0, 5);
    for (size_t i = routed; i < ran.size(); ++i) EXPECT_EQ(ran[i].substr(0, 5), page);
    turns.push_back(page);
  }
  const auto last_of = [&](const char* page) {
    return std::find(turns.rbegin(), turns.rend(), page).base() - turns.begin();
  };
  const auto both_waiting = std::min(last_of("tab-1"), last_of("tab-2"));
  for (long i = 0; i + 1 < both_waiting; ++i) EXPECT_NE(turns[i], turns[i + 1]) << "turn " << i;
  EXPECT_EQ(log->answers().size(), 2u + 2 * kSlowCalls);
}

// Memory runs short on the parse's thread just as it answers the call it
// could not parse, as when the process's other work holds it all. Before,
// handing the parse back to the routing thread needed memory: it failed,
// the page's parse was never cleared, and its later call was never answered.
TEST_F(CallSequenceTest, ParseThatEndsWithMemoryShortStillLetsItsPageGoOn) {
  sequence.route(CommandCall{"plugin:event|listen", text_of("{" + std::string(kParsedWhileRoutingBytes, ' ')),
                             {"tab-1", "main", true, nullptr}, AnswerChannel([this](CallAnswer answer) {
                               log->record(std::move(answer));
                               // Only this parse's thread, which the test's
                               // pool ends once it is idle.
                               cadra::testing::set_memory_short_on_this_thread(true);
                             })});
  send("tab-1", "plugin:event|listen", R"({"handler":1})");
  pump_until_answered(2);
  auto answers = log->answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], rejected("Command plugin:event|listen received a payload that is not JSON"));
  EXPECT_EQ(answers[1], resolved(nullptr));
}

}  // namespace
}  // namespace cadra::app
