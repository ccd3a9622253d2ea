// Anchors through the public header, over real local stores in a temporary
// folder: the mutable-store records, the legacy files, their migration, a
// read-only open, and a store whose records cannot be read.
#include "kestrine/revision/anchor/anchor.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::anchor {
namespace {

using testing::LogRecords;
using testing::run;
using testing::WorkingCopy;
using storage::testing::read_bytes;
using storage::testing::write_bytes;

base::Hash hash_of(std::uint8_t fill) {
  base::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}
base::AddressContext branch_of(std::uint8_t fill) {
  base::AddressContext branch;
  branch.bytes.fill(fill);
  return branch;
}
// A legacy anchor file: `size` bytes, the hash bytes `h`, the branch bytes `b`,
// then 0xEE.
std::string legacy_file(std::size_t size, char h, char b) {
  std::string bytes(size, '\xEE');
  for (std::size_t i = 0; i < size && i < 32; ++i) bytes[i] = h;
  for (std::size_t i = 32; i < size && i < 48; ++i) bytes[i] = b;
  return bytes;
}

TEST(Anchors, NothingStoredAndNoLegacyFileIsAMissingBranch) {
  WorkingCopy copy;
  auto current = run(load_current_anchor(*copy.context));
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().display(), "anchor branch is missing");
  auto staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
}

TEST(Anchors, BranchWithoutHashIsTheEmptyStateOnThatBranch) {
  WorkingCopy copy;
  ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(7))));
  // A legacy file must not be consulted once the branch record exists.
  write_bytes(copy.dot() / "current", legacy_file(48, '\x01', '\x02'));
  auto current = run(load_current_anchor(*copy.context));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->hash, base::Hash{});
  EXPECT_EQ(current->context, branch_of(7));

  ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(9))));
  current = run(load_current_anchor(*copy.context));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->hash, hash_of(9));
  EXPECT_EQ(current->context, branch_of(7));
}

TEST(Anchors, EachInstanceKeepsItsOwnAnchors) {
  WorkingCopy copy;
  ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(7))));
  ASSERT_TRUE(run(store_staged_anchor(*copy.context, hash_of(3))));
  copy.context->instance.data.fill(0x33);
  EXPECT_FALSE(run(load_current_anchor(*copy.context)));
  auto staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
}

struct LegacyCase {
  const char* name;
  std::size_t size;
  bool loads;
};

class LegacyCurrentFile : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyCurrentFile, DecidesWhenTheBranchRecordIsAbsent) {
  WorkingCopy copy;
  LogRecords logs;
  // The stored hash alone does not make an anchor: the branch record is absent.
  ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(9))));
  write_bytes(copy.dot() / "current", legacy_file(GetParam().size, '\x01', '\x02'));
  auto current = run(load_current_anchor(*copy.context));
  if (!GetParam().loads) {
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().display(), "anchor branch is missing");
    return;
  }
  ASSERT_TRUE(current);
  EXPECT_EQ(current->hash, hash_of(1));
  EXPECT_EQ(current->context, branch_of(2));
  EXPECT_TRUE(logs.contains("Loaded current anchor from legacy file (mutable store keys absent)"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LegacyCurrentFile,
                         ::testing::Values(LegacyCase{"exact", 48, true}, LegacyCase{"short", 47, false},
                                           LegacyCase{"longer", 60, true}, LegacyCase{"empty", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Anchors, LegacyStagedFile) {
  WorkingCopy copy;
  write_bytes(copy.dot() / "staged", legacy_file(48, '\0', '\x05'));
  auto staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged) << "a zero hash in the file is nothing staged";

  write_bytes(copy.dot() / "staged", legacy_file(60, '\x04', '\x05'));
  staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged);
  ASSERT_TRUE(*staged);
  EXPECT_EQ(**staged, hash_of(4));

  write_bytes(copy.dot() / "staged", legacy_file(47, '\x04', '\x05'));
  staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
}

TEST(Anchors, ClearedStagedAnchorIsNothingStaged) {
  WorkingCopy copy;
  ASSERT_TRUE(run(store_staged_anchor(*copy.context, hash_of(4))));
  auto staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged && *staged);
  ASSERT_TRUE(run(clear_staged_anchor(*copy.context)));
  staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
}

TEST(Anchors, ReadOnlyRepositoryRefusesEveryStore) {
  WorkingCopy copy;
  copy.context->writable = false;
  auto current = run(store_current_anchor(*copy.context, hash_of(1)));
  ASSERT_FALSE(current);
  EXPECT_TRUE(current.error().holds<error_set::WriteRequired>());
  EXPECT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(1))).error().holds<error_set::WriteRequired>());
  EXPECT_TRUE(run(store_staged_anchor(*copy.context, hash_of(1))).error().holds<error_set::WriteRequired>());
  EXPECT_TRUE(run(clear_staged_anchor(*copy.context)).error().holds<error_set::WriteRequired>());
  // The legacy files stay for the next writer.
  write_bytes(copy.dot() / "current", legacy_file(48, '\x01', '\x02'));
  ASSERT_TRUE(run(migrate_legacy_anchors(*copy.context)));
  EXPECT_TRUE(std::filesystem::exists(copy.dot() / "current"));
  std::filesystem::remove(copy.dot() / "current");
  copy.context->writable = true;
  EXPECT_FALSE(run(load_current_anchor(*copy.context))) << "nothing was written";
}

TEST(Anchors, WithoutADotDirectoryTheFallbackIsInvalidArguments) {
  WorkingCopy copy;
  copy.context->has_dot = false;
  auto current = run(load_current_anchor(*copy.context));
  ASSERT_FALSE(current);
  EXPECT_TRUE(current.error().holds<error_set::InvalidArguments>());
  EXPECT_NE(current.error().display().find("repository context has no dot kestrine path"), std::string::npos);
}

