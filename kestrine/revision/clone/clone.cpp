/*
 * Writes the tree of a revision state into a working copy with many concurrent coroutines.
 * clone_revision makes the target directory and spawns one walk; walks read child entries, filter
 * them, and spawn file tasks, file batches, link tasks and further walks into one TaskSet, which
 * clone_revision joins. Each task gets its own copy of the CloneContext, whose shared pointers
 * lead to the same counters, record channel and failure slot. The first failure offered is the one
 * reported, and walks stop before their next child once the slot holds one.
 */
#include "kestrine/revision/clone/clone.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/task_set.h"
#include "common/safe_path/safe_path.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"

namespace kestrine::revision::clone {

namespace {

using base::LogLevel;
using paths::RepoPath;

// The kernel takes no longer path; a deeper tree than this fits is refused
// instead of being walked on.
constexpr std::size_t MAX_CLONE_PATH = 4000;
constexpr std::uint8_t CLONE_RULE_MODE = 2;
// Small files written by one I/O job; with the 100 file permits, about ten
// such jobs run at once.
constexpr std::size_t CLONE_BATCH_FILES = 10;

LibraryErrorKind internal(std::string message) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message)));
}

// The result must hold an error: error() is taken unconditionally, and on an expected that holds a
// value this is undefined behaviour. Callers test for failure first.
template <class T, class E>
LibraryErrorKind failed_with(std::expected<T, E> result, std::string_view message) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message).error();
}

using FsLookup = fs::FsResult<fs::FileInfo>;

// The empty path is the root of the working copy, where the name stands alone: "" and "a.txt" give
// "a.txt".
RepoPath joined(const RepoPath& path, std::string_view name) {
  if (path.text().empty()) return paths::path_from_str(name);
  return paths::path_from_buffers(paths::path_join(path, name));
}

// Gives the text before the last slash, so "a/b/c.txt" has the parent "a/b". A path without a
// slash, such as "c.txt", has none: clone_file then hashes the empty text, and
// ensure_parent_directory has nothing to create.
std::optional<RepoPath> parent_of(const RepoPath& path) {
  const std::string_view text = path.text();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return paths::path_from_str(text.substr(0, slash));
}

// Keys the sets of known and fresh directories. std::hash promises equal results just within one
// run of the program, so the value must not be stored or sent elsewhere. A directory has to be
// hashed from the same path text in make_directory, clone_file and walk, or the look-ups would
// miss it.
std::uint64_t path_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

boost::asio::awaitable<CloneResult<void>> apply_executable_flag(const fs::FilesystemProvider& provider,
                                                                const RepoPath& path, const node::Node& node,
                                                                const fs::FileInfo& info) {
  // The lowest mode bit alone counts: a mode of 5 wants 1, a mode of 4 wants 0. Nothing is set for
  // an entry that is not a regular file, for a mode_flag of 2, which can never equal the wanted
  // value, or for a flag that already agrees.
  const std::uint8_t wanted = node.mode & 1;
  if (info.kind != fs::FileKind::File || info.mode_flag == 2 || info.mode_flag == wanted) {
    co_return CloneResult<void>{};
  }
  auto setting = provider.set_file_mode(path, wanted);
  auto set = co_await std::move(setting);
  if (!set) co_return std::unexpected(failed_with(std::move(set), fmt::format("Failed to clone file {}", path.text())));
  co_return CloneResult<void>{};
}

// The set of known directories spares a provider call for files whose parent was already made or
// found. Two tasks may both miss and both try to create the parent; the check after a failed
// creation covers that case.
boost::asio::awaitable<CloneResult<void>> ensure_parent_directory(const CloneContext& context, const RepoPath& path) {
  std::optional<RepoPath> parent = parent_of(path);
  if (!parent) co_return CloneResult<void>{};
  const std::uint64_t hash = path_hash(parent->text());
  if (context.counters->directory_known(hash)) co_return CloneResult<void>{};
  auto creating = context.provider->create_directories(*parent);
  auto created = co_await std::move(creating);
  if (!created) {
    // A failed creation is accepted when a directory stands there now, for instance because
    // another task made it in between. Otherwise the creation error is the one reported, not that
    // of the look-up.
    auto asking = context.provider->node_file_info(*parent);
    auto info = co_await std::move(asking);
    if (!info || info->kind != fs::FileKind::Directory) {
      co_return std::unexpected(failed_with(
          std::move(created), fmt::format("Failed to create directory {} as parent of {}", parent->text(), path.text())));
    }
  }
  context.counters->add_directory(hash);
  co_return CloneResult<void>{};
}

