#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/folder_listing.h"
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
    auto facts = io::psync::symlink_metadata(marker);
    co_return facts && facts->is_dir();
  }
  auto symlink_metadata_awaitable = provider.calls().symlink_metadata(marker);
  auto info = co_await std::move(symlink_metadata_awaitable);
  co_return info && info->is_dir();
}

// The node blocks a folder's children lie in, with their names loaded, kept
// while the folder's listing is staged: a folder's children mostly share one
// or two blocks.
class FolderBlocks {
 public:
  std::shared_ptr<node::CachedBlockItem> find(std::uint32_t index) const {
    for (const auto& [at, item] : kept_) {
      if (at == index) return item;
    }
    return nullptr;
  }
  void keep(std::uint32_t index, std::shared_ptr<node::CachedBlockItem> item) {
    if (kept_.size() >= KEPT_BLOCKS) kept_.erase(kept_.begin());
    kept_.emplace_back(index, std::move(item));
  }

 private:
  static constexpr std::size_t KEPT_BLOCKS = 4;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<node::CachedBlockItem>>> kept_;
};

enum class ListedFileLook : std::uint8_t {
  Unchanged,   // staging it would change nothing
  AwaitTable,  // the table of recorded times is being read: look again once it is
  Stage,       // stage_entry stages it
};

// What a listed file with a known node needs, told from the node's record,
// its stored name and the table of recorded times, without a suspension and
// with the same answers stage_entry reaches: Unchanged for a file already
// staged, and for one whose size and recorded time settle it as unchanged
// with its execute bit as recorded. Everything else is staged in full: a
// kind change, a revival, a name spelled otherwise, a merge, an addition, a
// changed size or time, a block whose names are not loaded. The caller has
// ruled out force, merge requests and names never staged, and `full` passed
// the path rules.
ListedFileLook look_at_listed_file(const StageDirectoryRequest& r, const node::CachedBlockItem& item, std::uint32_t id,
                                   const fs::DirEntry& entry, const paths::RepoPath& full,
                                   const std::optional<base::Hash>& time_key) {
  if (!item.names_loaded.load(std::memory_order_acquire)) return ListedFileLook::Stage;
  node::Node record;
  bool same_name = false;
  {
    node::NodeBlockReadGuard guard(*item.entry);
    record = node::node_slot(guard, node::node_slot_index(id));
    const std::span<const std::uint8_t> names = guard.names();
    if (std::uint64_t{record.name_offset} + record.name_length <= names.size()) {
      const std::string_view stored(reinterpret_cast<const char*>(names.data()) + record.name_offset,
                                    record.name_length);
      same_name = stored == entry.name;
    }
  }
  if ((record.flags & node::flags::Link) != 0 || (record.flags & node::flags::File) == 0) return ListedFileLook::Stage;
  if (node::has_all(record.flags, node::flags::StagedDelete) || !same_name) return ListedFileLook::Stage;
  const bool merged_resolved = node::has_all(record.flags, 0x0C00) && (record.flags & 0x1000) == 0;
  if (merged_resolved) return ListedFileLook::Stage;
  if ((record.flags & node::flags::Staged) != 0) return ListedFileLook::Unchanged;
  if (node::has_all(record.flags, node::flags::DirtyAdd)) return ListedFileLook::Stage;
  if (entry.info.kind != fs::FileKind::File || entry.info.size != record.size) return ListedFileLook::Stage;
  const file_times::RecordedTimesSlot* times = r.options.recorded_times.get();
  if (!times) return ListedFileLook::Stage;
  const base::AddressContext repository = r.context->id();
  if (times->reading_for(repository)) return ListedFileLook::AwaitTable;
  const auto settled =
      time_key ? file_times::settle_by_key(times->for_repository(repository), *time_key, entry.info.size,
                                           entry.info.modified, record.size, true)
               : file_times::settle_by_table(times->for_repository(repository), *r.context, full, entry.info.size,
                                             entry.info.modified, record.size, true);
  if (settled != file_times::FileCompareVerdict::UnchangedByTime) return ListedFileLook::Stage;
  if (fs::apply_flag_rule(entry.info, record.mode) != record.mode) return ListedFileLook::Stage;
  return ListedFileLook::Unchanged;
}

