#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/stage/link_steps.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/stage/stage_errors.h"

namespace kestrine::revision::stage {

using base::LogLevel;
namespace stdfs = std::filesystem;

vellumo::common::async::Semaphore& directory_task_permits() {
  static vellumo::common::async::Semaphore permits(static_cast<std::size_t>(std::max<std::uint64_t>(1, base::processor_count())));
  return permits;
}

namespace {

using detail::context_of;
using detail::internal;

// Leaves out of the folder's staging what a revision cannot keep, each entry
// with a warning that names it: a name that is not text or holds a backslash
// or a control byte, and, of names that differ only in letter case, all but
// one (the spelling of the folder's node, else the first in byte order), so
// that two files are never merged into one node. The node of a name left out
// for its bytes stays as it is: nothing on disk says that it is gone.
boost::asio::awaitable<StageResult<void>> leave_out_unkeepable_entries(const StageDirectoryRequest& r,
                                                                      std::vector<fs::DirEntry>& entries,
                                                                      ChildrenIndex& index) {
  std::vector<std::uint64_t> kept_nodes;
  std::erase_if(entries, [&](const fs::DirEntry& entry) {
    auto reason = fs::name_left_out_reason(entry.name);
    if (!reason) return false;
    fs::warn_path_left_out(STAGE_LOG_TARGET, paths::join_texts_with_slash(r.path.text(), entry.name), *reason);
    kept_nodes.push_back(entry.name_hash);
    return true;
  });
  for (std::uint64_t hash : kept_nodes) {
    while (take_indexed_child(index, hash)) {
    }
  }

  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].name_hash != entries[b].name_hash) return entries[a].name_hash < entries[b].name_hash;
    return entries[a].name < entries[b].name;
  });
  std::vector<bool> left_out(entries.size(), false);
  bool any = false;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && entries[order[end]].name_hash == entries[order[start]].name_hash) ++end;
    if (end - start > 1) {
      std::size_t kept = order[start];
      if (auto node = peek_indexed_child(index, entries[kept].name_hash)) {
        auto stored = co_await state::node_name_by_id(*r.state, *node);
        if (!stored) {
          co_return context_of<void>(std::unexpected(std::move(stored.error())), "Failed to resolve node name");
        }
        for (std::size_t i = start; i < end; ++i) {
          if (entries[order[i]].name == *stored) kept = order[i];
        }
      }
      const std::string kept_path = paths::join_texts_with_slash(r.path.text(), entries[kept].name);
      for (std::size_t i = start; i < end; ++i) {
        if (order[i] == kept) continue;
        left_out[order[i]] = true;
        any = true;
        fs::warn_path_left_out(STAGE_LOG_TARGET, paths::join_texts_with_slash(r.path.text(), entries[order[i]].name),
                               fmt::format("its name differs only in letter case from {}", kept_path));
      }
    }
    start = end;
  }
  if (any) {
    std::size_t at = 0;
    std::erase_if(entries, [&](const fs::DirEntry&) { return left_out[at++]; });
  }
  co_return StageResult<void>{};
}

boost::asio::awaitable<bool> is_nested_repository(const fs::FilesystemProvider& provider, const stdfs::path& folder,
                                                  std::string_view name) {
  const stdfs::path marker = folder / stdfs::path(std::string(name)) / ".kestrine";
  if (provider.folds_file_steps()) {
    // One look-up the kernel mostly answers from its caches: cheaper here
    // than handed to the I/O pool and back, once per folder of the walk.
    struct stat facts {};
    co_return ::lstat(marker.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
  }
  auto info = co_await provider.calls().symlink_metadata(marker);
  co_return info && info->is_dir();
}

boost::asio::awaitable<StageResult<void>> stage_subdirectory(StageDirectoryRequest parent, StagedEntry entry) {
  const std::uint32_t id = entry.ref.node;
  if (id == 0 || id == node::NO_NODE) co_return StageResult<void>{};
  auto record = co_await state::get_node(*parent.state, id);
  if (!record) {
    co_return context_of<void>(std::unexpected(std::move(record.error())), "Failed to resolve node path in state");
  }
  auto name = co_await state::node_name_by_id(*parent.state, id);
  if (!name) co_return context_of<void>(std::unexpected(std::move(name.error())), "Failed to resolve node name");
  paths::RepoPath child_path = paths::path_join_frozen(parent.path, *name);
  StageDirectoryRequest child = parent;
  child.node = id;
  if ((record->flags & node::flags::Link) != 0) {
    // The link's folder holds the linked repository's files: staged there.
    auto entering = detail::enter_link(parent.changed, parent.context, *record, id);
    auto entered = co_await std::move(entering);
    if (!entered) co_return std::unexpected(std::move(entered.error()));
    child.context = std::move(entered->context);
    child.state = std::move(entered->state);
    child.node = record->child;
  }
  child.path = std::move(child_path);
  child.verdict = entry.verdict;
  child.os_path = parent.os_path / stdfs::path(*name);
  child.depth = parent.depth + 1;
  co_return co_await stage_directory(std::move(child));
}

}  // namespace

