// The Blender status commands against the fake extension: the two probes, the link state a
// failed probe records and the diagnosis it leads to, the pending restart, the transition log and
// the scene objects behind the probe.
#include "src/app/blender/status_commands.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/async/runtime.h"
#include "src/core/blender/bridge/bridge_services.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::app {
namespace {

using Fake = tests::fakes::FakeBlenderExtension;
using blender::records::BlenderDiagnosis;
using blender::records::MainThreadState;

// A loopback listener that accepts nothing: connects succeed, every exchange breaks off.
class SilentListener {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back into port_. Nobody
  // calls accept; the kernel itself completes connects into the backlog.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Closes the listening socket: later connects are refused.
  void close() {
    ::close(fd_);
    // With -1 the destructor's second ::close simply fails and cannot hit a descriptor that got
    // the same number since. port_ stays set, so port() is still usable after closing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Runs the status commands against a fake extension on a real loopback port. The connection lives
// for the whole test, so a link state recorded by one status() call is still there for the next.
class BlenderStatusCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge services are process-wide; empty ones keep a pending restart from another test
    // out of this one. TearDown resets them again for the same reason.
    blender::set_bridge_process_services({});
    fake.start();
    // Read after start(), once the fake has its port.
    settings.port = fake.port();
  }
  void TearDown() override {
    blender::set_bridge_process_services({});
    // The runtime goes down before the violations are read and the fake is stopped, so that no
    // work left on it still talks to the fake meanwhile.
    runtime.shutdown();
    auto violations = fake.violations();
    // gtest evaluates the streamed message only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(violations.empty()) << violations.front();
    fake.stop();
  }
  // Takes the services by value, so a test can pass the same object again after changing one of
  // its functions. The settings are read at each call, so point_at_nothing() takes effect from the
  // next one.
  blender::records::BlenderStatus status(blender::BlenderServices services = {}) {
    return runtime.block_on(get_blender_status(connection.get(), settings, std::move(services)));
  }
  // Services whose bridge settings are the fake's endpoint, with the real bridge probe.
  blender::BlenderServices bridge_services() {
    blender::BlenderServices services;
    // The port is copied when the services are built. A later point_at_nothing() does not reach
    // them; they name the earlier port until bridge_services() is called again.
    services.default_bridge_settings = [port = settings.port] {
      blender::BridgeSettings bridge;
      bridge.port = port;
      return bridge;
    };
    services.probe_bridge = [](blender::BridgeSettings bridge) { return blender::probe_bridge(std::move(bridge)); };
    return services;
  }
  // Gets only the settings, not the shared connection, so it can neither use nor change the
  // recorded link state.
  bool connected() { return runtime.block_on(probe_blender_connected(settings)); }
  // Breaks the control channel so that only the plain probe can answer.
  void refuse_health() {
    fake.set_handler("bridge_health", [](const nlohmann::json&) { return Fake::Action::close(); });
  }
  // A port where nothing listens.
  void point_at_nothing() {
    // Binding first yields a port the kernel had free, and closing it makes connects there
    // refused. The fake keeps running on its own port, so its counters stay comparable.
    SilentListener gone;
    gone.close();
    settings.port = gone.port();
  }

  Fake fake;
  blender::BlenderConnection settings;
  std::shared_ptr<blender::SharedBlenderConnection> connection = blender::new_shared_blender_connection(false);
  core::logging::ScopedRecordingSink reports;
  // Declared last and therefore destroyed first, before the connection, settings and fake that its
  // coroutines work with.
  common::async::Runtime runtime{2};
};

TEST_F(BlenderStatusCommands, HealthAnswerGivesConnectedWithItsSnapshot) {
  // A heartbeat 10001 ms old does not cost the connection: the answer stays connected and only the
  // main thread state turns to delayed.
  fake.set_health({{"blender_version", "4.2.1 LTS"}, {"heartbeat_seen", true}, {"heartbeat_age_ms", 10001}});
  const auto answer = status();
  EXPECT_TRUE(answer.connected);
  EXPECT_TRUE(answer.detected);
  EXPECT_EQ(answer.compatible, true);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::connected);
  // Stays empty although the snapshot names 4.2.1. In the tests below this field carries what
  // locate_blender found, and no lookup is injected here.
  EXPECT_EQ(answer.version, std::nullopt);
  ASSERT_TRUE(answer.health.has_value());
  EXPECT_EQ(answer.health->main_thread_state, MainThreadState::delayed);
  EXPECT_EQ(fake.handshakes(), 0);  // the plain probe did not run
  EXPECT_TRUE(connected());
}

