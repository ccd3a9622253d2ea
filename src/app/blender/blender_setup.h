// The Blender setup request of the application: the extension install flow over the user's
// stored path, the locator, the shipped archive and the application data folder, started on the
// application's runtime through the setup gate. Its statuses reach the window and the automation
// channel as "blender-install-status".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/webview/webview.h"

namespace vellumo::app {

void request_blender_setup(platform::webview::Application& app, const boost::asio::any_io_executor& executor,
                           std::function<std::optional<std::string>()> stored_blender_path);

// A status query found `executable` running: offers it to the setup gate as a late discovery,
// which starts a setup run on `executor` when admitted (the callback that `blender_install_probe`
// takes).
void admit_blender_late_discovery(platform::webview::Application& app, const boost::asio::any_io_executor& executor,
                                  std::function<std::optional<std::string>()> stored_blender_path,
                                  const std::filesystem::path& executable);

}  // namespace vellumo::app
