/*
 * Turns a change below a link into one mark on the link's own node in the staged state. Each path
 * is walked from node 0 for links, and the set of nodes already handled lasts as long as the
 * object, so one instance has to serve a whole pass.
 */
#include "kestrine/revision/dirty/dirty_links.h"

#include <string>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/links/resolve.h"

namespace kestrine::revision::dirty::detail {

namespace {

// The default `site` is evaluated where this helper is called, so an error carries the caller's
// location.
template <class T>
DirtyResult<T> context_of(DirtyResult<T> result, std::string_view message,
                          std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

}  // namespace

LinkedDirtyMarks::LinkedDirtyMarks(std::shared_ptr<repository::RepositoryContext> root,
                                   std::shared_ptr<DirtyContext> dirty)
    : root_(std::move(root)), dirty_(std::move(dirty)) {}

boost::asio::awaitable<DirtyResult<bool>> LinkedDirtyMarks::mark_if_linked(const paths::RepoPath& path) {
  // The walk never enters the last component: a link at the path itself is
  // a node of the holding tree, marked as one.
  auto walking = links::check_link_nesting(root_, dirty_->staged, dirty_->base, 0, std::string(), path,
                                           base::AddressContext{});
  // With nested links, only the first hop's node belongs to the holding tree; a later hop's index
  // would mark an unrelated node in `staged`.
  auto walk = co_await std::move(walking);
  if (!walk) co_return context_of<bool>(std::unexpected(std::move(walk.error())), "Failed to resolve link chain");
  if (walk->hops.empty()) co_return false;
  const std::uint32_t link_node = walk->hops.front().node;
  if (!marked_.insert(link_node).second) co_return true;
  auto marking = state::mark_dirty_upward(*dirty_->staged, link_node, node::flags::DirtyModify, true);
  auto marked = co_await std::move(marking);
  if (!marked) co_return context_of<bool>(std::unexpected(std::move(marked.error())), "Failed to mark node as dirty");
  dirty_->counts->modified.fetch_add(1, std::memory_order_relaxed);
  // Two paths below link node 7 log and count once: the second finds 7 in `marked_` and returns
  // true earlier.
  base::kestrine_log(base::LogLevel::Debug, DIRTY_LOG_TARGET, "Path {} lies below the link at node {}: link marked",
                     path.text(), link_node);
  co_return true;
}

}  // namespace kestrine::revision::dirty::detail
