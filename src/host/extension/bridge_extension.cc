// The web process half of the page bridge, loaded by WebKit into every web
// process of the program. It gives the main frame of each document of the app
// origin one native function, which the bridge script takes for itself at
// document start (see bridge_script.h), and carries its calls to the program
// over a private socket pair whose other end the program hands over when the
// extension asks for it. Each call answers through a promise: the page never
// waits in a blocking call, so a slow command never freezes it.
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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/bridge/bridge_wire.h"

namespace {

using cadra::host::bridge::FrameReader;
using cadra::host::bridge::PayloadKind;
using cadra::host::bridge::WireCall;

constexpr std::string_view kAppPrefix = "cadra://localhost/";
constexpr char kFunctionName[] = "__CADRA_IPC__";
constexpr char kConnectMessage[] = "cadra-bridge-connect";

// A call waiting for its answer, with the page's own resolve and reject.
struct PendingCall {
  guint64 page;
  JSCValue* resolve;
  JSCValue* reject;
};

struct Bridge {
  int socket = -1;
  bool closed = false;
  // Frames not yet written: all of them until the socket arrives, then what
  // a full socket buffer did not take.
  std::vector<uint8_t> outgoing;
  size_t outgoing_start = 0;
  guint write_watch = 0;
  FrameReader reader;
  guint32 next_id = 0;
  std::unordered_map<guint32, PendingCall> pending;
  // The script context of the app document each page's main frame shows,
  // by page id; a page that shows anything else has no entry.
  std::unordered_map<guint64, JSCContext*> documents;
};

Bridge bridge;

void forget(PendingCall& call) {
  g_object_unref(call.resolve);
  g_object_unref(call.reject);
}

// A document that goes drops its calls' answers with it.
void forget_document(guint64 page) {
  if (auto found = bridge.documents.find(page); found != bridge.documents.end()) {
    g_object_unref(found->second);
    bridge.documents.erase(found);
  }
  for (auto it = bridge.pending.begin(); it != bridge.pending.end();) {
    if (it->second.page == page) {
      forget(it->second);
      it = bridge.pending.erase(it);
    } else {
      ++it;
    }
  }
}

void close_bridge() {
  if (bridge.closed) return;
  bridge.closed = true;
  if (bridge.write_watch) g_source_remove(bridge.write_watch);
  bridge.write_watch = 0;
  if (bridge.socket >= 0) close(bridge.socket);
  bridge.socket = -1;
  bridge.outgoing.clear();
  bridge.outgoing_start = 0;
  // Calls still waiting can no longer be answered: each page hears so.
  auto pending = std::move(bridge.pending);
  bridge.pending.clear();
  for (auto& [id, call] : pending) {
    JSCContext* context = jsc_value_get_context(call.reject);
    JSCValue* text = jsc_value_new_string(context, "The page bridge has closed");
    JSCValue* result = jsc_value_function_call(call.reject, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    g_clear_object(&result);
    g_object_unref(text);
    forget(call);
  }
}

gboolean on_writable(gint, GIOCondition, gpointer);

void flush() {
  if (bridge.socket < 0 || bridge.closed) return;
  while (bridge.outgoing_start < bridge.outgoing.size()) {
    ssize_t sent = send(bridge.socket, bridge.outgoing.data() + bridge.outgoing_start,
                        bridge.outgoing.size() - bridge.outgoing_start, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!bridge.write_watch) bridge.write_watch = g_unix_fd_add(bridge.socket, G_IO_OUT, on_writable, nullptr);
        return;
      }
      close_bridge();
      return;
    }
    bridge.outgoing_start += static_cast<size_t>(sent);
  }
  bridge.outgoing.clear();
  bridge.outgoing_start = 0;
}

gboolean on_writable(gint, GIOCondition, gpointer) {
  bridge.write_watch = 0;
  flush();
  return G_SOURCE_REMOVE;
}

