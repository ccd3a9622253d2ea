/*
 * Registers the shared Blender connection, the preview flag and the preview queue with the
 * application, and looks the connection up again.
 */
#include "src/core/blender/bridge/connection_state.h"

#include "platform/webview/webview.h"
#include "src/core/blender/bridge/bridge_services.h"

namespace vellumo::core::blender {

// Each call makes a separate list with its own mutex; copies of the pointer share both.
std::shared_ptr<SharedList> new_shared_empty_list() { return std::make_shared<SharedList>(); }

std::expected<void, std::string> register_blender_connection(platform::webview::Application& app) {
  install_bridge_services();
  app.try_manage(BlenderConnectionState{new_shared_blender_connection(true)});
  app.try_manage(ScenePreviewFlag{});
  app.try_manage(ScenePreviewQueue{new_shared_empty_list()});
  return {};
}

SharedConnection registered_blender_connection(const platform::webview::Application& app) {
  const auto* state = app.try_state<BlenderConnectionState>();
  return state ? state->connection : nullptr;
}

}  // namespace vellumo::core::blender
