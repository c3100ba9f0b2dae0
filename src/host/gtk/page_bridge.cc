#include "host/gtk/page_bridge.h"

#include <atomic>
#include <memory>

#include <openssl/crypto.h>

#include "host/bridge/bridge_script.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/web_context.h"

namespace cadra::host::gtk {
namespace {

constexpr std::string_view kAppOrigin = "cadra://localhost";

struct Bridge {
  GtkHost* host;
  std::string invoke_key;
  BridgeRouter router;
};

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<uint8_t> read_body(WebKitURISchemeRequest* request) {
  std::vector<uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  uint8_t buffer[65536];
  while (true) {
    gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got <= 0) break;
    body.insert(body.end(), buffer, buffer + got);
  }
  g_object_unref(stream);
  return body;
}

bool keys_match(const std::string& sent, const std::string& expected) {
  return sent.size() == expected.size() && CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "content-type, x-cadra-key, x-stream, x-seq"},
          {"Access-Control-Max-Age", "86400"}};
}

void finish(WebKitURISchemeRequest* request, bool ok, const nlohmann::ordered_json& value) {
  int status = ok ? 200 : 400;
  if (!ok && value.is_string()) {
    std::string text = value.get<std::string>();
    finish_scheme_request(request, status, "text/plain; charset=utf-8", cors_headers(),
                          std::vector<uint8_t>(text.begin(), text.end()));
    return;
  }
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  finish_scheme_request(request, status, "application/json", cors_headers(), std::vector<uint8_t>(text.begin(), text.end()));
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  constexpr std::string_view kPrefix = "ipc://localhost/";
  std::string command = uri.starts_with(kPrefix) ? percent_decode(uri.substr(kPrefix.size())) : std::string();
  command = command.substr(0, command.find_first_of("?#"));

  if (method && std::string_view(method) == "OPTIONS") {
    finish_scheme_request(request, 204, "text/plain", cors_headers(), {});
    return;
  }
  std::string refusal = "Command " + command + " not allowed by ACL";
  const char* key = headers ? soup_message_headers_get_one(headers, "x-cadra-key") : nullptr;
  if (!method || std::string_view(method) != "POST" || !key || !keys_match(key, bridge->invoke_key)) {
    finish(request, false, refusal);
    return;
  }

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  BridgeCall call;
  call.command = command;
  call.webview = view ? bridge->host->label_of(view) : std::string();
  call.window = call.webview.empty() ? std::string() : bridge->host->window_of_webview(call.webview).value_or("");
  call.local = origin && std::string_view(origin) == kAppOrigin;
  if (call.webview.empty()) {
    finish(request, false, refusal);
    return;
  }

  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  std::vector<uint8_t> body = read_body(request);
  if (type && std::string_view(type) == "application/octet-stream") {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer target) {
          std::string lower(name);
          for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
          if (lower != "x-cadra-key") (*static_cast<std::map<std::string, std::string>*>(target))[lower] = value;
        },
        &call.headers);
    call.payload = std::move(body);
  } else {
    auto parsed = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      finish(request, false, "Command " + command + " received a payload that is not a JSON object");
      return;
    }
    call.payload = std::move(parsed);
  }

  // The request stays alive until its one answer; an answer for a web view
  // that has gone meanwhile is dropped with the request.
  g_object_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  GtkHost* host = bridge->host;
  std::string label = call.webview;
  BridgeReply reply = [request, answered, host, label, view](bool ok, nlohmann::ordered_json value) {
    if (answered->exchange(true)) return;
    post_to_main([request, host, label, view, ok, value = std::move(value)] {
      if (host->webview_widget(label) == view) finish(request, ok, value);
      g_object_unref(request);
    });
  };
  bridge->router(std::move(call), std::move(reply));
}

}  // namespace

void install_page_bridge(WebKitWebContext* context, GtkHost& host, std::string invoke_key, BridgeRouter router) {
  auto* bridge = new Bridge{&host, std::move(invoke_key), std::move(router)};
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_web_context_register_uri_scheme(context, "ipc", handle_request, bridge, nullptr);
}

void send_channel_message(GtkHost& host, const std::string& webview, const std::string& channel_id,
                          const nlohmann::ordered_json& message) {
  std::string script = channel_delivery_script(
      channel_id, message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  host.run_on_main([&host, webview, script] { host.evaluate_in_app_page(webview, script); });
}

}  // namespace cadra::host::gtk
