#include "kestrine/revision/scan/working_scan.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/one_shot.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/folder_listing.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/scan/scan_helpers.h"
#include "kestrine/revision/state/state_errors.h"

namespace kestrine::revision::scan {

namespace flags = node::flags;
using node::Node;
using node::NO_NODE;
using stream::DiffSender;
using stream::NodeChange;
using stream::NodeChangeAction;
using stream::NodeChangeState;
using stream::ObservedEntry;

namespace {

// How many node blocks of a state a whole-tree scan loads ahead at a time.
constexpr std::size_t BLOCK_LOADS_IN_FLIGHT = 16;
// How many groups of the mutable store it loads at a time.
constexpr std::size_t BUCKET_LOADS_IN_FLIGHT = 16;
// From how many node blocks of the base on (512 nodes each) a whole-tree scan
// reads every recorded time into one table.
constexpr std::uint32_t TIME_TABLE_MIN_BLOCKS = 8;
// How many folder listings a scan reads ahead of the folders' own scans at
// most (read, or being read, and not yet taken).
constexpr std::size_t LISTINGS_AHEAD_MAX = 1024;

// The change counters of `ScanCounts`.
constexpr std::size_t ADDED = 0;
constexpr std::size_t DELETED = 1;
constexpr std::size_t UNCHANGED = 2;
constexpr std::size_t MOVED_OR_MODIFIED = 3;

bool valid_id(std::uint32_t id) { return id != 0 && id != NO_NODE; }
bool is_file(const Node& n) { return (n.flags & flags::File) != 0; }
bool is_link(const Node& n) { return (n.flags & flags::Link) != 0; }
bool is_directory(const Node& n) { return (n.flags & (flags::File | flags::Link)) == 0; }

using file_times::RecordedTimesSlot;

// What every task of one scan shares; the sender ends the stream once the
// last task lets go of it.
struct Scope {
  Scope(std::shared_ptr<const WorkingScanSettings> s, DiffSender d, std::filesystem::path r)
      : settings(std::move(s)), sender(std::move(d)), root(std::move(r)) {}
  std::shared_ptr<const WorkingScanSettings> settings;
  DiffSender sender;
  SharedScanContext shared;
  std::filesystem::path root;
  // The working path of the state's root: empty for the scanned repository,
  // the link's or layer's folder for another repository entered below it.
  std::size_t mount_components = 0;
  // Only for the scanned repository's own files.
  std::shared_ptr<RecordedTimesSlot> recorded_times;
  // The working state was read from the base's address and had no change in
  // memory when the scan started.
  bool base_as_stored_working = false;
  // Folder listings read ahead and not yet taken (at most LISTINGS_AHEAD_MAX).
  std::shared_ptr<std::atomic<std::size_t>> listings_ahead = std::make_shared<std::atomic<std::size_t>>(0);

