// The commit of the nested repository behind a staged link node, and the
// link node re-pinned on the nested repository's new head.
#include "kestrine/revision/commit/link_commit.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit_errors.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/storage/fragment_store.h"

namespace kestrine::revision::commit::detail {
namespace {

using base::LogLevel;
using node::Node;

// Shared context of the failures met while the link's entry is looked up or rewritten, and the
// whole message when the nested head turns out to be zero.
constexpr std::string_view LINK_NODE_FAILED = "Commit of link node failed";
// Both masks are ANDed onto the node's flags, so a bit missing from a mask is cleared. They differ
// in the one bit 0x0008: flags 0x801F become 0x800F under this mask and 0x8007 under the next.
constexpr std::uint16_t COMMITTED_LINK_MASK = 0x800F;  // Dirty survives the commit
constexpr std::uint16_t ADDED_LINK_MASK = 0x8007;

// Changes the link node under its block's write lock, lists the block as
// modified and marks the state.
template <class Edit>
void edit_link_node(state::RevisionState& state, const std::shared_ptr<node::CachedBlockItem>& block, std::uint32_t id,
                    Edit&& edit) {
  // Carries the block's earlier mark out of the lock's scope, so the state is only touched once
  // the guard is released.
  bool was_modified = false;
  {
    auto guard = node::block_write_lock(*block->entry);
    edit(node::node_slot_mut(guard, node::node_slot_index(id)));
    // Answers whether the block was already marked before this edit. The first edit lists the
    // block and a later one finds the mark set, so the two edits a committed link node gets do not
    // list it twice.
    was_modified = guard.set_modified();
  }
  if (!was_modified) state.record_dirty_node_block(block, node::node_block_index(id));
  state.mark_modified();
}

// Outside an API call, or in a call without a relay, the event is dropped silently and the commit
// goes on.
void send_revision_event(const api::KestrineRevisionCommitRevisionEventData& record) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) call->relay()->send(api::make_event(record));
}

}  // namespace

// Takes its inputs by value: `tree` and `state` refer into this coroutine's own frame and stay
// valid across every suspension. The address it returns is that of the serialized state, so
// whatever belongs to the revision has to be set on the state before `serialize_state`.
boost::asio::awaitable<CommitResult<std::optional<base::Hash>>> commit_link_repository(LinkRepositoryCommit inputs) {
  const NestedTreeCommit& tree = inputs.tree;
  state::RevisionState& state = *tree.state;
  auto walk = commit_nested_tree(tree);
  auto changed = co_await std::move(walk);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // Leaves before metadata, history or head are touched; the caller then keeps the pin it had.
  if (!*changed) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Link is unchanged, skipping rehash");
    co_return std::optional<base::Hash>{};
  }
  // The metadata and the state are written for the nested commit, as its files were.
  immutable::StoreHandle operation = tree.context->revision_store();
  // Replaced only when the tree brings a note, so the handle otherwise keeps its own. The taken
  // pieces are assigned either way, and when there are none the read-back below is skipped.
  if (tree.damage_seen) operation.damage_seen = tree.damage_seen;
  operation.taken_as_stored = tree.taken_as_stored;
  state::StateStorage metadata_storage = state::state_storage(*tree.context);
  metadata_storage.handle = immutable::writing_for(std::move(metadata_storage.handle), operation);
  auto metadata_address = co_await state::write_metadata(metadata_storage, tree.metadata);
  if (!metadata_address) co_return failed(std::move(metadata_address), "Failed to write commit metadata");
  // Has to come before serialization, or the stored revision would not name its metadata.
  state.set_metadata_address(*metadata_address);
  const bool dry_run = dry_run_setting();
  auto weave = weave_history(tree.state, dry_run);
  auto woven = co_await std::move(weave);
  if (!woven) co_return std::unexpected(std::move(woven.error()));
  state.clear_merge_flags();
  // Reset only when set, so a state without a link merge is not marked modified for nothing.
  if (state.link_merge_state_address() != base::Hash{}) {
    state.set_link_merge_state_address(base::Hash{});
    state.mark_modified();
  }
  auto serialize_state_awaitable = state::serialize_state(tree.state, operation);
  auto address = co_await std::move(serialize_state_awaitable);
  if (!address) co_return failed(std::move(address), "Failed to serialize revision state");
  if (!dry_run && operation.taken_as_stored) {
    // Damage met or mended while a later content was in flight may lie on a piece an earlier one
    // took as stored: every background write settles, then what was taken as stored is read back,
    // before the head names the revision.
    if (tree.tracker) {
      auto wait = tree.tracker->await_all();
      immutable::ImmutableResult<void> uploads = co_await std::move(wait);
      if (!uploads) co_return failed(std::move(uploads), "Background fragment upload task failed during commit");
    }
    auto confirming = immutable::confirm_taken_as_stored(operation);
    immutable::ImmutableResult<void> confirmed = co_await std::move(confirming);
    if (!confirmed) co_return failed(std::move(confirmed), "Failed writing the committed files to immutable store");
  }
  // Three outcomes: gathered for the holding commit, moved at once, or, in a dry run, left alone.
  // The address is returned in all three.
  if (!dry_run && tree.link_heads) {
    // The head follows under the holding commit's journal: until that commit
    // is current, no pin names this revision.
    tree.link_heads->add(LinkHeadMove{tree.context->id(), tree.branch, inputs.previous_head, *address});
  } else if (!dry_run) {
    // `previous_head` was read before the nested walk began, so a head that another commit moved
    // in the meantime fails the swap instead of being overwritten.
    auto moved = co_await branch::set_branch_head(*tree.context, tree.branch, inputs.previous_head, *address, false);
    if (!moved) co_return failed(std::move(moved), "Failed to store current branch latest");
  }
  co_return std::optional<base::Hash>{*address};
}

