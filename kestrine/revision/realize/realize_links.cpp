/*
 * Brings link nodes, whose address names another repository and a pinned state of it, into the
 * working folder and the staged state. One group of functions works on files: it derives the
 * linked repository's context from the holding one and hands the tree work to the clone or
 * link-sync code. A second group keeps the link registry in step with staged link nodes. The rest
 * stages changes that lie below a link, through the run's table of changed repositories. The
 * deletion and move functions mark a repository there once its state is altered, and
 * carry_staged_links must run after them, as it hands the collected states on for re-pinning.
 */
#include "kestrine/revision/realize/realize_links.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/clone/clone.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/realize/realize_detail.h"
#include "kestrine/revision/stage/link_steps.h"
#include "kestrine/storage/remote_connection.h"

namespace kestrine::revision::realize {

using base::LogLevel;
using detail::context_of;
using detail::internal;

namespace {

// Shared by the steps that reach the linked repository, from a missing owner to a refused access,
// so callers see one message whichever of them failed.
constexpr std::string_view CONNECT_FAILED = "Failed to connect to link remote";

// Turns a failed result of any value type into this component's error. The result must hold an
// error, since its error is read without a test. The location recorded is the one in this helper,
// so the converted inner error is what tells the failing step.
template <class T, class E>
RealizeResult<void> connect_failure(std::expected<T, E>&& result) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(std::source_location::current(), CONNECT_FAILED)));
}

}  // namespace

// Only the linked repository's context is derived here; comparing the two trees and changing the
// files is left to sync_link_working_files. The context comes from the new link's address alone,
// so both nodes must name the same repository and differ in their pins.
boost::asio::awaitable<RealizeResult<void>> move_link_files(std::shared_ptr<repository::RepositoryContext> context,
                                                            node::Node old_link, node::Node new_link,
                                                            paths::RepoPath path, state::RevisionStateHandle shown) {
  if (!shown) co_return std::unexpected(internal(fmt::format("No state shows the link at {}", path.text())));
  const base::AddressContext linked_id = new_link.address.context;
  // The local pointer keeps the holding repository alive while the coroutine is suspended in the
  // derivation below.
  std::shared_ptr<repository::Repository> owner = context->repository();
  if (!owner) co_return std::unexpected(internal(std::string(CONNECT_FAILED)));
  auto deriving = owner->context(linked_id);
  auto linked = co_await std::move(deriving);
  if (!linked) co_return connect_failure(std::move(linked));
  base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Move link {} at {} from {} to {}",
                     base::fmt_context(linked_id), path.text(), base::fmt_hash(old_link.address.hash),
                     base::fmt_hash(new_link.address.hash));
  links::LinkSubtreeMove move;
  move.link_path = path;
  move.link_node = old_link;
  move.old_pin = old_link.address.hash;
  move.new_pin = new_link.address.hash;
  // From here on `context` and, one line later, `shown` are given away; nothing after these lines
  // may use them.
  move.holding = std::move(context);
  move.holding_staged = std::move(shown);
  move.linked = std::move(*linked);
  auto moving = links::sync_link_working_files(std::move(move));
  auto moved = co_await std::move(moving);
  if (!moved) co_return context_of<void>(std::unexpected(std::move(moved.error())), "Failed to sync link");
  co_return RealizeResult<void>{};
}

