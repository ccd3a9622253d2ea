// The local size (bytes on disk below a working-copy path) and the filtered
// size (bytes the state holds below a node) of file info. Both walk on
// explicit queues: a folder chain of any depth costs queue entries, never
// stack frames. The local walk hands a subfolder to a task of its own only
// while one of the process-wide permits is free, and never follows a link.
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_ops/file_ops_detail.h"

namespace kestrine::revision::file_ops {

using detail::context_of;

namespace {

// Both sizes hand this one mode to match_path_rules, so the disk walk and the state walk judge
// paths on the same terms.
constexpr std::uint8_t RULE_MODE = 3;

// The repository's own folder at the root never counts.
bool is_repository_folder(const paths::RepoPath& path) {
  // The whole path is compared, not its last part: ".kestrine" is left out, while "sub/.kestrine"
  // is still counted.
  return path.text() == ".kestrine" || path.text() == ".quorvil";
}

// The default argument is evaluated where the call stands, so the traced error records the
// caller's line and not this helper's.
LibraryErrorKind internal_text(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

// The verdict is the one reached for the folder itself; its entries are matched starting from it.
struct FolderItem {
  paths::RepoPath path;
  filter::FilterVerdict verdict;
};

// Adds the sizes below the start folder to the shared total, which the tasks spawned for
// subfolders also add to. The result carries only success or an error; after an error the total
// may be partial and must not be used.
boost::asio::awaitable<stage::StageResult<void>> walk_folders(ContextHandle context, fs::ProviderHandle provider,
                                                              FolderItem start,
                                                              std::shared_ptr<std::atomic<std::uint64_t>> total) {
  std::deque<FolderItem> queue;
  queue.push_back(std::move(start));
  stage::RecursionTasks tasks;
  stage::StageResult<void> first;
  while (!queue.empty() && first) {
    FolderItem folder = std::move(queue.front());
    queue.pop_front();
    auto listing = co_await provider->open_dir_listing(folder.path);
    if (!listing) {
      const std::string message = fmt::format("Failed to list directory: {}", folder.path.text());
      stage::merge_first_error(first, std::unexpected(context_of(std::move(listing), message).error()));
      break;
    }
    while (true) {
      auto entry = co_await provider->next_dir_entry(*listing);
      // This break leaves only the entry loop. The error now held in first then ends the outer
      // loop, and the drain at the end still runs.
      if (!entry) {
        stage::merge_first_error(first, std::unexpected(context_of(std::move(entry), "Unusable directory entry").error()));
        break;
      }
      if (!*entry) break;
      const fs::DirEntry& item = **entry;
      if (fs::name_left_out_reason(item.name)) continue;
      paths::RepoPath child = paths::path_join_frozen(folder.path, item.name);
      if (is_repository_folder(child)) continue;
      const bool is_dir = item.info.kind == fs::FileKind::Directory;
      // Matching starts from the folder's verdict, and the child's own verdict travels on with it,
      // so rules met higher up keep their effect below.
      const filter::MatchResult matched = context->match_path_rules(folder.verdict, child, is_dir, RULE_MODE);
      if (matched.excluded()) continue;
      if (!is_dir) {
        // Relaxed order is enough because the additions publish no other data, and the sum is read
        // only after the tasks have been taken.
        total->fetch_add(item.info.size, std::memory_order_relaxed);
        continue;
      }
      // Trying instead of waiting keeps the walk moving when no permit is free. With 4 permits all
      // held, the next subfolder simply joins this walk's queue.
      auto permit = local_size_permits().try_acquire();
      if (permit) {
        tasks.spawn(walk_folders(context, provider, FolderItem{std::move(child), matched.verdict}, total),
                    std::move(*permit));
      } else {
        queue.push_back(FolderItem{std::move(child), matched.verdict});
      }
    }
    // Collects finished tasks without waiting, so a failure in a subfolder stops this walk before
    // its next queued folder.
    while (auto outcome = tasks.try_take()) {
      stage::merge_first_error(first, stage::joined_result(std::move(*outcome), "Internal task failure"));
    }
  }
  // Runs after an error too. On success, returning earlier would let the caller read a total that
  // tasks are still adding to.
  while (tasks.running() > 0) {
    stage::RecursionTasks::Outcome outcome = co_await tasks.take();
    stage::merge_first_error(first, stage::joined_result(std::move(outcome), "Internal task failure"));
  }
  co_return first;
}

}  // namespace

// Never destroyed: the runtime's workers may still wait on it until the runtime's stop at exit,
// which runs after the destructor of a static first made on one of them.
vellumo::common::async::Semaphore& local_size_permits() {
  // At least one permit exists even if the processor count is reported as 0.
  static auto* const permits = new vellumo::common::async::Semaphore(
      static_cast<std::size_t>(std::max<std::uint64_t>(1, base::processor_count())));
  return *permits;
}

boost::asio::awaitable<FileOpsResult<std::uint64_t>> local_size(ContextHandle context, fs::ProviderHandle provider,
                                                                paths::RepoPath path) {
  auto info = co_await provider->node_file_info(path);
  if (!info) co_return std::unexpected(std::move(info.error()));
  // A path that does not exist has size 0; it is not an error.
  if (info->kind == fs::FileKind::None || is_repository_folder(path)) co_return 0;
  const bool is_dir = info->kind == fs::FileKind::Directory;
  const filter::FilterVerdict start = context->filter_matches(path);
  // The start path is matched as well, so asking for an excluded file or folder gives 0. The empty
  // root path has no name to match and skips this.
  if (!path.empty() && context->match_path_rules(start, path, is_dir, RULE_MODE).excluded()) co_return 0;
  if (!is_dir) co_return info->size;
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  FolderItem first{path, start};
  auto walk_folders_awaitable = walk_folders(context, provider, std::move(first), total);
  auto walked = co_await std::move(walk_folders_awaitable);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return total->load();
}

boost::asio::awaitable<FileOpsResult<std::uint64_t>> filtered_size(ContextHandle context,
                                                                   state::RevisionStateHandle state,
                                                                   std::uint32_t node, paths::RepoPath path) {
  constexpr std::string_view INVALID_NODE = "Failed to calculate filtered size, encountered an invalid node";
  constexpr std::string_view INVALID_HIERARCHY = "Failed to calculate filtered size, invalid node hierarchy";
  // Here an item carries the verdict of the folder above and is matched when it leaves the queue,
  // whereas a FolderItem was already matched before being queued.
  struct Item {
    std::uint32_t id;
    node::Node record;
    paths::RepoPath path;
    filter::FilterVerdict parent_verdict;
  };
  auto root = co_await state::get_node(*state, node);
  if (!root) co_return std::unexpected(internal_text(std::string(INVALID_NODE)));
  auto limit = co_await state->node_slot_limit();
  if (!limit) co_return std::unexpected(context_of(std::move(limit), INVALID_NODE).error());
  std::uint64_t total = 0;
  // Counts every node taken from the queue, excluded ones too. With a limit of 8, the ninth node
  // ends the walk with an error.
  std::uint64_t visited = 0;
  std::deque<Item> queue;
  queue.push_back(Item{node, *root, path, context->filter_matches(path)});
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    // A state whose child chains reach more nodes than it has slots loops.
    if (++visited > *limit) co_return std::unexpected(internal_text(std::string(INVALID_HIERARCHY)));
    const bool is_file = (item.record.flags & node::flags::File) != 0;
    // A node flagged Link but not File is neither: it adds no size of its own, yet its child list
    // is still read.
    const bool is_dir = (item.record.flags & (node::flags::File | node::flags::Link)) == 0;
    filter::FilterVerdict verdict = item.parent_verdict;
    if (!item.path.empty()) {
      const filter::MatchResult matched = context->match_path_rules(item.parent_verdict, item.path, is_dir, RULE_MODE);
      // Skipping before the children are listed leaves out the whole subtree.
      if (matched.excluded()) continue;
      verdict = matched.verdict;
    }
    if (is_file) {
      total += item.record.size;
      continue;
    }
    auto children = co_await state::list_child_ids(*state, item.id);
    if (!children) co_return std::unexpected(context_of(std::move(children), INVALID_HIERARCHY).error());
    for (std::uint32_t child : *children) {
      auto record = co_await state::get_node(*state, child);
      if (!record) co_return std::unexpected(internal_text(std::string(INVALID_NODE)));
      // Each listed child must name this node as its parent. A mismatch fails the whole
      // calculation, and no partial sum is returned.
      if (record->parent != item.id) co_return std::unexpected(internal_text(std::string(INVALID_HIERARCHY)));
      auto name = co_await state::node_name_by_id(*state, child);
      if (!name) co_return std::unexpected(context_of(std::move(name), INVALID_NODE).error());
      queue.push_back(Item{child, *record, paths::path_join_frozen(item.path, *name), verdict});
    }
  }
  co_return total;
}

}  // namespace kestrine::revision::file_ops