// One file: kept when identical, refused or replaced when different, else
// written. The record names the working-copy path.
boost::asio::awaitable<CloneResult<std::optional<FileMtimeRecord>>> clone_file(const CloneContext& context,
                                                                              const node::Node& node,
                                                                              const RepoPath& path) {
  CloneCounters& counters = *context.counters;
  const fs::FilesystemProvider& provider = *context.provider;
  std::optional<RepoPath> folder = parent_of(path);
  // A fresh directory was absent when make_directory looked and was then created by this clone, so
  // the look-up for a file already there is skipped. Files at the root use the hash of the empty
  // text, which matches what make_directory stores for an empty target.
  const bool fresh = counters.directory_fresh(path_hash(folder ? folder->text() : std::string_view()));
  FsLookup found = fs::FileInfo{};
  if (!fresh) {
    auto asking = provider.node_file_info(path);
    found = co_await std::move(asking);
  }
  if (found && found->kind != fs::FileKind::None) {
    bool identical = false;
    // Sizes are compared first because a difference settles the question without comparing
    // contents.
    if (found->kind == fs::FileKind::File && found->size == node.size) {
      const immutable::StoreHandle store = context.repository->revision_store();  // held while the comparison runs
      auto comparing = provider.compare_with_store(store, path, node.address, node.size);
      auto compared = co_await std::move(comparing);
      // A comparison that fails counts as different, so the file is refused or, with force,
      // replaced instead of being kept unchecked.
      identical = compared && *compared == file_times::ContentComparison::Same;
    }
    if (identical) {
      auto flagging = apply_executable_flag(provider, path, node, *found);
      auto flagged = co_await std::move(flagging);
      if (!flagged) co_return std::unexpected(std::move(flagged.error()));
      counters.files_complete.fetch_add(1);
      counters.files_retained.fetch_add(1);
      co_return FileMtimeRecord{std::string(path.text()), found->modified};
    }
    if (!context.force) {
      base::kestrine_log(LogLevel::Error, CLONE_LOG_TARGET, "File already exist in file system and not identical {}",
                         path.text());
      co_return std::unexpected(internal(fmt::format("File already exist in file system: {}", path.text())));
    }
    if (!context.dry_run) {
      auto deleting = provider.remove_path(path);
      auto deleted = co_await std::move(deleting);
      if (!deleted) co_return std::unexpected(internal(fmt::format("Failed to force delete existing file {}", path.text())));
    }
    // Counted in a dry run too, so the summary tells how many files force would replace.
    counters.files_replaced.fetch_add(1);
  }
  if (context.dry_run) {
    counters.files_complete.fetch_add(1);
    // No record goes with this result, since no file was written; the calling task pushes one just
    // when the optional holds a value.
    co_return std::nullopt;
  }
  auto parenting = ensure_parent_directory(context, path);
  auto parent = co_await std::move(parenting);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  const std::string failure = fmt::format("Failed to clone file {}", path.text());
  fs::FileInfo written;
  // An empty file needs no content from the store. It is created directly and then looked up,
  // because its modification time is needed for the record.
  if (node.size == 0) {
    auto making = provider.create_empty_file(path);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(failed_with(std::move(made), failure));
    auto reading = provider.node_file_info(path);
    auto info = co_await std::move(reading);
    if (!info) co_return std::unexpected(failed_with(std::move(info), failure));
    written = *info;
  } else {
    auto writing = provider.write_node_file(path, node, *context.repository);
    auto info = co_await std::move(writing);
    if (!info) co_return std::unexpected(failed_with(std::move(info), failure));
    counters.bytes_transferred.fetch_add(node.size);
    written = *info;
  }
  auto flagging = apply_executable_flag(provider, path, node, written);
  auto flagged = co_await std::move(flagging);
  if (!flagged) co_return std::unexpected(std::move(flagged.error()));
  counters.files_complete.fetch_add(1);
  co_return FileMtimeRecord{std::string(path.text()), written.kind == fs::FileKind::File ? written.modified : 0};
}

