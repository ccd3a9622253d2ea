// A race in what a task context's destructor touches is reported by ThreadSanitizer with the
// suite's suppression file in force: the context is destroyed inside Asio's release of the
// type-erased executor that carries it, and no rule may drop a report for that alone.
#include "kestrine/base/task_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestrine::base {
namespace {

#if defined(__SANITIZE_THREAD__)

// A context whose destructor writes a value another thread writes too, with nothing between them.
struct RacyContext : TaskContextValue {
  explicit RacyContext(int* shared) : shared(shared) {}
  ~RacyContext() override { *shared = 1; }
  int* shared;
};

// The last executor that carries the context goes on this thread while another one writes the
// same value.
void race_in_a_context_destructor() {
  __sanitizer_set_report_path("stderr");
  static int shared = 0;
  boost::asio::io_context io;
  boost::asio::any_io_executor carrier = with_task_context(io.get_executor(), std::make_shared<RacyContext>(&shared));
  std::thread writer([] { shared = 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no synchronisation: only an order in time
  carrier = boost::asio::any_io_executor();
  writer.join();
  std::exit(0);
}

TEST(TaskContextRaceDeathTest, ARaceInAContextsDestructorIsReportedWithTheSuppressions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs with the suite's rules, whatever this run was given.
  const char* given = std::getenv("TSAN_OPTIONS");
  const std::optional<std::string> saved = given != nullptr ? std::optional<std::string>(given) : std::nullopt;
  const std::string options = std::string("halt_on_error=1:exitcode=66:suppressions=") + VELLUMO_TSAN_SUPPRESSIONS;
  ::setenv("TSAN_OPTIONS", options.c_str(), 1);
  EXPECT_EXIT(race_in_a_context_destructor(), testing::ExitedWithCode(66),
              "WARNING: ThreadSanitizer: data race(.|\n)*RacyContext::~RacyContext");
  if (saved) {
    ::setenv("TSAN_OPTIONS", saved->c_str(), 1);
  } else {
    ::unsetenv("TSAN_OPTIONS");
  }
}

#else

TEST(TaskContextRaceDeathTest, ARaceInAContextsDestructorIsReportedWithTheSuppressions) {
  GTEST_SKIP() << "only a build with ThreadSanitizer reports a race";
}

#endif

}  // namespace
}  // namespace kestrine::base
