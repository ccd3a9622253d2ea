// The real window under a virtual display: flipping the desktop's theme to dark reaches the
// front end as "theme-changed" with "dark", through the main window's event handler.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/app/main_window.h"

namespace vellumo::app {
namespace {

namespace webview = platform::webview;

// The run ends itself: the mirror exits with 0 at the first theme event, and the watchdog exits
// with 1 if none comes, so the status tells the two endings apart.
TEST(MainWindowTheme, ADarkFlipEmitsThemeChangedDark) {
  // The GTK settings decide the theme here: no settings portal is asked.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  webview::ApplicationConfig config;
  config.product_name = "Vellumo";
  config.identifier = "com.vellumo.theme-test";
  webview::WindowSettings main;
  main.label = "main";
  main.start_page = "about:blank";
  config.windows.push_back(main);
  webview::Application app{config};

  std::mutex mutex;
  std::vector<std::pair<std::string, webview::Json>> events;
  app.set_event_mirror([&](std::string_view name, const webview::Json& payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
    if (name == kThemeChangedEvent) app.exit(0);
  });
  app.set_setup_hook([](webview::Application& running) -> std::expected<void, std::string> {
    register_main_window_events(running);
    return {};
  });
  std::atomic<bool> ended = false;
  std::thread watchdog([&] {
    // Gives up after 1200 × 100 ms, about two minutes. Sleeping in short slices lets the join
    // below return within about 100 ms of `ended` being set.
    for (int i = 0; i < 1200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) app.exit(1);
  });
  const int status = app.run([](webview::Application& running, const webview::RunEvent& event) {
    if (event.kind != webview::RunEventKind::kReady) return;
    running.run_on_main_thread([] {
      // Sets a light theme first, so that the second call is a real change even on a display that
      // already prefers dark.
      g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme",
                   FALSE, nullptr);
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    });
  });
  // Has to come before the join, which would otherwise wait out the watchdog's full two minutes.
  ended = true;
  watchdog.join();
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mutex);
  std::vector<webview::Json> themes;
  for (const auto& [name, payload] : events) {
    if (name == kThemeChangedEvent) themes.push_back(payload);
  }
  ASSERT_FALSE(themes.empty());
  // Checks the last payload, since setting the light theme may emit an event of its own before the
  // dark one.
  EXPECT_EQ(themes.back(), "dark");
}

}  // namespace
}  // namespace vellumo::app
