// Making a committed revision current on a repository created on the local
// disk: head, anchors, the stale-head refusal, the last sync point of a merge
// and the dry run.
#include <gtest/gtest.h>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::commit {
namespace {

using testing::run;

// Repeats one byte through the hash, so hash_of(7) and hash_of(8) are easy to tell apart and a
// nonzero value never equals the zero hash base::Hash{}, which these tests read as "no revision".
base::Hash hash_of(std::uint8_t value) {
  base::Hash hash;
  hash.bytes.fill(value);
  return hash;
}

// Gives each test its own fresh repository plus two unsaved states: `current`, the revision being
// replaced, and `committed`, the one being made current. Tests adjust the states and then call
// store().
class CommitHeads : public ::testing::Test {
 protected:
  void SetUp() override {
    local_repository::CreateLocalRepository request;
    request.path = folder.path() / "r";
    request.id = base::new_time_ordered_id();
    request.default_branch = keys::name_hash_id("main");
    // The token is taken and locked on the very path the repository is about to be created at, and
    // it travels in the request, so this has to come before the create call.
    request.write_token =
        run(repository::lock_write_token(repository::acquire_write_token(request.path))).value();
    request.in_memory = false;
    branch = request.default_branch;
    auto created = run(local_repository::create_local_repository(request));
    // A fatal failure here ends SetUp and keeps the test body from running, so `context` is not
    // dereferenced when creation failed.
    ASSERT_TRUE(created) << created.error().display();
    context = *created;
    current = state::RevisionState::new_empty(state::state_storage(*context));
    committed = state::RevisionState::new_empty(state::state_storage(*context));
    // A zero parent with number 1 is the shape of a first commit. It fits the zero head of the new
    // repository, which most tests pass as `previous`.
    committed->set_parent(base::Hash{}, 1);
  }

  base::Hash head() { return run(branch::load_branch_head(*context, branch)).value(); }
  base::Hash current_anchor() { return run(anchor::load_current_anchor(*context)).value().hash; }
  std::optional<base::Hash> staged_anchor() { return run(anchor::load_staged_anchor(*context)).value(); }
  // `previous` is the head the caller believes the branch has. The call goes through if the branch
  // still has that head and fails otherwise.
  CommitResult<void> store(base::Hash previous, base::Hash revision, bool dry_run = false) {
    return run(store_commit_heads(*context, *current, *committed, previous, revision, branch, dry_run));
  }

