// Branch keys, heads, head history, metadata records and creation, through
// the public headers over real local stores in a temporary folder.
#include "kestrine/revision/branch/branch.h"

#include <gtest/gtest.h>

#include <blake3.h>

#include <string>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::branch {
namespace {

using testing::LogRecords;
using testing::run;
using testing::WorkingCopy;

// Checks branches from the bottom up: the bytes hashed into store keys, moving a head by
// compare-and-swap with its history, reading and patching metadata records, and creation, which
// builds on all of these. A branch is spread over separate entries, namely a mapping from name to
// id, a metadata record and a head. Many tests write only some of them, which is how a stale name,
// a deleted branch or a branch without a head is made up. Storing a zero value in the mapping's
// entry is how the tests remove a name.
base::Hash hash_of(std::uint8_t fill) {
  base::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}
base::AddressContext id_of(std::uint8_t fill) {
  base::AddressContext id;
  id.bytes.fill(fill);
  return id;
}

// ---------------------------------------------------------------------------
// Keys.

base::Hash blake3_of(std::string_view bytes) {
  // Calls the hash library directly, so expected values do not come from the key code being
  // tested.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  base::Hash out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), 32);
  return out;
}

TEST(StoreKeys, KindsTypesAndHashInput) {
  struct Case {
    std::string_view kind;
    std::uint32_t repository_type;
    std::uint32_t branch_type;
  };
  // Kinds are matched exactly: "ID" in capitals and "branch-head-status", which merely starts with
  // a known kind, both get type 0. "id" is known to both sides but has type 5 for a repository and
  // 2 for a branch.
  for (const Case& c : {Case{"repository-metadata", 4, 0}, Case{"id", 5, 2}, Case{"branch-metadata", 0, 1},
                        Case{"branch-head", 0, 3}, Case{"ID", 0, 0}, Case{"branch-head-status", 0, 0}}) {
    EXPECT_EQ(keys::repository_key_type(c.kind), c.repository_type) << c.kind;
    EXPECT_EQ(keys::branch_key_type(c.kind), c.branch_type) << c.kind;
  }
  auto repository = keys::repository_store_key(keys::KEY_NAMESPACE, "id", "proj");
  auto branch = keys::branch_store_key(keys::KEY_NAMESPACE, "id", "proj");
  // Namespace, kind and name are joined without separators before hashing.
  EXPECT_EQ(repository.hash, blake3_of("quorvilidproj"));
  // A repository and a branch of the same name share a hash, so only the type keeps their entries
  // apart. A look-up or store must pass the type along with the hash.
  EXPECT_EQ(branch.hash, repository.hash);
  EXPECT_EQ(repository.type, 5u);
  EXPECT_EQ(branch.type, 2u);

  // Keys made from ids hash the ids as formatted text, not as raw bytes, with the 0xab id before
  // the 0x01 one; swapping the two would give another key.
  auto head = keys::branch_store_key_for_ids(keys::KEY_NAMESPACE, "branch-head", id_of(0xab), id_of(0x01));
  EXPECT_EQ(head.hash,
            blake3_of("quorvilbranch-head" + base::fmt_context(id_of(0xab)) + base::fmt_context(id_of(0x01))));
  EXPECT_EQ(head.type, 3u);

  base::Hash main = blake3_of("main");
  base::AddressContext main_id = keys::name_hash_id("main");
  // The id made from a name is the leading part of the name's hash; the comparison runs over the
  // id's length only.
  EXPECT_TRUE(std::equal(main_id.bytes.begin(), main_id.bytes.end(), main.bytes.begin()));
}

TEST(StoreKeys, ValidBranchNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // A name has 1 to 1000 bytes and must not be 32 hex digits of either case, a form that look-ups
  // also accept as a branch id. 31 or 33 digits pass, as does a final 'g'; 32 zeros are the one
  // exception among names of that form tested here.
  for (const Case& c : {Case{"main", true}, Case{std::string(1000, 'x'), true}, Case{std::string(1001, 'x'), false},
                        Case{"", false}, Case{"0123456789abcdef0123456789ABCDEF", false},
                        Case{std::string(32, '0'), true}, Case{std::string(31, 'a'), true},
                        Case{std::string(33, 'a'), true}, Case{"0123456789abcdef0123456789abcdeg", true}}) {
    EXPECT_EQ(keys::valid_branch_name(c.name), c.valid) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Heads.

TEST(BranchHeads, ZeroBranchAndUnknownBranch) {
  WorkingCopy copy;
  auto& context = *copy.context;
  // The zero id stands for no branch and is answered with the zero head, not with BranchNotFound.
  auto zero = run(load_branch_head(context, {}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, base::Hash{});
  auto local = run(branch_head_is_local(context, {}));
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);

  // Branch 5 has neither a head nor metadata at this point, and only then is it unknown.
  auto missing = run(load_branch_head(context, id_of(5)));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().holds<error_set::BranchNotFound>());
  EXPECT_EQ(missing.error().display(), "branch not found: " + base::fmt_context(id_of(5)));

  // Metadata without a head: the branch exists and has the zero head.
  auto blob = metadata::new_metadata();
  ASSERT_TRUE(populate_branch_metadata(blob, id_of(5), "five", "", "", 1, {}));
  ASSERT_TRUE(run(store_branch_metadata(context, id_of(5), blob)));
  auto head = run(load_branch_head(context, id_of(5)));
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(*head, base::Hash{});
}

TEST(BranchHeads, CompareAndSwapStatusAndHistoryChain) {
  WorkingCopy copy;
  auto& context = *copy.context;
  const auto branch = id_of(1);
  // A new branch is moved from the zero head, so the expected value given here is empty.
  ASSERT_TRUE(run(set_branch_head(context, branch, {}, hash_of(0xA), false)));
  EXPECT_EQ(*run(load_branch_head(context, branch)), hash_of(0xA));
  EXPECT_TRUE(*run(branch_head_is_local(context, branch)));

  // Another writer's view: the head is no longer zero.
  auto advanced = run(set_branch_head(context, branch, {}, hash_of(0xF), false));
  ASSERT_FALSE(advanced);
  EXPECT_TRUE(advanced.error().holds<error_set::BranchAdvanced>());
  EXPECT_EQ(advanced.error().display(), "Branch has been advanced by another instance, sync and re-stage to commit");
  EXPECT_EQ(*run(load_branch_head(context, branch)), hash_of(0xA));

  ASSERT_TRUE(run(set_branch_head(context, branch, hash_of(0xA), hash_of(0xB), false)));
  // The last argument marks the new head as known to the remote, which is what turns
  // branch_head_is_local from true to false.
  ASSERT_TRUE(run(set_branch_head(context, branch, hash_of(0xB), hash_of(0xC), true)));
  EXPECT_FALSE(*run(branch_head_is_local(context, branch))) << "a synced head is known to the remote";
  // The same head again: no new record.
  ASSERT_TRUE(run(set_branch_head(context, branch, hash_of(0xC), hash_of(0xC), false)));

  // The limit of 100 is far above what was written. Three moves changed the head, and they come
  // back newest first: 0xC, 0xB, 0xA.
  auto history = run(read_head_history(context, branch, 100));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].head, hash_of(0xC));
  EXPECT_EQ((*history)[1].head, hash_of(0xB));
  EXPECT_EQ((*history)[2].head, hash_of(0xA));
  // The oldest record names the zero head as its predecessor, which ends the chain.
  EXPECT_EQ((*history)[2].previous, base::Hash{});

