/*
 * Tests route_call, which takes a CommandCall and CallRoutes (app capability, plugin registry,
 * dispatcher, optional framework handler) and answers through the call's AnswerChannel. The
 * fixture uses the real capability and app_plugins, with recorder hooks for opening addresses and
 * downloads, and a dispatcher whose only body is preview_stop, echoing its tunnel id. route()
 * builds the routes anew for each call, so a test can swap the plugins before routing. Tests cover
 * ACL refusals by window and by the origin's flag, plugin and command lookup, the opener's scheme
 * filter, framework commands, thrown exceptions and JSON text payloads.
 */
#include "app/call_router.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "app/app_plugins.h"
#include "call_recorder.h"

namespace cadra::app {
namespace {

using json = nlohmann::ordered_json;
using testing::AnswerLog;
using testing::make_call;
using testing::rejected;
using testing::resolved;

// The real capability and plugins, with the hooks that other modules fill
// in replaced by recorders.
class CallRouter : public ::testing::Test {
 protected:
  CallRouter() {
    AppPluginHooks hooks;
    // Records each address it is handed and fails any that contains "fail", so tests see which
    // addresses passed the scheme filter.
    hooks.open_url = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      if (url.find("fail") != std::string::npos) return error("No application handles this address");
      return {};
    };
    // Notes the bare command name, adding " (text)" when the payload is still unparsed JsonText;
    // it resolves at once and returns true to claim the call.
    hooks.file_download = [this](CommandCall& call, const Grant& grant) {
      downloads.push_back(grant.command + (std::holds_alternative<JsonText>(call.payload) ? " (text)" : ""));
      call.answer.resolve(json{{"status", "saved"}, {"path", "/tmp/x"}});
      return true;
    };
    plugins = app_plugins(std::move(hooks));
    CommandBodies bodies;
    // The tunnel id comes back as the answer; all other bodies are left empty.
    bodies.preview_stop = [](const CallOrigin&, std::string tunnel) -> Result<json> { return json(tunnel); };
    dispatcher = std::make_unique<CommandDispatcher>(std::move(bodies));
  }

  // Claims only grants of plugin "event" and returns false for the rest, which the router answers
  // as unsupported on this platform.
  PluginCommandHandler framework_handler() {
    return [this](CommandCall& call, const Grant& grant) {
      if (grant.plugin != "event") return false;
      framework_calls.push_back(grant.plugin + "|" + grant.command);
      call.answer.resolve(1);
      return true;
    };
  }

  // The default origin is the main window of tab-1 with the flag set; other tests change the
  // window or clear the flag to reach ACL refusals.
  std::vector<CallAnswer> route(std::string command, CallPayload payload, CallOrigin origin = {"tab-1", "main", true},
                                PluginCommandHandler framework = nullptr) {
    // A fresh log per call keeps answers of different routes apart.
    auto log = std::make_shared<AnswerLog>();
    // The routes read `plugins` when called, so a test that reassigns it changes where later calls
    // go.
    route_call(make_call(std::move(command), std::move(payload), log, std::move(origin)),
               CallRoutes{resolved_app_capability(), plugins, *dispatcher, std::move(framework)});
    // Waits up to ten seconds for one answer and returns what arrived, so a missing answer shows
    // as an empty vector.
    return log->wait_for(1);
  }