// The parameters are values because the task runs on after the walk has moved to other children;
// references to the walk's locals would dangle. The permit is held until the record or the failure
// has been handed over, so it bounds the number of files being worked on.
boost::asio::awaitable<void> clone_file_task(CloneContext context, vellumo::common::async::SemaphorePermit permit,
                                             node::Node node, RepoPath path, std::shared_ptr<CloneFailure> slot) {
  CloneCounters& counters = *context.counters;
  counters.files_started.fetch_add(1);
  const std::uint64_t running = counters.files_in_flight.fetch_add(1) + 1;
  std::uint64_t peak = counters.files_in_flight_peak.load();
  // Raises the shared peak without a lock. A failed exchange reloads `peak`, so the loop ends once
  // this count is stored or another task has stored one at least as high: with 5 running and a
  // peak of 3 it tries to store 5, and gives up if it then reads 6.
  while (running > peak && !counters.files_in_flight_peak.compare_exchange_weak(peak, running)) {
  }
  auto cloning = clone_file(context, node, path);
  auto cloned = co_await std::move(cloning);
  counters.files_in_flight.fetch_sub(1);
  if (!cloned) {
    slot->offer(std::move(cloned.error()));
  } else if (*cloned) {
    context.records->push(std::move(**cloned));
  }
  permit.release();
}

// Small files bound for directories this clone made (nothing stands there to
// compare or replace): written together, one I/O job for the whole batch,
// instead of a job (and its hand-offs) per file. A file the batch leaves
// unwritten goes the single-file way.
using SmallFiles = std::vector<fs::FilesystemProvider::SmallFile>;

boost::asio::awaitable<void> clone_batch_task(CloneContext context,
                                              std::vector<vellumo::common::async::SemaphorePermit> permits,
                                              SmallFiles files, std::shared_ptr<CloneFailure> slot) {
  CloneCounters& counters = *context.counters;
  // The whole batch counts as started and in flight at once: ten files add 10 here, and the 10 are
  // taken off together after the last answer has been dealt with.
  const std::uint64_t n = files.size();
  counters.files_started.fetch_add(n);
  const std::uint64_t running = counters.files_in_flight.fetch_add(n) + n;
  std::uint64_t peak = counters.files_in_flight_peak.load();
  while (running > peak && !counters.files_in_flight_peak.compare_exchange_weak(peak, running)) {
  }
  // The span points into `files`, which stays unchanged in this coroutine's frame until the
  // answers have arrived.
  const std::span<const fs::FilesystemProvider::SmallFile> batch(files);
  auto writing = context.provider->write_small_files(batch, *context.repository);
  auto answers = co_await std::move(writing);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::FilesystemProvider::SmallFile& file = files[i];
    // A file counts as unwritten when the answers are shorter than the batch or its slot is empty.
    // clone_file then does its own byte and completion counts, so none are added here. An answer
    // that holds an error is another case: it is offered as a failure below and not tried again.
    if (i >= answers.size() || !answers[i]) {
      auto cloning = clone_file(context, file.node, file.path);
      auto cloned = co_await std::move(cloning);
      if (!cloned) {
        slot->offer(std::move(cloned.error()));
      } else if (*cloned) {
        context.records->push(std::move(**cloned));
      }
      continue;
    }
    if (!*answers[i]) {
      slot->offer(failed_with(std::move(*answers[i]), fmt::format("Failed to clone file {}", file.path.text())));
      continue;
    }
    const fs::FileInfo& written = **answers[i];
    counters.bytes_transferred.fetch_add(file.node.size);
    counters.files_complete.fetch_add(1);
    context.records->push(
        FileMtimeRecord{std::string(file.path.text()), written.kind == fs::FileKind::File ? written.modified : 0});
  }
  counters.files_in_flight.fetch_sub(n);
  for (auto& permit : permits) permit.release();
}