// A subfolder to stage: its entry as staged, and its listing if read ahead.
struct QueuedSubfolder {
  StagedEntry entry;
  std::shared_ptr<FolderListingAhead> listing;
};

boost::asio::awaitable<StageResult<void>> stage_subdirectory(StageDirectoryRequest parent, QueuedSubfolder queued) {
  const StagedEntry& entry = queued.entry;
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
  child.listing = std::move(queued.listing);
  auto stage_directory_awaitable = stage_directory(std::move(child));
  co_return co_await std::move(stage_directory_awaitable);
}

// How many folder listings one stage holds read ahead at most (read, or
// being read, and not yet taken).
constexpr std::size_t LISTINGS_AHEAD_MAX = 1024;

struct FolderToList {
  paths::RepoPath path;
  vellumo::common::async::OneShotSender<fs::FsResult<fs::DirListing>> sender;
};

// Reads folders' listings for the stagings that take them later, each handed
// on as soon as it is read.
boost::asio::awaitable<void> read_listings_ahead(fs::ProviderHandle provider, std::vector<FolderToList> folders) {
  for (FolderToList& item : folders) {
    auto op = provider->open_dir_listing(item.path);
    auto listed = co_await std::move(op);
    item.sender.send(std::move(listed));
  }
}

// The listings read ahead for the subfolders of one folder, by entry.
class ListingsAhead {
 public:
  // Starts reading the listing of every subfolder the walk of `r` may enter
  // (not skipped, not excluded) while the walk's count allows. Only over the
  // system's own calls: a test's seam sees every listing where it is staged.
  void start(const StageDirectoryRequest& r, const std::vector<fs::DirEntry>& entries) {
    if (!r.provider->folds_file_steps() || !r.listings_ahead) return;
    std::vector<FolderToList> batch;
    auto start_batch = [&] {
      if (batch.empty()) return;
      base::current_runtime_handle().spawn(read_listings_ahead(r.provider, std::exchange(batch, {})),
                                           base::current_task_context());
    };
    const bool force = force_setting();
    const std::size_t per_task = fs::folders_per_listing_task(static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const fs::DirEntry& entry) { return entry.info.kind == fs::FileKind::Directory; })));
    for (const fs::DirEntry& entry : entries) {
      if (entry.info.kind != fs::FileKind::Directory || never_staged(entry.name) || fs::name_left_out_reason(entry.name)) {
        continue;
      }
      paths::RepoPath path = paths::path_join_frozen(r.path, entry.name);
      if (r.skip_paths && std::any_of(r.skip_paths->begin(), r.skip_paths->end(), [&](const std::string& skip) {
            return paths::path_is_ancestor_or_equal(skip, path.text());
          })) {
        continue;
      }
      if (!force && r.context->match_path_rules(r.verdict, path, true, 3).excluded()) continue;
      if (r.listings_ahead->fetch_add(1, std::memory_order_relaxed) >= LISTINGS_AHEAD_MAX) {
        r.listings_ahead->fetch_sub(1, std::memory_order_relaxed);
        break;
      }
      auto [sender, receiver] = vellumo::common::async::make_one_shot<fs::FsResult<fs::DirListing>>();
      ahead_.emplace_back(entry.name,
                          std::make_shared<FolderListingAhead>(std::string(path.text()), std::move(receiver), r.listings_ahead));
      batch.push_back(FolderToList{std::move(path), std::move(sender)});
      if (batch.size() == per_task) start_batch();
    }
    start_batch();
  }
  // The listing read ahead for the subfolder `name` (none when it was not).
  // Folders are taken in listing order: the search starts where the last
  // one ended.
  std::shared_ptr<FolderListingAhead> take(std::string_view name) {
    for (std::size_t k = 0; k < ahead_.size(); ++k) {
      const std::size_t at = (next_ + k) % ahead_.size();
      if (ahead_[at].first == name) {
        next_ = at + 1;
        return ahead_[at].second;
      }
    }
    return nullptr;
  }
  // Waits for every listing read ahead that no staging took, so that nothing
  // a folder's walk started still reads once it has ended, on failure too.
  boost::asio::awaitable<void> drain() {
    for (auto& [name, left] : ahead_) {
      if (!left) continue;
      auto op = left->receiver.wait();
      (void)co_await std::move(op);
      left.reset();
    }
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<FolderListingAhead>>> ahead_;
  std::size_t next_ = 0;
};

