#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/channel.h"
#include "common/async/task_set.h"
#include "common/async/timer.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/retry.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/realize/realize_detail.h"
#include "kestrine/revision/realize/realize_links.h"

namespace kestrine::revision::realize {

using base::LogLevel;
using node::Node;
using stream::NodeChange;
using stream::NodeChangeAction;
using detail::context_of;
using detail::internal;
namespace async = vellumo::common::async;
namespace stdfs = std::filesystem;

namespace {

bool is_second_list_filtered(const RealizeSettings& settings, const paths::RepoPath& path, bool is_dir) {
  if (!settings.filter || path.empty()) return false;
  return filter::path_is_filtered_out(*settings.filter, path, is_dir, 2);
}

std::uint16_t stage_word(const RealizeSettings& settings) {
  return settings.mark_merged ? node::flags::StagedMerge : 0;
}

}  // namespace

namespace detail {

bool ignored_by_rules(repository::RepositoryContext& context, const paths::RepoPath& path, bool is_dir) {
  if (path.empty()) return false;
  const filter::FilterVerdict verdict = context.filter_matches(path);
  return context.match_path_rules(verdict, path, is_dir, filter::kConsultIgnore).decision ==
         filter::FilterDecision::ExcludedByIgnore;
}

std::uint32_t action_code(NodeChangeAction action) {
  const auto value = static_cast<std::uint32_t>(action);
  return value >= 1 && value <= 4 ? value : 0;
}

void emit_sync_file(std::string_view path, std::uint64_t size, NodeChangeAction action, bool file) {
  auto context = api::ExecutionContext::try_current();
  if (!context || !context->relay()) return;
  api::KestrineRevisionSyncFileEventData data{};
  data.path = base::KestrineString::make(path);
  data.size = size;
  data.action = static_cast<api::KestrineFileAction>(action_code(action));
  data.flagFile = file ? 1 : 0;
  context->relay()->send(api::make_event(data));
}

boost::asio::awaitable<RealizeResult<Node>> read_side_node(const stream::NodeChangeState& side) {
  if (!side.mapping.state) co_return std::unexpected(internal("Invalid node"));
  node::BlockCursor cursor;
  co_return co_await node::read_node_at(cursor, *side.mapping.state, side.mapping.node);
}

}  // namespace detail

using detail::emit_sync_file;
using detail::read_side_node;

// ---------------------------------------------------------------------------
// Progress.

SyncProgressSnapshot snapshot_sync_progress(const SyncProgressCounters& c) {
  return SyncProgressSnapshot{c.file_update.load(),   c.file_update_total.load(), c.file_delete.load(),
                              c.file_delete_total.load(), c.file_automerge.load(), c.file_conflict.load(),
                              c.bytes_update.load(),  c.bytes_update_total.load(), c.discovery_complete.load()};
}

void emit_sync_progress(const SyncProgressCounters& counters) {
  auto context = api::ExecutionContext::try_current();
  if (!context || !context->relay()) return;
  const SyncProgressSnapshot s = snapshot_sync_progress(counters);
  api::KestrineRevisionSyncProgressEventData data{};
  data.fileUpdate = s.file_update;
  data.fileUpdateTotal = s.file_update_total;
  data.fileDelete = s.file_delete;
  data.fileDeleteTotal = s.file_delete_total;
  data.fileAutomerge = s.file_automerge;
  data.fileConflict = s.file_conflict;
  data.bytesUpdate = s.bytes_update;
  data.bytesUpdateTotal = s.bytes_update_total;
  data.discoveryComplete = s.discovery_complete;
  context->relay()->send(api::make_event(data));
}

namespace {
// Tells the owner that the reporter's task has ended, however it ends.
struct EndedSignal {
  std::shared_ptr<async::Channel<bool>> ended;
  ~EndedSignal() { (void)ended->try_send(true); }
};

boost::asio::awaitable<void> report_progress(std::shared_ptr<SyncProgressCounters> counters,
                                             const vellumo::common::Clock* clock, async::CancelScope scope,
                                             std::shared_ptr<async::Channel<bool>> ended) {
  EndedSignal signal{std::move(ended)};
  auto next = clock->monotonic_now();
  while (!scope.is_cancelled()) {
    emit_sync_progress(*counters);
    next += PROGRESS_PERIOD;
    auto run_awaitable = scope.run(async::sleep_until(*clock, next));
    auto slept = co_await std::move(run_awaitable);
    if (!slept) break;
  }
}
}  // namespace

ProgressReporter::ProgressReporter(std::shared_ptr<SyncProgressCounters> counters,
                                   const vellumo::common::Clock& clock)
    : ended_(std::make_shared<async::Channel<bool>>(1)) {
  base::current_runtime_handle().spawn(report_progress(std::move(counters), &clock, scope_, ended_),
                                       base::current_task_context());
}
ProgressReporter::~ProgressReporter() { abort(); }
void ProgressReporter::abort() { scope_.cancel(); }
boost::asio::awaitable<void> ProgressReporter::stop() {
  scope_.cancel();
  if (stopped_) co_return;
  stopped_ = true;
  (void)co_await ended_->receive();
}

bool path_is_inside_working_tree(const repository::RepositoryContext& context, const stdfs::path& path) {
  auto tree = context.working_tree_path();
  if (!tree) return false;
  const stdfs::path a = tree->lexically_normal();
  const stdfs::path b = path.lexically_normal();
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi) {
    if (ai->empty()) continue;
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

const paths::RepoPath& change_path(const NodeChange& change) {
  return change.action == NodeChangeAction::Delete ? change.from.mapping.path : change.to.mapping.path;
}

boost::asio::awaitable<RealizeResult<Node>> change_from_node(const NodeChange& change) {
  co_return co_await read_side_node(change.from);
}

boost::asio::awaitable<RealizeResult<bool>> change_is_directory(const NodeChange& change) {
  const stream::NodeChangeState& side = node::is_real_node(change.to.mapping.node) ? change.to : change.from;
  auto record = co_await read_side_node(side);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return (record->flags & 0x3) == 0;
}

std::optional<base::Hash> new_address_if_changed(const NodeChange& change) {
  if (change.to.address.hash == base::Hash{} || change.to.address.hash == change.from.address.hash) return std::nullopt;
  return change.to.address.hash;
}

// ---------------------------------------------------------------------------
// Staged move relink.

boost::asio::awaitable<RealizeResult<void>> relink_moved_node(stage::StateHandle staged, const paths::RepoPath& from,
                                                              const paths::RepoPath& to, bool mark_merged) {
  state::RevisionState& st = *staged;
  auto moved = co_await state::lookup_node(st, 0, from);
  if (!moved) co_return context_of<void>(std::unexpected(std::move(moved.error())), "Failed to stage change");
  auto parent2 = paths::path_parent(to);
  auto parent = co_await state::lookup_node(st, 0, std::move(parent2));
  if (!parent) co_return context_of<void>(std::unexpected(std::move(parent.error())), "Failed to stage change");
  auto relink_node_awaitable = relink_node(std::move(staged), *moved, *parent, paths::path_file_name(to), mark_merged);
  co_return co_await std::move(relink_node_awaitable);
}

boost::asio::awaitable<RealizeResult<void>> relink_node(stage::StateHandle staged, std::uint32_t n, std::uint32_t np,
                                                        std::string_view to_name, bool mark_merged) {
  state::RevisionState& st = *staged;
  auto record = co_await state::get_node(st, n);
  if (!record) co_return context_of<void>(std::unexpected(std::move(record.error())), "Failed deserializing state node block");
  const std::uint16_t old_flags = record->flags;
  const std::uint32_t op = record->parent;
  auto edit = [&](std::uint32_t id, auto change) -> boost::asio::awaitable<RealizeResult<void>> {
    auto item = co_await st.load_block_names(node::node_block_index(id));
    if (!item) co_return context_of<void>(std::unexpected(std::move(item.error())), "Failed deserializing state node block");
    bool was;
    RealizeResult<void> changed;
    {
      node::NodeBlockWriteGuard guard(*(*item)->entry);
      changed = change(guard, node::node_slot_mut(guard, node::node_slot_index(id)));
      was = guard.set_modified();
    }
    if (!was) st.record_dirty_node_block(*item, node::node_block_index(id));
    st.mark_modified();
    co_return changed;
  };
  if (np != op) {
    // Unlink from the old parent's chain.
    auto old_parent = co_await state::get_node(st, op);
    if (!old_parent) {
      co_return context_of<void>(std::unexpected(std::move(old_parent.error())), "Failed deserializing state node block");
    }
    if (old_parent->child == n) {
      const std::uint32_t next = record->sibling;
      auto skip_child = [&](const node::NodeBlockWriteGuard&, Node& p) -> RealizeResult<void> {
        p.child = next;
        return {};
      };
      auto skipping_child = edit(op, std::move(skip_child));
      auto done = co_await std::move(skipping_child);
      if (!done) co_return done;
    } else {
      node::LoopCheck loop = node::LoopCheck::for_directory(op);
      std::uint32_t current = old_parent->child;
      while (current != 0 && current != node::NO_NODE) {
        auto child = co_await state::get_node(st, current);
        if (!child) co_return context_of<void>(std::unexpected(std::move(child.error())), "Failed deserializing state node block");
        auto linked = node::check_child_link(*child, current, op, loop);
        if (!linked) co_return context_of<void>(std::move(linked), "Invalid node hierarchy in revision state");
        if (child->sibling == n) {
          const std::uint32_t next = record->sibling;
          auto skip_sibling = [&](const node::NodeBlockWriteGuard&, Node& c) -> RealizeResult<void> {
            c.sibling = next;
            return {};
          };
          auto skipping_sibling = edit(current, std::move(skip_sibling));
          auto done = co_await std::move(skipping_sibling);
          if (!done) co_return done;
          break;
        }
        current = child->sibling;
      }
    }
    // Link at the head of the new parent's chain.
    auto new_parent = co_await state::get_node(st, np);
    if (!new_parent) {
      co_return context_of<void>(std::unexpected(std::move(new_parent.error())), "Failed deserializing state node block");
    }
    record->sibling = new_parent->child;
    record->parent = np;
    auto link_child = [&](const node::NodeBlockWriteGuard&, Node& p) -> RealizeResult<void> {
      p.child = n;
      return {};
    };
    auto linking = edit(np, std::move(link_child));
    auto linked = co_await std::move(linking);
    if (!linked) co_return linked;
  }
  auto named = co_await state::node_name_by_id(st, n);
  if (!named) co_return context_of<void>(std::unexpected(std::move(named.error())), "Failed to get child name");
  const std::string new_name(to_name);
  const bool renamed = *named != new_name;
  const Node updated = *record;
  auto move_node = [&](const node::NodeBlockWriteGuard& guard, Node& live) -> RealizeResult<void> {
    live.parent = updated.parent;
    live.sibling = updated.sibling;
    if (renamed) {
      auto place = node::store_node_name(guard, new_name, live.name_offset, live.name_length);
      if (!place) return context_of<void>(std::unexpected(std::move(place.error())), "Failed to store node name");
      live.name_offset = place->offset;
      live.name_length = place->length;
      live.name_hash = fsutil::folded_name_hash(new_name);
    }
    return {};
  };
  auto moving = edit(n, std::move(move_node));
  auto written = co_await std::move(moving);
  if (!written) co_return written;
  std::uint16_t request = mark_merged ? 0x0510 : node::flags::StagedMove;
  if (node::has_all(old_flags, node::flags::StagedMerge)) request |= node::flags::StagedMerge;
  if (node::has_all(old_flags, node::flags::StagedMergeConflict)) request |= node::flags::StagedMergeConflict;
  auto flagged = co_await state::update_node_flags(st, n, request, true);
  co_return context_of<void>(std::move(flagged), "Failed to stage change");
}

// ---------------------------------------------------------------------------
// One change.

void flush_file_batch(FileWriteBatch& batch, stage::RecursionTasks& tasks, const RealizeSettings& settings) {
  if (batch.files.empty()) return;
  tasks.spawn([](std::shared_ptr<repository::RepositoryContext> context, fs::ProviderHandle provider,
                 std::vector<fs::FilesystemProvider::SmallFile> files,
                 std::shared_ptr<SyncProgressCounters> progress) -> boost::asio::awaitable<stage::StageResult<void>> {
    auto sync_small_files_recording_mtime_awaitable = fs::sync_small_files_recording_mtime(
        *context, *provider, std::move(files), *progress);
    co_return co_await std::move(sync_small_files_recording_mtime_awaitable);
  }(batch.context, settings.provider, std::move(batch.files), settings.progress));
  batch.files = {};
  batch.bytes = 0;
}

namespace {

// Where a move's rename failed (`failure`): what stands at its new path
// `to`. Nothing, or an empty folder (removed here), lets the move be done
// again. A folder with entries, or for a folder moved anything at all,
// refuses the move as an obstacle the change would have to remove, named as
// what it is (the user's untracked entry, or one the rules ignore), and
// stays. A file or a link moved over a file, a link or a special file is no
// obstacle (the rename replaces it): its rename failed for a reason of its
// own (another device, an I/O error, a refused access), which is the answer,
// naming both paths; what stands there stays.
boost::asio::awaitable<RealizeResult<void>> clear_empty_move_destination(const RealizeSettings& settings,
                                                                         const paths::RepoPath& from,
                                                                         const paths::RepoPath& to,
                                                                         LibraryErrorKind failure) {
  const fs::FilesystemProvider& provider = *settings.provider;
  auto os = provider.os_path(to);
  if (!os) co_return context_of<void>(RealizeResult<void>(std::unexpected(std::move(os.error()))), "Failed to realize move/rename");
  auto looking = provider.calls().symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  if (!standing) co_return RealizeResult<void>{};  // nothing there
  bool folder_moved = false;
  if (auto source_os = provider.os_path(from)) {
    auto looking_back = provider.calls().symlink_metadata(*source_os);
    auto source = co_await std::move(looking_back);
    folder_moved = source && source->is_dir();
  }
  const bool folder = standing->is_dir();
  if (folder) {
    auto listing = io::read_dir_names_up_to(*os, 0);
    auto listed = co_await std::move(listing);
    // A folder that cannot be listed is not told to hold the user's entries: the failure is the answer.
    if (!listed) {
      const std::string told = fmt::format("Failed to move {} to {}: the folder there could not be listed: {}",
                                           from.text(), to.text(), listed.error().to_string());
      base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "{}", told);
      co_return context_of<void>(RealizeResult<void>(std::unexpected(std::move(failure))), told);
    }
    if (listed->empty()) {
      auto removed = co_await provider.remove_path(to);
      if (!removed) co_return context_of<void>(std::move(removed), "Failed to realize move/rename");
      co_return RealizeResult<void>{};
    }
  }
  if (!folder && !folder_moved) {
    const std::string told = fmt::format("Failed to move {} to {}", from.text(), to.text());
    base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "{}: {}", told, failure.debug());
    co_return context_of<void>(RealizeResult<void>(std::unexpected(std::move(failure))), told);
  }
  const bool ignored = settings.context && detail::ignored_by_rules(*settings.context, to, folder);
  const char* what = "A link or special file";
  if (folder) {
    what = ignored ? "An ignored folder" : "An untracked folder";
  } else if (standing->is_file()) {
    what = ignored ? "An ignored file" : "An untracked file";
  }
  const std::string told = fmt::format("{} stands at {}, where {} moves", what, to.text(), from.text());
  base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "{}", told);
  co_return context_of<void>(
      RealizeResult<void>(std::unexpected(LibraryErrorKind::make(error_set::LocalModifications{}))), told);
}

}  // namespace

