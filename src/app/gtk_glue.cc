#include "app/gtk_glue.h"

#include "app/argument_decoder.h"
#include "app/json_payload.h"
#include "caption/gtk/caption_widget.h"
#include "file-download/file_download_plugin.h"
#include "host/bridge/bridge_wire.h"
#include "host/bridge/json_text.h"
#include "host/gtk/page_bridge.h"
#include "tabs/tab_layout.h"
#include "tabs/tabbed_window.h"

namespace cadra::app {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The plugin's reply, answering the call.
file_download::Reply reply_through(AnswerChannel answer) {
  auto channel = std::make_shared<AnswerChannel>(std::move(answer));
  return [channel](Result<nlohmann::ordered_json> result) {
    if (result) channel->resolve(std::move(result).value());
    else channel->reject(result.error());
  };
}

// Hands the parsed arguments of "save" or "download" to the plugin. The
// call's payload is a JSON value by now.
void run_file_download(host::gtk::GtkHost& host, const std::string& command, CommandCall& call) {
  // Moved, not copied: the data of a save can be many megabytes.
  nlohmann::ordered_json args = std::move(std::get<nlohmann::ordered_json>(call.payload));
  std::string channel;
  if (auto found = args.find("onProgress"); found != args.end() && found->is_string()) {
    std::string reference = found->get<std::string>();
    if (reference.starts_with(kChannelPrefix)) channel = reference.substr(kChannelPrefix.size());
  }
  std::string webview = call.origin.webview_label;
  file_download::ProgressSink progress = [&host, webview, channel](const nlohmann::json& message) {
    if (channel.empty()) return true;
    host::gtk::send_channel_message(host, webview, channel, nlohmann::ordered_json(message));
    return true;
  };
  // "save" and "download" are always taken; the handler answers them.
  file_download::handle(command, std::move(args), std::move(progress), reply_through(std::move(call.answer)));
}

}  // namespace

PluginCommandHandler file_download_handler(host::gtk::GtkHost& host) {
  return [&host](CommandCall& call, const Grant& grant) -> bool {
    if (grant.command != "save" && grant.command != "download") return false;
    if (std::holds_alternative<RawBody>(call.payload)) {
      // The decoder words the refusal of a bytes payload.
      ArgumentDecoder args(call.command, call.payload);
      call.answer.reject(args.text("name").error());
      return true;
    }
    // A save's text comes unparsed: a large one is read where it lies,
    // never parsed into a value. A download's comes parsed, in its page's
    // order (call_sequence.h).
    auto* text = std::get_if<JsonText>(&call.payload);
    if (text && text->text.size() > kParsedWhileRoutingBytes) {
      file_download::save_json_text(std::move(text->text), host::bridge::not_json_text(call.command),
                                    reply_through(std::move(call.answer)));
      return true;
    }
    if (!parse_json_payload(call)) return true;
    run_file_download(host, grant.command, call);
    return true;
  };
}

void install_caption(host::gtk::GtkHost& host, const tabs::TabContext& tabs, const std::string& window) {
  host.run_on_main([&host, &tabs, window] {
    GtkWindow* gtk_window = host.window_widget(window);
    GtkWidget* content = host.content_widget(window);
    if (!gtk_window || !content) return;
    caption::CaptionContainer container{
        content,
        [&host, window](GtkWidget* area) { host.add_overlay_widget(window, area); },
        [&host, window](GtkWidget* area, GdkRectangle logical) { host.place_overlay_widget(window, area, logical); },
    };
    caption::CaptionCallbacks callbacks;
    callbacks.minimize = [&host, window] { (void)host.minimize_window(window); };
    callbacks.toggle_maximize = [&host, window] { (void)host.toggle_maximize_window(window); };
    callbacks.close = [&host, window] { (void)host.close_window(window); };
    callbacks.focus_selected_tab = [&tabs, window] { tabs::focus_selected_tab(tabs, window); };
    callbacks.top_inset = [&host, window] { return tabs::caption_top_inset(host, window); };
    caption::install_caption_widget(gtk_window, std::move(container), std::move(callbacks));
  });
}

}  // namespace cadra::app
