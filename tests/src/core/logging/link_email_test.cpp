/*
 * Tests the coordinator that sends a session token to the link endpoint until an answer ends the
 * cycle or the retry window runs out. It runs as a coroutine on the fixture's io thread against a
 * local fake HTTP server, while the test body enqueues tokens and moves a manual clock. Captured
 * log lines signal progress: a retry test waits for the retry line, then for a waiter on the
 * clock, and then advances it. Retry delays therefore cost no real time, and request times can be
 * compared as exact seconds.
 */
#include "src/core/logging/link_email/link_email.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <future>
#include <thread>

#include "src/core/logging/handled_report.h"
#include "tests/fakes/http_server/fake_http_server.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::link_email {
namespace {

namespace asio = boost::asio;
using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;
using namespace std::chrono_literals;

// Keeps log payloads in memory so the test thread can poll them while the io thread is still
// logging.
class Lines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts lines containing the text, not occurrences, on a copy from all(), so logging is not
  // held up during the search.
  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : all()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Polls in real time, for about five seconds at least, and is independent of the manual clock.
  // It returns once n or more lines match, so exact counts need a separate check.
  bool wait_count(std::string_view text, std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  // Hides the base sink's own mutex of the same name. spdlog already holds that one when it calls
  // sink_it_, so locking it there again would deadlock; this one guards lines_ between sink_it_
  // and all().
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The coordinator logs a transition before it sends the report that goes
// with it, from its own thread: a test that saw the line waits for the report.
bool wait_reports(const ScopedRecordingSink& reports, std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (reports.events().size() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(LinkEmailRules, AnswersDelaysAndIdentity) {
  struct Case {
    long status;
    std::vector<std::string> values;
    LinkOutcomeKind kind;
    const char* word;
    const char* reason;
  };
  // In the 2xx rows the header value decides: "bad value" is malformed, while "Linked" is well
  // formed but unknown because case matters. The other rows pass no header and turn on the status
  // alone; 429 is retried although 401, 403 and 404 are terminal.
  const std::vector<Case> cases = {
      {200, {"linked"}, LinkOutcomeKind::success, "linked", "terminal_success"},
      {204, {"secondary-account"}, LinkOutcomeKind::success, "secondary-account", "terminal_success"},
      {200, {"pending-install"}, LinkOutcomeKind::retry, "pending-install", "server_pending"},
      {200, {}, LinkOutcomeKind::retry, "missing-link-status", "missing_status_header"},
      {200, {"bad value"}, LinkOutcomeKind::retry, "malformed-link-status", "malformed_status_header"},
      {200, {"Linked"}, LinkOutcomeKind::retry, "unknown-link-status", "unknown_status_header"},
      {401, {}, LinkOutcomeKind::terminal, "auth-rejected", "http_401"},
      {403, {}, LinkOutcomeKind::terminal, "auth-rejected", "http_403"},
      {429, {}, LinkOutcomeKind::retry, "rate-limited", "rate_limited"},
      {404, {}, LinkOutcomeKind::terminal, "terminal-client-error", "terminal_client_error"},
      {503, {}, LinkOutcomeKind::retry, "server-error", "server_error"},
      {302, {}, LinkOutcomeKind::retry, "unexpected-http-status", "unexpected_http_status"},
  };
  for (const auto& c : cases) {
    const auto outcome = classify_link_answer(c.status, c.values);
    EXPECT_EQ(outcome.kind, c.kind) << c.status;
    EXPECT_EQ(outcome.status, c.word) << c.status;
    EXPECT_EQ(outcome.reason, c.reason) << c.status;
  }
  // The delay doubles from one second and is capped at 120: retry 7 gives 64, and retry 8 would
  // give 128 but gives 120. The four-billion case checks that a huge count still lands on the cap.
  EXPECT_EQ(retry_delay(1), 1s);
  EXPECT_EQ(retry_delay(3), 4s);
  EXPECT_EQ(retry_delay(7), 64s);
  EXPECT_EQ(retry_delay(8), 120s);
  EXPECT_EQ(retry_delay(4'000'000'000u), 120s);
  // Surrounding blanks are trimmed, a value left empty becomes "unknown", and 100 characters are
  // cut to 64.
  const auto identity = make_identity("  ", " 2.1.25 ", std::string(100, 'a'));
  EXPECT_EQ(identity.os, "unknown");
  EXPECT_EQ(identity.app_version, "2.1.25");
  EXPECT_EQ(identity.arch.size(), 64u);
}

class LinkEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines = std::make_shared<Lines>();
    // The logger's sink list is not locked, so the sink goes in before the io thread starts and
    // comes out after it has joined.
    spdlog::default_logger()->sinks().push_back(lines);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (coordinator) {
      coordinator->close();
      // The io thread must still be running here so that run() can finish after close(). The wait
      // is bounded, so a stuck coroutine cannot hang the teardown.
      if (done.valid()) done.wait_for(5s);
    }
    work.reset();
    io.stop();
    thread.join();
    // The coordinator's client lives on a strand of `io`: it goes before the context does.
    coordinator.reset();
    done = {};
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
  }
  void start(const FakeHttpServer& server) {
    LinkServices services;
    services.executor = io.get_executor();
    services.http = utils::http_client::HttpClient::create(io.get_executor());
    services.endpoint = server.base_url() + std::string(kLinkEmailPath);
    services.install_id = "install-5";
    services.identity = make_identity("linux", "2.1.25", "x86_64");
    // The coordinator gets a pointer to the fixture's clock, so the clock must outlive it.
    services.clock = &clock;
    coordinator = std::make_shared<LinkCoordinator>(services);
    done = asio::co_spawn(io, coordinator->run(), asio::use_future);
  }
  common::ManualClock clock;
  // Seconds since `origin` of each request the server saw.
  std::vector<long> times;
  // Guards times, which the server's handler writes and the test thread reads.
  std::mutex mutex;
  common::MonotonicTime origin = clock.monotonic_now();
  void record() {
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - origin).count());
  }
  std::vector<long> seen() {
    std::lock_guard lock(mutex);
    return times;
  }

  std::shared_ptr<Lines> lines;
  // Declared before io, so plain member destruction would release it after the context; the reset
  // in TearDown gives the needed order.
  std::shared_ptr<LinkCoordinator> coordinator;
  std::future<void> done;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_F(LinkEmailTest, LinkedAfterThreeServerErrorsWithDelaysOfOneTwoAndFourSeconds) {
  std::atomic<int> calls{0};
  FakeHttpServer server([&](const FakeRequest&) {
    record();
    if (++calls <= 3) return FakeResponse{.status = 503, .reason = "Unavailable"};
    return FakeResponse{.status = 200, .reason = "OK", .headers = {{"X-Install-Link-Status", "linked"}}};
  });
  start(server);
  coordinator->enqueue_token("token-secret-1");
  coordinator->enqueue_token("token-secret-1");  // the same token again changes nothing
  for (int retry = 1; retry <= 3; ++retry) {
    ASSERT_TRUE(lines->wait_count("event=retry", static_cast<std::size_t>(retry)));
    // The retry line alone does not show that the coordinator is already waiting on the clock, so
    // time moves only after a waiter is there.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(retry_delay(static_cast<std::uint32_t>(retry)));
  }
  ASSERT_TRUE(lines->wait_count("event=success status=linked reason=terminal_success attempt=4", 1));
  // Delays of 1, 2 and 4 seconds add up to requests at 0, 1, 3 and 7.
  EXPECT_EQ(seen(), (std::vector<long>{0, 1, 3, 7}));
  EXPECT_EQ(lines->count("status=queued reason=new_token"), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/logs/link-email");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token-secret-1");
  EXPECT_EQ(requests[0].headers.at("x-install-id"), "install-5");
  EXPECT_EQ(requests[0].body, R"({"os":"linux","app_version":"2.1.25","arch":"x86_64"})");
  for (const auto& line : lines->all()) EXPECT_EQ(line.find("token-secret"), std::string::npos) << line;
}

TEST_F(LinkEmailTest, AServerAlwaysFailingIsTriedUntil885SecondsThenExhausted) {
  FakeHttpServer server([&](const FakeRequest&) {
    record();
    return FakeResponse{.status = 500, .reason = "Error"};
  });
  ScopedRecordingSink reports;
  start(server);
  coordinator->enqueue_token("token-2");
  // The coordinator's schedule: after attempt k at `now`, it wakes at min(now + delay, 885), or
  // at 900 once `now` has reached 885.
  long now = 0;
  for (std::uint32_t attempt = 1;; ++attempt) {
    ASSERT_TRUE(lines->wait_count("event=retry", attempt)) << attempt;
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Doubling gives attempts at 0, 1, 3, 7, 15, 31, 63 and 127, then every 120 seconds up to 847.
    // The next would fall at 967, so it is pulled in to 885, and the wake after that, at 900,
    // sends nothing.
    const long wake = now >= 885 ? 900 : std::min<long>(now + retry_delay(attempt).count(), 885);
    clock.advance(std::chrono::seconds(wake - now));
    now = wake;
    if (now >= 900) break;
  }
  ASSERT_TRUE(lines->wait_count("event=exhaustion status=exhausted reason=retry_window_elapsed", 1));
  ASSERT_TRUE(wait_reports(reports, 1));
  const auto attempts = seen();
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts.back(), 885);
  for (const long at : attempts) EXPECT_LE(at, 885);
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].message, "handled warning: install_account_convergence.retry_exhausted");
  EXPECT_EQ(reports.events()[0].tags.at("reason"), "retry_window_elapsed");
}