// The chain checks come first because they need neither disk nor remote. Connection, pinned state
// and target path follow, and clone_revision comes last, so a failure in an earlier step returns
// before the linked tree is written.
boost::asio::awaitable<RealizeResult<void>> sync_added_link(std::shared_ptr<repository::RepositoryContext> context,
                                                            node::Node link, paths::RepoPath path,
                                                            fs::ProviderHandle provider,
                                                            std::vector<base::AddressContext> chain) {
  const base::AddressContext linked_id = link.address.context;
  // Seeding an empty chain with the holding repository lets the search below also catch a
  // repository that links to itself: for A linking to A the chain becomes [A] and the link is
  // refused.
  if (chain.empty()) chain.push_back(context->id());
  if (std::find(chain.begin(), chain.end(), linked_id) != chain.end()) {
    co_return std::unexpected(internal("Cyclic link nesting detected"));
  }
  // The chain counts the holding repositories without the new one. With a limit of N, a chain of N
  // entries passes and one of N + 1 is refused.
  if (chain.size() > clone::MAX_CLONE_LINK_HOPS) co_return std::unexpected(internal("Maximum link nesting depth exceeded"));
  // 1. The linked repository, derived from the holding one.
  std::shared_ptr<repository::Repository> owner = context->repository();
  if (!owner) co_return std::unexpected(internal(std::string(CONNECT_FAILED)));
  auto deriving = owner->context(linked_id);
  auto linked = co_await std::move(deriving);
  if (!linked) co_return connect_failure(std::move(linked));
  // 2, 3. Its remote, and a session for it.
  auto connecting = repository::connection(**linked);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return connect_failure(std::move(connection));
  // Access is settled before the pinned state is read, so an unreachable or refusing remote ends
  // the call here.
  auto granting = (*connection)->ensure_repository_access(linked_id);
  auto granted = co_await std::move(granting);
  if (!granted) co_return connect_failure(std::move(granted));
  // 4. The pinned state.
  auto reading = state::read_state_data(**linked, link.address.hash);
  auto pinned = co_await std::move(reading);
  if (!pinned) {
    co_return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
        std::move(pinned.error()),
        error_set::Location::with_context(std::source_location::current(),
                                          fmt::format("Failed to deserialize state {}", base::fmt_hash(link.address.hash)))));
  }
  // The link's folder: a link planted at it or above it would carry the
  // linked tree out of the working copy.
  auto checking = provider->checked_os_path(path, true);
  // Only success matters here: the resolved path is dropped, and the clone gets the provider and
  // the repository path instead.
  auto checked = co_await std::move(checking);
  if (!checked) co_return context_of<void>(std::unexpected(std::move(checked.error())), "Failed to sync link");
  // 5, 6. The tree below the source node, written into the folder.
  base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Sync link {} at {}", base::fmt_context(linked_id), path.text());
  clone::CloneRequest request;
  request.repository = *linked;
  request.state = std::move(*pinned);
  request.provider = provider;
  request.target = path;
  // The link node's `child` field names the source node inside the pinned state, so a link can
  // show a part of the linked tree.
  request.node = link.child;
  request.link_chain = std::move(chain);
  // The linked repository becomes the innermost holder for links met during the clone. A chain of
  // [A] with a link to B is passed on as [A, B], which keeps the order outermost first. The push
  // goes to the request because `chain` was moved from on the line before.
  request.link_chain.push_back(linked_id);
  auto cloning = clone::clone_revision(std::move(request));
  auto cloned = co_await std::move(cloning);
  if (!cloned) co_return context_of<void>(std::unexpected(std::move(cloned.error())), "Failed to sync link");
  co_return RealizeResult<void>{};
}

// Looks for an existing entry, takes branch and flags from the incoming state, checks the pin
// against the whole registry, and only then writes. A refused link therefore leaves the registry
// as it was.
boost::asio::awaitable<RealizeResult<void>> register_staged_link(stage::StateHandle staged,
                                                                 const stream::NodeChange& change,
                                                                 node::Node staged_node, std::uint32_t node) {
  // A node that is no link, or an id that is no real node, is a success with nothing done, so
  // callers need not sort out links first.
  if ((staged_node.flags & node::flags::Link) == 0 || !node::is_real_node(node)) co_return RealizeResult<void>{};
  // A null handle also ends in the error below, since casting a null pointer yields null.
  auto* staged_state = dynamic_cast<state::RevisionState*>(staged.get());
  if (!staged_state) co_return std::unexpected(internal("staged state is not a revision state"));
  const base::AddressContext link = staged_node.address.context;
  const base::Hash pin = staged_node.address.hash;
  const paths::RepoPath& path = change.to.mapping.path;
  const std::string context_text =
      fmt::format("Failed to add link {} at {} to the link registry", base::fmt_context(link), path.text());
  // 1. Already registered.
  auto present = co_await state::find_link_entry(*staged_state, link, node);
  // The key is repository and node together. With repository B registered at node 5, staging B at
  // node 9 does not stop here and goes on to the pin check.
  if (present && *present) co_return RealizeResult<void>{};
  // 2. Branch and flags from the incoming side.
  state::LinkEntry entry;
  entry.id = link;
  entry.signature = pin;
  entry.local_node = node;
  // Stands for both an incoming side that is no revision state and one without an entry; a failed
  // lookup replaces it with its own error text for the warning.
  std::string missing = "no entry";
  bool found_incoming = false;
  if (auto* incoming = dynamic_cast<state::RevisionState*>(change.to.mapping.state.get())) {
    // Node ids belong to one state, so the incoming entry is sought by the incoming id while the
    // new entry carries the staged one. If the link is node 12 there and node 7 here, the lookup
    // uses 12 and `local_node` is 7.
    auto theirs = co_await state::find_link_entry(*incoming, link, change.to.mapping.node);
    if (theirs && *theirs) {
      entry.branch = (*theirs)->branch;
      entry.link_value = (*theirs)->link_value;
      found_incoming = true;
    } else if (!theirs) {
      missing = theirs.error().display();
    }
  }
  // Not an error: the entry keeps the default branch and flags it was built with, and registration
  // goes on.
  if (!found_incoming) {
    base::kestrine_log(LogLevel::Warn, REALIZE_LOG_TARGET,
                       "Incoming state has no link registry entry for link {} at {}: {}. Tracking the parent branch",
                       base::fmt_context(link), path.text(), missing);
  }
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET,
                     "Adding link {} at {} to the link registry, node {} revision {} branch {}",
                     base::fmt_context(link), path.text(), node, base::fmt_hash(pin), base::fmt_context(entry.branch));
  // 4. The one-pin rule over the staged registry.
  auto listing = staged_state->link_list(true);
  auto list = co_await std::move(listing);
  if (!list) co_return context_of<void>(std::unexpected(std::move(list.error())), context_text);
  for (const state::LinkEntry& other : *list) {
    // Several links to one repository are fine while they share a pin. With B at pin p1
    // registered, another B at p1 passes, B at p2 is refused, and a different repository at p2
    // does not matter.
    if (other.id == link && other.signature != pin) {
      co_return context_of<void>(std::unexpected(internal("Link divergence")), context_text);
    }
  }
  auto adding = state::upsert_link_entry(*staged_state, entry);
  auto added = co_await std::move(adding);
  if (!added) co_return context_of<void>(std::unexpected(std::move(added.error())), context_text);
  co_return RealizeResult<void>{};
}

