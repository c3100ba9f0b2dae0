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
// Each app document is recorded when its window is made, and a call, an
// answer or a delivery is taken only while its page's main frame shows that
// very document. The main frame's address is no guide: it names the refused
// address of a navigation the program turned away while the app document
// stays on screen, and a document restored from the back/forward cache
// comes back without its window being made again. Each call carries its
// document's number, and whenever a page shows another document (a new one,
// one the cache gave back, none once the page has gone) the program is told
// in order with the calls, so that it lets go of those of the document that
// left; those not yet sent are dropped here.
//
// The program hands out the link's socket in answer to a message sent to the
// view of one of this process's pages, and each further page binds itself to
// the link through its own view: the program learns which view a message
// came from, so a link only ever serves the pages of its own web process.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/bridge/bridge_wire.h"
#include "host/bridge/outgoing_calls.h"

namespace {

using cadra::host::bridge::CallId;
using cadra::host::bridge::DeliveryKind;
using cadra::host::bridge::DeliveryReader;
using cadra::host::bridge::OutgoingCalls;
using cadra::host::bridge::PayloadKind;
using cadra::host::bridge::WireCall;
using cadra::host::bridge::WireDelivery;

constexpr std::string_view kAppPrefix = "cadra://localhost/";
constexpr char kFunctionName[] = "__CADRA_IPC__";
// Defined by the bridge script on the window of each app document.
constexpr char kEventFunction[] = "__CADRA_HOST_EVENT__";
constexpr char kChannelFunction[] = "__CADRA_HOST_CHANNEL__";
// Sent to a page's view: the first asks for a link, the second binds the
// page to the link whose token it carries.
constexpr char kConnectMessage[] = "cadra-bridge-connect";
constexpr char kBindMessage[] = "cadra-bridge-page";
constexpr char kClosedText[] = "\"The page bridge has closed\"";
// How long the extension waits before it asks again for a link the program
// did not give.
constexpr guint kReconnectSeconds = 1;

// An app document of one of this process's pages.
struct AppDocument {
  guint64 page;
  // The document's bridge function, held weakly: the bridge script keeps it
  // for as long as the document lives, so it is cleared once the document
  // has gone. Its context is the document's script context.
  JSCWeakValue* function;
  // Answers that came while the document was not shown (it was in the
  // back/forward cache), in the order they came; settled when it is shown
  // again, dropped with the document.
  std::vector<WireDelivery> held;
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
  // Names the current link when a page binds itself to it.
  std::string link_token;
  // The calls still to be written, per page, each document within its
  // share of unanswered calls.
  OutgoingCalls outgoing;
  DeliveryReader reader;
  CallId next_id = 0;
  // Each call waiting for its answer, with its document's number. The
  // promise's resolve and reject are kept by the document itself (see
  // keep_settlers), so that a waiting call never keeps a gone document alive.
  std::unordered_map<CallId, guint64> pending;
  guint64 next_document = 0;
  std::unordered_map<guint64, AppDocument> documents;
  // The pages of this web process, and those the program has not yet bound
  // to the current link: their calls wait until it has.
  std::unordered_set<guint64> pages;
  std::unordered_set<guint64> binding;
};

Bridge bridge;

// Takes a new reference, released when the holder goes.
using ValueRef = std::unique_ptr<JSCValue, decltype(&g_object_unref)>;
using ContextRef = std::unique_ptr<JSCContext, decltype(&g_object_unref)>;
ValueRef value_ref(JSCValue* value) { return ValueRef(value, g_object_unref); }
ContextRef context_ref(JSCContext* context) { return ContextRef(context, g_object_unref); }

bool shows_app_document(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return uri && std::string_view(uri).starts_with(kAppPrefix);
}

// The script context of the document the page's main frame shows now.
ContextRef main_frame_context(guint64 page_id) {
  WebKitWebPage* page = webkit_web_extension_get_page(bridge.extension, page_id);
  // Deprecated in view of site isolation, under which a main frame may live
  // in another process; this engine keeps a page's frames in its web process.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = page ? webkit_web_page_get_main_frame(page) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return context_ref(frame ? webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default())
                           : nullptr);
}

