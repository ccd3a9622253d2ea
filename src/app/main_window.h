// Bringing the main window forward from the application side (after a browser sign-in, say).
#pragma once

#include <string_view>

#include "platform/webview/webview.h"

namespace vellumo::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// Un-minimises, shows and focuses the window labelled "main", in that order. A missing window
// or a failing step is logged and reported as a handled warning; a failing step does not stop
// the remaining ones. `reason` names the caller in the log line and the report.
void focus_main_window(platform::webview::Application& app, std::string_view reason);

}  // namespace vellumo::app
