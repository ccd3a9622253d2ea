// The Blender health snapshot, the version row, the probe classification and the link probe
// over fake probes (recorded calls, a lookup that answers long before the probe).
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/app/blender/blender_health.h"

namespace vellumo::app {
namespace {

using nlohmann::json;
using blender::BlenderDiagnosis;
using blender::records::MainThreadState;

// Wraps a result in the envelope that bridge_health_snapshot expects; a reply without "result"
// gives no snapshot.
json reply(json result) { return json{{"result", result}}; }

TEST(BridgeHealthSnapshot, OnlySupportedVersionsGiveASnapshot) {
  // The lowest accepted version is 4.2, and the parts compare as numbers: "10.0" passes although
  // it sorts before "4.2" as text. Text after the version and a leading space are tolerated, but a
  // minor part must be there, so "4" alone fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"4.2.1", true}, {"4.1.0", false}, {"4", false}, {"x.2", false}, {"4.2 (hash abc)", true},
      {"10.0", true},  {"3.6", false},   {"", false},  {" 4.2", true},
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(bridge_health_snapshot(reply({{"blender_version", version}}), 0).has_value(), expected) << version;
  }
  EXPECT_FALSE(bridge_health_snapshot(json::object(), 0));
  // The number 4.2 is refused: the version has to be a string.
  EXPECT_FALSE(bridge_health_snapshot(reply({{"blender_version", 4.2}}), 0));
}

TEST(BridgeHealthSnapshot, MainThreadStateAndCounts) {
  struct Case {
    json result;
    MainThreadState state;
    std::optional<std::uint64_t> age;
  };
  // An age of 10000 ms is still responsive and 10001 is delayed. "Starting" needs an unseen
  // heartbeat whose age is absent or null. Contradictory or malformed pairs are unknown: an unseen
  // heartbeat with age 5 keeps that age, while a negative, fractional or text age is dropped.
  const std::vector<Case> cases = {
      {{{"heartbeat_seen", true}, {"heartbeat_age_ms", 10000}}, MainThreadState::responsive, 10000},
      {{{"heartbeat_seen", true}, {"heartbeat_age_ms", 10001}}, MainThreadState::delayed, 10001},
      {{{"heartbeat_seen", false}}, MainThreadState::starting, std::nullopt},
      {{{"heartbeat_seen", false}, {"heartbeat_age_ms", nullptr}}, MainThreadState::starting, std::nullopt},
      {{{"heartbeat_seen", false}, {"heartbeat_age_ms", 5}}, MainThreadState::unknown, 5},
      {{{"heartbeat_seen", true}}, MainThreadState::unknown, std::nullopt},
      {{{"heartbeat_seen", true}, {"heartbeat_age_ms", -1}}, MainThreadState::unknown, std::nullopt},
      {{{"heartbeat_seen", true}, {"heartbeat_age_ms", 1.5}}, MainThreadState::unknown, std::nullopt},
      {{{"heartbeat_seen", false}, {"heartbeat_age_ms", "x"}}, MainThreadState::unknown, std::nullopt},
  };
  for (const auto& [result, state, age] : cases) {
    json full = result;
    // The cases leave the version out, and without a supported one there would be no snapshot to
    // look at.
    full["blender_version"] = "4.2.0";
    // The 7 is the caller's own count of active operations; it does not come from the reply and is
    // copied through to active_operation_count.
    auto snapshot = bridge_health_snapshot(reply(full), 7);
    ASSERT_TRUE(snapshot) << full;
    EXPECT_EQ(snapshot->main_thread_state, state) << full;
    EXPECT_EQ(snapshot->heartbeat_age_ms, age) << full;
    EXPECT_TRUE(snapshot->listener_responding);
    EXPECT_EQ(snapshot->active_operation_count, 7u);
  }
  // Missing counts stay empty instead of becoming zero, and each is read on its own: a reply with
  // only "queued" still leaves running_count empty.
  auto without_counts = bridge_health_snapshot(reply({{"blender_version", "4.2"}}), 0);
  EXPECT_FALSE(without_counts->queued_count);
  EXPECT_FALSE(without_counts->running_count);
  auto queued = bridge_health_snapshot(reply({{"blender_version", "4.2"}, {"counts", {{"queued", 3}}}}), 0);
  EXPECT_EQ(queued->queued_count, 3u);
  EXPECT_FALSE(queued->running_count);
}

TEST(BlenderVersionRow, PassFailAndRemedies) {
  // Not detected and too old both fail but carry different remedies; only the first one mentions a
  // custom path, since Blender may be installed where it was not found.
  auto missing = blender_version_row(std::nullopt);
  EXPECT_EQ(missing.id, "blender_version");
  EXPECT_EQ(missing.label, "Blender version is supported");
  EXPECT_EQ(missing.status, blender::records::DiagnosticStatus::fail);
  EXPECT_EQ(missing.detail, "Blender was not detected on this machine");
  EXPECT_EQ(missing.remedy, "Install Blender 4.2+ from blender.org or set a custom path in Settings.");
  auto old = blender_version_row(DetectedVersion{3, 6, "3.6.5"});
  EXPECT_EQ(old.status, blender::records::DiagnosticStatus::fail);
  EXPECT_EQ(old.detail, "Detected Blender 3.6.5");
  EXPECT_EQ(old.remedy, "Install Blender 4.2+ from blender.org.");
  // 4.2 itself passes, and a passing row has no remedy.
  auto good = blender_version_row(DetectedVersion{4, 2, "4.2"});
  EXPECT_EQ(good.status, blender::records::DiagnosticStatus::pass);
  EXPECT_EQ(good.remedy, std::nullopt);
}

TEST(BridgeProbe, Classification) {
  const auto refused = std::make_error_code(std::errc::connection_refused);
  // The timed-out flag is looked at first and wins over whatever error came with it, here a
  // refused connection.
  EXPECT_EQ(classify_bridge_probe(true, refused).kind, BridgeProbeKind::timed_out);
  EXPECT_EQ(classify_bridge_probe(false, std::nullopt).kind, BridgeProbeKind::connected);
  EXPECT_EQ(classify_bridge_probe(false, std::make_error_code(std::errc::timed_out)).kind, BridgeProbeKind::timed_out);
  EXPECT_EQ(classify_bridge_probe(false, refused).kind, BridgeProbeKind::refused);
  // An error that is neither a timeout nor a refusal is kept in the result, so the caller can
  // still tell what went wrong.
  const auto other = classify_bridge_probe(false, std::make_error_code(std::errc::network_unreachable));
  EXPECT_EQ(other.kind, BridgeProbeKind::failed);
  EXPECT_EQ(other.error, std::errc::network_unreachable);
}

TEST(BlenderVersionMatches, ByDiagnosis) {
  // The third number, 77, is what a match hands back as the second half of the pair; the first two
  // are the version to compare.
  const blender::BlenderVersion recorded{4, 2, 77};
  EXPECT_EQ(blender_version_matches(std::nullopt, BlenderDiagnosis::connected, "4.2"),
            (std::pair<bool, std::optional<std::uint64_t>>{false, std::nullopt}));
  EXPECT_EQ(blender_version_matches(recorded, BlenderDiagnosis::connected, "4.2").second, 77u);
  // When Blender is not running the record matches even without a detected version.
  EXPECT_EQ(blender_version_matches(recorded, BlenderDiagnosis::not_running, std::nullopt).second, 77u);
  const auto not_enabled = BlenderDiagnosis::extension_not_enabled;
  // Here the detected version decides. Major and minor must equal the recorded 4 and 2 while a
  // patch number is ignored, so "4.2.1" matches. "4.10" does not, because its minor part is the
  // number 10. A version that is incomplete, unreadable or absent never matches.
  EXPECT_TRUE(blender_version_matches(recorded, not_enabled, "4.2").first);
  EXPECT_TRUE(blender_version_matches(recorded, not_enabled, "4.2.1").first);
  EXPECT_FALSE(blender_version_matches(recorded, not_enabled, "4.10").first);
  EXPECT_FALSE(blender_version_matches(recorded, not_enabled, "4").first);
  EXPECT_FALSE(blender_version_matches(recorded, not_enabled, "x.2").first);
  EXPECT_FALSE(blender_version_matches(recorded, not_enabled, std::nullopt).first);
  // A port conflict gives no match even though the versions are equal.
  EXPECT_EQ(blender_version_matches(recorded, BlenderDiagnosis::port_conflict, "4.2"),
            (std::pair<bool, std::optional<std::uint64_t>>{false, std::nullopt}));
}

// Fake probes that record what ran.
struct FakeProbes {
  // Each fake adds its entry before it first suspends, so the list shows the order in which probes
  // started, not the order in which they finished.
  std::vector<std::string> calls;
  bool bridge_answers = false;
  std::chrono::milliseconds probe_delay{0};

