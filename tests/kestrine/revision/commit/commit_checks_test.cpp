// The checks a commit makes before writing, on a repository created on the
// local disk, and the statistics record it sends as it ends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::commit {
namespace {

using testing::run;

// Every byte of the hash gets the same value, so equal arguments compare equal and different ones
// do not. The tests below stage such hashes without storing a revision state behind them, and the
// plan still succeeds.
base::Hash hash_of(std::uint8_t value) {
  base::Hash hash;
  hash.bytes.fill(value);
  return hash;
}

// Each test gets its own repository in its own temporary folder, so anchors, heads and layer files
// never carry over. The folder is declared before the context and is therefore destroyed after it,
// once the fixture has let go of the repository.
class CommitChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    local_repository::CreateLocalRepository request;
    request.path = folder.path() / "r";
    request.id = base::new_time_ordered_id();
    request.default_branch = keys::name_hash_id("main");
    request.write_token =
        run(repository::lock_write_token(repository::acquire_write_token(request.path))).value();
    request.in_memory = false;
    branch = request.default_branch;
    auto created = run(local_repository::create_local_repository(request));
    // A fatal failure here leaves SetUp before the result is dereferenced, and the test framework
    // then skips the test body, so no test runs with a null context.
    ASSERT_TRUE(created) << created.error().display();
    context = *created;
  }

  // Drives the coroutine to its end on the calling thread's behalf and hands back the error as a
  // value, so a test can look at a refusal as well as at a plan.
  CommitResult<CommitPlan> plan(bool force = false) { return run(plan_commit(*context, force)); }

  storage::testing::TempFolder folder;
  base::AddressContext branch;
  std::shared_ptr<local_repository::LocalRepositoryContext> context;
};

TEST_F(CommitChecks, NothingStagedOnAFreshRepository) {
  auto result = plan();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().holds<error_set::NothingStaged>());
  EXPECT_EQ(result.error().display(), "Nothing staged for commit");
}

TEST_F(CommitChecks, AStagedAnchorEqualToTheCurrentOneIsNothingStaged) {
  ASSERT_TRUE(run(anchor::store_current_anchor(*context, hash_of(3))));
  // The head moves to the same hash as the current anchor, so the branch does not count as
  // advanced and the equality of staged and current decides the result.
  ASSERT_TRUE(run(branch::set_branch_head(*context, branch, base::Hash{}, hash_of(3), false)));
  ASSERT_TRUE(run(anchor::store_staged_anchor(*context, hash_of(3))));
  auto result = plan();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Nothing staged for commit");
  // Force lifts the refusal on the same stored anchors, and the plan still carries the staged
  // hash.
  auto forced = plan(true);
  ASSERT_TRUE(forced) << forced.error().display();
  EXPECT_EQ(forced->staged, hash_of(3));
}

TEST_F(CommitChecks, AStagedChangePassesWithTheCurrentAnchorAndHead) {
  ASSERT_TRUE(run(anchor::store_staged_anchor(*context, hash_of(5))));
  auto result = plan();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->staged, hash_of(5));
  EXPECT_EQ(result->current.hash, base::Hash{});
  EXPECT_EQ(result->current.context, branch);
  EXPECT_EQ(result->head, base::Hash{});  // a branch without revisions never counts as advanced
}

TEST_F(CommitChecks, AHeadMovedByAnotherInstanceIsBranchAdvanced) {
  ASSERT_TRUE(run(anchor::store_staged_anchor(*context, hash_of(5))));
  // Another instance on the same stores, registered there, committed first.
  ASSERT_TRUE(run(anchor::set_instance_id(*context, anchor::new_instance_id(), folder.path() / "other")));
  // The head is now at 9 while this instance's current anchor is still the empty hash, and that
  // gap is what the plan refuses.
  ASSERT_TRUE(run(branch::set_branch_head(*context, branch, base::Hash{}, hash_of(9), false)));
  auto result = plan();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().holds<error_set::BranchAdvanced>());
  EXPECT_EQ(result.error().display(), "Branch has been advanced by another instance, sync and re-stage to commit");
  // Force passes the check but does not hide the moved head: the plan reports 9, not the current
  // anchor the change was staged on.
  auto forced = plan(true);
  ASSERT_TRUE(forced) << forced.error().display();
  EXPECT_EQ(forced->head, hash_of(9));
}

TEST_F(CommitChecks, ForceWithoutAStagedAnchorTakesTheCurrentOne) {
  auto result = plan(true);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->staged, result->current.hash);
}

