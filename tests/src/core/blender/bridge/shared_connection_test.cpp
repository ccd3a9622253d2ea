// The shared link against the fake extension: the admission gate, the kept stream, the busy
// answer and its contention episode, failure answers and the labels.
#include "src/core/blender/bridge/shared_connection.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/async/runtime.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::core::blender {
namespace {

using Fake = tests::fakes::FakeBlenderExtension;
using FakeJson = nlohmann::json;

BlenderCommand command_of(std::string type) { return BlenderCommand{std::move(type), records::Value::object()}; }

// Advances the manual clock in small steps until the answer is there.
template <typename T>
T drive(std::future<T>& answer, common::ManualClock& clock, std::chrono::nanoseconds step) {
  for (int i = 0; i < 20000; ++i) {
    if (answer.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return answer.get();
    clock.advance(step);
  }
  ADD_FAILURE() << "no answer";
  return answer.get();
}

class SharedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.start();
    settings.port = fake.port();
  }
  void TearDown() override {
    auto violations = fake.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    runtime.shutdown();
    fake.stop();
  }
  SharedConnection make(bool managed, const common::Clock& clock = common::system_clock()) {
    return std::make_shared<SharedBlenderConnection>(managed, settings, clock);
  }
  BlenderResponse execute(SharedBlenderConnection& connection, BlenderCommand command) {
    return runtime.block_on(execute_blender_command(connection, std::move(command)));
  }

  Fake fake;
  BlenderConnection settings;
  logging::ScopedRecordingSink reports;
  common::async::Runtime runtime{3};
};

