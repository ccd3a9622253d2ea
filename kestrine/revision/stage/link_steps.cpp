/*
 * Carries stage work across link nodes, from the repository that holds a link into the one it
 * leads to. enter_link makes a single crossing; enter_linked_parent and stage_linked_deletion get
 * the hops of a path from check_link_nesting and cross them in turn, each hop read in the state
 * the one before it led to. Linked states are shared through the ChangedRepositories handle, so
 * steps that pass the same handle work on the same linked state. enter_linked_node builds on
 * enter_linked_parent and looks up the last name in the folder it reached.
 */
#include "kestrine/revision/stage/link_steps.h"

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/stage/stage_errors.h"

namespace kestrine::revision::stage::detail {

using base::LogLevel;

// Opens the linked context, then takes the state from `changed` or reads the one at the record's
// hash. `changed` may be null: the state is then read afresh and registered nowhere. Callers go on
// at `record.child`, which is a node index in the returned state, not in the holder's.
boost::asio::awaitable<StageResult<LinkedLevel>> enter_link(ChangedHandle changed, ContextHandle holder,
                                                            node::Node record, std::uint32_t link_node) {
  const base::AddressContext linked_id = record.address.context;
  base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Transition into link with ID {} at revision {}",
                     base::fmt_context(linked_id), base::fmt_hash(record.address.hash));
  auto repository = holder->repository();
  if (!repository) co_return std::unexpected(internal("repository context has no repository"));
  auto deriving = repository->context(linked_id);
  auto linked = co_await std::move(deriving);
  if (!linked) co_return context_of<LinkedLevel>(std::unexpected(std::move(linked.error())),
                                                 "Failed to deserialize revision state");
  StateHandle state;
  // A registered state wins over the pinned one: it may carry marks staged earlier in the run,
  // which a fresh read of the hash would not show.
  if (changed) {
    if (auto present = changed->find(linked_id)) state = present->state;
  }
  if (!state) {
    auto reading = state::read_state_data(**linked, record.address.hash);
    auto read = co_await std::move(reading);
    if (!read) {
      co_return context_of<LinkedLevel>(std::unexpected(std::move(read.error())), "Failed to deserialize revision state");
    }
    state = std::move(*read);
  }
  // The reads above suspend, so another coroutine may have registered the same repository since
  // the find. find_or_add looks again under its lock and hands back the entry that came first; its
  // state replaces the one read here, so both coroutines write to the same state. A new entry
  // starts as unchanged, since crossing a link stages nothing by itself.
  if (changed) {
    state = changed->find_or_add(ChangedRepositories::Entry{state, linked_id, holder->id(), link_node, false}).state;
  }
  co_return LinkedLevel{std::move(*linked), std::move(state)};
}

boost::asio::awaitable<StageResult<LinkedParent>> enter_linked_parent(ChangedHandle changed, ContextHandle holder,
                                                                      StateHandle state, paths::RepoPath path) {
  // The walk never enters the path's last component: it ends in the
  // repository that holds the parent, its inner path the rest of the path.
  auto walking = links::check_link_nesting(holder, state, state, 0, std::string(), path, base::AddressContext{});
  auto walk = co_await std::move(walking);
  if (!walk) co_return context_of<LinkedParent>(std::unexpected(std::move(walk.error())), "Failed to resolve link chain");
  ContextHandle context = std::move(holder);
  std::uint32_t start = 0;
  // `hop.node` is an index in the state of its own level, so context and state must move on before
  // the next hop is read. With no hops the holder, its state and node 0 stand.
  for (const links::LinkHop& hop : walk->hops) {
    auto record = co_await state::get_node(*state, hop.node);
    if (!record) co_return context_of<LinkedParent>(std::unexpected(std::move(record.error())), "Failed to resolve link chain");
    auto entering = enter_link(changed, context, *record, hop.node);
    auto entered = co_await std::move(entering);
    if (!entered) co_return std::unexpected(std::move(entered.error()));
    context = std::move(entered->context);
    state = std::move(entered->state);
    start = record->child;
  }
  const paths::RepoPath inner = paths::path_from_str(walk->inner_path);
  const paths::RepoPath inner_parent = paths::path_parent(inner);
  std::uint32_t parent = start;
  // An inner path of one name has no folder part, so the parent is the starting node itself. For
  // the inner path `a/b/c.txt` the folder `a/b` is looked up from that node.
  if (!inner_parent.empty()) {
    auto looking = state::lookup_node(*state, start, inner_parent);
    auto found = co_await std::move(looking);
    if (!found || !node::is_real_node(*found)) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{
          fmt::format("{} (its folder {} is not in the linked repository)", path.text(),
                      paths::path_parent(path).text())}));
    }
    parent = *found;
  }
  co_return LinkedParent{std::move(context), std::move(state), parent};
}