TEST_F(CommitChecks, ALayerWithStagedChangesIsSomethingToCommit) {
  const std::filesystem::path file = folder.path() / "r" / ".kestrine" / "layer.toml";
  // Writes a layer file with a single entry under a new repository id. The assertion inside
  // returns from the lambda only, so a failed save is reported but the test goes on.
  auto save = [&](std::uint8_t current, std::uint8_t staged) {
    config::Layer entry;
    entry.target_path = "lib";
    entry.repository = base::new_time_ordered_id().bytes;
    entry.current = hash_of(current).bytes;
    entry.staged = hash_of(staged).bytes;
    config::LayerConfig layers;
    layers.layers.push_back(entry);
    ASSERT_TRUE(run(layer::save_layer_file(layers, file)));
  };
  // Current 1 and staged 2 differ, which is enough for a plan although no anchor is staged.
  save(1, 2);
  auto result = plan();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->layers_changed);
  ASSERT_EQ(result->layers.size(), 1u);
  EXPECT_EQ(result->layers[0].target_path, "lib");
  EXPECT_EQ(result->staged, result->current.hash);  // no staged anchor: the current state stands in

  // A layer staged at its current state, or not staged, changes nothing.
  for (std::uint8_t staged : {1, 0}) {
    // Rewrites the file on each pass, so the change from 1 to 2 saved earlier no longer counts.
    save(1, staged);
    auto unchanged = plan();
    ASSERT_FALSE(unchanged);
    EXPECT_TRUE(unchanged.error().holds<error_set::NothingStaged>());
  }
  // A layer file that cannot be read counts as no layers.
  storage::testing::write_bytes(file, "not = [toml");
  // No anchor is staged in this test, so without layers nothing is left to commit. The parse
  // failure itself does not surface as the error.
  EXPECT_TRUE(plan().error().holds<error_set::NothingStaged>());
}

TEST_F(CommitChecks, MetadataStartsFromTheStagedStatesOwn) {
  auto staged = state::RevisionState::new_empty(state::state_storage(*context));
  metadata::MetadataBlob earlier = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_bytes(earlier, "cherry-picked-from", "elsewhere"));
  auto stored = run(state::write_metadata(*context, earlier));
  ASSERT_TRUE(stored);
  // The state holds only the address of its metadata, so the blob has to be written first and its
  // address set before the call below can pick up the earlier entries.
  staged->set_metadata_address(*stored);
  ::setenv("KESTRINE_P4_CHANGELIST", "", 1);
  auto blob = run(write_revision_metadata(*context, *staged, "msg", branch, {{"k"}, {"v"}, {6}}));
  ::unsetenv("KESTRINE_P4_CHANGELIST");
  ASSERT_TRUE(blob) << blob.error().display();
  // No identity and no remote: the commit goes on without the identity keys.
  std::vector<std::string> keys;
  metadata::MetadataEntries entries(*blob);
  while (auto entry = entries.next()) keys.emplace_back(entry->key);
  // The comparison covers order as well as content: the staged state's entry first, then the
  // commit's own keys, then the caller's.
  EXPECT_EQ(keys, (std::vector<std::string>{"cherry-picked-from", "branch", "timestamp", "message", "k"}));

  // The caller's three lists are matched by position. Here their lengths are 1, 0 and 1, so the
  // key has no value to go with it and the call is refused.
  auto unequal = run(write_revision_metadata(*context, *staged, "msg", branch, {{"k"}, {}, {6}}));
  ASSERT_FALSE(unequal);
  EXPECT_TRUE(unequal.error().holds<error_set::InvalidArguments>());
}

// Zero selects 100 ms and is not raised to the minimum. Other settings are taken as milliseconds
// but not below 10, so 1 becomes 10 while 11 and 2500 pass unchanged.
TEST(CommitEventInterval, FollowsTheSetting) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {{0, 100}, {1, 10}, {10, 10}, {11, 11}, {2500, 2500}};
  for (auto [setting, millis] : cases) EXPECT_EQ(commit_event_interval(setting).count(), millis) << setting;
}

TEST(CommitStats, TheRecordSumsTheFilesAndCountsOnlyNewFragmentWrites) {
  CommitProgress progress;
  progress.statistics = true;
  progress.counters = std::make_shared<CommitCounters>();
  auto writes = std::make_shared<base::LiveFragmentWriteCounts>();
  writes->fragmentsProduced = 4;
  // The guard notes the fragment counts as it is built, so it must come after the first 4
  // fragments and before the later ones. The file counters are shared, so changes made to them
  // afterwards still reach the record.
  CommitStatsGuard guard(progress, writes);
  progress.counters->added = 2;
  progress.counters->modified = 3;
  progress.counters->moved = 1;
  progress.counters->copied = 1;
  progress.counters->file_delete_count = 5;
  progress.counters->file_bytes = 700;
  writes->fragmentsProduced = 10;
  auto record = guard.stats_record();
  ASSERT_TRUE(record);
  // Added, modified, moved and copied files are summed, 2 + 3 + 1 + 1 = 7; the 5 deletions are
  // kept apart.
  EXPECT_EQ(record->files.files, 7u);
  EXPECT_EQ(record->files.deleted, 5u);
  EXPECT_EQ(record->files.fileBytes, 700u);
  // The live count of 10 less the 4 already there when the guard was built.
  EXPECT_EQ(record->fragments.fragmentsProduced, 6u);

  // Statistics stay at their default here, and the guard then gives no record even though counters
  // and fragment writes are present.
  CommitProgress off;
  off.counters = std::make_shared<CommitCounters>();
  CommitStatsGuard quiet(off, writes);
  EXPECT_FALSE(quiet.stats_record());
}

}  // namespace
}  // namespace kestrine::revision::commit
