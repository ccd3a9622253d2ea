// A staged state's dirty marks carried onto a new base state by path.
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/dirty/dirty.h"

namespace kestrine::revision::dirty {

// Moves the working copy's staged anchor over to a new current revision. The old staged state is
// walked for its dirty paths, the same paths are marked on a second read of the new base, and the
// address that results becomes the new anchor. An empty optional means there is nothing to carry,
// as distinct from an error. Detaching must come before reattaching: the first clears the anchor
// and hands over the old address, and the second works from that address. rebase_staged_anchor
// runs the two in a row.
boost::asio::awaitable<DirtyResult<std::optional<base::Hash>>> rebase_staged_state(
    base::Hash staged, base::Hash base, std::shared_ptr<repository::RepositoryContext> context) {
  using Result = DirtyResult<std::optional<base::Hash>>;
  auto old_state = co_await state::read_state_data(*context, staged);
  if (!old_state) co_return std::unexpected(std::move(old_state.error()));
  // Asks at node 0, where the walk below also starts, so a state without marks ends here before
  // any path is collected.
  auto dirty_child = co_await state::has_dirty_child(**old_state, 0);
  if (!dirty_child) co_return std::unexpected(std::move(dirty_child.error()));
  if (!*dirty_child) co_return std::optional<base::Hash>();
  std::vector<paths::RepoPath> paths;
  {
    paths::RepoPathBuf buffers = paths::new_path_buffers();
    // The walk takes over the old state's handle, so `old_state` must not be read after this. It
    // fills `paths`, which is declared outside the block because it is needed once the buffers are
    // gone.
    auto collect_dirty_paths_awaitable = state::collect_dirty_paths(buffers, std::move(*old_state), *context, paths, 0);
    auto walked = co_await std::move(collect_dirty_paths_awaitable);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
  }
  if (paths.empty()) co_return std::optional<base::Hash>();
  // The marks go into a state of their own; the base is read as it is stored.
  auto base_state = co_await state::read_state_data(*context, base);
  if (!base_state) co_return std::unexpected(std::move(base_state.error()));
  auto marked_state = co_await state::read_state_data(*context, base);
  if (!marked_state) co_return std::unexpected(std::move(marked_state.error()));
  auto mark = mark_dirty_paths_in_state(paths, context, *base_state, *marked_state);
  auto marked = co_await std::move(mark);
  if (!marked) {
    co_return error_set::with_context<LibraryErrorKind>(Result(std::unexpected(std::move(marked.error()))),
                                                         "Failed to apply dirty paths during staged rebase");
  }
  // Getting the base's own address back means the marking changed nothing, so there is no separate
  // staged state to anchor.
  if (*marked == base) co_return std::optional<base::Hash>();
  co_return std::optional<base::Hash>(*marked);
}

boost::asio::awaitable<DirtyResult<std::optional<base::Hash>>> detach_staged_anchor(
    std::shared_ptr<repository::RepositoryContext> context, base::Hash new_current) {
  auto loaded = co_await anchor::load_staged_anchor(*context);
  // An anchor that already names `new_current` stays in place: with both at address A nothing is
  // cleared and the caller gets none, which makes the reattach a no-op.
  if (!loaded || !*loaded || **loaded == new_current) co_return std::optional<base::Hash>();
  const base::Hash old_staged = **loaded;
  auto clearing = anchor::clear_staged_anchor(*context);
  auto cleared = co_await std::move(clearing);
  DirtyResult<void> clear = error_set::with_context<LibraryErrorKind>(std::move(cleared), "Failed to clear staged anchor");
  if (!clear) co_return std::unexpected(std::move(clear.error()));
  // Written is not durable: the clearing reaches the disk before whatever
  // names the new revision is written.
  auto flushing = repository::flush_stores(*context);
  auto flushed = co_await std::move(flushing);
  DirtyResult<void> flush = error_set::with_context<LibraryErrorKind>(std::move(flushed), "Failed to clear staged anchor");
  if (!flush) co_return std::unexpected(std::move(flush.error()));
  co_return std::optional<base::Hash>(old_staged);
}

// Does nothing without a detached address. Otherwise it writes an anchor only when the rebase
// produced a state that differs from `new_current`; in the remaining case the anchor stays as the
// detach left it, cleared.
boost::asio::awaitable<DirtyResult<void>> reattach_staged_anchor(std::shared_ptr<repository::RepositoryContext> context,
                                                                 std::optional<base::Hash> detached,
                                                                 base::Hash new_current) {
  if (!detached) co_return DirtyResult<void>{};
  auto rebase_staged_state_awaitable = rebase_staged_state(*detached, new_current, context);
  auto rebased = co_await std::move(rebase_staged_state_awaitable);
  if (!rebased) co_return std::unexpected(std::move(rebased.error()));
  if (!*rebased) co_return DirtyResult<void>{};
  auto stored = co_await anchor::store_staged_anchor(*context, **rebased);
  co_return error_set::with_context<LibraryErrorKind>(std::move(stored), "Failed to serialize staged anchor");
}

boost::asio::awaitable<DirtyResult<void>> rebase_staged_anchor(std::shared_ptr<repository::RepositoryContext> context,
                                                               base::Hash new_current) {
  // The context is copied here and moved only into the second step, since both need it.
  auto detaching = detach_staged_anchor(context, new_current);
  auto detached = co_await std::move(detaching);
  if (!detached) co_return std::unexpected(std::move(detached.error()));
  auto reattaching = reattach_staged_anchor(std::move(context), *detached, new_current);
  co_return co_await std::move(reattaching);
}

}  // namespace kestrine::revision::dirty