  const file_times::RecordedTimes* times() const { return recorded_times ? recorded_times->get() : nullptr; }
  const MarkingParameters& marking() const { return settings->marking; }
  state::RevisionState& state() const { return *settings->state; }
};
using ScopeHandle = std::shared_ptr<Scope>;

using ListingResult = std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind>;

// A folder's listing read ahead of its scan, by a task of its own, while the
// scan of its parent still waits (for the node blocks, mostly): the folder's
// scan takes it instead of listing the folder itself, and lists it itself
// when the task ended without one. Leaves the scan's count when it goes.
struct ListingAhead {
  ListingAhead(vellumo::common::async::OneShotReceiver<ListingResult> r, std::shared_ptr<std::atomic<std::size_t>> c,
               std::shared_ptr<std::atomic<bool>> t)
      : receiver(std::move(r)), count(std::move(c)), taken_up(std::move(t)) {}
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;
  ~ListingAhead() { count->fetch_sub(1, std::memory_order_relaxed); }
  vellumo::common::async::OneShotReceiver<ListingResult> receiver;
  std::shared_ptr<std::atomic<std::size_t>> count;
  // Set by whichever lists the folder: the task reading ahead, or the
  // folder's own scan when it comes first (it then lists the folder itself
  // rather than wait, and the task passes it over).
  std::shared_ptr<std::atomic<bool>> taken_up;
};

struct DirectoryRequest {
  paths::RepoPath path = paths::empty_path();
  std::uint32_t node = NO_NODE;
  std::uint32_t base_node = NO_NODE;
  filter::FilterVerdict entry_verdict;
  filter::FilterVerdict node_verdict;
  // The folder's listing as read ahead; none: the scan lists the folder.
  std::shared_ptr<ListingAhead> listing;
};

// A working path as a path of the scope's state (below its mount).
paths::RepoPath in_state(const Scope& scope, const paths::RepoPath& path) {
  if (scope.mount_components == 0) return path;
  paths::RepoPath inner = path;
  inner.skip_components(scope.mount_components);
  return inner;
}

filter::MatchResult match_rules(const Scope& scope, const filter::FilterVerdict& parent, const paths::RepoPath& path,
                                bool is_dir) {
  const auto& repository = scope.settings->repository;
  if (!repository) return filter::MatchResult{parent, filter::FilterDecision::Included};
  if (scope.mount_components != 0) {
    return repository->match_path_rules(parent, in_state(scope, path), is_dir, scope.settings->rule_flags);
  }
  return repository->match_path_rules(parent, path, is_dir, scope.settings->rule_flags);
}

// An entry's path below its folder, made on first use.
struct EntryPath {
  const paths::RepoPath& folder;
  std::string_view name;
  std::optional<paths::RepoPath> made;
  const paths::RepoPath& get() {
    if (!made) made.emplace(paths::path_join_frozen(folder, name));
    return *made;
  }
};

// `match_rules` of the entry `name` of `folder`; the entry's path is made only
// when the rules need it.
filter::MatchResult match_entry_rules(const Scope& scope, const filter::FilterVerdict& parent,
                                      const paths::RepoPath& folder, std::string_view name, bool is_dir,
                                      EntryPath& path) {
  const auto& repository = scope.settings->repository;
  if (!repository) return filter::MatchResult{parent, filter::FilterDecision::Included};
  if (scope.mount_components != 0) return match_rules(scope, parent, path.get(), is_dir);
  return repository->match_entry_rules(parent, folder, name, is_dir, scope.settings->rule_flags);
}

// ---------------------------------------------------------------------------
// Change sides.

NodeChangeState absent_side(const Scope& scope, paths::RepoPath path) {
  NodeChangeState side;
  side.mapping.repository = scope.settings->repository;
  side.mapping.state = scope.settings->state;
  side.mapping.path = std::move(path);
  side.mapping.node = NO_NODE;
  return side;
}

NodeChangeState node_side(const Scope& scope, paths::RepoPath path, std::uint32_t id, const std::optional<Node>& n,
                          bool base = false) {
  NodeChangeState side = absent_side(scope, std::move(path));
  if (base) side.mapping.state = scope.settings->base;
  side.mapping.node = id;
  if (n) {
    side.flags = n->flags;
    side.address = n->address;
    side.mode = n->mode;
  }
  return side;
}

NodeChangeState observed_side(const Scope& scope, paths::RepoPath path, const ObservedEntry& observed) {
  NodeChangeState side = absent_side(scope, std::move(path));
  side.observed = observed;
  side.flags = std::holds_alternative<stream::ObservedFile>(observed) ? flags::File : 0;
  return side;
}

ObservedEntry observe(const WorkingEntry& entry) {
  if (entry.kind == WorkingEntryKind::Directory) return stream::ObservedDirectory{};
  return stream::ObservedFile{entry.executable, entry.size, entry.mtime};
}

boost::asio::awaitable<ScanResult<void>> send_change(const Scope& scope, NodeChangeAction action, std::uint16_t change,
                                                     NodeChangeState from, NodeChangeState to) {
  auto op = scope.sender.send(NodeChange{action, change, std::move(from), std::move(to)});
  co_return co_await std::move(op);
}

boost::asio::awaitable<ScanResult<void>> publish(const Scope& scope, NodeChangeState from, NodeChangeState to,
                                                 const filter::FilterVerdict& verdict, std::uint16_t base_flags,
                                                 NodeChangeAction action) {
  auto op = stream::publish_node_change(std::move(from), std::move(to), verdict, scope.sender, base_flags,
                                        scope.settings->rule_flags, action);
  co_return co_await std::move(op);
}

// ---------------------------------------------------------------------------
// Deletions and additions of whole nodes.

struct PendingDeletion {
  std::uint32_t node = 0;
  paths::RepoPath path;
};

boost::asio::awaitable<ScanResult<void>> publish_deleted_node(const Scope& scope, const paths::RepoPath& path,
                                                              std::uint32_t id, ScanCounts& counts) {
  auto n = co_await state::get_node(scope.state(), id);
  if (!n) co_return std::unexpected(std::move(n.error()));
  auto absent = absent_side(scope, path);
  auto node_state = node_side(scope, path, id, *n);
  auto send_change_awaitable = send_change(scope, NodeChangeAction::Delete, stream::node_change_kind(*n),
                                           std::move(node_state), std::move(absent));
  auto sent = co_await std::move(send_change_awaitable);
  if (sent) counts.count_change(DELETED);
  co_return sent;
}

// Reports the pending directories in order and empties the list (also on an error).
boost::asio::awaitable<ScanResult<void>> publish_deleted_nodes(const Scope& scope,
                                                               std::vector<PendingDeletion>& pending,
                                                               ScanCounts& counts) {
  std::vector<PendingDeletion> items = std::exchange(pending, {});
  for (const PendingDeletion& item : items) {
    if (scope.marking().records()) {
      auto marked = co_await mark_node_change(scope.state(), item.node, scope.marking(), MarkAction::Delete);
      if (!marked) co_return marked;
    }
    auto sent = co_await publish_deleted_node(scope, item.path, item.node, counts);
    if (!sent) co_return sent;
  }
  co_return ScanResult<void>{};
}

// Reports a vanished node with everything below it, parents first; a
// directory is reported only together with a descendant, or when it is empty
// and admitted. In the recording modes ignored nodes are walked too (all of
// the tree is gone) and each node is marked deleted before its report. The
// walk keeps its own stack.
boost::asio::awaitable<ScanResult<void>> walk_deleted_directory(const Scope& scope, std::uint32_t id,
                                                                const Node& top_node, paths::RepoPath path,
                                                                const filter::FilterVerdict& verdict,
                                                                ScanCounts& counts) {
  std::vector<PendingDeletion> pending;
  if (!is_directory(top_node)) {
    pending.push_back({id, std::move(path)});
    co_return co_await publish_deleted_nodes(scope, pending, counts);
  }
  struct Frame {
    std::uint32_t id;
    paths::RepoPath path;
    filter::FilterVerdict verdict;
    state::NamedChildCursor cursor;
    std::size_t pending_length;
    bool any_reported = false;
    bool had_children = false;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t dir, paths::RepoPath dir_path,
                   filter::FilterVerdict dir_verdict) -> boost::asio::awaitable<ScanResult<void>> {
    auto open_awaitable = state::NamedChildCursor::open(scope.settings->state, dir);
    auto cursor = co_await std::move(open_awaitable);
    if (!cursor) co_return std::unexpected(std::move(cursor.error()));
    const std::size_t length = pending.size();
    pending.push_back({dir, dir_path});
    stack.push_back(Frame{dir, std::move(dir_path), dir_verdict, std::move(*cursor), length});
    co_return ScanResult<void>{};
  };
  auto entering = enter(id, std::move(path), verdict);
  if (auto entered = co_await std::move(entering); !entered) co_return entered;
  while (!stack.empty()) {
    auto next = co_await stack.back().cursor.next();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) {
      Frame done = std::move(stack.back());
      stack.pop_back();
      bool reported = done.any_reported;
      if (!reported) {
        const bool included = !match_rules(scope, done.verdict, done.path, true).excluded();
        if (!done.had_children && included) {
          auto sent = co_await publish_deleted_nodes(scope, pending, counts);
          if (!sent) co_return sent;
          reported = true;
        } else {
          pending.resize(std::min(pending.size(), done.pending_length));
        }
      }
      if (reported && !stack.empty()) stack.back().any_reported = true;
      continue;
    }
    Frame& top = stack.back();
    top.had_children = true;
    paths::RepoPath child_path = paths::path_join_frozen(top.path, (*next)->name);
    const Node child = (*next)->record;
    const filter::MatchResult matched = match_rules(scope, top.verdict, child_path, is_directory(child));
    if (matched.excluded() && !scope.marking().records()) continue;
    if (is_directory(child)) {
      // `top` is not used after this.
      auto entering = enter((*next)->id, std::move(child_path), matched.verdict);
      if (auto entered = co_await std::move(entering); !entered) {
        co_return entered;
      }
      continue;
    }
    auto flushed = co_await publish_deleted_nodes(scope, pending, counts);
    if (!flushed) co_return flushed;
    pending.push_back({(*next)->id, std::move(child_path)});
    auto sent = co_await publish_deleted_nodes(scope, pending, counts);
    if (!sent) co_return sent;
    stack.back().any_reported = true;
  }
  co_return ScanResult<void>{};
}

boost::asio::awaitable<ScanResult<void>> publish_added_node(const Scope& scope, const paths::RepoPath& path,
                                                            std::uint32_t id, ScanCounts& counts) {
  auto n = co_await state::get_node(scope.state(), id);
  if (!n) co_return std::unexpected(std::move(n.error()));
  auto node_state = node_side(scope, path, id, *n);
  auto absent = absent_side(scope, path);
  auto send_change_awaitable = send_change(scope, NodeChangeAction::Add, stream::node_change_kind(*n),
                                           std::move(absent), std::move(node_state));
  auto sent = co_await std::move(send_change_awaitable);
  if (sent) counts.count_change(ADDED);
  co_return sent;
}

boost::asio::awaitable<ScanResult<void>> mark_and_publish_added_node(const Scope& scope, const paths::RepoPath& path,
                                                                     std::uint32_t id, ScanCounts& counts) {
  auto n = co_await state::get_node(scope.state(), id);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (scope.marking().records() || !node::has_all(n->flags, flags::DirtyAdd)) {
    auto marked = co_await mark_node_change(scope.state(), id, scope.marking(), MarkAction::Add);
    if (!marked) co_return marked;
  }
  co_return co_await publish_added_node(scope, path, id, counts);
}

// ---------------------------------------------------------------------------
// One entry's outcome.

struct EntryRecord {
  std::optional<Node> node;
  std::uint32_t node_id = NO_NODE;
  filter::FilterVerdict verdict;
  ObservedEntry observed;
  bool recheck = false;
};

enum class EntryOutcome : std::uint8_t { Unchanged, Modified, New, ReplacedByFile, ReplacedByDirectory };

// A node the working state holds but the base does not: reported as added.
boost::asio::awaitable<ScanResult<void>> report_added_entry(const Scope& scope, const EntryRecord& entry,
                                                            const paths::RepoPath& path, ScanCounts& counts) {
  const std::uint16_t node_flags = entry.node ? entry.node->flags : 0;
  if (node::has_all(node_flags, flags::DirtyMove)) co_return ScanResult<void>{};
  if (scope.marking().records()) {
    auto refreshed = co_await refresh_node_facts(scope.state(), entry.node_id, entry.observed);
    if (!refreshed) co_return refreshed;
  }
  if (scope.marking().records() || !node::has_all(node_flags, flags::DirtyAdd)) {
    auto marked = co_await mark_node_change(scope.state(), entry.node_id, scope.marking(), MarkAction::Add);
    if (!marked) co_return marked;
  }
  auto now = co_await state::get_node(scope.state(), entry.node_id);
  if (!now) co_return std::unexpected(std::move(now.error()));
  auto node_state = node_side(scope, path, entry.node_id, *now);
  auto absent = absent_side(scope, path);
  auto publish_awaitable = publish(scope, std::move(absent), std::move(node_state),
                                   entry.verdict, stream::change_flags::None, NodeChangeAction::Add);
  auto sent = co_await std::move(publish_awaitable);
  if (sent) counts.count_change(ADDED);
  co_return sent;
}

// Marks the node modified, then reports it against what the working copy shows.
boost::asio::awaitable<ScanResult<void>> record_and_publish_node_change(const Scope& scope, const EntryRecord& entry,
                                                                        const paths::RepoPath& path) {
  auto marked = co_await mark_node_change(scope.state(), entry.node_id, scope.marking(), MarkAction::Modify);
  if (!marked) co_return marked;
  NodeChangeState from = node_side(scope, path, entry.node_id, entry.node);
  NodeChangeState to = observed_side(scope, path, entry.observed);
  to.flags = flags::File;
  auto publish_awaitable = publish(scope, std::move(from), std::move(to), entry.verdict, stream::change_flags::Modify,
                                   NodeChangeAction::Keep);
  co_return co_await std::move(publish_awaitable);
}

boost::asio::awaitable<ScanResult<std::uint32_t>> replace_node_with_entry(const Scope& scope,
                                                                          const EntryRecord& entry,
                                                                          const paths::RepoPath& path,
                                                                          ScanCounts& counts, bool entry_is_directory) {
  state::RevisionState& st = scope.state();
  if (scope.marking().records() && valid_id(entry.node_id)) {
    // The old subtree, marked deleted with an explicit stack; nodes staged
    // for deletion are passed over with everything below them.
    std::vector<std::uint32_t> stack{entry.node_id};
    const std::uint64_t limit = std::uint64_t{st.block_count()} * node::SLOTS_PER_BLOCK + 1;
    for (std::uint64_t visited = 0; !stack.empty(); ++visited) {
      if (visited > limit) {
        co_return std::unexpected(
            error_set::LibraryErrorKind::make(error_set::InvalidNodeHierarchy{entry.node_id, 0, entry.node_id}));
      }
      const std::uint32_t id = stack.back();
      stack.pop_back();
      auto n = co_await state::get_node(st, id);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (node::has_all(n->flags, flags::StagedDelete)) continue;
      auto marked = co_await mark_node_change(st, id, scope.marking(), MarkAction::Delete);
      if (!marked) co_return std::unexpected(std::move(marked.error()));
      if (!is_directory(*n)) continue;
      node::LoopCheck loop = node::LoopCheck::for_directory(id);
      node::BlockCursor cursor;
      for (std::uint32_t child = n->child; valid_id(child);) {
        auto c = co_await node::read_node_at(cursor, st, child);
        if (!c) co_return std::unexpected(std::move(c.error()));
        if (auto checked = node::check_child_link(*c, child, id, loop); !checked) {
          co_return std::unexpected(std::move(checked.error()));
        }
        stack.push_back(child);
        child = c->sibling;
      }
    }
  }
  auto absent = absent_side(scope, path);
  auto node_state = node_side(scope, path, entry.node_id, entry.node);
  auto publish_awaitable = publish(scope, std::move(node_state), std::move(absent),
                                   entry.verdict, stream::change_flags::None, NodeChangeAction::Delete);
  auto removed = co_await std::move(publish_awaitable);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  counts.count_change(DELETED);
  const ObservedEntry arrived = entry_is_directory ? ObservedEntry(stream::ObservedDirectory{}) : entry.observed;
  if (scope.marking().records()) {
    auto state_path = in_state(scope, path);
    auto made = co_await add_node_at_path(st, std::move(state_path), arrived, scope.marking());
    if (!made) co_return std::unexpected(std::move(made.error()));
    auto n = co_await state::get_node(st, *made);
    if (!n) co_return std::unexpected(std::move(n.error()));
    auto node_state = node_side(scope, path, *made, *n);
    auto absent = absent_side(scope, path);
    auto publish_awaitable = publish(scope, std::move(absent), std::move(node_state), entry.verdict,
                                     stream::change_flags::None, NodeChangeAction::Add);
    auto added = co_await std::move(publish_awaitable);
    if (!added) co_return std::unexpected(std::move(added.error()));
    counts.count_change(ADDED);
    co_return *made;
  }
  auto observed_state = observed_side(scope, path, arrived);
  auto absent2 = absent_side(scope, path);
  auto publish_awaitable_2 = publish(scope, std::move(absent2), std::move(observed_state), entry.verdict,
                                     stream::change_flags::None, NodeChangeAction::Add);
  auto added = co_await std::move(publish_awaitable_2);
  if (!added) co_return std::unexpected(std::move(added.error()));
  counts.count_change(ADDED);
  co_return NO_NODE;
}

boost::asio::awaitable<ScanResult<std::uint32_t>> record_entry_outcome(const Scope& scope,
                                                                       const std::optional<paths::RepoPath>& base_path,
                                                                       const EntryRecord& entry,
                                                                       const paths::RepoPath& path, ScanCounts& counts,
                                                                       EntryOutcome outcome) {
  state::RevisionState& st = scope.state();
  const bool records = scope.marking().records();
  switch (outcome) {
    case EntryOutcome::Unchanged: {
      if (base_path) {
        if (records && valid_id(entry.node_id)) {
          auto marked = co_await mark_node_change(st, entry.node_id, scope.marking(), MarkAction::Move);
          if (!marked) co_return std::unexpected(std::move(marked.error()));
        }
        auto observed_state = observed_side(scope, path, entry.observed);
        auto node_state = node_side(scope, *base_path, entry.node_id, entry.node);
        auto publish_awaitable = publish(scope, std::move(node_state),
                                         std::move(observed_state), entry.verdict,
                                         stream::change_flags::None, NodeChangeAction::Move);
        auto sent = co_await std::move(publish_awaitable);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        counts.count_change(MOVED_OR_MODIFIED);
        co_return entry.node_id;
      }
      if (entry.recheck) {
        auto sent = co_await record_and_publish_node_change(scope, entry, path);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return entry.node_id;
      }
      counts.count_change(UNCHANGED);
      if (entry.node && valid_id(entry.node_id) && records && (entry.node->flags & flags::Dirty) != 0) {
        auto cleared = co_await clear_node_dirty_marks(st, entry.node_id);
        if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      }
      co_return entry.node_id;
    }
    case EntryOutcome::Modified: {
      const NodeChangeAction action = base_path ? NodeChangeAction::Move : NodeChangeAction::Keep;
      if (records && valid_id(entry.node_id)) {
        auto refreshed = co_await refresh_node_facts(st, entry.node_id, entry.observed);
        if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
        auto marked = co_await mark_node_change(st, entry.node_id, scope.marking(),
                                                base_path ? MarkAction::Move : MarkAction::Modify);
        if (!marked) co_return std::unexpected(std::move(marked.error()));
      }
      auto observed_state = observed_side(scope, path, entry.observed);
      auto node_state = node_side(scope, base_path ? *base_path : path, entry.node_id, entry.node);
      auto publish_awaitable = publish(scope, std::move(node_state),
                                       std::move(observed_state), entry.verdict,
                                       stream::change_flags::Modify, action);
      auto sent = co_await std::move(publish_awaitable);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      counts.count_change(MOVED_OR_MODIFIED);
      co_return entry.node_id;
    }
    case EntryOutcome::New: {
      const bool file = std::holds_alternative<stream::ObservedFile>(entry.observed);
      NodeChangeState to = observed_side(scope, path, entry.observed);
      std::uint32_t made_id = NO_NODE;
      if (file && records) {
        auto state_path = in_state(scope, path);
        auto made = co_await add_node_at_path(st, std::move(state_path), entry.observed, scope.marking());
        if (!made) co_return std::unexpected(std::move(made.error()));
        made_id = *made;
        auto n = co_await state::get_node(st, made_id);
        if (!n) co_return std::unexpected(std::move(n.error()));
        to = node_side(scope, path, made_id, *n);
      }
      auto absent = absent_side(scope, path);
      auto publish_awaitable = publish(scope, std::move(absent), std::move(to), entry.verdict,
                                       stream::change_flags::None, NodeChangeAction::Add);
      auto sent = co_await std::move(publish_awaitable);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      counts.count_change(ADDED);
      co_return made_id;
    }
    case EntryOutcome::ReplacedByFile:
    case EntryOutcome::ReplacedByDirectory:
      co_return co_await replace_node_with_entry(scope, entry, path, counts,
                                                 outcome == EntryOutcome::ReplacedByDirectory);
  }
  co_return NO_NODE;
}

// ---------------------------------------------------------------------------
// Child lists.

struct ChildEntry {
  std::uint64_t name_hash = 0;
  std::uint32_t id = 0;
  Node record;       // as read with the list
  std::string name;  // as stored
};

// The children of a directory node by folded name hash (chain order kept
// among equal hashes), read in one pass with their records and names (a
// child whose name is not text is logged and left out); staged deletions are
// left out unless asked for. `expected` (the folder's listing size, capped)
// is reserved up front: the list then fills without being copied as it grows.
// `each_run`, when given, is handed the list (in chain order) and where the
// children of the last block read begin, after each block.
using ChildRunStep = std::function<boost::asio::awaitable<ScanResult<void>>(const std::vector<ChildEntry>&, std::size_t)>;

boost::asio::awaitable<ScanResult<std::vector<ChildEntry>>> list_children(const state::RevisionStateHandle& st,
                                                                          std::uint32_t directory,
                                                                          bool keep_staged_deletions,
                                                                          std::size_t expected,
                                                                          const ChildRunStep* each_run = nullptr) {
  std::vector<ChildEntry> list;
  if (!st || directory == NO_NODE) co_return list;
  list.reserve(std::min<std::size_t>(expected, 1u << 16));
  auto dir = co_await state::get_node(*st, directory);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  if (!is_directory(*dir)) co_return list;
  auto open_awaitable = state::NamedChildCursor::open(st, directory);
  auto cursor = co_await std::move(open_awaitable);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  // The chain is read a block at a time: one suspension per block, not per child.
  std::vector<state::NamedChildCursor::Child> run;
  run.reserve(std::min<std::size_t>(expected, node::SLOTS_PER_BLOCK));
  while (true) {
    run.clear();
    auto op = cursor->next_in_block(run);
    auto read = co_await std::move(op);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (run.empty()) break;
    const std::size_t from = list.size();
    for (state::NamedChildCursor::Child& child : run) {
      if (!keep_staged_deletions && node::has_all(child.record.flags, flags::StagedDelete)) continue;
      list.push_back(ChildEntry{child.record.name_hash, child.id, child.record, std::move(child.name)});
    }
    if (each_run != nullptr && from < list.size()) {
      auto step = (*each_run)(list, from);
      auto stepped = co_await std::move(step);
      if (!stepped) co_return std::unexpected(std::move(stepped.error()));
    }
  }
  // Sorted as (hash, position) pairs, which keeps the chain order among
  // equal hashes; each entry then moves once instead of on every merge pass.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) order.emplace_back(list[i].name_hash, static_cast<std::uint32_t>(i));
  if (!std::is_sorted(order.begin(), order.end())) {
    std::sort(order.begin(), order.end());
    std::vector<ChildEntry> sorted;
    sorted.reserve(list.size());
    for (const auto& [hash, position] : order) sorted.push_back(std::move(list[position]));
    list = std::move(sorted);
  }
  co_return list;
}

std::pair<std::size_t, std::size_t> hash_run(const std::vector<ChildEntry>& list, std::uint64_t hash) {
  auto lower = std::lower_bound(list.begin(), list.end(), hash,
                                [](const ChildEntry& e, std::uint64_t h) { return e.name_hash < h; });
  auto upper = std::upper_bound(lower, list.end(), hash,
                                [](std::uint64_t h, const ChildEntry& e) { return h < e.name_hash; });
  return {static_cast<std::size_t>(lower - list.begin()), static_cast<std::size_t>(upper - list.begin())};
}

// The entries of a listing that a revision cannot keep, each left out with a
// warning that names it: a name that is not text or holds a backslash or a
// control byte (its node, if any, is neither compared nor taken for deleted:
// nothing on disk says it is gone), and of names that differ only in letter
// case all but one (the node's spelling, else the first in byte order), so
// that two files are never compared with one node.
std::vector<bool> left_out_entries(const std::vector<WorkingEntry>& entries, const paths::RepoPath& directory,
                                   const std::vector<ChildEntry>& children, std::vector<std::uint8_t>& seen) {
  std::vector<bool> left_out(entries.size(), false);
  std::vector<std::size_t> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto reason = fs::name_left_out_reason(entries[i].name);
    if (!reason) {
      order.push_back(i);
      continue;
    }
    left_out[i] = true;
    fs::warn_path_left_out(stream::DIFF_LOG_TARGET, paths::join_texts_with_slash(directory.text(), entries[i].name),
                           *reason);
    auto [first, last] = hash_run(children, entries[i].name_hash);
    for (std::size_t c = first; c < last; ++c) seen[c] = 1;
  }
  // Names differing only in letter case share their folded hash; most
  // folders have none, told by the hashes alone.
  {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(order.size());
    for (const std::size_t i : order) hashes.push_back(entries[i].name_hash);
    std::sort(hashes.begin(), hashes.end());
    if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end()) return left_out;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].name_hash != entries[b].name_hash) return entries[a].name_hash < entries[b].name_hash;
    return entries[a].name < entries[b].name;
  });
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && entries[order[end]].name_hash == entries[order[start]].name_hash) ++end;
    if (end - start > 1) {
      std::size_t kept = order[start];
      auto [first, last] = hash_run(children, entries[kept].name_hash);
      for (std::size_t i = start; i < end; ++i) {
        for (std::size_t c = first; c < last; ++c) {
          if (children[c].name == entries[order[i]].name) kept = order[i];
        }
      }
      const std::string kept_path = paths::join_texts_with_slash(directory.text(), entries[kept].name);
      for (std::size_t i = start; i < end; ++i) {
        if (order[i] == kept) continue;
        left_out[order[i]] = true;
        fs::warn_path_left_out(stream::DIFF_LOG_TARGET,
                               paths::join_texts_with_slash(directory.text(), entries[order[i]].name),
                               fmt::format("its name differs only in letter case from {}", kept_path));
      }
    }
    start = end;
  }
  return left_out;
}

