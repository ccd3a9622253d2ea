// The Blender diagnostics commands over injected facts, the loopback probe against a real
// listener, and the restart command's handling of a pending restart requirement.
#include "src/app/blender/diagnostics_commands.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/async/runtime.h"

namespace vellumo::app {
namespace {

using blender::records::DiagnosticStatus;
using blender::diagnostics::DetectedBlenderVersion;
using blender::diagnostics::LoopbackAttempt;

// The probes answer from the member fields, and some record what they were asked. A test sets the
// fields, runs a command and reads both sides. The defaults describe a machine without Blender: no
// version found, a refused connect, no installs and a scan that gives no answer.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  // The lambdas that read or write fields capture this, so a probe sees a field's value at the
  // time of the call, not when the services were built. The returned services must not outlive the
  // fixture.
  DiagnosticsServices services() {
    DiagnosticsServices services;
    services.detect_version = [this](std::optional<std::string> stored)
        -> boost::asio::awaitable<std::optional<DetectedBlenderVersion>> {
      stored_seen = stored;
      co_return detected;
    };
    services.loopback = [this](std::string host, std::uint16_t port) -> boost::asio::awaitable<LoopbackAttempt> {
      address_seen = host + ":" + std::to_string(port);
      co_return attempt;
    };
    // No test here opens port 9875. The pair only has to come back unchanged in address_seen and
    // in the detail text of the bridge row.
    services.bridge_address = [] { return std::pair{std::string("127.0.0.1"), std::uint16_t{9875}}; };
    services.bridge_connects = [this]() -> boost::asio::awaitable<bool> { co_return connects; };
    services.disk_installs = [this] { return installs; };
    services.scan_lenient = [this]() -> boost::asio::awaitable<std::optional<std::vector<blender::RunningBlender>>> {
      co_return running;
    };
    return services;
  }
  // Runs the report to its end on the runtime. The stored path is a marker that detect_version has
  // to receive as it is.
  blender::records::DiagnosticsReport run() {
    return runtime.block_on(run_blender_diagnostics(std::string("/stored/blender"), services()));
  }