  std::vector<std::string> opened;
  std::vector<std::string> downloads;
  std::vector<std::string> framework_calls;
  PluginRegistry plugins;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

using Answers = std::vector<CallAnswer>;

// Wraps the bytes unparsed, the form in which a large call arrives.
JsonText text_of(std::string_view text) {
  return JsonText{ByteBuffer::copy_of({reinterpret_cast<const uint8_t*>(text.data()), text.size()})};
}

TEST_F(CallRouter, DownloadCommandsReachTheDownloadPluginFromEveryGrantedWindow) {
  EXPECT_EQ(route("plugin:file-download|save", json{{"name", "a"}}, {"tab-7", "peek-2", true}),
            Answers{resolved(json{{"status", "saved"}, {"path", "/tmp/x"}})});
  EXPECT_EQ(route("plugin:file-download|download", json::object(), {"tab-strip-main", "main", true}).size(), 1u);
  // Only the command part of the name reaches the hook, so the entries read "save" and "download".
  EXPECT_EQ(downloads, (std::vector<std::string>{"save", "download"}));
}

TEST_F(CallRouter, CancelPassesTheCheckButIsNotFound) {
  // cancel passes the ACL, but the plugin has no such command, so the refusal uses the bare name.
  EXPECT_EQ(route("plugin:file-download|cancel", json::object()), Answers{rejected("Command cancel not found")});
  EXPECT_TRUE(downloads.empty());
}

TEST_F(CallRouter, DownloadPluginWithoutItsHandlerFindsNoCommand) {
  // Without a file_download hook the plugin offers no save command.
  plugins = app_plugins({});
  EXPECT_EQ(route("plugin:file-download|save", json::object()), Answers{rejected("Command save not found")});
}

TEST_F(CallRouter, UngrantedCommandsAreRefusedBeforeAnyPluginSeesThem) {
  for (std::string command : {"plugin:log|log", "plugin:preview-webview|create", "plugin:push|register",
                              "plugin:in-app-browser|open_chrome", "plugin:window|set_title"}) {
    // The framework handler is passed to show that even it never sees these calls; the refusal
    // quotes the full name.
    EXPECT_EQ(route(command, json::object(), {"tab-1", "main", true}, framework_handler()),
              Answers{rejected("Command " + command + " not allowed by ACL")});
  }
  // The settings window may not download, and neither may an origin with the flag cleared.
  EXPECT_EQ(route("plugin:file-download|save", json::object(), {"tab-1", "settings", true}),
            Answers{rejected("Command plugin:file-download|save not allowed by ACL")});
  EXPECT_EQ(route("plugin:file-download|save", json::object(), {"tab-1", "main", false}),
            Answers{rejected("Command plugin:file-download|save not allowed by ACL")});
  EXPECT_TRUE(downloads.empty());
  EXPECT_TRUE(framework_calls.empty());
}

TEST_F(CallRouter, GrantedPluginThatIsNotRegisteredIsNotFound) {
  PluginRegistry without_downloads;
  // A registry holding only the opener: the grant exists, so the refusal names the missing plugin
  // instead of the ACL.
  without_downloads.add(Plugin{"opener", nullptr, nullptr, std::nullopt});
  plugins = std::move(without_downloads);
  EXPECT_EQ(route("plugin:file-download|save", json::object()), Answers{rejected("plugin file-download not found")});
}

TEST_F(CallRouter, OpenUrlOpensWebAddressesOnly) {
  // Both web schemes are opened, including a loopback address with a port; mailto, tel and file
  // are refused before the hook, as `opened` shows.
  EXPECT_EQ(route("plugin:opener|open_url", json{{"url", "https://example.com/a"}}), Answers{resolved(nullptr)});
  EXPECT_EQ(route("plugin:opener|open_url", json{{"url", "http://127.0.0.1:3000/"}}), Answers{resolved(nullptr)});
  EXPECT_EQ(route("plugin:opener|open_url", json{{"url", "mailto:a@example.com"}}),
            Answers{rejected("Not allowed to open url mailto:a@example.com")});
  EXPECT_EQ(route("plugin:opener|open_url", json{{"url", "tel:+1"}}),
            Answers{rejected("Not allowed to open url tel:+1")});
  EXPECT_EQ(route("plugin:opener|open_url", json{{"url", "file:///etc/passwd"}}),
            Answers{rejected("Not allowed to open url file:///etc/passwd")});
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a", "http://127.0.0.1:3000/"}));
}

TEST_F(CallRouter, OpenUrlReportsArgumentAndOpenerFailures) {
  // The decoder's missing-key text names the bare command open_url, and the hook's own error text
  // is passed on unchanged.
  EXPECT_EQ(route("plugin:opener|open_url", json::object()),
            Answers{rejected("command open_url missing required key url")});
  EXPECT_EQ(route("plugin:opener|open_url", json{{"url", "https://fail.example"}}),
            Answers{rejected("No application handles this address")});
}

TEST_F(CallRouter, FrameworkCommandsGoToTheHostOrSayTheyAreUnsupported) {
  EXPECT_EQ(route("plugin:event|listen", json::object(), {"tab-1", "main", true}, framework_handler()),
            Answers{resolved(1)});
  EXPECT_EQ(framework_calls, (std::vector<std::string>{"event|listen"}));
  // The handler returns false for menu, and with no framework handler at all start_dragging gets
  // the same refusal.
  EXPECT_EQ(route("plugin:menu|popup", json::object(), {"tab-1", "main", true}, framework_handler()),
            Answers{rejected("Command plugin:menu|popup is not supported on this platform")});
  EXPECT_EQ(route("plugin:window|start_dragging", json::object()),
            Answers{rejected("Command plugin:window|start_dragging is not supported on this platform")});
}

// A framework or plugin command that throws answers its own call, and the
// router's caller (the main thread) goes on.
TEST_F(CallRouter, CommandThatThrowsAnswersItsOwnCall) {
  // bad_alloc turns into a "could not be received: out of memory" answer; any other exception into
  // "failed: " followed by its message.
  auto throwing = [](bool memory) -> PluginCommandHandler {
    return [memory](CommandCall&, const Grant&) -> bool {
      if (memory) throw std::bad_alloc();
      throw std::runtime_error("no display");
    };
  };
  EXPECT_EQ(route("plugin:event|listen", json::object(), {"tab-1", "main", true}, throwing(true)),
            Answers{rejected("Command plugin:event|listen could not be received: out of memory")});
  EXPECT_EQ(route("plugin:event|listen", json::object(), {"tab-1", "main", true}, throwing(false)),
            Answers{rejected("Command plugin:event|listen failed: no display")});
}

TEST_F(CallRouter, ApplicationCommandsGoToTheDispatcherFromLocalPagesOnly) {
  // Application commands are allowed from the settings window, unlike downloads, but not from an
  // origin with the flag cleared.
  EXPECT_EQ(route("preview_stop", json{{"tunnelId", "t1"}}, {"tab-1", "settings", true}), Answers{resolved("t1")});
  EXPECT_EQ(route("preview_stop", json{{"tunnelId", "t1"}}, {"tab-1", "main", false}),
            Answers{rejected("Command preview_stop not allowed by ACL")});
  // Names are matched exactly, so a near miss or a case change is reported as not found, not as an
  // ACL refusal.
  EXPECT_EQ(route("preview_stopp", json::object()), Answers{rejected("Command preview_stopp not found")});
  EXPECT_EQ(route("Preview_stop", json::object()), Answers{rejected("Command Preview_stop not found")});
}

// A large call comes as its JSON text: the download plugin takes it as it
// is, every other destination gets it parsed (application commands on the
// thread they run on), and a text that is not JSON is refused there.
TEST_F(CallRouter, LargeJsonTextsAreParsedWhereTheCallIsTaken) {
  EXPECT_EQ(route("plugin:file-download|save", text_of(R"({"name":"a"})")).size(), 1u);
  EXPECT_EQ(downloads, (std::vector<std::string>{"save (text)"}));
  EXPECT_EQ(route("plugin:opener|open_url", text_of(R"({"url":"https://example.com/a"})")),
            Answers{resolved(nullptr)});
  EXPECT_EQ(route("preview_stop", text_of(R"({"tunnelId":"t1"})")), Answers{resolved("t1")});
  for (std::string command : {"plugin:opener|open_url", "preview_stop"}) {
    EXPECT_EQ(route(command, text_of("{not json")),
              Answers{rejected("Command " + command + " received a payload that is not JSON")});
  }
  // An unknown name is refused as not found even with a body that is not JSON, so lookup comes
  // before parsing.
  EXPECT_EQ(route("preview_stopp", text_of("{not json")), Answers{rejected("Command preview_stopp not found")});
}

}  // namespace
}  // namespace cadra::app
