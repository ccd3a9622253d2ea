/*
 * Drives the registry of agent processes through the life of a process: spawn, bind_turn,
 * unbind_turn, checkin, checkout and the next bind, with the refusals and evictions that can end
 * it on the way. Registry tests use fake process handles, a clock the test moves by hand and a
 * sink that records reports. Operations given to run() are finished when it returns, while work
 * the registry starts by itself is waited for with eventually(). The rules for session stamps, the
 * retain flag and the sweep are also tested directly on plain state with chosen times.
 */
#include "src/core/vudod_process/registry.h"

#include <gtest/gtest.h>

#include "tests/src/core/vudod_process/registry_test_support.h"

namespace vellumo::core::vudod_process::testing {
namespace {

// --- Checks -----------------------------------------------------------------------------------

TEST(RegistryChecks, KeysTurnIdsReasonsAndPaths) {
  // The second argument is the longest length allowed, and it is inclusive: 128 characters pass
  // and 129 fail.
  EXPECT_TRUE(is_valid_key("a-b.c:d_e", 128));
  EXPECT_FALSE(is_valid_key("", 128));
  EXPECT_FALSE(is_valid_key("with space", 128));
  EXPECT_FALSE(is_valid_key(std::string(129, 'e'), 128));
  EXPECT_TRUE(is_valid_key(std::string(128, 'e'), 128));
  // A turn id may contain a slash and a colon but may not begin with a hyphen.
  EXPECT_TRUE(is_valid_turn_id("t/1:x"));
  EXPECT_FALSE(is_valid_turn_id("-t"));
  EXPECT_FALSE(is_valid_turn_id(std::string(129, 't')));
  // A reason from the client is used as it is or not at all. A capital letter, a space, 65
  // characters or no reason give the fallback, so no cleaned-up variant of the client's text
  // appears.
  EXPECT_EQ(sanitize_client_reason(std::string("user_closed_2"), "client_kill"), "user_closed_2");
  EXPECT_EQ(sanitize_client_reason(std::string("User"), "client_kill"), "client_kill");
  EXPECT_EQ(sanitize_client_reason(std::string("a b"), "client_refused"), "client_refused");
  EXPECT_EQ(sanitize_client_reason(std::string(65, 'a'), "client_kill"), "client_kill");
  EXPECT_EQ(sanitize_client_reason(std::nullopt, "client_kill"), "client_kill");
  // The path must be absolute, and ".." is refused only as a whole component: "/a/.." fails while
  // "/a/..b" is an ordinary name.
  EXPECT_TRUE(valid_rollout_path("/a/b.jsonl"));
  EXPECT_FALSE(valid_rollout_path("a/b"));
  EXPECT_FALSE(valid_rollout_path("/a/../b"));
  EXPECT_FALSE(valid_rollout_path("/a/.."));
  EXPECT_TRUE(valid_rollout_path("/a/..b"));
  // The length is given because the string would otherwise end at the NUL and become "/a", which
  // hides the case under test.
  EXPECT_FALSE(valid_rollout_path(std::string("/a\0b", 4)));
}

// Surrounding blanks and letter case do not matter. An unknown word or a null pointer gives
// nullopt and not false, so a caller can tell an undecided variable from one that says off.
TEST(RegistryChecks, EnvironmentBooleans) {
  EXPECT_EQ(parse_bool_env("  YES "), true);
  EXPECT_EQ(parse_bool_env("1"), true);
  EXPECT_EQ(parse_bool_env("Off"), false);
  EXPECT_EQ(parse_bool_env("maybe"), std::nullopt);
  EXPECT_EQ(parse_bool_env(nullptr), std::nullopt);
}

TEST(RegistryChecks, MemoryCapAndKeyHash) {
  // The cap is 500 * 1024 * 1024 = 524,288,000 bytes and is itself allowed; one byte more is over.
  // A size that could not be read does not count as over.
  EXPECT_FALSE(over_memory_cap(524'288'000));
  EXPECT_TRUE(over_memory_cap(524'288'001));
  EXPECT_FALSE(over_memory_cap(std::nullopt));
  const std::string hash = process_key_hash("~rp.0123456789abcdef0123456789abcdef");
  // The hash is the first 12 hex digits of a SHA-256. It is the same for the same key, so log
  // lines about one process can be matched without showing the key itself.
  EXPECT_EQ(hash.size(), 12u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash, process_key_hash("~rp.0123456789abcdef0123456789abcdef"));
  // SHA-256("abc") starts ba7816bf8f01.
  EXPECT_EQ(process_key_hash("abc"), "ba7816bf8f01");
}

// --- Construction -----------------------------------------------------------------------------

TEST_F(RegistryTest, RetentionStartsOnOnlyWhenTheVariableSaysSo) {
  // The fixture's own registry has retention on. make_registry replaces it: nullopt stands for an
  // unset variable and false for one that says off.
  EXPECT_TRUE(registry->retain_enabled());
  make_registry(std::nullopt);
  EXPECT_FALSE(registry->retain_enabled());
  make_registry(false);
  EXPECT_FALSE(registry->retain_enabled());
}

// --- Bind refusals ----------------------------------------------------------------------------

TEST_F(RegistryTest, BindUnknownKeyKillsNothingAndNamesTheUnavailableReasonFirst) {
  // A bystander that shows an unknown key ends nothing: its terminate_calls must stay 0.
  auto other = spawn("other");
  auto result = run(registry->bind_turn("never", "turn-1"));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, "unknown_process");
  EXPECT_EQ(result.generation, std::nullopt);
  make_registry(std::nullopt);
  // Availability is checked before the key is looked up, so the same unknown key now gives
  // flag_off. checkout does it the other way round.
  EXPECT_EQ(run(registry->bind_turn("never", "turn-1")).reason, "flag_off");
  EXPECT_EQ(other->terminate_calls, 0);
}

// One refusal: arrange brings process "p" into the state to refuse, often with two grounds at
// once, and reason is the one that must win.
struct BindCase {
  const char* name;
  std::function<void(RegistryTest&, FakeHandle&)> arrange;
  const char* reason;
};

class BindRefusals : public RegistryTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindRefusals, RefusesInOrderAndEndsTheProcess) {
  auto handle = spawn("p");
  GetParam().arrange(*this, *handle);
  // Captured only after arrange, so lines logged during the set-up cannot satisfy the check below.
  LogCapture log;
  auto result = run(registry->bind_turn("p", "turn-2"));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, GetParam().reason);
  // A refused bind also removes the process, and the reason in the answer is the one logged for
  // its end.
  EXPECT_FALSE(present("p"));
  EXPECT_TRUE(log.has("recycle_reason=" + std::string(GetParam().reason))) << log.text();
}

