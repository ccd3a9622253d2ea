// The merge a revision sync runs when the local and the remote line of its
// branch have diverged: the repository itself is merged with the branch's
// revision and, when nothing is left in conflict, committed.
#include <utility>

#include "kestrine/api/execution_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/merge/link_merge.h"
#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::merge {

using detail::failure;
boost::asio::awaitable<MergeResult<base::Hash>> sync_merge(ContextHandle context, base::AddressContext branch,
                                                           SyncMergeArguments arguments) {
  // A commit a failure or a crash interrupted is finished (or dropped) before
  // the anchors are read: every path below keeps them as the merge's start
  // and refuses a working copy that moved away from it.
  auto recovered = co_await commit::recover_interrupted_commit(*context);
  if (!recovered) co_return failure(std::move(recovered), "Failed to recover interrupted commit");
  auto opened = co_await anchor::open_anchored_states(*context);
  if (!opened) co_return failure(std::move(opened), "deserializing current and staged state");
  const anchor::AnchoredStates states = std::move(*opened);
  if (arguments.link) {
    auto single = detail::merge_single_link(context, branch, std::move(arguments), states);
    co_return co_await std::move(single);
  }
  if (arguments.with_links) {
    auto all = detail::merge_with_links(context, branch, std::move(arguments), states);
    co_return co_await std::move(all);
  }
  const base::Hash current = states.current->state_address();

  base::Hash head;
  if (auto loaded = co_await branch::load_branch_head(*context, branch)) head = *loaded;

  auto carrying = store_merge_carry(*context, head, current, states.staged);
  auto carried = co_await std::move(carrying);
  if (!carried) co_return std::unexpected(std::move(carried.error()));
  auto free = co_await check_no_merge_in_progress(*context);
  if (!free) co_return std::unexpected(std::move(free.error()));

  MergeStartRequest request;
  request.current_revision = current;
  request.source_branch = branch;
  request.target_branch = states.branch;
  request.context = context;
  request.metadata_keys = std::move(arguments.key_filter);
  request.merge_revision = arguments.merge_revision;
  request.stop_when_nothing_to_merge = true;
  request.refuse_over_staged_state = false;
  auto starting = merge_start(std::move(request));
  auto merged = co_await std::move(starting);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  if (merged->nothing_to_merge) co_return current;

  // A link pin both sides moved since the common base fails the merge; the
  // pins the merged branch alone moved are not written here.
  auto base_state = co_await state::read_state_data(*context, merged->diff_base);
  if (!base_state) co_return failure(std::move(base_state), "deserializing diff base state");
  auto source_state = co_await state::read_state_data(*context, merged->diff_source);
  if (!source_state) co_return failure(std::move(source_state), "deserializing diff source state");
  auto comparing = links::collect_merged_link_pins(context, merged->staged, *source_state, *base_state,
                                                   std::vector<std::uint32_t>{});
  auto compared = co_await std::move(comparing);
  if (!compared) co_return failure(std::move(compared), "comparing link pins");

  if (merged->has_conflicts || detail::call_dry_run() || arguments.suppress_commit) co_return merged->signature;
  CommitStep commit = library_commit_step(context);
  auto committing = auto_commit_merge(commit, std::move(arguments.message));
  co_return co_await std::move(committing);
}

}  // namespace kestrine::revision::merge
