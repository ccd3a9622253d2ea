// The application's one shared Blender connection as a managed state of the application object,
// created by the set-up hook and found there by the routes and the Blender commands.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/blender/bridge/shared_connection.h"

namespace vellumo::platform::webview {
class Application;
}

namespace vellumo::core::blender {

struct BlenderConnectionState {
  SharedConnection connection;
};

// Whether the scene changed during the current turn so that a preview is due; changed only by
// atomic exchange (the local server sets it, the turn's trace end takes it back to false).
struct ScenePreviewFlag {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

// A list shared by reference and guarded by its own lock.
struct SharedList {
  std::mutex mutex;
  std::vector<records::Json> items;
};
// A new shared list, empty.
std::shared_ptr<SharedList> new_shared_empty_list();

// The scene-preview records waiting for the turn's end.
struct ScenePreviewQueue {
  using Entries = SharedList;
  std::shared_ptr<SharedList> entries = new_shared_empty_list();
};

// The set-up hook's step: creates the shared connection with managed operations on and registers
// it, with the scene-preview flag (clear) and queue (empty). Never fails the hook.
std::expected<void, std::string> register_blender_connection(platform::webview::Application& app);

// The registered connection, or null before the step ran.
SharedConnection registered_blender_connection(const platform::webview::Application& app);

}  // namespace vellumo::core::blender
