#include "app/run_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/app_config.h"
#include "app/app_plugins.h"
#include "app/asset_server.h"
#include "app/browser_frame_script.h"
#include "app/call_router.h"
#include "app/call_sequence.h"
#include "app/capability.h"
#include "app/config_thread.h"
#include "app/dispatcher.h"
#include "app/command_wiring.h"
#include "app/framework_commands.h"
#include "app/gtk_glue.h"
#include "appearance/appearance_file.h"
#include "appearance/setup_app.h"
#include "preview/preview_proxy.h"
#include "tabs/tab_registry.h"
#include "tabs/tabbed_window.h"
#include "host/bridge/bridge_script.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/page_bridge.h"
#include "host/gtk/program_cache_folder.h"
#include "host/gtk/web_context.h"
#include "host/gtk/web_extension_directory.h"
#include "host/gtk/web_process_sandbox.h"
#include "host/state_store.h"
#include "util/fatal.h"
#include "util/heap_trim.h"
#include "util/random.h"
#include "util/task_pool.h"
#include "util/z85.h"
#ifdef CADRA_TEST_CONTROL
#include "app/test_control.h"
#endif

namespace cadra::app {
namespace {

GdkPixbuf* window_icon(std::span<const uint8_t, 4096> rgba) {
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return icon;
}

// Calls from this size on leave heap behind that is worth giving back.
constexpr size_t kLargeCallBytes = 1u << 20;

// Turns a call from the page bridge into a command call and routes it.
host::gtk::BridgeRouter bridge_router(CallSequence& sequence) {
  return [&sequence](host::gtk::BridgeCall bridge_call, host::gtk::BridgeReply reply) {
    CallPayload payload;
    size_t size = 0;
    if (auto* bytes = std::get_if<ByteBuffer>(&bridge_call.payload)) {
      size = bytes->size();
      payload = RawBody{std::move(*bytes), std::move(bridge_call.headers)};
    } else {
      auto& text = std::get<host::gtk::UnparsedJson>(bridge_call.payload).text;
      size = text.size();
      payload = JsonText{std::move(text)};
    }
    const bool large = size >= kLargeCallBytes;
    CommandCall call{std::move(bridge_call.command), std::move(payload),
                     CallOrigin{std::move(bridge_call.webview), std::move(bridge_call.window), bridge_call.local,
                                std::move(bridge_call.document_left)},
                     AnswerChannel([reply = std::move(reply), large](CallAnswer answer) {
                       reply(answer.outcome == CallAnswer::Outcome::resolved, std::move(answer.value));
                       if (large) trim_heap_soon();
                     })};
    sequence.route(std::move(call));
  };
}

[[noreturn]] void exit_process(int code) {
#ifdef CADRA_TEST_CONTROL
  report_exit_to_test_control(code);
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  // The application's threads (listeners, readers, the media sink) end with
  // the process; nothing of its own is cleaned up.
  _exit(code);
}

}  // namespace

void run_app(int argc, char** argv) {
  host::gtk::mark_main_thread();
  fix_heap_mapping_threshold();
  // Before any other thread runs or anything asks GLib for the cache folder.
  const std::string user_cache_folder = host::gtk::use_program_cache_folder(kIdentifier);

  // 1. The per-process invoke key: 16 random bytes as 20 characters of Z85.
  const std::string invoke_key = z85_encode(random_bytes<16>());

  // 2-3. The framework's page bridge, then the five plugins in their order
  // with their page scripts.
  std::vector<host::gtk::PageScript> scripts;
  scripts.push_back({host::bridge_script(invoke_key), true});
  // Plugin handlers reach the host, which exists from step 7 on; no page can
  // call one before then.
  static host::gtk::GtkHost* host = nullptr;
  AppPluginHooks hooks;
  hooks.open_url = open_with_default_handler;
  hooks.browser_frame_script = std::string(kBrowserFrameScript);
  hooks.file_download = [](CommandCall& call, const Grant& grant) { return file_download_handler(*host)(call, grant); };
  static const PluginRegistry plugins = app_plugins(std::move(hooks));
  for (const auto& plugin : plugins.plugins()) {
    if (plugin.init_script) scripts.push_back({plugin.init_script->source, plugin.init_script->top_document_only});
  }

  // 4. Shared state: one empty preview proxy, whose events reach the pages
  // once the host exists.
  static host::StateStore state;
  auto preview_events = std::make_shared<HostPreviewEvents>();
  state.place(std::make_shared<preview::PreviewProxy>(preview_events));

  // Whether the web engine's sandbox can start here: a trial run of
  // bubblewrap, which goes on while the application is built and is waited
  // for just before the first web process starts. It ends within its bound.
  std::future<host::gtk::SandboxTrial> sandbox_trial =
      std::async(std::launch::async, [] { return host::gtk::try_web_process_sandbox(); });

  // 6. The generated configuration, on its own 8 MiB thread.
  static const AssetTable assets(embedded_assets());
  std::unique_ptr<GeneratedContext> context = build_context_on_config_thread(assets);
  if (!context) {
    std::fputs("the generated configuration failed during its creation\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }

  // 7. Build the application.
  if (!gtk_init_check(&argc, &argv)) fatal("Failed to setup app: cannot open the display");
  WebKitWebContext* web_context = host::gtk::create_web_context(
      [&assets = context->assets](std::string_view path) {
        AssetResponse response = serve_asset(assets, path);
        return host::gtk::SchemeResponse{response.status,
                                         std::move(response.content_type),
                                         {{"Access-Control-Allow-Origin", std::move(response.allow_origin)}},
                                         std::move(response.body)};
      },
      context->identity.identifier, user_cache_folder);
  host = new host::gtk::GtkHost(web_context, std::move(scripts), window_icon(context->default_window_icon));
  host->set_last_window_closed([] { gtk_main_quit(); });
  host->set_foreign_navigation([](const std::string& window, const std::string& webview, const std::string& url) {
    open_outside_app(resolved_app_capability(), CallOrigin{webview, window, true}, url);
  });
  host->set_engine_failure([](const std::string& reason) {
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "Cadra cannot show its window");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Cadra needs the WebKitGTK web engine, and %s. Install or repair it, for example with\n\n"
        "    sudo apt install libwebkit2gtk-4.1-0\n\nthen start Cadra again.",
        reason.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    fatal("Failed to setup app: " + reason);
  });
  host->set_page_reset([](const std::string& webview, std::function<void()> done) {
    // The page of a web view whose process ended starts over: its previews
    // go first, on the blocking pool, since closing them joins threads.
    // Without a thread for the release the page still comes back; its old
    // previews then stay until the window closes.
    auto posted = blocking_pool().post([webview, done] {
      preview::reset_window_previews(*CADRA_STATE(state, preview::PreviewProxy), webview);
      done();
    });
    if (!posted) done();
  });
  preview_events->attach(host);
  if (auto ready = plugins.run_setup_steps(); !ready) fatal("Failed to setup app: " + ready.error());

  // 5. The application's command handler, with the bodies of its commands.
  static const AppServices services{
      *host, state,
      tabs::TabContext{*host, state, tabs::tab_registry(),
                       [](const std::string& label) {
                         // Detached: closing a tab never waits for its previews.
                         (void)preview::spawn_preview_reset(CADRA_STATE(state, preview::PreviewProxy), label);
                       },
                       [](const std::string& window) { install_caption(*host, services.tabs, window); }}};
  static const CommandDispatcher dispatcher{command_bodies(services)};
  static const CallRoutes routes{resolved_app_capability(), plugins, dispatcher,
                                 framework_commands(*host, context->identity)};
  // Never destroyed: a parse on the worker pool, whose threads outlive the
  // event loop, may still hand its call back while the process exits.
  static CallSequence& sequence = *new CallSequence{
      routes, [](host::MainPriority priority, std::function<void()> task) {
        return host->main_thread_signal(priority, std::move(task));
      }};
  if (auto bridge = host::gtk::install_page_bridge(web_context, *host, invoke_key, bridge_router(sequence),
                                                   [](const std::string& webview) { sequence.forget_left(webview); });
      !bridge) {
    fatal("Failed to setup app: " + bridge.error());
  }
#ifdef CADRA_TEST_CONTROL
  start_test_control(*host);
  // Tests of a web process that never starts need not wait the full bound.
  if (const char* bound = std::getenv("CADRA_TEST_WEB_PROCESS_START_BOUND_MS")) {
    host->set_web_process_start_bound(std::chrono::milliseconds(std::atoi(bound)));
  }
#endif

  // The page bridge's extension loads inside the sandbox; without it start-up
  // has failed above.
  std::vector<std::string> sandbox_readable;
  if (auto extension = host::gtk::web_extension_directory()) sandbox_readable.push_back(*extension);
  host::gtk::enable_web_process_sandbox(web_context, sandbox_trial.get(), sandbox_readable);

  // 8. The configured window, then setup.
  const WindowConfig& main = context->windows.front();
  host::WindowSpec spec;
  spec.label = main.label;
  spec.title = main.title;
  spec.page = main.url;
  spec.width = main.width;
  spec.height = main.height;
  spec.min_width = main.min_width.value_or(0);
  spec.min_height = main.min_height.value_or(0);
  spec.decorations = main.decorations;
  spec.background = main.background_color;
  if (auto created = host->create_window(spec); !created) fatal("Failed to setup app: " + created.error());
  appearance::AppSetupHooks setup_hooks{
      services.tabs.install_caption,
      [](const std::string& window, const std::string& own_webview) {
        return tabs::install_tab_strip(services.tabs, window, own_webview);
      }};
  if (auto ready = appearance::setup_app(*host, state, appearance::default_appearance_folder(), setup_hooks); !ready) {
    fatal("Failed to setup app: " + ready.error());
  }

  // 9. The loop runs until the last window is gone. The system would end the
  // open preview connections in order with the process, and their clients
  // would take a cut answer for whole; they are reset first, at once.
  gtk_main();
  preview::close_all_previews(*CADRA_STATE(state, preview::PreviewProxy));
  exit_process(0);
}

}  // namespace cadra::app