// The document's bridge function while its page's main frame shows the
// document, else nothing: a document that has gone, or that the page has
// left (for another document or into the back/forward cache).
ValueRef shown_function(const AppDocument& document) {
  ValueRef function = value_ref(jsc_weak_value_get_value(document.function));
  if (!function) return function;
  // Both contexts are looked up while the function holds its own, so the
  // same document gives the same context object.
  ContextRef shown = main_frame_context(document.page);
  if (shown.get() != jsc_value_get_context(function.get())) function.reset();
  return function;
}

bool has_gone(const AppDocument& document) { return !value_ref(jsc_weak_value_get_value(document.function)); }

void forget_documents_where(auto&& gone) {
  for (auto it = bridge.documents.begin(); it != bridge.documents.end();) {
    if (gone(it->second)) {
      bridge.outgoing.forget_document(it->first);
      g_object_unref(it->second.function);
      it = bridge.documents.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(bridge.pending, [](const auto& call) { return !bridge.documents.contains(call.second); });
}

// Lets go of the documents that have gone, with their calls and held answers.
void forget_gone_documents() { forget_documents_where(has_gone); }

std::string call_key(CallId id) { return std::to_string(id); }

// Keeps a call's resolve and reject on the document's bridge function, under
// the call's id: they live as long as the document does, and no longer.
void keep_settlers(JSCValue* function, CallId id, JSCValue* resolve, JSCValue* reject) {
  JSCValue* settlers = jsc_value_new_array(jsc_value_get_context(function), JSC_TYPE_VALUE, resolve, JSC_TYPE_VALUE,
                                           reject, G_TYPE_NONE);
  jsc_value_object_define_property_data(function, call_key(id).c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE, settlers);
  g_object_unref(settlers);
}

// Settles a call of the document whose bridge function this is.
void settle_in(JSCValue* function, const WireDelivery& answer) {
  const std::string key = call_key(answer.id);
  ValueRef settlers = value_ref(jsc_value_object_get_property(function, key.c_str()));
  jsc_value_object_delete_property(function, key.c_str());
  if (!jsc_value_is_array(settlers.get())) return;
  bool resolved = answer.resolved && !answer.too_large;
  ValueRef settle = value_ref(jsc_value_object_get_property_at_index(settlers.get(), resolved ? 0 : 1));
  JSCContext* context = jsc_value_get_context(function);
  JSCValue* value;
  if (answer.too_large) {
    value = jsc_value_new_string(context, "The answer is larger than the 4 GiB a call may carry");
  } else {
    value = answer.json.empty() ? jsc_value_new_null(context) : jsc_value_new_from_json(context, answer.json.c_str());
    if (!value) value = jsc_value_new_string(context, answer.json.c_str());
  }
  JSCValue* result = jsc_value_function_call(settle.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(value);
}

// Settles a call while its document is shown, holds the answer while the
// document is elsewhere, and drops it once the document has gone.
void settle(WireDelivery answer) {
  auto found = bridge.pending.find(answer.id);
  if (found == bridge.pending.end()) return;
  guint64 number = found->second;
  bridge.pending.erase(found);
  auto document = bridge.documents.find(number);
  if (document == bridge.documents.end()) return;
  if (ValueRef function = shown_function(document->second)) {
    settle_in(function.get(), answer);
    return;
  }
  if (has_gone(document->second)) {
    forget_gone_documents();
    return;
  }
  document->second.held.push_back(std::move(answer));
}

void show_document(guint64 page, guint64 number);

// The document is shown again (the back/forward cache gave it back): the
// answers that came meanwhile settle its calls now, in the order they came.
void on_page_show(gpointer number) {
  auto document = bridge.documents.find(static_cast<guint64>(GPOINTER_TO_SIZE(number)));
  if (document == bridge.documents.end()) return;
  ValueRef function = shown_function(document->second);
  if (!function) return;
  show_document(document->second.page, document->first);
  if (document->second.held.empty()) return;
  // Settling runs the page's code, which may come back here.
  std::vector<WireDelivery> held = std::move(document->second.held);
  document->second.held.clear();
  for (const WireDelivery& answer : held) settle_in(function.get(), answer);
}

void reject(CallId id, const std::string& text) {
  WireDelivery rejection;
  rejection.id = id;
  rejection.resolved = false;
  rejection.json = text;
  settle(std::move(rejection));
}

// Rejects every waiting call: at once where its document is shown, when it
// is shown again where it is in the back/forward cache. The pages' reactions
// may run in between and make new calls, which wait for the next link.
void reject_pending() {
  std::vector<CallId> ids;
  for (const auto& [id, document] : bridge.pending) ids.push_back(id);
  for (CallId id : ids) reject(id, kClosedText);
}

void connect_link();
void flush();

// Ends the current link: its watches go with its socket, so that no watch
// is left on a descriptor number the system may hand out again.
void end_link() {
  if (bridge.read_watch) g_source_remove(bridge.read_watch);
  if (bridge.write_watch) g_source_remove(bridge.write_watch);
  bridge.read_watch = bridge.write_watch = 0;
  if (bridge.socket >= 0) close(bridge.socket);
  bridge.socket = -1;
  ++bridge.link_number;
  bridge.link_token.clear();
  bridge.binding.clear();
  bridge.reader = DeliveryReader();
  // Frames half written belong to the ended link; their calls are rejected.
  bridge.outgoing.clear();
  reject_pending();
  connect_link();
}

// The page shows another document now (0: none that may call). What the
// documents it left had still to send goes unsent, and the program is told,
// in order with the calls, so that it lets go of what it holds of theirs.
void show_document(guint64 page, guint64 number) {
  for (CallId id : bridge.outgoing.drop_left_documents(page, number)) {
    reject(id, "\"" + std::string(cadra::host::bridge::kDocumentLeftText) + "\"");
  }
  WireCall notice;
  notice.page = page;
  notice.document = number;
  notice.kind = PayloadKind::document_shown;
  (void)bridge.outgoing.push(notice, std::string_view());
  flush();
}

gboolean on_writable(gint, GIOCondition, gpointer) {
  bridge.write_watch = 0;
  flush();
  return G_SOURCE_REMOVE;
}

void flush() {
  if (bridge.socket < 0) return;
  auto progress =
      bridge.outgoing.write(bridge.socket, [](guint64 page) { return !bridge.binding.contains(page); });
  switch (progress) {
    case OutgoingCalls::Progress::socket_full:
      if (!bridge.write_watch) bridge.write_watch = g_unix_fd_add(bridge.socket, G_IO_OUT, on_writable, nullptr);
      return;
    case OutgoingCalls::Progress::failed:
    // A page that shrank or gave away the buffer of a call being sent leaves
    // the call unfinishable; the link goes with it.
    case OutgoingCalls::Progress::payload_changed:
      end_link();
      return;
    case OutgoingCalls::Progress::done:
    case OutgoingCalls::Progress::held:
      return;
  }
}

// Hands an event or a channel message to the bridge script of the app
// document the page's main frame shows now; a page without one (another
// origin, a document still loading) gets nothing, as a script evaluated
// there would do nothing either.
void deliver(const WireDelivery& delivery) {
  if (delivery.too_large) return;
  bool shown = false;
  for (const auto& [number, document] : bridge.documents) {
    if (document.page == delivery.page && shown_function(document)) {
      shown = true;
      break;
    }
  }
  if (!shown) return;
  ContextRef context = main_frame_context(delivery.page);
  ValueRef global = value_ref(jsc_context_get_global_object(context.get()));
  ValueRef function = value_ref(jsc_value_object_get_property(
      global.get(), delivery.kind == DeliveryKind::event ? kEventFunction : kChannelFunction));
  if (!jsc_value_is_function(function.get())) return;
  GBytes* name_bytes = g_bytes_new_static(delivery.name.data(), delivery.name.size());
  JSCValue* name = jsc_value_new_string_from_bytes(context.get(), name_bytes);
  g_bytes_unref(name_bytes);
  JSCValue* value = jsc_value_new_from_json(context.get(), delivery.json.c_str());
  if (!value) value = jsc_value_new_null(context.get());
  JSCValue* result =
      jsc_value_function_call(function.get(), JSC_TYPE_VALUE, name, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(value);
  g_object_unref(name);
  // A handler's uncaught error stays with its page, as it would from a
  // script, and does not come out of the next call made here.
  jsc_context_clear_exception(context.get());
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
    bool released = false;
    while (auto delivery = bridge.reader.next()) {
      if (delivery->kind == DeliveryKind::answer) {
        released = bridge.outgoing.answered(delivery->id) || released;
        settle(std::move(*delivery));
      } else {
        deliver(*delivery);
      }
      // A page's reaction may have ended this link (a failed send).
      if (bridge.link_number != link) return G_SOURCE_REMOVE;
    }
    // Answers brought their documents' shares down: calls held back by
    // them may go now.
    if (released) {
      flush();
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

// A page's binding to a link, as asked of the program.
struct Binding {
  guint64 link;
  guint64 page;
};

void on_bound(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Binding> binding(static_cast<Binding*>(data));
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (reply) g_object_unref(reply);
  if (binding->link != bridge.link_number) return;
  // Bound or not, the page's calls go now: the program refuses those of a
  // page its link does not hold, rather than have them wait forever.
  bridge.binding.erase(binding->page);
  flush();
}

// Asks the program, through the page's own view, to send the page's events
// over the current link and to take its calls from it.
void bind_page(guint64 page_id) {
  WebKitWebPage* page = webkit_web_extension_get_page(bridge.extension, page_id);
  if (!page) return;
  bridge.binding.insert(page_id);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kBindMessage, g_variant_new_string(bridge.link_token.c_str())), nullptr,
      on_bound, new Binding{bridge.link_number, page_id});
}

void on_connected(GObject* source, GAsyncResult* result, gpointer asking_page) {
  bridge.connecting = false;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  GVariant* token = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  int socket = fds && g_unix_fd_list_get_length(fds) == 1 && token && g_variant_is_of_type(token, G_VARIANT_TYPE_STRING)
                   ? g_unix_fd_list_get(fds, 0, nullptr)
                   : -1;
  if (socket >= 0) bridge.link_token = g_variant_get_string(token, nullptr);
  if (reply) g_object_unref(reply);
  if (socket < 0) {
    // No link for now: the calls waiting for one are told so, and the
    // extension asks again shortly.
    bridge.outgoing.clear();
    reject_pending();
    if (!bridge.reconnect_timer) bridge.reconnect_timer = g_timeout_add_seconds(kReconnectSeconds, on_reconnect_due, nullptr);
    return;
  }
  fcntl(socket, F_SETFD, FD_CLOEXEC);
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  bridge.socket = socket;
  // The page that asked is bound with the link; the others bind themselves.
  const auto asked = static_cast<guint64>(GPOINTER_TO_SIZE(asking_page));
  for (guint64 page : bridge.pages) {
    if (page != asked) bind_page(page);
  }
  bridge.read_watch =
      g_unix_fd_add(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, nullptr);
  flush();
}

// Asks the program for a new link, through the view of one of this process's
// pages, unless one is on its way or there is no page to ask through yet.
void connect_link() {
  if (bridge.connecting || bridge.reconnect_timer || bridge.socket >= 0) return;
  for (guint64 id : bridge.pages) {
    WebKitWebPage* page = webkit_web_extension_get_page(bridge.extension, id);
    if (!page) continue;
    bridge.connecting = true;
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kConnectMessage, nullptr), nullptr,
                                         on_connected, GSIZE_TO_POINTER(static_cast<gsize>(id)));
    return;
  }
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
// where the page holds them now.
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

// Queues a call with its body: a small one copied, so that the page may use
// its buffer again at once; a large one read where the page holds it while
// it is sent, so that the web process holds no second copy of it.
std::optional<std::string> queue(const WireCall& call, JSCValue* body, std::string_view payload) {
  if (!body || payload.size() <= OutgoingCalls::kCopiedPayloadBytes) return bridge.outgoing.push(call, payload);
  auto kept = std::shared_ptr<JSCValue>(JSC_VALUE(g_object_ref(body)), g_object_unref);
  return bridge.outgoing.push(call, payload.size(),
                              [kept] { return raw_bytes(kept.get()).value_or(std::string_view()); });
}

struct Executor {
  JSCValue* function;
  CallId id;
};

// native(key, command, body, headers): body is a Uint8Array or ArrayBuffer,
// with `headers` null the UTF-8 JSON text of the arguments, else raw bytes
// sent with `headers` (an object of lower-case names and string values).
// A body of more than 1 MiB is read while it is sent: the page leaves it as
// it is until the call is answered.
JSCValue* invoke(GPtrArray* arguments, gpointer document_number) {
  JSCContext* context = jsc_context_get_current();
  auto argument = [&](guint index) -> JSCValue* {
    return index < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, index)) : nullptr;
  };
  const auto number = static_cast<guint64>(GPOINTER_TO_SIZE(document_number));
  auto document = bridge.documents.find(number);
  WireCall call;
  call.key = text_of(argument(0));
  call.command = text_of(argument(1));

  // The function belongs to one document; while its page shows another one,
  // a reference kept by a script of that document is refused.
  ValueRef function = document != bridge.documents.end() ? shown_function(document->second) : value_ref(nullptr);
  if (!function || call.command.size() > UINT16_MAX || call.key.size() > UINT16_MAX) {
    return rejected_promise(context, "Command " + call.command + " not allowed by ACL");
  }
  call.page = document->second.page;
  call.document = number;

  JSCValue* body = argument(2);
  JSCValue* headers = argument(3);
  std::optional<std::string_view> payload = body ? raw_bytes(body) : std::nullopt;
  if (!payload) {
    body = nullptr;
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
  if (auto refusal = queue(call, body, *payload)) return rejected_promise(context, *refusal);
  bridge.pending.emplace(call.id, number);
  Executor executor{function.get(), call.id};
  JSCValue* promise = jsc_value_new_promise(
      context,
      [](JSCValue* resolve, JSCValue* reject, gpointer data) {
        auto* executor = static_cast<Executor*>(data);
        keep_settlers(executor->function, executor->id, resolve, reject);
      },
      &executor);
  flush();
  return promise;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  if (!shows_app_document(frame)) {
    show_document(webkit_web_page_get_id(page), 0);
    return;
  }
  forget_gone_documents();
  const guint64 number = ++bridge.next_document;
  show_document(webkit_web_page_get_id(page), number);
  gpointer data = GSIZE_TO_POINTER(static_cast<gsize>(number));
  ContextRef context = context_ref(webkit_frame_get_js_context_for_script_world(frame, world));
  ValueRef function = value_ref(jsc_value_new_function_variadic(context.get(), kFunctionName, G_CALLBACK(invoke),
                                                                data, nullptr, JSC_TYPE_VALUE));
  bridge.documents.emplace(number, AppDocument{webkit_web_page_get_id(page), jsc_weak_value_new(function.get()), {}});
  ValueRef global = value_ref(jsc_context_get_global_object(context.get()));
  // Configurable, so that the bridge script can take it off the window.
  jsc_value_object_define_property_data(global.get(), kFunctionName, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        function.get());
  // Told when the document is shown again after the back/forward cache.
  ValueRef shown = value_ref(
      jsc_value_new_function(context.get(), nullptr, G_CALLBACK(on_page_show), data, nullptr, G_TYPE_NONE, 0));
  ValueRef result = value_ref(jsc_value_object_invoke_method(global.get(), "addEventListener", G_TYPE_STRING,
                                                             "pageshow", JSC_TYPE_VALUE, shown.get(), G_TYPE_NONE));
}

void on_page_gone(gpointer page_id, GObject*) {
  auto id = static_cast<guint64>(GPOINTER_TO_SIZE(page_id));
  bridge.pages.erase(id);
  bridge.binding.erase(id);
  bridge.outgoing.drop_page(id);
  forget_documents_where([id](const AppDocument& document) { return document.page == id; });
  show_document(id, 0);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  guint64 id = webkit_web_page_get_id(page);
  g_object_weak_ref(G_OBJECT(page), on_page_gone, GSIZE_TO_POINTER(static_cast<gsize>(id)));
  bridge.pages.insert(id);
  // Without a link, the page asks for one, or is bound with the others once
  // the one asked for comes.
  if (bridge.socket >= 0) bind_page(id);
  else connect_link();
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  bridge.extension = extension;
}
