/*
 * Builds the handler for the granted commands of the framework's event, window and app plugins,
 * and opens addresses through GIO with the desktop's default handler. The handler matches the
 * grant's plugin and command, answers the call itself and returns true, or returns false without
 * touching the call so the router answers it.
 */
#include "app/framework_commands.h"

#include <gio/gio.h>

#include "host/gtk/program_cache_folder.h"

namespace cadra::app {
namespace {

// The framework's own version, answered by the "app" plugin's host_version.
constexpr std::string_view kFrameworkVersion = "1.0.0";

}  // namespace

PluginCommandHandler framework_commands(host::Host& host, const Identity& identity) {
  // The identity is copied into the closure, but the host is held by reference and must outlive
  // the handler.
  return [&host, identity](CommandCall& call, const Grant& grant) -> bool {
    auto answer_result = [&call](const Result<void>& result) {
      if (result) call.answer.resolve(nullptr);
      else call.answer.reject(result.error());
    };
    const std::string& command = grant.command;
    if (grant.plugin == "event") {
      // Listeners live in the page; the native side only acknowledges them,
      // so a page knows its listener is in place before it relies on it.
      if (command == "listen") {
        ArgumentDecoder args(call.command, call.payload);
        // listen answers with the handler value it was given; a missing or undecodable handler is
        // rejected with the decoder's text.
        auto handler = args.any("handler");
        if (!handler) call.answer.reject(handler.error());
        else call.answer.resolve(*handler);
        return true;
      }
      if (command == "unlisten") {
        call.answer.resolve(nullptr);
        return true;
      }
      return false;
    }
    if (grant.plugin == "window") {
      if (command == "start_dragging") {
        answer_result(host.start_window_drag(call.origin.window_label));
        return true;
      }
      if (command == "internal_toggle_maximize") {
        answer_result(host.toggle_maximize_window(call.origin.window_label));
        return true;
      }
      return false;
    }
    if (grant.plugin == "app") {
      if (command == "name") call.answer.resolve(identity.product_name);
      else if (command == "version") call.answer.resolve(identity.version);
      else if (command == "identifier") call.answer.resolve(identity.identifier);
      else if (command == "host_version") call.answer.resolve(std::string(kFrameworkVersion));
      else return false;
      return true;
    }
    return false;
  };
}

Result<void> open_with_default_handler(const std::string& url) {
  GError* failure = nullptr;
  GAppLaunchContext* launch = host::gtk::new_user_launch_context();
  bool launched = g_app_info_launch_default_for_uri(url.c_str(), launch, &failure);
  g_object_unref(launch);
  if (!launched) {
    // When GIO filled in no GError, the fallback text names the address.
    std::string text = failure ? failure->message : "Could not open " + url;
    g_clear_error(&failure);
    return error(text);
  }
  return {};
}

void open_outside_app(const ResolvedCapability& capability, const CallOrigin& origin, const std::string& url) {
  Result<Grant> grant = check_call(capability, "plugin:opener|open_url", origin);
  // Any failed check (no grant, no scope, or an address outside the scope) returns silently with
  // nothing launched.
  if (!grant || !grant->scope || !scope_allows_url(*grant->scope, url)) return;
  GAppLaunchContext* launch = host::gtk::new_user_launch_context();
  // Launched asynchronously with no callback, so the launch's outcome is never observed.
  g_app_info_launch_default_for_uri_async(url.c_str(), launch, nullptr, nullptr, nullptr);
  g_object_unref(launch);
}

}  // namespace cadra::app
