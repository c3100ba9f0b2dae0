/*
 * Serves a line-based JSON protocol over a Unix socket for end-to-end tests. Each accepted
 * connection becomes a Client in `clients`, whose lines are read one at a time. Each object line
 * is dispatched by its "op" and answered with one JSON line that echoes the request's "id".
 * Evaluations and frame recordings answer later from GLib callbacks, so they keep the client
 * pointer and check that it is still in `clients` before sending. A connection that ends is
 * removed from `clients`, and its waiting evaluations are marked answered so that nothing is sent
 * to it afterwards.
 */
#include "app/test_control.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/gtk/gtk_host.h"

namespace cadra::app {
namespace {

// One accepted connection: it holds a reference to the connection and owns the data input stream;
// `output` is the connection's own output stream, borrowed without a reference.
struct Client {
  GSocketConnection* connection;
  GDataInputStream* input;
  GOutputStream* output;
  host::gtk::GtkHost* host;
};

// The live connections; a Client is deleted when its connection ends, so late answers look a
// client up here before using it.
std::vector<Client*> clients;

// One JSON object per line, written synchronously in full; invalid UTF-8 in strings is replaced
// instead of making dump throw.
void send(Client* client, const nlohmann::json& message) {
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  g_output_stream_write_all(client->output, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void read_next(Client* client);

// `answered` guards against a second reply, since both a new document and the completion callback
// can answer the same job; only on_eval_done frees it.
struct EvalJob {
  Client* client;
  nlohmann::json id;
  WebKitWebView* view;
  bool answered = false;
};

// Evaluations still waiting, per web view. One sent while the web view is
// between two documents never runs and its callback never comes, so a new
// document answers whatever is still waiting on the old one.
std::vector<EvalJob*> pending;

// The first answer wins and takes the job out of `pending`; the reply is dropped when its client
// has disconnected.
void answer_eval(EvalJob* job, const nlohmann::json& reply) {
  if (job->answered) return;
  job->answered = true;
  std::erase(pending, job);
  bool connected = std::find(clients.begin(), clients.end(), job->client) != clients.end();
  if (connected) send(job->client, reply);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Only a commit means the view now shows another document.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Collected first, because answer_eval erases from `pending` and would invalidate a loop over
  // it.
  std::vector<EvalJob*> stale;
  for (EvalJob* job : pending)
    if (job->view == view) stale.push_back(job);
  for (EvalJob* job : stale) answer_eval(job, {{"id", job->id}, {"error", "the page changed during the evaluation"}});
}

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<EvalJob*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Undefined becomes null; any other value goes through the engine's JSON text and is parsed
  // without exceptions, so text that does not parse gives a discarded value.
  nlohmann::json reply{{"id", job->id}};
  if (!value) {
    reply["error"] = error ? error->message : "evaluation failed";
    g_clear_error(&error);
  } else {
    if (jsc_value_is_undefined(value)) {
      reply["result"] = nullptr;
    } else {
      gchar* json = jsc_value_to_json(value, 0);
      reply["result"] = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
      g_free(json);
    }
    g_object_unref(value);
  }
  // A no-op when the job was already answered by a new document or by its client disconnecting;
  // the job is deleted either way.
  answer_eval(job, reply);
  delete job;
}

// A two-finger touchpad pinch to `scale` over the middle of the web view, as
// the touchpad driver reports it: begin, updates in steps, end. No test
// display has a touchpad, so the events are made here and go the way real
// ones go. Answers whether the engine's own zoom gesture of the view (which
// the engine keeps on the widget as "wk-view-zoom-gesture") saw the pinch
// begin; without that gesture there is nothing to answer.
std::optional<bool> pinch(WebKitWebView* view, double scale) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  auto* zoom = static_cast<GObject*>(g_object_get_data(G_OBJECT(view), "wk-view-zoom-gesture"));
  // Without a window, a pointer device or the engine's gesture there is no pinch to send.
  if (!surface || !pointer || !zoom) return std::nullopt;
  bool began = false;
  // The unary plus turns the captureless lambda into a plain function pointer; `swapped` makes
  // `&began` its first argument.
  gulong watch = g_signal_connect_swapped(zoom, "begin", G_CALLBACK(+[](bool* seen) { *seen = true; }), &began);
  const double x = gtk_widget_get_allocated_width(GTK_WIDGET(view)) / 2.0;
  const double y = gtk_widget_get_allocated_height(GTK_WIDGET(view)) / 2.0;
  // For scale 2.0 the steps are begin 1.0, updates 1.2, 1.4, 1.6, 1.8 and 2.0, then end 2.0.
  std::vector<std::pair<GdkTouchpadGesturePhase, double>> steps{{GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0}};
  for (int i = 1; i <= 5; ++i) steps.emplace_back(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.0 + (scale - 1.0) * i / 5);
  steps.emplace_back(GDK_TOUCHPAD_GESTURE_PHASE_END, scale);
  for (auto [phase, step] : steps) {
    GdkEvent* event = gdk_event_new(GDK_TOUCHPAD_PINCH);
    // gdk_event_free drops a reference to the event's window, so one is taken for each event.
    event->touchpad_pinch.window = GDK_WINDOW(g_object_ref(surface));
    event->touchpad_pinch.send_event = TRUE;
    event->touchpad_pinch.phase = phase;
    event->touchpad_pinch.n_fingers = 2;
    event->touchpad_pinch.time = GDK_CURRENT_TIME;
    event->touchpad_pinch.x = x;
    event->touchpad_pinch.y = y;
    event->touchpad_pinch.scale = step;
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
    // Dispatched synchronously, so `began` is settled when the loop ends.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_signal_handler_disconnect(zoom, watch);
  return began;
}

// The paints of one window over an interval, as its frame clock reports
// them: how many, and the longest stretch without one (from the start of
// the interval to its end, so a window that never paints shows the whole).
struct FrameRecord {
  Client* client;
  nlohmann::json id;
  GdkFrameClock* clock;
  gulong handler = 0;
  // Starts at the request time, so the first gap counts from the start of the interval.
  gint64 last = 0;
  gint64 longest = 0;
  int frames = 0;
};

void on_after_paint(GdkFrameClock*, gpointer data) {
  auto* record = static_cast<FrameRecord*>(data);
  const gint64 now = g_get_monotonic_time();
  // Gaps are in microseconds of the monotonic clock.
  record->longest = std::max(record->longest, now - record->last);
  record->last = now;
  ++record->frames;
}

gboolean finish_frames(gpointer data) {
  auto* record = static_cast<FrameRecord*>(data);
  // The stretch from the last paint to the end of the interval also counts; for a window that
  // never paints, it is the whole interval.
  record->longest = std::max(record->longest, g_get_monotonic_time() - record->last);
  g_signal_handler_disconnect(record->clock, record->handler);
  g_object_unref(record->clock);
  if (std::find(clients.begin(), clients.end(), record->client) != clients.end()) {
    // A longest gap of 250000 microseconds is reported as 250.0 ms.
    send(record->client,
         {{"id", record->id}, {"result", {{"frames", record->frames}, {"longestGapMs", record->longest / 1000.0}}}});
  }
  delete record;
  return G_SOURCE_REMOVE;
}

void handle(Client* client, const nlohmann::json& request) {
  // A missing id is echoed back as null; a missing op is empty and falls through to the unknown-op
  // answer.
  nlohmann::json id = request.value("id", nlohmann::json());
  std::string op = request.value("op", "");
  if (op == "windows") {
    send(client, {{"id", id}, {"result", client->host->describe()}});
  } else if (op == "eval") {
    WebKitWebView* view = client->host->webview_widget(request.value("label", ""));
    if (!view) {
      send(client, {{"id", id}, {"error", "no web view labelled " + request.value("label", "")}});
      return;
    }
    std::string body = request.value("script", "");
    // The marker connects load-changed only once per view, however many evaluations it gets.
    if (!g_object_get_data(G_OBJECT(view), "cadra-test-control")) {
      g_object_set_data(G_OBJECT(view), "cadra-test-control", GINT_TO_POINTER(1));
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    }
    auto* job = new EvalJob{client, id, view};
    pending.push_back(job);
    // The script is run as a function body; a length of -1 means it is nul-terminated, and there
    // are no arguments, world or source URI.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_eval_done, job);
  } else if (op == "pinch") {
    WebKitWebView* view = client->host->webview_widget(request.value("label", ""));
    std::optional<bool> began = view ? pinch(view, request.value("scale", 2.0)) : std::nullopt;
    if (!began) {
      send(client, {{"id", id}, {"error", "cannot pinch " + request.value("label", "")}});
      return;
    }
    send(client, {{"id", id}, {"result", {{"zoomGestureBegan", *began}}}});
  } else if (op == "frames") {
    WebKitWebView* view = client->host->webview_widget(request.value("label", ""));
    GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    GdkFrameClock* clock = toplevel ? gtk_widget_get_frame_clock(toplevel) : nullptr;
    if (!clock) {
      send(client, {{"id", id}, {"error", "no frame clock for " + request.value("label", "")}});
      return;
    }
    auto* record = new FrameRecord{client, id, GDK_FRAME_CLOCK(g_object_ref(clock))};
    record->last = g_get_monotonic_time();
    record->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), record);
    // The interval is clamped to 1 to 60000 ms, with 1000 when absent: 0 gives 1 and 90000 gives
    // 60000.
    g_timeout_add(static_cast<guint>(std::clamp(request.value("ms", 1000), 1, 60000)), finish_frames, record);
  } else {
    send(client, {{"id", id}, {"error", "unknown op " + op}});
  }
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  // A null line means the stream ended or failed. Its jobs are marked answered before they leave
  // `pending`, so their own completions delete them without sending.
  if (!line) {
    std::erase(clients, client);
    for (EvalJob* job : pending)
      if (job->client == client) job->answered = true;
    std::erase_if(pending, [client](EvalJob* job) { return job->client == client; });
    g_object_unref(client->input);
    g_object_unref(client->connection);
    delete client;
    return;
  }
  // A line that is not a JSON object is ignored without any answer.
  auto request = nlohmann::json::parse(line, nullptr, false);
  g_free(line);
  if (request.is_object()) handle(client, request);
  // The next read starts only after this request is handled, so a client's requests are handled in
  // order.
  read_next(client);
}

void read_next(Client* client) {
  g_data_input_stream_read_line_async(client->input, G_PRIORITY_DEFAULT, nullptr, on_line, client);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* client = new Client{G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr, nullptr,
                            static_cast<host::gtk::GtkHost*>(data)};
  client->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  client->output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  clients.push_back(client);
  read_next(client);
  // TRUE claims the connection for this handler.
  return TRUE;
}

}  // namespace

bool start_test_control(host::gtk::GtkHost& host) {
  const char* path = std::getenv("CADRA_TEST_CONTROL_SOCKET");
  if (!path || !*path) return false;
  // A socket file left by an earlier run would make the bind fail.
  unlink(path);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    g_printerr("test control: %s\n", error->message);
    g_clear_error(&error);
    g_object_unref(address);
    return false;
  }
  g_object_unref(address);
  // The host is the user data of every connection, so it must outlive the service.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &host);
  g_socket_service_start(service);
  return true;
}

void report_exit_to_test_control(int code) {
  // The writes are synchronous, so the event is written before the process exits.
  for (Client* client : clients) send(client, {{"event", "exit"}, {"code", code}});
}

}  // namespace cadra::app
