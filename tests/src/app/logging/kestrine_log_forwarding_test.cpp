// Kestrine's records reach the process logger once the forwarding is
// installed: at their level, with their target, redacted, and the library's
// debug records are not even built.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "kestrine/base/log.h"
#include "src/app/kestrine_log_forwarding.h"

namespace vellumo::app {
namespace {

TEST(KestrineLogForwarding, LevelsMapOntoTheLoggersAndUnknownOnesAreErrors) {
  struct Case {
    std::uint32_t level;
    spdlog::level::level_enum expected;
  };
  // Severity rises with the number from 1 to 5. The values 0 and 77 lie below and above that range
  // and must come out as err, so a record with an unexpected level still passes a logger set to
  // warn.
  for (const Case& c : {Case{1, spdlog::level::trace}, Case{2, spdlog::level::debug}, Case{3, spdlog::level::info},
                        Case{4, spdlog::level::warn}, Case{5, spdlog::level::err}, Case{0, spdlog::level::err},
                        Case{77, spdlog::level::err}}) {
    EXPECT_EQ(kestrine_log_level(c.level), c.expected) << c.level;
  }
}

TEST(KestrineLogForwarding, TheLineNamesItsTargetAndIsRedacted) {
  EXPECT_EQ(kestrine_log_line("kestrine_base::fs::lock", "Still waiting"),
            "[kestrine] target=kestrine_base::fs::lock Still waiting");
  // Both checks are needed: a line that simply lost its message would pass the first, and only the
  // marker shows that the address was replaced.
  const std::string line = kestrine_log_line("kestrine_revision::stage", "identity artist@example.test staged");
  EXPECT_EQ(line.find("artist@example.test"), std::string::npos) << line;
  EXPECT_NE(line.find("[REDACTED:email]"), std::string::npos) << line;
}

// Counts how often its value is formatted.
struct Counted {
  // Points to the test's own counter, so copies of the value still count in one place.
  int* formatted;
};

}  // namespace
}  // namespace vellumo::app

// A specialization of fmt's template cannot be declared inside vellumo::app, so the namespaces are
// closed around it. Parsing is inherited from the int formatter.
template <>
struct fmt::formatter<vellumo::app::Counted> : fmt::formatter<int> {
  template <class Context>
  auto format(const vellumo::app::Counted& counted, Context& context) const {
    ++*counted.formatted;
    return fmt::formatter<int>::format(*counted.formatted, context);
  }
};

namespace vellumo::app {
namespace {

TEST(KestrineLogForwarding, RecordsOfTheLibraryReachTheProcessLogger) {
  auto out = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  // Level and text only, without a time, so the whole output can be compared exactly.
  sink->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>("app", sink);
  // The logger itself accepts debug records, so the zero count below cannot be owed to its level.
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  install_kestrine_log_forwarding();

  int formatted = 0;
  kestrine::base::kestrine_log(kestrine::base::LogLevel::Warn, "kestrine_revision::stage", "d/x is left out: {}",
                               "a backslash");
  kestrine::base::kestrine_log(kestrine::base::LogLevel::Debug, "kestrine_revision::stage", "hot path {}",
                               Counted{&formatted});
  kestrine::base::kestrine_log(kestrine::base::LogLevel::Info, "kestrine_base::fs::lock", "Waiting for lock");
  kestrine::base::kestrine_log(kestrine::base::LogLevel::Error, "kestrine_storage", "write failed");
  logger->flush();
  EXPECT_EQ(formatted, 0) << "a debug record is skipped before it is built";
  EXPECT_EQ(out->str(),
            "warning [kestrine] target=kestrine_revision::stage d/x is left out: a backslash\n"
            "info [kestrine] target=kestrine_base::fs::lock Waiting for lock\n"
            "error [kestrine] target=kestrine_storage write failed\n");
  // The logger stays the forwarding's, whatever becomes the default later.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("other"));
  // The new default has no sink, so a forwarding that looked up the default for each record would
  // lose this one.
  kestrine::base::kestrine_log(kestrine::base::LogLevel::Warn, "kestrine_revision::stage", "later");
  logger->flush();
  EXPECT_NE(out->str().find("warning [kestrine] target=kestrine_revision::stage later\n"), std::string::npos);
  // The sink holds a reference to the stream, not a share in it, so the callback is reset while
  // `out` still exists.
  kestrine::base::set_host_log_callback(nullptr, nullptr);
}

}  // namespace
}  // namespace vellumo::app