  // Moving to zero writes the status but no history record.
  ASSERT_TRUE(run(set_branch_head(context, branch, hash_of(0xC), {}, false)));
  // The count stays at three, so the history alone does not tell that the head is now zero.
  EXPECT_EQ(run(read_head_history(context, branch, 100))->size(), 3u);
}

TEST(BranchHeads, ReadOnlyRepositoryCannotMoveAHead) {
  WorkingCopy copy;
  auto& context = *copy.context;
  // The head is set while the repository is still writable, so that the refused move has something
  // to leave unchanged.
  ASSERT_TRUE(run(set_branch_head(context, id_of(1), {}, hash_of(0xA), false)));
  context.writable = false;
  auto moved = run(set_branch_head(context, id_of(1), hash_of(0xA), hash_of(0xB), false));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().holds<error_set::WriteRequired>());
  // Loading needs no write access, and it shows that the refusal came before any change to the
  // head.
  EXPECT_EQ(*run(load_branch_head(context, id_of(1))), hash_of(0xA));
}

TEST(BranchHeads, AFailedHistoryAppendAfterTheMoveIsOnlyAWarning) {
  WorkingCopy copy;
  auto& context = *copy.context;
  const auto branch = id_of(1);
  // A first move with working files gives the branch a head and a history record for the failing
  // append to follow.
  ASSERT_TRUE(run(set_branch_head(context, branch, {}, hash_of(0xA), false)));
  LogRecords logs;
  // Every file write of the immutable store fails from here on; the
  // mutable store keeps its changes in memory until it is flushed.
  io::faults::fail_nth(io::faults::FileStep::Write, 1, 5, true);
  auto moved = run(set_branch_head(context, branch, hash_of(0xA), hash_of(0xB), false));
  // Disarmed before the first ASSERT: a failed one returns from the test, and the faults would
  // then hit the flush in the fixture's destructor.
  io::faults::reset();
  ASSERT_TRUE(moved) << "the head moved; the history is only short: " << moved.error().display();
  // The head is what counts and the history is secondary, so a failed append must neither undo the
  // move nor report it as failed. A caller told of a failure would try again with 0xA as the
  // expected head and be refused.
  EXPECT_EQ(*run(load_branch_head(context, branch)), hash_of(0xB));
  EXPECT_TRUE(logs.contains("Failed to write branch latest history"));
  // The next commit on the same branch goes through.
  EXPECT_TRUE(run(set_branch_head(context, branch, hash_of(0xB), hash_of(0xC), false)));
}

