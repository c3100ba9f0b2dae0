#include "host/gtk/app_web_view.h"

#include "host/gtk/acceleration_policy.h"
#include "host/hand_off_limit.h"

namespace cadra::host::gtk {
namespace {

// Development builds (a Debug build, or CADRA_DEVTOOLS=ON) keep the Web
// Inspector; every other build leaves it out of the web views.
#ifdef CADRA_DEVTOOLS
constexpr gboolean kDeveloperExtras = TRUE;
#else
constexpr gboolean kDeveloperExtras = FALSE;
#endif

GdkRGBA gdk_color(Rgba c) { return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0}; }

// What the handlers of one view share. The engine tells whether a
// navigation came from the user's gesture only when it asks for the
// navigation's policy, and a refused top-level load is handed over later,
// when it fails or answers: each navigation's gesture is kept by its
// address for that moment (hand_off_limit.h).
struct ForeignHandOff {
  ForeignAddress foreign;
  std::function<void()> user_input;
  NavigationGestures gestures;

  void hand_over(const char* url) {
    const bool user_gesture = gestures.hand_over(url);
    if (foreign) foreign(url, user_gesture);
  }
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& hand_off = *static_cast<ForeignHandOff*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (const char* url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))) {
      hand_off.gestures.navigation_decided(url, webkit_navigation_action_is_user_gesture(action));
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page, app or foreign, gets a web view of its own: a new web view
    // would carry the page bridge. A link the user opened in a new window
    // goes to the system instead.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_is_user_gesture(action) && hand_off.foreign) {
      if (const char* url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))) {
        hand_off.foreign(url, true);
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The policy of a navigation does not tell a top-level load from a frame's,
  // so the top-level guard blocks http and https loads before they start
  // (on_load_failed); what it does not cover is refused on its answer, once
  // redirects have been followed. The page that asked stays where it is.
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* url = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
  if (url && is_app_address(url)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (url) hand_off.hand_over(url);
  return TRUE;
}

// A top-level load of another site that failed (blocked by the top-level
// guard before it sent anything, or without an answer) goes to the system,
// and the app page stays without the engine's error page. Only the main
// frame's loads report here.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* url, GError* error, gpointer data) {
  if (!url || is_app_address(url)) return FALSE;
  // Refused on its answer, which handed it over already; or given up for
  // another navigation, which the user did not ask to go elsewhere.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  static_cast<ForeignHandOff*>(data)->hand_over(url);
  return TRUE;
}

// The engine zooms the page on a touchpad pinch; zoom is the page's
// business, so the pinch never reaches the engine's gesture. A key or a
// button the user presses is what lets a page's gesture open the browser.
gboolean on_event(GtkWidget*, GdkEvent* event, gpointer data) {
  if (event->type == GDK_TOUCHPAD_PINCH) return TRUE;
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS || event->type == GDK_TOUCH_BEGIN) {
    const auto& hand_off = *static_cast<ForeignHandOff*>(data);
    if (hand_off.user_input) hand_off.user_input();
  }
  return FALSE;
}

}  // namespace

bool is_app_address(std::string_view url) {
  if (url.starts_with("blob:")) url.remove_prefix(5);
  return url.starts_with(kAppPrefix) || url == kAppPrefix.substr(0, kAppPrefix.size() - 1);
}

WebKitWebView* new_app_web_view(const AppWebViewSetup& setup) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source, bool top_only) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  if (setup.scripts) {
    for (const auto& script : *setup.scripts) add_script(script.source, script.top_frame_only);
  }
  if (!setup.init_script.empty()) add_script(setup.init_script, true);
  if (setup.top_level_guard) webkit_user_content_manager_add_filter(content, setup.top_level_guard);

  // Settings are fixed at construction: changing some of them on a view
  // whose web process other views share takes that process down. Pages keep
  // the engine's defaults for the clipboard: they may write it from a user's
  // gesture, and read it only from a paste the user makes.
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-developer-extras", kDeveloperExtras, nullptr);
  apply_acceleration_policy(settings);
  // A related view takes its peer's web context and web process.
  GtkWidget* widget =
      setup.related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", setup.related,
                                              "user-content-manager", content, "settings", settings, nullptr))
                    : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context,
                                              "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  GdkRGBA background = gdk_color(setup.background);
  webkit_web_view_set_background_color(view, &background);

  // The view owns what its handlers share; GObject disconnects the handlers
  // before it frees the view's data.
  auto* hand_off = new ForeignHandOff{setup.foreign, setup.user_input, {}};
  g_object_set_data_full(G_OBJECT(view), "cadra-foreign-hand-off", hand_off,
                         [](gpointer data) { delete static_cast<ForeignHandOff*>(data); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hand_off);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), hand_off);
  g_signal_connect(view, "event", G_CALLBACK(on_event), hand_off);
  return view;
}

}  // namespace cadra::host::gtk