// The batch of a walk, handed to a task of its own once full or once the walk
// leaves the directory. Its permits are taken only then, all at once: a walk
// never holds permits while it waits for more.
struct PendingBatch {
  SmallFiles files;
};

// An empty batch acquires nothing and spawns nothing, so the walk can call this at the end of a
// directory without a test. Otherwise a single acquire asks for as many permits as there are
// files, seven for seven files, and the one permit object moves into the task with them.
boost::asio::awaitable<CloneResult<void>> spawn_batch(const CloneContext& context, PendingBatch& batch) {
  if (batch.files.empty()) co_return CloneResult<void>{};
  auto acquiring = context.counters->file_inflight.acquire(batch.files.size());
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(internal("file_inflight semaphore closed unexpectedly"));
  std::vector<vellumo::common::async::SemaphorePermit> permits;
  permits.push_back(std::move(*permit));
  SmallFiles files = std::move(batch.files);
  // The walk goes on filling the same PendingBatch, so it has to be empty when this returns.
  batch.files.clear();
  context.tasks->spawn(clone_batch_task(context, std::move(permits), std::move(files), context.failure));
  co_return CloneResult<void>{};
}

// The directory step: the directory made (reported only, in a dry run), or
// found already standing.
boost::asio::awaitable<CloneResult<void>> make_directory(const CloneContext& context, const RepoPath& path) {
  if (context.dry_run) {
    base::kestrine_log(LogLevel::Info, CLONE_LOG_TARGET, "{}", path.text());
    co_return CloneResult<void>{};
  }
  const std::uint64_t hash = path_hash(path.text());
  auto looking = context.provider->node_file_info(path);
  auto standing = co_await std::move(looking);
  if (standing && standing->kind == fs::FileKind::Directory) {
    context.counters->add_directory(hash);
    co_return CloneResult<void>{};
  }
  auto creating = context.provider->create_directories(path);
  auto created = co_await std::move(creating);
  if (created) {
    context.counters->add_directory(hash);
    // Fresh needs both facts: the first look-up found nothing there, and the creation succeeded.
    // After a failed look-up the directory is merely known, since it may already hold files, and
    // marking it fresh would make clone_file skip its check for them.
    if (standing && standing->kind == fs::FileKind::None) context.counters->add_fresh_directory(hash);
    co_return CloneResult<void>{};
  }
  // The directory may have appeared since the first look, made by another task or process. It is
  // then known but not fresh, because its contents are not this clone's alone.
  auto asking = context.provider->node_file_info(path);
  auto info = co_await std::move(asking);
  if (info && info->kind == fs::FileKind::Directory) {
    context.counters->add_directory(hash);
    co_return CloneResult<void>{};
  }
  co_return std::unexpected(internal(fmt::format("Failed to create directory {}", path.text())));
}

// One directory whose children a walk visits: where it lies on the working
// copy, its rule verdict, its cursor, and whether it counts as a directory
// step in flight.
struct Frame {
  RepoPath path;
  filter::FilterVerdict verdict;
  state::NamedChildCursor cursor;
  // When true, whoever drops this frame owes one decrement of directories_in_flight.
  bool counted = false;
};

// Declared ahead of its definition because the calls form a circle: walk spawns link_task, which
// comes back to walk through resolve_link.
boost::asio::awaitable<void> walk(CloneContext context, RepoPath path, std::uint32_t node,
                                  filter::FilterVerdict verdict, bool counted);
boost::asio::awaitable<void> link_task(CloneContext context, node::Node link, RepoPath path,
                                       std::shared_ptr<CloneFailure> slot);

