// The application's one shared Blender connection as a managed state of the application object,
// created by the set-up hook and found there by the routes and the Blender commands.
#pragma once

#include <expected>
#include <string>

#include "src/core/blender/bridge/shared_connection.h"

namespace vellumo::platform::webview {
class Application;
}

namespace vellumo::core::blender {

struct BlenderConnectionState {
  SharedConnection connection;
};

// The set-up hook's step: creates the shared connection with managed operations on and registers
// it. Never fails the hook.
std::expected<void, std::string> register_blender_connection(platform::webview::Application& app);

// The registered connection, or null before the step ran.
SharedConnection registered_blender_connection(const platform::webview::Application& app);

}  // namespace vellumo::core::blender
