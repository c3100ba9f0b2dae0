// The web process half of the page bridge, loaded by WebKit into every web
// process of the program. It gives the main frame of each document of the app
// origin one native function, which the bridge script takes for itself at
// document start (see bridge_script.h), and carries its calls to the program
// over a private socket pair whose other end the program hands over when the
// extension asks for it. Each call answers through a promise: the page never
// waits in a blocking call, so a slow command never freezes it. The program's
// events and channel messages come over the same socket, in order with the
// answers, and go straight to the bridge script's functions for them.
//
// Only main frames of documents whose address is the app origin get the
// function. The extension has no view of a frame's security origin, and a
// sandboxed frame of an app address has an opaque one, so frames are left out
// altogether: a foreign or sandboxed frame has nothing to reach, and a page of
// another origin at top level gets nothing either.
//
// Everything here runs on the web process's main thread, the thread of its
// pages' scripts and of its GLib main loop.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/bridge/bridge_wire.h"

namespace {

using cadra::host::bridge::DeliveryKind;
using cadra::host::bridge::DeliveryReader;
using cadra::host::bridge::PayloadKind;
using cadra::host::bridge::WireCall;
using cadra::host::bridge::WireDelivery;

constexpr std::string_view kAppPrefix = "cadra://localhost/";
constexpr char kFunctionName[] = "__CADRA_IPC__";
// Defined by the bridge script on the window of each app document.
constexpr char kEventFunction[] = "__CADRA_HOST_EVENT__";
constexpr char kChannelFunction[] = "__CADRA_HOST_CHANNEL__";
constexpr char kConnectMessage[] = "cadra-bridge-connect";
constexpr char kClosedText[] = "The page bridge has closed";
// How long the extension waits before it asks again for a link the program
// did not give.
constexpr guint kReconnectSeconds = 1;
// An outgoing buffer that grew for a large call is given back once sent.
constexpr size_t kKeptOutgoingBytes = 4u << 20;

// A call waiting for its answer: the calling document's script context, and
// the page's own resolve and reject.
struct PendingCall {
  guint64 page;
  JSCContext* document;
  JSCValue* resolve;
  JSCValue* reject;
};

// The link to the program: one socket at a time. When a link ends while the
// web process lives, the calls it carried are rejected and a new link is
// asked for at once; calls made meanwhile wait in `outgoing` for it.
struct Bridge {
  WebKitWebExtension* extension = nullptr;
  int socket = -1;
  bool connecting = false;
  guint read_watch = 0;
  guint write_watch = 0;
  guint reconnect_timer = 0;
  // Counts links, so that a callback can tell its link has ended under it.
  guint64 link_number = 0;
  // Frames not yet written: all of them until the socket arrives, then what
  // a full socket buffer did not take.
  std::vector<uint8_t> outgoing;
  size_t outgoing_start = 0;
  DeliveryReader reader;
  guint32 next_id = 0;
  std::unordered_map<guint32, PendingCall> pending;
  // The pages of this web process, told to the program on every link.
  std::unordered_set<guint64> pages;
};

Bridge bridge;

void forget(PendingCall& call) {
  g_object_unref(call.document);
  g_object_unref(call.resolve);
  g_object_unref(call.reject);
}

// A document that goes drops its calls' answers with it.
void forget_document_calls(guint64 page) {
  for (auto it = bridge.pending.begin(); it != bridge.pending.end();) {
    if (it->second.page == page) {
      forget(it->second);
      it = bridge.pending.erase(it);
    } else {
      ++it;
    }
  }
}

bool shows_app_document(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return uri && std::string_view(uri).starts_with(kAppPrefix);
}

// Whether `document` is the script context of the app document the page's
// main frame shows now. Asked at every call and answer rather than recorded
// when a document starts: a document restored from the back/forward cache
// comes back without starting again.
bool is_current_app_document(guint64 page_id, JSCContext* document) {
  WebKitWebPage* page = webkit_web_extension_get_page(bridge.extension, page_id);
  // Deprecated in view of site isolation, under which a main frame may live
  // in another process; this engine keeps a page's frames in its web process.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = page ? webkit_web_page_get_main_frame(page) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame || !shows_app_document(frame)) return false;
  JSCContext* current = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  bool same = current == document;
  g_clear_object(&current);
  return same;
}

void reject_with(JSCValue* reject, const char* text) {
  JSCValue* reason = jsc_value_new_string(jsc_value_get_context(reject), text);
  JSCValue* result = jsc_value_function_call(reject, JSC_TYPE_VALUE, reason, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(reason);
}

// Rejects every waiting call whose document is still shown; the others are
// dropped, as their answers would be. The pages' reactions may run in
// between and make new calls, which wait for the next link.
void reject_pending(const char* text) {
  auto pending = std::move(bridge.pending);
  bridge.pending.clear();
  for (auto& [id, call] : pending) {
    if (is_current_app_document(call.page, call.document)) reject_with(call.reject, text);
    forget(call);
  }
}

void connect_link();

// Ends the current link: its watches go with its socket, so that no watch
// is left on a descriptor number the system may hand out again.
void end_link() {
  if (bridge.read_watch) g_source_remove(bridge.read_watch);
  if (bridge.write_watch) g_source_remove(bridge.write_watch);
  bridge.read_watch = bridge.write_watch = 0;
  if (bridge.socket >= 0) close(bridge.socket);
  bridge.socket = -1;
  ++bridge.link_number;
  bridge.reader = DeliveryReader();
  // Frames half written belong to the ended link; their calls are rejected.
  std::vector<uint8_t>().swap(bridge.outgoing);
  bridge.outgoing_start = 0;
  reject_pending(kClosedText);
  connect_link();
}

gboolean on_writable(gint, GIOCondition, gpointer);

void flush() {
  if (bridge.socket < 0) return;
  while (bridge.outgoing_start < bridge.outgoing.size()) {
    ssize_t sent = send(bridge.socket, bridge.outgoing.data() + bridge.outgoing_start,
                        bridge.outgoing.size() - bridge.outgoing_start, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!bridge.write_watch) bridge.write_watch = g_unix_fd_add(bridge.socket, G_IO_OUT, on_writable, nullptr);
        return;
      }
      end_link();
      return;
    }
    bridge.outgoing_start += static_cast<size_t>(sent);
  }
  if (bridge.outgoing.capacity() > kKeptOutgoingBytes) {
    std::vector<uint8_t>().swap(bridge.outgoing);
  } else {
    bridge.outgoing.clear();
  }
  bridge.outgoing_start = 0;
}

