// A process installs its logger once, so these checks have a program of their own: what a burst
// of log lines costs the window, and how long one line may be.
#include "src/app/logging_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mirror appends here while the test's own thread goes on logging, so `events` is used under
// `mutex`. One message can hold many log lines.
struct Delivered {
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> events;  // message, level
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogWindow, ABurstTravelsInAFewEventsAndEveryLineIsShownOrCounted) {
  char folder_template[] = "/tmp/vellumo-log-window-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  // Declared outside the block so that it outlives the application, whose mirror refers to it.
  Delivered delivered;
  {
    platform::webview::Application app({});
    app.set_event_mirror([&](std::string_view event, const platform::webview::Json& payload) {
      if (event != kLogEventName) return;
      std::lock_guard lock(delivered.mutex);
      delivered.events.emplace_back(payload.value("message", ""), payload.value("level", 0));
    });
    ASSERT_TRUE(install_process_logger(app, folder / "app.log").has_value());

    constexpr int kBurst = 5000;
    for (int i = 0; i < kBurst; ++i) spdlog::info("[burst] line {}", i);
    spdlog::debug("[burst] a debug line");
    // Waiting here hands over the burst before the next lines are logged. Burst lines may be
    // counted as dropped, but the URL line and the huge line must each arrive exactly once.
    EXPECT_TRUE(flush_log_events(10s));

    // A URL that a caller left whole, written without "//", loses its user-info and query values
    // in the file and in the window.
    spdlog::warn("[burst] proxy http:corp:pw-sink-1@127.0.0.1:9/?t=tok-sink-2 refused");
    EXPECT_TRUE(flush_log_events(10s));

    // A line with a huge argument is cut, in the file and in the window.
    spdlog::warn("[burst] huge {}", std::string(2 * 1024 * 1024, 'z'));
    EXPECT_TRUE(flush_log_events(10s));
    spdlog::default_logger()->flush();
    // Must come before the mutex is taken: the stop waits for a delivery in progress, and that
    // delivery needs the same mutex in the mirror, so the reverse order could hang.
    stop_log_events();

    std::lock_guard lock(delivered.mutex);
    std::size_t shown = 0, dropped = 0, huge_events = 0, url_events = 0;
    const std::regex dropped_notice(R"(\[logging\] (\d+) log lines were not shown)");
    for (const auto& [message, level] : delivered.events) {
      EXPECT_EQ(message.find("a debug line"), std::string::npos) << "debug lines stay out of the window";
      std::smatch match;
      if (std::regex_search(message, match, dropped_notice)) dropped += std::stoul(match[1]);
      std::size_t at = 0;
      // Counts lines, not events: a message with two burst lines adds 2. Moving `at` one past the
      // start of a match keeps the search from finding the same one again.
      while ((at = message.find("[burst] line ", at)) != std::string::npos) {
        ++shown;
        ++at;
      }
      EXPECT_EQ(message.find("pw-sink-1"), std::string::npos) << message;
      EXPECT_EQ(message.find("tok-sink-2"), std::string::npos) << message;
      // The searches above would also pass if the line were missing, so the rewritten form is
      // counted: user-info gone, "//" added, the query value replaced by a hash.
      if (message.find("[burst] proxy http://127.0.0.1:9/?t=[hash:") != std::string::npos) ++url_events;
      if (message.find("[burst] huge") != std::string::npos) {
        ++huge_events;
        EXPECT_LT(message.size(), kLogLineLimit + 256);
        EXPECT_NE(message.find("more bytes cut"), std::string::npos);
      }
    }
    // A line lost without notice makes the sum too small and one delivered twice too large; 4800
    // shown and notices for 200 would pass.
    EXPECT_EQ(shown + dropped, static_cast<std::size_t>(kBurst)) << shown << " shown, " << dropped << " dropped";
    // If an event held 100 lines, say, the bound would be 2 * (5000 / 100 + 2) = 104 events,
    // against more than 5000 with one event per line.
    EXPECT_LE(delivered.events.size(), 2u * (kBurst / kLogWindowLinesPerEvent + 2)) << "one window call per line";
    EXPECT_EQ(huge_events, 1u);
    EXPECT_EQ(url_events, 1u);
  }
  const std::string file = read_file(folder / "app.log");
  EXPECT_NE(file.find("[burst] line 4999"), std::string::npos) << "the file keeps every line";
  EXPECT_NE(file.find("a debug line"), std::string::npos);
  EXPECT_NE(file.find("[burst] proxy http://127.0.0.1:9/?t=[hash:"), std::string::npos) << "the URL line is there";
  EXPECT_EQ(file.find("pw-sink-1"), std::string::npos);
  EXPECT_EQ(file.find("tok-sink-2"), std::string::npos);
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), kLogLineLimit + 256);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vellumo::app
