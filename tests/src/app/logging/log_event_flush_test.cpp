// A process installs its logger once, so this test has a program of its own.
#include "src/app/logging_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// At exit the windows and the automation channel close right after the flush: the records
// logged before it must have been handed to the application by then, however late the log
// pump's thread runs.
TEST(LogEvents, FlushWaitsUntilTheQueuedRecordsAreHandedOver) {
  char folder_template[] = "/tmp/vellumo-log-flush-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> delivered;
  {
    platform::webview::Application app({});
    // The first record is held on its way, as a pump thread that has not run yet would hold it.
    app.set_event_mirror([&](std::string_view event, const platform::webview::Json& payload) {
      if (event != kLogEventName) return;
      std::unique_lock lock(mutex);
      delivered.push_back(payload.value("message", ""));
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    ASSERT_TRUE(install_process_logger(app, folder / "app.log").has_value());
    spdlog::info("first record");
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return !delivered.empty(); }));
    }
    spdlog::info("second record");
    spdlog::warn("third record");
    EXPECT_FALSE(flush_log_events(10ms)) << "the flush ends at its limit while records are held";

    bool flushed = false;
    std::size_t delivered_at_flush = 0;
    std::thread flusher([&] {
      flushed = flush_log_events(kDeadline);
      std::lock_guard lock(mutex);
      delivered_at_flush = delivered.size();
    });
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    flusher.join();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(delivered_at_flush, 3u) << "the flush returned before every queued record was handed over";
    EXPECT_TRUE(flush_log_events(10ms)) << "nothing is queued any more";
    stop_log_events();
  }
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_NE(delivered[0].find("first record"), std::string::npos);
  EXPECT_NE(delivered[1].find("second record"), std::string::npos);
  EXPECT_NE(delivered[2].find("third record"), std::string::npos);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vellumo::app