// Walks the children of `node` (below `path`), depth first: files and links as
// tasks, subdirectories as walks of their own while few are in flight, else
// in place on the walk's explicit stack. `counted` directory steps (its own,
// when given, and those walked in place) leave the in-flight count as the walk
// is done with them. A failure goes to the clone's slot.
boost::asio::awaitable<void> walk(CloneContext context, RepoPath path, std::uint32_t node,
                                  filter::FilterVerdict verdict, bool counted) {
  CloneCounters& counters = *context.counters;
  CloneFailure& failure = *context.failure;
  std::vector<Frame> stack;
  // Holds failures that also cancel the tasks still running, at the end of the walk. A failure put
  // straight into the slot ends this walk without cancelling the others.
  std::optional<LibraryErrorKind> read_failure;
  PendingBatch batch;
  // A batch does not pass through clone_file's dry-run branch, so batching is ruled out in a dry
  // run. The provider also has to say that it folds file steps.
  const bool batching = !context.dry_run && context.provider->folds_file_steps();
  {
    auto opening = state::NamedChildCursor::open(context.state, node);
    auto cursor = co_await std::move(opening);
    if (!cursor) {
      // No frame exists yet to carry the count, so the loop over the remaining frames at the end
      // would miss it.
      if (counted) counters.directories_in_flight.fetch_sub(1);
      read_failure = failed_with(std::move(cursor), "Failed to deserialize revision state node block");
    } else {
      stack.push_back(Frame{path, verdict, std::move(*cursor), counted});
    }
  }
  // The shared slot is tested before each child, so a failure in another task ends this walk too.
  while (!stack.empty() && !read_failure && !failure.holds()) {
    // The reference holds until the stack changes. Neither place that changes it, the pop_back and
    // the push_back below, uses `top` afterwards in the same iteration.
    Frame& top = stack.back();
    auto stepping = top.cursor.next();
    auto child = co_await std::move(stepping);
    if (!child) {
      read_failure = failed_with(std::move(child), "Failed to deserialize revision state node block");
      break;
    }
    // An empty child marks the end of the directory. The batch sent off here can also hold files
    // of a parent directory, since the frames of a walk share one batch and a subdirectory walked
    // in place adds to what its parent gathered.
    if (!*child) {
      auto spawning = spawn_batch(context, batch);
      auto spawned = co_await std::move(spawning);
      if (!spawned) {
        read_failure = std::move(spawned.error());
        break;
      }
      if (top.counted) counters.directories_in_flight.fetch_sub(1);
      stack.pop_back();
      continue;
    }
    const state::NamedChildCursor::Child& entry = **child;
    // A linked state's names pass the stricter check of every name joined
    // onto a path from outside input.
    if (!acceptable_node_name(entry.name) ||
        (context.link_chain && !vellumo::common::safe_path::is_safe_name(entry.name))) {
      read_failure = internal(std::string(BAD_NODE_NAME));
      break;
    }
    RepoPath child_path = joined(top.path, entry.name);
    // The limit applies to the joined path within the working copy: a text of 4000 bytes passes,
    // one of 4001 is refused.
    if (child_path.text().size() > MAX_CLONE_PATH) {
      read_failure = internal(fmt::format("Path too long for the working copy: {}", top.path.text()));
      break;
    }
    // Bit 1 is tested before bit 2, and a node with neither is a directory: flags of 1 or 3 give a
    // file, 2 a link, 0 a directory.
    const bool is_file = (entry.record.flags & 1) != 0;
    const bool is_link = !is_file && (entry.record.flags & 2) != 0;
    const bool is_dir = !is_file && !is_link;
    filter::MatchResult rule = context.repository->match_path_rules(top.verdict, child_path, is_dir, CLONE_RULE_MODE);
    // An excluded directory is left out with everything below it, since it is neither made nor
    // opened. For a directory that stays, the verdict is handed down to the matching of its
    // children.
    if (rule.excluded()) continue;
    if (is_file) {
      // The directory has to be fresh because clone_batch_task does not look for an existing file
      // before it writes. The other files take the single-file way below.
      if (batching && fs::small_file_fits(entry.record) && counters.directory_fresh(path_hash(top.path.text()))) {
        batch.files.push_back(fs::FilesystemProvider::SmallFile{std::move(child_path), entry.record});
        // With the limit at 10, the first nine files wait and the tenth sends the batch off.
        if (batch.files.size() < CLONE_BATCH_FILES) continue;
        auto spawning = spawn_batch(context, batch);
        auto spawned = co_await std::move(spawning);
        if (!spawned) {
          read_failure = std::move(spawned.error());
          break;
        }
        continue;
      }
      // The permit is taken before the task is spawned, so the walk itself waits when none is free
      // instead of piling up file tasks.
      auto acquiring = counters.file_inflight.acquire();
      auto permit = co_await std::move(acquiring);
      if (!permit) {
        read_failure = internal("file_inflight semaphore closed unexpectedly");
        break;
      }
      context.tasks->spawn(
          clone_file_task(context, std::move(*permit), entry.record, std::move(child_path), context.failure));
      continue;
    }
    if (is_link) {
      context.tasks->spawn(link_task(context, entry.record, std::move(child_path), context.failure));
      continue;
    }
    // The count goes up before the directory is made and is then handed on, either to the spawned
    // walk through `counted` or to the frame pushed below. The two failure exits in between have
    // to take it off themselves.
    const std::uint64_t before = counters.directories_in_flight.fetch_add(1);
    auto making = make_directory(context, child_path);
    auto made = co_await std::move(making);
    if (!made) {
      counters.directories_in_flight.fetch_sub(1);
      // Offered directly and not through read_failure, so file tasks already running may finish
      // while the walks stop at their next test of the slot.
      failure.offer(std::move(made.error()));
      break;
    }
    // `before` leaves this step out: with a limit of 8, a step that finds 8 others in flight still
    // gets a task of its own, and one that finds 9 is walked in place.
    if (before <= context.directory_task_limit) {
      context.tasks->spawn(walk(context, std::move(child_path), entry.id, rule.verdict, true));
      continue;
    }
    auto opening = state::NamedChildCursor::open(context.state, entry.id);
    auto cursor = co_await std::move(opening);
    if (!cursor) {
      counters.directories_in_flight.fetch_sub(1);
      read_failure = failed_with(std::move(cursor), "Failed to deserialize revision state node block");
      break;
    }
    stack.push_back(Frame{std::move(child_path), rule.verdict, std::move(*cursor), true});
  }
  // What was gathered still gets written, unless the clone is failing anyway.
  if (!read_failure && !failure.holds()) {
    auto spawning = spawn_batch(context, batch);
    auto spawned = co_await std::move(spawning);
    if (!spawned) read_failure = std::move(spawned.error());
  }
  // Frames left over from an early exit still owe their counts. After a normal end the stack is
  // empty and nothing happens here.
  for (const Frame& frame : stack) {
    if (frame.counted) counters.directories_in_flight.fetch_sub(1);
  }
  if (read_failure) {
    // A state that cannot be read: what is still running is stopped.
    failure.offer(std::move(*read_failure));
    // Cancelling follows the offer, so the slot already holds the cause when other tasks begin to
    // stop.
    context.tasks->cancel_all();
  }
}

