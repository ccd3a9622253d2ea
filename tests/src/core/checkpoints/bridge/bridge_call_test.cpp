// The classified checkpoint bridge call over a fake extension: the single resend after a stale
// reused stream, the delivery classes and the delivery report.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "src/core/checkpoints/bridge/scene_requests.h"
#include "tests/fakes/loopback/loopback_socket.h"
#include "tests/src/core/checkpoints/bridge/test_support.h"

namespace vellumo::core::checkpoints::bridge {
namespace {

using Fake = tests::fakes::FakeBlenderExtension;
using FakeJson = nlohmann::json;
using testing::BridgeFixture;
using testing::LogLines;
using testing::reports_named;

// A handler that closes the connection for its first `closes` commands, then answers.
Fake::Handler closing_then(int closes, FakeJson result, std::shared_ptr<std::atomic<int>> seen) {
  // fetch_add returns the count before this command: with closes = 1 the first command sees 0 and
  // is cut off, the second sees 1 and is answered. The counter is shared, so copies of the handler
  // keep counting together.
  return [closes, result, seen](const FakeJson&) {
    if (seen->fetch_add(1) < closes) return Fake::Action::close();
    return Fake::Action::reply({{"status", "success"}, {"result", result}});
  };
}

// Adds nothing of its own: the runtime, the fake extension, the connection, its settings, the
// collected reports and call() are inherited from the fixture.
class CheckpointBridgeCall : public BridgeFixture {};

// A query changes nothing in Blender, so sending it twice is harmless; that is what allows the
// resend here and not for a save.
TEST_F(CheckpointBridgeCall, StreamResetOnGetInfoWarnsAndResendsOnceOnAFreshLink) {
  LogLines log;
  DeliveryClass delivery_class = DeliveryClass::other;
  ASSERT_TRUE(call("get_scene_info", delivery_class));  // leaves a kept stream
  ASSERT_TRUE(connection->kept_stream);
  auto seen = std::make_shared<std::atomic<int>>(0);
  fake.set_handler("get_blender_info", closing_then(1, {{"blend_filepath", "/s/a.blend"}}, seen));

  auto info = runtime.block_on(bridge_get_info(*connection));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->filepath, "/s/a.blend");
  EXPECT_EQ(fake.count("get_blender_info"), 2);
  // One connection was opened by the first call and one by the resend.
  EXPECT_EQ(fake.connections(), 2);
  EXPECT_EQ(log.count_starting("[checkpoints] dropping stale Blender stream: "), 1);
  EXPECT_TRUE(reports_named(reports, "delivery_uncertain").empty());
  EXPECT_TRUE(connection->kept_stream);  // the fresh link is kept
}

// A connection that closes after the command was written cannot tell whether the save ran. Sending
// it again could save twice, so the call fails as uncertain and leaves one report behind.
TEST_F(CheckpointBridgeCall, StreamResetOnSaveIsUncertainReportedOnceAndNeverResent) {
  LogLines log;
  DeliveryClass delivery_class = DeliveryClass::other;
  ASSERT_TRUE(call("get_scene_info", delivery_class));
  auto seen = std::make_shared<std::atomic<int>>(0);
  fake.set_handler("save_mainfile", closing_then(1, FakeJson::object(), seen));

  auto saved = call("save_mainfile", delivery_class);
  ASSERT_FALSE(saved);
  EXPECT_EQ(delivery_class, DeliveryClass::uncertain);
  EXPECT_EQ(fake.count("save_mainfile"), 1);
  // The stale-stream message belongs to the resend path, which a save must not enter.
  EXPECT_EQ(log.count_starting("[checkpoints] dropping stale Blender stream"), 0);
  EXPECT_EQ(log.count_starting("[checkpoints-bridge] delivery_uncertain command=save_mainfile phase=submitted"), 1);
  auto uncertain = reports_named(reports, "delivery_uncertain");
  ASSERT_EQ(uncertain.size(), 1u);
  EXPECT_EQ(uncertain[0].area, "checkpoints_bridge");
  EXPECT_EQ(uncertain[0].extras.at("delivery"), "submitted");
  EXPECT_EQ(uncertain[0].extras.at("delivery_phase"), "read");
  EXPECT_EQ(uncertain[0].extras.at("command_type"), "save_mainfile");
  // The broken stream must not be kept, or the next call would write into it.
  EXPECT_FALSE(connection->kept_stream);

  // The next call connects afresh and succeeds.
  ASSERT_TRUE(runtime.block_on(save_scene_via_bridge(*connection)));
  // The uncertain attempt plus this one. The handler has used up its single close, so it answers
  // now.
  EXPECT_EQ(fake.count("save_mainfile"), 2);
}

TEST_F(CheckpointBridgeCall, SecondStaleFailureOnTheFreshLinkIsReturnedWithoutAThirdSend) {
  DeliveryClass delivery_class = DeliveryClass::other;
  ASSERT_TRUE(call("get_scene_info", delivery_class));
  auto seen = std::make_shared<std::atomic<int>>(0);
  // Five closes are more than the call may use up, so the count of two below comes from the limit
  // on resending and not from the handler starting to answer.
  fake.set_handler("get_blender_info", closing_then(5, FakeJson::object(), seen));
  // The class variable is not passed to this call, so its failure has no way to change it.
  auto info = runtime.block_on(bridge_get_info(*connection));
  ASSERT_FALSE(info);
  EXPECT_EQ(fake.count("get_blender_info"), 2);
  EXPECT_EQ(delivery_class, DeliveryClass::other);  // the first call's class is untouched
  EXPECT_FALSE(connection->kept_stream);
}

// Here the stream dies between two calls rather than during one. The probe finds it closed before
// a byte of the save is written, so connecting afresh is allowed even for a command that must not
// be resent.
TEST_F(CheckpointBridgeCall, CachedStreamClosedWhileIdleIsDroppedBeforeWritingWithoutAResend) {
  LogLines log;
  DeliveryClass delivery_class = DeliveryClass::other;
  fake.set_handler("get_scene_info", [](const FakeJson&) {
    Fake::Action action = Fake::Action::reply({{"status", "success"}, {"result", FakeJson::object()}});
    // The answer is delivered first and the connection closed afterwards, so the call succeeds but
    // keeps a stream that is about to die.
    action.close_after = true;
    return action;
  });
  ASSERT_TRUE(call("get_scene_info", delivery_class));
  // Give the close time to arrive before the probe looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(runtime.block_on(save_scene_via_bridge(*connection)));
  EXPECT_EQ(fake.count("save_mainfile"), 1);
  // Dropping an idle stream is not a resend, so it does not log the stale-stream warning.
  EXPECT_EQ(log.count_starting("[checkpoints] dropping stale Blender stream"), 0);
}

TEST_F(CheckpointBridgeCall, FailuresAreSortedIntoDeliveryClasses) {
  struct Case {
    const char* name;
    FakeJson answer;  // null: the connection is refused
    DeliveryClass expected;
    std::string text;
  };
  // The error text is taken from "message", then from "error", then from a fixed sentence. An
  // error answer is normally rejected, but its text can move it: a time-out sentence makes it
  // timed_out and the uncertain marker makes it uncertain.
  const std::vector<Case> cases = {
      {"error answer", {{"status", "error"}, {"message", "boom"}}, DeliveryClass::rejected, "boom"},
      {"error without message", {{"status", "error"}, {"error", "x"}}, DeliveryClass::rejected, "x"},
      {"error with neither", {{"status", "error"}}, DeliveryClass::rejected, "Blender command failed"},
      {"time-out text",
       {{"status", "error"}, {"message", "Blender response timed out after 5s"}},
       DeliveryClass::timed_out,
       "Blender response timed out after 5s"},
      {"uncertain text",
       {{"status", "error"}, {"message", "blender_delivery_uncertain"}},
       DeliveryClass::uncertain,
       "blender_delivery_uncertain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_handler("execute_code", [answer = c.answer](const FakeJson&) { return Fake::Action::reply(answer); });
    // Reset in each round, so a class left by the previous row cannot pass for this row's result.
    DeliveryClass delivery_class = DeliveryClass::other;
    auto answer = call("execute_code", delivery_class);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
    EXPECT_EQ(delivery_class, c.expected);
  }
  // A success leaves the caller's class alone.
  fake.set_handler("execute_code", [](const FakeJson&) { return Fake::Action::reply({{"status", "success"}}); });
  // Starts from a value that a success has no reason to produce, so finding it unchanged proves
  // that nothing was written.
  DeliveryClass untouched = DeliveryClass::timed_out;
  auto done = call("execute_code", untouched);
  ASSERT_TRUE(done);
  // A success without a "result" field gives a null value, not an error.
  EXPECT_EQ(*done, Value(nullptr));
  EXPECT_EQ(untouched, DeliveryClass::timed_out);

  // A refused connection: connect_failed, no report.
  settings.port = tests::fakes::unused_loopback_port();
  // A connection of its own, made after the port was changed, because the fixture's connection was
  // set up for the fake's port.
  auto refused = std::make_shared<blender::SharedBlenderConnection>(false, settings);
  DeliveryClass refused_class = DeliveryClass::other;
  std::string type = "save_mainfile";
  auto failed = runtime.block_on(checkpoint_bridge_call(*refused, std::move(type), Value::object(), refused_class));
  ASSERT_FALSE(failed);
  EXPECT_EQ(refused_class, DeliveryClass::connect_failed);
  // Nothing was sent, so there is no doubt about delivery to report.
  EXPECT_TRUE(reports_named(reports, "delivery_uncertain").empty());
}

TEST_F(CheckpointBridgeCall, HandshakeFailureIsClassOtherAndSendsNothing) {
  fake.set_handshake_protocol("0.9.0");
  // Starts as rejected so that the expected class other has to be written by the call.
  DeliveryClass delivery_class = DeliveryClass::rejected;
  auto answer = call("save_mainfile", delivery_class);
  ASSERT_FALSE(answer);
  EXPECT_EQ(delivery_class, DeliveryClass::other);
  // The protocol check fails before the command is written, so the save cannot have run.
  EXPECT_EQ(fake.count("save_mainfile"), 0);
  EXPECT_TRUE(reports_named(reports, "delivery_uncertain").empty());
}

TEST_F(CheckpointBridgeCall, EachSceneOperationLeavesItsBreadcrumbBeforeSending) {
  testing::Breadcrumbs crumbs;
  ASSERT_TRUE(runtime.block_on(bridge_get_info(*connection)));
  ASSERT_TRUE(runtime.block_on(save_scene_via_bridge(*connection)));
  // Breadcrumbs carry the operation's name, which can differ from the command sent: get_info
  // stands for get_blender_info.
  EXPECT_EQ(crumbs.seen(), (std::vector<std::string>{"checkpoints.bridge|get_info", "checkpoints.bridge|save_mainfile"}));
  EXPECT_EQ(fake.count("save_mainfile"), 1);
}

TEST_F(CheckpointBridgeCall, WithManagedOperationsOnTheAdmissionLooksFirstThenTheCommandGoes) {
  auto managed = std::make_shared<blender::SharedBlenderConnection>(true, settings);
  auto info = runtime.block_on(bridge_get_info(*managed));
  ASSERT_TRUE(info) << info.error();
  // The first constructor argument makes the difference: with true, one bridge_health goes out in
  // addition to the command itself.
  EXPECT_EQ(fake.count("bridge_health"), 1);
  EXPECT_EQ(fake.count("get_blender_info"), 1);
}

// A link held past the longest any holder may keep it answers busy instead of queueing the
// checkpoint call for ever; nothing is sent.
TEST_F(CheckpointBridgeCall, ALinkHeldPastTheLongestWaitAnswersBusy) {
  common::ManualClock clock;
  settings.operation_deadline_secs = 10;
  auto held = std::make_shared<blender::SharedBlenderConnection>(false, settings, clock);
  // Held by the test itself until the end, so the call can finish only by giving up.
  auto holder = held->lock.try_lock();
  ASSERT_TRUE(holder);
  const auto start = clock.monotonic_now();
  DeliveryClass delivery_class = DeliveryClass::rejected;
  std::string type = "get_blender_info";
  auto answer = runtime.spawn_future(checkpoint_bridge_call(*held, std::move(type), Value::object(), delivery_class));
  // This waits in real time while the manual clock stands still, so the call's own limit cannot
  // run out yet.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "it waits a while";
  const auto longest = blender::longest_lock_wait(*held);
  // The bound follows from the setting: an operation deadline of 10 s gives a longest wait of 12
  // s.
  EXPECT_EQ(longest, std::chrono::seconds(12));
  // Each round gives the call up to 1 ms of real time and then moves the manual clock by 100 ms,
  // so 12 s take about 120 rounds. The cap of 2000 rounds, 200 s on the clock, turns an endless
  // wait into a failure instead of a hang.
  for (int i = 0; i < 2000 && answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
    clock.advance(std::chrono::milliseconds(100));
  // Checked before get(), which would block if the call were still waiting.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the wait had no bound";
  auto reply = answer.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Blender bridge is busy with another command; retry after it finishes");
  EXPECT_GE(clock.monotonic_now() - start, longest);
  EXPECT_EQ(fake.count("get_blender_info"), 0);
  holder->release();
}

// A question the user waits on (which project is open) waits for a held link only its brief
// wait, whatever the longest wait of other calls: then it answers busy and sends nothing.
TEST_F(CheckpointBridgeCall, AQuestionWaitsForAHeldLinkOnlyBriefly) {
  common::ManualClock clock;
  auto held = std::make_shared<blender::SharedBlenderConnection>(false, settings, clock);
  auto holder = held->lock.try_lock();
  ASSERT_TRUE(holder);
  // Makes the test meaningful: the loop below advances the clock by 20 s at most, so a call that
  // used the long wait instead of the brief one could not finish in it.
  ASSERT_GT(blender::longest_lock_wait(*held), std::chrono::seconds(100));
  const auto start = clock.monotonic_now();
  DeliveryClass delivery_class = DeliveryClass::rejected;
  auto answer = runtime.spawn_future(bridge_get_info(*held, delivery_class, kQueryLockWait));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "it waits a while";
  for (int i = 0; i < 200 && answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
    clock.advance(std::chrono::milliseconds(100));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "it waited past its brief wait";
  auto reply = answer.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Blender bridge is busy with another command; retry after it finishes");
  const auto waited = clock.monotonic_now() - start;
  EXPECT_GE(waited, kQueryLockWait);
  // The clock moves in steps of 100 ms and the call may notice late, so up to a second of
  // overshoot is accepted.
  EXPECT_LT(waited, kQueryLockWait + std::chrono::seconds(1));
  EXPECT_EQ(fake.count("get_blender_info"), 0);
  holder->release();
}

// A refused port answers at once with what the status diagnosis says to do; nothing is retried
// here, not even while a launch is in progress (the text is then the plain refusal).
TEST_F(CheckpointBridgeCall, ARefusedPortNamesTheDiagnosisAtOnce) {
  using D = blender::records::BlenderDiagnosis;
  struct Case {
    const char* name;
    bool launch_in_progress;
    D diagnosis;
    std::string end;
  };
  // While a launch is in progress the diagnosis is unknown, and the text ends exactly as it does
  // when no Blender runs. Only extension_not_enabled gets its own advice here.
  const std::vector<Case> cases = {
      {"Blender open without the extension listening", false, D::extension_not_enabled,
       ". Blender is running, but the vellumo extension is not listening (extension_not_enabled): enable the vellumo "
       "extension in Blender's preferences, or restart Blender."},
      {"no Blender", false, D::not_running, ". Start Blender 4.2+ with the vellumo extension enabled."},
      {"a launch in progress", true, D::unknown, ". Start Blender 4.2+ with the vellumo extension enabled."},
  };
  settings.port = tests::fakes::unused_loopback_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = std::make_shared<blender::SharedBlenderConnection>(false, settings);
    auto asked = std::make_shared<std::atomic<int>>(0);
    blender::RefusedPortVerdict verdict;
    verdict.launch_in_progress = c.launch_in_progress;
    verdict.diagnosis = c.diagnosis;
    // Stands in for the process side: it counts how often it is asked and returns this row's
    // verdict. Both captures are copies, so the callback does not depend on the loop's locals.
    refused->refused_port = [asked, verdict](std::chrono::seconds) -> asio::awaitable<blender::RefusedPortVerdict> {
      ++*asked;
      co_return verdict;
    };
    DeliveryClass delivery_class = DeliveryClass::other;
    auto info = runtime.block_on(bridge_get_info(*refused, delivery_class, kQueryLockWait));
    ASSERT_FALSE(info);
    // The port is picked at run time and the system's reason can vary, so just the two ends of the
    // message are compared.
    EXPECT_TRUE(info.error().starts_with("Cannot reach Blender at 127.0.0.1:")) << info.error();
    EXPECT_TRUE(info.error().ends_with(c.end)) << info.error();
    EXPECT_EQ(delivery_class, DeliveryClass::connect_failed);
    // Asking once shows that the refusal was not retried, also in the row with a launch in
    // progress.
    EXPECT_EQ(*asked, 1);
  }
}

TEST(ClassifyBridgeFailure, TimeOutAndUncertainTextsOtherwiseTheFallback) {
  struct Case {
    std::string_view text;
    DeliveryClass fallback;
    DeliveryClass expected;
  };
  // The texts must match from end to end: one extra "!" or a leading space sends the result back
  // to the fallback. The address and the number of seconds may vary, as in "after 5s" and "after
  // 120s".
  const Case cases[] = {
      {"blender_delivery_uncertain", DeliveryClass::rejected, DeliveryClass::uncertain},
      {"Connection to Blender at 127.0.0.1:9875 timed out after 5s", DeliveryClass::connect_failed,
       DeliveryClass::timed_out},
      {"Blender response timed out after 120s", DeliveryClass::other, DeliveryClass::timed_out},
      {"Send to Blender timed out", DeliveryClass::other, DeliveryClass::timed_out},
      {"Send to Blender timed out!", DeliveryClass::other, DeliveryClass::other},
      {"Cannot reach Blender at 127.0.0.1:9875: refused", DeliveryClass::connect_failed,
       DeliveryClass::connect_failed},
      {" blender_delivery_uncertain", DeliveryClass::rejected, DeliveryClass::rejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blender::classify_bridge_failure(c.text, c.fallback), c.expected) << c.text;
  }
  // The failure's own class: write and read stages are uncertain whatever the text.
  auto failure = blender::BlenderBridgeError::other("Send to Blender timed out", blender::DeliveryPhase::write);
  // By its text alone this failure would count as timed out; the write phase overrides that and
  // gives 0. With the same text, changing the phase to handshake below gives 3.
  EXPECT_EQ(blender::bridge_failure_delivery_class(failure), 0);
  failure.delivery_phase = blender::DeliveryPhase::handshake;
  EXPECT_EQ(blender::bridge_failure_delivery_class(failure), 3);
}

TEST(CaptureElapsedBucket, WholeSecondsByTheirBucket) {
  // Each lower bound belongs to its bucket: 4 is still "1_5s" and 5 is "5_15s". Exactly 120
  // already reads "gt_120s". The last value, 2147483648, does not fit a signed 32-bit integer and
  // must not wrap.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "lt_1s"},     {1, "1_5s"},      {4, "1_5s"},       {5, "5_15s"},   {14, "5_15s"},    {15, "15_30s"},
      {29, "15_30s"},   {30, "30_60s"},   {59, "30_60s"},    {60, "60_120s"}, {119, "60_120s"}, {120, "gt_120s"},
      {1u << 31, "gt_120s"}};
  for (const auto& [seconds, label] : cases) EXPECT_EQ(blender::capture_elapsed_bucket(seconds), label) << seconds;
  // Durations finer than a second are accepted too: 7.999 s lies between 5 and 15.
  EXPECT_EQ(blender::capture_elapsed_bucket(std::chrono::milliseconds(7999)), "5_15s");
  // A negative duration belongs in the lowest bucket; turned into an unsigned count it would land
  // in the highest.
  EXPECT_EQ(blender::capture_elapsed_bucket(std::chrono::nanoseconds(-5)), "lt_1s");
}

}  // namespace
}  // namespace vellumo::core::checkpoints::bridge