  // The returned functions capture this object by pointer, so it must outlive the services and
  // every coroutine started from them.
  blender::BlenderServices services() {
    blender::BlenderServices wired;
    wired.check_blender_liveness = [this](blender::BlenderProcessPair pair) -> boost::asio::awaitable<blender::LivenessResult> {
      calls.push_back(fmt::format("liveness {}", pair.pid));
      co_return blender::LivenessResult{BlenderDiagnosis::not_running, std::nullopt};
    };
    wired.probe_bridge = [this](blender::BridgeSettings settings)
        -> boost::asio::awaitable<std::expected<void, std::string>> {
      calls.push_back(fmt::format("bridge {}:{}", settings.host, settings.port));
      // With the default delay of zero the probe answers without suspending. A positive delay
      // makes it yield to the io_context, which lets other coroutines run in between.
      if (probe_delay.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, probe_delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      if (bridge_answers) co_return std::expected<void, std::string>();
      co_return std::unexpected(std::string("Cannot reach Blender at 127.0.0.1:9875: refused"));
    };
    wired.list_blender_processes_powershell = [this]() -> boost::asio::awaitable<std::vector<blender::BlenderProcess>> {
      calls.push_back("processes");
      co_return std::vector<blender::BlenderProcess>{{42, 1, "/opt/blender/blender"}};
    };
    wired.locate_blender = [this]() -> boost::asio::awaitable<blender::LocateResult> {
      calls.push_back("locate");
      co_return blender::LocateResult{blender::LocateSource::disk, "/opt/blender/blender"};
    };
    return wired;
  }
};

// Runs one coroutine to its end on a context of its own. run() returns once no work is left, so
// the future is ready by then and get() does not wait; it also rethrows an exception that left the
// coroutine. Everything runs on the calling thread, which is why the fakes need no locking.
template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  return done.get();
}

TEST(LinkProbe, TheRecordedStateChoosesTheProbe) {
  {
    FakeProbes fakes;
    // State 0 goes straight to the liveness check without trying the bridge. The temporary
    // services live until the end of this full expression, long enough for the whole run.
    auto result = run(probe_blender_link(fakes.services(), 0, {11, 0}));
    EXPECT_EQ(result.diagnosis, BlenderDiagnosis::not_running);
    EXPECT_TRUE(result.liveness);
    EXPECT_EQ(fakes.calls, (std::vector<std::string>{"liveness 11"}));
  }
  {
    FakeProbes fakes;  // nothing answers on the bridge port: the liveness check decides
    auto result = run(probe_blender_link(fakes.services(), 1, {11, 0}));
    EXPECT_EQ(result.diagnosis, BlenderDiagnosis::not_running);
    // State 1 tries the bridge first, then lists the processes, and falls back to the liveness
    // check only because the bridge did not answer.
    EXPECT_EQ(fakes.calls, (std::vector<std::string>{"bridge 127.0.0.1:9875", "processes", "liveness 11"}));
  }
  {
    FakeProbes fakes;
    fakes.bridge_answers = true;
    auto result = run(probe_blender_link(fakes.services(), 1, {11, 0}));
    // Something answers on the port although the recorded state is 1, so the diagnosis is a
    // conflict. The process list comes along with it, and the liveness check is skipped.
    EXPECT_EQ(result.diagnosis, BlenderDiagnosis::port_conflict);
    ASSERT_TRUE(result.processes);
    EXPECT_EQ(result.processes->at(0).pid, 42u);
    EXPECT_FALSE(result.liveness);
  }
  // These states are settled by the number alone, without running a probe. 2 and 3 have a
  // diagnosis of their own; 4 and 7 give unknown.
  for (auto [state, expected] : std::vector<std::pair<std::uint32_t, BlenderDiagnosis>>{
           {2, BlenderDiagnosis::extension_outdated},
           {3, BlenderDiagnosis::extension_needs_restart},
           {4, BlenderDiagnosis::unknown},
           {7, BlenderDiagnosis::unknown}}) {
    FakeProbes fakes;
    EXPECT_EQ(run(probe_blender_link(fakes.services(), state, {})).diagnosis, expected);
    EXPECT_TRUE(fakes.calls.empty());
  }
}

TEST(LinkProbe, StandInsAnswerUnknownAndNothingFound) {
  // Services left at their defaults can still be called: both kinds of probe end in unknown and
  // the lookup reports no source.
  const blender::BlenderServices none;
  EXPECT_EQ(run(probe_blender_link(none, 0, {})).diagnosis, BlenderDiagnosis::unknown);
  EXPECT_EQ(run(probe_blender_link(none, 1, {})).diagnosis, BlenderDiagnosis::unknown);
  auto [located, probed] = run(gather_blender_status(none, 0, {}));
  EXPECT_EQ(located.source, blender::LocateSource::none);
  EXPECT_EQ(probed.diagnosis, BlenderDiagnosis::unknown);
}

TEST(GatherBlenderStatus, AnEarlyLookupWaitsForTheProbe) {
  FakeProbes fakes;
  fakes.bridge_answers = true;
  // The lookup finishes at once while the bridge probe is still waiting on its timer, so the
  // combined result must hold the early answer until the late one is there.
  fakes.probe_delay = std::chrono::milliseconds(20);
  auto [located, probed] = run(gather_blender_status(fakes.services(), 1, {}));
  EXPECT_EQ(located.source, blender::LocateSource::disk);
  EXPECT_EQ(probed.diagnosis, BlenderDiagnosis::port_conflict);
  // Both started before either finished.
  ASSERT_GE(fakes.calls.size(), 2u);
  EXPECT_EQ(fakes.calls[0], "locate");
  EXPECT_EQ(fakes.calls[1], "bridge 127.0.0.1:9875");
}

}  // namespace
}  // namespace vellumo::app