// ---------------------------------------------------------------------------
// Metadata records.

TEST(BranchMetadata, StacksAndPatches) {
  auto empty = metadata::new_metadata();
  ASSERT_TRUE(populate_branch_metadata(empty, id_of(1), "a", "c", "me", 7, {}));
  // An empty stack leaves out "stack" and "parent" altogether instead of storing empty values,
  // while "protect" is always written here and starts as false.
  EXPECT_FALSE(metadata::metadata_find(empty, "stack"));
  EXPECT_FALSE(metadata::metadata_find(empty, "parent"));
  EXPECT_TRUE(branch_stack(empty).empty());
  EXPECT_FALSE(*metadata::metadata_get_bool(empty, "protect"));

  auto stacked = metadata::new_metadata();
  std::vector<BranchPoint> stack = {{id_of(2), hash_of(3)}, {id_of(4), hash_of(5)}};
  ASSERT_TRUE(populate_branch_metadata(stacked, id_of(1), "a", "", "", 7, stack));
  EXPECT_EQ(branch_stack(stacked), stack);
  // The first stack entry is the direct parent and is also kept in keys of its own: its branch (2)
  // as "parent" and its revision (3) as "branch-point". The second entry is found only in "stack".
  EXPECT_EQ(*metadata::metadata_get_id(stacked, "parent"), id_of(2));
  EXPECT_EQ(*metadata::metadata_get_hash(stacked, "branch-point"), hash_of(3));

  // 100 bytes of stack: two entries, the last 4 bytes dropped.
  auto odd = metadata::new_metadata();
  std::vector<std::uint8_t> bytes(100, 0x01);
  ASSERT_TRUE(metadata::metadata_set_binary(odd, "stack", bytes));
  EXPECT_EQ(branch_stack(odd).size(), 2u);

  // Without a "stack" key the reader falls back on "parent" and returns a single entry. With no
  // "branch-point" beside it, the revision is zero.
  auto parent_only = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_id(parent_only, "parent", id_of(9)));
  ASSERT_EQ(branch_stack(parent_only).size(), 1u);
  EXPECT_EQ(branch_stack(parent_only)[0].revision, base::Hash{});

  auto complete = empty;
  // The result tells whether anything was changed. All three fields are present here, so it is
  // false and the blob stays byte for byte the same.
  EXPECT_FALSE(*patch_branch_metadata(complete, "x", "y", 1));
  EXPECT_EQ(complete, empty);
  // The values passed in fill gaps only. "category" and "creator" are present and stay as they
  // are, but "created" is text and not a number, so it counts as missing and is replaced by 42.
  auto string_created = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_bytes(string_created, "category", "c"));
  ASSERT_TRUE(metadata::metadata_set_bytes(string_created, "creator", "me"));
  ASSERT_TRUE(metadata::metadata_set_bytes(string_created, "created", "yesterday"));
  EXPECT_TRUE(*patch_branch_metadata(string_created, "x", "y", 42));
  EXPECT_EQ(*metadata::metadata_get_u64(string_created, "created"), 42u);
  EXPECT_EQ(*metadata::metadata_get_string(string_created, "creator"), "me");
}

