/*
 * Checks that log records are neither torn in the rotating file nor still on their way to the
 * application once logging has stopped. The file test writes straight to a rotating sink and reads
 * back what the rotations left. The stop test holds one record inside the event mirror and calls
 * the stop from a second thread, so it can watch the stop wait. A mutex, a condition variable and
 * two flags pass control between mirror and test.
 */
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

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <set>

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// The log file's buffer serves each file the sink opens in turn: across rotations every line
// lands whole, and the newest lines are all there after a flush.
TEST(LogFile, LinesStayWholeAcrossRotationsWithTheFileBuffer) {
  char folder_template[] = "/tmp/vellumo-logfile-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / "app.log").string(), 8192, 3, false,
                                                                       log_file_events());
    spdlog::logger logger("rotation", sink);
    logger.set_pattern("%v");
    logger.set_level(spdlog::level::debug);
    for (int i = 0; i < 1000; ++i) logger.debug("line {:04} {}", i, std::string(40, 'x'));
    logger.flush();
  }
  std::set<int> seen;
  for (const char* name : {"app.log", "app.1.log", "app.2.log", "app.3.log"}) {
    std::ifstream in(folder / name);
    std::string line;
    while (std::getline(in, line)) {
      // 5 for "line ", 4 digits, a space and 40 times x make 50; a torn or joined line differs.
      ASSERT_EQ(line.size(), 50u) << name << ": " << line;
      ASSERT_EQ(line.substr(0, 5), "line ") << name << ": " << line;
      ASSERT_EQ(line.substr(9), " " + std::string(40, 'x')) << name << ": " << line;
      EXPECT_TRUE(seen.insert(std::stoi(line.substr(5, 4))).second) << line;
    }
  }
  for (int i = 900; i < 1000; ++i) EXPECT_TRUE(seen.count(i)) << i;
  fs::remove_all(folder);
}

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
      // The stop may begin only once the mirror holds the record; otherwise there might be no
      // delivery for it to wait for.
      ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return delivering; }));
    }
    std::thread stopper([&] {
      stop_log_events();
      stopped = true;
    });
    // Gives a stop that does not wait the time to return and set `stopped`.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped) << "stop_log_events returned while a record was being delivered";
    {
      // Set under the mutex so that the mirror cannot miss the notification between testing
      // `released` and going to sleep.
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
