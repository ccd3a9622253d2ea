// Retention over the library itself, over many turns: consecutive checkpoints of one scene share
// nearly all their chunks, and the retention pass after every turn must leave each checkpoint it
// keeps restorable byte for byte; distinct scenes that are dropped give their room back.
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <random>
#include <string>

#include "common/folder_size/folder_tree_size.h"
#include "kestrine/api/record_io.h"
#include "kestrine/storage/chunking.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

namespace api = ::kestrine::api;

// A pass killed after it hid its checkpoints and before the library obliterated their content.
// Like the library's entry, it owns both records it is given.
boost::asio::awaitable<std::int32_t> killed_before_obliterating(api::KestrineGlobalArgs globals,
                                                                api::KestrineFileObliterateArgs args,
                                                                api::KestrineEventCallback, void*) {
  api::release_value(globals);
  api::release_value(args);
  co_return -1;
}

// The library's obliterate, counted: its calls and the scene addresses they name.
std::atomic<int> obliterate_calls{0};
std::atomic<std::size_t> obliterated_addresses{0};
boost::asio::awaitable<std::int32_t> counted_obliterate(api::KestrineGlobalArgs globals, api::KestrineFileObliterateArgs args,
                                                        api::KestrineEventCallback callback, void* user_data) {
  ++obliterate_calls;
  obliterated_addresses += args.addresses.length;
  auto call = engine_operations().file_obliterate(globals, args, callback, user_data);
  co_return co_await std::move(call);
}

class CheckpointRetentionTest : public EngineFixture {
 protected:
  static std::string random_scene(std::uint64_t seed, std::size_t length) {
    std::mt19937_64 rng(seed);
    std::string scene(length, '\0');
    for (char& c : scene) c = static_cast<char>(rng());
    return scene;
  }

  // Every listed checkpoint's scene as the library gives it back, against what was committed.
  void expect_every_listed_checkpoint_whole(const std::map<std::string, std::string>& committed) {
    const auto listed = history();
    ASSERT_FALSE(listed.empty());
    for (const Checkpoint& entry : listed) {
      const auto expected = committed.find(entry.id);
      if (expected == committed.end()) continue;  // a pre-restore checkpoint
      const fs::path out = temp_ / ("out-" + entry.id + ".blend");
      auto written = engine_->write_checkpoint_scene(project_, entry.id, out);
      ASSERT_TRUE(written) << "checkpoint " << entry.seq << ": " << written.error().text();
      EXPECT_TRUE(read_file(out) == expected->second) << "checkpoint " << entry.seq << " differs";
      fs::remove(out);
    }
  }

  // Whether the data folder's file system gives room back from inside a file.
  bool punches_holes() {
    const fs::path probe = temp_ / "hole-probe";
    write_file(probe, std::string(1 << 16, 'x'));
    const int fd = ::open(probe.c_str(), O_RDWR);
    const bool punched = fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 16) == 0;
    if (fd >= 0) ::close(fd);
    fs::remove(probe);
    return punched;
  }
};

TEST_F(CheckpointRetentionTest, ManyTurnsOfSmallEditsKeepEveryListedCheckpointRestorable) {
  if (kOnFakeLibrary) GTEST_SKIP() << "sharing of chunks is the library's";
  constexpr std::uint64_t kKeep = 4;
  constexpr int kTurns = 14;
  std::string scene = random_scene(7, 1 << 20);
  std::mt19937_64 rng(11);
  std::map<std::string, std::string> committed;
  for (int turn = 1; turn <= kTurns; ++turn) {
    for (int edit = 0; edit < 16; ++edit) scene[rng() % scene.size()] = static_cast<char>(rng());
    const Checkpoint made = must_commit(scene, {"x = " + std::to_string(turn)});
    committed[made.id] = scene;
    auto pruned = engine_->prune_checkpoints(project_, kKeep, true);  // the pass after every turn
    ASSERT_TRUE(pruned) << "turn " << turn << ": " << pruned.error().text();
    EXPECT_EQ(pruned->removed, turn > static_cast<int>(kKeep) ? 1u : 0u) << "turn " << turn;
  }
  ASSERT_EQ(history().size(), kKeep);
  expect_every_listed_checkpoint_whole(committed);

  // The oldest kept one restores onto the user's file, and the history stays whole after it.
  const Checkpoint oldest = history().front();
  auto restored = engine_->restore_checkpoint(project_, oldest.id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(read_file(blend_) == committed[oldest.id]);
  auto verified = engine_->verify_checkpoint_store(project_, true, false);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_TRUE(verified->intact);
  // The turns go on and so does retention, the restored one among the dropped.
  for (int turn = kTurns + 1; turn <= kTurns + 3; ++turn) {
    scene[rng() % scene.size()] ^= 1;
    const Checkpoint made = must_commit(scene, {"x = " + std::to_string(turn)});
    committed[made.id] = scene;
    auto pruned = engine_->prune_checkpoints(project_, kKeep);
    ASSERT_TRUE(pruned) << "turn " << turn << ": " << pruned.error().text();
  }
  expect_every_listed_checkpoint_whole(committed);
}

// The bytes of `scene`'s chunk `index`, cut as the library cuts a file.
std::string chunk_of(const std::string& scene, std::size_t index) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(scene.data()), scene.size());
  auto chunks = ::kestrine::storage::split_into_chunks(bytes, false, 0);
  EXPECT_TRUE(chunks);
  if (!chunks || chunks->size() <= index) return {};
  return scene.substr((*chunks)[index].offset, (*chunks)[index].length);
}