// ---------------------------------------------------------------------------
// The per-path comparison and the directory scan.

boost::asio::awaitable<ScanResult<ScanCountValues>> compare_path(ScopeHandle scope, DirectoryRequest request);

boost::asio::awaitable<ScanResult<void>> spawn_child_scan(const ScopeHandle& scope, ScanTaskSet& tasks,
                                                          ScanCounts& counts, const DirectoryRequest& parent,
                                                          paths::RepoPath path, std::uint32_t node,
                                                          std::uint32_t base_node,
                                                          const filter::FilterVerdict& entry_verdict,
                                                          std::shared_ptr<ListingAhead> listing) {
  DirectoryRequest child;
  child.listing = std::move(listing);
  child.node_verdict = match_rules(*scope, parent.node_verdict, path, true).verdict;
  child.path = std::move(path);
  child.node = node;
  child.base_node = base_node;
  child.entry_verdict = entry_verdict;
  DirectoryScan run = [scope, child]() { return compare_path(scope, child); };
  auto scanning = spawn_or_run_scan(tasks, scope->shared, counts, std::move(run));
  co_return co_await std::move(scanning);
}

struct DirectoryTables {
  std::vector<ChildEntry> children;
  std::vector<std::uint8_t> seen;
  std::vector<ChildEntry> base_children;
  // The base's children: `base_children`, or `children` itself when the
  // working state is still the base as stored.
  const std::vector<ChildEntry>* base = &base_children;
  std::vector<std::uint32_t> discard;
  // The listings read ahead of the subfolders, by entry (none for the others).
  std::vector<std::shared_ptr<ListingAhead>> ahead;
  ScanTaskSet tasks;
  ScanCounts counts;