TEST(Anchors, MigrationMovesLegacyFilesIntoTheStoreOnce) {
  WorkingCopy copy;
  LogRecords logs;
  write_bytes(copy.dot() / "current", legacy_file(48, '\x01', '\x02'));
  write_bytes(copy.dot() / "staged", legacy_file(48, '\x03', '\x00'));
  ASSERT_TRUE(run(migrate_legacy_anchors(*copy.context)));
  EXPECT_FALSE(std::filesystem::exists(copy.dot() / "current"));
  EXPECT_FALSE(std::filesystem::exists(copy.dot() / "staged"));
  EXPECT_TRUE(logs.contains("Migrated file-based current anchor to mutable store"));
  EXPECT_TRUE(logs.contains("Migrated file-based staged anchor to mutable store"));

  // The stores were flushed: the records survive a reopen.
  copy.reopen();
  auto current = run(load_current_anchor(*copy.context));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->hash, hash_of(1));
  EXPECT_EQ(current->context, branch_of(2));
  auto staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, hash_of(3));
  EXPECT_FALSE(logs.contains("Loaded current anchor from legacy file"));

  LogRecords second;
  ASSERT_TRUE(run(migrate_legacy_anchors(*copy.context)));
  EXPECT_FALSE(second.contains("Migrated"));
}

TEST(Anchors, MigrationFailsOnAnUnreadableCurrentFileAndWarnsOnStaged) {
  WorkingCopy copy;
  LogRecords logs;
  write_bytes(copy.dot() / "staged", legacy_file(20, '\x03', '\x00'));
  ASSERT_TRUE(run(migrate_legacy_anchors(*copy.context)));
  EXPECT_TRUE(logs.contains("Failed to read file-based staged anchor for migration: "));
  EXPECT_TRUE(std::filesystem::exists(copy.dot() / "staged"));

  write_bytes(copy.dot() / "current", legacy_file(47, '\x01', '\x02'));
  auto migrated = run(migrate_legacy_anchors(*copy.context));
  ASSERT_FALSE(migrated);
  EXPECT_NE(migrated.error().display().find("Failed to deserialize repository anchor"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(copy.dot() / "current"));
}

// Every bucket file of the mutable store replaced by bytes no bucket holds.
void corrupt_mutable_buckets(const std::filesystem::path& stores) {
  int corrupted = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stores / "mutable")) {
    const auto name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.rfind("index_", 0) != 0) continue;
    write_bytes(entry.path(), std::string(entry.file_size(), '\x5A'));
    ++corrupted;
  }
  ASSERT_GT(corrupted, 0);
}

TEST(Anchors, AnUnreadableStoreFailsTheLoadInsteadOfReadingAsAbsent) {
  WorkingCopy copy;
  ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(7))));
  ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(9))));
  ASSERT_TRUE(run(store_staged_anchor(*copy.context, hash_of(4))));
  // A legacy file that would otherwise answer for the missing records.
  write_bytes(copy.dot() / "current", legacy_file(48, '\0', '\x02'));
  copy.close_stores();
  corrupt_mutable_buckets(copy.stores());
  copy.open_stores();

  auto current = run(load_current_anchor(*copy.context));
  ASSERT_FALSE(current) << "an unreadable anchor must not become the empty state";
  EXPECT_TRUE(current.error().is_internal());
  EXPECT_NE(current.error().display().find("failed to load current anchor"), std::string::npos);

  auto staged = run(load_staged_anchor(*copy.context));
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().display().find("failed to load staged anchor"), std::string::npos);

  auto states = run(open_anchored_states(*copy.context));
  ASSERT_FALSE(states);
  EXPECT_NE(states.error().display().find("Failed to deserialize anchor"), std::string::npos);
}

// A stored state whose header names `parent` as its parent.
base::Hash stored_state(const WorkingCopy& copy, std::uint8_t parent) {
  auto state = state::RevisionState::new_empty(state::state_storage(*copy.context));
  state->set_parent(hash_of(parent), 1);
  auto address = run(state::serialize_state(state));
  EXPECT_TRUE(address);
  return address ? *address : base::Hash{};
}

TEST(Anchors, AnchoredStatesOpenTheCurrentAndADifferentStagedState) {
  WorkingCopy copy;
  ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(7))));
  auto states = run(open_anchored_states(*copy.context));
  ASSERT_TRUE(states) << states.error().display();
  EXPECT_EQ(states->branch, branch_of(7));
  ASSERT_TRUE(states->current);
  EXPECT_EQ(states->current->state_address(), base::Hash{});
  EXPECT_FALSE(states->staged);

  const base::Hash current = stored_state(copy, 1);
  const base::Hash staged = stored_state(copy, 2);
  ASSERT_NE(current, staged);
  ASSERT_TRUE(run(store_current_anchor(*copy.context, current)));
  ASSERT_TRUE(run(store_staged_anchor(*copy.context, staged)));
  states = run(open_anchored_states(*copy.context));
  ASSERT_TRUE(states) << states.error().display();
  EXPECT_EQ(states->current->state_address(), current);
  ASSERT_TRUE(states->staged);
  EXPECT_EQ(states->staged->state_address(), staged);

  // A staged anchor equal to the current one opens no staged state.
  ASSERT_TRUE(run(store_staged_anchor(*copy.context, current)));
  states = run(open_anchored_states(*copy.context));
  ASSERT_TRUE(states);
  EXPECT_FALSE(states->staged);
}

}  // namespace
}  // namespace kestrine::revision::anchor