// ---------------------------------------------------------------------------
// Creation.

CreateBranch args(std::string name, std::uint8_t id, std::vector<BranchPoint> stack = {}) {
  // No head is given here; a branch made with these arguments starts at its first stack entry's
  // revision, or at zero without a stack.
  CreateBranch a;
  a.name = std::move(name);
  a.id = id_of(id);
  a.creator = "me";
  a.created = 1000;
  a.stack = std::move(stack);
  return a;
}

// Whether a record's name now maps to another branch: by the local mapping,
// or by the pair the caller already knows; an unreadable record never counts.
TEST(BranchMetadata, NameMovedToAnotherBranch) {
  WorkingCopy copy;
  auto& context = *copy.context;
  auto blob = metadata::new_metadata();
  ASSERT_TRUE(populate_branch_metadata(blob, id_of(1), "topic", "", "", 1, {}));
  auto address = run(store_branch_metadata(context, id_of(1), blob));
  ASSERT_TRUE(address);
  // A record that can be read but has no name, as opposed to the hash 0x5A below, under which
  // nothing is stored. Neither can say that a name has moved.
  auto nameless = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_u64(nameless, "created", 1));
  auto nameless_address = run(store_branch_metadata(context, id_of(3), nameless));
  ASSERT_TRUE(nameless_address);

  struct Case {
    const char* what;
    std::optional<base::AddressContext> mapped;  // the local mapping of "topic"
    base::Hash record;
    std::optional<KnownBranchName> known;
    bool moved;
  };
  // The record belongs to branch 1 and is named "topic". A known pair replaces the local mapping
  // only if it is for that very name: the pair "other" is ignored, and the mapping to 2 decides,
  // giving true.
  const Case cases[] = {
      {"mapped to the branch itself", id_of(1), *address, std::nullopt, false},
      {"mapped to another branch", id_of(2), *address, std::nullopt, true},
      {"not mapped at all", std::nullopt, *address, std::nullopt, true},
      {"known pair for the name wins", id_of(2), *address, KnownBranchName{"topic", id_of(1)}, false},
      {"known pair names another branch", id_of(1), *address, KnownBranchName{"topic", id_of(2)}, true},
      {"known pair of another name", id_of(2), *address, KnownBranchName{"other", id_of(1)}, true},
      {"record not stored", id_of(2), hash_of(0x5A), std::nullopt, false},
      {"record without a name", std::nullopt, *nameless_address, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto* store = context.mutable_store().get();
    auto key = keys::branch_store_key(keys::KEY_NAMESPACE, "id", "topic");
    // Clears the mapping left by the previous row; otherwise the rows without one would see the
    // last id stored.
    ASSERT_TRUE(run(store->store(context.id(), key.hash, storage::MutableValue{}, key.type)));
    if (c.mapped) { ASSERT_TRUE(run(store_branch_name_mapping(context, "topic", *c.mapped))); }
    EXPECT_EQ(run(branch_name_moved(context, id_of(1), c.record, c.known)), c.moved) << c.what;
  }

  // The local look-up reports it with the record it read.
  ASSERT_TRUE(run(store_branch_name_mapping(context, "topic", id_of(2))));
  // The branch is looked up by its id, which still finds the record although the name in it now
  // leads to branch 2.
  auto found = run(lookup_branch_remote(context, base::fmt_context(id_of(1)), BranchLookupOptions{true, false}));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(found->name_moved);
  // The same look-up with default options: the context has no remote, so the answer is again the
  // local one and is marked as such.
  found = run(lookup_branch_remote(context, base::fmt_context(id_of(1)), BranchLookupOptions{}));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(found->local);
  EXPECT_TRUE(found->name_moved);
  ASSERT_TRUE(run(store_branch_name_mapping(context, "topic", id_of(1))));
  // Now looked up by name, with the mapping leading back to branch 1, so record and mapping agree.
  found = run(lookup_branch_remote(context, "topic", BranchLookupOptions{true, false}));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(found->name_moved);
}