  // By entry: the node of the subfolder whose scan started while the child
  // list was still being read (NO_NODE for the others; empty: none started).
  std::vector<std::uint32_t> started_early;

  std::shared_ptr<ListingAhead> take_ahead(std::size_t entry) {
    return entry < ahead.size() ? std::move(ahead[entry]) : nullptr;
  }
};

// Another repository's state mounted at a working folder: its repository,
// state and root node there, and the base it is compared with (none: no node
// has a base).
struct MountedState {
  std::shared_ptr<repository::RepositoryContext> repository;
  state::RevisionStateHandle state;
  std::uint32_t node = NO_NODE;
  state::RevisionStateHandle base;
  std::uint32_t base_node = NO_NODE;
};

LibraryErrorKind link_error(const LibraryErrorKind& cause) {
  return LibraryErrorKind(
      error_set::traced_error_with_context(error_set::StringError(cause.display()), "Link error"));
}

// The state a link node names, read through the repository that holds the link.
boost::asio::awaitable<ScanResult<repository::LinkedState>> open_linked(
    std::shared_ptr<repository::RepositoryContext> repository, state::RevisionStateHandle holder, const Node& link) {
  repository::LinkRecord record;
  record.tag = 0;
  record.repository = link.address.context;
  record.state = link.address.hash;
  auto open_link_state_awaitable = repository::open_link_state(record, std::move(repository), std::move(holder));
  auto opened = co_await std::move(open_link_state_awaitable);
  if (!opened) co_return std::unexpected(link_error(opened.error()));
  if (!std::dynamic_pointer_cast<state::RevisionState>(opened->state)) {
    co_return std::unexpected(link_error(state::internal_error("linked state is not a revision state")));
  }
  co_return std::move(*opened);
}

// Scans the folder at `path` against a mounted state as a child task: the
// mounted repository's rules judge its paths from the mount afresh, its
// content comparison reads its store, and no skipped path carries over.
boost::asio::awaitable<ScanResult<void>> spawn_mounted_scan(const ScopeHandle& scope, DirectoryTables& tables,
                                                            paths::RepoPath path, MountedState mounted) {
  const Scope& sc = *scope;
  auto settings = std::make_shared<WorkingScanSettings>(*sc.settings);
  settings->repository = std::move(mounted.repository);
  settings->state = std::move(mounted.state);
  settings->base = std::move(mounted.base);
  settings->skipped_paths.clear();
  if (settings->comparer_for) settings->comparer = settings->comparer_for(settings->repository);
  auto inner = std::make_shared<Scope>(settings, sc.sender, sc.root);
  inner->mount_components = paths::split_path_components(path.text()).size();
  DirectoryRequest child;
  child.entry_verdict = settings->repository->filter_matches(paths::empty_path());
  child.node_verdict = child.entry_verdict;
  child.path = std::move(path);
  child.node = mounted.node;
  child.base_node = settings->base ? mounted.base_node : NO_NODE;
  DirectoryScan run = [inner, child]() { return compare_path(inner, child); };
  auto scanning = spawn_or_run_scan(tables.tasks, scope->shared, tables.counts, std::move(run));
  co_return co_await std::move(scanning);
}

// A link node met as a folder: the linked repository is entered when the
// caller may see it (the base side too when its node links the same
// repository); otherwise the link stays as it is.
boost::asio::awaitable<ScanResult<void>> enter_link(const ScopeHandle& scope, DirectoryTables& tables,
                                                    paths::RepoPath path, const Node& link,
                                                    const std::optional<Node>& base_link) {
  const Scope& sc = *scope;
  const base::AddressContext linked_id = link.address.context;
  if (!sc.settings->repository->authorize_linked_repository(linked_id)) {
    base::kestrine_log(base::LogLevel::Info, stream::DIFF_LOG_TARGET,
                       "Scan node {} not entered: caller not authorized for linked repository {}", path.text(),
                       base::fmt_context(linked_id));
    co_return ScanResult<void>{};
  }
  auto open_linked_awaitable = open_linked(sc.settings->repository, sc.settings->state, link);
  auto linked = co_await std::move(open_linked_awaitable);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  MountedState mounted;
  mounted.repository = std::move(linked->repository);
  mounted.state = std::dynamic_pointer_cast<state::RevisionState>(linked->state);
  mounted.node = link.child;
  if (base_link && is_link(*base_link) && base_link->address.context == linked_id && sc.settings->base) {
    auto open_linked_awaitable = open_linked(sc.settings->repository, sc.settings->base, *base_link);
    auto base = co_await std::move(open_linked_awaitable);
    if (!base) co_return std::unexpected(std::move(base.error()));
    mounted.base = std::dynamic_pointer_cast<state::RevisionState>(base->state);
    mounted.base_node = base_link->child;
  }
  auto spawn_mounted_scan_awaitable = spawn_mounted_scan(scope, tables, std::move(path), std::move(mounted));
  co_return co_await std::move(spawn_mounted_scan_awaitable);
}

const ScanLayer* layer_at(const Scope& scope, const paths::RepoPath& path) {
  if (!scope.settings->layers) return nullptr;
  for (const ScanLayer& layer : *scope.settings->layers) {
    if (layer.target_path == path.text()) return &layer;
  }
  return nullptr;
}

bool is_skipped_name(const std::string& name, bool records) {
  if (name == ".quorvil" || name == ".kestrine") return true;
  return records && is_merge_side_file(name);
}