  common::async::Runtime runtime{1};
  std::optional<DetectedBlenderVersion> detected;
  // The fields are timed_out and error. This value is a refusal, {true, nullopt} is a connect that
  // got no answer in time, and a default LoopbackAttempt is a connect that worked.
  LoopbackAttempt attempt{false, std::error_code(ECONNREFUSED, std::generic_category())};
  bool connects = false;
  std::vector<blender::BlenderInstall> installs;
  // Empty optional and empty list differ: nullopt is a scan that gave no answer, an empty vector
  // is a scan that found no process.
  std::optional<std::vector<blender::RunningBlender>> running;
  std::optional<std::string> stored_seen;
  std::string address_seen;
};

TEST_F(DiagnosticsCommands, NothingInstalledAndNothingListening) {
  const auto report = run();
  ASSERT_EQ(report.rows.size(), 3u);
  EXPECT_EQ(report.rows[0].id, "blender_version");
  EXPECT_EQ(report.rows[0].status, DiagnosticStatus::fail);
  EXPECT_EQ(report.rows[1].id, "bridge_running");
  EXPECT_EQ(report.rows[1].status, DiagnosticStatus::fail);
  EXPECT_EQ(report.rows[1].detail, "Nothing listening on 127.0.0.1:9875");
  EXPECT_EQ(report.rows[2].id, "firewall");
  // A refused connect fails the bridge row but passes this one, because a refusal is still an
  // answer from the host. Only silence, as in the time-out test below, points to a firewall.
  EXPECT_EQ(report.rows[2].status, DiagnosticStatus::pass);
  EXPECT_FALSE(report.all_pass);
  // These two show that the command hands the stored path to the version probe and the bridge
  // address to the loopback probe.
  EXPECT_EQ(stored_seen, "/stored/blender");
  EXPECT_EQ(address_seen, "127.0.0.1:9875");
}

TEST_F(DiagnosticsCommands, ASupportedBlenderAndAListeningBridgePassEveryRow) {
  // 4.2 passes here and 4.1.1 fails in the next test, so together the two pin the lowest supported
  // version between them.
  detected = DetectedBlenderVersion{4, 2, "4.2"};
  attempt = LoopbackAttempt{};
  const auto report = run();
  for (const auto& row : report.rows) EXPECT_EQ(row.status, DiagnosticStatus::pass) << row.id;
  EXPECT_TRUE(report.all_pass);
}

TEST_F(DiagnosticsCommands, AnOldBlenderFailsAndATimeOutWarnsTheFirewallRow) {
  detected = DetectedBlenderVersion{4, 1, "4.1.1"};
  // With a time-out the bridge row fails just as for a refusal, while the firewall row moves from
  // pass to warn, not to fail.
  attempt = LoopbackAttempt{true, std::nullopt};
  const auto report = run();
  EXPECT_EQ(report.rows[0].status, DiagnosticStatus::fail);
  // The detail has to carry the full version text. A message built from major and minor alone
  // would say 4.1 and not match.
  EXPECT_NE(report.rows[0].detail.find("4.1.1"), std::string::npos);
  EXPECT_EQ(report.rows[1].status, DiagnosticStatus::fail);
  EXPECT_EQ(report.rows[2].status, DiagnosticStatus::warn);
  EXPECT_FALSE(report.all_pass);
}

TEST_F(DiagnosticsCommands, InventoryListsEachLabelOnce) {
  // Three installs carry two labels, since the first two paths are both 4.2. The two running
  // processes share 4.2 as well, so they have to collapse to one entry.
  installs = {{"/opt/a/blender", blender::MajorMinor{4, 2}}, {"/opt/b/blender", blender::MajorMinor{4, 2}},
              {"/opt/c/blender", blender::MajorMinor{4, 3}}};
  running = std::vector<blender::RunningBlender>{{"/opt/a/blender", blender::MajorMinor{4, 2}, 1, 0},
                                                 {"/opt/b/blender", blender::MajorMinor{4, 2}, 2, 0}};
  connects = true;
  const auto inventory = runtime.block_on(get_blender_diagnostics(services()));
  EXPECT_EQ(inventory.installed, (std::vector<std::string>{"4.2", "4.3"}));
  EXPECT_EQ(inventory.running, std::vector<std::string>{"4.2"});
  EXPECT_TRUE(inventory.connected);
  // The services are built anew below, and the missing scan result must read as an empty running
  // list, not as an error.
  running.reset();  // a scan without answer
  EXPECT_TRUE(runtime.block_on(get_blender_diagnostics(services())).running.empty());
}

TEST(LoopbackConnect, ConnectedThenRefused) {
  common::async::Runtime runtime{1};
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and
  // getsockname reads it back afterwards.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough for the first attempt: the kernel completes the connection into the
  // backlog, and accept is never called.
  ASSERT_EQ(::listen(fd, 4), 0);
  // getsockname takes the buffer size from this variable and writes the real length back, so it
  // must be set before the call.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  auto connected = runtime.block_on(blender::diagnostics::attempt_loopback_connect("127.0.0.1", port));
  EXPECT_FALSE(connected.timed_out);
  EXPECT_FALSE(connected.error);
  ::close(fd);
  // The listener was closed just above, so the same port that accepted a moment ago now has to
  // refuse.
  auto refused = runtime.block_on(blender::diagnostics::attempt_loopback_connect("127.0.0.1", port));
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, std::errc::connection_refused);
}

// ---- The restart command and the pending restart ------------------------------------------------

class RestartCommand : public ::testing::Test {
 protected:
  // The bridge services are process-wide, so each test installs its own. The lambdas capture this,
  // which is why TearDown has to put empty services back before the fixture is destroyed.
  void SetUp() override {
    blender::BridgeProcessServices bridge;
    bridge.restart_required_state = [this] { return state; };
    bridge.clear_restart_required = [this](std::uint64_t generation) { cleared.push_back(generation); };
    blender::set_bridge_process_services(bridge);
  }
  void TearDown() override { blender::set_bridge_process_services({}); }