// A link to a nested repository: cloned below its directory when that
// repository can be reached, else left out without a trace.
boost::asio::awaitable<CloneResult<void>> resolve_link(CloneContext context, const node::Node& link, RepoPath path) {
  const base::AddressContext linked_id = link.address.context;
  base::kestrine_log(LogLevel::Debug, CLONE_LOG_TARGET, "Resolve link {} node {}", base::fmt_hex(linked_id.bytes),
                     link.child);
  // A link into a repository the walk is already nested in would clone
  // without end; so would a chain deeper than any walk crosses.
  const std::vector<base::AddressContext> outer =
      context.link_chain ? *context.link_chain : std::vector<base::AddressContext>{context.repository->id()};
  // `outer` lists the repositories the walk is nested in. In a clone of A that was given no chain
  // it is just A: a link to B passes and makes the chain A, B, and a link to A found inside B is
  // then refused.
  if (std::find(outer.begin(), outer.end(), linked_id) != outer.end()) {
    co_return std::unexpected(internal("Cyclic link nesting detected"));
  }
  // For a clone started without a chain the starting repository counts too, so after two links
  // have been crossed the size is 3.
  if (outer.size() > MAX_CLONE_LINK_HOPS) co_return std::unexpected(internal("Maximum link nesting depth exceeded"));
  std::shared_ptr<repository::Repository> owner = context.repository->repository();
  if (!owner) co_return CloneResult<void>{};
  auto deriving = owner->context(linked_id);
  auto linked = co_await std::move(deriving);
  if (!linked || !*linked) co_return CloneResult<void>{};
  // The connection serves as a test of reach; the state is read through the linked context. An
  // unreachable repository leaves the link out and counts as success, while a reachable one whose
  // state cannot be read fails the clone.
  auto connecting = repository::connection(**linked);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return CloneResult<void>{};
  auto reading = state::read_state_data(**linked, link.address.hash);
  auto state = co_await std::move(reading);
  if (!state) co_return std::unexpected(failed_with(std::move(state), "Failed to load revision state"));
  base::kestrine_log(LogLevel::Info, CLONE_LOG_TARGET, "Clone link {} in {}", base::fmt_hex(linked_id.bytes),
                     path.text());
  if (!context.dry_run) {
    // The directory is made here without being recorded as known or fresh. Files directly below it
    // therefore go through clone_file with a look-up, and ensure_parent_directory records the
    // directory when one of them is written.
    auto creating = context.provider->create_directories(path);
    auto created = co_await std::move(creating);
    if (!created) {
      co_return std::unexpected(failed_with(std::move(created), fmt::format("Failed to create directory {}", path.text())));
    }
  }
  filter::FilterVerdict verdict = (*linked)->filter_matches(path);
  CloneContext nested = context;
  // The chain is copied before it grows, because other tasks may share the old one and must not
  // see this link in it.
  auto chain = std::make_shared<std::vector<base::AddressContext>>(outer);
  chain->push_back(linked_id);
  nested.link_chain = std::move(chain);
  nested.repository = std::move(*linked);
  nested.state = std::move(*state);
  // The nested context keeps the shared counters, records, task set and failure slot, so a failure
  // inside the linked tree lands in the slot while this function still returns success. `counted`
  // is false because no directory step was added for the link.
  auto walking = walk(std::move(nested), std::move(path), link.child, verdict, false);
  co_await std::move(walking);
  co_return CloneResult<void>{};
}