boost::asio::awaitable<ScanResult<void>> scan_working_directory(const ScopeHandle& scope,
                                                                const DirectoryRequest& request,
                                                                const std::vector<WorkingEntry>& entries,
                                                                DirectoryTables& tables) {
  const Scope& sc = *scope;
  state::RevisionState& st = sc.state();
  const bool records = sc.marking().records();
  const bool recheck = records && sc.settings->force;
  const std::vector<bool> left_out = left_out_entries(entries, request.path, tables.children, tables.seen);
  // Read once for the folder rather than through the settings for every entry.
  const base::AddressContext repository_id =
      sc.settings->repository ? sc.settings->repository->id() : base::AddressContext{};
  const bool base_state = sc.settings->base != nullptr;

  std::vector<std::pair<const WorkingEntry*, filter::FilterVerdict>> new_entries;
  // The recorded-time keys of the files. With the table in hand (now, or
  // once the pairing has waited for it), the keys of all the files still to
  // pair are made at once and their slots fetched, so that the reads
  // overlap; a key wanted before is made alone (a folder that waits for the
  // table holds no keys meanwhile).
  std::optional<file_times::FolderTimeKeys> key_maker;
  auto keys = [&]() -> file_times::FolderTimeKeys& {
    if (!key_maker) key_maker.emplace(repository_id, request.path);
    return *key_maker;
  };
  std::vector<base::Hash> time_keys;  // by entry, from `keys_from` on
  std::size_t keys_from = entries.size();
  auto fetch_slots = [&](const file_times::RecordedTimes& table, std::size_t from) {
    time_keys.resize(entries.size());
    for (std::size_t at = from; at < entries.size(); ++at) {
      if (entries[at].kind != WorkingEntryKind::File) continue;
      time_keys[at] = keys().key(entries[at].name);
      table.prefetch(time_keys[at]);
    }
    keys_from = std::min(keys_from, from);
  };
  const file_times::RecordedTimes* const published_times = sc.times();
  if (published_times != nullptr) fetch_slots(*published_times, 0);
  auto time_key_of = [&](std::size_t at) { return at >= keys_from ? time_keys[at] : keys().key(entries[at].name); };
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const WorkingEntry& entry = entries[at];
    if (left_out[at] || is_skipped_name(entry.name, records)) continue;
    const bool entry_is_dir = entry.kind == WorkingEntryKind::Directory;
    // The entry's path is made only where the entry is more than counted.
    EntryPath path{request.path, entry.name, std::nullopt};
    const filter::MatchResult matched =
        match_entry_rules(sc, request.entry_verdict, request.path, entry.name, entry_is_dir, path);
    if (matched.excluded()) continue;
    // A file's recorded time is looked up once the entry is paired with its
    // node: with the table in hand, its slot was fetched above.
    std::optional<base::Hash> time_key;
    if (!entry_is_dir && published_times != nullptr) time_key = time_key_of(at);

    // Pair the entry with a child node.
    auto [first, last] = hash_run(tables.children, entry.name_hash);
    std::optional<std::size_t> index;
    if (first < last) {
      if (!records) {
        index = first;
      } else {
        std::optional<std::size_t> staged_deleted;
        for (std::size_t i = first; i < last; ++i) {
          if (tables.seen[i] != 0) continue;
          if (last - first == 1) {
            index = i;
            break;
          }
          if (!node::has_all(tables.children[i].record.flags, flags::StagedDelete)) {
            index = i;
            break;
          }
          if (!staged_deleted) staged_deleted = i;
        }
        if (!index) index = staged_deleted;
      }
    }
    if (!index) {
      new_entries.emplace_back(&entry, matched.verdict);
      continue;
    }
    tables.seen[*index] = 1;
    const std::uint32_t id = tables.children[*index].id;
    if (at < tables.started_early.size() && tables.started_early[at] != NO_NODE) {
      // Its scan is under way already, on the node this pairing picks too.
      if (tables.started_early[at] != id) {
        co_return std::unexpected(state::internal_error("a subfolder's scan started on another node than its own"));
      }
      continue;
    }

    std::uint32_t base_id = NO_NODE;
    std::optional<Node> base_node;
    // The base list is mostly the working list itself: its run is the one just found.
    const auto base_run = tables.base == &tables.children ? std::pair{first, last} : hash_run(*tables.base, entry.name_hash);
    if (auto [bf, bl] = base_run; bf < bl && base_state) {
      base_id = (*tables.base)[bf].id;
      base_node = (*tables.base)[bf].record;
    }
    const bool has_base = base_node.has_value();

    const ChildEntry& child_entry = tables.children[*index];
    std::optional<paths::RepoPath> case_path;
    if (child_entry.name != entry.name) case_path = paths::path_join_frozen(request.path, child_entry.name);

    const Node& n = child_entry.record;
    const bool same_kind = (is_file(n) && !entry_is_dir) || (is_directory(n) && entry_is_dir) ||
                           (is_link(n) && entry_is_dir);
    StagedKind staged = StagedKind::NotStaged;
    if (records && same_kind) {
      // Only a staged deletion changes the state here; every other node's
      // kind is told by its flags, without a suspension.
      if (auto quick = staged_kind_without_change(n.flags, sc.marking(), recheck)) {
        staged = *quick;
      } else {
        auto checked = co_await check_staged_state(st, id, n.flags, sc.marking(), recheck);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        staged = *checked;
      }
    }

    EntryRecord record;
    record.node = n;
    record.node_id = id;
    record.verdict = matched.verdict;
    record.observed = observe(entry);
    record.recheck = staged == StagedKind::Recheck;

    if (is_file(n) && !entry_is_dir) {
      if (staged == StagedKind::Staged) continue;
      if (staged == StagedKind::DeletionWithdrawn) {
        auto sent = co_await publish_added_node(sc, path.get(), id, tables.counts);
        if (!sent) co_return sent;
        continue;
      }
      if (records && !has_base) {
        auto sent = co_await report_added_entry(sc, record, path.get(), tables.counts);
        if (!sent) co_return sent;
        continue;
      }
      const bool use_recorded_time = has_base && base_node->address == n.address;
      // The table of recorded times is read beside the first listings, group
      // by group; a file it could settle takes its time from a group already
      // read (the table being filled answers for that group as the whole one
      // will), and waits for the rest of the table otherwise rather than
      // asking the store.
      const file_times::RecordedTimes* times = sc.times();
      bool settled_so_far = false;
      if (use_recorded_time && entry.size == n.size && entry.mtime != 0 && sc.recorded_times &&
          sc.recorded_times->reading_for(repository_id)) {
        const base::Hash key =
            time_key ? *time_key : time_key_of(at);
        const std::optional<std::uint64_t> so_far =
            sc.recorded_times->time_read_so_far(repository_id, key);
        if (so_far) {
          settled_so_far = *so_far == entry.mtime;
          times = sc.recorded_times->building().get();
        } else {
          co_await sc.recorded_times->wait_for_read();
          times = sc.times();
          if (times != nullptr) fetch_slots(*times, at);
        }
      }
      // Most files are settled by their size or recorded time alone: that
      // look-up needs no request of its own.
      file_times::FileTimeResult<file_times::FileCompareVerdict> verdict;
      // The key is made only when the table may settle the file.
      const bool by_table = !settled_so_far && use_recorded_time && entry.size == n.size && entry.mtime != 0 && times;
      const base::Hash table_key = !by_table ? base::Hash{} : time_key ? *time_key : time_key_of(at);
      if (settled_so_far) {
        verdict = file_times::FileCompareVerdict::UnchangedByTime;
      } else if (auto settled = file_times::settle_by_key(times, table_key, entry.size, entry.mtime, n.size,
                                                          use_recorded_time)) {
        verdict = *settled;
      } else {
        file_times::FileCompareRequest compare;
        compare.observed_mtime = entry.mtime;
        compare.observed_size = entry.size;
        compare.context = sc.settings->repository;
        compare.node = &n;
        compare.path = path.get();
        compare.file_system = sc.settings->comparer.get();
        compare.use_recorded_time = use_recorded_time;
        compare.recorded_times = times;
        compare.record_before = sc.settings->record_before;
        compare.dry_run = sc.settings->dry_run;
        auto op = file_times::compare_and_record_file(compare);
        verdict = co_await std::move(op);
      }
      if (!verdict) co_return std::unexpected(std::move(verdict.error()));
      tables.counts.count(*verdict);
      const bool changed = *verdict == file_times::FileCompareVerdict::SizeDiffers ||
                           *verdict == file_times::FileCompareVerdict::ContentDiffers;
      // The common outcome, an unchanged file under its own name with no mark
      // to clear, is only counted: `record_entry_outcome` would do no more.
      if (!changed && !case_path && !record.recheck && !(records && (n.flags & flags::Dirty) != 0)) {
        tables.counts.count_change(UNCHANGED);
        continue;
      }
      auto recorded = co_await record_entry_outcome(sc, case_path, record, path.get(), tables.counts,
                                                    changed ? EntryOutcome::Modified : EntryOutcome::Unchanged);
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
      continue;
    }
    if (is_link(n) && entry_is_dir) {
      if (staged == StagedKind::DeletionWithdrawn) {
        auto sent = co_await publish_added_node(sc, path.get(), id, tables.counts);
        if (!sent) co_return sent;
        continue;
      }
      auto enter_link_awaitable = enter_link(scope, tables, path.get(), n, base_node);
      auto entered = co_await std::move(enter_link_awaitable);
      if (!entered) co_return entered;
      continue;
    }
    if (is_directory(n) && entry_is_dir) {
      auto os_path = paths::absolute_os_path(sc.root, path.get());
      if (records && !has_base) {
        auto is_repository_root_awaitable = sc.settings->files->is_repository_root(std::move(os_path));
        if (co_await std::move(is_repository_root_awaitable)) {
          tables.seen[*index] = 0;  // a repository of its own now: its node counts as missing
          continue;
        }
      }
      if (staged == StagedKind::DeletionWithdrawn) {
        auto sent = co_await publish_added_node(sc, path.get(), id, tables.counts);
        if (!sent) co_return sent;
      } else if (staged == StagedKind::Staged) {
      } else if (records && !has_base) {
        auto sent = co_await mark_and_publish_added_node(sc, path.get(), id, tables.counts);
        if (!sent) co_return sent;
      } else if (case_path && has_base) {
        const std::uint16_t modify =
            (n.address != base_node->address || n.mode != base_node->mode) ? stream::change_flags::Modify : 0;
        auto node_state2 = node_side(sc, path.get(), id, n);
        auto node_state = node_side(sc, *case_path, base_id, base_node, true);
        auto publish_awaitable = publish(sc, std::move(node_state),
                                         std::move(node_state2), matched.verdict, modify, NodeChangeAction::Move);
        auto sent = co_await std::move(publish_awaitable);
        if (!sent) co_return sent;
      } else if (staged == StagedKind::Recheck) {
        auto sent = co_await record_and_publish_node_change(sc, record, path.get());
        if (!sent) co_return sent;
      }
      auto ahead = tables.take_ahead(at);
      auto spawn_child_scan_awaitable = spawn_child_scan(scope, tables.tasks, tables.counts, request, path.get(), id,
                                                         base_id, matched.verdict, std::move(ahead));
      auto child = co_await std::move(spawn_child_scan_awaitable);
      if (!child) co_return child;
      continue;
    }
    // The kind changed.
    auto replaced = co_await record_entry_outcome(
        sc, std::nullopt, record, path.get(), tables.counts,
        entry_is_dir ? EntryOutcome::ReplacedByDirectory : EntryOutcome::ReplacedByFile);
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    if (entry_is_dir && (valid_id(*replaced) || !records)) {
      auto ahead = tables.take_ahead(at);
      auto spawn_child_scan_awaitable = spawn_child_scan(scope, tables.tasks, tables.counts, request, path.get(),
                                                         *replaced, NO_NODE, matched.verdict, std::move(ahead));
      auto child = co_await std::move(spawn_child_scan_awaitable);
      if (!child) co_return child;
    }
  }

  // Children with no entry any more.
  for (std::size_t i = 0; i < tables.children.size(); ++i) {
    if (tables.seen[i] != 0) continue;
    const std::uint32_t id = tables.children[i].id;
    // Re-read: an earlier step of this scan may have marked it.
    auto n = co_await state::get_node(st, id);
    if (!n) co_return std::unexpected(std::move(n.error()));
    paths::RepoPath path = paths::path_join_frozen(request.path, tables.children[i].name);
    const filter::MatchResult matched = match_rules(sc, request.node_verdict, path, is_directory(*n));
    if (matched.excluded()) continue;
    if (records && node::has_all(n->flags, flags::StagedDelete)) continue;
    const auto base_run = hash_run(*tables.base, tables.children[i].name_hash);
    const bool in_base = base_run.first < base_run.second;
    if (records && !in_base && !is_link(*n)) {
      tables.discard.push_back(id);  // only the working state had it
      continue;
    }
    if (is_directory(*n)) {
      auto walk_deleted_directory_awaitable = walk_deleted_directory(sc, id, *n, path, matched.verdict, tables.counts);
      auto walked = co_await std::move(walk_deleted_directory_awaitable);
      if (!walked) co_return walked;
      continue;
    }
    if (records) {
      auto marked = co_await mark_node_change(st, id, sc.marking(), MarkAction::Delete);
      if (!marked) co_return marked;
    }
    auto absent = absent_side(sc, path);
    auto node_state = node_side(sc, path, id, *n);
    auto publish_awaitable = publish(sc, std::move(node_state), std::move(absent), matched.verdict,
                                     stream::change_flags::None, NodeChangeAction::Delete);
    auto sent = co_await std::move(publish_awaitable);
    if (!sent) co_return sent;
    tables.counts.count_change(DELETED);
  }

  // Entries with no node.
  for (const auto& [entry, verdict] : new_entries) {
    paths::RepoPath path = paths::path_join_frozen(request.path, entry->name);
    if (entry->kind == WorkingEntryKind::File) {
      EntryRecord record;
      record.verdict = verdict;
      record.observed = observe(*entry);
      auto recorded = co_await record_entry_outcome(sc, std::nullopt, record, path, tables.counts, EntryOutcome::New);
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
      continue;
    }
    const auto& skipped = sc.settings->skipped_paths;
    if (std::find(skipped.begin(), skipped.end(), path.text()) != skipped.end()) continue;
    if (const ScanLayer* layer = layer_at(sc, path)) {
      if (records) continue;
      // A read-only comparison sets the folder against the layer's source.
      if (layer->failure) co_return std::unexpected(*layer->failure);
      MountedState mounted{layer->repository, layer->state, layer->mounted_node, layer->state, layer->mounted_node};
      auto spawn_mounted_scan_awaitable = spawn_mounted_scan(scope, tables, path, std::move(mounted));
      auto child = co_await std::move(spawn_mounted_scan_awaitable);
      if (!child) co_return child;
      continue;
    }
    auto os_path = paths::absolute_os_path(sc.root, path);
    auto is_repository_root_awaitable = sc.settings->files->is_repository_root(std::move(os_path));
    if (co_await std::move(is_repository_root_awaitable)) continue;
    if (!records) {
      auto ahead = tables.take_ahead(static_cast<std::size_t>(entry - entries.data()));
      auto spawn_child_scan_awaitable = spawn_child_scan(scope, tables.tasks, tables.counts, request, path, NO_NODE,
                                                         NO_NODE, verdict, std::move(ahead));
      auto child = co_await std::move(spawn_child_scan_awaitable);
      if (!child) co_return child;
      continue;
    }
    std::uint32_t parent = request.node;
    if (parent == NO_NODE) {
      auto state_path = in_state(sc, request.path);
      auto made_parent = co_await ensure_directory_nodes(st, std::move(state_path));
      if (!made_parent) co_return std::unexpected(std::move(made_parent.error()));
      parent = *made_parent;
    }
    Node record;
    record.flags = flags::DirtyAdd;
    record.name_hash = entry->name_hash;
    auto made = co_await state::add_child_node(st, parent, entry->name, record);
    if (!made) {
      co_return std::unexpected(state::add_context(std::move(made.error()), "scan add: failed to add new directory node"));
    }
    auto added = co_await mark_and_publish_added_node(sc, path, *made, tables.counts);
    if (!added) co_return added;
    auto dirty = co_await state::mark_dirty_upward(st, parent, flags::Dirty, false);
    if (!dirty) co_return std::unexpected(std::move(dirty.error()));
    auto ahead = tables.take_ahead(static_cast<std::size_t>(entry - entries.data()));
    auto spawn_child_scan_awaitable = spawn_child_scan(scope, tables.tasks, tables.counts, request, path, *made,
                                                       NO_NODE, verdict, std::move(ahead));
    auto child =
        co_await std::move(spawn_child_scan_awaitable);
    if (!child) co_return child;
  }
  co_return ScanResult<void>{};
}

