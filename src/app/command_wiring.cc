/*
 * Binds the application's command bodies to the tabs, appearance and preview modules.
 * command_bodies builds one lambda per command, and each captures only pointers to the AppServices
 * or its tab context, so both must outlive the returned CommandBodies. Tab bodies pass the calling
 * web view's label. Preview bodies fetch the preview proxy from the shared store on every call and
 * convert the module's plain JSON answers with ordered. HostPreviewEvents forwards a preview event
 * to one web view through the host, when a host is held.
 */
#include "app/command_wiring.h"

#include "appearance/appearance_reader.h"
#include "appearance/appearance_set.h"
#include "preview/preview_commands.h"
#include "tabs/extra_windows.h"
#include "tabs/tab_commands.h"

namespace cadra::app {
namespace {

using json = nlohmann::ordered_json;

// The preview commands answer plain JSON; answers to the page keep key order.
Result<json> ordered(Result<nlohmann::json> result) {
  // An error keeps its text. A value is copied into ordered_json, so its keys follow the sorted
  // order that a plain JSON object iterates in.
  if (!result) return Error{result.error()};
  return json(std::move(result).value());
}

// The proxy is looked up on each call rather than captured when the bodies are bound.
std::shared_ptr<preview::PreviewProxy> proxy(const AppServices& services) {
  return CADRA_STATE(services.store, preview::PreviewProxy);
}

}  // namespace

bool HostPreviewEvents::emit_to(const std::string& webview_label, std::string_view event, const json& payload) {
  // Returns false both when no host is held and when the emit fails, so a caller cannot tell the
  // two cases apart.
  host::Host* host = host_.load();
  return host && host->emit_to(webview_label, event, payload).ok();
}

CommandBodies command_bodies(const AppServices& services) {
  const AppServices* s = &services;
  const tabs::TabContext* tabs = &services.tabs;
  CommandBodies bodies;

  // Each tab body identifies the caller by its web view label, not its window label.
  bodies.macos_tabs_state = [tabs](const CallOrigin& o) { return tabs::macos_tabs_state(*tabs, o.webview_label); };
  bodies.macos_tabs_new = [tabs](const CallOrigin& o) { return tabs::macos_tabs_new(*tabs, o.webview_label); };
  bodies.macos_tabs_select = [tabs](const CallOrigin& o, std::string id) {
    return tabs::macos_tabs_select(*tabs, o.webview_label, id);
  };
  bodies.macos_tabs_select_index = [tabs](const CallOrigin& o, int32_t index) {
    return tabs::macos_tabs_select_index(*tabs, o.webview_label, index);
  };
  bodies.macos_tabs_step = [tabs](const CallOrigin& o, int32_t delta) {
    return tabs::macos_tabs_step(*tabs, o.webview_label, delta);
  };
  bodies.macos_tabs_move = [tabs](const CallOrigin& o, std::string id, uint64_t index) {
    return tabs::macos_tabs_move(*tabs, o.webview_label, id, index);
  };
  bodies.macos_tabs_close = [tabs](const CallOrigin& o, std::optional<std::string> id) {
    return tabs::macos_tabs_close(*tabs, o.webview_label, id);
  };
  bodies.macos_tabs_set_title = [tabs](const CallOrigin& o, std::string title) {
    return tabs::macos_tabs_set_title(*tabs, o.webview_label, title);
  };
  bodies.macos_tabs_set_session = [tabs](const CallOrigin& o, std::string session) {
    return tabs::macos_tabs_set_session(*tabs, o.webview_label, session);
  };
  bodies.macos_tabs_open_session = [tabs](const CallOrigin& o, std::string session, json target) {
    return tabs::macos_tabs_open_session(*tabs, o.webview_label, session, target);
  };
  // Opening a window does not depend on the caller, so the origin is ignored.
  bodies.macos_tabs_new_window = [tabs](const CallOrigin&) { return tabs::macos_tabs_new_window(*tabs); };

  // Only validates: the parsed appearance is discarded, and appearance_set parses the same value
  // again because it receives the JSON as sent.
  bodies.read_appearance = [](const json& value) -> Result<void> {
    auto appearance = appearance::deserialize_appearance(value);
    if (!appearance) return Error{appearance.error()};
    return {};
  };
  bodies.appearance_set = [s](const CallOrigin&, json value) -> Result<json> {
    auto appearance = appearance::deserialize_appearance(value);
    if (!appearance) return Error{appearance.error()};
    return appearance::appearance_set(s->host, s->store, *appearance);
  };

  bodies.preview_start = [s](const CallOrigin& o, std::string tunnel, uint16_t port, std::optional<std::string> mode) {
    return ordered(preview::preview_start(proxy(*s), o.webview_label, tunnel, port, mode));
  };
  bodies.preview_stop = [s](const CallOrigin&, std::string tunnel) {
    return ordered(preview::preview_stop(proxy(*s), tunnel));
  };
  bodies.preview_reset = [s](const CallOrigin& o) { return ordered(preview::preview_reset(proxy(*s), o.webview_label)); };
  // The answer is moved into the module's completion callback, which converts the result before
  // answering. The body itself returns at once.
  bodies.preview_write = [s](const CallOrigin&, std::string stream, std::string data, LaterAnswer answer) {
    preview::preview_write(proxy(*s), stream, std::move(data),
                           [answer = std::move(answer)](Result<nlohmann::json> result) { answer(ordered(std::move(result))); });
  };
  bodies.preview_credit = [s](const CallOrigin&, std::string stream, uint64_t bytes) {
    return ordered(preview::preview_credit(*proxy(*s), stream, bytes));
  };
  bodies.preview_shutdown_write = [s](const CallOrigin&, std::string stream) {
    return ordered(preview::preview_shutdown_write(*proxy(*s), stream));
  };
  bodies.preview_close_socket = [s](const CallOrigin&, std::string stream, bool reset) {
    return ordered(
        preview::preview_close_socket(*proxy(*s), stream, reset ? preview::SocketEnd::reset : preview::SocketEnd::as_remote_ended));
  };
  bodies.media_write = [s](const CallOrigin&, CallPayload payload) {
    if (auto* raw = std::get_if<RawBody>(&payload)) {
      // The raw bytes are copied into a vector that preview::media_write takes by value; the
      // headers carry the stream and sequence number.
      std::vector<uint8_t> bytes(raw->bytes.data(), raw->bytes.data() + raw->bytes.size());
      return ordered(preview::media_write(proxy(*s), std::move(bytes), raw->headers));
    }
    // A JSON or JsonText payload has no raw body, and the call is still handed to
    // preview::media_write with no bytes and empty headers.
    return ordered(preview::media_write(proxy(*s), std::nullopt, {}));
  };
  bodies.media_sink = [s](const CallOrigin&) { return ordered(preview::media_sink(proxy(*s))); };
  return bodies;
}

}  // namespace cadra::app