TEST_F(BlenderStatusCommands, OldBlenderOrNoManagedHealthFallsBackToThePlainProbe) {
  // The health request is answered, but by a 4.1.0. The snapshot is then left out and one
  // handshake decides, which still gives connected.
  fake.set_health({{"blender_version", "4.1.0"}});
  auto answer = status();
  EXPECT_TRUE(answer.connected);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::connected);
  EXPECT_FALSE(answer.health.has_value());
  EXPECT_EQ(fake.handshakes(), 1);

  // Now the health request breaks off instead of naming an old version. The handshake count runs
  // on from above, so one more plain probe makes it 2.
  refuse_health();
  EXPECT_TRUE(connected());
  EXPECT_EQ(fake.handshakes(), 2);
}

TEST_F(BlenderStatusCommands, HandshakeFailuresNameTheExtensionState) {
  refuse_health();
  struct Case {
    std::optional<std::string> protocol;
    BlenderDiagnosis expected;
    blender::RecordedLinkState recorded;
  };
  // A foreign protocol version means outdated, a handshake without any version means the extension
  // needs a restart. Both rows use the same connection, so the second state has to replace the
  // first.
  for (const Case& c : {Case{"9.0.0", BlenderDiagnosis::extension_outdated, blender::RecordedLinkState::extension_outdated},
                        Case{std::nullopt, BlenderDiagnosis::extension_needs_restart,
                             blender::RecordedLinkState::extension_needs_restart}}) {
    fake.set_handshake_protocol(c.protocol);
    const auto answer = status();
    EXPECT_FALSE(answer.connected);
    EXPECT_EQ(answer.diagnosis, c.expected) << c.protocol.value_or("none");
    // The connection stores the state as a plain number, hence the cast.
    EXPECT_EQ(blender::recorded_link_state(*connection), static_cast<std::uint32_t>(c.recorded));
    EXPECT_EQ(answer.running_version, std::nullopt);
    EXPECT_EQ(answer.port_owner, std::nullopt);
    EXPECT_FALSE(connected());
  }
}

TEST_F(BlenderStatusCommands, UnreachableBridgeAsksTheProcessAndInstallSides) {
  // The port refuses and status() gets empty services, so no side can say anything: the diagnosis
  // is unknown and nothing is detected.
  point_at_nothing();
  // The stand-ins: nothing known.
  auto answer = status();
  EXPECT_FALSE(answer.connected);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::unknown);
  EXPECT_FALSE(answer.detected);
  // A refused connect leaves the recorded state at 0, unlike the handshake failures in the test
  // above, which leave a named one.
  EXPECT_EQ(blender::recorded_link_state(*connection), 0u);

  // An operation of ours in flight in Blender 4242: the liveness check gets that process.
  connection->managed.in_flight_cell->store(blender::kInFlightUnknownOwner + 4242);
  // Starts empty, so the comparison below also proves that the liveness check was called.
  std::optional<blender::BlenderProcessPair> asked;
  blender::BlenderServices services;
  services.check_blender_liveness =
      [&asked](blender::BlenderProcessPair pair) -> boost::asio::awaitable<blender::LivenessResult> {
    asked = pair;
    co_return blender::LivenessResult{BlenderDiagnosis::incompatible_blender_running, std::nullopt, "4.1"};
  };
  services.locate_blender = []() -> boost::asio::awaitable<blender::LocateResult> {
    co_return blender::LocateResult{blender::LocateSource::disk, "/opt/blender-4.1/blender", "4.1", false};
  };
  answer = status(services);
  // The in-flight cell holds kInFlightUnknownOwner + 4242; taking the offset off again gives the
  // process id 4242 for the check.
  EXPECT_EQ(asked, (blender::BlenderProcessPair{4242, 1}));
  EXPECT_FALSE(answer.connected);
  EXPECT_TRUE(answer.detected);
  // version and compatible come from the lookup's result, diagnosis and running_version from the
  // liveness check. Detected is true because an installation was found, although nothing is
  // connected.
  EXPECT_EQ(answer.version, "4.1");
  EXPECT_EQ(answer.compatible, false);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::incompatible_blender_running);
  EXPECT_EQ(answer.running_version, "4.1");
  EXPECT_EQ(answer.port_owner, std::nullopt);
  EXPECT_FALSE(answer.health.has_value());
  EXPECT_FALSE(connected());
}

