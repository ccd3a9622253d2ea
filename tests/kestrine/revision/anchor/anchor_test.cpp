// Anchors through the public header, over real local stores in a temporary
// folder: the mutable-store records, the legacy files, their migration, a
// read-only open, and a store whose records cannot be read.
#include "kestrine/revision/anchor/anchor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Every file of the keyed store's folder, by path below it, with its bytes.
std::map<std::string, std::string> mutable_files(const std::filesystem::path& stores) {
  std::map<std::string, std::string> out;
  const std::filesystem::path root = stores / "mutable";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().lexically_relative(root).string()] = read_bytes(entry.path());
  }
  return out;
}

// Whether the bucket file's bytes hold a record of the key (its typed key, as the store writes it).
bool holds_key(const std::string& bytes, const keys::StoreKey& key) {
  const base::Hash typed = storage::typed_key_of(key.hash, key.kind);
  return bytes.find(std::string(typed.bytes.begin(), typed.bytes.end())) != std::string::npos;
}

// Three current anchors one after the other, each synced; the keyed store's files as the first
// one left them (`older`) and as the last one does (`newest`).
struct ThreeAnchors {
  std::map<std::string, std::string> older;
  std::map<std::string, std::string> newest;
};
ThreeAnchors store_three_anchors(WorkingCopy& copy) {
  ThreeAnchors out;
  EXPECT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(7))));
  EXPECT_TRUE(run(store_current_anchor(*copy.context, hash_of(1))));
  copy.reopen();
  out.older = mutable_files(copy.stores());
  for (std::uint8_t fill : {2, 3}) {
    EXPECT_TRUE(run(store_current_anchor(*copy.context, hash_of(fill))));
    copy.reopen();
  }
  out.newest = mutable_files(copy.stores());
  return out;
}

// Each file of the keyed store put back, alone, as the first anchor's store left it: the file that
// holds the current anchor's record is named as an older copy (its generation is below its
// witness's); any other (the witness's own file, whose witness is then behind) leaves the newest
// anchor in force. The model tells the anchor's file by the records its bytes hold.
TEST(Anchors, AnOlderCopyOfTheAnchorsBucketFileIsNamedAsDamage) {
  WorkingCopy copy;
  const ThreeAnchors files = store_three_anchors(copy);
  const keys::StoreKey current_key = anchor_key(ANCHOR_CURRENT_KEY, copy.context->instance);
  const keys::StoreKey witness_key = anchor_witness_key(ANCHOR_CURRENT_KEY, copy.context->instance);
  std::string matrix = "\n";
  int anchor_rows = 0, witness_rows = 0;
  for (const auto& [name, bytes] : files.newest) {
    auto found = files.older.find(name);
    if (found == files.older.end() || found->second == bytes) continue;
    const bool holds_anchor = holds_key(bytes, current_key);
    anchor_rows += holds_anchor;
    witness_rows += holds_key(bytes, witness_key);
    copy.close_stores();
    write_bytes(copy.stores() / "mutable" / name, found->second);
    copy.open_stores();
    auto current = run(load_current_anchor(*copy.context));
    const std::string got = current ? (current->hash == hash_of(3) ? "newest" : "OLDER SERVED")
                                    : (current.error().holds<error_set::RepositoryDamaged>() ? "damaged" : "failed");
    const std::string expected = holds_anchor ? "damaged" : "newest";
    matrix += name + (holds_anchor ? " (anchor)" : "") + (holds_key(bytes, witness_key) ? " (witness)" : "") + ": " +
              got + "\n";
    EXPECT_EQ(got, expected) << name << (current ? "" : ": " + current.error().display());
    if (holds_anchor && !current) {
      EXPECT_NE(current.error().display().find((copy.stores() / "mutable" / name).string()), std::string::npos)
          << "the answer does not name the file: " << current.error().display();
      EXPECT_NE(current.error().display().find(std::string(DAMAGE_OLDER_THAN_WITNESS)), std::string::npos);
    }
    // Nothing was written over the older copy: it stays for a person to see.
    EXPECT_EQ(read_bytes(copy.stores() / "mutable" / name), found->second) << name;
    copy.close_stores();
    write_bytes(copy.stores() / "mutable" / name, bytes);
    copy.open_stores();
  }
  std::printf("%s", matrix.c_str());
  EXPECT_EQ(anchor_rows, 1) << "the anchor's bucket file is not among the files that changed";
  EXPECT_EQ(witness_rows, 1) << "the witness's bucket file is not among the files that changed";
}