boost::asio::awaitable<void> link_task(CloneContext context, node::Node link, RepoPath path,
                                       std::shared_ptr<CloneFailure> slot) {
  auto resolving = resolve_link(std::move(context), link, std::move(path));
  auto resolved = co_await std::move(resolving);
  if (!resolved) slot->offer(std::move(resolved.error()));
}

}  // namespace

// Several tasks can fail at about the same time; the first error is kept and later ones are
// dropped.
void CloneFailure::offer(LibraryErrorKind error) {
  std::lock_guard hold(mutex_);
  if (!error_) error_ = std::move(error);
}

bool CloneFailure::holds() const {
  std::lock_guard hold(mutex_);
  return error_.has_value();
}

// Moves the error out and leaves the slot empty, so a second call gives nothing. clone_revision
// calls it after the join.
std::optional<LibraryErrorKind> CloneFailure::take() {
  std::lock_guard hold(mutex_);
  return std::exchange(error_, std::nullopt);
}

void RecordChannel::push(FileMtimeRecord record) {
  std::lock_guard hold(mutex_);
  records_.push_back(std::move(record));
}

// Swaps the list for an empty one under the lock, so the caller can go through the records without
// holding it.
std::vector<FileMtimeRecord> RecordChannel::drain() {
  std::lock_guard hold(mutex_);
  return std::exchange(records_, {});
}