// Together the cases fix the order of the checks: retention unavailable, exited, latched, slot
// state, session. In exited_before_latched, for example, the process has both exited and been
// latched, and the answer must be exited.
INSTANTIATE_TEST_SUITE_P(
    Registry, BindRefusals,
    ::testing::Values(
        // The unavailable reason comes before an exited process.
        BindCase{"unavailable_before_exited",
                 [](RegistryTest& t, FakeHandle& h) {
                   h.exit_with(1);
                   t.registry->auto_disable(AutoDisableReason::job_assign_failed);
                 },
                 "job_assign_failed"},
        BindCase{"exited_before_latched",
                 [](RegistryTest& t, FakeHandle& h) {
                   h.exit_with(0);
                   t.registry->latch("p", {LatchKind::relay_426, std::nullopt});
                 },
                 "exited"},
        BindCase{"latched_before_state",
                 [](RegistryTest& t, FakeHandle&) {
                   ASSERT_TRUE(t.run(t.registry->bind_turn("p", "turn-1")).ok);
                   t.registry->latch("p", {LatchKind::upstream_non_101, std::nullopt});
                 },
                 "latched"},
        BindCase{"already_bound",
                 [](RegistryTest& t, FakeHandle&) { ASSERT_TRUE(t.run(t.registry->bind_turn("p", "turn-1")).ok); },
                 "already_bound"},
        BindCase{"not_checked_out_before_session",
                 [](RegistryTest& t, FakeHandle&) {
                   // A process that has finished a turn cannot bind directly again; it has to pass
                   // checkin and checkout first. The session is removed as well, and the slot
                   // state must still answer first.
                   ASSERT_TRUE(t.run(t.registry->bind_turn("p", "turn-1")).ok);
                   t.registry->unbind_turn("p");
                   t.session.reset();
                 },
                 "not_checked_out"},
        BindCase{"no_session", [](RegistryTest& t, FakeHandle&) { t.session.reset(); }, "no_session"},
        BindCase{"sub_changed", [](RegistryTest& t, FakeHandle&) { t.session = SessionIdentity{kBob, 2}; },
                 "sub_changed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike an unknown key, a bad turn id for a known process costs that process its life.
TEST_F(RegistryTest, BindWithAnInvalidTurnIdEndsTheProcess) {
  spawn("p");
  auto result = run(registry->bind_turn("p", std::string(129, 't')));
  EXPECT_EQ(result.reason, "invalid_turn_id");
  EXPECT_FALSE(present("p"));
}

// Two accounts under one version cannot be put in order, so this is no normal account change. It
// switches retention off altogether, where a higher version only refuses the one bind with
// sub_changed.
TEST_F(RegistryTest, BindUnderAnotherAccountOfTheSameVersionTripsRetentionForEveryProcess) {
  spawn("p", {kAlice, 3});
  spawn("q", {kAlice, 3});
  session = SessionIdentity{kBob, 3};
  LogCapture log;
  auto result = run(registry->bind_turn("p", "turn-1"));
  EXPECT_EQ(result.reason, "sub_mismatch");
  // The bind answers only after the trip has run, so "q", which nobody asked to bind, is gone by
  // now too and no waiting is needed.
  EXPECT_EQ(registry->slot_count(), 0u);
  EXPECT_EQ(sink->count("retained_process_sub_mismatch"), 1u);
  EXPECT_EQ(sink->count("retained_process_auto_disabled"), 1u);
  EXPECT_TRUE(log.has("event=auto_disabled reason=auto_trip_sub_mismatch"));
  EXPECT_EQ(log.count("recycle_reason=auto_trip"), 2u);
  // A second trip keeps the first reason and neither reports nor logs.
  EXPECT_FALSE(registry->auto_disable(AutoDisableReason::auto_trip_unrewritten_key));
  EXPECT_EQ(sink->count("retained_process_auto_disabled"), 1u);
  // The heartbeat gives the reason of the first trip, which shows that the later one did not
  // replace it.
  EXPECT_EQ(run(registry->heartbeat("e1")).reason, "auto_trip_sub_mismatch");
}

TEST_F(RegistryTest, BindSetsTheTurnAndCountersAndUnbindCountsTheTurn) {
  auto handle = spawn("p");
  // Output seen before the bind is the baseline: bind stores 7 as request_count_at_bind, so later
  // growth can be told from what was already there.
  handle->output = 7;
  auto result = run(registry->bind_turn("p", "turn-1"));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.generation, 1u);
  // This object is fetched once and followed through the unbind. It then reads generation 0 and no
  // turn id, so someone who still holds it sees that the turn is over without asking the registry
  // again.
  auto turn = registry->note_request("p");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->current_generation(), 1u);
  EXPECT_EQ(turn->binding().turn_id, "turn-1");
  // inspect returns what the callable returns, so a callable that only checks returns a dummy 0.
  registry->inspect([](const RegistryState& state) {
    EXPECT_EQ(state.slots.at("p").request_count_at_bind, 7u);
    EXPECT_EQ(state.slots.at("p").state, SlotState::Bound);
    return 0;
  });
  EXPECT_TRUE(registry->unbind_turn("p").ok);
  EXPECT_EQ(turn->current_generation(), 0u);
  EXPECT_EQ(turn->binding().turn_id, std::nullopt);
  EXPECT_FALSE(registry->unbind_turn("never").ok);
  registry->inspect([](const RegistryState& state) {
    EXPECT_EQ(state.slots.at("p").completed_turns, 1u);
    return 0;
  });
}

TEST_F(RegistryTest, ARetainedProcessBindsItsNextTurnWithTheNextGeneration) {
  // The rollouts map stands in for files on disk: a path with its size and modification time.
  rollouts["/r/a"] = {10, 1};
  spawn("p");
  retain("p", "thread-a", "/r/a");  // turn generation 1
  ASSERT_TRUE(run(registry->checkout("p", "/r/a")).ok);
  auto second = run(registry->bind_turn("p", "turn-2"));
  EXPECT_TRUE(second.ok);
  // The number continues from the first turn, so a holder of generation 1 cannot mistake the
  // second turn for its own.
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(registry->note_request("p")->binding().turn_id, "turn-2");
}

// --- Checkin ----------------------------------------------------------------------------------

TEST_F(RegistryTest, CheckinRetainsAndKeepsOnlyOneIdleProcess) {
  rollouts["/r/a"] = {10, 1};
  spawn("old");
  spawn("new");
  retain("old", "thread-a", "/r/a");
  LogCapture log;
  // Only one idle process is kept. Retaining "new" evicts "old" for cap, so the newcomer wins and
  // not the process that was there first.
  retain("new", "thread-b", "/r/a");
  EXPECT_FALSE(present("old"));
  EXPECT_EQ(state_of("new"), SlotState::Idle);
  EXPECT_TRUE(log.has("recycle_reason=cap"));
  EXPECT_TRUE(log.has("retain_decision=retained retain_reason=retained latch_events=0"));
}

// The client's answer in a form that is easy to list in a case; record() turns a null reason into
// an absent one.
struct Verdict {
  bool retain = true;
  const char* reason = nullptr;
  records::VudodProcessClientVerdict record() const {
    return {retain, reason ? std::optional<std::string>(reason) : std::nullopt};
  }
};

// One refused checkin: arrange runs after the turn has been unbound, and reason is the first
// ground that must be reported.
struct CheckinCase {
  const char* name;
  std::function<void(RegistryTest&)> arrange;
  Verdict verdict;
  std::string thread;
  std::optional<std::string> rollout;
  const char* reason;
};

class CheckinRefusals : public RegistryTest, public ::testing::WithParamInterface<CheckinCase> {};

TEST_P(CheckinRefusals, RefusesInOrderAndEndsTheProcess) {
  rollouts["/r/a"] = {10, 1};
  spawn("p");
  ASSERT_TRUE(run(registry->bind_turn("p", "turn-1")).ok);
  // checkin expects an unbound process. Without this step each case would end with not_unbound
  // before it reached its own check.
  registry->unbind_turn("p");
  GetParam().arrange(*this);
  auto result = run(registry->checkin("p", GetParam().thread, GetParam().verdict.record(), GetParam().rollout));
  EXPECT_FALSE(result.retain);
  EXPECT_EQ(result.reason, GetParam().reason);
  EXPECT_FALSE(present("p"));
}

// The order fixed here is: the client's own refusal, latch, session, thread key, payload wall,
// rollout, memory. In invalid_thread_key_before_wall the key "bad key" is both invalid and walled,
// and the key check must answer. In client_refused the text "User Closed" fails the check of
// reasons, so the fallback name is reported.
INSTANTIATE_TEST_SUITE_P(
    Registry, CheckinRefusals,
    ::testing::Values(
        CheckinCase{"client_reason_before_latch",
                    [](RegistryTest& t) { t.registry->latch("p", {LatchKind::relay_426, std::nullopt}); },
                    {false, "user_closed"}, "thread-a", "/r/a", "user_closed"},
        CheckinCase{"client_refused", [](RegistryTest&) {}, {false, "User Closed"}, "thread-a", "/r/a",
                    "client_refused"},
        CheckinCase{"latched_before_epoch",
                    [](RegistryTest& t) {
                      t.registry->latch("p", {LatchKind::http_post, std::nullopt});
                      (void)t.run(t.registry->observe_epoch("e9"));
                    },
                    {true, nullptr}, "thread-a", "/r/a", "latched"},
        CheckinCase{"sub_changed_before_thread_key", [](RegistryTest& t) { t.session = SessionIdentity{kBob, 5}; },
                    {true, nullptr}, "bad key", "/r/a", "sub_changed"},
        CheckinCase{"invalid_thread_key_before_wall", [](RegistryTest& t) { t.walls.insert("bad key"); },
                    {true, nullptr}, "bad key", "/r/a", "invalid_thread_key"},
        CheckinCase{"payload_wall_before_rollout", [](RegistryTest& t) { t.walls.insert("thread-a"); },
                    {true, nullptr}, "thread-a", std::nullopt, "payload_wall"},
        CheckinCase{"rollout_unavailable", [](RegistryTest&) {}, {true, nullptr}, "thread-a", std::nullopt,
                    "rollout_unavailable"},
        CheckinCase{"rollout_relative", [](RegistryTest&) {}, {true, nullptr}, "thread-a", "r/a",
                    "rollout_unavailable"},
        CheckinCase{"rss_cap", [](RegistryTest& t) { t.handles["p"]->resident = 524'288'001; },
                    {true, nullptr}, "thread-a", "/r/a", "rss_cap"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, CheckinOfABoundProcessIsNotUnbound) {
  spawn("p");
  ASSERT_TRUE(run(registry->bind_turn("p", "turn-1")).ok);
  auto result = run(registry->checkin("p", "thread-a", {true, std::nullopt}, std::nullopt));
  EXPECT_EQ(result.reason, "not_unbound");
  EXPECT_FALSE(present("p"));
  // The first refusal removed the process. A checkin for a key that is gone answers exited, where
  // bind_turn and checkout answer unknown_process for a key they do not know.
  EXPECT_EQ(run(registry->checkin("p", "thread-a", {true, std::nullopt}, std::nullopt)).reason, "exited");
}

// A fallback to HTTP caused by the payload wall of one thread does not spoil the process for that
// same thread. Both events are counted, but the slot is not marked latched.
TEST_F(RegistryTest, CheckinLatchedToHttpForTheSameThreadIsRetainedAsWallHttp) {
  rollouts["/r/a"] = {10, 1};
  spawn("p");
  ASSERT_TRUE(run(registry->bind_turn("p", "turn-1")).ok);
  registry->latch("p", {LatchKind::payload_wall_fallback, "thread-a"});
  registry->latch("p", {LatchKind::payload_wall_fallback, "thread-a"});
  registry->unbind_turn("p");
  // The wall would normally refuse this checkin with payload_wall. Because the process already
  // fell back for this very thread, it is retained under a reason of its own.
  walls.insert("thread-a");
  auto result = run(registry->checkin("p", "thread-a", {true, std::nullopt}, "/r/a"));
  EXPECT_TRUE(result.retain);
  EXPECT_EQ(result.reason, "retained_wall_http");
  EXPECT_EQ(result.latch_events, 2u);
  // A fallback for a second thread no longer matches the recorded one, so now the process counts
  // as latched.
  registry->latch("p", {LatchKind::payload_wall_fallback, "thread-b"});
  registry->inspect([](const RegistryState& state) {
    EXPECT_TRUE(state.slots.at("p").latched);
    return 0;
  });
}

// --- Kill and write ---------------------------------------------------------------------------

TEST_F(RegistryTest, KillUsesTheClientReasonAndASecondKillIsANoOp) {
  auto handle = spawn("p");
  LogCapture log;
  auto first = run(registry->kill("p", std::nullopt));
  EXPECT_TRUE(first.exited);
  EXPECT_EQ(handle->terminate_calls, 1);
  // The hyphen stands for no thread, as nothing was checked in. The age is 0 because the clock has
  // not been moved since the spawn.
  EXPECT_TRUE(log.has("event=kill key=" + process_key_hash("p") + " thread=- pid=4000 recycle_reason=client_kill "
                      "exited=true killed_descendants=0 latch_events=0 process_age_s=0 completed_turns=0"))
      << log.text();
  // The key is already gone, so the answer is a plain success with 0 descendants, and the single
  // kill line in the log shows that nothing ran twice.
  auto second = run(registry->kill("p", std::string("x")));
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.killed_descendants, 0u);
  EXPECT_EQ(log.count("event=kill "), 1u);
}

TEST_F(RegistryTest, AKillWhoseExitIsNeverSeenIsReportedUnconfirmedAfterFiveSeconds) {
  auto handle = spawn("p");
  // The fake accepts the termination but does not report an exit, which forces the wait to run
  // into its time limit.
  handle->exits_on_terminate = false;
  auto killing = runtime.spawn_future(registry->kill_slot("p", "idle_unsolicited"));
  // The kill must be waiting on the clock before the clock moves. If the time were advanced
  // earlier, the five seconds would be counted from the later moment and the steps below would
  // miss the limit.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(4999ms);
  // These 50 ms are real time: at 4999 ms on the test clock the kill must still be waiting. One
  // more millisecond reaches 5000 and ends it.
  EXPECT_EQ(killing.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  auto outcome = killing.get();
  EXPECT_FALSE(outcome.exited);
  // The kill sends two reports: one that the exit was not confirmed and one for the reason it was
  // started with.
  EXPECT_EQ(sink->count("retained_process_kill_unconfirmed"), 1u);
  EXPECT_EQ(sink->count("retained_process_idle_unsolicited"), 1u);
  // The slot is given up even though no exit was seen, so the key cannot be used again.
  EXPECT_FALSE(present("p"));
}

TEST_F(RegistryTest, TerminateOfAnAlreadyExitedProcessAnswersExitedAtOnce) {
  auto handle = std::make_shared<FakeHandle>(1);
  handle->exits_on_terminate = false;
  handle->exit_with(3);
  // Nothing moves the clock here. If the function waited for a new exit and overlooked the one
  // already recorded, this call would not return.
  auto outcome = run(terminate_and_wait(handle, clock));
  EXPECT_TRUE(outcome.exited);
}

TEST_F(RegistryTest, WriteReachesTheHandleOrNamesWhyNot) {
  auto handle = spawn("p");
  EXPECT_TRUE(run(registry->write("p", {104, 105})).has_value());
  EXPECT_EQ(handle->written, (std::vector<std::uint8_t>{104, 105}));
  EXPECT_EQ(run(registry->write("never", {1})).error(), "unknown_process");
  // The process has exited but the registry has not been told, so the slot still exists. That is
  // why the reason is exited and not unknown_process.
  handle->exit_with(0);
  EXPECT_EQ(run(registry->write("p", {1})).error(), "exited");
}

TEST_F(RegistryTest, AnExitWhileIdleIsReportedAsACrashAndClearsTheTurn) {
  rollouts["/r/a"] = {10, 1};
  auto handle = spawn("p");
  retain("p", "thread-a", "/r/a");
  handle->exit_with(-1073741819);
  LogCapture log;
  // Called by hand here; in a later test watch_process_exit brings the exit to the registry. The
  // exit is reported as a crash because the process was idle at the time.
  registry->on_process_exited("p");
  EXPECT_FALSE(present("p"));
  EXPECT_EQ(sink->count("retained_process_crashed_idle"), 1u);
  EXPECT_TRUE(log.has("event=exited key=" + process_key_hash("p") +
                      " pid=4000 phase=Idle code=Some(-1073741819) signal=None"));
  registry->on_process_exited("p");  // already gone: nothing
  EXPECT_EQ(sink->count("retained_process_crashed_idle"), 1u);
}

TEST_F(RegistryTest, TheExitWatcherHandsAnExitToTheRegistryOnlyWhileItExists) {
  auto handle = spawn("p");
  auto watching = runtime.spawn_future(watch_process_exit(registry, "p", handle->subscribe_exit()));
  // The watcher must still be waiting while the process runs; otherwise the removal below would
  // prove nothing about the exit.
  EXPECT_EQ(watching.wait_for(20ms), std::future_status::timeout);
  LogCapture log;
  handle->exit_with(3);
  watching.get();
  EXPECT_FALSE(present("p"));
  EXPECT_TRUE(log.has("phase=Spawned code=Some(3) signal=None"));

  auto orphan = std::make_shared<FakeHandle>(9);
  std::weak_ptr<AgentProcessRegistry> gone;
  {
    // The registry lives only inside this block, so the weak pointer taken from it has expired
    // before the watcher starts.
    auto short_lived = AgentProcessRegistry::create(true, {});
    gone = short_lived;
  }
  auto after = runtime.spawn_future(watch_process_exit(gone, "q", orphan->subscribe_exit()));
  orphan->exit_with(0);
  after.get();  // nothing to hand to
}

// Runs the real probes on the test process itself, which is sure to exist and to have an
// executable and resident memory.
TEST(ProcessProbes, ThisProcessIsItselfAndHasResidentMemory) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto identity = probe_identity(self);
  ASSERT_TRUE(identity && identity->exe);
  EXPECT_TRUE(is_same_live_process(*identity));
  auto other_start = *identity;
  // One step in the start time is enough to make it another process, which is how a reused pid is
  // recognised.
  other_start.start_time += 1;
  EXPECT_FALSE(is_same_live_process(other_start));
  auto no_exe = *identity;
  no_exe.exe.reset();
  EXPECT_FALSE(is_same_live_process(no_exe));
  auto resident = read_resident_memory(self);
  ASSERT_TRUE(resident);
  EXPECT_GT(*resident, 0u);
  // This number lies far above the largest pid Linux hands out, so both probes have to report
  // nothing.
  EXPECT_FALSE(read_resident_memory(0x7ffffff0u));
  EXPECT_FALSE(probe_identity(0x7ffffff0u));
}

// --- Epochs and heartbeats --------------------------------------------------------------------

TEST_F(RegistryTest, FirstEpochIsAdoptedAndALaterOneEndsTheOldEpochsProcesses) {
  // Started before an epoch was known. The first valid epoch adopts it instead of ending it.
  spawn("a");
  // A returned value is an error and an empty result means accepted. An invalid epoch is not
  // adopted, so "e1" is still the first one afterwards.
  EXPECT_EQ(run(registry->observe_epoch(std::string(129, 'e'))), "invalid_epoch");
  EXPECT_EQ(run(registry->observe_epoch("with space")), "invalid_epoch");
  EXPECT_FALSE(run(registry->observe_epoch("e1")).has_value());
  EXPECT_TRUE(present("a"));
  spawn("b");  // takes e1
  LogCapture log;
  EXPECT_FALSE(run(registry->observe_epoch("e1")).has_value());
  EXPECT_EQ(registry->slot_count(), 2u);
  EXPECT_FALSE(run(registry->observe_epoch("e2")).has_value());
  // Both processes go: "b" was started under e1, and "a" belongs to it by adoption.
  EXPECT_EQ(registry->slot_count(), 0u);
  EXPECT_EQ(log.count("recycle_reason=new_epoch"), 2u);
}

TEST_F(RegistryTest, HeartbeatWithRetentionOff) {
  make_registry(std::nullopt);
  // The epoch is too long, yet the answer is flag_off, so retention is judged first. The heartbeat
  // time also stays unset.
  auto answer = run(registry->heartbeat(std::string(200, 'e')));
  EXPECT_FALSE(answer.enabled);
  EXPECT_EQ(answer.reason, "flag_off");
  registry->inspect([](const RegistryState& state) {
    EXPECT_FALSE(state.last_heartbeat.has_value());
    return 0;
  });
  spawn("p");
  EXPECT_EQ(run(registry->heartbeat("e1")).reason, "flag_off");  // adopted
  EXPECT_TRUE(present("p"));
  // Epochs count even with retention off: e1 was adopted by the previous heartbeat, so e2 ends the
  // process while the answer remains flag_off.
  EXPECT_EQ(run(registry->heartbeat("e2")).reason, "flag_off");
  EXPECT_FALSE(present("p"));
}

TEST_F(RegistryTest, HeartbeatWithRetentionOn) {
  EXPECT_EQ(run(registry->heartbeat("bad epoch")).reason, "invalid_epoch");
  auto answer = run(registry->heartbeat("e1"));
  EXPECT_TRUE(answer.enabled);
  EXPECT_EQ(answer.reason, std::nullopt);
}

// --- Checkout ---------------------------------------------------------------------------------

TEST_F(RegistryTest, CheckoutOfAnUnknownKeyKillsNothingEvenWithRetentionOff) {
  // checkout looks the key up before it asks about retention, so the answer is unknown_process;
  // bind_turn gives flag_off in the same situation.
  make_registry(std::nullopt);
  auto other = spawn("other");
  auto answer = run(registry->checkout("never", std::nullopt));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.reason, "unknown_process");
  EXPECT_EQ(answer.idle_gap_ms, 0u);
  EXPECT_EQ(other->terminate_calls, 0);
}

// A process in the middle of a turn cannot be checked out, and the attempt ends it.
TEST_F(RegistryTest, CheckoutOfABoundProcessIsNotIdle) {
  spawn("p");
  ASSERT_TRUE(run(registry->bind_turn("p", "turn-1")).ok);
  EXPECT_EQ(run(registry->checkout("p", std::nullopt)).reason, "not_idle");
  EXPECT_FALSE(present("p"));
}

// One checkout: wait changes the clock, a file, the session or the registry between checkin and
// checkout, and reason is the expected answer.
struct CheckoutCase {
  const char* name;
  std::function<void(RegistryTest&)> wait;
  std::optional<std::string> rollout;
  const char* reason;
};

class CheckoutBoundaries : public RegistryTest, public ::testing::WithParamInterface<CheckoutCase> {};

TEST_P(CheckoutBoundaries, DecideAtTheLimits) {
  rollouts["/r/a"] = {10, 1};
  spawn("p");
  // Gives the process an age of 5 s, so the 0 expected in a refusal differs from its real age.
  clock.advance(5000ms);
  retain("p", "thread-a", "/r/a");
  GetParam().wait(*this);
  auto answer = run(registry->checkout("p", GetParam().rollout));
  EXPECT_EQ(answer.reason, GetParam().reason);
  if (answer.ok) {
    EXPECT_EQ(state_of("p"), SlotState::CheckedOut);
    EXPECT_EQ(answer.retained_turn_index, 1u);
  } else {
    EXPECT_FALSE(present("p"));
    EXPECT_EQ(answer.process_age_s, 0u);
  }
}

// The two time limits differ at their edge. An idle time of 900,000 ms is already too long, while
// a sleep of 30,000 ms is still accepted and 30,001 is not. For the rollout the size, the time and
// the path all count: "/r/b" has the same size and time as "/r/a" and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Registry, CheckoutBoundaries,
    ::testing::Values(
        CheckoutCase{"idle_899999", [](RegistryTest& t) { t.clock.advance(899'999ms); }, "/r/a", "checked_out"},
        CheckoutCase{"idle_900000", [](RegistryTest& t) { t.clock.advance(900'000ms); }, "/r/a", "idle_ttl"},
        CheckoutCase{"sleep_30000", [](RegistryTest& t) { t.clock.suspend(30'000ms); }, "/r/a", "checked_out"},
        CheckoutCase{"sleep_30001", [](RegistryTest& t) { t.clock.suspend(30'001ms); }, "/r/a", "system_sleep"},
        CheckoutCase{"rollout_grew", [](RegistryTest& t) { t.rollouts["/r/a"] = {11, 1}; }, "/r/a",
                     "rollout_changed"},
        CheckoutCase{"rollout_touched", [](RegistryTest& t) { t.rollouts["/r/a"] = {10, 2}; }, "/r/a",
                     "rollout_changed"},
        CheckoutCase{"rollout_null", [](RegistryTest&) {}, std::nullopt, "rollout_changed"},
        CheckoutCase{"rollout_other_path", [](RegistryTest& t) { t.rollouts["/r/b"] = {10, 1}; }, "/r/b",
                     "rollout_changed"},
        CheckoutCase{"sub_changed", [](RegistryTest& t) { t.session.reset(); }, "/r/a", "sub_changed"},
        CheckoutCase{"unavailable_before_rollout",
                     [](RegistryTest& t) { t.registry->auto_disable(AutoDisableReason::job_assign_failed); },
                     std::nullopt, "job_assign_failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, ASuccessfulCheckoutReportsTheTurnIndexGapAndAge) {
  rollouts["/r/a"] = {10, 1};
  spawn("p");
  clock.advance(2500ms);
  retain("p", "thread-a", "/r/a");
  clock.advance(1234ms);
  LogCapture log;
  auto answer = run(registry->checkout("p", "/r/a"));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.retained_turn_index, 1u);
  EXPECT_EQ(answer.idle_gap_ms, 1234u);
  // The age counts from the spawn and is cut to whole seconds: 2500 + 1234 = 3734 ms gives 3. The
  // gap counts from the checkin only.
  EXPECT_EQ(answer.process_age_s, 3u);
  EXPECT_TRUE(log.has("event=checkout key=" + process_key_hash("p") +
                      " retained_turn_index=1 idle_gap_ms=1234 process_age_s=3"));
}

// --- Evictions and generations ----------------------------------------------------------------

TEST_F(RegistryTest, AnEvictionWhoseSlotMovedOnIsSkipped) {
  spawn("a");
  spawn("b");
  // The plan notes the generation of each slot at planning time. The bind that follows changes
  // "a", so its planned end no longer applies, while "b" still matches and is ended.
  std::vector<Eviction> planned = {{"a", "unbound_ttl", generation_of("a")}, {"b", "unbound_ttl", generation_of("b")}};
  ASSERT_TRUE(run(registry->bind_turn("a", "turn-1")).ok);
  LogCapture log;
  run(registry->kill_evictions(planned));
  EXPECT_EQ(state_of("a"), SlotState::Bound);
  EXPECT_FALSE(present("b"));
  // The skipped entry is logged with its cause and the rest of the list goes on; one stale entry
  // does not stop the others.
  EXPECT_TRUE(log.has("event=kill_skipped key=" + process_key_hash("a") +
                      " recycle_reason=unbound_ttl cause=state_changed"));
  EXPECT_EQ(log.count("event=kill_skipped"), 1u);
}

TEST_F(RegistryTest, RemovedKeysAreForgottenAt4096) {
  // refuse returns true for the first refusal of a key, so each of these 4096 new keys is answered
  // with true and remembered.
  for (int i = 0; i < 4096; ++i) EXPECT_TRUE(registry->refuse("gone-" + std::to_string(i), RefuseStage::frame));
  EXPECT_FALSE(registry->refuse("gone-1", RefuseStage::frame));
  // The set is full, so the next new key empties it and is then the only one left. After that an
  // old key such as "gone-1" would count as new again; in exchange the memory stays bounded.
  EXPECT_TRUE(registry->refuse("gone-4096", RefuseStage::frame));
  registry->inspect([](const RegistryState& state) {
    EXPECT_EQ(state.removed_keys.size(), 1u);
    return 0;
  });
}

// --- Session stamps and registry operations --------------------------------------------------

struct StampCase {
  const char* name;
  std::optional<AccountIdentity> other;
  std::uint64_t other_version;
  std::uint8_t compared;  // compare_session_stamps({kAlice, 5}, other, other_version)
};

// 0 means the same account whatever the versions, 1 that the other one is newer, 2 that it is
// older, and 3 that the versions are equal. A missing account counts as another one, so only its
// version decides.
TEST(SessionStamps, CompareNamesTheSameSessionOrOrdersTheVersions) {
  const SessionIdentity own{kAlice, 5};
  const StampCase cases[] = {
      {"same session, versions ignored", kAlice, 9, 0},
      {"same session, older version", kAlice, 1, 0},
      {"another session, newer", kBob, 6, 1},
      {"another session, older", kBob, 4, 2},
      {"another session, same version", kBob, 5, 3},
      {"no other stamp, same version", std::nullopt, 5, 3},
      {"no other stamp, newer", std::nullopt, 7, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_session_stamps(own, c.other, c.other_version), c.compared) << c.name;
}

// The verdict separates a normal change from a conflict. No session (1) or another account with a
// newer version (2) gives sub_changed; another account with the same or an older version (3) gives
// sub_mismatch, because a current session should not be older than the recorded one.
TEST(SessionStamps, VerdictAndTheReasonItGives) {
  const SessionIdentity recorded{kAlice, 5};
  struct VerdictCase {
    const char* name;
    std::optional<SessionIdentity> current;
    std::uint8_t verdict;
    std::optional<std::string> reason;
  };
  const VerdictCase cases[] = {
      {"no current session", std::nullopt, 1, "sub_changed"},
      {"the same session at another version", SessionIdentity{kAlice, 2}, 0, std::nullopt},
      {"a newer session", SessionIdentity{kBob, 6}, 2, "sub_changed"},
      {"an older session", SessionIdentity{kBob, 4}, 3, "sub_mismatch"},
      {"another session at the same version", SessionIdentity{kBob, 5}, 3, "sub_mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_stamp_verdict(recorded, c.current), c.verdict) << c.name;
    // Only the session is set, so the reason cannot come from the slot's state or another field.
    ProcessSlot slot;
    slot.session = recorded;
    EXPECT_EQ(session_eligibility(slot, c.current), c.reason) << c.name;
  }
}

TEST(RegistryOperations, RetiredKeysAreBoundedAt4096) {
  RegistryState state;
  // 4095 keys and one more make 4096, which is still kept in full. Only the key after that clears
  // the set and remains alone.
  for (int i = 0; i < 4095; ++i) remember_retired_key(state, "k" + std::to_string(i));
  remember_retired_key(state, "k4095");
  EXPECT_EQ(state.removed_keys.size(), 4096u);
  remember_retired_key(state, "last");
  EXPECT_EQ(state.removed_keys, std::set<std::string>{"last"});
}

TEST(RegistryOperations, RemovingAnEntryRetiresItsKeyOnlyWhenItWasThere) {
  RegistryState state;
  state.slots["a"].generation = 3;
  // An absent key is not remembered as removed, so a later refusal can still tell a key the
  // registry knew from a foreign one.
  EXPECT_FALSE(remove_registry_entry(state, "absent"));
  EXPECT_TRUE(state.removed_keys.empty());
  auto removed = remove_registry_entry(state, "a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->generation, 3u);
  EXPECT_TRUE(state.slots.empty());
  EXPECT_EQ(state.removed_keys, std::set<std::string>{"a"});
}

// The result has three meanings: no value when the flag already had that setting, an empty list
// when it changed with nothing to end, and otherwise the evictions the caller has to carry out.
TEST(RegistryOperations, TheRetainFlagReleasesRetainedEntriesWhenSwitchedOff) {
  RegistryState state;
  state.slots["idle"].state = SlotState::Idle;
  state.slots["idle"].generation = 4;
  state.slots["bound"].state = SlotState::Bound;
  EXPECT_FALSE(set_retain_flag(state, false)) << "already off";
  auto on = set_retain_flag(state, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->empty());
  EXPECT_TRUE(state.retain_enabled);
  auto off = set_retain_flag(state, false);
  ASSERT_TRUE(off);
  // Only the idle slot is listed; the bound one may finish its turn. The eviction carries
  // generation 4, so it can be dropped if the slot has moved on before it is carried out.
  EXPECT_EQ(*off, (std::vector<Eviction>{{"idle", "flag_off", 4}}));
  EXPECT_FALSE(state.retain_enabled);
  EXPECT_FALSE(set_retain_flag(state, false)) << "a second off changes nothing";
  state.slots.clear();
  ASSERT_TRUE(set_retain_flag(state, true));
  auto empty = set_retain_flag(state, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty()) << "switched off with nothing retained: an empty list";
}

// --- The sweep --------------------------------------------------------------------------------

ProcessSlot slot_in(SlotState state, RegistryNow since, std::uint64_t generation = 7) {
  ProcessSlot slot;
  slot.state = state;
  slot.state_since = since;
  slot.generation = generation;
  return slot;
}

// One slot and what a sweep must make of it. The sleep time is age_ms minus awake_ms: 40,001 -
// 10,000 = 30,001 ms is just over the limit.
struct SweepCase {
  const char* name;
  SlotState state;
  std::uint64_t age_ms;
  std::uint64_t awake_ms;  // monotonic time since the state change
  std::optional<std::uint64_t> heartbeat_age_ms;
  std::optional<std::uint64_t> last_request_age_ms;
  const char* eviction;  // nullptr: none
  // Whether the slot must be listed for a memory check, which happens only for an idle slot that
  // is not evicted in the same sweep.
  bool candidate;
};

class SweepBoundaries : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepBoundaries, EvictByTheRules) {
  const SweepCase& c = GetParam();
  // Large enough that subtracting the longest age, 86,400,000 ms, does not wrap below zero in
  // unsigned arithmetic.
  const RegistryNow now{100'000'000, 100'000'000};
  RegistryState state;
  auto slot = slot_in(c.state, RegistryNow{now.tick_ms - c.age_ms, now.monotonic_ms - c.awake_ms});
  if (c.last_request_age_ms) slot.last_request_at = now.tick_ms - *c.last_request_age_ms;
  state.slots.emplace("k", std::move(slot));
  // The monotonic half is left at 0, so the cases hold only if the age of a heartbeat is taken
  // from tick_ms.
  if (c.heartbeat_age_ms) state.last_heartbeat = RegistryNow{now.tick_ms - *c.heartbeat_age_ms, 0};
  auto outcome = sweep_vudod_processes(state, now);
  if (c.eviction) {
    ASSERT_EQ(outcome.evictions.size(), 1u);
    EXPECT_EQ(outcome.evictions[0], (Eviction{"k", c.eviction, 7}));
  } else {
    EXPECT_TRUE(outcome.evictions.empty()) << outcome.evictions[0].reason;
  }
  // The sweep does not measure memory itself. It names the slots to measure, already in the form
  // of an eviction, and the caller decides.
  EXPECT_EQ(outcome.memory_candidates.size(), c.candidate ? 1u : 0u);
  if (c.candidate) {
    EXPECT_EQ(outcome.memory_candidates[0], (Eviction{"k", "rss_cap", 7}));
  }
}

// Pairs of cases stand on both sides of each limit. A heartbeat goes stale at 30,000 ms, but not
// for a bound slot and not if none was received. Idle ends at 900,000 ms, and unbound or checked
// out at 120,000. A bound slot without requests ends at one hour, and at 24 hours even with a
// request one second ago.
INSTANTIATE_TEST_SUITE_P(
    Registry, SweepBoundaries,
    ::testing::Values(
        SweepCase{"heartbeat_29999", SlotState::Idle, 10, 10, 29'999, std::nullopt, nullptr, true},
        SweepCase{"heartbeat_30000", SlotState::Idle, 10, 10, 30'000, std::nullopt, "heartbeat_stale", false},
        SweepCase{"heartbeat_stale_spawned", SlotState::Spawned, 10, 10, 30'000, std::nullopt, "heartbeat_stale",
                  false},
        SweepCase{"heartbeat_stale_bound_stays", SlotState::Bound, 10, 10, 30'000, 5, nullptr, false},
        SweepCase{"no_heartbeat_never_stale", SlotState::Idle, 10, 10, std::nullopt, std::nullopt, nullptr, true},
        SweepCase{"idle_899999", SlotState::Idle, 899'999, 899'999, 0, std::nullopt, nullptr, true},
        SweepCase{"idle_900000", SlotState::Idle, 900'000, 900'000, 0, std::nullopt, "idle_ttl", false},
        SweepCase{"sleep_30000", SlotState::Idle, 40'000, 10'000, 0, std::nullopt, nullptr, true},
        SweepCase{"sleep_30001", SlotState::Idle, 40'001, 10'000, 0, std::nullopt, "system_sleep", false},
        SweepCase{"unbound_119999", SlotState::Unbound, 119'999, 119'999, 0, std::nullopt, nullptr, false},
        SweepCase{"unbound_120000", SlotState::Unbound, 120'000, 120'000, 0, std::nullopt, "unbound_ttl", false},
        SweepCase{"checked_out_120000", SlotState::CheckedOut, 120'000, 120'000, 0, std::nullopt, "unbound_ttl",
                  false},
        SweepCase{"bound_quiet_3599999", SlotState::Bound, 3'599'999, 3'599'999, 0, std::nullopt, nullptr, false},
        SweepCase{"bound_quiet_1h", SlotState::Bound, 3'600'000, 3'600'000, 0, std::nullopt,
                  "bound_without_request", false},
        SweepCase{"bound_active_1h", SlotState::Bound, 3'600'000, 3'600'000, 0, 1000, nullptr, false},
        SweepCase{"bound_24h_minus_1", SlotState::Bound, 86'399'999, 86'399'999, 0, 1000, nullptr, false},
        SweepCase{"bound_24h", SlotState::Bound, 86'400'000, 86'400'000, 0, 1000, "bound_max_age", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The age of the heartbeat is counted from the later of the heartbeat and the moment a sleep was
// noticed. The heartbeat is 40,000 ms old and would be stale alone, but a sleep noticed 29,999 ms
// ago gives the client time to report again. At 30,000 ms that time is over.
TEST(RegistrySweep, ASleepNoticedLaterThanTheHeartbeatIsTheReference) {
  const RegistryNow now{1'000'000, 1'000'000};
  RegistryState state;
  state.slots.emplace("k", slot_in(SlotState::Idle, now));
  state.last_heartbeat = RegistryNow{now.tick_ms - 40'000, 0};
  state.sleep_detected_at = now.tick_ms - 29'999;
  EXPECT_TRUE(sweep_vudod_processes(state, now).evictions.empty());
  state.sleep_detected_at = now.tick_ms - 30'000;
  EXPECT_EQ(sweep_vudod_processes(state, now).evictions.size(), 1u);
}

TEST_F(RegistryTest, TicksMoreThanSixtySecondsApartMarkASleep) {
  // The first tick has nothing to compare with and only sets the reference for the next one.
  run(registry->run_tick());
  clock.advance(60'000ms);
  run(registry->run_tick());
  // Exactly 60,000 ms between ticks is still normal; the 61,000 ms that follow are not, and the
  // time of that tick is stored.
  EXPECT_FALSE(registry->inspect([](const RegistryState& s) { return s.sleep_detected_at.has_value(); }));
  clock.advance(61'000ms);
  run(registry->run_tick());
  EXPECT_EQ(registry->inspect([](const RegistryState& s) { return s.sleep_detected_at; }), registry->now().tick_ms);
}

// The four rounds last 4,000,000 ms together, more than the 3,600,000 ms a bound process may stay
// quiet. It survives because its output grew in each round and the tick counts that as activity.
// In the last step the output stands still for a full hour, and the process is ended.
TEST_F(RegistryTest, TickSeesOutputAsActivityOfABoundProcess) {
  auto handle = spawn("p");
  ASSERT_TRUE(run(registry->bind_turn("p", "turn-1")).ok);
  for (int i = 0; i < 4; ++i) {
    clock.advance(1'000'000ms);
    handle->output += 1;
    (void)run(registry->heartbeat("e1"));
    run(registry->run_tick());
    ASSERT_TRUE(present("p")) << i;
  }
  clock.advance(3'600'000ms);
  run(registry->run_tick());
  EXPECT_FALSE(present("p"));
}

TEST_F(RegistryTest, TickKillsAnIdleProcessOverTheMemoryCapAndReportsItsSize) {
  rollouts["/r/a"] = {10, 1};
  auto handle = spawn("p");
  retain("p", "thread-a", "/r/a");
  // Exactly at the cap the process stays; one byte more ends it at the next tick.
  handle->resident = 524'288'000;
  run(registry->run_tick());
  EXPECT_TRUE(present("p"));
  handle->resident = 524'288'001;
  LogCapture log;
  run(registry->run_tick());
  EXPECT_FALSE(present("p"));
  EXPECT_TRUE(log.has("recycle_reason=rss_cap"));
  auto reports = sink->all();
  ASSERT_FALSE(reports.empty());
  // The size is reported in whole units of 1,048,576 bytes, so 524,288,001 bytes read as 500.
  EXPECT_EQ(reports.back(), (std::pair<std::string, std::string>{"retained_process_rss_cap",
                                                                 "key=" + process_key_hash("p") + " rss_mb=500"}));
}

TEST_F(RegistryTest, TheIntervalTaskDoesNothingWhenTheVariableSwitchedRetentionOff) {
  make_registry(false);
  spawn("p");
  // Long past the 30,000 ms after which a heartbeat is stale, so a tick that did its work would
  // end the process.
  clock.advance(200'000ms);
  run(registry->run_tick());
  EXPECT_TRUE(present("p"));
}

TEST_F(RegistryTest, AnIdleProcessWithoutHeartbeatIsStaleAfterThirtySeconds) {
  rollouts["/r/a"] = {10, 1};
  spawn("p");  // sets the heartbeat time
  retain("p", "thread-a", "/r/a");
  // Neither the spawn nor the checkin moved the clock, so this advance is the whole age of the
  // heartbeat, one millisecond short of the limit.
  clock.advance(29'999ms);
  run(registry->run_tick());
  EXPECT_TRUE(present("p"));
  clock.advance(1ms);
  LogCapture log;
  run(registry->run_tick());
  EXPECT_FALSE(present("p"));
  EXPECT_TRUE(log.has("recycle_reason=heartbeat_stale"));
}

// --- Relay and session signals ----------------------------------------------------------------

TEST_F(RegistryTest, NoteRequestMarksActivityOnlyWhileBound) {
  rollouts["/r/a"] = {10, 1};
  spawn("p");
  retain("p", "thread-a", "/r/a");
  clock.advance(1000ms);
  ASSERT_TRUE(registry->note_request("p"));
  // The request came after the clock had moved 1000 ms, yet the stored time is still 0. An idle
  // process gets its turn record back but no mark of activity.
  EXPECT_EQ(registry->inspect([](const RegistryState& s) { return s.slots.at("p").last_request_at; }), 0u);
  spawn("q");
  ASSERT_TRUE(run(registry->bind_turn("q", "turn-q")).ok);
  registry->note_request("q");
  EXPECT_EQ(registry->inspect([](const RegistryState& s) { return s.slots.at("q").last_request_at; }),
            registry->now().tick_ms);
  EXPECT_EQ(registry->note_request("never"), nullptr);
}

TEST_F(RegistryTest, LatchHttpPostCountsOnlyForTheWallThread) {
  spawn("p");
  registry->latch("p", {LatchKind::payload_wall_fallback, "thread-a"});
  // A post for the thread that already fell back is what its fallback leads to, so it is counted
  // but does not latch. A post without a thread cannot be tied to that thread and does latch. All
  // three events are counted.
  registry->latch("p", {LatchKind::http_post, "thread-a"});
  EXPECT_FALSE(registry->inspect([](const RegistryState& s) { return s.slots.at("p").latched; }));
  registry->latch("p", {LatchKind::http_post, std::nullopt});
  EXPECT_TRUE(registry->inspect([](const RegistryState& s) { return s.slots.at("p").latched; }));
  EXPECT_EQ(registry->inspect([](const RegistryState& s) { return s.slots.at("p").latch_events; }), 3u);
}

TEST_F(RegistryTest, RefuseEndsAKnownProcessOnceAndReportsAnUnknownKeyOnce) {
  auto handle = spawn("p");
  LogCapture log;
  // The answer is true only for the first refusal of a key. Ending the process goes on after the
  // call returns, hence the waits below.
  EXPECT_TRUE(registry->refuse("p", RefuseStage::handshake));
  EXPECT_FALSE(registry->refuse("p", RefuseStage::handshake));
  ASSERT_TRUE(eventually([&] { return !present("p"); }));
  // Waited for separately because the slot can be gone before the line about its end is written.
  ASSERT_TRUE(eventually([&] { return log.has("recycle_reason=refused_request"); }));
  EXPECT_EQ(handle->terminate_calls, 1);
  // There is no process to end for an unknown key, so it is only reported, and a repeat is not
  // reported again.
  EXPECT_TRUE(registry->refuse("stranger", RefuseStage::unbound));
  EXPECT_FALSE(registry->refuse("stranger", RefuseStage::unbound));
  EXPECT_EQ(sink->count("retained_process_unknown_key"), 1u);
  EXPECT_TRUE(log.has("event=refuse key=" + process_key_hash("stranger") + " stage=unbound known=false first=true"));
}

TEST_F(RegistryTest, TheRelaySeesTheRegistryThroughItsRetentionHooks) {
  namespace relay = server::model_relay;
  // The relay keeps its hooks outside the registry, so they are cleared before the test and again
  // at its end; otherwise one test's hooks would reach into another.
  relay::detail::reset_retained_state();
  spawn("~rp.p");
  ASSERT_TRUE(run(registry->bind_turn("~rp.p", "turn-1")).ok);
  ASSERT_TRUE(install_registry_relay_hooks(registry));
  auto hooks = relay::retained_hook();
  auto cell = hooks->note_request("~rp.p");
  // The relay reaches the same turn record as the registry, so it sees the bound turn without
  // knowing the registry's type.
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->binding().turn_id, "turn-1");
  // The relay's latch kinds and stages arrive as the registry's own.
  hooks->latch("~rp.p", {relay::RetainedLatchEvent::Kind::payload_wall_fallback, std::string("thread-a")});
  EXPECT_EQ(registry->inspect([](const RegistryState& s) { return s.slots.at("~rp.p").wall_thread_key; }),
            std::optional<std::string>("thread-a"));
  LogCapture log;
  EXPECT_TRUE(hooks->refuse("stranger", relay::RetainedStage::frame));
  EXPECT_TRUE(log.has("stage=frame known=false"));
  hooks->trip_unrewritten_key();
  EXPECT_EQ(run(registry->heartbeat("e")).reason, std::optional<std::string>("auto_trip_unrewritten_key"));
  // A registry that is gone leaves the hooks answering as an empty one.
  RegistryRetentionHooks orphaned{std::weak_ptr<AgentProcessRegistry>{}};
  EXPECT_EQ(orphaned.note_request("~rp.p"), nullptr);
  // With no registry to remember keys, a refusal counts as the first one.
  EXPECT_TRUE(orphaned.refuse("~rp.p", relay::RetainedStage::unbound));
  relay::detail::reset_retained_state();
}

TEST_F(RegistryTest, AnAccountSwitchRetiresTheOldAccountsProcesses) {
  spawn("alice-1", {kAlice, 1});
  spawn("alice-new", {kAlice, 9});
  spawn("bob", {kBob, 1});
  LogCapture log;
  // Version 2 is compared with the version each process started under. "alice-1" at 1 is older and
  // belongs to another account, so it goes; "alice-new" at 9 is newer than this report and stays.
  registry->session_report(kBob, 2);
  ASSERT_TRUE(eventually([&] { return log.count("recycle_reason=account_switch") == 1; }));
  EXPECT_FALSE(present("alice-1"));
  EXPECT_TRUE(present("alice-new"));  // started under a newer version
  EXPECT_TRUE(present("bob"));
  // A repeat for the same account with a higher version ends nothing more.
  registry->session_report(kBob, 3);
  EXPECT_EQ(registry->slot_count(), 2u);
  // With no account at version 10, the remaining processes at 9 and 1 are both older, so both go.
  registry->session_report(std::nullopt, 10);
  ASSERT_TRUE(eventually([&] { return registry->slot_count() == 0; }));
}

TEST_F(RegistryTest, TheServicesRetainFlagFollowsTheTrackedAccount) {
  // The variable has to be unset, since the service's flag is followed only while the variable
  // leaves the question open.
  make_registry(std::nullopt);
  rollouts["/r/a"] = {10, 1};
  registry->session_report(kAlice, 1);
  LogCapture log;
  // The tracked account is kAlice, so a flag meant for kBob is taken as stale: it is logged and
  // changes nothing.
  registry->apply_server_retain_flag(true, kBob);
  EXPECT_FALSE(registry->retain_enabled());
  EXPECT_TRUE(log.has("event=retain_flag_stale_mint ignored=true"));
  registry->apply_server_retain_flag(true, kAlice);
  EXPECT_TRUE(registry->retain_enabled());
  EXPECT_TRUE(log.has("event=retain_flag value=on source=server retired_idle=0"));
  EXPECT_EQ(sink->breadcrumbs.back(), "retain flag on (source=server)");
  spawn("p");
  retain("p", "thread-a", "/r/a");
  // The flag belonged to the previous account, so a change of account switches it off again and
  // ends the process that was idle under it.
  registry->session_report(kBob, 2);
  EXPECT_FALSE(registry->retain_enabled());
  ASSERT_TRUE(eventually([&] { return !present("p"); }));
  EXPECT_TRUE(log.has("event=retain_flag value=off source=server cause=session_change"));
}

// The fixture's registry was created with the variable on, and that outranks the service's flag.
TEST_F(RegistryTest, TheServicesRetainFlagIsIgnoredWhileTheVariableDecides) {
  registry->apply_server_retain_flag(false, kAlice);
  EXPECT_TRUE(registry->retain_enabled());
}

TEST_F(RegistryTest, SwitchingRetentionOffEndsOnlyIdleProcesses) {
  make_registry(std::nullopt);
  rollouts["/r/a"] = {10, 1};
  registry->apply_server_retain_flag(true, kAlice);
  spawn("idle");
  retain("idle", "thread-a", "/r/a");
  // Spawned but not retained, so switching retention off must not touch it.
  spawn("fresh");
  LogCapture log;
  registry->apply_server_retain_flag(false, kAlice);
  ASSERT_TRUE(eventually([&] { return !present("idle"); }));
  EXPECT_TRUE(present("fresh"));
  EXPECT_TRUE(log.has("retired_idle=1"));
  // A second wait, as the slot can disappear before the line with the reason is logged.
  EXPECT_TRUE(eventually([&] { return log.has("recycle_reason=flag_off"); }));
}

TEST_F(RegistryTest, TripUnrewrittenKeyEndsEveryProcess) {
  spawn("a");
  spawn("b");
  // The call only starts the ends and returns, so the empty registry is waited for. Processes that
  // are merely spawned go as well, unlike when the flag is switched off.
  registry->trip_unrewritten_key();
  ASSERT_TRUE(eventually([&] { return registry->slot_count() == 0; }));
  EXPECT_EQ(run(registry->heartbeat("e1")).reason, "auto_trip_unrewritten_key");
}

TEST_F(RegistryTest, RetireAllEndsEveryProcessWithTheReason) {
  spawn("a");
  spawn("b");
  LogCapture log;
  // Here the ends are part of the awaited operation, so the count can be checked at once. The
  // given reason goes into the log line of each process unchanged.
  run(registry->retire_all("app_exit"));
  EXPECT_EQ(registry->slot_count(), 0u);
  EXPECT_EQ(log.count("recycle_reason=app_exit"), 2u);
}

}  // namespace
}  // namespace vellumo::core::vudod_process::testing
