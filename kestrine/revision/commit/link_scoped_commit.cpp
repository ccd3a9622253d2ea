// The commit of one link's nested repository, carried up the chain of the
// repositories that hold it: every repository strictly between the working
// copy and the committed one gets a revision re-pinning the level below; the
// working copy's staged state takes the new pin and is stored as its staged
// anchor.
#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit_errors.h"
#include "kestrine/revision/commit/link_commit.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/links/resolve.h"

namespace kestrine::revision::commit::detail {
namespace {

using base::LogLevel;
using ContextHandle = std::shared_ptr<repository::RepositoryContext>;

// Commits the nested repository behind one link, then works outward: each new revision is written
// as a pin into the state that holds the link, and that state is the next one to commit.
// commit_level handles a single repository and repin_link_node joins it to the one around it. The
// inside-out order is required, since an outer state can name an inner revision only once its
// address exists. All levels share the driver's progress, writes and dry-run setting. An error
// returns at once, so commit_link_scoped stores the working copy's staged anchor only after the
// last re-pin has succeeded.
std::string state_failure(const base::Hash& address) {
  return fmt::format("Failed to deserialize revision state {}", base::fmt_hash(address));
}

// A branch without a head gives the zero hash, so callers compare against base::Hash{} or pass the
// zero on as "no previous head".
boost::asio::awaitable<base::Hash> head_or_zero(const repository::RepositoryContext& context,
                                                base::AddressContext branch) {
  auto head = co_await branch::load_branch_head(context, branch);
  co_return head ? *head : base::Hash{};
}

// One repository's staged state committed over `current` and made current
// there (heads and anchors, file times); its new revision.
struct LevelCommit {
  ContextHandle context;
  state::RevisionStateHandle current;
  state::RevisionStateHandle staged;
  metadata::MetadataBlob metadata;
  base::AddressContext branch;
  // The branch head as read before this commit, zero when the branch had none; it is handed to
  // store_commit_heads beside the new address.
  base::Hash previous_head;
  // Set together with start_node for the nested commit, from the link path and the link record;
  // the holding repositories leave both at their defaults, the empty path and node 0.
  paths::RepoPath subtree;
  std::uint32_t start_node = 0;
};
// The steps depend on each other: commit_staged yields the new address, store_commit_heads needs
// that address, and file times come last. The level is taken by value so that its metadata can be
// moved out while its handles and previous head stay usable for the later steps.
boost::asio::awaitable<CommitResult<base::Hash>> commit_level(CommitDriverState& driver, LevelCommit level) {
  StagedCommitInputs inputs;
  inputs.context = level.context;
  inputs.progress = driver.progress;
  inputs.current = level.current;
  inputs.staged = level.staged;
  inputs.metadata = std::move(level.metadata);
  inputs.branch = level.branch;
  inputs.start_node = level.start_node;
  inputs.subtree = level.subtree;
  inputs.writes = driver.writes;
  // Both link inputs are new for each level: no messages are passed in, and the head moves
  // collected during this commit go into this level's follow-up alone.
  inputs.link_messages = std::make_shared<const LinkMessages>();
  inputs.link_heads = std::make_shared<LinkHeadMoves>();
  auto staged_commit = commit_staged(inputs);
  auto committed = co_await std::move(staged_commit);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  CommitFollowUp follow_up;
  follow_up.link_heads = inputs.link_heads->take();
  auto heads = store_commit_heads(*level.context, *level.current, *level.staged, level.previous_head,
                                  committed->address, level.branch, driver.dry_run, std::move(follow_up));
  auto stored = co_await std::move(heads);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Queued only once the heads step has succeeded; a failure there returns before any of these
  // records enter the queue.
  for (repository::FileTimeRecord& record : committed->written->take_all()) {
    level.context->file_time_queue().push(std::move(record));
  }
  // The result is dropped on purpose of control flow: the heads step is already done, so a failed
  // flush does not turn the commit into an error.
  auto flush = file_times::flush_file_times(*level.context, driver.dry_run);
  (void)co_await std::move(flush);
  co_return committed->address;
}

// Re-pins the link node `node` of `state` on `revision` (the entry keeps its
// branch) and marks it staged.
boost::asio::awaitable<CommitResult<void>> repin_link_node(state::RevisionState& state, std::uint32_t node,
                                                           base::AddressContext link, base::Hash revision,
                                                           std::string_view pin_failure,
                                                           std::string_view mark_failure) {
  auto entry = co_await state::find_link_entry(state, link, node);
  if (!entry) co_return failed(std::move(entry), pin_failure);
  // A lookup that works but finds no entry becomes LinkNotFound, under the same pin_failure text
  // as a lookup that fails.
  if (!*entry) {
    CommitResult<void> missing = std::unexpected(LibraryErrorKind::make(error_set::LinkNotFound{}));
    co_return failed(std::move(missing), pin_failure);
  }
  // set_link_pin takes a branch as well as a revision, so the entry's own branch is read first and
  // handed back unchanged.
  const base::AddressContext branch = (*entry)->branch;
  auto pinned = co_await links::set_link_pin(state, node, link, revision, branch);
  if (!pinned) co_return failed(std::move(pinned), pin_failure);
  auto marked = co_await state::update_node_flags(state, node, node::flags::StagedModify, true);
  if (!marked) co_return failed(std::move(marked), mark_failure);
  co_return CommitResult<void>{};
}

}  // namespace

// Requires driver.request.link to hold a value, as it is dereferenced without a test. The link
// must be found in both the staged and the current state, with different pins, before anything is
// committed.
boost::asio::awaitable<CommitResult<base::Hash>> commit_link_scoped(CommitDriverState& driver) {
  const ContextHandle& context = driver.context;
  const std::string link_text = *driver.request.link;
  const paths::RepoPath link_path = paths::path_from_str(link_text);

  auto current_anchor = co_await anchor::load_current_anchor(*context);
  if (!current_anchor) co_return failed(std::move(current_anchor), "Failed to deserialize current anchor");
  const base::Address current_address = *current_anchor;
  auto current = co_await state::read_state_data(*context, current_address.hash);
  if (!current) co_return failed(std::move(current), state_failure(current_address.hash));
  auto staged_anchor = co_await anchor::load_staged_anchor(*context);
  // The order matters, since each test guards the dereference in the next. A failed load, a
  // missing anchor, a zero anchor and an anchor equal to the current revision all end as
  // NothingStaged.
  if (!staged_anchor || !*staged_anchor || **staged_anchor == base::Hash{} ||
      **staged_anchor == current_address.hash) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::NothingStaged{}));
  }
  const base::Hash staged_address = **staged_anchor;
  auto staged = co_await state::read_state_data(*context, staged_address);
  if (!staged) co_return failed(std::move(staged), state_failure(staged_address));

  auto staged_lookup = links::find_link_at_path(context, *staged, link_path);
  auto staged_link = co_await std::move(staged_lookup);
  if (!staged_link) {
    // NotALink is passed through as it is; every other lookup error is replaced by
    // LinkPathNotFound with the requested path.
    if (staged_link.error().holds<error_set::NotALink>()) co_return std::unexpected(std::move(staged_link.error()));
    co_return std::unexpected(LibraryErrorKind::make(error_set::LinkPathNotFound{link_text}));
  }
  auto current_lookup = links::find_link_at_path(context, *current, link_path);
  auto current_link = co_await std::move(current_lookup);
  if (!current_link) {
    // Here every lookup error becomes LinkPathNotFound, and its cause goes only to the debug log.
    // A link present in the staged state but not in the current one therefore ends here.
    CommitResult<void> not_found = std::unexpected(LibraryErrorKind::make(error_set::LinkPathNotFound{link_text}));
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "resolving link at path {}: {}", link_text,
                       current_link.error().display());
    co_return failed(std::move(not_found), "resolving link at path");
  }
  // Equal pins mean the link itself has no staged change, even though the working copy has a
  // staged state of its own.
  if (staged_link->record.address.hash == current_link->record.address.hash) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::NothingStaged{}));
  }

  // The nested repository: its staged state committed on the link's branch.
  const ContextHandle nested = staged_link->linked;
  // A zero branch in the link entry stands for the branch the working copy is on.
  const base::AddressContext branch =
      staged_link->entry.branch == base::AddressContext{} ? current_address.context : staged_link->entry.branch;
  const base::Hash head = co_await head_or_zero(*nested, branch);
  // The branch head wins over the pin. With head H and current pin P the commit is made over H;
  // with no head it is made over P.
  const base::Hash base_revision = head != base::Hash{} ? head : current_link->record.address.hash;
  auto base_state = co_await state::read_state_data(*nested, base_revision);
  if (!base_state) co_return failed(std::move(base_state), state_failure(base_revision));
  const base::Hash nested_staged_address = staged_link->record.address.hash;
  auto nested_staged = co_await state::read_state_data(*nested, nested_staged_address);
  if (!nested_staged) co_return failed(std::move(nested_staged), state_failure(nested_staged_address));
  // Moves the staged state onto the head when the branch has gone on since staging: with staged
  // parent A and head B, the parent becomes B and the revision field is kept. Without a head the
  // parent is left alone, even where it differs from the pin.
  if ((*nested_staged)->header().parent != base_revision && head != base::Hash{}) {
    (*nested_staged)->set_parent(base_revision, (*nested_staged)->header().revision);
  }
  auto nested_metadata = write_revision_metadata(*nested, **nested_staged, driver.request.message, branch, driver.extra);
  auto metadata = co_await std::move(nested_metadata);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Link-scoped commit: current {} staged {}",
                     base::fmt_hash(base_revision), base::fmt_hash(nested_staged_address));
  LevelCommit inner;
  inner.context = nested;
  inner.current = *base_state;
  inner.staged = *nested_staged;
  inner.metadata = std::move(*metadata);
  inner.branch = branch;
  // The head as read, not base_revision: on a branch without a head this stays zero although the
  // commit is made over the pin.
  inner.previous_head = head;
  inner.subtree = link_path;
  inner.start_node = staged_link->record.child;
  auto inner_commit = commit_level(driver, std::move(inner));
  auto committed = co_await std::move(inner_commit);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  const base::Hash nested_revision = *committed;

  // The chain of holding repositories, from the working copy's staged state.
  auto chain_walk =
      links::check_link_nesting(context, *staged, *current, 0, std::string(), link_path, current_address.context);
  auto chain = co_await std::move(chain_walk);
  if (!chain) co_return failed(std::move(chain), "Failed to resolve link chain");
  const paths::RepoPath inner_path = paths::path_from_str(chain->inner_path);
  // inner_path is resolved from start_node inside the walked state, not from the root of the
  // working copy.
  auto owner_node = co_await state::lookup_node(*chain->walked_state, chain->start_node, inner_path);
  if (!owner_node) co_return failed(std::move(owner_node), "Failed to resolve link node in owning repository");
  if (!node::is_real_node(*owner_node)) {
    CommitResult<void> unresolved = std::unexpected(LibraryErrorKind::make(error_set::LinkNotFound{}));
    co_return failed(std::move(unresolved), "Failed to resolve link node in owning repository");
  }
  // The first re-pin, in the repository that directly holds the link. Without hops the loop below
  // is skipped and this is the only one.
  auto owner_pin = repin_link_node(*chain->walked_state, *owner_node, nested->id(), nested_revision,
                                   "Failed to update link pin", "Failed to mark link node as staged");
  auto owner_pinned = co_await std::move(owner_pin);
  if (!owner_pinned) co_return std::unexpected(std::move(owner_pinned.error()));

  // Each holding repository inside the working copy, from the inside out.
  for (std::size_t k = chain->hops.size(); k-- > 0;) {
    const links::LinkHop& hop = chain->hops[k];
    const bool innermost = k + 1 == chain->hops.size();
    const ContextHandle level_context = innermost ? chain->repository : chain->hops[k + 1].repository;
    const state::RevisionStateHandle changed = innermost ? chain->walked_state : chain->hops[k + 1].state;
    auto level_current = co_await state::read_state_data(*level_context, hop.signature);
    if (!level_current) co_return failed(std::move(level_current), "Failed to deserialize intermediate link current state");
    // hop.signature is both the state this level is compared with and the parent of its new
    // revision; the parent is set before the metadata is written from the changed state.
    changed->set_parent(hop.signature, changed->header().revision);
    // The request's message is repeated at each level, while driver.extra goes only into the
    // nested revision's metadata.
    auto level_metadata = write_revision_metadata(*level_context, *changed, driver.request.message, hop.branch,
                                                  ExtraMetadata{});
    auto written_metadata = co_await std::move(level_metadata);
    if (!written_metadata) co_return std::unexpected(std::move(written_metadata.error()));
    LevelCommit level;
    level.context = level_context;
    level.current = *level_current;
    level.staged = changed;
    level.metadata = std::move(*written_metadata);
    level.branch = hop.branch;
    level.previous_head = co_await head_or_zero(*level_context, hop.branch);
    auto level_commit = commit_level(driver, std::move(level));
    auto level_revision = co_await std::move(level_commit);
    if (!level_revision) co_return std::unexpected(std::move(level_revision.error()));
    // Changes the state one level out, which the next turn commits; left out, the next revision
    // would still name the old inner one.
    auto repin = repin_link_node(*hop.state, hop.node, hop.link, *level_revision, "Failed to update intermediate link pin",
                                 "Failed to mark intermediate link node staged");
    auto repinned = co_await std::move(repin);
    if (!repinned) co_return std::unexpected(std::move(repinned.error()));
  }

  // A dry run stores neither the staged state nor its anchor, yet still returns the nested
  // revision.
  if (!driver.dry_run) {
    auto serialize_state_awaitable = state::serialize_state(*staged);
    auto serialized = co_await std::move(serialize_state_awaitable);
    if (!serialized) co_return failed(std::move(serialized), "Failed to serialize parent state");
    auto anchored = co_await anchor::store_staged_anchor(*context, *serialized);
    if (!anchored) co_return failed(std::move(anchored), "Failed to store staged anchor");
  }
  co_return nested_revision;
}

}  // namespace kestrine::revision::commit::detail