// Every mix of the anchor's bucket file and the witness's bucket file, each as the first or as the
// last anchor left it: only an anchor older than its witness is damage; a witness behind its
// anchor (a crash after the anchor's sync, an older copy of the witness's file) is not, and the
// next store moves the witness on. The witness is stored only once a synced flush has carried
// the anchor: before it, the witness on record still names the earlier generation.
TEST(Anchors, OnlyAnAnchorBehindItsWitnessIsDamage) {
  WorkingCopy copy;
  const ThreeAnchors files = store_three_anchors(copy);
  const keys::StoreKey current_key = anchor_key(ANCHOR_CURRENT_KEY, copy.context->instance);
  const keys::StoreKey witness_key = anchor_witness_key(ANCHOR_CURRENT_KEY, copy.context->instance);
  std::string anchor_file, witness_file;
  for (const auto& [name, bytes] : files.newest) {
    if (holds_key(bytes, current_key)) anchor_file = name;
    if (holds_key(bytes, witness_key)) witness_file = name;
  }
  ASSERT_FALSE(anchor_file.empty());
  ASSERT_FALSE(witness_file.empty());
  ASSERT_NE(anchor_file, witness_file);
  for (const bool anchor_newest : {false, true}) {
    for (const bool witness_newest : {false, true}) {
      const bool damaged = witness_newest && !anchor_newest;  // the model
      SCOPED_TRACE(std::string("anchor ") + (anchor_newest ? "newest" : "older") + ", witness " +
                   (witness_newest ? "newest" : "older"));
      copy.close_stores();
      for (const auto& [name, newest] : {std::pair{anchor_file, anchor_newest}, {witness_file, witness_newest}}) {
        write_bytes(copy.stores() / "mutable" / name, newest ? files.newest.at(name) : files.older.at(name));
      }
      copy.open_stores();
      auto current = run(load_current_anchor(*copy.context));
      std::printf("anchor %-6s witness %-6s: %s\n", anchor_newest ? "newest" : "older",
                  witness_newest ? "newest" : "older", current ? "loads" : current.error().display().c_str());
      if (damaged) {
        ASSERT_FALSE(current);
        EXPECT_TRUE(current.error().holds<error_set::RepositoryDamaged>()) << current.error().display();
        continue;
      }
      ASSERT_TRUE(current) << current.error().display();
      EXPECT_EQ(current->hash, anchor_newest ? hash_of(3) : hash_of(1));
      // The next store moves on from the highest generation either file names, and its witness
      // waits for the synced flush.
      auto store = copy.context->mutable_store_handle;
      auto witness_before = run(store->load(copy.context->id(), witness_key.hash, witness_key.kind));
      ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(4))));
      ASSERT_TRUE(run(store->flush(false)));
      auto witness_unsynced = run(store->load(copy.context->id(), witness_key.hash, witness_key.kind));
      ASSERT_TRUE(witness_before && witness_unsynced);
      EXPECT_EQ(*witness_unsynced, *witness_before) << "the witness ran ahead of a synced flush";
      ASSERT_TRUE(run(store->flush(true)));
      auto witness_after = run(store->load(copy.context->id(), witness_key.hash, witness_key.kind));
      ASSERT_TRUE(witness_after && *witness_after);
      EXPECT_EQ((**witness_after)[0], anchor_newest || witness_newest ? 4 : 2)
          << "the next generation is one above the highest either file names";
      store.reset();  // the store holds its folder's lock while alive
      copy.reopen();
      current = run(load_current_anchor(*copy.context));
      ASSERT_TRUE(current) << current.error().display();
      EXPECT_EQ(current->hash, hash_of(4));
    }
  }
}

