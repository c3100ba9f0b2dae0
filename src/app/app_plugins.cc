/*
 * Registers the application's plugins and wraps two hooks into command handlers. A handler returns
 * false for a command it does not take, leaving the call untouched, and true once it has taken the
 * call and its answer. An unset hook gives a null handler.
 */
#include "app/app_plugins.h"

#include <utility>

#include "app/argument_decoder.h"
#include "app/opener_link_script.h"

namespace cadra::app {
namespace {

using OpenUrl = std::function<Result<void>(const std::string& url)>;

// Pages may call only the opener's "open_url", and only within its scope.
PluginCommandHandler opener_handler(OpenUrl open_url) {
  if (!open_url) return nullptr;
  return [open_url = std::move(open_url)](CommandCall& call, const Grant& grant) {
    if (grant.command != "open_url") return false;
    // Moving the call out leaves the caller an empty answer channel; every branch below answers
    // through the taken one.
    CommandCall taken = std::move(call);
    auto url = ArgumentDecoder(grant.command, taken.payload).text("url");
    if (!url) {
      taken.answer.reject(url.error());
    } else if (!grant.scope || !scope_allows_url(*grant.scope, *url)) {
      taken.answer.reject("Not allowed to open url " + *url);
    } else if (auto opened = open_url(*url); !opened) {
      taken.answer.reject(opened.error());
    } else {
      taken.answer.resolve(nullptr);
    }
    return true;
  };
}

// "cancel" is granted to pages but does not exist on this platform, so only
// "save" and "download" reach the download plugin's own handler.
PluginCommandHandler file_download_handler(PluginCommandHandler commands) {
  if (!commands) return nullptr;
  return [commands = std::move(commands)](CommandCall& call, const Grant& grant) {
    // Returning false before touching the call leaves "cancel" and any other command with the
    // caller.
    if (grant.command != "save" && grant.command != "download") return false;
    return commands(call, grant);
  };
}

}  // namespace

PluginRegistry app_plugins(AppPluginHooks hooks) {
  PluginRegistry registry;
  registry.add(Plugin{"opener", opener_handler(std::move(hooks.open_url)), nullptr,
                      PluginInitScript{std::string(kOpenerLinkScript), true}});
  registry.add(Plugin{"in-app-browser", nullptr, nullptr, std::nullopt});
  registry.add(
      Plugin{"file-download", file_download_handler(std::move(hooks.file_download)), nullptr, std::nullopt, {"save"}});
  registry.add(Plugin{"preview-webview", nullptr, nullptr, std::nullopt});
  std::optional<PluginInitScript> frame_script;
  // An empty frame script registers the plugin with no script.
  if (!hooks.browser_frame_script.empty()) {
    frame_script = PluginInitScript{std::move(hooks.browser_frame_script), false};
  }
  registry.add(Plugin{"browser-frame", nullptr, nullptr, std::move(frame_script)});
  return registry;
}

}  // namespace cadra::app