// Every check that can refuse the link (cycle, depth, missing entry) runs before the nested
// repository is written to, and the parent's node is changed only after the nested commit and its
// uploads have succeeded.
boost::asio::awaitable<CommitResult<void>> commit_link_node(LinkNodeCommit link) {
  state::RevisionState& parent = *link.state;
  auto block = co_await parent.load_node_block(node::node_block_index(link.link_node));
  if (!block) co_return failed(std::move(block), "Failed deserializing state block");
  // A snapshot: the change record, the comparison of heads and the nested source node all use the
  // values from before the edits below.
  const Node copied = node::read_node(*(*block)->entry, node::node_slot_index(link.link_node));

  // A link staged as added has nothing of its own to commit.
  if (node::has_all(copied.flags, node::flags::StagedAdd)) {
    // The record carries the flags as staged, before the mask takes the marks off.
    link.append_delta(link.link_node, copied.flags);
    edit_link_node(parent, *block, link.link_node, [](Node& n) { n.flags &= ADDED_LINK_MASK; });
    co_return CommitResult<void>{};
  }

  const base::AddressContext nested_id = copied.address.context;
  std::vector<base::AddressContext> chain = std::move(link.link_chain);
  // An empty chain means the holder is the outermost repository, so the chain starts with it.
  // Going from A to B and back to A, the chain is A, B when A is met again, and the link is
  // refused.
  if (chain.empty()) chain.push_back(link.context->id());
  if (std::find(chain.begin(), chain.end(), nested_id) != chain.end()) {
    co_return internal("Cyclic link nesting detected");
  }
  // Tested before the push, when the chain's size equals the number of links followed, this one
  // included: the first link sees size 1, a ninth sees 9 and fails.
  if (chain.size() > links::MAX_LINK_HOPS) co_return internal("Maximum link nesting depth exceeded");
  chain.push_back(nested_id);
  const std::shared_ptr<repository::Repository> holder = link.context->repository();
  auto opening = holder->context(nested_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed(std::move(opened), "Failed to deserialize link state");
  std::shared_ptr<repository::RepositoryContext> nested = std::move(*opened);
  // The pin in the parent's staged node names the nested staged state, so that state is read by
  // hash and not from a branch head.
  auto nested_state = co_await state::read_state_data(*nested, copied.address.hash);
  if (!nested_state) co_return failed(std::move(nested_state), "Failed to deserialize link state");
  auto entry = co_await state::find_link_entry(parent, nested_id, link.link_node);
  if (!entry) co_return failed(std::move(entry), LINK_NODE_FAILED);
  if (!*entry) {
    CommitResult<void> missing = std::unexpected(LibraryErrorKind::make(error_set::LinkNotFound{}));
    co_return failed(std::move(missing), LINK_NODE_FAILED);
  }
  const state::LinkEntry found = **entry;
  // An entry without a branch follows the holding commit's branch. Only this local value is filled
  // in; the entry is later rewritten with its own, possibly empty, branch and so goes on
  // following.
  const base::AddressContext branch = found.branch == base::AddressContext{} ? link.branch : found.branch;

  metadata::MetadataBlob metadata = link.metadata;
  if (link.link_messages) {
    // Keyed by the link's full path text; without a match the holding commit's message stays in
    // the copied metadata.
    auto message = link.link_messages->find(std::string(link.link_path.text()));
    if (message != link.link_messages->end()) {
      auto set = metadata::metadata_set_bytes(metadata, "message", message->second);
      if (!set) co_return failed(std::move(set), "Failed to set metadata");
    }
  }

  base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Committing link node {} at {}", copied.child,
                     link.link_path.text());
  auto discarded = co_await discard_patched_dirty_nodes(**nested_state);
  if (!discarded) co_return std::unexpected(std::move(discarded.error()));
  auto head = co_await branch::load_branch_head(*nested, branch);
  // An unreadable head counts as none, and zero is then the value the head's move expects to find.
  const base::Hash previous_head = head ? *head : base::Hash{};

  auto tracker = immutable::new_write_tracker();
  LinkRepositoryCommit inner;
  inner.tree.context = nested;
  inner.tree.state = *nested_state;
  inner.tree.metadata = std::move(metadata);
  inner.tree.link_messages = link.link_messages;
  inner.tree.progress = link.progress;
  inner.tree.writes = link.writes;
  inner.tree.tracker = tracker;
  // Kept to the nested commit's end, where what its contents took as stored is read back.
  inner.tree.damage_seen = storage::new_damage_seen();
  inner.tree.taken_as_stored = std::make_shared<storage::PiecesTakenAsStored>();
  inner.tree.provider = link.provider;
  inner.tree.written = std::make_shared<repository::FileTimeQueue>();
  inner.tree.branch = branch;
  inner.tree.link_path = link.link_path;
  inner.tree.source_node = copied.child;
  // The chain now ends with the nested repository, so links inside it are checked against every
  // repository above them.
  inner.tree.link_chain = std::move(chain);
  inner.tree.outside_working_tree = link.outside_working_tree;
  inner.tree.link_heads = link.link_heads;
  inner.previous_head = previous_head;
  // Kept because `inner` is moved away in the next step; the file times are handed on only if a
  // revision was made.
  std::shared_ptr<repository::FileTimeQueue> written = inner.tree.written;
  auto commit_op = commit_link_repository(std::move(inner));
  CommitResult<std::optional<base::Hash>> committed = co_await std::move(commit_op);
  // Awaited even when the commit failed, so no upload outlives this call. On success outside a dry
  // run the nested commit has already waited once, before its head moved.
  auto wait = tracker->await_all();
  auto uploads = co_await std::move(wait);
  // A write that failed is the answer, as for the outer commit: what read it back failed after it.
  if (!uploads) co_return failed(std::move(uploads), "Background fragment upload task failed during commit");
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  // With nothing changed inside, the old pin stands and the node only loses its staged marks.
  base::Hash new_head = copied.address.hash;
  if (*committed) {
    new_head = **committed;
    send_revision_event(commit_revision_record(*nested, **nested_state, new_head, branch));
    for (repository::FileTimeRecord& record : written->take_all()) nested->file_time_queue().push(std::move(record));
    auto flush = file_times::flush_file_times(*nested, dry_run_setting());
    (void)co_await std::move(flush);
  }
  // Reached when an unchanged link was pinned on nothing; refused while the parent's node and
  // entry are still untouched.
  if (new_head == base::Hash{}) {
    base::kestrine_log(LogLevel::Error, COMMIT_LOG_TARGET, "Link head is zero");
    co_return internal(LINK_NODE_FAILED);
  }
  base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Link node revision was {} nodeId {}, new revision {} nodeId {}",
                     base::fmt_hash(copied.address.hash), copied.child, base::fmt_hash(new_head), copied.child);
  if (new_head == copied.address.hash) base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Link hash is unchanged");

  link.append_delta(link.link_node, copied.flags);
  edit_link_node(parent, *block, link.link_node, [](Node& n) { n.flags &= COMMITTED_LINK_MASK; });
  // The entry is rewritten first: a missing one leaves the node's pin as it was.
  auto updated = co_await state::update_link_entry(parent, nested_id, link.link_node, new_head, found.branch);
  if (!updated) co_return failed(std::move(updated), LINK_NODE_FAILED);
  // The lambda captures by reference, which holds because `edit_link_node` runs it before
  // returning.
  edit_link_node(parent, *block, link.link_node, [&](Node& n) { n.address.hash = new_head; });
  co_return CommitResult<void>{};
}

}  // namespace kestrine::revision::commit::detail
