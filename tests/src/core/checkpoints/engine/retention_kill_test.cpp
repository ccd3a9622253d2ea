// Retention killed with SIGKILL at random moments: the engine runs in a child process
// (retention_child) that commits turns of one scene and then prunes them, killed part-way
// through the prune. After every kill, every listed checkpoint restores byte for byte, the
// newest turns are still listed, and the next retention pass succeeds and leaves the history
// whole. KESTRINE_RETENTION_KILL_ROUNDS sets the rounds (default 6), KESTRINE_RETENTION_KILL_SEED
// the seed of the kill moments (default 1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::kestrine::probe::testing::ProbeRun;
using ::kestrine::probe::testing::run_probe;
namespace fs = std::filesystem;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(CheckpointRetentionKill, AKilledPruneLeavesEveryListedCheckpointWholeAndTheNextPruneSucceeds) {
  ::kestrine::storage::testing::TempFolder folder;
  const fs::path global = folder.path() / "kestrine-global";
  fs::create_directories(global);
  ::setenv("KESTRINE_GLOBAL_PATH", global.c_str(), 1);
  ::setenv("KESTRINE_USE_SERVICE", "0", 1);
  const fs::path root = folder.path() / "data";
  const fs::path scratch = folder.path() / "scratch";
  fs::create_directories(root);
  fs::create_directories(scratch);
  fs::create_directories(folder.path() / "art");
  const std::string blend = (folder.path() / "art" / "ship.blend").string();
  constexpr std::uint64_t kKeep = 3;
  const auto run = [&](std::vector<std::string> args, std::optional<std::chrono::microseconds> kill = std::nullopt) {
    args.insert(args.begin() + 1, {root.string(), blend});
    return run_probe(args, scratch, kill);
  };

  ProbeRun first = run({"turns", "1", "6", "0"});
  ASSERT_TRUE(first.ok()) << first.story();
  // How long a prune of three takes unkilled: the kill moments spread over it.
  ProbeRun timed = run({"prune", std::to_string(kKeep)});
  ASSERT_TRUE(timed.ok()) << timed.story();
  ASSERT_EQ(timed.line.value("removed", 0), 3);
  const auto span = std::max<std::chrono::milliseconds>(timed.elapsed, std::chrono::milliseconds(50));

  std::mt19937_64 rng(env_number("KESTRINE_RETENTION_KILL_SEED", 1));
  const std::uint64_t rounds = env_number("KESTRINE_RETENTION_KILL_ROUNDS", 6);
  std::uint64_t turn = 6;
  int killed = 0;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProbeRun more = run({"turns", std::to_string(turn + 1), std::to_string(turn + 3), "0"});
    ASSERT_TRUE(more.ok()) << more.story();
    turn += 3;
    const auto moment = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(
                                                               std::chrono::microseconds(span).count() + 1));
    ProbeRun pruning = run({"prune", std::to_string(kKeep)}, moment);
    if (pruning.killed) ++killed;
    if (!pruning.killed) {
      ASSERT_TRUE(pruning.ok()) << pruning.story();
    }

    ProbeRun checked = run({"check"});
    ASSERT_TRUE(checked.ok()) << "after a prune killed at " << moment.count() << " us: " << checked.story();
    EXPECT_EQ(checked.line.value("newest", 0u), turn);
    EXPECT_GE(checked.line.value("listed", 0u), kKeep);

    ProbeRun next = run({"prune", std::to_string(kKeep)});
    ASSERT_TRUE(next.ok()) << next.story();
    ProbeRun after = run({"check"});
    ASSERT_TRUE(after.ok()) << after.story();
    EXPECT_EQ(after.line.value("listed", 0u), kKeep);
    EXPECT_EQ(after.line.value("newest", 0u), turn);
  }
  // Turns each followed by their pass, killed part-way: a pass leaves its dropped checkpoints'
  // content waiting for a batch, or is cut short while obliterating one, and nothing listed loses
  // its scene; the turns go on from the newest listed one.
  ProbeRun timed_turns = run({"turns", std::to_string(turn + 1), std::to_string(turn + 3), std::to_string(kKeep)});
  ASSERT_TRUE(timed_turns.ok()) << timed_turns.story();
  turn += 3;
  const auto turns_span = std::max<std::chrono::milliseconds>(timed_turns.elapsed, std::chrono::milliseconds(50));
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("turns round " + std::to_string(round));
    const auto moment = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(
                                                               std::chrono::microseconds(turns_span).count() + 1));
    ProbeRun turning = run({"turns", std::to_string(turn + 1), std::to_string(turn + 3), std::to_string(kKeep)}, moment);
    if (turning.killed) ++killed;
    if (!turning.killed) {
      ASSERT_TRUE(turning.ok()) << turning.story();
    }
    ProbeRun checked = run({"check"});
    ASSERT_TRUE(checked.ok()) << "after turns killed at " << moment.count() << " us: " << checked.story();
    const std::uint64_t newest = checked.line.value("newest", std::uint64_t{0});
    EXPECT_GE(newest, turn);
    EXPECT_LE(newest, turn + 3);
    EXPECT_GE(checked.line.value("listed", 0u), kKeep);
    turn = newest;
  }
  ProbeRun reclaimed = run({"prune", std::to_string(kKeep)});
  ASSERT_TRUE(reclaimed.ok()) << reclaimed.story();
  ProbeRun reclaimed_check = run({"check"});
  ASSERT_TRUE(reclaimed_check.ok()) << reclaimed_check.story();
  EXPECT_EQ(reclaimed_check.line.value("listed", 0u), kKeep);
  EXPECT_EQ(reclaimed_check.line.value("newest", 0u), turn);

  // A turn with its retention pass still works at the end.
  ProbeRun last = run({"turns", std::to_string(turn + 1), std::to_string(turn + 1), std::to_string(kKeep)});
  ASSERT_TRUE(last.ok()) << last.story();
  ProbeRun final_check = run({"check"});
  ASSERT_TRUE(final_check.ok()) << final_check.story();
  EXPECT_EQ(final_check.line.value("listed", 0u), kKeep);
  std::printf("retention kill: %d of %llu prunes and turn runs killed part-way\n", killed,
              static_cast<unsigned long long>(2 * rounds));
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