boost::asio::awaitable<ScanResult<ScanCountValues>> missing_branch(const ScopeHandle& scope,
                                                                   const DirectoryRequest& request) {
  ScanCounts counts;
  if (!valid_id(request.node)) co_return counts.values();
  state::RevisionState& st = scope->state();
  auto n = co_await state::get_node(st, request.node);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (scope->marking().records()) {
    auto marked = co_await mark_node_change(st, request.node, scope->marking(), MarkAction::Delete);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  auto absent = absent_side(*scope, request.path);
  auto node_state = node_side(*scope, request.path, request.node, *n);
  auto publish_awaitable = publish(*scope, std::move(node_state),
                                   std::move(absent), request.entry_verdict, stream::change_flags::None,
                                   NodeChangeAction::Delete);
  auto sent = co_await std::move(publish_awaitable);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  counts.count_change(DELETED);
  co_return counts.values();
}

boost::asio::awaitable<ScanResult<ScanCountValues>> file_branch(const ScopeHandle& scope, DirectoryRequest request,
                                                                const WorkingEntry& entry) {
  const Scope& sc = *scope;
  state::RevisionState& st = sc.state();
  const bool records = sc.marking().records();
  ScanCounts counts;
  if (records && !valid_id(request.node)) {
    if (auto parent = paths::parent_text(request.path.text()); parent && !parent->empty()) {
      auto state_path = in_state(sc, paths::path_from_str(*parent));
      auto made = co_await ensure_directory_nodes(st, std::move(state_path));
      if (!made) co_return std::unexpected(std::move(made.error()));
    }
  }
  std::optional<Node> n;
  if (valid_id(request.node)) {
    if (auto read = co_await state::get_node(st, request.node); read && (read->flags & flags::Discarded) == 0) n = *read;
  }
  std::optional<Node> base_node;
  if (valid_id(request.base_node) && sc.settings->base) {
    if (auto read = co_await state::get_node(*sc.settings->base, request.base_node); read) base_node = *read;
  }
  EntryRecord record;
  record.node = n;
  record.node_id = n ? request.node : NO_NODE;
  record.verdict = request.entry_verdict;
  record.observed = observe(entry);
  if (!n) {
    auto recorded = co_await record_entry_outcome(sc, std::nullopt, record, request.path, counts, EntryOutcome::New);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return counts.values();
  }
  if (!is_file(*n)) {
    auto recorded =
        co_await record_entry_outcome(sc, std::nullopt, record, request.path, counts, EntryOutcome::ReplacedByFile);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return counts.values();
  }
  if (records) {
    auto staged = co_await check_staged_state(st, request.node, n->flags, sc.marking(), sc.settings->force);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    if (*staged == StagedKind::DeletionWithdrawn) {
      auto sent = co_await publish_added_node(sc, request.path, request.node, counts);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      co_return counts.values();
    }
    if (*staged == StagedKind::Staged) co_return counts.values();
    record.recheck = *staged == StagedKind::Recheck;
    if (!base_node) {
      auto sent = co_await report_added_entry(sc, record, request.path, counts);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      co_return counts.values();
    }
  }
  file_times::FileCompareRequest compare;
  compare.observed_mtime = entry.mtime;
  compare.observed_size = entry.size;
  compare.context = sc.settings->repository;
  compare.node = &*n;
  compare.path = request.path;
  compare.file_system = sc.settings->comparer.get();
  compare.use_recorded_time = base_node && base_node->address == n->address;
  compare.recorded_times = sc.times();
  compare.record_before = sc.settings->record_before;
  compare.dry_run = sc.settings->dry_run;
  auto verdict = co_await file_times::compare_and_record_file(compare);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  counts.count(*verdict);
  const bool changed = *verdict == file_times::FileCompareVerdict::SizeDiffers ||
                       *verdict == file_times::FileCompareVerdict::ContentDiffers;
  auto recorded = co_await record_entry_outcome(sc, std::nullopt, record, request.path, counts,
                                                changed ? EntryOutcome::Modified : EntryOutcome::Unchanged);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return counts.values();
}

struct FolderToList {
  std::filesystem::path folder;
  vellumo::common::async::OneShotSender<ListingResult> sender;
  std::shared_ptr<std::atomic<bool>> taken_up;
};

// Reads folders' listings for the scans that take them later, each handed
// on as soon as it is read.
boost::asio::awaitable<void> read_listings_ahead(std::shared_ptr<WorkingFileSystem> files,
                                                 std::vector<FolderToList> folders) {
  // Spawned from a runtime thread, the task would run there up to its first
  // wait, before the scan that spawned it goes on; queued, it goes to an idle thread.
  auto queued = boost::asio::post(boost::asio::use_awaitable);
  co_await std::move(queued);
  for (FolderToList& item : folders) {
    // The folder's scan lists it itself: the sender goes unused.
    if (item.taken_up->exchange(true, std::memory_order_acq_rel)) continue;
    auto op = files->list_directory(std::move(item.folder));
    auto listed = co_await std::move(op);
    item.sender.send(std::move(listed));
  }
}

// A listed subfolder the scan enters (a folder with a name a revision keeps,
// not skipped, not excluded by the rules): its path and the rules' verdict.
struct EnteredSubfolder {
  paths::RepoPath path;
  filter::MatchResult matched;
};

std::optional<EnteredSubfolder> subfolder_entered(const Scope& scope, const DirectoryRequest& request,
                                                  const WorkingEntry& entry, bool records) {
  if (entry.kind != WorkingEntryKind::Directory || is_skipped_name(entry.name, records) ||
      fs::name_left_out_reason(entry.name)) {
    return std::nullopt;
  }
  paths::RepoPath path = paths::path_join_frozen(request.path, entry.name);
  filter::MatchResult matched = match_rules(scope, request.entry_verdict, path, true);
  if (matched.excluded()) return std::nullopt;
  return EnteredSubfolder{std::move(path), std::move(matched)};
}

// The listing of the folder at `path` to read ahead, and the item that reads
// it, while the scan's count of listings ahead allows; none once it is spent.
std::optional<std::pair<std::shared_ptr<ListingAhead>, FolderToList>> reserve_listing_ahead(
    const Scope& scope, const paths::RepoPath& path) {
  if (scope.listings_ahead->fetch_add(1, std::memory_order_relaxed) >= LISTINGS_AHEAD_MAX) {
    scope.listings_ahead->fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto [sender, receiver] = vellumo::common::async::make_one_shot<ListingResult>();
  auto taken_up = std::make_shared<std::atomic<bool>>(false);
  auto ahead = std::make_shared<ListingAhead>(std::move(receiver), scope.listings_ahead, taken_up);
  return std::pair{std::move(ahead),
                   FolderToList{paths::absolute_os_path(scope.root, path), std::move(sender), std::move(taken_up)}};
}

void start_listings_ahead(const Scope& scope, std::vector<FolderToList> folders) {
  if (folders.empty()) return;
  base::current_runtime_handle().spawn(read_listings_ahead(scope.settings->files, std::move(folders)),
                                       base::current_task_context());
}

// Starts reading ahead the listing of every subfolder the scan of this
// folder may enter (not a skipped name, not a name left out, not excluded),
// while the scan's count of listings ahead allows; by entry.
std::vector<std::shared_ptr<ListingAhead>> list_subfolders_ahead(const Scope& scope, const DirectoryRequest& request,
                                                                 const std::vector<WorkingEntry>& entries) {
  std::vector<std::shared_ptr<ListingAhead>> ahead;
  std::vector<FolderToList> batch;
  const bool records = scope.marking().records();
  const std::size_t per_task = fs::folders_per_listing_task(static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(),
                    [](const WorkingEntry& entry) { return entry.kind == WorkingEntryKind::Directory; })));
  for (std::size_t at = 0; at < entries.size(); ++at) {
    auto entered = subfolder_entered(scope, request, entries[at], records);
    if (!entered) continue;
    auto reserved = reserve_listing_ahead(scope, entered->path);
    if (!reserved) break;
    if (ahead.empty()) ahead.resize(entries.size());
    ahead[at] = std::move(reserved->first);
    batch.push_back(std::move(reserved->second));
    if (batch.size() == per_task) start_listings_ahead(scope, std::exchange(batch, {}));
  }
  start_listings_ahead(scope, std::move(batch));
  return ahead;
}