  // Builds a restart world without real processes. running_blender decides what the strict scan
  // finds; confirmed_saves is inverted into the answer of listener_refused, so false means the
  // listener refuses.
  blender::restart::RestartServices services(bool running_blender, bool confirmed_saves) {
    blender::restart::RestartServices services;
    services.find_blender =
        [](std::optional<std::string>) -> boost::asio::awaitable<std::optional<blender::BlenderInstall>> {
      co_return blender::BlenderInstall{"/opt/blender/blender", blender::MajorMinor{4, 2}};
    };
    services.scan_strict =
        [running_blender]() -> boost::asio::awaitable<std::optional<std::vector<blender::RunningBlender>>> {
      // An empty list, not nullopt: the scan worked and found no Blender.
      if (!running_blender) co_return std::vector<blender::RunningBlender>{};
      co_return std::vector<blender::RunningBlender>{{"/opt/blender/blender", blender::MajorMinor{4, 2}, 7, 0}};
    };
    // Reports any process as gone, so a Blender that was asked to quit looks closed at the first
    // check.
    services.pid_is_alive = [](std::uint32_t) { return blender::PidLiveness::NotRunning; };
    // Returns the pid of each process handed in, so with the scan above that is pid 7.
    services.request_quit = [](const std::vector<blender::RunningBlender>& processes, bool) {
      std::vector<std::uint32_t> pids;
      for (const auto& entry : processes) pids.push_back(entry.pid);
      return pids;
    };
    // An empty expected<void, std::string> means success, so the launch counts as done although
    // nothing is started.
    services.launch = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&)
        -> std::expected<void, std::string> { return {}; };
    services.find_recent_scene = [](std::optional<blender::MajorMinor>, const std::filesystem::path&) {
      return std::optional<std::filesystem::path>();
    };
    // Finishes at once, so waits inside the restart cost the test no real time.
    services.pause = [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> { co_return; };
    services.scene.bridge_endpoint = []() -> boost::asio::awaitable<std::pair<std::string, std::uint16_t>> {
      co_return std::pair{std::string("127.0.0.1"), std::uint16_t{9875}};
    };
    services.scene.listener_refused = [confirmed_saves](std::string, std::uint16_t) -> boost::asio::awaitable<bool> {
      co_return !confirmed_saves;
    };
    return services;
  }
  auto restart(bool running_blender, bool confirmed) {
    return runtime.block_on(restart_blender_command(std::nullopt, confirmed, services(running_blender, false)));
  }

  common::async::Runtime runtime{1};
  // A restart is pending for Blender 4.2 under generation 7. That number is what
  // clear_restart_required must be given.
  blender::RestartRequiredState state{true, 4, 2, 7};
  std::vector<std::uint64_t> cleared;
};

TEST_F(RestartCommand, AStartedBlenderClearsTheGenerationSeenBefore) {
  // No Blender runs, so there is nothing to confirm and the unconfirmed call launches directly.
  auto launched = restart(false, false);
  ASSERT_TRUE(launched && std::holds_alternative<blender::records::RestartLaunched>(*launched));
  EXPECT_EQ(cleared, std::vector<std::uint64_t>{7});
}

TEST_F(RestartCommand, NeedsConfirmationKeepsTheRequirementAndAConfirmedRestartClearsIt) {
  auto asked = restart(true, false);
  ASSERT_TRUE(asked && std::holds_alternative<blender::records::RestartNeedsConfirmation>(*asked));
  // The unconfirmed call only came back with a question and restarted nothing, so the requirement
  // has to stay pending.
  EXPECT_TRUE(cleared.empty());
  auto restarted = restart(true, true);
  ASSERT_TRUE(restarted && std::holds_alternative<blender::records::RestartRestarted>(*restarted));
  // cleared collects over both calls, so a single 7 proves that only the confirmed one cleared it.
  EXPECT_EQ(cleared, std::vector<std::uint64_t>{7});
}

TEST_F(RestartCommand, NothingPendingClearsNothing) {
  // The default state has no restart pending: the launch still succeeds, but no clear call may
  // follow, not even with generation 0.
  state = blender::RestartRequiredState{};
  auto launched = restart(false, false);
  ASSERT_TRUE(launched);
  EXPECT_TRUE(cleared.empty());
}

}  // namespace
}  // namespace vellumo::app
