// A second start hands its links to the deep-link plug-in first, then brings the main window
// forward; a missing window is reported once, naming the source and the look-up step.
#include <gtest/gtest.h>

#include "platform/webview/deep_link.h"
#include "src/app/main_window.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::app {
namespace {

namespace webview = platform::webview;

TEST(SecondInstance, LinksGoToTheDeepLinkPluginThenTheWindowIsSurfaced) {
  webview::Application app{webview::ApplicationConfig{}};
  ASSERT_TRUE(app.register_plugin(webview::deep_link_plugin()).has_value());
  std::vector<std::string> order;
  app.set_event_mirror([&](std::string_view name, const webview::Json& payload) {
    order.push_back(std::string(name) + " " + payload.dump());
  });
  core::logging::ScopedRecordingSink reports;
  handle_second_instance(app, {"/usr/bin/vellumo", "vellumoapp://auth?code=1"}, "/");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "deep-link://new-url [\"vellumoapp://auth?code=1\"]");
  const auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);  // no window in this test: only the look-up is reported
  EXPECT_EQ(events[0].area, "desktop_window");
  EXPECT_EQ(events[0].failure, "focus_main_window_failed");
  EXPECT_EQ(events[0].tags.at("source"), "second_instance");
  EXPECT_EQ(events[0].tags.at("operation"), "get_webview_window");
  EXPECT_EQ(events[0].extras.at("detail"), "main window not found");
}

TEST(MainWindowEvents, CloseRequestStartsTheForcedLogUpload) {
  webview::ApplicationConfig config;
  config.version = "2.1.25";
  webview::Application app{config};
  std::vector<std::string> uploads;
  set_close_log_snapshot_upload([&](webview::Application&, const std::string& version, std::string_view reason,
                                    bool forced) { uploads.push_back(version + " " + std::string(reason) + (forced ? " forced" : "")); });
  handle_main_window_event(app, "main", webview::WindowEvent{webview::WindowEventKind::kCloseRequested});
  handle_main_window_event(app, "main", webview::WindowEvent{webview::WindowEventKind::kFocused});
  set_close_log_snapshot_upload(nullptr);
  EXPECT_EQ(uploads, (std::vector<std::string>{"2.1.25 app_close forced"}));
}

}  // namespace
}  // namespace vellumo::app
