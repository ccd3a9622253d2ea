// The main window from the application side: bringing it forward (a second start, a browser
// sign-in), and its own events (a theme change, a close request).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.h"

namespace vellumo::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kThemeChangedEvent = "theme-changed";
inline constexpr std::string_view kCloseLogUploadReason = "app_close";

// Un-minimises, shows and focuses the window labelled "main", in that order. A missing window
// or a failing step is logged and reported as a handled warning; a failing step does not stop
// the remaining ones. `source` names the caller in the log line and the report.
void surface_main_window(platform::webview::Application& app, std::string_view source);
// The same (the name the sign-in flow knows it by).
inline void focus_main_window(platform::webview::Application& app, std::string_view source) {
  surface_main_window(app, source);
}

// Logs and files the failed surfacing step.
void report_surface_failure(std::string_view source, std::string_view operation, const std::string& error);

// The single-instance callback: the new start's links go to the deep-link plug-in, then the
// running window comes forward with source "second_instance".
void handle_second_instance(platform::webview::Application& app, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_folder);

// Installs `handle_main_window_event` on the window "main" when it exists (or is configured to
// open at start).
void register_main_window_events(platform::webview::Application& app);

// A theme change emits "theme-changed" with "light" or "dark"; a close request starts a forced
// log snapshot upload ("app_close") in the background; every other event is ignored.
void handle_main_window_event(platform::webview::Application& app, const std::string& label,
                              const platform::webview::WindowEvent& event);

// The log snapshot upload started on a close request (application, version, reason, forced);
// nothing until the logging side installs it.
using LogSnapshotUpload =
    std::function<void(platform::webview::Application&, const std::string&, std::string_view, bool)>;
void set_close_log_snapshot_upload(LogSnapshotUpload upload);

}  // namespace vellumo::app