void settle(const cadra::host::bridge::WireAnswer& answer) {
  auto found = bridge.pending.find(answer.id);
  if (found == bridge.pending.end()) return;
  PendingCall call = found->second;
  bridge.pending.erase(found);
  JSCContext* context = jsc_value_get_context(call.resolve);
  JSCValue* value = answer.json.empty() ? jsc_value_new_null(context)
                                        : jsc_value_new_from_json(context, answer.json.c_str());
  if (!value) value = jsc_value_new_string(context, answer.json.c_str());
  JSCValue* result =
      jsc_value_function_call(answer.resolved ? call.resolve : call.reject, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(value);
  forget(call);
}

gboolean on_readable(gint fd, GIOCondition condition, gpointer) {
  uint8_t buffer[65536];
  while (true) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      bridge.reader.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The program closed its end, or the socket failed.
    close_bridge();
    return G_SOURCE_REMOVE;
  }
  while (auto body = bridge.reader.next()) {
    auto answer = cadra::host::bridge::decode_answer(*body);
    if (!answer) {
      close_bridge();
      return G_SOURCE_REMOVE;
    }
    settle(*answer);
  }
  if (bridge.reader.broken() || (condition & (G_IO_HUP | G_IO_ERR))) {
    close_bridge();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_connected(GObject* source, GAsyncResult* result, gpointer) {
  WebKitUserMessage* reply =
      webkit_web_extension_send_message_to_context_finish(WEBKIT_WEB_EXTENSION(source), result, nullptr);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  int socket = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (reply) g_object_unref(reply);
  if (socket < 0) {
    close_bridge();
    return;
  }
  fcntl(socket, F_SETFD, FD_CLOEXEC);
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  bridge.socket = socket;
  g_unix_fd_add(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, nullptr);
  flush();
}

bool shows_app_document(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return uri && std::string_view(uri).starts_with(kAppPrefix);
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

std::string text_of(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// The bytes of a raw body: a typed array's view or a whole ArrayBuffer.
bool raw_bytes(JSCValue* value, std::string& out) {
  gsize size = 0;
  const char* data = nullptr;
  if (jsc_value_is_typed_array(value)) {
    data = static_cast<const char*>(jsc_value_typed_array_get_data(value, nullptr));
    size = jsc_value_typed_array_get_size(value);
  } else if (jsc_value_is_array_buffer(value)) {
    data = static_cast<const char*>(jsc_value_array_buffer_get_data(value, &size));
  } else {
    return false;
  }
  out.assign(data ? data : "", data ? size : 0);
  return true;
}

struct Executor {
  guint64 page;
  guint32 id;
};

// native(key, command, body, headers): body is the JSON text of the
// arguments, or a Uint8Array / ArrayBuffer sent as raw bytes with `headers`
// (an object of lower-case names and string values).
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
  std::string refusal = "Command " + call.command + " not allowed by ACL";

  // The function belongs to one document; once its page shows another one,
  // a reference kept by a script of the old document is refused.
  auto document = bridge.documents.find(page_id);
  if (document == bridge.documents.end() || document->second != context || call.command.size() > UINT16_MAX ||
      call.key.size() > UINT16_MAX) {
    return rejected_promise(context, refusal);
  }
  if (bridge.closed) return rejected_promise(context, "The page bridge has closed");

  std::string payload;
  JSCValue* body = argument(2);
  if (body && jsc_value_is_string(body)) {
    call.kind = PayloadKind::json;
    payload = text_of(body);
  } else if (body && raw_bytes(body, payload)) {
    call.kind = PayloadKind::raw;
    JSCValue* headers = argument(3);
    if (headers && jsc_value_is_object(headers)) {
      gchar** names = jsc_value_object_enumerate_properties(headers);
      for (gchar** name = names; name && *name; ++name) {
        JSCValue* value = jsc_value_object_get_property(headers, *name);
        call.headers.emplace_back(*name, text_of(value));
        g_object_unref(value);
      }
      g_strfreev(names);
    }
  } else {
    call.kind = PayloadKind::json;
    payload = "null";
  }

  call.id = ++bridge.next_id;
  Executor executor{page_id, call.id};
  JSCValue* promise = jsc_value_new_promise(
      context,
      [](JSCValue* resolve, JSCValue* reject, gpointer data) {
        auto* executor = static_cast<Executor*>(data);
        bridge.pending.emplace(executor->id,
                               PendingCall{executor->page, JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))});
      },
      &executor);
  cadra::host::bridge::encode_call(call, payload, bridge.outgoing);
  flush();
  return promise;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 page_id = webkit_web_page_get_id(page);
  forget_document(page_id);
  if (!shows_app_document(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  bridge.documents.emplace(page_id, JSC_CONTEXT(g_object_ref(context)));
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

void on_page_gone(gpointer page_id, GObject*) { forget_document(static_cast<guint64>(GPOINTER_TO_SIZE(page_id))); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_weak_ref(G_OBJECT(page), on_page_gone, GSIZE_TO_POINTER(static_cast<gsize>(webkit_web_page_get_id(page))));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  webkit_web_extension_send_message_to_context(extension, webkit_user_message_new(kConnectMessage, nullptr), nullptr,
                                               on_connected, nullptr);
}