  // Declared first and therefore destroyed last: the context and the states built on its storage
  // are gone before the folder object is.
  storage::testing::TempFolder folder;
  base::AddressContext branch;
  std::shared_ptr<local_repository::LocalRepositoryContext> context;
  state::RevisionStateHandle current, committed;
};

// An absent value and a stored zero hash both count as cleared, so the test does not depend on
// which of the two the commit leaves behind.
bool staged_is_clear(const std::optional<base::Hash>& staged) { return !staged || *staged == base::Hash{}; }

TEST_F(CommitHeads, MovesHeadAndCurrentAnchorAndClearsTheStagedAnchor) {
  // Without a staged anchor in place first, the check that it was cleared would hold trivially.
  ASSERT_TRUE(run(anchor::store_staged_anchor(*context, hash_of(4))));
  auto stored = store(base::Hash{}, hash_of(7));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(head(), hash_of(7));
  EXPECT_EQ(current_anchor(), hash_of(7));
  EXPECT_TRUE(staged_is_clear(staged_anchor()));
  // A plain commit leaves the last sync point alone.
  EXPECT_FALSE(run(branch::load_mutable_value(*context, branch::BRANCH_LAST_SYNC, branch)));
}

TEST_F(CommitHeads, AStaleHeadChangesNothing) {
  ASSERT_TRUE(store(base::Hash{}, hash_of(7)));
  // Staged after the first store, since a successful store clears the staged anchor. It has to
  // survive the refused one.
  ASSERT_TRUE(run(anchor::store_staged_anchor(*context, hash_of(4))));
  // The head is now hash 7, so a caller still expecting the zero head is out of date.
  auto stale = store(base::Hash{}, hash_of(8));
  ASSERT_FALSE(stale);
  const std::string* context_text = error_set::newest_context(stale.error().trace());
  ASSERT_NE(context_text, nullptr);
  EXPECT_EQ(*context_text, "Failed to store current branch latest");
  EXPECT_EQ(head(), hash_of(7));
  EXPECT_EQ(current_anchor(), hash_of(7));
  EXPECT_EQ(staged_anchor(), hash_of(4));
}

TEST_F(CommitHeads, AMergeOfTheCurrentRevisionRecordsTheLastSyncPoint) {
  current->set_parent(hash_of(1), 2);  // a state with content of its own
  // A fresh state has the zero address. Writing it out and reading it back gives a state with an
  // address of its own, which the other parent can then name.
  auto address = run(state::serialize_state(current));
  ASSERT_TRUE(address) << address.error().display();
  auto reread = run(state::read_state_data(*context, *address));
  ASSERT_TRUE(reread);
  // store() passes the fixture's handle, so the reread state has to replace it.
  current = *reread;
  ASSERT_NE(current->state_address(), base::Hash{});
  committed->set_parent(hash_of(2), 3);
  // This equality marks the merge: the other parent is the address of the current state. The last
  // sync point then becomes the committed state's own parent, hash 2, and neither the new revision
  // 7 nor the other parent.
  committed->set_other_parent(current->state_address());
  // As the staged commit leaves it: the operation flags already cleared.
  committed->clear_merge_flags();
  auto stored = store(base::Hash{}, hash_of(7));
  ASSERT_TRUE(stored) << stored.error().display() << " / " << stored.error().debug();
  auto last_sync = run(branch::load_mutable_value(*context, branch::BRANCH_LAST_SYNC, branch));
  ASSERT_TRUE(last_sync);
  EXPECT_EQ(*last_sync, hash_of(2));
}

// An empty current state has the zero address, which no other parent names.
TEST_F(CommitHeads, AZeroOtherParentIsNoMergeOfTheEmptyState) {
  ASSERT_EQ(current->state_address(), base::Hash{});
  // The other parent stays zero and so equals the current state's zero address. A bare comparison
  // of the two would wrongly record hash 2 as the last sync point.
  committed->set_parent(hash_of(2), 3);
  ASSERT_TRUE(store(base::Hash{}, hash_of(7)));
  EXPECT_FALSE(run(branch::load_mutable_value(*context, branch::BRANCH_LAST_SYNC, branch)));
}

TEST_F(CommitHeads, ADryRunWritesNothing) {
  ASSERT_TRUE(run(anchor::store_staged_anchor(*context, hash_of(4))));
  // The dry run still reports success, so a caller can't tell from the result alone that head and
  // anchors were left as they were.
  ASSERT_TRUE(store(base::Hash{}, hash_of(7), true));
  EXPECT_EQ(head(), base::Hash{});
  EXPECT_EQ(current_anchor(), base::Hash{});
  EXPECT_EQ(staged_anchor(), hash_of(4));
}

TEST_F(CommitHeads, TheRevisionRecordComesFromTheCommittedHeader) {
  committed->set_parent(hash_of(2), 5);
  committed->set_other_parent(hash_of(3));
  // The revision hash and the branch come from the arguments and the repository from the context.
  // Number and both parents are read from the state's header.
  auto record = commit_revision_record(*context, *committed, hash_of(7), branch);
  EXPECT_EQ(record.repository, context->id());
  EXPECT_EQ(record.branch, branch);
  EXPECT_EQ(record.revision, hash_of(7));
  EXPECT_EQ(record.revisionNumber, 5u);
  EXPECT_EQ(record.parent, hash_of(2));
  EXPECT_EQ(record.parentOther, hash_of(3));
}

TEST(CommitParents, SettleAgainstTheCurrentRevision) {
  const base::Hash current = hash_of(1);
  auto staged_with = [&](base::Hash parent, base::Hash other, bool cherry_pick) {
    // Default storage is enough, as settling the parents is checked on the header alone and needs
    // no repository.
    auto staged = state::RevisionState::new_empty(state::StateStorage{});
    staged->set_parent(parent, 4);
    staged->set_other_parent(other);
    // Works as a marker: the address survives when the parents are accepted as they are and is
    // zeroed when they are forced.
    staged->set_metadata_address(hash_of(9));
    if (cherry_pick) staged->set_cherry_pick_flag();
    return staged;
  };
  // Made from the current revision: nothing changes.
  auto plain = staged_with(current, base::Hash{}, false);
  ASSERT_TRUE(settle_commit_parents(*plain, current, false));
  EXPECT_EQ(plain->header().metadata, hash_of(9));
  // A merge of diverged history whose other parent is the current revision.
  auto merge = staged_with(hash_of(2), current, false);
  // The parent, hash 2, is not the current revision, but the other parent is, so the state is
  // accepted and its parents are not swapped.
  ASSERT_TRUE(settle_commit_parents(*merge, current, false));
  EXPECT_EQ(merge->header().parent, hash_of(2));
  // A cherry-pick keeps its parents.
  ASSERT_TRUE(settle_commit_parents(*staged_with(hash_of(2), base::Hash{}, true), current, false));
  // Anything else is stale, unless forced.
  auto stale = staged_with(hash_of(2), hash_of(3), false);
  // Neither parent (2 and 3) is the current revision 1 and no cherry-pick flag is set, so none of
  // the three accepted cases applies.
  auto refused = settle_commit_parents(*stale, current, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::Internal>());
  EXPECT_NE(refused.error().display().find("Staged state has stale parent"), std::string::npos);
  // Forcing works on the same state that was just refused. It becomes a plain successor of the
  // current revision, losing its other parent, its metadata and its merge flag.
  ASSERT_TRUE(settle_commit_parents(*stale, current, true));
  const auto header = stale->header();
  EXPECT_EQ(header.parent, current);
  EXPECT_EQ(header.other_parent, base::Hash{});
  EXPECT_EQ(header.metadata, base::Hash{});
  EXPECT_EQ(header.flags & state::HEADER_MERGE, 0u);
}

}  // namespace
}  // namespace kestrine::revision::commit
