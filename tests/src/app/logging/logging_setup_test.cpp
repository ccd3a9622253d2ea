#include "src/app/logging_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// At exit the application is destroyed right after stop_log_events returns: a record being
// handed to it at that moment must have been delivered by then.
TEST(LogEvents, StopWaitsForTheRecordBeingDelivered) {
  char folder_template[] = "/tmp/vellumo-logging-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;

  std::mutex mutex;
  std::condition_variable changed;
  bool delivering = false;
  bool released = false;
  int delivered_after_stop = 0;
  std::atomic<bool> stopped{false};
  {
    platform::webview::Application app({});
    app.set_event_mirror([&](std::string_view event, const platform::webview::Json&) {
      if (event != kLogEventName) return;
      std::unique_lock lock(mutex);
      if (stopped) ++delivered_after_stop;
      delivering = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    ASSERT_TRUE(install_process_logger(app, folder / "app.log").has_value());
    spdlog::info("held on its way to the window");
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return delivering; }));
    }
    std::thread stopper([&] {
      stop_log_events();
      stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped) << "stop_log_events returned while a record was being delivered";
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    stopper.join();
    EXPECT_TRUE(stopped);
    spdlog::info("after the stop");
    spdlog::default_logger()->flush();
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered_after_stop, 0);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vellumo::app