// Waits for every listing read ahead that no scan took, so that nothing a
// folder's scan started still reads once it has ended, on failure too.
boost::asio::awaitable<void> wait_listings_ahead(std::vector<std::shared_ptr<ListingAhead>>& ahead) {
  for (std::shared_ptr<ListingAhead>& left : ahead) {
    if (!left) continue;
    auto op = left->receiver.wait();
    (void)co_await std::move(op);
    left.reset();
  }
}

// The subfolders of a folder whose scans may start before the folder's child
// list is whole: a node's children are spread over the blocks the scan loads
// meanwhile (a big folder's over all of them), and the file-system side of a
// subfolder needs nothing of the list but its own node. Only a folder whose
// base is its working list as stored takes part, and only a listed folder
// with a name of its own in the listing (no other entry shares its folded
// hash) that the scan would enter unchanged, so the node each one starts on
// is the one the whole list pairs it with: the first child in chain order
// with its hash, when that child is an unstaged folder under the same name.
struct EarlySubfolders {
  struct Candidate {
    std::uint64_t name_hash = 0;
    std::uint32_t entry = 0;
    bool decided = false;
    filter::FilterVerdict verdict;
  };
  std::vector<Candidate> candidates;  // by name hash
};

EarlySubfolders early_subfolders(const Scope& scope, const DirectoryRequest& request,
                                 const std::vector<WorkingEntry>& entries) {
  EarlySubfolders early;
  if (!scope.settings->early_subfolders || !scope.base_as_stored_working || request.base_node != request.node ||
      request.node == NO_NODE ||
      scope.settings->base == nullptr) {
    return early;
  }
  const bool records = scope.marking().records();
  std::vector<std::uint64_t> hashes;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const WorkingEntry& entry = entries[at];
    auto entered = subfolder_entered(scope, request, entry, records);
    if (!entered) continue;
    const filter::MatchResult& matched = entered->matched;
    early.candidates.push_back({entry.name_hash, static_cast<std::uint32_t>(at), false, matched.verdict});
  }
  if (early.candidates.empty()) return early;
  hashes.reserve(entries.size());
  for (const WorkingEntry& entry : entries) hashes.push_back(entry.name_hash);
  std::sort(hashes.begin(), hashes.end());
  std::erase_if(early.candidates, [&](const EarlySubfolders::Candidate& candidate) {
    auto [lower, upper] = std::equal_range(hashes.begin(), hashes.end(), candidate.name_hash);
    return upper - lower != 1;
  });
  std::sort(early.candidates.begin(), early.candidates.end(),
            [](const EarlySubfolders::Candidate& a, const EarlySubfolders::Candidate& b) {
              return a.name_hash < b.name_hash;
            });
  return early;
}

// Starts the scans of the candidates whose nodes are among the children
// `list[from..]` just read.
boost::asio::awaitable<ScanResult<void>> start_early_subfolders(const ScopeHandle& scope,
                                                                const DirectoryRequest& request,
                                                                const std::vector<WorkingEntry>& entries,
                                                                EarlySubfolders& early, DirectoryTables& tables,
                                                                const std::vector<ChildEntry>& list,
                                                                std::size_t from) {
  const Scope& sc = *scope;
  const bool records = sc.marking().records();
  const bool recheck = records && sc.settings->force;
  for (std::size_t i = from; i < list.size(); ++i) {
    const ChildEntry& child = list[i];
    auto found = std::lower_bound(early.candidates.begin(), early.candidates.end(), child.name_hash,
                                  [](const EarlySubfolders::Candidate& c, std::uint64_t h) { return c.name_hash < h; });
    if (found == early.candidates.end() || found->name_hash != child.name_hash || found->decided) continue;
    found->decided = true;  // the first child with the hash decides
    const WorkingEntry& entry = entries[found->entry];
    if (!is_directory(child.record) || node::has_all(child.record.flags, flags::StagedDelete) ||
        child.name != entry.name) {
      continue;
    }
    if (records) {
      const std::optional<StagedKind> staged = staged_kind_without_change(child.record.flags, sc.marking(), recheck);
      if (!staged || *staged != StagedKind::NotStaged) continue;
    }
    if (tables.started_early.empty()) tables.started_early.assign(entries.size(), NO_NODE);
    tables.started_early[found->entry] = child.id;
    auto ahead = tables.take_ahead(found->entry);
    paths::RepoPath path = paths::path_join_frozen(request.path, entry.name);
    auto spawn_child_scan_awaitable = spawn_child_scan(scope, tables.tasks, tables.counts, request, std::move(path),
                                                       child.id, child.id, found->verdict, std::move(ahead));
    auto started = co_await std::move(spawn_child_scan_awaitable);
    if (!started) co_return started;
  }
  co_return ScanResult<void>{};
}

boost::asio::awaitable<ScanResult<ScanCountValues>> directory_branch(const ScopeHandle& scope,
                                                                     DirectoryRequest request,
                                                                     std::vector<WorkingEntry> entries) {
  const bool records = scope->marking().records();
  DirectoryTables tables;
  tables.ahead = list_subfolders_ahead(*scope, request, entries);
  EarlySubfolders early = early_subfolders(*scope, request, entries);
  const ChildRunStep start_early = [&](const std::vector<ChildEntry>& list, std::size_t from) {
    return start_early_subfolders(scope, request, entries, early, tables, list, from);
  };
  auto listing = list_children(scope->settings->state, request.node, records, entries.size(),
                               early.candidates.empty() ? nullptr : &start_early);
  auto children = co_await std::move(listing);
  if (!children) {
    auto joined = join_scan_tasks(tables.tasks, tables.counts);
    (void)co_await std::move(joined);
    auto drained = wait_listings_ahead(tables.ahead);
    co_await std::move(drained);
    co_return std::unexpected(std::move(children.error()));
  }
  tables.children = std::move(*children);
  tables.seen.assign(tables.children.size(), 0);
  if (scope->base_as_stored_working && request.base_node == request.node) {
    // The working state was the base as stored when the scan started, and a
    // folder's children change only once its own scan has read them: the
    // base's list is the working list without the staged deletions.
    const bool any_staged_deletion = std::any_of(tables.children.begin(), tables.children.end(), [](const ChildEntry& c) {
      return node::has_all(c.record.flags, flags::StagedDelete);
    });
    if (any_staged_deletion) {
      for (const ChildEntry& child : tables.children) {
        if (!node::has_all(child.record.flags, flags::StagedDelete)) tables.base_children.push_back(child);
      }
    } else {
      tables.base = &tables.children;
    }
  } else {
    auto base_children = co_await list_children(scope->settings->base, request.base_node, false, entries.size());
    if (!base_children) {
      auto drained = wait_listings_ahead(tables.ahead);
      co_await std::move(drained);
      co_return std::unexpected(std::move(base_children.error()));
    }
    tables.base_children = std::move(*base_children);
  }

  auto scanned = co_await scan_working_directory(scope, request, entries, tables);
  // Every task of the directory ends before the result is decided, and so
  // does every listing read ahead for a folder the scan did not enter.
  auto joined = co_await join_scan_tasks(tables.tasks, tables.counts);
  auto drained = wait_listings_ahead(tables.ahead);
  co_await std::move(drained);
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  if (!tables.discard.empty()) {
    auto remove_state_nodes_awaitable = remove_state_nodes(scope->state(), std::move(tables.discard));
    auto removed = co_await std::move(remove_state_nodes_awaitable);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }
  co_return tables.counts.values();
}