// The user's usual state: Blender closed. Every probe is refused, and the answer says that
// Blender does not run, with the installation the lookup found.
TEST_F(BlenderStatusCommands, ClosedBlenderAnswersNotRunningAtOnce) {
  // Has to come before bridge_services(), which copies the port. That way the real bridge probe is
  // refused as well.
  point_at_nothing();
  blender::BlenderServices services = bridge_services();
  services.check_blender_liveness = [](blender::BlenderProcessPair) -> boost::asio::awaitable<blender::LivenessResult> {
    co_return blender::LivenessResult{BlenderDiagnosis::not_running, std::nullopt, std::nullopt};
  };
  services.locate_blender = []() -> boost::asio::awaitable<blender::LocateResult> {
    co_return blender::LocateResult{blender::LocateSource::disk, "/opt/blender-4.2/blender", "4.2", true};
  };
  const auto answer = status(services);
  EXPECT_FALSE(answer.connected);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::not_running);
  EXPECT_TRUE(answer.detected);
  EXPECT_EQ(answer.version, "4.2");
  EXPECT_EQ(answer.compatible, true);
  const auto json = core::records::to_json(answer);
  EXPECT_EQ(json["diagnosis"], "not_running") << json.dump();
  EXPECT_EQ(json["connected"], false);
  // operator[] on a const json needs an existing key, so health has to be written as null and not
  // left out.
  EXPECT_TRUE(json["health"].is_null());
}

TEST_F(BlenderStatusCommands, BrokenHandshakeOnAnAcceptingPortIsAPortConflict) {
  // Another program on the port: it accepts and answers something that is not the bridge's.
  refuse_health();
  fake.set_handler("handshake", [](const nlohmann::json&) { return Fake::Action::raw("HTTP/1.1 400 Bad Request\r\n\r\n"); });
  // Records whether the liveness check ran. The first answer must come from the port alone, the
  // second one must ask the processes.
  bool scanned = false;
  blender::BlenderServices services = bridge_services();
  services.check_blender_liveness =
      [&scanned](blender::BlenderProcessPair) -> boost::asio::awaitable<blender::LivenessResult> {
    scanned = true;
    co_return blender::LivenessResult{};
  };
  // Lists a Blender under pid 42. The answer must still be the port conflict, with running_version
  // empty.
  services.list_blender_processes_powershell = []() -> boost::asio::awaitable<std::vector<blender::BlenderProcess>> {
    co_return std::vector<blender::BlenderProcess>{{42, 1, "/opt/blender/blender"}};
  };
  const auto answer = status(services);
  EXPECT_EQ(blender::recorded_link_state(*connection),
            static_cast<std::uint32_t>(blender::RecordedLinkState::port_answers_otherwise));
  EXPECT_FALSE(answer.connected);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::port_conflict);
  EXPECT_EQ(answer.running_version, std::nullopt);
  // The program holding the port is named: here the fake, which listens inside this test.
  EXPECT_EQ(answer.port_owner, "app_blender_test");
  EXPECT_FALSE(scanned);

  // Once nothing answers on the port any more, the recorded state leads to the processes.
  point_at_nothing();
  // Replaces the check that returned a default result, so not_running below can be told apart as
  // its answer.
  services.check_blender_liveness =
      [&scanned](blender::BlenderProcessPair) -> boost::asio::awaitable<blender::LivenessResult> {
    scanned = true;
    co_return blender::LivenessResult{BlenderDiagnosis::not_running, std::nullopt, std::nullopt};
  };
  // The connection still carries port_answers_otherwise from the first call. That record alone
  // must not keep the answer at port_conflict.
  EXPECT_EQ(status(services).diagnosis, BlenderDiagnosis::not_running);
  EXPECT_TRUE(scanned);
}