TEST_F(LinkEmailTest, A401EndsTheCycleWithOneReportAndANewTokenStartsAgain) {
  std::atomic<int> calls{0};
  FakeHttpServer server([&](const FakeRequest&) {
    if (++calls == 1) return FakeResponse{.status = 401, .reason = "Unauthorized"};
    return FakeResponse{.status = 200, .reason = "OK", .headers = {{"X-Install-Link-Status", "secondary-account"}}};
  });
  ScopedRecordingSink reports;
  start(server);
  coordinator->enqueue_token("old");
  ASSERT_TRUE(lines->wait_count("status=auth-rejected reason=http_401", 1));
  ASSERT_TRUE(wait_reports(reports, 1));
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].message, "handled warning: install_account_convergence.auth_rejected");
  EXPECT_EQ(reports.events()[0].extras.at("http_status"), "401");
  coordinator->enqueue_token("new");
  // The clock is never advanced in this test, so the new token must go out without waiting for any
  // retry delay.
  ASSERT_TRUE(lines->wait_count("event=success status=secondary-account", 1));
  EXPECT_EQ(server.requests().size(), 2u);
  coordinator->clear_session();
  // Read without polling, so clear_session() must have logged its line by the time it returns.
  EXPECT_EQ(lines->count("status=cleared reason=session_cleared"), 1u);
}

}  // namespace
}  // namespace vellumo::core::logging::link_email
