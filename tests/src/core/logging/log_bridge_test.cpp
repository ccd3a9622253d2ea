#include "src/core/logging/error_reports/log_bridge.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "src/core/logging/error_reports/error_reports.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"

namespace vellumo::core::logging::error_reports {
namespace {

using tests::fakes::FakeErrorReportSink;

TEST(BridgeLimiter, OneEventPerKeyPerWindowAndThirtyPerWindow) {
  common::ManualClock clock;
  BridgeLimiter limiter(clock);
  int sent = 0;
  for (int i = 0; i < 1000; ++i) sent += limiter.admit("app|same error") ? 1 : 0;
  EXPECT_EQ(sent, 1);
  clock.advance(std::chrono::seconds(299));
  EXPECT_FALSE(limiter.admit("app|same error"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.admit("app|same error"));

  common::ManualClock clock2;
  BridgeLimiter window(clock2);
  int distinct = 0;
  for (int i = 0; i < 31; ++i) {
    distinct += window.admit("app|error " + std::to_string(i)) ? 1 : 0;
    clock2.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(distinct, 30);
  // The refused 31st never entered the key map.
  EXPECT_EQ(window.key_count(), 30u);
  clock2.advance(std::chrono::seconds(300));
  EXPECT_TRUE(window.admit("app|error 30"));
}

TEST(BridgeLimiter, KeyMapStaysBounded) {
  common::ManualClock clock;
  BridgeLimiter limiter(clock);
  for (std::size_t i = 0; i < 2000; ++i) {
    limiter.admit("k" + std::to_string(i));
    // A new window every 30 events so that every key is admitted.
    if (i % 30 == 29) clock.advance(std::chrono::seconds(300));
    ASSERT_LE(limiter.key_count(), kBridgeMaxKeys);
  }
}

TEST(LogBridgeText, TargetsAndPrefixes) {
  EXPECT_EQ(record_target("app", "[logging] hello"), "logging");
  EXPECT_EQ(record_target("", "[webview] x"), "webview");
  EXPECT_EQ(record_target("app", "no tag"), "app");
  EXPECT_EQ(record_target("sentry::auth_config", "[auth-config] x"), "sentry::auth_config");
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 64), "abc");
}

// The bridge on a logger of its own, with the client aimed at a loopback sink.
class LogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_sentry({.install_id = std::string("inst-1"), .app_version = "3.0.0", .dsn_override = sink.dsn()});
    bridge = std::make_shared<LogBridgeSink>(clock);
    logger = std::make_shared<spdlog::logger>("app", bridge);
    logger->set_level(spdlog::level::trace);
  }
  void TearDown() override { shutdown_sentry(); }

  std::vector<tests::fakes::ReceivedEnvelope> delivered() {
    if (auto client = current_client()) { EXPECT_TRUE(client->flush(std::chrono::seconds(10))); }
    EXPECT_TRUE(sink.violations().empty());
    return sink.envelopes();
  }

  FakeErrorReportSink sink;
  common::ManualClock clock;
  std::shared_ptr<LogBridgeSink> bridge;
  std::shared_ptr<spdlog::logger> logger;
};

TEST_F(LogBridgeTest, ErrorsBecomeRateLimitedEventsWithTheBreadcrumbsBefore) {
  logger->warn("[blender] {}", std::string(5000, 'w'));
  logger->info("[setup] step done");
  logger->debug("[setup] never a breadcrumb");
  logger->info("[webview] never a breadcrumb either");
  logger->error("[updater] demoted to a breadcrumb");
  for (int i = 0; i < 1000; ++i) logger->error("[store] write failed for a@b.co while saving the settings file, attempt {}", i);
  const auto envelopes = delivered();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& event = envelopes[0].event;
  const std::string redacted = "[store] write failed for [REDACTED:email] while saving the settings file, attempt 0";
  EXPECT_EQ(event["message"]["formatted"], redacted);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["area"], "log_bridge");
  EXPECT_EQ(event["tags"]["log_target"], "store");
  EXPECT_EQ(event["tags"]["handled"], "true");
  // The key and fingerprint are built from the redacted text's first 64 characters.
  EXPECT_EQ(event["fingerprint"], (nlohmann::json{"log_bridge", "store", redacted.substr(0, 64)}));
  EXPECT_EQ(event["user"]["id"], "inst-1");
  const auto& crumbs = event["breadcrumbs"]["values"];
  std::vector<std::string> messages;
  for (const auto& crumb : crumbs) {
    if (crumb["category"] == "log") messages.push_back(crumb["message"].get<std::string>());
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].size(), kBreadcrumbMessageLimit + std::string_view("...[truncated]").size());
  EXPECT_TRUE(messages[0].ends_with("...[truncated]"));
  EXPECT_EQ(messages[1], "[setup] step done");
  EXPECT_EQ(messages[2], "[updater] demoted to a breadcrumb");
  EXPECT_EQ(crumbs.back()["level"], "warning");

  // A text that differs only after its first 64 characters shares the key.
  logger->error("[store] write failed for c@d.example while saving the settings file, and more");
  clock.advance(std::chrono::seconds(300));
  logger->error("[store] write failed for a@b.co while saving the settings file, attempt 1001");
  EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(LogBridgeTest, WithCaptureOffRecordsAreOnlyPassedOn) {
  shutdown_sentry();
  logger->error("[store] nothing to send");
  EXPECT_FALSE(sink.wait_for(1, std::chrono::milliseconds(200)));
  EXPECT_EQ(bridge->limiter().key_count(), 0u);
}

}  // namespace
}  // namespace vellumo::core::logging::error_reports