boost::asio::awaitable<RealizeResult<void>> realize_change(Node target, NodeChange change, stage::RecursionTasks& tasks,
                                                           const RealizeSettings& settings) {
  auto realize_change_awaitable = realize_change(std::move(target), std::move(change), tasks, settings, nullptr);
  co_return co_await std::move(realize_change_awaitable);
}

boost::asio::awaitable<RealizeResult<void>> realize_change(Node target, NodeChange change, stage::RecursionTasks& tasks,
                                                           const RealizeSettings& settings, FileWriteBatch* batch,
                                                           stage::FolderStager* stager) {
  const paths::RepoPath& p = change_path(change);
  const bool link = (target.flags & node::flags::Link) != 0;
  const bool file = !link && (target.flags & node::flags::File) != 0;
  const bool directory = !link && !file;
  // 1. Report first, whatever follows.
  emit_sync_file(p.text(), target.size, change.action, (target.flags & node::flags::File) != 0);
  // A change already done on disk is only staged.
  const bool write_files = !settings.skip_working_files && (change.flags & stream::change_flags::Done) == 0;
  const bool included = !is_second_list_filtered(settings, p, directory || link);
  const bool is_move = change.action == NodeChangeAction::Move && !change.from.mapping.path.empty();
  const bool source_included = is_move && !is_second_list_filtered(settings, change.from.mapping.path, directory);
  const bool content_changed = !(change.from.address == change.to.address);
  // A link's files and a move change the staged state past the stager.
  if (stager && (link || is_move)) stager->forget();
  // 2. The move on disk. When the rename fails, what stands at the new path
  // is not the revision's to remove: an empty folder goes (nothing is lost),
  // a folder with entries (the user's or ignored ones), or anything in the
  // way of a moved folder, refuses the change, naming it; a file the rename
  // would have replaced is no obstacle, and the rename's own failure is the
  // answer. Nothing is removed. Where nothing stands there (or once the
  // empty folder went) a source
  // still standing is moved again. A file that still does not move goes from
  // its old path and its content is written at the new one from the store
  // below (as where no source stands); a folder fails the change. Either way
  // the source never stays beside a copy of itself, which for a case-only
  // rename would be a second spelling of its name.
  bool moved_on_disk = false;
  if (write_files && is_move) {
    auto renamed = co_await settings.provider->rename_path(change.from.mapping.path, p);
    if (renamed) {
      moved_on_disk = true;
    } else {
      auto clearing = clear_empty_move_destination(settings, change.from.mapping.path, p, std::move(renamed.error()));
      auto cleared = co_await std::move(clearing);
      if (!cleared) co_return cleared;
      auto looking = settings.provider->node_file_info(change.from.mapping.path);
      auto source = co_await std::move(looking);
      if (!source) co_return context_of<void>(std::unexpected(std::move(source.error())), "Failed to realize move/rename");
      if (source->kind != fs::FileKind::None) {
        auto moving = settings.provider->rename_path(change.from.mapping.path, p);
        auto moved = co_await std::move(moving);
        if (moved) {
          moved_on_disk = true;
        } else if (source->kind != fs::FileKind::File) {
          co_return context_of<void>(std::move(moved), "Failed to realize move/rename");
        } else {
          auto removing = settings.provider->remove_path(change.from.mapping.path);
          auto removed = co_await std::move(removing);
          if (!removed) co_return context_of<void>(std::move(removed), "Failed to realize move/rename");
        }
      }
    }
  }
  // 3. Directories.
  if (directory && included && write_files) {
    auto made = co_await settings.provider->create_directories(p);
    if (!made) {
      // A path that may not be written is refused, never taken for a folder already there.
      if (made.error().holds<error_set::InvalidPath>()) co_return made;
      auto info = co_await settings.provider->node_file_info(p);
      if (info && info->kind != fs::FileKind::Directory) {
        co_return std::unexpected(internal(fmt::format("Failed to create directory {}", p.text())));
      }
    }
  }
  // An added link's folder receives the linked repository's pinned tree,
  // also when working files are skipped.
  if (link && included && change.action == NodeChangeAction::Add) {
    auto context = change.to.mapping.repository ? change.to.mapping.repository : settings.context;
    auto syncing = sync_added_link(std::move(context), target, p, settings.provider, settings.link_chain);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return synced;
  }
  // A link moved to another pin of its repository: its folder comes to show
  // the new pin's files (a sync or a merge that takes the pin would leave
  // the old pin's files there).
  if (link && included && write_files && change.action == NodeChangeAction::Keep &&
      (change.from.flags & node::flags::Link) != 0 && change.from.address.context == target.address.context &&
      change.from.address.hash != target.address.hash && change.from.mapping.path == p) {
    auto reading = read_side_node(change.from);
    auto old_link = co_await std::move(reading);
    if (!old_link) co_return context_of<void>(std::unexpected(std::move(old_link.error())), "Failed to sync link");
    auto context = change.to.mapping.repository ? change.to.mapping.repository : settings.context;
    auto shown = std::dynamic_pointer_cast<state::RevisionState>(change.from.mapping.state);
    auto moving = move_link_files(std::move(context), *old_link, target, p, std::move(shown));
    auto moved = co_await std::move(moving);
    if (!moved) co_return moved;
  }
  // 4. Files: a write task of the dispatch task's set.
  if (file && included && write_files &&
      !(is_move && source_included && !content_changed && moved_on_disk)) {
    auto context = change.to.mapping.repository ? change.to.mapping.repository : settings.context;
    // A file edited where it stands holds the old side's content: a large one
    // reuses the pieces it shares with the new content (checked against the
    // old content as they are reused) and gets the others from the store.
    std::optional<base::Address> on_disk;
    if (!is_move && change.action != NodeChangeAction::Copy && (change.from.flags & node::flags::File) != 0 &&
        (change.from.flags & node::flags::Link) == 0 && change.from.mapping.path == p && content_changed) {
      on_disk = change.from.address;
    }
    if (batch && fs::small_file_fits(target) && settings.provider->folds_file_steps()) {
      // A small file is never patched: what it held before does not matter.
      const std::string_view folder = paths::parent_text_or_empty(p.text());
      if (!batch->files.empty() && (batch->context != context || batch->folder != folder ||
                                    batch->files.size() >= MAX_BATCH_FILES ||
                                    batch->bytes + target.size > MAX_BATCH_BYTES)) {
        flush_file_batch(*batch, tasks, settings);
      }
      if (batch->files.empty()) {
        batch->context = context;
        batch->folder = std::string(folder);
      }
      batch->files.push_back(fs::FilesystemProvider::SmallFile{p, target});
      batch->bytes += target.size;
    } else {
      tasks.spawn([](std::shared_ptr<repository::RepositoryContext> context, fs::ProviderHandle provider,
                     paths::RepoPath path, Node node, std::shared_ptr<SyncProgressCounters> progress,
                     std::optional<base::Address> on_disk) -> boost::asio::awaitable<stage::StageResult<void>> {
        co_return co_await fs::sync_node_file_recording_mtime(*context, *provider, path, node, *progress, on_disk);
      }(context, settings.provider, p, target, settings.progress, on_disk));
    }
  }
  // 5. Staging.
  if (!settings.staged) co_return RealizeResult<void>{};
  const bool below_link = lies_below_link(settings, change.to) || (is_move && lies_below_link(settings, change.from));
  if (is_move && !below_link) {
    auto relink_moved_node_awaitable = relink_moved_node(settings.staged, change.from.mapping.path, p,
                                                         settings.mark_merged);
    co_return co_await std::move(relink_moved_node_awaitable);
  }
  if (is_move) {
    // Within one linked repository the move is staged there as a move.
    auto relinking = stage_move_within_link(settings, change.from.mapping.path, p);
    auto relinked = co_await std::move(relinking);
    if (!relinked) co_return std::unexpected(std::move(relinked.error()));
    if (*relinked) co_return RealizeResult<void>{};
  }
  if (is_move) {
    // Across repositories the move is staged as the deletion of the old path
    // and the addition of the new one, each in the repository that holds it.
    auto deleting = stage_deletion_across_links(settings, change.from.mapping.path, stage_word(settings),
                                                (change.from.flags & node::flags::Link) != 0,
                                                change.from.address.context);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return deleted;
  }
  Node copy = target;
  if (settings.mark_merged) {
    copy.flags |= node::flags::StagedMerge;
  } else if (change.action != NodeChangeAction::Move) {
    // The node as the target state stores it carries no staged bits; without
    // them the staged state would hold the new content under folders whose
    // recorded addresses are those of before, unmarked, and a later diff or
    // commit of the staged state would pass the change by.
    copy.flags |= change.action == NodeChangeAction::Add ? node::flags::Staged : node::flags::StagedModify;
  }
  if (change.action == NodeChangeAction::Move) {
    copy.flags = below_link ? static_cast<std::uint16_t>((copy.flags & 0x3) | node::flags::StagedAdd | stage_word(settings))
                            : static_cast<std::uint16_t>((copy.flags & 0xFEAF) | 0x0110);
  }
  auto op = stager ? stager->stage(copy, p)
                  : stage::stage_path_from_node(copy, p, settings.context, settings.staged,
                                                std::make_shared<stage::StageCounters>(), settings.changed, 0);
  auto staged = co_await std::move(op);
  if (!staged) co_return context_of<void>(std::unexpected(std::move(staged.error())), "Failed to stage change");
  if (link) {
    auto registering = register_staged_link(holder_of(settings, staged->repository), change, copy, staged->node);
    auto registered = co_await std::move(registering);
    if (!registered) co_return registered;
  }
  co_return RealizeResult<void>{};
}

