// The updater plug-in ("plugin:updater|..."): `check` runs the update check on the release
// manifest; `download`, `download_and_install` and `install` answer that installing updates is
// not available on this platform, and fetch and write nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace vellumo::core::updater {

inline constexpr std::string_view kUpdaterPluginName = "updater";
inline constexpr std::string_view kInstallNotAvailable = "Installing updates is not available on this platform";

struct UpdaterPluginEnvironment {
  boost::asio::any_io_executor executor;
  // The running version (the application's own when empty).
  std::string current_version;
};

platform::webview::Plugin updater_plugin(UpdaterPluginEnvironment environment);

}  // namespace vellumo::core::updater
