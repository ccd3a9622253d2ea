/*
 * Brings the main window forward and reacts to its theme and close events. Surfacing asks the
 * window for three steps and passes each failure to one reporter, which logs it and files a
 * handled warning. A second start delivers its links first and then takes the same path. The close
 * handler runs the upload callback held in a mutex-guarded global, so a close request that comes
 * before one is installed uploads nothing.
 */
#include "src/app/main_window.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <expected>
#include <mutex>
#include <string>

#include "platform/webview/deep_link.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::app {

namespace {

// Guards g_close_upload, since the callback may be replaced while a close request is reading it.
std::mutex g_upload_mutex;
LogSnapshotUpload g_close_upload;

}  // namespace

void report_surface_failure(std::string_view source, std::string_view operation, const std::string& error) {
  spdlog::warn("[window] failed to surface main window (source={}, operation={}): {}", source, operation, error);
  core::logging::ReportMap tags{{"source", std::string(source)}, {"operation", std::string(operation)}};
  core::logging::report_handled_warning_with_detail("desktop_window", "focus_main_window_failed", error, tags);
}

void surface_main_window(platform::webview::Application& app, std::string_view source) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) {
    report_surface_failure(source, "get_webview_window", "main window not found");
    return;
  }
  // All three are asked for whatever an earlier one answered; failures are reported in order.
  auto unminimized = window->unminimize();
  auto shown = window->show();
  auto focused = window->set_focus();
  if (!unminimized) report_surface_failure(source, "unminimize", unminimized.error());
  if (!shown) report_surface_failure(source, "show", shown.error());
  if (!focused) report_surface_failure(source, "set_focus", focused.error());
}

void handle_second_instance(platform::webview::Application& app, const std::vector<std::string>& arguments,
                            const std::filesystem::path&) {
  // The links go out before the window is looked up, so a missing window does not hold them back.
  platform::webview::deliver_deep_links(app, arguments);
  surface_main_window(app, "second_instance");
}

void handle_main_window_event(platform::webview::Application& app, const std::string& label,
                              const platform::webview::WindowEvent& event) {
  using Kind = platform::webview::WindowEventKind;
  if (event.kind == Kind::kThemeChanged) {
    const std::string theme = event.dark_theme ? "dark" : "light";
    spdlog::info("System theme changed to: {} for window: {}", theme, label);
    (void)app.emit(kThemeChangedEvent, platform::webview::Json(theme));
  } else if (event.kind == Kind::kCloseRequested) {
    LogSnapshotUpload upload;
    {
      // Only the copy is made under the lock. The callback runs after the release, so an upload
      // that takes long, or that calls set_close_log_snapshot_upload itself, does not block on
      // this mutex.
      std::lock_guard lock(g_upload_mutex);
      upload = g_close_upload;
    }
    if (upload) upload(app, app.config().version, kCloseLogUploadReason, true);
  }
}

void register_main_window_events(platform::webview::Application& app) {
  // The framework opens the windows created at start after the set-up hook, so a "main" window
  // of the configuration counts as existing here.
  const auto& windows = app.config().windows;
  const bool configured = std::any_of(windows.begin(), windows.end(),
                                      [](const auto& window) { return window.label == kMainWindowLabel; });
  // With no configured entry and no open window nothing is registered, and a "main" window created
  // later gets no handler from this call.
  if (!configured && !app.get_window(kMainWindowLabel)) return;
  app.on_window_event(std::string(kMainWindowLabel), handle_main_window_event);
}

void set_close_log_snapshot_upload(LogSnapshotUpload upload) {
  std::lock_guard lock(g_upload_mutex);
  g_close_upload = std::move(upload);
}

}  // namespace vellumo::app