// ---------------------------------------------------------------------------
// The run.

namespace {

struct DiscoveredChange {
  Node node;
  NodeChange change;
};
using ChangeChannel = async::Channel<DiscoveredChange>;

boost::asio::awaitable<stage::StageResult<void>> discover_change_nodes(ChangeList changes,
                                                                      std::shared_ptr<SyncProgressCounters> progress,
                                                                      std::shared_ptr<ChangeChannel> channel) {
  auto walk = [&]() -> boost::asio::awaitable<stage::StageResult<void>> {
    for (const NodeChange& change : *changes) {
      if (change.action == NodeChangeAction::Delete) continue;
      auto target = co_await read_side_node(change.to);
      if (!target) {
        co_return context_of<void>(std::unexpected(std::move(target.error())), "Failed deserializing state node block");
      }
      if ((target->flags & node::flags::File) != 0) {
        progress->file_update_total.fetch_add(1, std::memory_order_relaxed);
        progress->bytes_update_total.fetch_add(target->size, std::memory_order_relaxed);
      }
      // Built apart from the await: the item must be destroyed exactly once.
      auto send = channel->send(DiscoveredChange{*target, change});
      auto sent = co_await std::move(send);
      if (!sent) co_return std::unexpected(internal(std::string(RECURSION_TASK_FAILED)));
    }
    co_return stage::StageResult<void>{};
  };
  auto walk_awaitable = walk();
  auto result = co_await std::move(walk_awaitable);
  channel->close();  // the dispatch task drains what was sent
  progress->discovery_complete.store(true);
  emit_sync_progress(*progress);
  co_return result;
}

boost::asio::awaitable<stage::StageResult<void>> dispatch_changes(std::shared_ptr<ChangeChannel> channel,
                                                                 RealizeSettings settings) {
  stage::RecursionTasks tasks;
  stage::StageResult<void> slot;
  auto harvest = [&] {
    while (auto outcome = tasks.try_take()) {
      stage::merge_first_error(slot, stage::joined_result(std::move(*outcome), RECURSION_TASK_FAILED));
    }
  };
  FileWriteBatch batch;
  // The staged state changes only here while the run dispatches.
  std::optional<stage::FolderStager> stager;
  if (settings.staged) {
    stager.emplace(settings.context, settings.staged, std::make_shared<stage::StageCounters>(), settings.changed);
  }
  while (true) {
    auto item = co_await channel->receive();
    if (!item) break;
    auto op = realize_change(item->node, std::move(item->change), tasks, settings, &batch, stager ? &*stager : nullptr);
    auto realized = co_await std::move(op);
    stage::merge_first_error(slot, std::move(realized));
    harvest();
    while (tasks.running() > MAX_OUTSTANDING_FILE_TASKS) {
      auto outcome = co_await tasks.take();
      stage::merge_first_error(slot, stage::joined_result(std::move(outcome), RECURSION_TASK_FAILED));
    }
    if (!slot) break;
  }
  // The files gathered last are written like every file whose change was realized.
  flush_file_batch(batch, tasks, settings);
  // A discovery task still sending learns that nobody takes its changes.
  channel->close();
  while (tasks.running() > 0) {
    auto outcome = co_await tasks.take();
    stage::merge_first_error(slot, stage::joined_result(std::move(outcome), RECURSION_TASK_FAILED));
  }
  co_return slot;
}

// A deletion that removes a file or a folder of the working tree (not a
// link's files) from disk.
bool removes_from_disk(const RealizeSettings& settings, const NodeChange& change) {
  return !settings.skip_working_files && (change.flags & stream::change_flags::Done) == 0 &&
         (change.from.flags & node::flags::Link) == 0 && node::is_real_node(change.from.mapping.node);
}
bool removes_plain_file(const RealizeSettings& settings, const NodeChange& change) {
  return removes_from_disk(settings, change) && (change.from.flags & node::flags::File) != 0;
}
bool removes_folder(const RealizeSettings& settings, const NodeChange& change) {
  return removes_from_disk(settings, change) && (change.from.flags & node::flags::File) == 0;
}

// What among the deletions is removed together first: the files of one
// folder, consecutive among the deletions (deepest first), by one job of the
// I/O pool each, as the small files of one folder are written, a few folders
// at once; then the folders, now empty, the deepest first, those of one
// parent by one job. An entry per deletion: whether it is gone; what is not
// is removed one at a time afterwards, with its retries and its errors.
boost::asio::awaitable<std::vector<bool>> remove_files_together(const RealizeSettings& settings,
                                                                const std::vector<const NodeChange*>& deletions) {
  struct Runs {
    std::vector<bool> removed;
    std::mutex lock;
  };
  auto runs = std::make_shared<Runs>();
  runs->removed.assign(deletions.size(), false);
  if (!settings.provider->folds_file_steps()) co_return std::move(runs->removed);
  stage::RecursionTasks tasks;
  std::size_t index = 0;
  while (index < deletions.size()) {
    if (!removes_plain_file(settings, *deletions[index])) {
      ++index;
      continue;
    }
    const std::string_view folder = paths::parent_text_or_empty(change_path(*deletions[index]).text());
    std::vector<paths::RepoPath> run;
    const std::size_t begin = index;
    while (index < deletions.size() && run.size() < MAX_REMOVED_TOGETHER &&
           removes_plain_file(settings, *deletions[index]) &&
           paths::parent_text_or_empty(change_path(*deletions[index]).text()) == folder) {
      run.push_back(change_path(*deletions[index]));
      ++index;
    }
    while (tasks.running() >= FOLDERS_REMOVED_AT_ONCE) (void)co_await tasks.take();
    tasks.spawn([](fs::ProviderHandle provider, std::vector<paths::RepoPath> files, std::shared_ptr<Runs> runs,
                   std::size_t begin) -> boost::asio::awaitable<stage::StageResult<void>> {
      auto removing = provider->remove_files_of_folder(files);
      const std::vector<bool> removed = co_await std::move(removing);
      std::lock_guard hold(runs->lock);
      for (std::size_t k = 0; k < removed.size(); ++k) runs->removed[begin + k] = removed[k];
      co_return stage::StageResult<void>{};
    }(settings.provider, std::move(run), runs, begin));
  }
  while (tasks.running() > 0) (void)co_await tasks.take();
  // The folders: by depth, the deepest first, then by parent.
  std::vector<std::size_t> folders;
  for (std::size_t i = 0; i < deletions.size(); ++i) {
    if (removes_folder(settings, *deletions[i])) folders.push_back(i);
  }
  const auto depth = [&](std::size_t i) {
    const std::string_view text = change_path(*deletions[i]).text();
    return std::count(text.begin(), text.end(), '/');
  };
  const auto parent = [&](std::size_t i) { return paths::parent_text_or_empty(change_path(*deletions[i]).text()); };
  std::stable_sort(folders.begin(), folders.end(), [&](std::size_t a, std::size_t b) {
    const auto da = depth(a), db = depth(b);
    return da != db ? da > db : parent(a) < parent(b);
  });
  for (std::size_t at = 0; at < folders.size();) {
    std::vector<paths::RepoPath> run;
    std::vector<std::size_t> which;
    const std::size_t first = folders[at];
    while (at < folders.size() && run.size() < MAX_REMOVED_TOGETHER && depth(folders[at]) == depth(first) &&
           parent(folders[at]) == parent(first)) {
      run.push_back(change_path(*deletions[folders[at]]));
      which.push_back(folders[at]);
      ++at;
    }
    auto removing = settings.provider->remove_files_of_folder(run);
    const std::vector<bool> removed = co_await std::move(removing);
    for (std::size_t k = 0; k < removed.size(); ++k) runs->removed[which[k]] = removed[k];
  }
  co_return std::move(runs->removed);
}

boost::asio::awaitable<RealizeResult<void>> realize_deletions(const RealizeSettings& settings,
                                                              const std::vector<const NodeChange*>& deletions) {
  auto removing = remove_files_together(settings, deletions);
  const std::vector<bool> removed_together = co_await std::move(removing);
  for (std::size_t index = 0; index < deletions.size(); ++index) {
    const NodeChange* change = deletions[index];
    const paths::RepoPath& p = change_path(*change);
    const bool is_link = (change->from.flags & node::flags::Link) != 0;
    bool is_file = false;
    if (is_link) {
      // A link's files go with their folder.
    } else if (removed_together[index]) {
      is_file = (change->from.flags & node::flags::File) != 0;
    } else if (node::is_real_node(change->from.mapping.node)) {
      auto base_node = co_await read_side_node(change->from);
      if (!base_node) {
        co_return context_of<void>(std::unexpected(std::move(base_node.error())), "Failed deserializing state node block");
      }
      is_file = (base_node->flags & node::flags::File) != 0;
    } else {
      auto info = co_await settings.provider->node_file_info(p);
      if (!info) co_return std::unexpected(std::move(info.error()));
      is_file = info->kind == fs::FileKind::File;
    }
    bool emit = true;
    if (!settings.skip_working_files && (change->flags & stream::change_flags::Done) == 0 && !removed_together[index]) {
      base::RetryPolicy policy = fsutil::fs_retry_policy();
      std::uint32_t attempts = 0;
      while (true) {
        auto removing = is_link ? settings.provider->remove_path_tree(p) : settings.provider->remove_path(p);
        auto removed = co_await std::move(removing);
        if (removed) break;
        ++attempts;
        if (is_link && !removed.error().holds<error_set::InvalidPath>()) {
          base::kestrine_log(LogLevel::Warn, REALIZE_LOG_TARGET,
                             "Unable to unlink linked repository files at {}: {}\n (attempt {} of {})", p.text(),
                             removed.error().display(), attempts, 10);
        }
        // A path that may not be removed never will be: no retry, no kept folder.
        if (removed.error().holds<error_set::InvalidPath>()) co_return removed;
        if (!is_file && !is_link) {
          // A folder that still holds files the state does not know stays.
          emit = false;
          break;
        }
        const bool again = co_await base::retry_wait(policy, *settings.clock);
        if (!again) {
          co_return std::unexpected(
              internal(fmt::format("Failed to remove file or directory from local file system {}", p.text())));
        }
      }
    }
    if (!settings.skip_working_files && (change->flags & stream::change_flags::Done) == 0) {
      if (settings.context && settings.context->mutable_store()) {
        settings.provider->pending_mtimes.push(
            repository::FileTimeRecord{repository::mutable_key_file_mtime(settings.context->id(), p.text()), 0});
      }
    }
    settings.progress->file_delete.fetch_add(1, std::memory_order_relaxed);
    if (emit) emit_sync_file(p.text(), 0, NodeChangeAction::Delete, is_file);
    if (settings.staged && lies_below_link(settings, change->from)) {
      auto deleting = stage_deletion_across_links(settings, p, stage_word(settings), is_link, change->from.address.context);
      auto deleted = co_await std::move(deleting);
      if (!deleted) co_return deleted;
    } else if (settings.staged) {
      auto found = co_await state::lookup_node(*settings.staged, 0, p);
      if (!found) {
        if (found.error().holds<error_set::NodeNotFound>()) continue;
        co_return context_of<void>(std::unexpected(std::move(found.error())), "Failed to stage change");
      }
      if (!node::is_real_node(*found)) continue;
      auto op = stage::mark_node_deleted(settings.context, settings.staged, p, *found, stage_word(settings),
                                         std::make_shared<stage::StageCounters>(), nullptr);
      auto deleted = co_await std::move(op);
      if (!deleted) co_return context_of<void>(std::move(deleted), "Failed to stage change");
      if (is_link) {
        auto unregistering = remove_registered_link(settings.staged, change->from.address.context, *found);
        auto unregistered = co_await std::move(unregistering);
        if (!unregistered) co_return unregistered;
      }
    }
  }
  co_return RealizeResult<void>{};
}

}  // namespace