TEST_F(BlenderStatusCommands, PendingRestartIsClearedOnlyByConnectedOrNotRunning) {
  std::vector<std::uint64_t> cleared;
  blender::BridgeProcessServices services;
  services.restart_required_state = [] { return blender::RestartRequiredState{true, 4, 2, 7}; };
  services.clear_restart_required = [&cleared](std::uint64_t generation) { cleared.push_back(generation); };
  blender::set_bridge_process_services(services);
  // The fake answers its health request here, so the status is connected. The pending restart is
  // then settled: not required any more, and generation 7 is cleared.
  EXPECT_FALSE(status().restart_required);
  EXPECT_EQ(cleared, std::vector<std::uint64_t>{7});

  // Generation 9 differs from the 7 above, so a value taken from the installed services instead of
  // this argument would show.
  const blender::RestartRequiredState marker{true, 4, 2, 9};
  struct Case {
    BlenderDiagnosis diagnosis;
    std::optional<std::string> running;
    bool required;
    std::optional<std::uint64_t> clear;
  };
  // The marker is for 4.2. Not enabled in a running 4.2 keeps the requirement. With 4.3 or an
  // unknown version it is not shown, yet the marker stays. Not running and connected clear
  // generation 9. A port conflict does neither, even with 4.2 running.
  for (const Case& c : {Case{BlenderDiagnosis::extension_not_enabled, "4.2", true, std::nullopt},
                        Case{BlenderDiagnosis::extension_not_enabled, "4.3", false, std::nullopt},
                        Case{BlenderDiagnosis::extension_not_enabled, std::nullopt, false, std::nullopt},
                        Case{BlenderDiagnosis::not_running, std::nullopt, false, 9},
                        Case{BlenderDiagnosis::connected, "4.2", false, 9},
                        Case{BlenderDiagnosis::port_conflict, "4.2", false, std::nullopt}}) {
    const auto decision = restart_required_for(marker, c.diagnosis, c.running);
    EXPECT_EQ(decision.required, c.required);
    EXPECT_EQ(decision.clear_generation, c.clear);
  }
  // Connected would clear a marker, but with none pending there is no generation to name.
  EXPECT_FALSE(restart_required_for(blender::RestartRequiredState{}, BlenderDiagnosis::connected, "4.2")
                   .clear_generation.has_value());
}

TEST(BlenderStatusTracker, ReportsOnlyChangesWithTheSecondsSinceThePrevious) {
  BlenderStatusTracker tracker;
  const common::MonotonicTime start{};
  // The first observation is a transition even without a predecessor, so it is reported with
  // previous empty.
  auto first = tracker.observe_status_transition(BlenderDiagnosis::not_running, start + std::chrono::seconds(3));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->previous, std::nullopt);
  EXPECT_FALSE(tracker.observe_status_transition(BlenderDiagnosis::not_running, start + std::chrono::seconds(5)));
  auto second = tracker.observe_status_transition(BlenderDiagnosis::connected, start + std::chrono::milliseconds(15900));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->previous, BlenderDiagnosis::not_running);
  // Counted from the last change at 3 s: 15.9 - 3 = 12.9, cut to 12. Had the repeated status at 5
  // s restarted the count, the result would be 10.
  EXPECT_EQ(second->seconds, 12u);
}

TEST_F(BlenderStatusCommands, SceneObjectsGoThroughTheConnectionOnlyWhenTheProbePasses) {
  // Hides the fixture's connection, which was made without settings. This one is given the fake's
  // port, so the command can reach it.
  auto connection = std::make_shared<blender::SharedBlenderConnection>(false, settings);
  blender::records::BlenderCommand command{"get_scene_graph", {{"max_objects", 0}}};
  auto answer = runtime.block_on(get_blender_scene_objects(*connection, settings, command));
  EXPECT_EQ(answer["connected"], true);
  EXPECT_EQ(answer["response"]["status"], "success");
  EXPECT_EQ(answer["response"]["result"]["executed"], "get_scene_graph");
  EXPECT_EQ(fake.count("get_scene_graph"), 1);

  // The settings must change before the next connection is built from them.
  point_at_nothing();
  auto elsewhere = std::make_shared<blender::SharedBlenderConnection>(false, settings);
  answer = runtime.block_on(get_blender_scene_objects(*elsewhere, settings, command));
  // The exact text pins that response is present as null when the probe fails.
  EXPECT_EQ(answer.dump(), R"({"connected":false,"response":null})");
  // Still 1 from the first half: the second call sent no scene command to the fake.
  EXPECT_EQ(fake.count("get_scene_graph"), 1);
}

}  // namespace
}  // namespace vellumo::app
