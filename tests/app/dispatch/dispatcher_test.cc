/*
 * Exercises CommandDispatcher from the call to its answer. Each call is built with `make_call`,
 * handed to `dispatch_command`, and answered into an `AnswerLog`. The bodies are recording lambdas
 * that log into a shared `BodyLog`, so tests see both the answer the page got and the arguments,
 * web view and thread each body saw. Covered are argument decoding and its error texts, unbound
 * bodies, and unknown names, which the dispatcher leaves unanswered. Also covered are the zoom and
 * build-number commands the dispatcher answers itself, and inline, task and blocking execution,
 * with concurrency, exceptions, payload limits, dispatcher lifetime and thread-start failure.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_command.h"
#include "host/bridge/json_text.h"
#include "call_recorder.h"
#include "support/refusing_thread_starter.h"

namespace cadra::app {
namespace {

using json = nlohmann::ordered_json;
using testing::AnswerLog;
using testing::make_call;
using testing::rejected;
using testing::resolved;

// What a body received: its command, the caller's web view and its
// arguments, and whether it ran on the thread that dispatched the call.
class BodyLog {
 public:
  // Stores the id of the thread that created the log, so each record can say whether its body ran
  // on that thread.
  explicit BodyLog(std::thread::id dispatching_thread) : dispatching_thread_(dispatching_thread) {}

  // Bodies on worker threads may record at the same time, so every write to `runs_` happens under
  // the lock.
  void record(std::string command, const CallOrigin& origin, json arguments) {
    std::lock_guard lock(runs_mutex_);
    runs_.push_back(json{{"command", command},
                         {"webview", origin.webview_label},
                         {"arguments", arguments},
                         {"on_dispatching_thread", std::this_thread::get_id() == dispatching_thread_}});
  }
  // Returns a copy taken under the lock, so a test can read while other bodies are still
  // recording.
  std::vector<json> runs() {
    std::lock_guard lock(runs_mutex_);
    return runs_;
  }

 private:
  const std::thread::id dispatching_thread_;
  std::mutex runs_mutex_;  // guards runs_
  std::vector<json> runs_;
};

// Must be called on the thread that will dispatch, because that thread's id is what
// `on_dispatching_thread` compares against. The fixture and the tests all create it on the test
// thread.
std::shared_ptr<BodyLog> body_log() { return std::make_shared<BodyLog>(std::this_thread::get_id()); }

// A missing optional logs as null, so "[null]" in the tables means the key was absent from the
// payload.
json argument_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }
// Only used for media_write, whose payload is a RawBody. For any other alternative `std::get`
// throws `std::bad_variant_access`.
json argument_json(const CallPayload& payload) {
  const auto& body = std::get<RawBody>(payload);
  return json{{"bytes", std::vector<uint8_t>(body.bytes.bytes().begin(), body.bytes.bytes().end())},
              {"headers", body.headers}};
}

// Copies the bytes into a fresh buffer, so the caller's vector need not outlive the call.
RawBody raw_body(const std::vector<uint8_t>& bytes, RequestHeaders headers = {}) {
  return RawBody{ByteBuffer::copy_of(bytes), std::move(headers)};
}
// Covers the remaining argument types (strings, integers, bools and json) through json's own
// conversions.
template <class T>
json argument_json(const T& value) {
  return json(value);
}

// A body that records its arguments and answers "ran <command>".
template <class... Args>
CommandBody<Args...> recording(std::string command, const std::shared_ptr<BodyLog>& log) {
  // The lambda holds the command and the log by value, so it can run on another thread after the
  // caller's locals are gone. Arguments are logged in parameter order.
  return [command, log](const CallOrigin& origin, Args... args) -> Result<json> {
    log->record(command, origin, json::array({argument_json(args)...}));
    return json("ran " + command);
  };
}

// The same for a body that answers later: it answers at once.
template <class... Args>
AsyncCommandBody<Args...> recording_async(std::string command, const std::shared_ptr<BodyLog>& log) {
  // The later-answer body answers at once, so a test waits for it the same way as for an ordinary
  // one.
  return [command, log](const CallOrigin& origin, Args... args, LaterAnswer answer) {
    log->record(command, origin, json::array({argument_json(args)...}));
    answer(json("ran " + command));
  };
}

// Binds a recording body to every field the tables call; fields left unset here, such as
// `read_appearance`, keep their default.
CommandBodies recording_bodies(const std::shared_ptr<BodyLog>& log) {
  CommandBodies b;
  b.macos_tabs_state = recording<>("macos_tabs_state", log);
  b.macos_tabs_new = recording<>("macos_tabs_new", log);
  b.macos_tabs_select = recording<std::string>("macos_tabs_select", log);
  b.macos_tabs_select_index = recording<int32_t>("macos_tabs_select_index", log);
  b.macos_tabs_step = recording<int32_t>("macos_tabs_step", log);
  b.macos_tabs_move = recording<std::string, uint64_t>("macos_tabs_move", log);
  b.macos_tabs_close = recording<std::optional<std::string>>("macos_tabs_close", log);
  b.macos_tabs_set_title = recording<std::string>("macos_tabs_set_title", log);
  b.macos_tabs_set_session = recording<std::string>("macos_tabs_set_session", log);
  b.macos_tabs_open_session = recording<std::string, json>("macos_tabs_open_session", log);
  b.macos_tabs_new_window = recording<>("macos_tabs_new_window", log);
  b.appearance_set = recording<json>("appearance_set", log);
  b.preview_start = recording<std::string, uint16_t, std::optional<std::string>>("preview_start", log);
  b.preview_stop = recording<std::string>("preview_stop", log);
  b.preview_reset = recording<>("preview_reset", log);
  // The only later-answer body in this set.
  b.preview_write = recording_async<std::string, std::string>("preview_write", log);
  b.preview_credit = recording<std::string, uint64_t>("preview_credit", log);
  b.preview_shutdown_write = recording<std::string>("preview_shutdown_write", log);
  b.preview_close_socket = recording<std::string, bool>("preview_close_socket", log);
  b.media_write = recording<CallPayload>("media_write", log);
  b.media_sink = recording<>("media_sink", log);
  return b;
}

// `taken` is what `dispatch_command` returned; `answered_before_return` is sampled the moment it
// returns, before any waiting.
struct DispatchOutcome {
  bool taken = false;
  bool answered_before_return = false;
  std::vector<CallAnswer> answers;
};

// A call that is not taken is returned without waiting, because the dispatcher leaves it
// unanswered and `wait_for` would block.
DispatchOutcome dispatch(const CommandDispatcher& dispatcher, std::string command, CallPayload payload) {
  auto log = std::make_shared<AnswerLog>();
  auto call = make_call(std::move(command), std::move(payload), log);
  DispatchOutcome outcome;
  outcome.taken = dispatcher.dispatch_command(call);
  // A task may also have answered by this point, so tests only require this flag for inline
  // commands and never require it to be false.
  outcome.answered_before_return = !log->answers().empty();
  if (!outcome.taken) return outcome;
  outcome.answers = log->wait_for(1);
  return outcome;
}

// `bodies_log` is declared before `dispatcher`, so it is initialised first and exists by the time
// `recording_bodies` captures it.
class Dispatcher : public ::testing::Test {
 protected:
  std::shared_ptr<BodyLog> bodies_log = body_log();
  CommandDispatcher dispatcher{recording_bodies(bodies_log)};
};

// --- every command reaches its body with its arguments in order

struct BodyCase {
  std::string command;
  std::string payload;    // JSON text
  std::string arguments;  // JSON array the body received
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.command << " " << c.payload; }

class DispatcherBodies : public Dispatcher, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DispatcherBodies, MinimalPayloadReachesTheBodyAndItsAnswerReachesThePage) {
  const BodyCase& c = GetParam();
  auto command = find_app_command(c.command);
  ASSERT_TRUE(command);
  auto outcome = dispatch(dispatcher, c.command, json::parse(c.payload));
  // Inline commands must answer before `dispatch_command` returns and run on the test thread;
  // every other kind must run elsewhere.
  bool runs_inline = command_kind(*command) == CommandKind::inline_call;
  EXPECT_TRUE(outcome.taken);
  if (runs_inline) {
    EXPECT_TRUE(outcome.answered_before_return);
  }
  EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{resolved("ran " + c.command)});
  auto runs = bodies_log->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["command"], c.command);
  EXPECT_EQ(runs[0]["on_dispatching_thread"], runs_inline);
  // Calls from `make_call` always come from the web view "tab-1".
  EXPECT_EQ(runs[0]["webview"], "tab-1");
  EXPECT_EQ(runs[0]["arguments"], json::parse(c.arguments));
}

// Payload keys are camelCase while arguments arrive positionally. A missing optional key becomes
// null, and a missing `reset` becomes false. Names are index-prefixed because preview_start and
// preview_close_socket each appear twice.
INSTANTIATE_TEST_SUITE_P(
    AllBoundCommands, DispatcherBodies,
    ::testing::Values(
        BodyCase{"macos_tabs_state", "{}", "[]"}, BodyCase{"macos_tabs_new", "{}", "[]"},
        BodyCase{"macos_tabs_select", R"({"id":"tab-2"})", R"(["tab-2"])"},
        BodyCase{"macos_tabs_select_index", R"({"index":-1})", "[-1]"},
        BodyCase{"macos_tabs_step", R"({"delta":1})", "[1]"},
        BodyCase{"macos_tabs_move", R"({"id":"tab-2","index":0})", R"(["tab-2",0])"},
        BodyCase{"macos_tabs_close", "{}", "[null]"}, BodyCase{"macos_tabs_set_title", R"({"title":"T"})", R"(["T"])"},
        BodyCase{"macos_tabs_set_session", R"({"session":""})", R"([""])"},
        BodyCase{"macos_tabs_open_session", R"({"session":"s","target":{"sessionId":"s"}})",
                 R"(["s",{"sessionId":"s"}])"},
        BodyCase{"macos_tabs_new_window", "{}", "[]"},
        BodyCase{"appearance_set", R"({"appearance":{"mode":"dark"}})", R"([{"mode":"dark"}])"},
        BodyCase{"preview_start", R"({"tunnelId":"t","preferredPort":3000})", R"(["t",3000,null])"},
        BodyCase{"preview_start", R"({"tunnelId":"t","preferredPort":0,"mode":"media"})", R"(["t",0,"media"])"},
        BodyCase{"preview_stop", R"({"tunnelId":"t"})", R"(["t"])"}, BodyCase{"preview_reset", "{}", "[]"},
        BodyCase{"preview_write", R"({"streamId":"s","data":"AA=="})", R"(["s","AA=="])"},
        BodyCase{"preview_credit", R"({"streamId":"s","bytes":16384})", R"(["s",16384])"},
        BodyCase{"preview_shutdown_write", R"({"streamId":"s"})", R"(["s"])"},
        BodyCase{"preview_close_socket", R"({"streamId":"s"})", R"(["s",false])"},
        BodyCase{"preview_close_socket", R"({"streamId":"s","reset":true})", R"(["s",true])"},
        BodyCase{"media_sink", "{}", "[]"}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.command; });

// Raw payloads skip key decoding: the body gets the bytes and headers unchanged, and the headers
// print in key order here.
TEST_F(Dispatcher, MediaWriteHandsTheRawBodyAndHeadersToItsBody) {
  auto outcome = dispatch(dispatcher, "media_write", raw_body({0, 255, 7}, {{"x-stream", "s1"}, {"x-seq", "4"}}));
  EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{resolved("ran media_write")});
  ASSERT_EQ(bodies_log->runs().size(), 1u);
  EXPECT_EQ(bodies_log->runs()[0]["arguments"],
            json::parse(R"([{"bytes":[0,255,7],"headers":{"x-seq":"4","x-stream":"s1"}}])"));
}

// --- decoding failures

struct FailureCase {
  std::string command;
  std::string payload;
  std::string answer;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.command << " " << c.payload; }

class DispatcherDecoding : public Dispatcher, public ::testing::WithParamInterface<FailureCase> {};

// Decoding stops at the first bad argument in parameter order. The call is still taken and
// answered with a rejection.
TEST_P(DispatcherDecoding, FirstFailingArgumentIsAnsweredAndTheBodyNeverRuns) {
  const FailureCase& c = GetParam();
  auto outcome = dispatch(dispatcher, c.command, json::parse(c.payload));
  EXPECT_TRUE(outcome.taken);
  EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{rejected(c.answer)});
  EXPECT_TRUE(bodies_log->runs().empty());
}

// Missing keys and wrong values have separate texts. In the preview_start row with a missing
// tunnelId, the bad preferredPort and mode are never reported, because tunnelId comes first.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherDecoding,
    ::testing::Values(
        FailureCase{"macos_tabs_move", R"({"id":"a","index":-1})",
                    "invalid args `index` for command `macos_tabs_move`: invalid value: integer `-1`, expected an "
                    "unsigned 64-bit integer"},
        FailureCase{"macos_tabs_move", R"({"id":"a","index":1.5})",
                    "invalid args `index` for command `macos_tabs_move`: invalid type: floating point `1.5`, "
                    "expected an unsigned 64-bit integer"},
        FailureCase{"macos_tabs_move", R"({})", "command macos_tabs_move missing required key id"},
        FailureCase{"preview_start", R"({"tunnelId":"t"})", "command preview_start missing required key preferredPort"},
        FailureCase{"preview_start", R"({"tunnelId":"t","preferredPort":65536})",
                    "invalid args `preferredPort` for command `preview_start`: invalid value: integer `65536`, "
                    "expected a port number from 0 to 65535"},
        FailureCase{"preview_start", R"({"preferredPort":"x","mode":5})",
                    "command preview_start missing required key tunnelId"},
        // An inline command never reads past its first failing argument.
        FailureCase{"preview_credit", R"({})", "command preview_credit missing required key streamId"},
        FailureCase{"macos_tabs_select", R"({"id":null})",
                    "invalid args `id` for command `macos_tabs_select`: invalid type: null, expected a string"},
        FailureCase{"macos_tabs_open_session", R"({"session":"s"})",
                    "command macos_tabs_open_session missing required key target"},
        FailureCase{"appearance_set", R"({})", "command appearance_set missing required key appearance"},
        FailureCase{"preview_close_socket", R"({"streamId":"s","reset":1})",
                    "invalid args `reset` for command `preview_close_socket`: invalid type: integer `1`, expected a "
                    "boolean"}));

// A bytes payload cannot supply a keyed argument, and the error names the first key that was
// wanted.
TEST_F(Dispatcher, KeyedCommandWithBytesPayloadNamesTheBytesPayload) {
  auto outcome = dispatch(dispatcher, "preview_stop", raw_body({1}));
  EXPECT_EQ(outcome.answers,
            std::vector<CallAnswer>{rejected(
                "command preview_stop expected a value for key tunnelId but the call carried a bytes payload")});
}

// `read_appearance` vets the appearance value before the body runs, and its error text becomes the
// argument error.
TEST(DispatcherAppearance, ReaderRefusalIsTheArgumentErrorAndTheBodyNeverRuns) {
  auto log = body_log();
  CommandBodies bodies = recording_bodies(log);
  bodies.read_appearance = [](const json&) -> Result<void> { return error("missing field `mode`"); };
  CommandDispatcher dispatcher(std::move(bodies));
  auto outcome = dispatch(dispatcher, "appearance_set", json{{"appearance", json::object()}});
  EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{rejected(
                                 "invalid args `appearance` for command `appearance_set`: missing field `mode`")});
  EXPECT_TRUE(log->runs().empty());
}

// A body's error text reaches the page unchanged as the rejection.
TEST(DispatcherBodiesFailing, BodyFailureIsAnsweredAsItsText) {
  CommandBodies bodies;
  bodies.preview_stop = [](const CallOrigin&, std::string) -> Result<json> {
    return error("Preview state unavailable");
  };
  CommandDispatcher dispatcher(std::move(bodies));
  auto outcome = dispatch(dispatcher, "preview_stop", json{{"tunnelId", "t"}});
  EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{rejected("Preview state unavailable")});
}

// With no bodies bound, every command answers "not available", except the three the dispatcher
// answers itself. The loop casts each index below `kAppCommandCount` to AppCommand, so the enum
// must run densely from zero.
TEST(DispatcherUnbound, UnboundBodyAnswersNotAvailable) {
  CommandDispatcher dispatcher{CommandBodies{}};
  for (int i = 0; i < kAppCommandCount; ++i) {
    auto command = static_cast<AppCommand>(i);
    std::string name(command_name(command));
    if (name == "macos_set_zoom" || name == "mobile_set_zoom" || name == "ios_build_number") continue;
    auto outcome = dispatch(dispatcher, name, json::object());
    EXPECT_EQ(outcome.answers,
              std::vector<CallAnswer>{rejected("Command " + name + " is not available in this build")});
  }
}

// --- names

TEST_F(Dispatcher, UnknownNamesAreNotTakenAndTheCallIsLeftUnanswered) {
  // Names must match exactly: no case folding, no trimming and no prefix matching. The call is
  // then left unanswered, and the rejection here shows the caller can still answer it.
  for (std::string name : {"Macos_tabs_new", "macos_tabs_new ", "macos_tabs", "preview_starts", "unknown"}) {
    auto log = std::make_shared<AnswerLog>();
    auto call = make_call(name, json::object(), log);
    EXPECT_FALSE(dispatcher.dispatch_command(call)) << name;
    EXPECT_FALSE(call.answer.answered()) << name;
    call.answer.reject("Command " + name + " not found");
    EXPECT_EQ(log->answers(), std::vector<CallAnswer>{rejected("Command " + name + " not found")});
  }
}

// --- the commands this module owns

struct ZoomCase {
  std::string command;
  json scale;
  std::string answer;
};

void PrintTo(const ZoomCase& c, std::ostream* out) { *out << c.command << " " << c.scale.dump(); }

class ZoomCommands : public Dispatcher, public ::testing::WithParamInterface<ZoomCase> {};

// Zoom never succeeds in this build. An acceptable scale gets the platform text and an
// out-of-range one the range text, both answered inline.
TEST_P(ZoomCommands, NeverSucceedAndSayWhetherTheScaleWasAcceptable) {
  const ZoomCase& c = GetParam();
  auto outcome = dispatch(dispatcher, c.command, json{{"scale", c.scale}});
  EXPECT_TRUE(outcome.answered_before_return);
  EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{rejected(c.answer)});
}

const std::string kMacosOnly = "This zoom command is only available on macOS";
const std::string kMacosRange = "Zoom must be between 75% and 200%";
const std::string kIosOnly = "Native mobile page zoom is only available on iOS";
const std::string kMobileRange = "Mobile zoom must be between 90% and 140%";

// Both ranges are inclusive: 0.75 and 2.0 get the platform text while 0.74 and 2.01 get the range
// text, and mobile works the same way with 0.9 and 1.4. The integer 1 is accepted as a number; a
// string or null is not.
INSTANTIATE_TEST_SUITE_P(
    Table, ZoomCommands,
    ::testing::Values(
        ZoomCase{"macos_set_zoom", 0.75, kMacosOnly}, ZoomCase{"macos_set_zoom", 2.0, kMacosOnly},
        ZoomCase{"macos_set_zoom", 1, kMacosOnly}, ZoomCase{"macos_set_zoom", 0.74, kMacosRange},
        ZoomCase{"macos_set_zoom", 2.01, kMacosRange}, ZoomCase{"macos_set_zoom", 0, kMacosRange},
        ZoomCase{"macos_set_zoom", -1.5, kMacosRange}, ZoomCase{"mobile_set_zoom", 0.9, kIosOnly},
        ZoomCase{"mobile_set_zoom", 1.4, kIosOnly}, ZoomCase{"mobile_set_zoom", 0.89, kMobileRange},
        ZoomCase{"mobile_set_zoom", 1.41, kMobileRange},
        ZoomCase{"macos_set_zoom", "1",
                 R"(invalid args `scale` for command `macos_set_zoom`: invalid type: string "1", expected a number)"},
        ZoomCase{"mobile_set_zoom", nullptr,
                 "invalid args `scale` for command `mobile_set_zoom`: invalid type: null, expected a "
                 "number"}));

TEST_F(Dispatcher, ZoomWithoutScaleFailsWithTheArgumentText) {
  EXPECT_EQ(dispatch(dispatcher, "macos_set_zoom", json::object()).answers,
            std::vector<CallAnswer>{rejected("command macos_set_zoom missing required key scale")});
  // A default RawBody is a bytes payload, so the key lookup fails with the bytes-payload text.
  EXPECT_EQ(dispatch(dispatcher, "mobile_set_zoom", RawBody{}).answers,
            std::vector<CallAnswer>{rejected(
                "command mobile_set_zoom expected a value for key scale but the call carried a bytes payload")});
}

// ios_build_number reads nothing from its payload, whether it is an object, null or raw bytes, and
// resolves null inline each time.
TEST_F(Dispatcher, BuildNumberIsNullWhateverThePayload) {
  std::vector<CallPayload> payloads;
  payloads.emplace_back(json::object());
  payloads.emplace_back(json{{"x", 1}});
  payloads.emplace_back(json(nullptr));
  payloads.emplace_back(raw_body({1, 2}, {{"x-seq", "1"}}));
  for (CallPayload& payload : payloads) {
    auto outcome = dispatch(dispatcher, "ios_build_number", std::move(payload));
    EXPECT_TRUE(outcome.answered_before_return);
    EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{resolved(nullptr)});
  }
}

// --- tasks

// Two tab selections sent back to back without waiting: both are answered,
// and they may run at the same time (each body waits until it has seen the
// other start, which would never happen if tasks ran one after another).
TEST(DispatcherTasks, TwoTaskCallsBackToBackRunTogetherAndAreBothAnswered) {
  // Shared by both bodies, so each body can see how many have started.
  std::mutex started_mutex;  // guards started
  std::condition_variable started_cv;
  int started = 0;
  CommandBodies bodies;
  bodies.macos_tabs_select = [&](const CallOrigin&, std::string id) -> Result<json> {
    std::unique_lock lock(started_mutex);
    ++started;
    started_cv.notify_all();
    // The ten-second cap turns a run-one-at-a-time pool into a failed answer ("ran alone") instead
    // of a hung test.
    bool both = started_cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; });
    if (!both) return error("ran alone");
    return json(id);
  };
  CommandDispatcher dispatcher(std::move(bodies));
  auto log = std::make_shared<AnswerLog>();
  auto first = make_call("macos_tabs_select", json{{"id", "a"}}, log);
  auto second = make_call("macos_tabs_select", json{{"id", "b"}}, log);
  ASSERT_TRUE(dispatcher.dispatch_command(first));
  ASSERT_TRUE(dispatcher.dispatch_command(second));
  auto answers = log->wait_for(2);
  ASSERT_EQ(answers.size(), 2u);
  std::multiset<std::string> values;
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.outcome, CallAnswer::Outcome::resolved) << answer.value;
    values.insert(answer.value.dump());
  }
  // The order of answers is not fixed, so the values are compared as a multiset.
  EXPECT_EQ(values, (std::multiset<std::string>{R"("a")", R"("b")"}));
}

// Local clients that stop reading leave as many media writes blocked in
// `send` as there are stalled clients; with more of them than workers, a tab
// command must still be answered, since no blocking command holds a worker.
TEST(DispatcherTasks, BlockedWritesBeyondTheWorkerCountLeaveTaskCommandsAnswering) {
  // There are `hardware_concurrency()` plus two blocked writes. If the library reports 0, only two
  // writes are blocked.
  const int blocked = static_cast<int>(std::thread::hardware_concurrency()) + 2;
  std::mutex gate_mutex;  // guards open
  std::condition_variable gate_cv;
  bool open = false;
  CommandBodies bodies;
  bodies.media_write = [&](const CallOrigin&, CallPayload) -> Result<json> {
    std::unique_lock lock(gate_mutex);
    // The twenty-second cap ends a failing run instead of hanging it.
    gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    return json(nullptr);
  };
  bodies.macos_tabs_state = [](const CallOrigin&) -> Result<json> { return json("state"); };
  CommandDispatcher dispatcher(std::move(bodies));
  auto writes = std::make_shared<AnswerLog>();
  for (int i = 0; i < blocked; ++i) {
    auto call = make_call("media_write", raw_body({1}), writes);
    // Every write is taken, and its answer stays pending while its body waits at the gate.
    ASSERT_TRUE(dispatcher.dispatch_command(call));
  }
  auto state = std::make_shared<AnswerLog>();
  auto call = make_call("macos_tabs_state", json::object(), state);
  ASSERT_TRUE(dispatcher.dispatch_command(call));
  // The tab state must be answered while every write is still parked.
  EXPECT_EQ(state->wait_for(1), std::vector<CallAnswer>{resolved("state")});
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  // Opening the gate lets every parked write finish and answer.
  EXPECT_EQ(writes->wait_for(blocked).size(), static_cast<size_t>(blocked));
}

// Work that throws, on any thread a command runs on, answers its own call and
// ends nothing else: memory that ran out with the text of a call whose memory
// cannot be had, anything else with its kind's failure text. The same
// dispatcher answers the next call.
TEST(DispatcherTasks, WorkThatThrowsAnswersItsOwnCallOnEveryKind) {
  struct Case {
    std::string command;  // a task, a blocking and an inline command
    json payload;
    std::string failure;
  };
  // The failure text depends on the kind: "Task failed: ", "Blocking task failed: " or "Command
  // <name> failed: ", each followed by the exception's message.
  for (const Case& c : {Case{"macos_tabs_state", json::object(), "Task failed: no threads"},
                        Case{"preview_stop", json{{"tunnelId", "t"}}, "Blocking task failed: no threads"},
                        Case{"media_sink", json::object(), "Command media_sink failed: no threads"}}) {
    SCOPED_TRACE(c.command);
    // Both exception types are tried on every kind, each time with a fresh dispatcher.
    for (bool memory : {true, false}) {
      std::atomic<bool> throws{true};
      auto body = [&throws, memory]() -> Result<json> {
        if (!throws) return json("ran");
        if (memory) throw std::bad_alloc();
        throw std::runtime_error("no threads");
      };
      CommandBodies bodies;
      bodies.macos_tabs_state = [&](const CallOrigin&) { return body(); };
      bodies.preview_stop = [&](const CallOrigin&, std::string) { return body(); };
      bodies.media_sink = [&](const CallOrigin&) { return body(); };
      CommandDispatcher dispatcher(std::move(bodies));
      // An out-of-memory exception gets its own text, the same for every kind, instead of the
      // kind's failure text.
      std::string expected =
          memory ? "Command " + c.command + " could not be received: out of memory" : c.failure;
      EXPECT_EQ(dispatch(dispatcher, c.command, c.payload).answers, std::vector<CallAnswer>{rejected(expected)});
      // The second call goes to the same dispatcher, which shows the earlier throw did not stop
      // it.
      throws = false;
      EXPECT_EQ(dispatch(dispatcher, c.command, c.payload).answers, std::vector<CallAnswer>{resolved("ran")});
    }
  }
}

// A text of more values than a call may carry is refused before any body
// runs, wherever the command runs.
TEST_F(Dispatcher, TextOfTooManyValuesIsRefusedWithItsOwnText) {
  // The loop writes `kMaxJsonValues` "[]," pieces and the next line one more "[]". With the outer
  // array that makes `kMaxJsonValues` + 2 values; a limit of 2 would give "[[],[],[]]", four
  // values.
  std::string text = "[";
  for (size_t at = 0; at < host::bridge::kMaxJsonValues; ++at) text += "[],";
  text += "[]]";
  for (std::string command : {"macos_tabs_state", "preview_reset", "media_sink"}) {
    // The payload is unparsed JSON text, so the count is checked while reading the text, before
    // any argument decoding.
    auto outcome = dispatch(dispatcher, command, JsonText{ByteBuffer::copy_of({reinterpret_cast<const uint8_t*>(text.data()), text.size()})});
    EXPECT_EQ(outcome.answers, std::vector<CallAnswer>{rejected("Command " + command +
                                                                " received a payload of more than 1048576 values")});
  }
  // None of the three bodies ran.
  EXPECT_TRUE(bodies_log->runs().empty());
}

// A page may close while its task still runs; the task keeps what it needs
// and still answers, even when the dispatcher itself is gone.
TEST(DispatcherTasks, TaskOutlivesTheDispatcherAndStillAnswers) {
  std::mutex gate_mutex;  // guards open
  std::condition_variable gate_cv;
  bool open = false;
  auto log = std::make_shared<AnswerLog>();
  {
    CommandBodies bodies;
    bodies.preview_reset = [&](const CallOrigin&) -> Result<json> {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
      return json(nullptr);
    };
    CommandDispatcher dispatcher(std::move(bodies));
    auto call = make_call("preview_reset", json::object(), log);
    ASSERT_TRUE(dispatcher.dispatch_command(call));
  }
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  // The answer arrives after the dispatcher is gone, which shows the task holds its own body and
  // answer handle.
  EXPECT_EQ(log->wait_for(1), std::vector<CallAnswer>{resolved(nullptr)});
}

// A system out of threads fails the call that needed one, with the reason,
// before the dispatcher returns; the program goes on, and so do later calls
// once threads start again.
TEST(DispatcherTasks, CallWhoseTaskGetsNoThreadIsAnsweredWithTheReason) {
  // Thread starts fail while `refuse` is true and go through while it is false.
  cadra::testing::RefusingThreadStarter threads;
  // Both pools take their threads from the refusing starter, so its flag decides whether a task
  // can get one.
  TaskPool workers(2, std::chrono::milliseconds(200), threads.starter());
  TaskPool blocking(0, std::chrono::milliseconds(200), threads.starter());
  CommandDispatcher dispatcher(recording_bodies(body_log()), workers, blocking);
  // The reason quotes the starter's error text in full.
  const std::string reason = "Could not start a thread: thread: Resource temporarily unavailable";
  struct Case {
    std::string command;
    json payload;
    std::string refusal;
  };
  for (const Case& c : {Case{"macos_tabs_state", json::object(), "Task failed: " + reason},
                        Case{"preview_stop", json{{"tunnelId", "t"}}, "Blocking task failed: " + reason}}) {
    SCOPED_TRACE(c.command);
    // A refused start must reject the call before `dispatch_command` returns. The same dispatcher
    // is then reused with threads allowed.
    threads.refuse = true;
    DispatchOutcome refused = dispatch(dispatcher, c.command, c.payload);
    EXPECT_TRUE(refused.taken);
    EXPECT_TRUE(refused.answered_before_return);
    EXPECT_EQ(refused.answers, std::vector<CallAnswer>{rejected(c.refusal)});

    threads.refuse = false;
    EXPECT_EQ(dispatch(dispatcher, c.command, c.payload).answers, std::vector<CallAnswer>{resolved("ran " + c.command)});
  }
}

}  // namespace
}  // namespace cadra::app