TEST_F(CheckpointRetentionTest, AKeptSceneStoredWholeThatEqualsAChunkOfADroppedOneStaysWhole) {
  if (kOnFakeLibrary) GTEST_SKIP() << "chunks are the library's";
  const std::string dropped = random_scene(31, 1 << 20);
  const std::string kept = chunk_of(dropped, 1);
  ASSERT_FALSE(kept.empty());
  ASSERT_LE(kept.size(), ::kestrine::storage::CHUNK_MAX_SIZE);
  must_commit(dropped, {"x = 1"});
  const Checkpoint head = must_commit(kept, {"x = 2"});
  auto pruned = engine_->prune_checkpoints(project_, 1);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(pruned->removed, 1u);
  expect_every_listed_checkpoint_whole({{head.id, kept}});
  auto verified = engine_->verify_checkpoint_store(project_, true, false);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_TRUE(verified->intact);
}

TEST_F(CheckpointRetentionTest, APassKilledBeforeObliteratingLeavesContentTheNextPassReclaims) {
  if (kOnFakeLibrary) GTEST_SKIP() << "content is the library's";
  constexpr std::size_t kScene = 1 << 20;
  struct Case {
    const char* name;
    bool record_kept;  // false: the project's record of unfinished passes predates it
  };
  for (const Case& c : {Case{"unfinished pass on record", true}, Case{"no record yet", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::map<std::string, std::string> committed;
    std::string first;
    for (int turn = 1; turn <= 3; ++turn) {
      const std::string scene = random_scene(200 + static_cast<std::uint64_t>(turn), kScene);
      if (turn == 1) first = scene;
      committed[must_commit(scene, {"x = " + std::to_string(turn)}).id] = scene;
    }
    // The newest scene is one of the first one's chunks: the orphan's content it shares stays.
    const std::string small = chunk_of(first, 2);
    const Checkpoint head = must_commit(small, {"x = 4"});
    committed[head.id] = small;

    EngineOptions killed;
    killed.operations = engine_operations();
    killed.operations.file_obliterate = &killed_before_obliterating;
    killed.file_ops = &ops_;
    killed.clock = &clock_;
    engine_ = std::make_unique<CheckpointEngine>(root_, std::move(killed));
    ASSERT_FALSE(engine_->prune_checkpoints(project_, 1));
    ASSERT_EQ(history().size(), 1u);
    auto hidden = engine_->load_obliterated(project_);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->size(), 3u);
    if (!c.record_kept) fs::remove(project_paths().obliterating_path());

    make_engine();
    ASSERT_TRUE(engine_->flush_library());
    const auto before = common::folder_tree_size(project_paths().project_dir());
    ASSERT_TRUE(before);
    auto reclaimed = engine_->prune_checkpoints(project_, 1);
    ASSERT_TRUE(reclaimed) << reclaimed.error().text();
    EXPECT_EQ(reclaimed->removed, 0u);
    const auto after = common::folder_tree_size(project_paths().project_dir());
    ASSERT_TRUE(after);
    if (punches_holes()) { EXPECT_GE(*before - *after, 3 * kScene - kScene / 2) << *before << " -> " << *after; }
    auto unfinished = engine_->load_obliterating(project_);
    ASSERT_TRUE(unfinished);
    EXPECT_EQ(*unfinished, std::optional<std::set<std::string>>(std::set<std::string>{}));
    expect_every_listed_checkpoint_whole(committed);
    auto verified = engine_->verify_checkpoint_store(project_, true, false);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_TRUE(verified->intact);
    // Reclaimed once: the pass after it has nothing to do.
    auto again = engine_->prune_checkpoints(project_, 1);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, PruneOutcome{});
  }
}