boost::asio::awaitable<ScanResult<ScanCountValues>> compare_path(ScopeHandle scope, DirectoryRequest request) {
  const std::filesystem::path absolute = paths::absolute_os_path(scope->root, request.path);
  std::optional<ListingResult> taken;
  if (std::shared_ptr<ListingAhead> ahead = std::move(request.listing)) {
    if (auto ready = ahead->receiver.try_take()) {
      if (*ready) taken.emplace(std::move(**ready));
    } else if (ahead->taken_up->exchange(true, std::memory_order_acq_rel)) {
      // Being read now: its listing is on its way.
      auto op = ahead->receiver.wait();
      auto read = co_await std::move(op);
      if (read) taken.emplace(std::move(*read));
    }
    // Else not read yet: listed below, here, rather than waited for.
  }
  if (!taken) {
    auto op = scope->settings->files->list_directory(absolute);
    auto read = co_await std::move(op);
    taken.emplace(std::move(read));
  }
  ListingResult& listed = *taken;
  if (!listed) co_return std::unexpected(state::add_context(std::move(listed.error()), "Failed to list the path"));
  if (!*listed) {
    auto path_facts_awaitable = scope->settings->files->path_facts(absolute);
    auto facts = co_await std::move(path_facts_awaitable);
    if (!facts) co_return std::unexpected(state::add_context(std::move(facts.error()), "Failed to list the path"));
    if (facts->kind == PathFacts::Kind::File) {
      auto file_branch_awaitable = file_branch(scope, std::move(request), facts->entry);
      co_return co_await std::move(file_branch_awaitable);
    }
    co_return co_await missing_branch(scope, request);
  }
  if (scope->marking().records() && request.node == NO_NODE && !request.path.empty()) {
    auto state_path = in_state(*scope, request.path);
    auto made = co_await ensure_directory_nodes(scope->state(), std::move(state_path));
    if (!made) co_return std::unexpected(std::move(made.error()));
    request.node = *made;
  }
  auto directory_branch_awaitable = directory_branch(scope, std::move(request), std::move(**listed));
  co_return co_await std::move(directory_branch_awaitable);
}

}  // namespace

boost::asio::awaitable<ScanResult<ScanCountValues>> compare_working_files(
    std::shared_ptr<const WorkingScanSettings> settings, WorkingPathRequest request, stream::DiffSender sender) {
  if (!settings->repository) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("repository context has no working-tree path")));
  }
  auto root = settings->repository->working_tree_path();
  if (!root) co_return std::unexpected(state::add_context(std::move(root.error()), "Working-directory scan"));
  auto scope = std::make_shared<Scope>(std::move(settings), std::move(sender), std::move(*root));
  if (const auto& working = scope->settings->state; working && scope->settings->base) {
    const base::Hash address = working->state_address();
    scope->base_as_stored_working = address != base::Hash{} && address == scope->settings->base->state_address() &&
                                    working->modified_node_block_count() == 0;
  }
  DirectoryRequest directory;
  directory.path = std::move(request.path);
  directory.node = request.node;
  directory.base_node = request.base_node;
  directory.entry_verdict = request.verdict;
  directory.node_verdict = request.verdict;
  // A scan of the whole tree reads every node block of both states; they are
  // loaded side by side while the scan starts rather than one at a time as
  // its walks first reach them.
  std::vector<vellumo::common::async::OneShotReceiver<bool>> loading;
  if (directory.path.empty()) {
    // The root's listing, which every other listing waits for, is read
    // meanwhile too, beside the base's tree read below.
    if (auto reserved = reserve_listing_ahead(*scope, directory.path)) {
      directory.listing = std::move(reserved->first);
      std::vector<FolderToList> root;
      root.push_back(std::move(reserved->second));
      start_listings_ahead(*scope, std::move(root));
    }
    for (const state::RevisionStateHandle& st : {scope->settings->state, scope->settings->base}) {
      // A base the scan reads through the working state loads nothing of its own.
      if (!st || (!loading.empty() && (scope->settings->base == scope->settings->state || scope->base_as_stored_working))) {
        continue;
      }
      loading.push_back(st->load_stored_node_blocks_aside(BLOCK_LOADS_IN_FLIGHT));
    }
    // So are the buckets of the recorded file times, which the comparisons
    // against the base consult file by file: once they are in memory they
    // are read into one table that the comparisons look up without a wait.
    // A small tree asks the store file by file instead: it touches a few of
    // the store's buckets, not all of them.
    std::uint32_t base_blocks = 0;
    if (scope->settings->base) {
      auto tree = co_await scope->settings->base->read_tree();
      if (tree) base_blocks = tree->node_block_count;
    }
    auto store = base_blocks >= TIME_TABLE_MIN_BLOCKS ? scope->settings->repository->mutable_store() : nullptr;
    if (store) {
      const base::AddressContext repository = scope->settings->repository->id();
      scope->recorded_times = std::make_shared<RecordedTimesSlot>(repository);
      auto finished = file_times::spawn_recorded_times_read(std::move(store), scope->recorded_times, repository,
                                                            BUCKET_LOADS_IN_FLIGHT);
      loading.push_back(std::move(finished));
    }
  }
  auto op = compare_path(std::move(scope), std::move(directory));
  auto result = co_await std::move(op);
  for (auto& loader : loading) (void)co_await loader.wait();
  co_return result;
}

stream::DiffStream working_diff_stream(std::shared_ptr<const WorkingScanSettings> settings,
                                       WorkingPathRequest request, std::shared_ptr<ScanCounts> counts) {
  return stream::DiffStream::create(
      stream::DIFF_STREAM_CAPACITY,
      [settings = std::move(settings), request = std::move(request),
       counts = std::move(counts)](DiffSender sender) -> boost::asio::awaitable<stream::StreamResult<void>> {
        auto op = compare_working_files(settings, request, std::move(sender));
        auto result = co_await std::move(op);
        if (!result) co_return std::unexpected(std::move(result.error()));
        if (counts) counts->add(*result);
        co_return stream::StreamResult<void>{};
      });
}

namespace {

// One layer with its source repository opened and its source state read.
boost::asio::awaitable<ScanResult<ScanLayer>> open_layer(std::shared_ptr<repository::Repository> owner,
                                                         const config::Layer& entry) {
  if (!owner) {
    co_return std::unexpected(
        link_error(LibraryErrorKind(error_set::traced_error("the repository cannot open the repositories of its layers"))));
  }
  base::AddressContext id;
  std::copy(entry.repository.begin(), entry.repository.end(), id.bytes.begin());
  base::Hash address;
  const bool staged = std::any_of(entry.staged.begin(), entry.staged.end(), [](std::uint8_t b) { return b != 0; });
  const auto& chosen = staged ? entry.staged : entry.current;
  std::copy(chosen.begin(), chosen.end(), address.bytes.begin());
  auto context = co_await owner->context(id);
  if (!context) co_return std::unexpected(link_error(context.error()));
  auto read = co_await (*context)->read_state_data(address);
  if (!read) co_return std::unexpected(link_error(read.error()));
  auto source = std::dynamic_pointer_cast<state::RevisionState>(*read);
  if (!source) co_return std::unexpected(link_error(state::internal_error("layer state is not a revision state")));
  auto repo_path = paths::path_from_str(entry.source_path);
  auto mounted = co_await state::lookup_node(*source, 0, std::move(repo_path));
  if (!mounted) co_return std::unexpected(link_error(mounted.error()));
  co_return ScanLayer{entry.target_path, std::move(*context), std::move(source), *mounted, std::nullopt};
}

}  // namespace

boost::asio::awaitable<ScanResult<std::vector<ScanLayer>>> build_scan_layers(
    std::shared_ptr<repository::RepositoryContext> repository) {
  std::vector<ScanLayer> layers;
  if (!repository->dot_kestrine_folder()) co_return layers;  // no working copy, no layer file
  auto load_layer_config_awaitable = layer::load_layer_config(*repository);
  auto config = co_await std::move(load_layer_config_awaitable);
  if (!config) {
    co_return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
        std::move(config.error()),
        error_set::Location::with_context(std::source_location::current(), "Failed to read the layers")));
  }
  std::shared_ptr<repository::Repository> owner = repository->repository();
  for (const config::Layer& entry : config->layers) {
    auto open_layer_awaitable = open_layer(owner, entry);
    auto opened = co_await std::move(open_layer_awaitable);
    if (opened) {
      layers.push_back(std::move(*opened));
      continue;
    }
    ScanLayer failed;
    failed.target_path = entry.target_path;
    failed.failure = std::move(opened.error());
    layers.push_back(std::move(failed));
  }
  co_return layers;
}

boost::asio::awaitable<ScanResult<std::shared_ptr<WorkingScanSettings>>> os_scan_settings(
    std::shared_ptr<repository::RepositoryContext> repository, state::RevisionStateHandle state,
    state::RevisionStateHandle base, MarkingParameters marking) {
  auto root = repository->working_tree_path();
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto settings = std::make_shared<WorkingScanSettings>();
  settings->files = std::make_shared<OsWorkingFileSystem>();
  settings->comparer = std::make_shared<OsContentComparer>(repository, *root);
  settings->comparer_for = [root = *root](std::shared_ptr<repository::RepositoryContext> other) {
    return std::make_shared<OsContentComparer>(std::move(other), root);
  };
  auto build_scan_layers_awaitable = build_scan_layers(repository);
  auto layers = co_await std::move(build_scan_layers_awaitable);
  if (!layers) co_return std::unexpected(std::move(layers.error()));
  settings->layers = std::make_shared<const std::vector<ScanLayer>>(std::move(*layers));
  std::optional<std::uint64_t> clock;
  if (auto dot = repository->dot_kestrine_folder()) {
    auto probe_file_clock_awaitable = file_times::probe_file_clock(*dot / "mtime-probe");
    clock = co_await std::move(probe_file_clock_awaitable);
  }
  settings->record_before = clock ? *clock : static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_millis() - 1000, 0));
  settings->repository = std::move(repository);
  settings->state = std::move(state);
  settings->base = std::move(base);
  settings->marking = marking;
  co_return settings;
}

}  // namespace kestrine::revision::scan