boost::asio::awaitable<StageResult<void>> stage_directory(StageDirectoryRequest r) {
  // 1. The node's children.
  auto children = co_await state::list_child_name_hashes(r.state, r.context, r.node);
  if (!children) {
    co_return context_of<void>(std::unexpected(std::move(children.error())), "Failed to list directory node children");
  }
  ChildrenIndex index = build_children_index(*children);
  // 2. The listing.
  std::vector<fs::DirEntry> entries;
  {
    auto listing = co_await r.provider->open_dir_listing(r.path);
    if (!listing) {
      co_return error_set::with_context_fmt<LibraryErrorKind>(StageResult<void>(std::unexpected(std::move(listing.error()))),
                                                              "Failed to list directory files in {}", r.path.text());
    }
    while (true) {
      auto entry = co_await r.provider->next_dir_entry(*listing);
      if (!entry) co_return context_of<void>(std::unexpected(std::move(entry.error())), "Unusable directory entry");
      if (!*entry) break;
      entries.push_back(std::move(**entry));
    }
  }
  // 3. Names a revision cannot keep, and all but one spelling of a name.
  auto left_out = co_await leave_out_unkeepable_entries(r, entries, index);
  if (!left_out) co_return left_out;

  // 4. The walk.
  RecursionTasks tasks;
  StageResult<void> slot;
  const bool force = force_setting();
  auto collect = [&](std::string_view join_failure) {
    while (auto outcome = tasks.try_take()) merge_first_error(slot, joined_result(std::move(*outcome), join_failure));
  };
  for (fs::DirEntry& entry : entries) {
    const bool directory = entry.info.kind == fs::FileKind::Directory;
    if (directory && r.skip_paths) {
      std::string candidate = paths::join_texts_with_slash(r.path.text(), entry.name);
      bool skipped = false;
      for (const std::string& skip : *r.skip_paths) {
        if (paths::path_is_ancestor_or_equal(skip, candidate)) skipped = true;
      }
      if (skipped) continue;
    }
    auto child = co_await search_directory_children(r.state, index, entry.name_hash, r.node);
    if (!child) {
      merge_first_error(slot, std::unexpected(std::move(child.error())));
      break;
    }
    if (directory) {
      auto fresh = co_await resolve_child_node(r.state, *child);
      if (!fresh) {
        merge_first_error(slot, std::unexpected(std::move(fresh.error())));
        break;
      }
      bool nested = false;
      if (*fresh) nested = co_await is_nested_repository(*r.provider, r.os_path, entry.name);
      if (nested) {
        if (r.nested && *child) {
          std::lock_guard lock(r.nested->lock);
          r.nested->nodes.push_back(**child);
        }
        continue;
      }
    }
    StageEntryRequest request;
    request.name = entry.name;
    request.hint = *child ? NodeHint::Known : NodeHint::Absent;
    request.known_node = child->value_or(node::NO_NODE);
    request.parent_verdict = r.verdict;
    request.kind = entry.info;
    request.provider = r.provider;
    request.context = r.context;
    request.state = r.state;
    request.parent_path = r.path;
    request.parent_node = r.node;
    request.counters = r.counters;
    request.changed = r.changed;
    request.options = r.options;
    auto staged = co_await stage_entry(std::move(request));
    if (!staged) {
      merge_first_error(slot, std::unexpected(std::move(staged.error())));
      if (directory) break;
    } else if (directory) {
      std::optional<vellumo::common::async::SemaphorePermit> permit = directory_task_permits().try_acquire(1);
      if (!permit && r.depth == 1) {
        // The walk's top holds no permit: it waits for one rather than
        // staging the folder itself, which would hold back every folder
        // after it while the permits' tasks end one by one.
        auto acquired = co_await directory_task_permits().acquire(1);
        if (acquired) permit = std::move(*acquired);
      }
      if (permit) {
        tasks.spawn(stage_subdirectory(r, *staged), std::move(*permit));
      } else {
        auto op = stage_subdirectory(r, *staged);
        auto inline_result = co_await std::move(op);
        merge_first_error(slot, std::move(inline_result));
      }
      collect("Failed to join task");
    }
    collect("Recursion task failed");
    if (!slot) break;
  }

  // 5. Children gone from disk.
  if (slot) {
    for (std::uint32_t id : index.ids) {
      if (id == node::NO_NODE) continue;
      if (!slot) break;
      auto name = co_await state::node_name_by_id(*r.state, id);
      if (!name) {
        merge_first_error(slot, context_of<void>(std::unexpected(std::move(name.error())), "Failed to resolve node name"));
        break;
      }
      paths::RepoPath child_path = paths::path_join_frozen(r.path, *name);
      if (!force && r.context->match_path_rules(r.verdict, child_path, true, 3).excluded()) continue;
      auto op = mark_node_deleted(r.context, r.state, std::move(child_path), id, r.options.node_flags, r.counters,
                                  r.changed);
      auto deleted = co_await std::move(op);
      merge_first_error(slot, std::move(deleted));
    }
  }

  // 6. Every task started ends before this call does.
  while (tasks.running() > 0) {
    auto outcome = co_await tasks.take();
    merge_first_error(slot, joined_result(std::move(outcome), "Recursion task failed"));
  }
  co_return slot;
}

}  // namespace kestrine::revision::stage