boost::asio::awaitable<RealizeResult<void>> remove_registered_link(stage::StateHandle staged, base::AddressContext link,
                                                                   std::uint32_t node) {
  auto* staged_state = dynamic_cast<state::RevisionState*>(staged.get());
  // Unlike registration, a staged state of another kind is no error here: it is treated as having
  // no entry to remove.
  if (!staged_state) co_return RealizeResult<void>{};
  auto removing = state::remove_link_entry(*staged_state, link, node);
  auto removed = co_await std::move(removing);
  if (!removed) {
    // This return comes before mark_modified, so a removal that found nothing does not mark the
    // state as changed.
    if (removed.error().holds<error_set::LinkNotFound>()) co_return RealizeResult<void>{};
    co_return context_of<void>(std::unexpected(std::move(removed.error())), "Failed to remove link from the link registry");
  }
  staged_state->mark_modified();
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Removed link {} node {} from the link registry",
                     base::fmt_context(link), node);
  co_return RealizeResult<void>{};
}

// ---------------------------------------------------------------------------
// Changes below a link.

bool lies_below_link(const RealizeSettings& settings, const stream::NodeChangeState& side) {
  // Compares repository ids, not paths. A side without a repository, or settings without a
  // context, counts as not below a link.
  return side.mapping.repository && settings.context && side.mapping.repository->id() != settings.context->id();
}

// Works in two passes: the first only looks, to find out whether `path` is itself a link node, and
// the second stages the folder.
boost::asio::awaitable<RealizeResult<void>> stage_parent_across_links(const RealizeSettings& settings, node::Node folder,
                                                                      paths::RepoPath path) {
  auto walking = links::check_link_nesting(settings.context, settings.staged, settings.staged, 0, std::string(), path,
                                           base::AddressContext{});
  auto walk = co_await std::move(walking);
  if (!walk) co_return context_of<void>(std::unexpected(std::move(walk.error())), "Failed to stage change");
  const paths::RepoPath inner = paths::path_from_str(walk->inner_path);
  // The walk gives the state it reached, the node to start from and the rest of the path inside
  // that state, so the lookup must use these three together and not the full path.
  auto looking = state::lookup_node(*walk->walked_state, walk->start_node, inner);
  auto found = co_await std::move(looking);
  // A lookup that fails or finds nothing is not reported: the folder may simply not be staged yet,
  // and the staging below takes over.
  if (found && node::is_real_node(*found)) {
    auto record = co_await state::get_node(*walk->walked_state, *found);
    if (!record) co_return context_of<void>(std::unexpected(std::move(record.error())), "Failed to stage change");
    // Staging `folder` over a link node would replace the link by a plain folder, so it is left
    // alone.
    if ((record->flags & node::flags::Link) != 0) co_return RealizeResult<void>{};
  }
  auto staging = stage::stage_path_from_node(folder, path, settings.context, settings.staged,
                                             std::make_shared<stage::StageCounters>(), settings.changed, 0);
  auto staged = co_await std::move(staging);
  if (!staged) co_return context_of<void>(std::unexpected(std::move(staged.error())), "Failed to stage change");
  co_return RealizeResult<void>{};
}