// The subfolders of one folder, staged by a few worker tasks that take them
// in listing order: one hand-off per worker rather than one per subfolder.
// Every task started costs its starter a wake-up of an idle thread, and on a
// busy host the woken thread often runs first on the starter's own core: a
// folder of a thousand subfolders spent most of its walk waiting there.
struct SubfolderQueue {
  vellumo::common::async::Channel<QueuedSubfolder> items{std::numeric_limits<std::size_t>::max()};
  // Set by the first worker whose folder failed: the folder's walk stops
  // queueing, and the workers pass over what is left.
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::size_t workers = 0;
};

boost::asio::awaitable<StageResult<void>> stage_queued_subfolders(StageDirectoryRequest parent,
                                                                  vellumo::common::async::Channel<QueuedSubfolder> items,
                                                                  std::shared_ptr<std::atomic<bool>> failed) {
  StageResult<void> first;
  while (true) {
    auto receiving = items.receive();
    auto next = co_await std::move(receiving);
    if (!next) break;
    if (failed->load(std::memory_order_acquire)) continue;
    auto op = stage_subdirectory(parent, std::move(*next));
    auto staged = co_await std::move(op);
    if (!staged) {
      failed->store(true, std::memory_order_release);
      merge_first_error(first, std::move(staged));
    }
  }
  co_return first;
}

}  // namespace