// Each keyed store file that holds one of the two anchor records, put back alone as it was before
// the branch record and the current record were stored again: whether each load mode serves the
// anchor follows from the records the file holds (the model: a record held there is older than
// its witness, and a mode serves only the older records it allows). Where a load refuses, the
// renewal (what the reset of the working copy's branch does) takes every older record as it
// stands: the next load in every mode serves the anchor the file holds, also after a reopen, and
// a renewal with nothing older renews nothing.
TEST(Anchors, AnOlderAnchorIsServedOnlyWhereItsCallerAllowsItAndTheRenewalMakesItWhole) {
  WorkingCopy copy;
  ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(7))));
  ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(1))));
  copy.reopen();
  const std::map<std::string, std::string> older = mutable_files(copy.stores());
  ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, branch_of(8))));
  ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(3))));
  copy.reopen();
  const std::map<std::string, std::string> newest = mutable_files(copy.stores());
  const std::string current_name(ANCHOR_CURRENT_KEY), branch_name(ANCHOR_CURRENT_BRANCH_KEY);
  const std::map<std::string, keys::StoreKey> records{
      {current_name, anchor_key(ANCHOR_CURRENT_KEY, copy.context->instance)},
      {branch_name, anchor_key(ANCHOR_CURRENT_BRANCH_KEY, copy.context->instance)}};
  const std::vector<std::pair<OlderAnchor, std::string>> modes{
      {OlderAnchor::Refused, "refused"}, {OlderAnchor::CurrentAllowed, "current allowed"}, {OlderAnchor::Allowed, "allowed"}};
  std::string matrix = "\n";
  int rows = 0;
  for (const auto& [name, bytes] : newest) {
    auto found = older.find(name);
    if (found == older.end() || found->second == bytes) continue;
    std::set<std::string> held;
    for (const auto& [record, key] : records) {
      if (holds_key(bytes, key)) held.insert(record);
    }
    if (held.empty()) continue;
    ++rows;
    copy.close_stores();
    write_bytes(copy.stores() / "mutable" / name, found->second);
    copy.open_stores();
    for (const auto& [mode, mode_name] : modes) {
      bool served = true;  // the model
      for (const std::string& record : held) {
        served = served && (mode == OlderAnchor::Allowed || (mode == OlderAnchor::CurrentAllowed && record == current_name));
      }
      auto current = run(load_current_anchor(*copy.context, mode));
      matrix += name + " (" + (held.contains(current_name) ? "current " : "") + (held.contains(branch_name) ? "branch" : "") +
                "), " + mode_name + ": " + (current ? "served" : current.error().display()) + "\n";
      EXPECT_EQ(static_cast<bool>(current), served) << name << ", " << mode_name;
      if (current) {
        EXPECT_EQ(current->hash, held.contains(current_name) ? hash_of(1) : hash_of(3));
        EXPECT_EQ(current->context, held.contains(branch_name) ? branch_of(7) : branch_of(8));
      } else {
        EXPECT_TRUE(current.error().holds<error_set::RepositoryDamaged>()) << current.error().display();
      }
    }
    auto renewed = run(renew_older_current_anchor(*copy.context));
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_TRUE(*renewed);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [mode, mode_name] : modes) {
        auto current = run(load_current_anchor(*copy.context, mode));
        ASSERT_TRUE(current) << name << ", " << mode_name << " after the renewal"
                             << (pass ? " and a reopen" : "") << ": " << current.error().display();
      }
      if (pass == 0) {
        ASSERT_TRUE(run(copy.context->mutable_store_handle->flush(true)));
        copy.reopen();
      }
    }
    auto again = run(renew_older_current_anchor(*copy.context));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "a renewal with nothing older renewed";
    // The next store moves on from the renewed generation: still whole after a reopen.
    ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(3))));
    copy.reopen();
    ASSERT_TRUE(run(load_current_anchor(*copy.context)));
    // Back to the newest files for the next row.
    copy.close_stores();
    for (const auto& [file, content] : newest) write_bytes(copy.stores() / "mutable" / file, content);
    copy.open_stores();
  }
  std::printf("%s", matrix.c_str());
  EXPECT_GE(rows, 1) << "no file holding an anchor record changed";
}

}  // namespace
}  // namespace kestrine::revision::anchor