gboolean on_writable(gint, GIOCondition, gpointer) {
  bridge.write_watch = 0;
  flush();
  return G_SOURCE_REMOVE;
}

// Appends a call's frames behind those still waiting, or answers why the
// call cannot go. Bytes already sent are dropped first once they are the
// larger part.
std::optional<std::string> queue(const WireCall& call, std::string_view payload) {
  if (bridge.outgoing_start > 0 && bridge.outgoing_start >= bridge.outgoing.size() / 2) {
    bridge.outgoing.erase(bridge.outgoing.begin(),
                          bridge.outgoing.begin() + static_cast<std::ptrdiff_t>(bridge.outgoing_start));
    bridge.outgoing_start = 0;
  }
  return cadra::host::bridge::encode_call(call, payload, bridge.outgoing);
}

void settle(WireDelivery& answer) {
  auto found = bridge.pending.find(answer.id);
  if (found == bridge.pending.end()) return;
  PendingCall call = found->second;
  bridge.pending.erase(found);
  // A call whose document has gone, or has gone into the back/forward
  // cache, has its answer dropped.
  if (!is_current_app_document(call.page, call.document)) {
    forget(call);
    return;
  }
  JSCContext* context = jsc_value_get_context(call.resolve);
  JSCValue* value;
  if (answer.too_large) {
    value = jsc_value_new_string(context, "The answer is larger than the 4 GiB a call may carry");
  } else {
    value = answer.json.empty() ? jsc_value_new_null(context) : jsc_value_new_from_json(context, answer.json.c_str());
    if (!value) value = jsc_value_new_string(context, answer.json.c_str());
  }
  bool resolved = answer.resolved && !answer.too_large;
  JSCValue* result = jsc_value_function_call(resolved ? call.resolve : call.reject, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(value);
  forget(call);
}

// Hands an event or a channel message to the bridge script of the app
// document the page's main frame shows now; a page without one (another
// origin, a document still loading) gets nothing, as a script evaluated
// there would do nothing either.
void deliver(const WireDelivery& delivery) {
  WebKitWebPage* page = webkit_web_extension_get_page(bridge.extension, delivery.page);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = page ? webkit_web_page_get_main_frame(page) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame || !shows_app_document(frame) || delivery.too_large) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* function = jsc_value_object_get_property(
      global, delivery.kind == DeliveryKind::event ? kEventFunction : kChannelFunction);
  if (jsc_value_is_function(function)) {
    GBytes* name_bytes = g_bytes_new_static(delivery.name.data(), delivery.name.size());
    JSCValue* name = jsc_value_new_string_from_bytes(context, name_bytes);
    g_bytes_unref(name_bytes);
    JSCValue* value = jsc_value_new_from_json(context, delivery.json.c_str());
    if (!value) value = jsc_value_new_null(context);
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, name, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    g_clear_object(&result);
    g_object_unref(value);
    g_object_unref(name);
    // A handler's uncaught error stays with its page, as it would from a
    // script, and does not come out of the next call made here.
    jsc_context_clear_exception(context);
  }
  g_object_unref(function);
  g_object_unref(global);
  g_object_unref(context);
}