boost::asio::awaitable<RealizeResult<void>> stage_deletion_across_links(const RealizeSettings& settings,
                                                                        paths::RepoPath path, std::uint16_t flags,
                                                                        bool is_link, base::AddressContext link) {
  // Without the table there is no linked state to record the deletion in, so the call is refused
  // with the path rather than passed over.
  if (!settings.changed) co_return std::unexpected(LibraryErrorKind::make(error_set::NotSupported{std::string(path.text())}));
  auto entering = stage::enter_linked_node(settings.changed, settings.context, settings.staged, path);
  auto entered = co_await std::move(entering);
  if (!entered) {
    if (entered.error().holds<error_set::NodeNotFound>()) co_return RealizeResult<void>{};
    co_return context_of<void>(std::unexpected(std::move(entered.error())), "Failed to stage change");
  }
  auto deleting = stage::mark_node_deleted(entered->context, entered->state, path, entered->node, flags,
                                           std::make_shared<stage::StageCounters>(), settings.changed);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return context_of<void>(std::move(deleted), "Failed to stage change");
  // Marked only after the deletion succeeded, and under the id of the repository that was entered,
  // which need not be the run's own.
  settings.changed->mark_changed(entered->context->id());
  if (is_link) {
    // The entry is removed from the state that held the deleted node, not from the run's staged
    // state, because the node id has meaning only there.
    auto unregistering = remove_registered_link(entered->state, link, entered->node);
    auto unregistered = co_await std::move(unregistering);
    if (!unregistered) co_return unregistered;
  }
  co_return RealizeResult<void>{};
}

// False hands the move back to the caller and is given only before relink_node runs; once
// relinking starts, the outcome is true or an error.
boost::asio::awaitable<RealizeResult<bool>> stage_move_within_link(const RealizeSettings& settings,
                                                                   paths::RepoPath from, paths::RepoPath to) {
  if (!settings.changed || !settings.staged || !settings.context) co_return false;
  auto entering = stage::enter_linked_node(settings.changed, settings.context, settings.staged, from);
  auto source = co_await std::move(entering);
  if (!source) {
    if (source.error().holds<error_set::NodeNotFound>()) co_return false;
    co_return context_of<bool>(std::unexpected(std::move(source.error())), "Failed to stage change");
  }
  // Without a crossed link the source lies in the run's own repository, which this function does
  // not handle.
  if (!source->crossed || !node::is_real_node(source->node)) co_return false;
  auto entering_parent = stage::detail::enter_linked_parent(settings.changed, settings.context, settings.staged, to);
  auto destination = co_await std::move(entering_parent);
  // A destination folder that is not staged yet is made by the addition.
  if (!destination) co_return false;
  // Equal repository ids are not enough. Relinking moves a node id under a parent id, and both
  // must belong to the same state object.
  if (destination->context->id() != source->context->id() || destination->state.get() != source->state.get()) {
    co_return false;
  }
  // Parent and name change in one step: moving lib/a.txt to lib/sub/b.txt puts the same node under
  // sub with the name b.txt.
  auto relinking = relink_node(source->state, source->node, destination->parent, paths::path_file_name(to),
                               settings.mark_merged);
  auto relinked = co_await std::move(relinking);
  if (!relinked) co_return std::unexpected(std::move(relinked.error()));
  settings.changed->mark_changed(source->context->id());
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Staged move of {} to {} inside linked repository {}",
                     from.text(), to.text(), base::fmt_context(source->context->id()));
  co_return true;
}

stage::StateHandle holder_of(const RealizeSettings& settings, const base::AddressContext& repository) {
  if (!settings.context || repository == settings.context->id() || !settings.changed) return settings.staged;
  auto entry = settings.changed->find(repository);
  // A repository missing from the table falls back to the staged state, as do a missing context
  // and a missing table, so callers cannot tell from the handle that the lookup found nothing.
  return entry ? entry->state : settings.staged;
}

boost::asio::awaitable<RealizeResult<void>> carry_staged_links(const RealizeSettings& settings) {
  if (!settings.changed || !settings.staged) co_return RealizeResult<void>{};
  std::vector<links::StagedLinkItem> items;
  for (const stage::ChangedRepositories::Entry& entry : settings.changed->entries()) {
    // Unchanged entries are passed on as well, each with its `changed` flag, holder and link node,
    // so the update gets the full nesting and not just the altered states.
    items.push_back(links::StagedLinkItem{entry.state, entry.linked, entry.holder, entry.link_node, entry.changed});
  }
  if (items.empty()) co_return RealizeResult<void>{};
  auto pinning = links::update_staged_links(settings.context, settings.staged, nullptr, std::move(items));
  auto pinned = co_await std::move(pinning);
  if (!pinned) co_return context_of<void>(std::move(pinned), "Failed to update link");
  co_return RealizeResult<void>{};
}

}  // namespace kestrine::revision::realize