TEST_F(CheckpointRetentionTest, TurnPassesObliterateTheirDroppedContentInBatchesAndAReclaimTakesWhatWaits) {
  if (kOnFakeLibrary) GTEST_SKIP() << "content is the library's";
  constexpr std::uint64_t kKeep = 2;
  constexpr std::size_t kBatch = CheckpointEngine::kObliterateBatch;
  constexpr std::size_t kScene = 1 << 20;
  EngineOptions counted;
  counted.operations = engine_operations();
  counted.operations.file_obliterate = &counted_obliterate;
  counted.file_ops = &ops_;
  counted.clock = &clock_;
  engine_ = std::make_unique<CheckpointEngine>(root_, std::move(counted));
  obliterate_calls = 0;
  obliterated_addresses = 0;
  const bool holes = punches_holes();
  std::map<std::string, std::string> committed;
  std::vector<std::string> order;
  int turn = 0;
  const auto turn_with_pass = [&]() {
    ++turn;
    const std::string scene = random_scene(300 + static_cast<std::uint64_t>(turn), kScene);
    const Checkpoint made = must_commit(scene, {"x = " + std::to_string(turn)});
    committed[made.id] = scene;
    order.push_back(made.id);
    auto pruned = engine_->prune_checkpoints(project_, kKeep, true);
    EXPECT_TRUE(pruned) << "turn " << turn << ": " << pruned.error().text();
    return pruned ? pruned->removed : 0;
  };
  const auto pending = [&]() {
    auto unfinished = engine_->load_obliterating(project_);
    EXPECT_TRUE(unfinished);
    return unfinished && *unfinished ? **unfinished : std::set<std::string>{};
  };
  const auto stored = [&]() {
    EXPECT_TRUE(engine_->flush_library());
    return common::folder_tree_size(project_paths().project_dir()).value_or(0);
  };
  for (std::uint64_t i = 0; i < kKeep; ++i) EXPECT_EQ(turn_with_pass(), 0u);

  // Each pass hides the checkpoint it drops at once; the content waits until the batch is full.
  std::set<std::string> hidden;
  for (std::size_t i = 1; i < kBatch; ++i) {
    EXPECT_EQ(turn_with_pass(), 1u);
    hidden.insert(order[i - 1]);
    EXPECT_EQ(history().size(), kKeep);
    EXPECT_EQ(pending(), hidden);
    EXPECT_EQ(obliterate_calls, 0);
  }
  expect_every_listed_checkpoint_whole(committed);
  const std::uint64_t before_batch = stored();
  EXPECT_EQ(turn_with_pass(), 1u);
  EXPECT_EQ(obliterate_calls, 1);
  EXPECT_EQ(obliterated_addresses, kBatch);
  EXPECT_TRUE(pending().empty());
  const std::uint64_t after_batch = stored();
  // The batch's scenes gave their room back, less the scene the turn itself stored.
  if (holes) {
    EXPECT_GE(before_batch + kScene, after_batch + kBatch * kScene - kScene / 2) << before_batch << " -> " << after_batch;
  }
  EXPECT_EQ(history().size(), kKeep);
  expect_every_listed_checkpoint_whole(committed);

  // Two more wait; a reclaim with nothing more to drop obliterates them, and a new engine (the
  // program started again) finds them on record.
  EXPECT_EQ(turn_with_pass(), 1u);
  EXPECT_EQ(turn_with_pass(), 1u);
  EXPECT_EQ(pending(), (std::set<std::string>{order[kBatch], order[kBatch + 1]}));
  EXPECT_EQ(obliterate_calls, 1);
  EngineOptions again;
  again.operations = engine_operations();
  again.operations.file_obliterate = &counted_obliterate;
  again.file_ops = &ops_;
  again.clock = &clock_;
  engine_ = std::make_unique<CheckpointEngine>(root_, std::move(again));
  const std::uint64_t before_reclaim = stored();
  auto reclaimed = engine_->prune_checkpoints(project_, kKeep);
  ASSERT_TRUE(reclaimed) << reclaimed.error().text();
  EXPECT_EQ(reclaimed->removed, 0u);
  EXPECT_EQ(obliterate_calls, 2);
  EXPECT_EQ(obliterated_addresses, kBatch + 2);
  EXPECT_TRUE(pending().empty());
  if (holes) {
    EXPECT_GE(reclaimed->reclaimed_bytes, 2 * kScene - kScene / 2);
    EXPECT_GE(before_reclaim, stored() + 2 * kScene - kScene / 2);
  }
  EXPECT_EQ(history().size(), kKeep);
  expect_every_listed_checkpoint_whole(committed);
  auto verified = engine_->verify_checkpoint_store(project_, true, false);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_TRUE(verified->intact);
}

TEST_F(CheckpointRetentionTest, DroppedDistinctScenesGiveTheirRoomBack) {
  if (kOnFakeLibrary) GTEST_SKIP() << "room is the library's";
  if (!punches_holes()) GTEST_SKIP() << "the file system gives no room back inside a file";
  constexpr std::size_t kScene = 1 << 20;
  std::map<std::string, std::string> committed;
  for (int turn = 1; turn <= 6; ++turn) {
    const std::string scene = random_scene(100 + static_cast<std::uint64_t>(turn), kScene);
    committed[must_commit(scene, {"x = " + std::to_string(turn)}).id] = scene;
  }
  ASSERT_TRUE(engine_->flush_library());
  const auto before = common::folder_tree_size(project_paths().project_dir());
  ASSERT_TRUE(before);
  auto pruned = engine_->prune_checkpoints(project_, 2);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(pruned->removed, 4u);
  const auto after = common::folder_tree_size(project_paths().project_dir());
  ASSERT_TRUE(after);
  // Four scenes of random bytes were dropped: about their size is given back, and reported.
  EXPECT_GE(*before - *after, 4 * kScene - kScene / 4) << *before << " -> " << *after;
  EXPECT_GE(pruned->reclaimed_bytes, 4 * kScene - kScene / 4);
  EXPECT_LE(pruned->reclaimed_bytes, *before - *after + kScene / 4);
  expect_every_listed_checkpoint_whole(committed);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