boost::asio::awaitable<StageResult<void>> stage_directory(StageDirectoryRequest r) {
  // The listing is read first, and the subfolders' listings start to be read
  // ahead, while the node's children may still wait for their blocks; a
  // failure of the children is still told before one of the listing.
  std::vector<fs::DirEntry> entries;
  std::optional<StageResult<void>> listing_failure;
  if (!r.listings_ahead) r.listings_ahead = std::make_shared<std::atomic<std::size_t>>(0);
  {
    std::optional<fs::FsResult<fs::DirListing>> taken;
    if (std::shared_ptr<FolderListingAhead> ahead = std::move(r.listing); ahead && ahead->path == r.path.text()) {
      auto op = ahead->receiver.wait();
      auto read = co_await std::move(op);
      ahead->leave_count();
      if (read) taken.emplace(std::move(*read));
    }
    if (!taken) {
      auto op = r.provider->open_dir_listing(r.path);
      auto read = co_await std::move(op);
      taken.emplace(std::move(read));
    }
    fs::FsResult<fs::DirListing>& listing = *taken;
    if (!listing) {
      listing_failure = error_set::with_context_fmt<LibraryErrorKind>(
          StageResult<void>(std::unexpected(std::move(listing.error()))), "Failed to list directory files in {}",
          r.path.text());
    }
    while (!listing_failure) {
      auto entry = co_await r.provider->next_dir_entry(*listing);
      if (!entry) {
        listing_failure = context_of<void>(std::unexpected(std::move(entry.error())), "Unusable directory entry");
        break;
      }
      if (!*entry) break;
      entries.push_back(std::move(**entry));
    }
  }
  ListingsAhead ahead;
  if (!listing_failure) ahead.start(r, entries);

  // 1. The node's children.
  auto list_child_name_hashes_awaitable = state::list_child_name_hashes(r.state, r.context, r.node);
  auto children = co_await std::move(list_child_name_hashes_awaitable);
  if (!children) {
    auto drained = ahead.drain();
    co_await std::move(drained);
    co_return context_of<void>(std::unexpected(std::move(children.error())), "Failed to list directory node children");
  }
  ChildrenIndex index = build_children_index(*children);
  // 2. The listing, as read above.
  if (listing_failure) co_return std::move(*listing_failure);
  // 3. Names a revision cannot keep, and all but one spelling of a name.
  auto left_out = co_await leave_out_unkeepable_entries(r, entries, index);
  if (!left_out) {
    auto drained = ahead.drain();
    co_await std::move(drained);
    co_return left_out;
  }

  // 4. The walk.
  RecursionTasks tasks;
  StageResult<void> slot;
  const bool force = force_setting();
  // Files are looked at here first: most are unchanged, and the look settles
  // them without a task of their own.
  const bool look_first = !force && !node::has_all(r.options.node_flags, node::flags::StagedMerge);
  FolderBlocks blocks;
  SubfolderQueue subfolders;
  std::uint64_t settled_files = 0;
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
    StageResult<std::optional<std::uint32_t>> child = take_indexed_child(index, entry.name_hash);
    if (!*child) {
      auto searching = search_directory_children(r.state, index, entry.name_hash, r.node);
      child = co_await std::move(searching);
    }
    if (!child) {
      merge_first_error(slot, std::unexpected(std::move(child.error())));
      break;
    }
    if (!directory && *child && look_first && !never_staged(entry.name)) {
      const paths::RepoPath full = paths::path_join_frozen(r.path, entry.name);
      const filter::MatchResult matched = r.context->match_path_rules(r.verdict, full, false, 3);
      ListedFileLook look = ListedFileLook::Unchanged;  // an excluded file is left alone
      if (!matched.excluded()) {
        // With the table of recorded times in hand, the file's key is made
        // now and its slot read while its node is looked at.
        std::optional<base::Hash> time_key;
        if (const file_times::RecordedTimesSlot* times = r.options.recorded_times.get()) {
          if (const file_times::RecordedTimes* published = times->for_repository(r.context->id())) {
            time_key = file_times::recorded_time_key(r.context->id(), full);
            published->prefetch(*time_key);
          }
        }
        const std::uint32_t block_index = node::node_block_index(**child);
        std::shared_ptr<node::CachedBlockItem> item = blocks.find(block_index);
        if (!item) {
          auto loading = r.state->load_block_names(block_index);
          auto loaded = co_await std::move(loading);
          if (loaded) {
            item = std::move(*loaded);
            blocks.keep(block_index, item);
          }
        }
        look = item ? look_at_listed_file(r, *item, **child, entry, full, time_key) : ListedFileLook::Stage;
        if (look == ListedFileLook::AwaitTable) {
          auto waiting = r.options.recorded_times->wait_for_read();
          co_await std::move(waiting);
          look = look_at_listed_file(r, *item, **child, entry, full, time_key);
        }
        if (look == ListedFileLook::Unchanged) ++settled_files;
      }
      if (look == ListedFileLook::Unchanged) {
        collect("Recursion task failed");
        if (!slot) break;
        continue;
      }
    }
    if (directory) {
      auto resolve_child_node_awaitable = resolve_child_node(r.state, *child);
      auto fresh = co_await std::move(resolve_child_node_awaitable);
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
    auto stage_entry_awaitable = stage_entry(std::move(request));
    auto staged = co_await std::move(stage_entry_awaitable);
    if (!staged) {
      merge_first_error(slot, std::unexpected(std::move(staged.error())));
      if (directory) break;
    } else if (directory) {
      // Another worker joins while the queue holds folders no worker has
      // taken yet, as long as a permit is free.
      std::optional<vellumo::common::async::SemaphorePermit> permit;
      if (subfolders.workers == 0 || subfolders.items.size() > 0) permit = directory_task_permits().try_acquire(1);
      if (!permit && subfolders.workers == 0 && r.depth == 1) {
        // The walk's top holds no permit: it waits for one rather than
        // staging the folder itself, which would hold back every folder
        // after it while the permits' tasks end one by one.
        auto acquired = co_await directory_task_permits().acquire(1);
        if (acquired) permit = std::move(*acquired);
      }
      if (permit) {
        tasks.spawn(stage_queued_subfolders(r, subfolders.items, subfolders.failed), std::move(*permit));
        ++subfolders.workers;
      }
      QueuedSubfolder queued{std::move(*staged), ahead.take(entry.name)};
      if (subfolders.workers > 0) {
        (void)subfolders.items.try_send(std::move(queued));
      } else {
        auto op = stage_subdirectory(r, std::move(queued));
        auto inline_result = co_await std::move(op);
        merge_first_error(slot, std::move(inline_result));
      }
      collect("Failed to join task");
    }
    collect("Recursion task failed");
    if (!slot || subfolders.failed->load(std::memory_order_acquire)) break;
  }
  subfolders.items.close();

  r.counters->files_visited.fetch_add(settled_files, std::memory_order_relaxed);

  // 5. Children gone from disk (not when the walk stopped short: what it
  // did not reach is not gone).
  if (slot && !subfolders.failed->load(std::memory_order_acquire)) {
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
  auto drained = ahead.drain();
  co_await std::move(drained);
  co_return slot;
}

}  // namespace kestrine::revision::stage
