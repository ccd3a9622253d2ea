#include "src/app/main_window.h"

#include <spdlog/spdlog.h>

#include <expected>
#include <string>

#include "src/core/logging/handled_report.h"

namespace vellumo::app {

namespace {

void report_focus_failure(std::string_view reason, std::string_view operation, const std::string& error) {
  spdlog::warn("[window] failed to surface main window (source={}, operation={}): {}", reason, operation, error);
  core::logging::ReportMap extras{{"source", std::string(reason)}, {"operation", std::string(operation)}};
  core::logging::report_handled_warning_with_detail("desktop_window", "focus_main_window_failed", error, std::nullopt,
                                                    extras);
}

}  // namespace

void focus_main_window(platform::webview::Application& app, std::string_view reason) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) {
    report_focus_failure(reason, "get_webview_window", "main window not found");
    return;
  }
  if (auto done = window->unminimize(); !done) report_focus_failure(reason, "unminimize", done.error());
  if (auto done = window->show(); !done) report_focus_failure(reason, "show", done.error());
  if (auto done = window->set_focus(); !done) report_focus_failure(reason, "set_focus", done.error());
}

}  // namespace vellumo::app