TEST(BranchCreation, NamesAndTheNameInUse) {
  WorkingCopy copy;
  auto& context = *copy.context;
  // One name for each way to be invalid: empty, one byte too long, and shaped like an id.
  for (std::string bad : {std::string(), std::string(1001, 'x'), std::string("0123456789abcdef0123456789ABCDEF")}) {
    auto created = run(create_branch(context, args(bad, 1)));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().display().find("Invalid name"), std::string::npos);
  }
  ASSERT_TRUE(run(create_branch(context, args(std::string(1000, 'x'), 1))));

  LogRecords logs;
  auto created = run(create_branch(context, args("main", 2)));
  ASSERT_TRUE(created);
  EXPECT_EQ(*run(resolve_branch_name(context, "main")), id_of(2));
  // A branch created without a stack has no revision to start from. It exists all the same, so
  // this is a zero head and not an error.
  EXPECT_EQ(*run(load_branch_head(context, id_of(2))), base::Hash{});
  auto record = run(get_branch_metadata(context, id_of(2)));
  ASSERT_TRUE(record);
  EXPECT_EQ(*branch_name(*record), "main");
  EXPECT_EQ(*metadata::metadata_get_u64(*record, "created"), 1000u);

  // Another id under a taken name is refused because branch 2, which the name maps to, still has
  // its metadata. Compare the stale mapping in the next test.
  auto again = run(create_branch(context, args("main", 3)));
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().holds<error_set::BranchAlreadyExists>());
  EXPECT_EQ(again.error().display(), "Branch main already exists, use switch instead");
  EXPECT_TRUE(logs.contains("Branch name main already exists with ID " + base::fmt_context(id_of(2))));
}

TEST(BranchCreation, StaleMappingIsReusedAndADeletedBranchRestored) {
  WorkingCopy copy;
  auto& context = *copy.context;
  LogRecords logs;
  // A name mapped to an id that has no metadata.
  ASSERT_TRUE(run(store_branch_name_mapping(context, "topic", id_of(7))));
  // Id 7 has no metadata, so the mapping counts as left over and the name passes to 8 with no more
  // than a log line.
  ASSERT_TRUE(run(create_branch(context, args("topic", 8))));
  EXPECT_TRUE(logs.contains("Stale name mapping for topic -> " + base::fmt_context(id_of(7))));
  EXPECT_EQ(*run(resolve_branch_name(context, "topic")), id_of(8));

  // Deleting the branch drops its mapping; creating it with the same id
  // restores it without touching its head.
  auto* store = context.mutable_store().get();
  auto key = keys::branch_store_key(keys::KEY_NAMESPACE, "id", "topic");
  // Only the mapping is removed. The metadata record and any head of branch 8 stay, and these are
  // what the restore works from.
  ASSERT_TRUE(run(store->store(context.id(), key.hash, storage::MutableValue{}, key.type)));
  // The branch was created without a stack, so the expected head is still zero. 0xD gives the
  // restore a head that it could wrongly reset.
  ASSERT_TRUE(run(set_branch_head(context, id_of(8), {}, hash_of(0xD), false)));
  // The name no longer resolves, but id 8 still has its record, so this counts as a restore and
  // not as a new branch.
  ASSERT_TRUE(run(create_branch(context, args("topic", 8))));
  EXPECT_TRUE(logs.contains("Restoring deleted branch 'topic' (" + base::fmt_context(id_of(8)) + ")"));
  EXPECT_EQ(*run(resolve_branch_name(context, "topic")), id_of(8));
  EXPECT_EQ(*run(load_branch_head(context, id_of(8))), hash_of(0xD));

  // The same id under a new name while the old name still resolves.
  auto renamed = run(create_branch(context, args("other", 8)));
  // Branch 8 is in use, since its recorded name "topic" maps back to it. The error therefore names
  // "topic", the branch that exists, and not the requested "other".
  ASSERT_FALSE(renamed);
  ASSERT_TRUE(renamed.error().holds<error_set::BranchAlreadyExists>());
  EXPECT_EQ(renamed.error().get_if<error_set::BranchAlreadyExists>()->inner.branch, "topic");
}

