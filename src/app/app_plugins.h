#pragma once
// The application's five plugins, in the order they are registered:
// "opener", "in-app-browser", "file-download", "preview-webview" and
// "browser-frame".
#include <functional>
#include <string>

#include "app/plugin_registry.h"
#include "util/result.h"

namespace cadra::app {

struct AppPluginHooks {
  // Opens an address with the desktop's default handler. Called only for
  // addresses that the opener's granted scope allows; its failure text
  // becomes the call's rejection. Unset: "open_url" is not handled.
  std::function<Result<void>(const std::string& url)> open_url;
  // Runs the download plugin's "save" and "download" (the contract of
  // `PluginCommandHandler`); no other command reaches it. A "save" comes
  // with its JSON text unparsed (JsonText), a "download" parsed. Unset:
  // neither command is handled.
  PluginCommandHandler file_download;
  // The frame script, given to the top document and every sub-frame of each
  // web view. Empty: the plugin brings no script.
  std::string browser_frame_script;
};

PluginRegistry app_plugins(AppPluginHooks hooks);

}  // namespace cadra::app