bool CloneCounters::directory_known(std::uint64_t hash) {
  std::lock_guard hold(directories_mutex_);
  return directories_.contains(hash);
}

void CloneCounters::add_directory(std::uint64_t hash) {
  std::lock_guard hold(directories_mutex_);
  directories_.insert(hash);
}

// Fresh is the stronger mark: make_directory enters a fresh directory in the known set as well,
// while one that is merely known may have held files before the clone.
bool CloneCounters::directory_fresh(std::uint64_t hash) {
  std::lock_guard hold(directories_mutex_);
  return fresh_directories_.contains(hash);
}

void CloneCounters::add_fresh_directory(std::uint64_t hash) {
  std::lock_guard hold(directories_mutex_);
  fresh_directories_.insert(hash);
}

// Refuses names that would not stand for one entry directly below the directory they are joined
// to: the empty name, ".", "..", and names with a slash or a NUL. The dots are matched as whole
// names, so "..a" and ".b" pass.
bool acceptable_node_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

boost::asio::awaitable<CloneResult<CloneSummary>> clone_revision(CloneRequest request) {
  CloneContext context;
  context.repository = request.repository;
  context.state = request.state;
  context.provider = request.provider;
  context.settings = std::make_shared<const CloneSettings>();
  context.counters = std::make_shared<CloneCounters>();
  context.records = std::make_shared<RecordChannel>();
  std::shared_ptr<api::ExecutionContext> call = api::ExecutionContext::try_current();
  const bool call_dry_run = call && call->globals().dry_run != 0;
  const bool call_force = call && call->globals().force != 0;
  // A value given in the request wins over the flag of the current call, even when it is false.
  // Without a current call, both default to false.
  context.dry_run = request.dry_run.value_or(call_dry_run);
  context.force = request.force.value_or(call_force);
  context.directory_task_limit = request.directory_task_limit;
  // An empty chain leaves the pointer null. walk then applies acceptable_node_name alone, and
  // resolve_link begins the chain with the repository's own id.
  if (!request.link_chain.empty()) {
    context.link_chain = std::make_shared<const std::vector<base::AddressContext>>(std::move(request.link_chain));
  }

  // The target is made before the task set and the failure slot exist, so its failure is returned
  // directly. It has to precede the walk, because it may mark the target as fresh, which decides
  // whether files directly in it can be batched.
  auto making = make_directory(context, request.target);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto executor = co_await boost::asio::this_coro::executor;
  context.tasks = std::make_shared<vellumo::common::async::TaskSet>(executor);
  context.failure = std::make_shared<CloneFailure>();
  filter::FilterVerdict verdict = context.repository->filter_matches(request.target);
  context.tasks->spawn(walk(context, request.target, request.node, verdict, false));
  // The failure, the records and the counters are read after this point, when the tasks are done
  // changing them.
  co_await context.tasks->join();
  std::optional<LibraryErrorKind> failed = context.failure->take();
  // A failure from the slot says what went wrong and takes precedence. The general text serves for
  // a task that ended with an error without offering one.
  if (!failed && context.tasks->first_error()) failed = internal("Recursion task failed");

  // The records reach the file-time queue whatever the outcome: the files
  // they describe are on disk.
  CloneSummary summary;
  for (FileMtimeRecord& record : context.records->drain()) {
    context.repository->queue_file_mtime_record(record.path, record.mtime);
    ++summary.records;
  }
  // A failed clone returns the error without a summary, so the counts are not reported.
  if (failed) co_return std::unexpected(std::move(*failed));
  const CloneCounters& counters = *context.counters;
  summary.files_complete = counters.files_complete.load();
  summary.files_retained = counters.files_retained.load();
  summary.files_replaced = counters.files_replaced.load();
  summary.bytes_transferred = counters.bytes_transferred.load();
  summary.files_in_flight_peak = counters.files_in_flight_peak.load();
  co_return summary;
}

}  // namespace kestrine::revision::clone
