#include "src/core/auth/kerrowin_listener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "platform/pipe/pipe.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::auth {
namespace {

constexpr std::string_view kRelayKey = "vlm-relay-key-7f3a9c";

std::string unique_endpoint() {
  std::random_device random;
  return "\\\\.\\pipe\\vellumo-kerrowin-listener-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs kerrowin with `endpoint`; when `through_sleeper` is set, from a shell that is itself a
// child of this process (depth 2).
RunResult run_kerrowin(const std::string& endpoint) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execl(KERROWIN_PATH, KERROWIN_PATH, endpoint.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      into.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  };
  std::thread err_reader([&] { drain(err[0], result.err); });
  drain(out[0], result.out);
  err_reader.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    spdlog::set_level(spdlog::level::debug);
    reports_ = std::make_shared<logging::RecordingReportSink>();
    logging::set_handled_report_sink(reports_);
  }
  void TearDown() override {
    logging::set_handled_report_sink(nullptr);
    spdlog::set_default_logger(previous_);
    // No credential text in any captured line.
    EXPECT_EQ(log_->str().find(kRelayKey), std::string::npos) << log_->str();
  }

  std::unique_ptr<KerrowinPipeListener> start(const std::string& endpoint, std::uint32_t supervised_pid,
                                              CredentialProvider provider,
                                              std::shared_ptr<server::ReportThrottle> throttle = nullptr) {
    auto facts = system_process_facts();
    auto listener_facts = current_listener_facts(*facts);
    EXPECT_TRUE(listener_facts);
    ListenerServingState state;
    state.endpoint = endpoint;
    state.listener_facts = *listener_facts;
    state.supervised = ProcessFacts{*facts->start_time(supervised_pid), *facts->session(supervised_pid), supervised_pid};
    state.expected_helper_path = std::filesystem::canonical(KERROWIN_PATH).string();
    state.provider = std::move(provider);
    // Each test paces its own refusals (the process-wide throttle would carry over between tests).
    state.refusal_throttle = throttle ? std::move(throttle) : std::make_shared<server::ReportThrottle>(clock_);
    auto listener = KerrowinPipeListener::start(std::move(state));
    // Wait until the socket exists.
    auto path = platform::pipe::socket_path(endpoint);
    for (int i = 0; i < 500 && !std::filesystem::exists(*path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return listener;
  }

  std::size_t rejection_reports() const {
    std::size_t count = 0;
    for (const auto& event : reports_->events()) count += event.failure == "helper_connection_rejected" ? 1 : 0;
    return count;
  }
  std::size_t log_count(std::string_view text) const {
    const auto log = log_->str();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  common::ManualClock clock_;
  std::shared_ptr<std::ostringstream> log_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<logging::RecordingReportSink> reports_;
};

CredentialProvider key_provider(std::atomic<bool>& live) {
  return [&live]() -> std::expected<std::string, MintError> {
    if (!live) return std::unexpected(MintError{MintError::Kind::NoSession, {}});
    return std::string(kRelayKey);
  };
}

TEST_F(ListenerTest, TheAgentsHelperGetsTheKeyAndOthersGetNothing) {
  std::atomic<bool> live{true};
  const auto endpoint = unique_endpoint();
  // The supervised agent: this test process; kerrowin is its direct child.
  auto listener = start(endpoint, static_cast<std::uint32_t>(::getpid()), key_provider(live));
  auto served = run_kerrowin(endpoint);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, std::string(kRelayKey) + "\n");

  // A revoked key: the caller gets nothing and the broker names mint_no_session.
  live = false;
  auto revoked = run_kerrowin(endpoint);
  EXPECT_EQ(revoked.status, 1);
  EXPECT_EQ(revoked.out, "");
  listener->stop();
  listener->join();
  EXPECT_NE(log_->str().find("[kerrowin] no credential: mint_no_session"), std::string::npos);
  EXPECT_NE(log_->str().find("[kerrowin-listener] helper connection rejected: InvalidBrokerCaller"), std::string::npos);
}

// A stand-in for the supervised agent: a sleeping child, killed and reaped when the test ends.
class SleepingAgent {
 public:
  SleepingAgent() : pid_(::fork()) {
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SleepingAgent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SleepingAgent(const SleepingAgent&) = delete;
  SleepingAgent& operator=(const SleepingAgent&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

TEST_F(ListenerTest, AProcessOutsideTheAgentsAncestryGetsNoLine) {
  std::atomic<bool> live{true};
  // The supervised agent is a sleeping child; kerrowin started by this process is its sibling.
  const SleepingAgent agent;
  const auto endpoint = unique_endpoint();
  auto listener = start(endpoint, agent.pid(), key_provider(live));
  auto refused = run_kerrowin(endpoint);
  listener->stop();
  listener->join();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(log_->str().find("helper connection rejected: InvalidVudodProcessBinding"), std::string::npos) << log_->str();
  bool reported = false;
  for (const auto& event : reports_->events()) {
    if (event.failure == "helper_connection_rejected") reported = true;
  }
  EXPECT_TRUE(reported);
}

TEST_F(ListenerTest, RefusedCallersAreReportedOncePerKindAndPeriod) {
  std::atomic<bool> live{true};
  const SleepingAgent agent;
  const auto endpoint = unique_endpoint();
  auto throttle = std::make_shared<server::ReportThrottle>(clock_);
  auto listener = start(endpoint, agent.pid(), key_provider(live), throttle);
  // Three knocks from outside the agent's ancestry: one warning and one report, the rest debug.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_kerrowin(endpoint).out, "");
  // The next period reports again.
  clock_.advance(server::kReportThrottlePeriod);
  EXPECT_EQ(run_kerrowin(endpoint).out, "");
  listener->stop();
  listener->join();
  EXPECT_EQ(rejection_reports(), 2u);
  EXPECT_EQ(log_count("[warning] [kerrowin-listener] helper connection rejected: InvalidVudodProcessBinding"), 2u) << log_->str();
  EXPECT_EQ(log_count("[debug] [kerrowin-listener] helper connection rejected: InvalidVudodProcessBinding"), 2u) << log_->str();
}

TEST(RefusalThrottleTest, EachKindHasItsOwnPeriod) {
  common::ManualClock clock;
  server::ReportThrottle throttle(clock);
  logging::ScopedRecordingSink reports;
  report_refused_connection(throttle, pipe_error(PipeErrorKind::InvalidPeer));
  report_refused_connection(throttle, pipe_error(PipeErrorKind::InvalidPeer));
  report_refused_connection(throttle, pipe_error(PipeErrorKind::InvalidRequest));
  clock.advance(server::kReportThrottlePeriod - std::chrono::seconds(1));
  report_refused_connection(throttle, pipe_error(PipeErrorKind::InvalidPeer));
  EXPECT_EQ(reports.events().size(), 2u);
  clock.advance(std::chrono::seconds(1));
  report_refused_connection(throttle, pipe_error(PipeErrorKind::InvalidPeer));
  EXPECT_EQ(reports.events().size(), 3u);
}

TEST_F(ListenerTest, ASecondListenerOnTheSameEndpointEndsWithTransportIo) {
  std::atomic<bool> live{true};
  const auto endpoint = unique_endpoint();
  auto first = start(endpoint, static_cast<std::uint32_t>(::getpid()), key_provider(live));
  auto second = start(endpoint, static_cast<std::uint32_t>(::getpid()), key_provider(live));
  second->join();
  EXPECT_NE(log_->str().find("pipe create failed; listener not started: TransportIo"), std::string::npos);
  auto served = run_kerrowin(endpoint);
  EXPECT_EQ(served.out, std::string(kRelayKey) + "\n");
}

TEST_F(ListenerTest, AnInvalidEndpointNeverCreatesAPipe) {
  std::atomic<bool> live{true};
  auto listener = start("\\\\.\\pipe\\other-name", static_cast<std::uint32_t>(::getpid()), key_provider(live));
  listener->join();
  EXPECT_NE(log_->str().find("pipe path invalid; listener not started: InvalidEndpoint"), std::string::npos);
}

}  // namespace
}  // namespace vellumo::core::auth
