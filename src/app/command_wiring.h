#pragma once
// Binds the bodies of the application's commands to the modules that own
// them: the tab commands and extra windows, the saved appearance, and the
// preview proxy with its media commands.
#include <memory>

#include "app/command_bodies.h"
#include "host/host.h"
#include "host/state_store.h"
#include "preview/preview_proxy.h"
#include "tabs/tab_context.h"

namespace cadra::app {

struct AppServices {
  host::Host& host;
  host::StateStore& store;
  tabs::TabContext tabs;
};

// The services must outlive every command (they live as long as the process).
CommandBodies command_bodies(const AppServices& services);

// The preview proxy's events go to the pages through the host, once there is
// one; until then an emit fails.
class HostPreviewEvents final : public preview::PreviewEventSink {
 public:
  void attach(host::Host* host) { host_.store(host); }
  bool emit_to(const std::string& webview_label, std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  std::atomic<host::Host*> host_{nullptr};
};

}  // namespace cadra::app