TEST(BranchCreation, ParentRules) {
  WorkingCopy copy;
  auto& context = *copy.context;
  ASSERT_TRUE(run(create_branch(context, args("main", 1))));
  CreateBranch personal = args("mine", 2);
  personal.category = "personal";
  ASSERT_TRUE(run(create_branch(context, personal)));
  CreateBranch shouting = args("shouting", 3);
  // The rule against personal parents compares the category exactly, so "Personal" with a capital
  // may serve as a parent.
  shouting.category = "Personal";
  ASSERT_TRUE(run(create_branch(context, shouting)));

  struct Case {
    const char* name;
    std::vector<BranchPoint> stack;
    const char* log;  // the error line, or none for a branch that is created
  };
  // Each row is tried with id 9, which is why a stack that names 9 means the branch itself. An
  // unknown parent, id 6, is accepted: creation does not ask for the parent's record to be there.
  const std::vector<Case> cases = {
      {"zero-parent", {{id_of(0), hash_of(1)}}, "Branch cannot have zero parent"},
      {"itself", {{id_of(9), hash_of(1)}}, "Branch cannot have itself as parent"},
      {"personal", {{id_of(2), hash_of(1)}}, "Branch cannot have a personal branch as parent"},
      {"other-case", {{id_of(3), hash_of(1)}}, nullptr},
      {"unknown-parent", {{id_of(6), hash_of(1)}}, nullptr},
  };
  for (const Case& c : cases) {
    // Collected anew for each row, so a line logged for an earlier row cannot satisfy this one.
    LogRecords logs;
    CreateBranch a = args(c.name, 9, c.stack);
    // Runs the checks without writing, so all the rows can use id 9 without meeting a branch
    // created by the row before.
    a.check_only = true;
    auto created = run(create_branch(context, a));
    if (c.log) {
      ASSERT_FALSE(created) << c.name;
      // The error says only that the parent is invalid; which rule was broken is found in the log.
      EXPECT_NE(created.error().display().find("Invalid parent"), std::string::npos) << c.name;
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    } else {
      EXPECT_TRUE(created) << c.name << ": " << created.error().display();
    }
  }
  // check_only wrote nothing.
  EXPECT_FALSE(run(resolve_branch_name(context, "other-case")));
}

TEST(BranchCreation, ABranchWithAHeadStartsItsHistory) {
  WorkingCopy copy;
  auto& context = *copy.context;
  ASSERT_TRUE(run(create_branch(context, args("main", 1))));
  ASSERT_TRUE(run(create_branch(context, args("feature", 2, {{id_of(1), hash_of(0xA)}}))));
  // The head comes from the stack: the first entry's revision, 0xA, becomes the new branch's head.
  // The parent was created without one, so 0xA cannot have come from there.
  EXPECT_EQ(*run(load_branch_head(context, id_of(2))), hash_of(0xA));
  auto stack = branch_stack(*run(get_branch_metadata(context, id_of(2))));
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(stack[0].branch, id_of(1));
}

}  // namespace
}  // namespace kestrine::revision::branch