gboolean on_readable(gint fd, GIOCondition, gpointer) {
  const guint64 link = bridge.link_number;
  uint8_t buffer[65536];
  while (true) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (got <= 0) {
      // The program closed its end, or the socket failed.
      bridge.read_watch = 0;
      end_link();
      return G_SOURCE_REMOVE;
    }
    bridge.reader.append(buffer, static_cast<size_t>(got));
    while (auto delivery = bridge.reader.next()) {
      if (delivery->kind == DeliveryKind::answer) settle(*delivery);
      else deliver(*delivery);
      // A page's reaction may have ended this link (a failed send).
      if (bridge.link_number != link) return G_SOURCE_REMOVE;
    }
    if (bridge.reader.broken()) {
      bridge.read_watch = 0;
      end_link();
      return G_SOURCE_REMOVE;
    }
    // A short read took all there was: asking again would only answer
    // EAGAIN, and the watch fires again for whatever comes next.
    if (static_cast<size_t>(got) < sizeof buffer) return G_SOURCE_CONTINUE;
  }
}

gboolean on_reconnect_due(gpointer) {
  bridge.reconnect_timer = 0;
  connect_link();
  return G_SOURCE_REMOVE;
}

// Tells the program that this web process holds the page; the program sends
// the page's events over the link once it knows.
void announce_page(guint64 page, std::vector<uint8_t>& out) {
  WireCall call;
  call.kind = PayloadKind::page_shown;
  call.page = page;
  cadra::host::bridge::encode_call(call, {}, out);
}

void on_connected(GObject* source, GAsyncResult* result, gpointer) {
  bridge.connecting = false;
  WebKitUserMessage* reply =
      webkit_web_extension_send_message_to_context_finish(WEBKIT_WEB_EXTENSION(source), result, nullptr);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  int socket = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (reply) g_object_unref(reply);
  if (socket < 0) {
    // No link for now: the calls waiting for one are told so, and the
    // extension asks again shortly.
    std::vector<uint8_t>().swap(bridge.outgoing);
    bridge.outgoing_start = 0;
    reject_pending(kClosedText);
    if (!bridge.reconnect_timer) bridge.reconnect_timer = g_timeout_add_seconds(kReconnectSeconds, on_reconnect_due, nullptr);
    return;
  }
  fcntl(socket, F_SETFD, FD_CLOEXEC);
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  bridge.socket = socket;
  // The pages go first, ahead of the calls that waited for the link.
  std::vector<uint8_t> announced;
  for (guint64 page : bridge.pages) announce_page(page, announced);
  bridge.outgoing.insert(bridge.outgoing.begin(), announced.begin(), announced.end());
  bridge.read_watch =
      g_unix_fd_add(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, nullptr);
  flush();
}

// Asks the program for a new link unless one is on its way.
void connect_link() {
  if (bridge.connecting || bridge.reconnect_timer) return;
  bridge.connecting = true;
  webkit_web_extension_send_message_to_context(bridge.extension, webkit_user_message_new(kConnectMessage, nullptr),
                                               nullptr, on_connected, nullptr);
}

JSCValue* rejected_promise(JSCContext* context, const std::string& text) {
  JSCValue* reason = jsc_value_new_string(context, text.c_str());
  JSCValue* promise = jsc_value_new_promise(
      context,
      [](JSCValue*, JSCValue* reject, gpointer reason) {
        JSCValue* result = jsc_value_function_call(reject, JSC_TYPE_VALUE, static_cast<JSCValue*>(reason), G_TYPE_NONE);
        g_clear_object(&result);
      },
      reason);
  g_object_unref(reason);
  return promise;
}