namespace {
// A path through the repository's own folder, which no state may write or
// remove, whatever its letter case.
bool passes_own_folder(std::string_view text) {
  for (std::string_view component : paths::split_path_components(text)) {
    if (paths::lowercase(component) == ".kestrine") return true;
  }
  return false;
}

}  // namespace

// Refuses a change list that names the repository's own folder on either side
// (as a path through "." or ".." is refused), before anything on disk changes.
RealizeResult<void> detail::refuse_own_folder_paths(const ChangeList& changes) {
  for (const NodeChange& change : *changes) {
    for (const paths::RepoPath* path : {&change_path(change), &change.from.mapping.path}) {
      if (!passes_own_folder(path->text())) continue;
      base::kestrine_log(LogLevel::Warn, REALIZE_LOG_TARGET, "Refusing the path {}: it names the repository's folder",
                         path->text());
      return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{std::string(path->text())}));
    }
  }
  return {};
}

namespace {

// The folders the list only re-cases (a move to the same name in other
// letter case), by their new path, each with the name it has until then.
std::map<std::string, std::string, std::less<>> recased_folders(const std::vector<NodeChange>& changes) {
  std::map<std::string, std::string, std::less<>> out;
  for (const NodeChange& change : changes) {
    if (change.action != NodeChangeAction::Move || change.from.mapping.path.empty()) continue;
    if ((change.to.flags & (node::flags::File | node::flags::Link)) != 0) continue;
    const std::string_view from = change.from.mapping.path.text();
    const std::string_view to = change.to.mapping.path.text();
    if (from == to || paths::lowercase(from) != paths::lowercase(to)) continue;
    const std::size_t slash = from.rfind('/');
    out.emplace(std::string(to), std::string(slash == std::string_view::npos ? from : from.substr(slash + 1)));
  }
  return out;
}

// A deleted path as it stands on disk when the deletions run: the diff names
// it below its folders' new spelling, and the moves that re-case those
// folders come after the deletions.
paths::RepoPath spelled_on_disk(const paths::RepoPath& path,
                                const std::map<std::string, std::string, std::less<>>& recased) {
  const std::string_view text = path.text();
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const auto found = slash == std::string_view::npos ? recased.end() : recased.find(text.substr(0, end));
    if (!out.empty()) out += '/';
    if (found != recased.end()) {
      out += found->second;
      changed = true;
    } else {
      out += text.substr(start, end - start);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return changed ? paths::path_from_str(out) : path;
}

boost::asio::awaitable<RealizeResult<void>> realize_changes_body(const RealizeSettings& settings, ChangeList changes) {
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Realize {} changes", changes->size());
  if (auto refused = detail::refuse_own_folder_paths(changes); !refused) co_return refused;
  const auto recased = recased_folders(*changes);
  std::vector<NodeChange> respelled;  // deletions below a re-cased folder, named as on disk
  if (!recased.empty()) respelled.reserve(changes->size());  // no move of what `deletions` points at
  std::vector<const NodeChange*> deletions;
  for (const NodeChange& change : *changes) {
    if (change.action != NodeChangeAction::Delete) continue;
    if (!recased.empty()) {
      paths::RepoPath on_disk = spelled_on_disk(change.from.mapping.path, recased);
      if (on_disk != change.from.mapping.path) {
        respelled.push_back(change);
        respelled.back().from.mapping.path = std::move(on_disk);
        deletions.push_back(&respelled.back());
        continue;
      }
    }
    deletions.push_back(&change);
  }
  settings.progress->file_delete_total.store(deletions.size());
  // Deepest first: a folder after everything inside it.
  std::stable_sort(deletions.begin(), deletions.end(), [](const NodeChange* a, const NodeChange* b) {
    return change_path(*a).text() > change_path(*b).text();
  });
  auto deleted = co_await realize_deletions(settings, deletions);
  if (!deleted) co_return deleted;
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Deleted paths realized");

  // Parent folders of what arrives, each staged once, from the top down.
  if (settings.staged) {
    // Each with whether a change below a link needs it (then it may be the
    // link itself or lie inside the linked repository).
    std::map<std::string, bool> parents;
    for (const NodeChange& change : *changes) {
      if (change.action != NodeChangeAction::Add && change.action != NodeChangeAction::Move &&
          change.action != NodeChangeAction::Copy) {
        continue;
      }
      const bool below_link = lies_below_link(settings, change.to);
      std::string_view parent = paths::parent_text_or_empty(change_path(change).text());
      while (!parent.empty()) {
        auto [at, added] = parents.try_emplace(std::string(parent), below_link);
        if (!added) {
          if (!at->second || below_link) break;
          at->second = false;
        }
        parent = paths::parent_text_or_empty(parent);
      }
    }
    for (const auto& [parent, below_link] : parents) {  // sorted: a folder before what is inside it
      Node folder;
      folder.flags = stage_word(settings);
      if (below_link) {
        auto staging = stage_parent_across_links(settings, folder, paths::path_from_str(parent));
        auto staged = co_await std::move(staging);
        if (!staged) co_return staged;
        continue;
      }
      auto op = stage::stage_path_from_node(folder, paths::path_from_str(parent), settings.context, settings.staged,
                                            std::make_shared<stage::StageCounters>(), nullptr, 0);
      auto staged = co_await std::move(op);
      if (!staged) co_return context_of<void>(std::unexpected(std::move(staged.error())), "Failed to stage change");
    }
  }

  // Modified and added paths.
  auto channel = std::make_shared<ChangeChannel>(CHANGE_CHANNEL_CAPACITY);
  stage::RecursionTasks discovery;
  stage::RecursionTasks dispatch;
  discovery.spawn(discover_change_nodes(changes, settings.progress, channel));
  dispatch.spawn(dispatch_changes(channel, settings));
  auto discovered = co_await discovery.take();
  auto dispatched = co_await dispatch.take();
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Modified/added paths realized");
  emit_sync_progress(*settings.progress);
  if (!discovered.result) co_return stage::joined_result(std::move(discovered), RECURSION_TASK_FAILED);
  if (!dispatched.result) co_return stage::joined_result(std::move(dispatched), RECURSION_TASK_FAILED);
  if (!*dispatched.result) co_return std::move(*dispatched.result);
  co_return std::move(*discovered.result);
}
}  // namespace

bool warms_store(const std::vector<NodeChange>& changes) {
  std::size_t writes = 0;
  for (const NodeChange& change : changes) {
    if (change.action == NodeChangeAction::Delete || (change.to.flags & node::flags::File) == 0 ||
        (change.to.flags & node::flags::Link) != 0 || base::is_zero_hash(change.to.address.hash)) {
      continue;
    }
    if (++writes >= WARM_STORE_FILE_WRITES) return true;
  }
  return false;
}

boost::asio::awaitable<RealizeResult<void>> realize_changes(RealizeSettings settings, ChangeList changes) {
  const bool own_table = settings.staged && !settings.changed;
  if (own_table) settings.changed = std::make_shared<stage::ChangedRepositories>();
  ProgressReporter reporter(settings.progress, *settings.clock);
  // The warm-up never fails (a read that needs what it missed loads it
  // itself) and ends before the outcome is told.
  vellumo::common::async::TaskSet warming(co_await boost::asio::this_coro::executor);
  std::shared_ptr<storage::ImmutableStore> store;
  if (settings.context && !settings.skip_working_files && !settings.store_warmed && warms_store(*changes)) {
    store = settings.context->revision_store().store;
  }
  if (store) {
    warming.spawn([](std::shared_ptr<storage::ImmutableStore> held) -> boost::asio::awaitable<void> {
      co_await held->warm_up();
    }(store));
  }
  auto realize_changes_body_awaitable = realize_changes_body(settings, std::move(changes));
  auto result = co_await std::move(realize_changes_body_awaitable);
  co_await warming.join();
  if (result && own_table) {
    auto carrying = carry_staged_links(settings);
    result = co_await std::move(carrying);
  }
  // The reporter is gone before the caller hears the outcome.
  co_await reporter.stop();
  co_return result;
}

}  // namespace kestrine::revision::realize