TEST_F(SharedLink, TwoCommandsShareOneOrdinaryLinkAndOneHandshake) {
  auto connection = make(true);
  for (int i = 0; i < 2; ++i) {
    auto reply = execute(*connection, command_of("get_scene_info"));
    EXPECT_EQ(reply.status, "success");
  }
  EXPECT_EQ(fake.handshakes(), 1);
  EXPECT_EQ(fake.count("get_scene_info"), 2);
  EXPECT_EQ(fake.count("bridge_health"), 2);  // the gate looks once per command
  EXPECT_TRUE(connection->kept_stream != nullptr);
  EXPECT_EQ(connection->managed.pinned_instance, fake.instance());
  EXPECT_EQ(connection->managed.owner_pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(SharedLink, StaleKeptStreamAfterARestartGivesAFreshLink) {
  auto connection = make(false);
  ASSERT_EQ(execute(*connection, command_of("get_scene_info")).status, "success");
  const std::uint16_t port = fake.port();
  fake.stop();
  Fake restarted;
  restarted.start(port);
  auto reply = execute(*connection, command_of("execute_code"));
  EXPECT_EQ(reply.status, "success");
  EXPECT_EQ(restarted.count("execute_code"), 1);
  EXPECT_EQ(restarted.handshakes(), 1);
  restarted.stop();
  fake.start();  // for the tear-down's checks
}

TEST_F(SharedLink, NewExtensionInstanceWithNothingOwnedIsPinnedAtOnce) {
  // The extension reloads inside the same Blender (same process), or its health names no process.
  const std::vector<std::pair<const char*, FakeJson>> restarts = {
      {"same process", FakeJson::object()}, {"health without process_id", {{"process_id", nullptr}}}};
  for (const auto& [name, health] : restarts) {
    SCOPED_TRACE(name);
    // Long enough that waiting it out would show; the pinning needs none of it.
    settings.operation_deadline_secs = 30;
    auto connection = make(true);
    ASSERT_EQ(execute(*connection, command_of("get_scene_info")).status, "success");
    ASSERT_EQ(connection->managed.pinned_instance, fake.instance());
    const std::uint16_t port = fake.port();
    fake.stop();
    Fake reloaded;
    reloaded.set_health(health);
    reloaded.start(port);
    ASSERT_NE(reloaded.instance(), fake.instance());
    const auto started = std::chrono::steady_clock::now();
    auto reply = execute(*connection, command_of("get_scene_info"));
    EXPECT_EQ(reply.status, "success") << reply.message.value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(connection->managed.pinned_instance, reloaded.instance());
    EXPECT_EQ(reloaded.count("get_scene_info"), 1);
    if (health.contains("process_id")) {
      EXPECT_FALSE(connection->managed.owner_pid.has_value());
    } else {
      EXPECT_EQ(connection->managed.owner_pid, static_cast<std::uint32_t>(::getpid()));
    }
    reloaded.stop();
    fake.start(port);
  }
  for (const auto& event : reports.events()) EXPECT_NE(event.failure, "managed_owner_unobservable");
}

TEST_F(SharedLink, ControlAndBridgeLinksToAnotherUsersListenerSendNothing) {
  settings.peer_owner = [](int) -> std::optional<uid_t> { return 65534; };
  settings.operation_deadline_secs = 2;
  auto connection = make(true);
  auto reply = execute(*connection, command_of("get_scene_info"));
  EXPECT_EQ(reply.status, "error");
  EXPECT_EQ(fake.count("bridge_health"), 0);
  EXPECT_EQ(fake.handshakes(), 0);
  EXPECT_EQ(fake.count("get_scene_info"), 0);
  ManagedTransportConfig config;
  config.settings = settings;
  DeliveryProgress progress;
  auto health = runtime.block_on(managed_health_exchange(config, progress, nullptr, std::nullopt));
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error().kind, ManagedControlErrorKind::Connect);
  EXPECT_EQ(fake.count("bridge_health"), 0);
}

TEST_F(SharedLink, GateRefusesWhileTheExtensionRunsManagedOperations) {
  fake.set_health({{"active_count", 2}});
  auto connection = make(true);
  auto reply = execute(*connection, command_of("execute_code"));
  EXPECT_EQ(reply.status, "error");
  EXPECT_EQ(reply.message, "managed_operation_busy");
  EXPECT_EQ(*reply.result, records::Value::parse(
                               R"({"managed":true,"code":"managed_operation_busy","delivery":"not_submitted"})"));
  EXPECT_EQ(fake.count("execute_code"), 0);
}

TEST_F(SharedLink, ExtensionWithoutManagedOperationsIsAdmittedAtOnce) {
  fake.set_health({{"capabilities", FakeJson::array()}});
  fake.set_handler("handshake", [](const FakeJson&) {
    return Fake::Action::reply({{"status", "success"}, {"result", {{"protocol", "1.0.0"}}}});
  });
  auto connection = make(true);
  EXPECT_EQ(execute(*connection, command_of("get_scene_info")).status, "success");
  EXPECT_EQ(fake.count("get_scene_info"), 1);
}

// Nothing listens on the bridge port and nothing of ours is owned: the gate admits at once and
// the command's own connect answers. Unless a launch is in progress that answer comes at once,
// naming what the status diagnosis says to do (no Blender, Blender open without our extension
// listening, a Blender too old); while a launch is in progress (it opens the port a little later)
// the refused port is retried within the budget, the probe asked again before each retry.
TEST_F(SharedLink, ARefusedPortIsRetriedOnlyWhileALaunchIsInProgress) {
  using D = records::BlenderDiagnosis;
  auto verdict = [](bool launching, D diagnosis, const char* version) {
    RefusedPortVerdict made;
    made.launch_in_progress = launching;
    made.diagnosis = diagnosis;
    if (version != nullptr) made.running_version = version;
    return made;
  };
  struct Case {
    const char* name;
    RefusedPortVerdict verdict;
    std::string answer_end;  // empty: retried until the budget ends
  };
  const std::vector<Case> cases = {
      {"no Blender process", verdict(false, D::not_running, nullptr), ". Start Blender 4.2+ with the vellumo extension enabled."},
      {"Blender open without the extension listening", verdict(false, D::extension_not_enabled, "4.2"),
       ". Blender is running, but the vellumo extension is not listening (extension_not_enabled): enable the vellumo "
       "extension in Blender's preferences, or restart Blender."},
      {"a Blender too old", verdict(false, D::incompatible_blender_running, "3.4"),
       ". The running Blender 3.4 is older than 4.2 (incompatible_blender_running): start Blender 4.2+ with the "
       "vellumo extension enabled."},
      {"the scan could not tell", verdict(false, D::unknown, nullptr),
       ". Start Blender 4.2+ with the vellumo extension enabled."},
      {"a launch in progress", verdict(true, D::extension_not_enabled, nullptr), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.sink().clear();
    common::ManualClock clock;
    settings.port = tests::fakes::unused_loopback_port();
    settings.operation_deadline_secs = 3;
    settings.launch_window_secs = 77;
    auto connection = make(true, clock);
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto windows = std::make_shared<std::atomic<std::int64_t>>(0);
    connection->refused_port = [asked, windows,
                                verdict = c.verdict](std::chrono::seconds window) -> asio::awaitable<RefusedPortVerdict> {
      ++*asked;
      *windows = window.count();
      co_return verdict;
    };
    const bool retried = c.answer_end.empty();
    auto answer = runtime.spawn_future(execute_blender_command(*connection, command_of("get_scene_info")));
    // No time passes on the clock: only an answer that waits for nothing is ready.
    const bool at_once = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_EQ(at_once, !retried);
    auto reply = at_once ? answer.get() : drive(answer, clock, std::chrono::milliseconds(50));
    EXPECT_EQ(reply.status, "error");
    ASSERT_TRUE(reply.message.has_value());
    const std::string& message = *reply.message;
    EXPECT_EQ(*windows, 77) << "the settings' launch window";
    if (!retried) {
      EXPECT_TRUE(message.starts_with("Cannot reach Blender at 127.0.0.1:")) << message;
      EXPECT_TRUE(message.ends_with(c.answer_end)) << message;
      EXPECT_EQ(*asked, 1);
    } else {
      EXPECT_TRUE(message.starts_with("Cannot reach Blender at 127.0.0.1:") ||
                  message.starts_with("Blender bridge retry budget exhausted after"))
          << message;
      EXPECT_GT(*asked, 2) << "retried while the launch is in progress";
    }
    for (const auto& event : reports.events()) EXPECT_NE(event.failure, "managed_owner_unobservable");
  }
}

// Only the advice to start Blender is replaced, and only when the diagnosis says more: a port
// held by another user's listener, or a text of another shape, is kept as it is.
TEST(RefusedPortText, TheDiagnosisReplacesOnlyTheAdviceToStartBlender) {
  using D = records::BlenderDiagnosis;
  const std::string refused =
      "Cannot reach Blender at 127.0.0.1:9875: Connection refused (os error 111). Start Blender 4.2+ with the vellumo "
      "extension enabled.";
  const std::string stranger =
      "Cannot reach Blender at 127.0.0.1:9875: the listener there belongs to another user. Start Blender 4.2+ with "
      "the vellumo extension enabled.";
  const RefusedPortVerdict not_enabled{false, D::extension_not_enabled, "4.2"};
  const RefusedPortVerdict too_old{false, D::incompatible_blender_running, std::nullopt};
  const RefusedPortVerdict launching{true, D::extension_not_enabled, std::nullopt};
  const RefusedPortVerdict busy{false, D::busy_status_unavailable, std::nullopt};
  struct Case {
    std::string message;
    RefusedPortVerdict verdict;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {refused, not_enabled,
       "Cannot reach Blender at 127.0.0.1:9875: Connection refused (os error 111). Blender is running, but the vellumo "
       "extension is not listening (extension_not_enabled): enable the vellumo extension in Blender's preferences, or "
       "restart Blender."},
      {refused, too_old,
       "Cannot reach Blender at 127.0.0.1:9875: Connection refused (os error 111). The running Blender is older than "
       "4.2 (incompatible_blender_running): start Blender 4.2+ with the vellumo extension enabled."},
      {refused, launching, refused},
      {refused, busy, refused},
      {stranger, not_enabled, stranger},
      {"Connection to Blender at 127.0.0.1:9875 timed out after 5s", not_enabled,
       "Connection to Blender at 127.0.0.1:9875 timed out after 5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_port_text(c.message, c.verdict), c.expected) << c.message;
  EXPECT_TRUE(is_refused_port_text(refused));
  EXPECT_FALSE(is_refused_port_text(" Cannot reach Blender at 127.0.0.1:9875"));
}

TEST_F(SharedLink, ExecuteCodeReadTimeOutIsSubmittedAndSentOnce) {
  common::ManualClock clock;
  fake.set_handler("execute_code", [](const FakeJson&) { return Fake::Action::silent(); });
  auto connection = make(false, clock);
  auto answer = runtime.spawn_future(execute_blender_command(*connection, command_of("execute_code")));
  ASSERT_TRUE(fake.wait_for("execute_code", 1));
  auto reply = drive(answer, clock, std::chrono::seconds(1));
  EXPECT_EQ(fake.count("execute_code"), 1);
  EXPECT_EQ(reply.status, "error");
  ASSERT_TRUE(reply.result.has_value());
  EXPECT_EQ((*reply.result)["delivery"], "submitted");
  EXPECT_EQ((*reply.result)["code"], "blender_delivery_uncertain");
  // The read limit and the budget end at the same instant here; either names the read phase,
  // and the budget's text names the silent reply with its limit.
  EXPECT_TRUE((reply.message->starts_with("Blender bridge retry budget exhausted after") &&
               reply.message->ends_with(": Blender response timed out (limit 120s)")) ||
              *reply.message == "Blender response timed out after 120s")
      << *reply.message;
}

TEST_F(SharedLink, SilentPeersAnswerNamesTheUnansweredStepInWholeMilliseconds) {
  struct Case {
    const char* name;
    const char* silent_command;
    std::uint64_t budget_secs;  // below the reply limit of 120 s, the budget ends first
    std::string answer_end;
  };
  const std::string handshake_cause = "the Blender extension accepted the connection but never answered the handshake";
  const std::vector<Case> cases = {
      {"handshake never answered, budget first", "handshake", 60, ": " + handshake_cause + " (limit 120s)"},
      // A handshake time-out is retried; the budget's text keeps the cause.
      {"handshake never answered, retried until the budget ends", "handshake", 300,
       ": " + handshake_cause + " (limit 120s)"},
      {"reply never sent, budget first", "get_scene_info", 60, ": Blender response timed out (limit 120s)"},
      // A read-only command whose reply timed out is retried too.
      {"reply never sent, retried until the budget ends", "get_scene_info", 300,
       ": Blender response timed out (limit 120s)"},
  };
  const std::string prefix = "Blender bridge retry budget exhausted after ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ManualClock clock;
    fake.set_handler(c.silent_command, [](const FakeJson&) { return Fake::Action::silent(); });
    settings.operation_deadline_secs = c.budget_secs;
    auto connection = make(false, clock);
    const int seen = fake.count(c.silent_command);
    auto answer = runtime.spawn_future(execute_blender_command(*connection, command_of("get_scene_info")));
    ASSERT_TRUE(fake.wait_for(c.silent_command, seen + 1));
    // A step of 1.0001 s leaves sub-millisecond time that the text must not show.
    auto reply = drive(answer, clock, std::chrono::milliseconds(1000) + std::chrono::microseconds(100));
    fake.set_handler(c.silent_command, nullptr);
    ASSERT_TRUE(reply.message.has_value());
    const std::string& message = *reply.message;
    ASSERT_TRUE(message.ends_with(c.answer_end)) << message;
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    const std::string duration = message.substr(prefix.size(), message.size() - prefix.size() - c.answer_end.size());
    ASSERT_TRUE(duration.ends_with("s") && !duration.ends_with("ms")) << duration;
    const auto dot = duration.find('.');
    EXPECT_LE(dot == std::string::npos ? 0 : duration.size() - dot - 2, 3u) << duration;
  }
}

// On the kept stream the budget and the reply limit bound the same wait: whichever ends first
// names the answer, and the command is sent once.
TEST_F(SharedLink, KeptStreamSilentReplyEndsAtTheEarlierOfBudgetAndReplyLimit) {
  struct Case {
    const char* name;
    const char* command;
    std::uint64_t budget_secs;
    std::string message_start;
    std::string message_end;
  };
  const std::vector<Case> cases = {
      {"budget first", "get_scene_info", 60, "Blender bridge retry budget exhausted after ",
       ": Blender response timed out (limit 120s)"},
      {"reply limit first, not retried", "execute_code", 300, "Blender response timed out after 120s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ManualClock clock;
    fake.set_handler(c.command, nullptr);
    settings.operation_deadline_secs = c.budget_secs;
    auto connection = make(false, clock);
    const int seen = fake.count(c.command);
    auto first = runtime.spawn_future(execute_blender_command(*connection, command_of(c.command)));
    ASSERT_EQ(drive(first, clock, std::chrono::milliseconds(1)).status, "success");
    ASSERT_TRUE(connection->kept_stream);
    fake.set_handler(c.command, [](const FakeJson&) { return Fake::Action::silent(); });
    auto answer = runtime.spawn_future(execute_blender_command(*connection, command_of(c.command)));
    ASSERT_TRUE(fake.wait_for(c.command, seen + 2));
    auto reply = drive(answer, clock, std::chrono::seconds(1));
    fake.set_handler(c.command, nullptr);
    EXPECT_EQ(fake.count(c.command), seen + 2);
    ASSERT_TRUE(reply.message.has_value());
    EXPECT_TRUE(reply.message->starts_with(c.message_start)) << *reply.message;
    EXPECT_TRUE(reply.message->ends_with(c.message_end)) << *reply.message;
    ASSERT_TRUE(reply.result.has_value());
    EXPECT_EQ((*reply.result)["delivery"], "submitted");
  }
}

TEST_F(SharedLink, BusyAnswerAfterTheLockWaitOneEpisodeOneReportOneSettlement) {
  common::ManualClock clock;
  auto connection = make(false, clock);
  // A slow command holds the link.
  std::promise<void> release;
  auto released = release.get_future().share();
  fake.set_handler("get_scene_info", [released](const FakeJson&) {
    released.wait();
    return Fake::Action::reply({{"status", "success"}});
  });
  auto holder = runtime.spawn_future(execute_blender_command(*connection, command_of("get_scene_info")));
  ASSERT_TRUE(fake.wait_for("get_scene_info", 1));
  for (int i = 0; i < 2; ++i) {
    auto waiting = runtime.spawn_future(execute_blender_command(*connection, command_of("get_scene_info")));
    while (connection->lock.is_locked() && waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      clock.advance(std::chrono::milliseconds(50));
    }
    auto busy = waiting.get();
    EXPECT_EQ(busy.message, "Blender bridge is busy with another command; retry after it finishes");
  }
  int busy_reports = 0;
  for (const auto& event : reports.events()) busy_reports += event.failure == "bridge_busy";
  EXPECT_EQ(busy_reports, 1);
  release.set_value();
  EXPECT_EQ(holder.get().status, "success");
  EXPECT_FALSE(connection->contention.clear_on_release());  // settled by the holder's release
}

TEST(BridgeFailures, KindsLabelsAndDetailByTable) {
  struct Case {
    std::string message;
    DeliveryPhase phase;
    std::string kind;
    std::optional<std::string> delivery;
  };
  const std::vector<Case> cases = {
      {"Cannot reach Blender at 127.0.0.1:9875: Connection refused (os error 111). Start …", DeliveryPhase::connect,
       "unreachable", std::nullopt},
      {"Blender response timed out after 120s", DeliveryPhase::read, "timeout", "submitted"},
      {"Blender bridge retry budget exhausted after 120.004s (timed out)", DeliveryPhase::write,
       "retry_budget_exhausted", "possibly_submitted"},
      {"Blender extension Handshake Failed: x", DeliveryPhase::handshake, "handshake_failed", std::nullopt},
      {"did not report its protocol version", DeliveryPhase::handshake, "extension_stale", std::nullopt},
      {"Failed to parse Blender response: x", DeliveryPhase::read, "parse_failed", "submitted"},
      {"Connection closed by Blender before response", DeliveryPhase::read, "connection_closed", "submitted"},
      {"something else", DeliveryPhase::serialize, "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    logging::ScopedRecordingSink reports;
    BlenderBridgeError error = BlenderBridgeError::other(c.message, c.phase);
    auto reply = bridge_failure_kind(command_of("execute_code"), error);
    EXPECT_EQ(reply.message, c.message);
    ASSERT_EQ(reports.events().size(), 1u);
    EXPECT_EQ(reports.events()[0].failure, c.kind);
    const bool warning = c.kind == "unreachable" || c.kind == "extension_stale";
    EXPECT_EQ(reports.events()[0].level, warning ? logging::ReportLevel::warning : logging::ReportLevel::error);
    if (c.delivery) {
      ASSERT_TRUE(reply.result.has_value());
      EXPECT_EQ(*reply.result, records::Value::parse(R"({"code":"blender_delivery_uncertain","delivery":")" +
                                                     *c.delivery + R"(","outcome":"unknown"})"));
    } else {
      EXPECT_FALSE(reply.result.has_value());
    }
  }
  EXPECT_EQ(command_type_label("plugin_call"), "plugin_call");
  EXPECT_EQ(command_type_label("rm -rf"), "other");
  BlenderBridgeError timed = BlenderBridgeError::other("x", DeliveryPhase::read);
  timed.elapsed = std::chrono::seconds(5);
  timed.read_timeout_s = 120;
  EXPECT_EQ(bridge_failure_detail(timed, command_of("get_scene_info")).dump(),
            R"({"delivery_phase":"read","command_type":"get_scene_info","delivery":"submitted","io_error_kind":"other","elapsed_bucket":"5_15s","read_timeout_s":120})");
}

TEST(BridgeFailures, RetryRuleKeepsSceneChangesFromRunningTwice) {
  BlenderBridgeError read_reset = BlenderBridgeError::other("Failed to read response: Connection reset by peer (os error 104)",
                                                            DeliveryPhase::read);
  EXPECT_FALSE(is_retryable_bridge_failure(command_of("execute_code"), read_reset));
  EXPECT_TRUE(is_retryable_bridge_failure(command_of("get_scene_info"), read_reset));
  BlenderBridgeError refused = BlenderBridgeError::other("Cannot reach Blender: Connection refused", DeliveryPhase::connect);
  EXPECT_TRUE(is_retryable_bridge_failure(command_of("execute_code"), refused));
  EXPECT_FALSE(is_retryable_bridge_failure(command_of("get_scene_info"),
                                           BlenderBridgeError::other("protocol mismatch", DeliveryPhase::handshake)));
}

TEST(ManagedTickets, OnlyTheCanonicalFormPasses) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(parse_reservation_token(uuid + ":5").has_value());
  for (const std::string& bad : {uuid + ":0", uuid + ":+5", uuid + ":05", std::string("0F8FAD5B-D9CB-469F-A165-70867728950E:5"),
                                 std::string("0f8fad5bd9cb469fa16570867728950e:5"), uuid, uuid + ":",
                                 uuid + ":18446744073709551616", uuid + ":" + std::string(170, '1')}) {
    EXPECT_FALSE(parse_reservation_token(bad).has_value()) << bad;
  }
}

TEST(ManagedAdmission, ExitedInstancesKeepTheLastSixteenAndTheCellNamesTheOwner) {
  SharedBlenderConnection connection(true);
  for (int i = 0; i < 17; ++i) {
    connection.managed.pinned_instance = std::to_string(i);
    forget_owner(connection.managed);
  }
  ASSERT_EQ(connection.managed.exited_instances.size(), 16u);
  EXPECT_EQ(connection.managed.exited_instances.front(), "1");
  connection.managed.owned.state = OwnedOperation::State::Ticketed;
  connection.managed.owned.ticket = ManagedTicket{"x", 1};
  connection.managed.owned.submitted = true;
  update_shared_bridge_state(connection);
  EXPECT_EQ(connection.managed.in_flight_cell->load(), kInFlightUnknownOwner);
  EXPECT_FALSE(bridge_process_id(connection).has_value());
  connection.managed.owner_pid = 4242;
  update_shared_bridge_state(connection);
  EXPECT_EQ(bridge_process_id(connection), 4242u);
}

TEST(ManagedAdmission, LivenessProbeIsCachedForFiveSeconds) {
  common::ManualClock clock;
  SharedBlenderConnection connection(true, BlenderConnection{}, clock);
  int probes = 0;
  connection.pid_is_alive = [&](std::uint32_t) {
    ++probes;
    return OwnerLiveness::Alive;
  };
  connection.managed.owner_pid = 77;
  EXPECT_EQ(owner_liveness(connection), OwnerLiveness::Alive);
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(owner_liveness(connection), OwnerLiveness::Alive);
  EXPECT_EQ(probes, 1);
  clock.advance(std::chrono::seconds(1));
  owner_liveness(connection);
  EXPECT_EQ(probes, 2);
}

TEST(ManagedAdmission, SameRefusalIsNotedOnceUntilASuccessClearsIt) {
  ManagedAdmissionState state;
  EXPECT_TRUE(note_managed_refusal(state, "managed_operation_busy", OwnerLiveness::Unknown));
  EXPECT_FALSE(note_managed_refusal(state, "managed_operation_busy", OwnerLiveness::Unknown));
  EXPECT_TRUE(note_managed_refusal(state, "managed_operation_busy", OwnerLiveness::Alive));
  state.last_refusal.reset();
  EXPECT_TRUE(note_managed_refusal(state, "managed_operation_busy", OwnerLiveness::Alive));
  auto busy = managed_busy_json(state, "managed_operation_busy");
  EXPECT_FALSE(busy["result"].contains("outcome"));
  auto refused = managed_refusal_json(state, "managed_owner_unobservable", OwnerLiveness::Exited);
  EXPECT_EQ(refused["result"]["owner_liveness"], "exited");
  EXPECT_EQ(refused["result"]["outcome"], "unknown");
}

}  // namespace
}  // namespace vellumo::core::blender