// A page's string as UTF-8; anything else as an empty text. For the short
// strings of a call (the key, the command and header values).
std::string text_of(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text = data ? std::string(data, size) : std::string();
  g_bytes_unref(bytes);
  return text;
}

// The bytes of a raw body, a typed array's view or a whole ArrayBuffer,
// where the page holds them.
std::optional<std::string_view> raw_bytes(JSCValue* value) {
  gsize size = 0;
  const char* data = nullptr;
  if (jsc_value_is_typed_array(value)) {
    data = static_cast<const char*>(jsc_value_typed_array_get_data(value, nullptr));
    size = jsc_value_typed_array_get_size(value);
  } else if (jsc_value_is_array_buffer(value)) {
    data = static_cast<const char*>(jsc_value_array_buffer_get_data(value, &size));
  } else {
    return std::nullopt;
  }
  return data ? std::string_view(data, size) : std::string_view();
}

struct Executor {
  guint64 page;
  guint32 id;
  JSCContext* document;
};

// native(key, command, body, headers): body is a Uint8Array or ArrayBuffer,
// with `headers` null the UTF-8 JSON text of the arguments, else raw bytes
// sent with `headers` (an object of lower-case names and string values).
JSCValue* invoke(GPtrArray* arguments, gpointer page_pointer) {
  auto page_id = static_cast<guint64>(GPOINTER_TO_SIZE(page_pointer));
  JSCContext* context = jsc_context_get_current();
  auto argument = [&](guint index) -> JSCValue* {
    return index < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, index)) : nullptr;
  };
  WireCall call;
  call.page = page_id;
  call.key = text_of(argument(0));
  call.command = text_of(argument(1));

  // The function belongs to one document; while its page shows another one,
  // a reference kept by a script of that document is refused.
  if (!is_current_app_document(page_id, context) || call.command.size() > UINT16_MAX ||
      call.key.size() > UINT16_MAX) {
    return rejected_promise(context, "Command " + call.command + " not allowed by ACL");
  }

  JSCValue* body = argument(2);
  JSCValue* headers = argument(3);
  std::optional<std::string_view> payload = body ? raw_bytes(body) : std::nullopt;
  if (!payload) {
    payload = "null";
  } else if (headers && jsc_value_is_object(headers)) {
    call.kind = PayloadKind::raw;
    gchar** names = jsc_value_object_enumerate_properties(headers);
    for (gchar** name = names; name && *name; ++name) {
      JSCValue* value = jsc_value_object_get_property(headers, *name);
      call.headers.emplace_back(*name, text_of(value));
      g_object_unref(value);
    }
    g_strfreev(names);
  }

  call.id = ++bridge.next_id;
  if (auto refusal = queue(call, *payload)) return rejected_promise(context, *refusal);
  Executor executor{page_id, call.id, context};
  JSCValue* promise = jsc_value_new_promise(
      context,
      [](JSCValue* resolve, JSCValue* reject, gpointer data) {
        auto* executor = static_cast<Executor*>(data);
        bridge.pending.emplace(executor->id, PendingCall{executor->page, JSC_CONTEXT(g_object_ref(executor->document)),
                                                         JSC_VALUE(g_object_ref(resolve)),
                                                         JSC_VALUE(g_object_ref(reject))});
      },
      &executor);
  flush();
  return promise;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 page_id = webkit_web_page_get_id(page);
  forget_document_calls(page_id);
  if (!shows_app_document(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function_variadic(context, kFunctionName, G_CALLBACK(invoke),
                                                       GSIZE_TO_POINTER(static_cast<gsize>(page_id)), nullptr,
                                                       JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so that the bridge script can take it off the window.
  jsc_value_object_define_property_data(global, kFunctionName, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

void on_page_gone(gpointer page_id, GObject*) {
  auto id = static_cast<guint64>(GPOINTER_TO_SIZE(page_id));
  bridge.pages.erase(id);
  forget_document_calls(id);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  guint64 id = webkit_web_page_get_id(page);
  g_object_weak_ref(G_OBJECT(page), on_page_gone, GSIZE_TO_POINTER(static_cast<gsize>(id)));
  bridge.pages.insert(id);
  // Without a link, the page is told with the others once one comes.
  if (bridge.socket < 0) return;
  announce_page(id, bridge.outgoing);
  flush();
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  bridge.extension = extension;
  connect_link();
}
