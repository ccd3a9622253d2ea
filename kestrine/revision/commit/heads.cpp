// Making a committed revision current: branch head, anchors, last sync point
// and the revision event.
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/commit/commit_errors.h"

namespace kestrine::revision::commit {
namespace {

using detail::failed;

}  // namespace

// Without a current execution context the answer is false, so code running outside one is treated
// as a real run. Any nonzero global counts as set.
bool dry_run_setting() {
  auto context = api::ExecutionContext::try_current();
  return context && context->globals().dry_run != 0;
}

// As with the dry-run flag, a missing context reads as not set.
bool force_setting() {
  auto context = api::ExecutionContext::try_current();
  return context && context->globals().force != 0;
}

// Decides whether the staged state may be committed on top of `current`. A parent that already
// matches passes at once; otherwise the cases are tried in order, and only the forced one changes
// `staged`. Force is tested before the merge case, so a forced commit with a stale parent loses
// its other parent even when that is `current`.
CommitResult<void> settle_commit_parents(state::RevisionState& staged, const base::Hash& current, bool force) {
  const state::StateHeader header = staged.header();
  if (header.parent == current) return {};
  if (force) {
    staged.set_parent(current, header.revision);
    staged.set_other_parent(base::Hash{});
    staged.set_metadata_address(base::Hash{});
    return {};
  }
  // With staged parent A, other parent B and `current` B, the merge already includes the current
  // revision, so the state passes with both parents as they are. The flag is needed as well as the
  // equal address.
  if (header.other_parent == current && (header.flags & state::HEADER_MERGE) != 0) {
    base::kestrine_log(base::LogLevel::Debug, COMMIT_LOG_TARGET,
                       "Merge of divergent branch history, other parent is current revision");
    return {};
  }
  if ((header.flags & state::HEADER_CHERRY_PICK) != 0) {
    base::kestrine_log(base::LogLevel::Debug, COMMIT_LOG_TARGET, "Cherry-pick, other parent is empty");
    return {};
  }
  return std::unexpected(LibraryErrorKind(error_set::traced_error("Staged state has stale parent")));
}

api::KestrineRevisionCommitRevisionEventData commit_revision_record(const repository::RepositoryContext& context,
                                                                   const state::RevisionState& committed,
                                                                   base::Hash new_revision,
                                                                   base::AddressContext branch) {
  const state::StateHeader header = committed.header();
  api::KestrineRevisionCommitRevisionEventData data;
  data.repository = context.id();
  data.branch = branch;
  data.revision = new_revision;
  data.revisionNumber = header.revision;
  data.parent = header.parent;
  data.parentOther = header.other_parent;
  return data;
}

// Gathers the heads and anchors to change in one journal for make_commit_current, then sends the
// revision event. A dry run skips the journal but still sends the event. `current` has to be the
// state from before the commit, since its address goes into the journal.
boost::asio::awaitable<CommitResult<void>> store_commit_heads(const repository::RepositoryContext& context,
                                                              const state::RevisionState& current,
                                                              const state::RevisionState& committed,
                                                              base::Hash previous_head, base::Hash new_revision,
                                                              base::AddressContext branch, bool dry_run,
                                                              CommitFollowUp follow_up) {
  if (!dry_run) {
    CommitJournal journal;
    journal.branch = branch;
    journal.previous_head = previous_head;
    journal.revision = new_revision;
    journal.current_before = current.state_address();
    journal.staged_before = follow_up.staged_before;
    // A default hash means the caller gave no earlier staged address, so the anchor is asked. A
    // failed load and an absent anchor both leave the field at its default, and the commit goes
    // on.
    if (journal.staged_before == base::Hash{}) {
      auto staged = co_await anchor::load_staged_anchor(context);
      if (staged && *staged) journal.staged_before = **staged;
    }
    journal.staged_after = follow_up.staged_after;
    // The staged commit has already cleared the committed state's operation
    // flags, so whether it merged the previously current revision is read
    // from the other parent's address itself.
    const state::StateHeader header = committed.header();
    // With `current` at B and a commit whose parent is A and other parent B, the last sync point
    // becomes A. The second test keeps a commit without an other parent from matching a default
    // current address.
    if (header.other_parent == current.state_address() && header.other_parent != base::Hash{}) {
      journal.store_last_sync = true;
      journal.last_sync = header.parent;
    }
    journal.clear_merge_carry = follow_up.clear_merge_carry;
    journal.link_heads = std::move(follow_up.link_heads);
    auto made = co_await make_commit_current(context, journal);
    // Returning here keeps the event from announcing a revision that did not become current.
    if (!made) co_return made;
  }
  auto data = commit_revision_record(context, committed, new_revision, branch);
  auto call = api::ExecutionContext::try_current();
  // Without a context or a relay the event is dropped and the result is still success.
  if (call && call->relay()) call->relay()->send(api::make_event(data));
  co_return CommitResult<void>{};
}

}  // namespace kestrine::revision::commit