// `path` is relative to the request's prefix and is resolved from `root_node`; `full` serves the
// messages, the events and the paths built for the children.
boost::asio::awaitable<StageResult<NodeRef>> stage_linked_deletion(const StagePathRequest& r, paths::RepoPath full,
                                                                   paths::RepoPath path) {
  auto walking = links::check_link_nesting(r.context, r.state, r.state, r.root_node, std::string(r.prefix.text()),
                                           path, base::AddressContext{});
  auto walk = co_await std::move(walking);
  if (!walk) co_return context_of<NodeRef>(std::unexpected(std::move(walk.error())), "Failed to resolve link chain");
  // Each link's entry takes the state the link leads into; one the run
  // already works on is kept.
  ContextHandle context = r.context;
  StateHandle state = r.state;
  std::uint32_t start = r.root_node;
  for (std::size_t i = 0; i < walk->hops.size(); ++i) {
    const links::LinkHop& hop = walk->hops[i];
    auto record = co_await state::get_node(*state, hop.node);
    if (!record) co_return context_of<NodeRef>(std::unexpected(std::move(record.error())), "Failed to resolve link chain");
    auto entering = enter_link(r.changed, context, *record, hop.node);
    auto entered = co_await std::move(entering);
    if (!entered) co_return std::unexpected(std::move(entered.error()));
    context = std::move(entered->context);
    state = std::move(entered->state);
    start = record->child;
  }
  paths::RepoPath inner = paths::path_from_str(walk->inner_path);
  auto looking = state::lookup_node(*state, start, inner);
  auto found = co_await std::move(looking);
  if (!found || !node::is_real_node(*found)) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{
        fmt::format("{} (neither in the working tree nor in the linked repository)", full.text())}));
  }
  base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Path {} exist in repository, stage deletion", full.text());
  auto deleting = mark_node_deleted(context, state, full, *found, r.options.node_flags, r.counters, r.changed);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // mark_node_deleted marks the entry for nodes it newly stages; this also covers a node that was
  // already staged as deleted.
  if (r.changed) r.changed->mark_changed(context->id());
  co_return zero_node_ref();
}

}  // namespace kestrine::revision::stage::detail

namespace kestrine::revision::stage {

boost::asio::awaitable<StageResult<LinkedNode>> enter_linked_node(ChangedHandle changed, ContextHandle holder,
                                                                  StateHandle state, paths::RepoPath path) {
  // Id and name are taken first because holder and path are moved into the coroutine below.
  const base::AddressContext holder_id = holder->id();
  const std::string name(paths::path_file_name(path));
  auto crossing = detail::enter_linked_parent(std::move(changed), std::move(holder), std::move(state), std::move(path));
  auto crossed = co_await std::move(crossing);
  if (!crossed) co_return std::unexpected(std::move(crossed.error()));
  auto finding = state::find_child_by_hash(*crossed->state, crossed->parent, fsutil::folded_name_hash(name));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const bool across = crossed->context->id() != holder_id;
  co_return LinkedNode{std::move(crossed->context), std::move(crossed->state), *found, across};
}

}  // namespace kestrine::revision::stage
