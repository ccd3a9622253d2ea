/*
 * Compares two states of a revision tree and reports how to get from one to the other as a stream
 * or a sorted list of node changes. Each level lists the children of both sides by name hash,
 * merges the two lists, and publishes additions, deletions, moves and modifications through the
 * sender; a folder pair that may differ below is walked in a task of its own. Equal recorded
 * addresses end the descent early, except where name marks, gathered before the walk, show that a
 * name below may differ in letter case. A level answers only after its subtree tasks have
 * reported. Because those tasks publish side by side, the order of the stream is not fixed, and
 * the sorted entry points pair moves and sort by path after collecting it.
 */
#include "kestrine/revision/diff/diff.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/channel.h"
#include "common/async/one_shot.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"

namespace kestrine::revision::diff {

namespace async = vellumo::common::async;
using error_set::LibraryErrorKind;
using node::Node;
using node::NO_NODE;
using stream::DiffSender;
using stream::NodeChangeAction;
using stream::NodeChangeState;
namespace node_flags = node::flags;
namespace change_flags = stream::change_flags;

namespace {

constexpr std::string_view LOG_TARGET = stream::DIFF_LOG_TARGET;
// Lists up to this length are sorted by insertion.
constexpr std::size_t INSERTION_SORT_LIMIT = 20;
// A parent chain longer than this is taken as broken when a move's source path is built.
constexpr std::size_t MAX_PATH_DEPTH = 65536;

// Wraps a failure of the task machinery itself (a task that threw, was cancelled, or whose channel
// closed). Errors that a walk returned keep their own kind and do not pass through here.
LibraryErrorKind task_failure(std::string what) {
  return LibraryErrorKind(
      error_set::traced_error_with_context(error_set::StringError(std::move(what)), "Task failure"));
}

// A link is neither a directory nor a file by these two tests, so code that branches on them has
// to deal with links separately.
bool is_directory(const Node& n) { return (n.flags & (node_flags::File | node_flags::Link)) == 0; }
bool is_file(const Node& n) { return (n.flags & node_flags::File) != 0; }

// ---------------------------------------------------------------------------
// Node reads through a side's state.

struct NamedNode {
  // The name stays a result of its own, so a name that cannot be read does not fail the read of
  // the node. Callers must test it, mostly through check_stored_name, before they dereference it.
  Node node;
  node::NodeResult<std::string> name;
};

// Reads a node together with its name, loading the block's names first when they are not there
// yet. Use read_plain_node where the name is not needed, since it skips that step.
boost::asio::awaitable<StreamResult<NamedNode>> read_named_node(node::StateBlocks& state, std::uint32_t id) {
  auto item = co_await state.load_node_block(node::node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  // The acquire load keeps the name reads below from being ordered ahead of the flag test.
  if (!(*item)->names_loaded.load(std::memory_order_acquire)) {
    auto loaded = co_await node::load_deprecated_names_step(**item, state);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  const std::uint32_t slot = node::node_slot_index(id);
  NamedNode named{node::read_node(*(*item)->entry, slot), node::node_name_locked(*(*item)->entry, slot)};
  co_return named;
}

boost::asio::awaitable<StreamResult<Node>> read_plain_node(node::StateBlocks& state, std::uint32_t id) {
  // NO_NODE is refused before a block index is computed from it, so it ends as an error here and
  // not as a request for some block.
  if (id == NO_NODE) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Invalid node")));
  auto item = co_await state.load_node_block(node::node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  co_return node::read_node(*(*item)->entry, node::node_slot_index(id));
}

// Builds one side of a change from a node's record. Repository and state come from the parent
// side, so a child found inside a linked repository keeps pointing at that repository.
NodeChangeState node_side(const NodeChangeState& parent, paths::RepoPath path, std::uint32_t id, const Node& n) {
  NodeChangeState side;
  side.mapping.repository = parent.mapping.repository;
  side.mapping.state = parent.mapping.state;
  side.mapping.path = std::move(path);
  side.mapping.node = id;
  side.flags = n.flags;
  side.address = n.address;
  side.mode = n.mode;
  return side;
}

// Judges a path by the rules of the side's repository, continuing from the verdict of the folder
// above. A side without a repository has no rules: the path is included and the parent's verdict
// passes down unchanged.
filter::MatchResult match_rules(const NodeChangeState& side, const filter::FilterVerdict& parent,
                                const paths::RepoPath& path, bool is_dir, std::uint8_t options) {
  if (!side.mapping.repository) return filter::MatchResult{parent, filter::FilterDecision::Included};
  return side.mapping.repository->match_path_rules(parent, path, is_dir, options);
}

// ---------------------------------------------------------------------------
// Names changed in letter case only.
//
// A folder's recorded address is made from its children's records with their
// names folded to one letter case, so a name below it changed in case only
// (and nothing else) leaves the addresses of every folder above it as they
// were, and a walk that passes over equal addresses would never meet the
// rename. Names tell case apart here: such a folder is walked all the same.
// The folders are found from the node blocks the two states do not share
// (a block both hold as one stored block holds the same nodes and names):
// every node of such a block that is on one side only, or sits under another
// parent or another name on the other side, marks its folders up to the root
// on its side. Blocks both states share cost nothing; the marks only make the
// walk go deeper, never report a change by themselves.

struct NameMarks {
  // Both pointers serve as identities only: apply_to compares them and nothing reads through them,
  // so the marks do not keep either state alive.
  const node::StateBlocks* from_state = nullptr;
  const node::StateBlocks* to_state = nullptr;
  std::unordered_set<std::uint32_t> from;  // folder ids of the from side
  std::unordered_set<std::uint32_t> to;

  // Whether the pair below these parents is walked in the states the marks were found in.
  bool apply_to(const NodeChangeState& from_parent, const NodeChangeState& to_parent) const {
    // Node ids mean something only within one state. Below a link the parents carry the linked
    // states, and the same numbers there name other nodes, so both states must match before an id
    // is looked up in the sets.
    return from_parent.mapping.state.get() == from_state && to_parent.mapping.state.get() == to_state;
  }
};
using NameMarksHandle = std::shared_ptr<const NameMarks>;

// What the comparison of two slots needs, copied out so that the block's read lock is not held
// beyond view_slot. The default value stands for a slot with no node.
struct SlotView {
  bool live = false;
  std::uint32_t parent = 0;
  std::string name;
};

// Reads one slot under the block's read lock. A missing block, a slot past the used count and a
// discarded node all give a view that is not live. A live node whose name cannot be read keeps an
// empty name, so it still compares by its parent.
SlotView view_slot(const std::shared_ptr<node::CachedBlockItem>& item, std::uint32_t slot) {
  SlotView view;
  if (!item) return view;
  const node::NodeBlockReadGuard guard = node::block_read_lock(*item->entry);
  if (slot >= guard.block().used()) return view;
  const Node& record = node::node_slot(guard, slot);
  if ((record.flags & node_flags::Discarded) != 0) return view;
  view.live = true;
  view.parent = record.parent;
  auto name = node::node_name_guarded(guard, slot);
  if (name) view.name = std::move(*name);
  return view;
}

// Adds the folders above `id` (its parent up to the root) to `marks`.
boost::asio::awaitable<StreamResult<void>> mark_folders_above(state::RevisionState& state, std::uint32_t id,
                                                              std::unordered_set<std::uint32_t>& marks) {
  // Climbs from the node to the root, marking each folder but not the node itself. For node 9 in
  // folder 5 under the root, 5 and then 0 are added, and the loop ends because 0 has no parent to
  // visit.
  std::size_t steps = 0;
  std::uint32_t at = id;
  while (at != 0) {
    auto record = co_await read_plain_node(state, at);
    if (!record) co_return std::unexpected(std::move(record.error()));
    at = record->parent;
    if (at == NO_NODE || ++steps > MAX_PATH_DEPTH) break;
    // A folder already marked was reached by an earlier climb that went on upward from it, so the
    // rest of the way need not be repeated. The same test ends a chain that loops.
    if (!marks.insert(at).second) break;
  }
  co_return StreamResult<void>{};
}

// Collects the marks in two passes: first the ids whose parent, name or presence differs between
// the states, then the folders above those ids on their own side. A null handle means that no
// folder needs the extra walk.
boost::asio::awaitable<StreamResult<NameMarksHandle>> find_name_marks(const NodeChangeState& from,
                                                                      const NodeChangeState& to) {
  auto from_state = std::dynamic_pointer_cast<state::RevisionState>(from.mapping.state);
  auto to_state = std::dynamic_pointer_cast<state::RevisionState>(to.mapping.state);
  // Marks need stored block addresses, which are asked of a RevisionState. Any other kind of
  // state, or one state on both sides, gets no marks, and the walk then relies on recorded
  // addresses alone.
  if (!from_state || !to_state || from_state == to_state) co_return NameMarksHandle{};
  auto from_blocks = co_await from_state->stored_node_block_addresses();
  if (!from_blocks) co_return std::unexpected(std::move(from_blocks.error()));
  auto to_blocks = co_await to_state->stored_node_block_addresses();
  if (!to_blocks) co_return std::unexpected(std::move(to_blocks.error()));
  const std::uint32_t from_count = from_state->block_count();
  const std::uint32_t to_count = to_state->block_count();
  // The two lists can be shorter than the block counts, so an index past the end reads as the
  // default hash, which the test below treats as "not known to be stored".
  auto address = [](const std::vector<base::Hash>& list, std::uint32_t index) {
    return index < list.size() ? list[index] : base::Hash{};
  };
  std::vector<std::uint32_t> from_flagged;
  std::vector<std::uint32_t> to_flagged;
  for (std::uint32_t index = 0; index < std::max(from_count, to_count); ++index) {
    const base::Hash a = address(*from_blocks, index);
    // Two default hashes prove nothing about the blocks, so only equal addresses that are set
    // allow the skip; otherwise the slots are compared one by one.
    if (a != base::Hash{} && a == address(*to_blocks, index)) continue;
    std::shared_ptr<node::CachedBlockItem> from_item;
    std::shared_ptr<node::CachedBlockItem> to_item;
    // A side with fewer blocks leaves its item null. view_slot then calls its slots empty, and
    // every live node of the other side is flagged.
    if (index < from_count) {
      auto loaded = co_await from_state->load_block_names(index);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      from_item = std::move(*loaded);
    }
    if (index < to_count) {
      auto loaded = co_await to_state->load_block_names(index);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      to_item = std::move(*loaded);
    }
    for (std::uint32_t slot = 0; slot < node::SLOTS_PER_BLOCK; ++slot) {
      // The id holds the block index above the slot bits: block 2, slot 3 is (2 << SLOT_BITS) | 3.
      // Id 0 is the root, which has no folder above it to mark.
      const std::uint32_t id = (index << node::SLOT_BITS) | slot;
      if (id == 0) continue;
      const SlotView f = view_slot(from_item, slot);
      const SlotView t = view_slot(to_item, slot);
      if (!f.live && !t.live) continue;
      // Same parent and same name is enough to pass over the slot, even when the content differs:
      // a content change alters the recorded addresses above it, and the walk meets it without
      // marks.
      if (f.live && t.live && f.parent == t.parent && f.name == t.name) continue;
      if (f.live) from_flagged.push_back(id);
      if (t.live) to_flagged.push_back(id);
    }
  }
  // With nothing flagged the null handle is returned, and names_may_differ_below answers false
  // without a set lookup.
  if (from_flagged.empty() && to_flagged.empty()) co_return NameMarksHandle{};
  auto marks = std::make_shared<NameMarks>();
  marks->from_state = from_state.get();
  marks->to_state = to_state.get();
  // Each side climbs through its own state, because a node moved between folders has different
  // parents in the two.
  for (std::uint32_t id : from_flagged) {
    auto marked = co_await mark_folders_above(*from_state, id, marks->from);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  for (std::uint32_t id : to_flagged) {
    auto marked = co_await mark_folders_above(*to_state, id, marks->to);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  co_return NameMarksHandle(std::move(marks));
}

// ---------------------------------------------------------------------------
// Child lists.

struct ChildEntry {
  // Lists are ordered and merged by this hash. Names that differ only in letter case share it,
  // which is how a case rename arrives as a matched pair.
  std::uint64_t name_hash = 0;
  std::uint32_t id = 0;
};

// Both branches are stable, so entries of one hash keep the order of the sibling chain. The
// insertion sort swaps on strictly less only: 5, 3, 5 becomes 3, 5, 5 with the first 5 still ahead
// of the last. A list of 20 takes this branch, one of 21 goes to stable_sort.
void sort_by_hash(std::vector<ChildEntry>& list) {
  auto less = [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; };
  if (list.size() <= INSERTION_SORT_LIMIT) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
    }
  } else {
    std::stable_sort(list.begin(), list.end(), less);
  }
}

// The children of `directory` by name hash, the chain checked for its parent
// and loops. A file or a link lists nothing.
boost::asio::awaitable<StreamResult<std::vector<ChildEntry>>> list_child_entries(repository::StateHandle state,
                                                                               std::uint32_t directory,
                                                                               bool keep_staged_delete) {
  std::vector<ChildEntry> list;
  // An absent side lists nothing instead of failing, so the merge reports everything on the other
  // side as added or deleted.
  if (directory == NO_NODE || !state) co_return list;
  node::BlockCursor cursor;
  auto parent = co_await node::read_node_at(cursor, *state, directory);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  if (!is_directory(*parent)) co_return list;
  // Each child is checked against the folder and the loop guard before it is listed. Without this
  // a damaged sibling chain could send the walk into another folder or keep it going round.
  node::LoopCheck loop = node::LoopCheck::for_directory(directory);
  std::uint32_t at = parent->child;
  // Both 0 and NO_NODE end the chain: 0 is the root, which cannot be anybody's child.
  while (at != 0 && at != NO_NODE) {
    auto child = co_await node::read_node_at(cursor, *state, at);
    if (!child) co_return std::unexpected(std::move(child.error()));
    if (auto linked = node::check_child_link(*child, at, directory, loop); !linked) {
      co_return std::unexpected(std::move(linked.error()));
    }
    // The to side keeps nodes staged for deletion so that the walk can report them as deletions.
    // The from side drops them, since there they already count as gone.
    if (keep_staged_delete || !node::has_all(child->flags, node_flags::StagedDelete)) {
      list.push_back(ChildEntry{child->name_hash, at});
    }
    at = child->sibling;
  }
  sort_by_hash(list);
  co_return list;
}

// Gives the one-shot channel a value to carry. An error of the listing travels inside it, while a
// listing that threw sends nothing at all.
struct ListingOutcome {
  StreamResult<std::vector<ChildEntry>> list;
};

// Runs one listing as a task. The state handle is a parameter by value, so the task holds the
// state itself and does not depend on the side it was started from.
boost::asio::awaitable<void> run_listing(repository::StateHandle state, std::uint32_t directory,
                                         bool keep_staged_delete, async::OneShotSender<ListingOutcome> done) {
  std::optional<ListingOutcome> outcome;
  try {
    auto op = list_child_entries(std::move(state), directory, keep_staged_delete);
    // Awaited into a named value first: g++ 12 mishandles a co_await inside an aggregate's braces.
    auto listed = co_await std::move(op);
    outcome.emplace(ListingOutcome{std::move(listed)});
  } catch (...) {
    outcome.reset();  // the dropped sender tells the joiner
  }
  // Without an outcome, `done` goes out of scope unsent, and the waiting side receives an empty
  // value, which diff_level turns into a task failure.
  if (outcome) done.send(std::move(*outcome));
}

// Starts the listing at once and returns the receiver, so a level can have both of its sides
// listed at the same time. The task inherits the caller's task context.
async::OneShotReceiver<ListingOutcome> start_listing(const NodeChangeState& side, bool keep_staged_delete) {
  auto [done, handle] = async::make_one_shot<ListingOutcome>();
  base::current_runtime_handle().spawn(
      run_listing(side.mapping.state, side.mapping.node, keep_staged_delete, std::move(done)),
      base::current_task_context());
  return std::move(handle);
}

// ---------------------------------------------------------------------------
// A level's task set: subtree tasks report their outcome on a channel; a task
// whose frame goes without reporting counts as ended abnormally.

struct TaskOutcome {
  std::optional<StreamResult<void>> result;  // none: ended abnormally or cancelled
  // Read by the drains only when `result` is empty; it then becomes the text of the task failure.
  std::string failure;
};

struct LevelTasks {
  // The bound is the largest possible size, so a task's try_send is not turned away for lack of
  // room while the level is still busy walking and not yet receiving.
  async::Channel<TaskOutcome> finished{std::numeric_limits<std::size_t>::max()};
  // Changed only by the level's own coroutine, which raises it when it starts a task and lowers it
  // when it receives an outcome. The tasks never touch it, so it needs no lock.
  std::size_t running = 0;
};

// Makes sure that a task reports exactly once. The drains wait for as many outcomes as tasks were
// started, so a task that ended silently would leave its level waiting for good.
class OutcomeReport {
 public:
  explicit OutcomeReport(std::shared_ptr<LevelTasks> tasks) : tasks_(std::move(tasks)) {}
  OutcomeReport(const OutcomeReport&) = delete;
  OutcomeReport& operator=(const OutcomeReport&) = delete;
  // Reports in place of the task when its frame is destroyed before send, for instance while it is
  // suspended. After send the handle is empty and nothing more goes out.
  ~OutcomeReport() {
    if (tasks_) (void)tasks_->finished.try_send(TaskOutcome{std::nullopt, "the subtree task was cancelled"});
  }
  // To be called at most once: it gives up the handle, which keeps the destructor quiet but leaves
  // nothing to send through a second time.
  void send(TaskOutcome outcome) {
    (void)tasks_->finished.try_send(std::move(outcome));
    tasks_.reset();
  }

 private:
  std::shared_ptr<LevelTasks> tasks_;
};

// All that a subtree walk needs, held by value or shared handle, so the task borrows nothing from
// the level that started it. The sender is a copy for the same reason: Level holds only a pointer
// to its own.
struct SubtreeJob {
  NodeChangeState from;
  NodeChangeState to;
  WalkPosition position;
  std::uint32_t pass_value = 0;
  DiffSender sender;
  std::uint8_t rule_options = 0;
  std::shared_ptr<const GraftContext> graft;
  LinkPaths link_paths;
  NameMarksHandle names;
};

// Declared ahead because the recursion runs in a circle: diff_level walks a level, the walk starts
// subtree tasks, and each of those runs diff_level again.
boost::asio::awaitable<StreamResult<void>> diff_level(NodeChangeState from, NodeChangeState to, WalkPosition position,
                                                      std::uint32_t pass_value, DiffSender sender,
                                                      std::uint8_t rule_options,
                                                      std::shared_ptr<const GraftContext> graft, LinkPaths link_paths,
                                                      NameMarksHandle names);

boost::asio::awaitable<void> run_subtree_task(std::shared_ptr<LevelTasks> tasks, std::shared_ptr<SubtreeJob> job) {
  // Created before anything that can throw or suspend in the body, so each way out from here on
  // leads to a report.
  OutcomeReport report(std::move(tasks));
  TaskOutcome outcome;
  try {
    auto op = diff_level(std::move(job->from), std::move(job->to), std::move(job->position), job->pass_value,
                         std::move(job->sender), job->rule_options, std::move(job->graft), std::move(job->link_paths),
                         std::move(job->names));
    outcome.result = co_await std::move(op);
  } catch (const std::exception& error) {
    // An exception leaves `result` empty and its text in `failure`. It thus reaches the parent
    // level as a task failure and does not escape from the spawned coroutine.
    outcome.failure = error.what();
  } catch (...) {
    outcome.failure = "the subtree task ended abnormally";
  }
  // What the job still holds is released before the report, so the parent does not count the task
  // as done while the job is alive.
  job.reset();
  report.send(std::move(outcome));
}

void start_subtree_task(const std::shared_ptr<LevelTasks>& tasks, SubtreeJob job) {
  // Counted before the spawn. A task that finishes at once leaves its outcome in the channel,
  // where the drain finds it, because the count already includes it.
  ++tasks->running;
  base::current_runtime_handle().spawn(run_subtree_task(tasks, std::make_shared<SubtreeJob>(std::move(job))),
                                       base::current_task_context());
}

// The walk's drain: the first failing task ends it; the rest stay in the set.
boost::asio::awaitable<StreamResult<void>> drain_for_walk(LevelTasks& tasks) {
  // The count falls before the outcome is looked at, so after an early return it is exactly the
  // number of outcomes still to come. With three tasks of which the second to finish fails, one is
  // left for drain_for_entry.
  while (tasks.running > 0) {
    auto next = co_await tasks.finished.receive();
    --tasks.running;
    if (!next) co_return std::unexpected(task_failure("the task set was closed"));
    if (!next->result) co_return std::unexpected(task_failure(std::move(next->failure)));
    if (!*next->result) co_return std::unexpected(std::move(next->result->error()));
  }
  co_return StreamResult<void>{};
}

// The entry's drain: every task is waited for; the walk's own error wins,
// else the first task error in the order the tasks finished.
boost::asio::awaitable<StreamResult<void>> drain_for_entry(LevelTasks& tasks, StreamResult<void> combined) {
  // Goes on receiving after a failure, since the purpose is that no task is left running. The
  // count falls even when the channel yields nothing, so the loop ends in that case too.
  while (tasks.running > 0) {
    auto next = co_await tasks.finished.receive();
    --tasks.running;
    std::optional<LibraryErrorKind> failed;
    if (!next) {
      failed = task_failure("the task set was closed");
    } else if (!next->result) {
      failed = task_failure(std::move(next->failure));
    } else if (!*next->result) {
      failed = std::move(next->result->error());
    }
    // Only the first failure is kept, and only when the walk itself succeeded; later ones are
    // dropped.
    if (failed && combined) combined = std::unexpected(std::move(*failed));
  }
  co_return combined;
}

// ---------------------------------------------------------------------------
// One level's walk.

struct Level {
  NodeChangeState from_parent;
  NodeChangeState to_parent;
  WalkPosition position;
  std::uint32_t pass_value = 0;
  // Points at the sender in diff_level's frame, so a Level must not outlive that call. Subtree
  // jobs copy the sender through it.
  const DiffSender* sender = nullptr;
  std::uint8_t rule_options = 0;
  std::shared_ptr<LevelTasks> tasks;
  std::shared_ptr<const GraftContext> graft;
  LinkPaths link_paths;
  NameMarksHandle names;
};

// Whether the pair's folders, equal by their recorded addresses, may hold
// names that differ in letter case below them.
bool names_may_differ_below(const Level& level, std::uint32_t from_id, std::uint32_t to_id) {
  // A mark on either side is enough: a name may have been added below a folder on one side only.
  // With no marks, or below a link, the answer is false and equal addresses are taken at their
  // word.
  const NameMarksHandle& marks = level.names;
  if (!marks || !marks->apply_to(level.from_parent, level.to_parent)) return false;
  return marks->from.contains(from_id) || marks->to.contains(to_id);
}

// A child that passed the rules, with its path and the verdict that its own children continue
// from.
struct LoadedChild {
  std::uint32_t id = 0;
  Node node;
  paths::RepoPath path;
  filter::FilterVerdict verdict;
};
// Stands for a child that the rules exclude. It is kept apart from an error because the walk
// simply goes on after it.
struct Skip {};
using ChildLoad = std::variant<Skip, LoadedChild>;

// Reads a child, checks its name, joins it to the path of its own side and asks that side's rules.
// A rename leaves the two sides with different parent paths and verdicts, so the caller must pass
// the ones that belong to `parent`.
boost::asio::awaitable<StreamResult<ChildLoad>> load_child_entry(const NodeChangeState& parent,
                                                                 const paths::RepoPath& walk_path,
                                                                 const filter::FilterVerdict& verdict,
                                                                 std::uint32_t id, std::uint8_t rule_options) {
  auto named = co_await read_named_node(*parent.mapping.state, id);
  if (!named) co_return std::unexpected(std::move(named.error()));
  // The name has to be checked before the join below, which dereferences it.
  if (auto checked = node::check_stored_name(id, named->name); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  paths::RepoPath path = paths::path_join_frozen(walk_path, *named->name);
  // A link is judged as a non-directory here. emit_matched_pair asks the rules again, as for a
  // directory, when it is about to walk what the link leads to.
  filter::MatchResult matched = match_rules(parent, verdict, path, is_directory(named->node), rule_options);
  if (matched.excluded()) co_return ChildLoad{Skip{}};
  co_return ChildLoad{LoadedChild{id, named->node, std::move(path), matched.verdict}};
}

// The one place where the walk publishes, so sender and rule options are the same for every change
// of a level. The caller picks the action, and `base_flags` tells whether the content or mode was
// modified.
boost::asio::awaitable<StreamResult<void>> hand_over(const Level& level, NodeChangeState from, NodeChangeState to,
                                                     const filter::FilterVerdict& verdict, std::uint16_t base_flags,
                                                     NodeChangeAction action) {
  auto op = stream::publish_node_change(std::move(from), std::move(to), verdict, *level.sender, base_flags,
                                        level.rule_options, action);
  co_return co_await std::move(op);
}

// The path of `id` in a state, built by walking its parents up to the root;
// none when the chain cannot be read or does not end.
boost::asio::awaitable<std::optional<paths::RepoPath>> source_path_of(node::StateBlocks& state, std::uint32_t id) {
  // Names are gathered from the node upward and joined in reverse: "c" in "b" in "a" is collected
  // as c, b, a and yields a/b/c. For the root itself the loop does not run and the path is empty.
  std::vector<std::string> names;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t at = id;
  while (at != 0) {
    // Three ways to give up on a broken chain: too deep, a node met twice, or a parent that is
    // NO_NODE. The caller then reports the move without a source path.
    if (names.size() >= MAX_PATH_DEPTH || !seen.insert(at).second || at == NO_NODE) co_return std::nullopt;
    auto named = co_await read_named_node(state, at);
    if (!named || !named->name) co_return std::nullopt;
    names.push_back(std::move(*named->name));
    at = named->node.parent;
  }
  std::string text;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!text.empty()) text += '/';
    text += *it;
  }
  co_return paths::path_from_str(text);
}

// Reports a node that has no counterpart of the same name hash on the from side. The staged marks
// decide what it is: a deletion, a move from elsewhere, or else an addition.
boost::asio::awaitable<StreamResult<void>> emit_to_only_entry(const Level& level, std::uint32_t id) {
  auto op = load_child_entry(level.to_parent, level.position.to_path, level.position.to_verdict, id,
                             level.rule_options);
  auto loaded = co_await std::move(op);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (std::holds_alternative<Skip>(*loaded)) co_return StreamResult<void>{};
  LoadedChild& child = std::get<LoadedChild>(*loaded);
  NodeChangeState to = node_side(level.to_parent, child.path, child.id, child.node);
  NodeChangeState from;
  NodeChangeAction action;
  // The deletion is tested first, so a node that carries both marks is reported as deleted.
  if (node::has_all(child.node.flags, node_flags::StagedDelete)) {
    action = NodeChangeAction::Delete;
    // There is no from node to describe, but the absent side still gets the entry's path, because
    // a deletion is sorted by its from path.
    from = stream::absent_change_state(level.from_parent, child.path);
  } else if (!node::has_all(child.node.flags, node_flags::StagedMove)) {
    action = NodeChangeAction::Add;
    from = stream::absent_change_state(level.from_parent, child.path);
  } else {
    action = NodeChangeAction::Move;
    paths::RepoPath source = paths::path_from_str("");
    const auto& repository = level.from_parent.mapping.repository;
    bool same_ids = true;
    // The source is found by looking up the same node id in the from state. That is done only if
    // the repository's two identities agree, or if there is no repository to ask.
    if (repository) {
      auto [first, second] = repository->identities();
      same_ids = first == second;
    }
    if (same_ids && level.from_parent.mapping.state) {
      auto built = co_await source_path_of(*level.from_parent.mapping.state, child.id);
      // When the source cannot be built, the change is still published as a move, with an empty
      // path on its from side.
      if (built) source = std::move(*built);
    }
    from = stream::absent_change_state(level.from_parent, std::move(source));
  }
  auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), child.verdict, change_flags::None,
                                       action);
  co_return co_await std::move(hand_over_awaitable);
}

// A from-only entry moved within the same context is reported from the to
// side only.
boost::asio::awaitable<bool> moved_within_context(const Level& level, const LoadedChild& entry) {
  // The same node id is looked up in the to state. If it is staged as moved there and its address
  // has the same context, emit_to_only_entry reports the move at its new place, and a deletion
  // here would tell it twice. A failed read answers false, so the deletion is then reported.
  if (!node::is_real_node(entry.id) || !level.to_parent.mapping.state) co_return false;
  auto there = co_await read_plain_node(*level.to_parent.mapping.state, entry.id);
  if (!there || !node::has_all(there->flags, node_flags::StagedMove)) co_return false;
  auto here = co_await read_plain_node(*level.from_parent.mapping.state, entry.id);
  co_return here && here->address.context == there->address.context;
}

boost::asio::awaitable<StreamResult<void>> emit_from_only_entry(const Level& level, const LoadedChild& entry) {
  if (co_await moved_within_context(level, entry)) co_return StreamResult<void>{};
  // A deletion carries the full from side, node included. pair_moves relies on it to take over the
  // from side when it turns an addition into a move.
  NodeChangeState from = node_side(level.from_parent, entry.path, entry.id, entry.node);
  NodeChangeState to = stream::absent_change_state(level.to_parent, entry.path);
  auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), entry.verdict, change_flags::None,
                                       NodeChangeAction::Delete);
  co_return co_await std::move(hand_over_awaitable);
}

// Whether the graft source holds `path` as a clean directory with the from
// directory's content: inside the source's rules (never the empty path or
// "."), in the source repository itself, neither staged nor dirty, and with
// no staged child. Any failed read means no graft.
boost::asio::awaitable<bool> grafts(const GraftContext& graft, const paths::RepoPath& path, const Node& from_node) {
  // The tests that need no read come first, and each refusal returns at once. A false answer costs
  // only speed: the caller then walks the folder pair as usual.
  if (path.empty() || path.text() == "." || !graft.state) co_return false;
  if (graft.rules) {
    // The lock covers only the rule match and is released with this block. It must not be held
    // across the co_await calls below, where the coroutine can be suspended and resumed on another
    // thread.
    std::lock_guard lock(graft.rules_lock);
    const filter::FilterVerdict verdict = filter::filter_matches(*graft.rules, path);
    if (verdict.ignore.excluded || verdict.view.excluded) co_return false;
  }
  std::uint32_t id = NO_NODE;
  if (graft.repository) {
    auto resolve_path_awaitable = state::resolve_path(graft.state, graft.repository, 0, path);
    auto found = co_await std::move(resolve_path_awaitable);
    // resolve_path can follow links, so a path that ends in another repository is refused even
    // though it was found.
    if (!found || found->repository != graft.repository->id()) co_return false;
    id = found->node;
  } else {
    auto found = co_await state::lookup_node(*graft.state, 0, path);
    if (!found) co_return false;
    id = *found;
  }
  auto n = co_await state::get_node(*graft.state, id);
  if (!n || (n->flags & (node_flags::File | node_flags::Link | node_flags::Staged | node_flags::Dirty)) != 0) {
    co_return false;
  }
  // The whole address has to agree, context as well as hash, so equal content under a different
  // identity is no graft.
  if (n->address != from_node.address) co_return false;
  auto staged_child = co_await state::has_staged_child(*graft.state, id);
  // A failed check counts as "may have a staged child" and refuses the graft.
  co_return staged_child && !*staged_child;
}

// The side standing for a link node's linked root: the linked repository's
// context, its state read at the link's address, the node the link names.
// A state that cannot be read is "Link error".
boost::asio::awaitable<StreamResult<NodeChangeState>> enter_link(const NodeChangeState& side, const Node& link) {
  auto link_error = [](std::string cause) {
    return LibraryErrorKind(error_set::traced_error_with_context(error_set::StringError(std::move(cause)), "Link error"));
  };
  // Tested before use, because opening a linked repository goes through the repository object
  // behind the side's context.
  if (!side.mapping.repository || !side.mapping.repository->repository()) {
    co_return std::unexpected(link_error("the repository cannot open linked repositories"));
  }
  auto repo = side.mapping.repository->repository();
  auto context = co_await repo->context(link.address.context);
  if (!context) co_return std::unexpected(link_error(context.error().display()));
  auto linked_state = co_await (*context)->read_state_data(link.address.hash);
  if (!linked_state) co_return std::unexpected(link_error(linked_state.error().display()));
  // Starts from a copy of the side, so the path, flags and address stay those of the link node.
  // Only repository, state and node switch to the linked ones.
  NodeChangeState linked = side;
  linked.mapping.repository = *context;
  linked.mapping.state = *linked_state;
  linked.mapping.node = link.child;
  co_return linked;
}

// Walks a pair of folders equal by their recorded addresses (the same
// names but for letter case, the same content) for the names that differ in
// case, each reported as a move of its node; a folder pair below is walked on
// only where the marks say a name below it may differ. Nothing else is
// reported from there: the content is the same on both sides.
boost::asio::awaitable<StreamResult<void>> report_case_renames(const Level& level, const NodeChangeState& from_dir,
                                                               const NodeChangeState& to_dir,
                                                               const filter::FilterVerdict& to_verdict) {
  // One folder pair still to be walked, with its path on each side and the to side's verdict for
  // its children.
  struct Pending {
    std::uint32_t from_id;
    std::uint32_t to_id;
    paths::RepoPath from_path;
    paths::RepoPath to_path;
    filter::FilterVerdict verdict;
  };
  const filter::FilterVerdict zero{};
  // The pairs wait in a list instead of in nested calls, so deep trees do not deepen the call
  // chain. Both states stay those of the starting pair: only folders are pushed, and links are not
  // entered.
  std::vector<Pending> pending{
      Pending{from_dir.mapping.node, to_dir.mapping.node, from_dir.mapping.path, to_dir.mapping.path, to_verdict}};
  while (!pending.empty()) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    // Both listings leave out nodes staged for deletion, unlike the level walk, whose to side
    // keeps them.
    auto from_listing = list_child_entries(from_dir.mapping.state, at.from_id, false);
    auto from_list = co_await std::move(from_listing);
    if (!from_list) co_return std::unexpected(std::move(from_list.error()));
    auto to_listing = list_child_entries(to_dir.mapping.state, at.to_id, false);
    auto to_list = co_await std::move(to_listing);
    if (!to_list) co_return std::unexpected(std::move(to_list.error()));
    std::size_t i = 0;
    // Merges by hash but does not step past a match, so several from entries of one hash each see
    // the whole group on the to side. An entry without a counterpart is passed over without a
    // report.
    for (const ChildEntry& e : *from_list) {
      while (i < to_list->size() && (*to_list)[i].name_hash < e.name_hash) ++i;
      if (i == to_list->size()) break;
      if ((*to_list)[i].name_hash != e.name_hash) continue;
      // Within a group of one hash the entry with the same node id is preferred; failing that, the
      // first of the group is taken.
      std::size_t k = i;
      for (std::size_t j = i; j < to_list->size() && (*to_list)[j].name_hash == e.name_hash; ++j) {
        if ((*to_list)[j].id == e.id) k = j;
      }
      const std::uint32_t to_id = (*to_list)[k].id;
      auto from_read = co_await read_named_node(*from_dir.mapping.state, e.id);
      if (!from_read) co_return std::unexpected(std::move(from_read.error()));
      auto to_read = co_await read_named_node(*to_dir.mapping.state, to_id);
      if (!to_read) co_return std::unexpected(std::move(to_read.error()));
      if (auto checked = node::check_stored_name(e.id, from_read->name); !checked) {
        co_return std::unexpected(std::move(checked.error()));
      }
      if (auto checked = node::check_stored_name(to_id, to_read->name); !checked) {
        co_return std::unexpected(std::move(checked.error()));
      }
      // Moves run in path order, a folder's before those below it: by the
      // time a name below a renamed folder is moved, it stands under the
      // folder's new spelling.
      paths::RepoPath from_path = paths::path_join_frozen(at.to_path, *from_read->name);
      // With Docs renamed to docs and a.txt in it renamed to A.txt, the moves are Docs to docs and
      // then docs/a.txt to docs/A.txt. Both paths are therefore built on the to side's folder.
      paths::RepoPath to_path = paths::path_join_frozen(at.to_path, *to_read->name);
      const bool directory = is_directory(from_read->node) && is_directory(to_read->node);
      filter::MatchResult matched = match_rules(to_dir, at.verdict, to_path, directory, level.rule_options);
      // Leaving here also skips everything below an excluded folder, as it is not pushed.
      if (matched.excluded()) continue;
      if (*from_read->name != *to_read->name) {
        NodeChangeState from = node_side(from_dir, from_path, e.id, from_read->node);
        NodeChangeState to = node_side(to_dir, to_path, to_id, to_read->node);
        auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), zero, change_flags::None,
                                             NodeChangeAction::Move);
        auto sent = co_await std::move(hand_over_awaitable);
        if (!sent) co_return sent;
      }
      // Pushed only after the folder's own move was handed over, which keeps a folder's move ahead
      // of those below it.
      if (directory && names_may_differ_below(level, e.id, to_id)) {
        pending.push_back(Pending{e.id, to_id, std::move(from_path), std::move(to_path), matched.verdict});
      }
    }
  }
  co_return StreamResult<void>{};
}

// Decides what a pair of one name hash amounts to. The order of the tests matters: a deletion on
// the to side comes first, then files, then a change of kind, and only what is left can be walked
// into, as folders or links.
boost::asio::awaitable<StreamResult<void>> emit_matched_pair(const Level& level, const LoadedChild& entry,
                                                             std::uint32_t to_id) {
  const filter::FilterVerdict zero{};
  auto to_read = co_await read_named_node(*level.to_parent.mapping.state, to_id);
  if (!to_read) co_return std::unexpected(std::move(to_read.error()));
  const Node& from_node = entry.node;
  const Node& to_node = to_read->node;
  const bool same_address = from_node.address == to_node.address;
  const bool same_mode = from_node.mode == to_node.mode;
  // A mode change alone counts as a modification, even when the address is the same.
  const bool changed = !same_address || !same_mode;
  const std::uint16_t base_flags = changed ? change_flags::Modify : change_flags::None;
  const bool staged = (to_node.flags & node_flags::Staged) != 0;
  const bool merge = node::has_all(to_node.flags, node_flags::StagedMerge);
  const bool dirty = (to_node.flags & node_flags::Dirty) != 0;
  const bool deleted_there =
      node::has_all(to_node.flags, node_flags::StagedDelete) || node::has_all(to_node.flags, node_flags::DirtyDelete);
  // Staged, merged or dirty files are kept out of this shortcut, because they are reported even
  // when address and mode are unchanged.
  if (!deleted_there && is_file(from_node) && is_file(to_node) && !changed && !staged && !merge && !dirty) {
    // The common pair, a file the same on both sides under the same name,
    // reports nothing: told before any side is built.
    if (auto checked = node::check_stored_name(to_id, to_read->name); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    // The pair was matched by hash, so the spelling can still differ. In that case the code goes
    // on and reports the rename below.
    if (paths::path_file_name(entry.path) == *to_read->name) co_return StreamResult<void>{};
  }

  NodeChangeState from = node_side(level.from_parent, entry.path, entry.id, from_node);
  // The to side starts with the from path, which is what a deletion is reported with. It is
  // replaced further down, once the to name has been checked.
  NodeChangeState to = node_side(level.to_parent, entry.path, to_id, to_node);

  // Answered before the to name is checked, since the name is not needed here. A deleted folder is
  // reported as one change and not walked.
  if (deleted_there) {
    auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), entry.verdict, change_flags::None,
                                         NodeChangeAction::Delete);
    co_return co_await std::move(hand_over_awaitable);
  }
  if (auto checked = node::check_stored_name(to_id, to_read->name); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const bool name_differs = paths::path_file_name(entry.path) != *to_read->name;
  paths::RepoPath to_path = paths::path_join_frozen(level.position.to_path, *to_read->name);
  to.mapping.path = to_path;
  // Keep together with the Modify flag stands for a change in place; a renamed and edited file is
  // a Move with the same flag.
  const NodeChangeAction action = name_differs ? NodeChangeAction::Move : NodeChangeAction::Keep;

  const bool from_file = is_file(from_node);
  const bool to_file = is_file(to_node);
  if (from_file && to_file) {
    if (changed || staged || merge || name_differs || dirty) {
      auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), zero, base_flags, action);
      co_return co_await std::move(hand_over_awaitable);
    }
    co_return StreamResult<void>{};
  }
  // A file on one side and a folder or link on the other cannot be told as one modification. The
  // old node is deleted first and the new one added after it, and both changes carry both sides.
  // The first call copies the sides because the second still needs them.
  if (from_file != to_file) {
    filter::MatchResult to_match =
        match_rules(level.to_parent, level.position.to_verdict, to_path, is_directory(to_node), level.rule_options);
    auto hand_over_awaitable = hand_over(level, from, to, entry.verdict, change_flags::None, NodeChangeAction::Delete);
    auto deleted = co_await std::move(hand_over_awaitable);
    if (!deleted) co_return deleted;
    auto hand_over_awaitable_2 = hand_over(level, std::move(from), std::move(to), to_match.verdict, change_flags::None,
                                           NodeChangeAction::Add);
    co_return co_await std::move(hand_over_awaitable_2);
  }
  // Two directories (or links).
  filter::FilterVerdict from_child_verdict = entry.verdict;
  // load_child_entry judged the link as a non-directory. Its contents are to be walked now, so the
  // verdict they continue from is taken again as for a directory.
  if ((from_node.flags & node_flags::Link) != 0) {
    from_child_verdict =
        match_rules(level.from_parent, level.position.from_verdict, entry.path, true, level.rule_options).verdict;
  }
  const filter::FilterVerdict to_child_verdict =
      match_rules(level.to_parent, level.position.to_verdict, to_path, true, level.rule_options).verdict;
  // A from side that is a staged or dirty state holds its changes below
  // folders whose recorded addresses are still those of before: its marks
  // call for the walk as much as the to side's do.
  const bool from_marked = (from_node.flags & (node_flags::Staged | node_flags::Dirty)) != 0;
  // Equal addresses alone do not settle a pair, because staged and dirty marks on either side can
  // stand for changes that the recorded address does not show yet.
  const bool settled = same_address && !staged && !merge && !dirty && !from_marked;
  const bool case_below = settled && is_directory(from_node) && is_directory(to_node) &&
                          names_may_differ_below(level, entry.id, to_id);
  // A folder's own rename or mode change is sent before any task for its contents starts, so it
  // precedes the changes below it in the stream.
  if (name_differs || !same_mode) {
    auto hand_over_awaitable = hand_over(level, from, to, zero, base_flags, action);
    auto sent = co_await std::move(hand_over_awaitable);
    if (!sent) co_return sent;
  }
  // Nothing below differs, except possibly letter case, so the subtree is not listed at all unless
  // the marks ask for it.
  if (settled) {
    if (!case_below) co_return StreamResult<void>{};
    co_return co_await report_case_renames(level, from, to, to_child_verdict);
  }
  if ((to_node.flags & node_flags::Link) != 0) {
    const base::AddressContext linked_id = to_node.address.context;
    const auto& repository = level.to_parent.mapping.repository;
    // Without a repository or without permission the linked content stays unread, and only the
    // change of the link node itself is reported.
    if (!repository || !repository->authorize_linked_repository(linked_id)) {
      base::kestrine_log(base::LogLevel::Info, LOG_TARGET,
                         "Diff node {} not descended: caller not authorized for linked repository {}",
                         to_path.text(), base::fmt_context(linked_id));
      auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), zero, base_flags, action);
      co_return co_await std::move(hand_over_awaitable);
    }
    auto linked_to = co_await enter_link(to, to_node);
    if (!linked_to) co_return std::unexpected(std::move(linked_to.error()));
    // A link that is staged but has no staged child in its linked state is reported as the link
    // alone. If the state is not a RevisionState the question cannot be asked, and the link is
    // walked.
    if (staged) {
      auto linked_state = std::dynamic_pointer_cast<state::RevisionState>(linked_to->mapping.state);
      bool has_changes = true;
      if (linked_state) {
        auto staged_child = co_await state::has_staged_child(*linked_state, linked_to->mapping.node);
        if (!staged_child) co_return std::unexpected(std::move(staged_child.error()));
        has_changes = *staged_child;
      }
      if (!has_changes) {
        base::kestrine_log(base::LogLevel::Info, LOG_TARGET, "Diff node {} has no linked changes", to_path.text());
        auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), zero, base_flags, action);
        co_return co_await std::move(hand_over_awaitable);
      }
    }
    base::kestrine_log(base::LogLevel::Info, LOG_TARGET, "Diff node {} has linked changes, recurse diff",
                       to_path.text());
    // When the from side is a plain folder that became a link, the folder itself is compared with
    // the linked root; only a from side that is a link too is entered.
    NodeChangeState linked_from = from;
    if ((from_node.flags & node_flags::Link) != 0) {
      auto entered = co_await enter_link(from, from_node);
      if (!entered) co_return std::unexpected(std::move(entered.error()));
      linked_from = std::move(*entered);
    }
    // No graft context goes along, so grafts are not looked for below a link. The name marks are
    // passed on, but apply_to checks the states before they are used.
    start_subtree_task(level.tasks, SubtreeJob{std::move(linked_from), std::move(*linked_to),
                                               WalkPosition{entry.path, to_path, from_child_verdict, to_child_verdict},
                                               level.pass_value, *level.sender, level.rule_options, nullptr,
                                               level.link_paths, level.names});
    co_return StreamResult<void>{};
  }
  // Folders with equal addresses that came this far did so because of their marks, and are walked
  // rather than grafted. A graft is reported for the folder as a whole, and nothing below it is
  // walked.
  if (level.graft && !same_address && co_await grafts(*level.graft, to_path, from_node)) {
    auto hand_over_awaitable = hand_over(level, std::move(from), std::move(to), zero, base_flags,
                                         NodeChangeAction::Graft);
    co_return co_await std::move(hand_over_awaitable);
  }
  // A folder renamed (in letter case: the pair matched by its folded name)
  // is moved before what lies below it is realized, so the paths below it
  // are taken under its new spelling on both sides.
  const paths::RepoPath& from_below = name_differs ? to_path : entry.path;
  // Only starts the walk of the pair; an error below it shows when the level's tasks are drained.
  start_subtree_task(level.tasks, SubtreeJob{std::move(from), std::move(to),
                                             WalkPosition{from_below, to_path, from_child_verdict, to_child_verdict},
                                             level.pass_value, *level.sender, level.rule_options, level.graft,
                                             level.link_paths, level.names});
  co_return StreamResult<void>{};
}

boost::asio::awaitable<StreamResult<void>> diff_states(const std::vector<ChildEntry>& from_list,
                                                       std::vector<ChildEntry>& to_list, const Level& level) {
  // Merges the two sorted lists. With hashes 2, 5 on the from side and 2, 3, 5 on the to side, 2
  // is paired, 3 is reported as to-only on the way to 5, and 5 is paired. Both lists must be
  // sorted by hash, or pairs would be missed.
  std::size_t i = 0;
  for (const ChildEntry& e : from_list) {
    auto op = load_child_entry(level.from_parent, level.position.from_path, level.position.from_verdict, e.id,
                               level.rule_options);
    auto loaded = co_await std::move(op);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // An excluded from entry takes no to entry with it. One of the same hash stays in the list,
    // for a later from entry of that hash or to be judged by the to side's rules as a to-only
    // entry.
    if (std::holds_alternative<Skip>(*loaded)) continue;
    const LoadedChild& entry = std::get<LoadedChild>(*loaded);
    while (i < to_list.size() && to_list[i].name_hash < e.name_hash) {
      auto emitted = co_await emit_to_only_entry(level, to_list[i].id);
      if (!emitted) co_return emitted;
      ++i;
    }
    StreamResult<void> done;
    if (i < to_list.size() && to_list[i].name_hash == e.name_hash) {
      // Among names of one hash, the node itself pairs with itself: a node
      // replaced by one of another kind stays beside the new one, staged for
      // deletion, and is reported once.
      for (std::size_t k = i + 1; k < to_list.size() && to_list[k].name_hash == e.name_hash; ++k) {
        if (to_list[k].id == e.id && to_list[i].id != e.id) {
          // The swap stays within one hash, so the list remains sorted, and the entry moved to the
          // later place is still met. This is why the to list is not const.
          std::swap(to_list[i], to_list[k]);
          break;
        }
      }
      const std::uint32_t to_id = to_list[i].id;
      ++i;
      done = co_await emit_matched_pair(level, entry, to_id);
    } else {
      done = co_await emit_from_only_entry(level, entry);
    }
    if (!done) co_return done;
  }
  // Hashes above the last from entry, or the whole to list when the from side is empty.
  for (; i < to_list.size(); ++i) {
    auto emitted = co_await emit_to_only_entry(level, to_list[i].id);
    if (!emitted) co_return emitted;
  }
  // Reached only when the level's own walk succeeded. On an earlier error the tasks are left to
  // drain_for_entry in diff_level.
  co_return co_await drain_for_walk(*level.tasks);
}

// The inline list of a side whose pair holds a file: the side's own node.
boost::asio::awaitable<std::vector<ChildEntry>> own_node_list(const NodeChangeState& side) {
  // A node that is absent or cannot be read gives an empty list, so the other side's node is
  // reported as added or deleted. The result holds at most one entry and needs no sorting.
  std::vector<ChildEntry> list;
  const std::uint32_t id = side.mapping.node;
  if (!node::is_real_node(id) || !side.mapping.state) co_return list;
  auto read = co_await read_plain_node(*side.mapping.state, id);
  if (read) list.push_back(ChildEntry{read->name_hash, id});
  co_return list;
}

boost::asio::awaitable<bool> side_is_file(const NodeChangeState& side) {
  // A failed read answers false. If neither side is a file, the listing reads the node again and
  // returns the error from there.
  if (side.mapping.node == NO_NODE || !side.mapping.state) co_return false;
  auto read = co_await read_plain_node(*side.mapping.state, side.mapping.node);
  co_return read && is_file(*read);
}

// A level whose to side sits at one of the target state's link paths lists
// the root of a linked state: the rules that judged the path above it belong
// to another repository, so its verdicts start afresh from each side's own.
bool lists_a_linked_root(const LinkPaths& link_paths, const paths::RepoPath& to_path) {
  if (!link_paths || link_paths->empty()) return false;
  // The paths are compared as exact text, so they must be spelled the way the walk spells its to
  // paths.
  return std::find(link_paths->begin(), link_paths->end(), to_path.text()) != link_paths->end();
}

// Recomputes both verdicts of the walk position from each side's rules.
void refresh_verdicts(WalkPosition& position, const NodeChangeState& from, const NodeChangeState& to) {
  // Judges each side's whole path by its own repository instead of continuing a verdict from
  // above. The position's paths must be final before the call, as they are what is judged.
  position.from_verdict =
      from.mapping.repository ? from.mapping.repository->filter_matches(position.from_path) : filter::FilterVerdict{};
  position.to_verdict =
      to.mapping.repository ? to.mapping.repository->filter_matches(position.to_path) : filter::FilterVerdict{};
}

// "a/b/c" gives "a/b"; a path without a slash, the empty one included, gives the empty path.
paths::RepoPath parent_path(const paths::RepoPath& path) {
  std::string_view text = path.text();
  const auto slash = text.rfind('/');
  return paths::path_from_str(slash == std::string_view::npos ? std::string_view{} : text.substr(0, slash));
}

// The steps shared by the entry and every subtree level.
boost::asio::awaitable<StreamResult<void>> diff_level(NodeChangeState from, NodeChangeState to, WalkPosition position,
                                                      std::uint32_t pass_value, DiffSender sender,
                                                      std::uint8_t rule_options,
                                                      std::shared_ptr<const GraftContext> graft, LinkPaths link_paths,
                                                      NameMarksHandle names) {
  const bool from_file = co_await side_is_file(from);
  const bool to_file = co_await side_is_file(to);
  std::vector<ChildEntry> from_list;
  std::vector<ChildEntry> to_list;
  // One file is enough to compare the two nodes themselves, since a file has no children to list.
  // A file facing a folder thus meets it as a pair in emit_matched_pair and becomes a deletion and
  // an addition.
  if (from_file || to_file) {
    from_list = co_await own_node_list(from);
    to_list = co_await own_node_list(to);
    // The pair's own nodes are walked as children of the folder that holds them.
    position.from_path = parent_path(position.from_path);
    position.to_path = parent_path(position.to_path);
    // The verdicts held so far belong to the pair itself. The walk expects those of the folder
    // above, so they are computed again for the shortened paths.
    refresh_verdicts(position, from, to);
  } else {
    // Both listings are started before either is waited for, so they can run side by side. The to
    // side alone keeps nodes staged for deletion.
    auto from_task = start_listing(from, false);
    auto to_task = start_listing(to, true);
    auto from_listed = co_await from_task.wait();
    auto to_listed = co_await to_task.wait();
    // Tested only after both waits, so neither listing is still running when the level returns
    // early. If both failed, the from side's error is the one returned.
    if (!from_listed) co_return std::unexpected(task_failure("the listing task ended abnormally"));
    if (!from_listed->list) co_return std::unexpected(std::move(from_listed->list.error()));
    if (!to_listed) co_return std::unexpected(task_failure("the listing task ended abnormally"));
    if (!to_listed->list) co_return std::unexpected(std::move(to_listed->list.error()));
    from_list = std::move(*from_listed->list);
    to_list = std::move(*to_listed->list);
    if (lists_a_linked_root(link_paths, position.to_path)) refresh_verdicts(position, from, to);
  }
  // The sender is handed over by address and lives in this frame until the drain below is
  // finished. Sides and position are moved here, so what needs them has to run earlier.
  Level level{std::move(from), std::move(to), std::move(position), pass_value, &sender, rule_options,
              std::make_shared<LevelTasks>(), std::move(graft), std::move(link_paths), std::move(names)};
  auto walked = co_await diff_states(from_list, to_list, level);
  // Runs even after a failed walk: diff_states can return early with subtree tasks still at work,
  // and those must report before the level gives its answer.
  co_return co_await drain_for_entry(*level.tasks, std::move(walked));
}

}  // namespace

boost::asio::awaitable<StreamResult<void>> diff_state_tasks(NodeChangeState from, NodeChangeState to,
                                                            paths::RepoPath root,
                                                            std::shared_ptr<repository::RepositoryContext> rules,
                                                            DiffSender sender, std::uint32_t pass_value,
                                                            std::uint8_t rule_options,
                                                            std::shared_ptr<const GraftContext> graft,
                                                            LinkPaths link_paths) {
  // Both sides start from this one verdict. With an empty root or without rules it stays at its
  // default and nothing is tested up front.
  filter::FilterVerdict verdict{};
  if (rules && !root.text().empty()) {
    filter::MatchResult matched = rules->match_path_rules(verdict, root, true, rule_options);
    if (matched.excluded()) {
      base::kestrine_log(base::LogLevel::Info, LOG_TARGET, "Excluded by filter: {}", root.text());
      // An excluded root counts as success with no changes, not as an error.
      co_return StreamResult<void>{};
    }
    verdict = matched.verdict;
  }
  WalkPosition position{root, root, verdict, verdict};
  // The marks are found while `from` and `to` are still intact, as both are moved into the walk
  // below. They cover the whole states, not only the part under `root`.
  auto marking = find_name_marks(from, to);
  auto names = co_await std::move(marking);
  if (!names) co_return std::unexpected(std::move(names.error()));
  auto diff_level_awaitable = diff_level(std::move(from), std::move(to), std::move(position), pass_value,
                                         std::move(sender), rule_options, std::move(graft), std::move(link_paths),
                                         std::move(*names));
  co_return co_await std::move(diff_level_awaitable);
}

boost::asio::awaitable<StreamResult<void>> diff_subtree(NodeChangeState from, NodeChangeState to,
                                                        WalkPosition position, std::uint32_t pass_value,
                                                        DiffSender sender, std::uint8_t rule_options,
                                                        std::shared_ptr<const GraftContext> graft,
                                                        LinkPaths link_paths) {
  // Walks from a position the caller has already judged, with no rule test of the root. The null
  // marks mean that folders with equal addresses are not searched for names changed in letter
  // case.
  auto diff_level_awaitable = diff_level(std::move(from), std::move(to), std::move(position), pass_value,
                                         std::move(sender), rule_options, std::move(graft), std::move(link_paths),
                                         nullptr);
  co_return co_await std::move(diff_level_awaitable);
}

stream::DiffStream diff_state_stream(NodeChangeState from, NodeChangeState to, paths::RepoPath root,
                                     std::shared_ptr<repository::RepositoryContext> rules,
                                     std::uint8_t rule_options, LinkPaths link_paths) {
  return stream::DiffStream::create(
      stream::DIFF_STREAM_CAPACITY,
      [from = std::move(from), to = std::move(to), root = std::move(root), rules = std::move(rules), rule_options,
       link_paths = std::move(link_paths)](DiffSender sender) mutable -> boost::asio::awaitable<StreamResult<void>> {
        // The lambda is no coroutine itself. It passes its captures on as by-value parameters, so
        // the walk owns its copies and does not depend on how long the closure lives.
        return diff_state_tasks(from, to, root, rules, std::move(sender), 0, rule_options, nullptr, link_paths);
      });
}

namespace {

// The context of the address identifies a file across paths, so an addition and a deletion that
// share it are one node that moved. Other actions and unset contexts have no key.
std::optional<base::AddressContext> pairing_key(const stream::NodeChange& change) {
  const NodeChangeState* side = nullptr;
  if (change.action == NodeChangeAction::Add) side = &change.to;
  if (change.action == NodeChangeAction::Delete) side = &change.from;
  // A link's context names the repository it leads to, not the link node, so two links into one
  // repository would look like a move.
  if (side == nullptr || (side->flags & node_flags::Link) != 0) return std::nullopt;
  if (side->address.context == base::AddressContext{}) return std::nullopt;
  return side->address.context;
}

// Holds a position in the list of changes, which is valid as long as the list is not compacted.
struct Pending {
  std::size_t index = 0;
  base::AddressContext key;
};

// Turns the addition `added` into the move from `deleted`'s from side.
void make_move(stream::NodeChange& added, const stream::NodeChange& deleted) {
  // The from side is copied whole, so the move carries the old path, address and mode. The deleted
  // entry is left as it is for the caller to remove.
  added.from = deleted.from;
  added.action = NodeChangeAction::Move;
  // Of the mode only the lowest bit counts: 4 and 6 differ elsewhere and add no flag, while 4 and
  // 5 do.
  if (added.from.address.hash != added.to.address.hash || ((added.from.mode ^ added.to.mode) & 1) != 0) {
    added.flags |= change_flags::Modify;
  }
}

// A deletion has its place at the path it leaves, any other change at the path it ends up on.
const paths::RepoPath& sort_path(const stream::NodeChange& change) {
  return change.action == NodeChangeAction::Delete ? change.from.mapping.path : change.to.mapping.path;
}

}  // namespace

std::strong_ordering compare_change_path(const stream::NodeChange& target, const stream::NodeChange& probe) {
  // The character traits compare as unsigned bytes.
  const int order = sort_path(probe).text().compare(sort_path(target).text());
  // Tells where `probe` stands relative to `target`, so the arguments read back to front: target
  // "a" and probe "b" give greater. "a comes before b" is therefore written compare(b, a) == less.
  return order < 0 ? std::strong_ordering::less
                   : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Needs a list ordered by compare_change_path, as diff_sides_sorted returns it. Of several changes
// at one path the first is found. The pointer leads into the caller's list and is valid only as
// long as that is.
const stream::NodeChange* find_change_by_path(std::span<const stream::NodeChange> changes,
                                              const paths::RepoPath& path) {
  stream::NodeChange probe;
  // Only the to path is filled in, since sort_path reads that one for any action but a deletion.
  probe.to.mapping.path = path;
  auto at = std::lower_bound(changes.begin(), changes.end(), probe,
                             [](const stream::NodeChange& element, const stream::NodeChange& wanted) {
                               // True when the element stands before the wanted path, which is the
                               // order lower_bound requires.
                               return compare_change_path(wanted, element) == std::strong_ordering::less;
                             });
  if (at == changes.end() || compare_change_path(*at, probe) != std::strong_ordering::equal) return nullptr;
  return &*at;
}

// Turns an addition and a deletion of the same node into one move, in whichever order they
// arrived. For delete X, add Y, add X, the third entry takes the first as its source, and the list
// becomes add Y, move X.
void pair_moves(std::vector<stream::NodeChange>& changes) {
  std::vector<Pending> deleted;
  std::vector<Pending> added;
  std::vector<std::size_t> removed;
  // Takes the earliest waiting entry with this key and removes it, so no change can be used in two
  // moves.
  auto take = [](std::vector<Pending>& pending, const base::AddressContext& key) -> std::optional<std::size_t> {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->key == key) {
        const std::size_t index = it->index;
        pending.erase(it);
        return index;
      }
    }
    return std::nullopt;
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    auto key = pairing_key(changes[k]);
    if (!key) continue;
    if (changes[k].action == NodeChangeAction::Add) {
      if (auto c = take(deleted, *key)) {
        make_move(changes[k], changes[*c]);
        removed.push_back(*c);
      } else {
        added.push_back(Pending{k, *key});
      }
    } else {
      if (auto c = take(added, *key)) {
        // The deletion came second here, but the move still takes the addition's place in the
        // list, and the deletion is the entry removed.
        make_move(changes[*c], changes[k]);
        removed.push_back(k);
      } else {
        deleted.push_back(Pending{k, *key});
      }
    }
  }
  // Indices are recorded as pairs are found, not in rising order, while the compaction below
  // compares only against the next one and would miss any that came out of turn.
  std::sort(removed.begin(), removed.end());
  std::size_t next_removed = 0;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    if (next_removed < removed.size() && removed[next_removed] == k) {
      ++next_removed;
      continue;
    }
    // The test avoids moving an element onto itself, as happens for all entries ahead of the first
    // removed one.
    if (kept != k) changes[kept] = std::move(changes[k]);
    ++kept;
  }
  changes.resize(kept);
}

boost::asio::awaitable<StreamResult<std::vector<stream::NodeChange>>> diff_sides_sorted(
    NodeChangeState from, NodeChangeState to, paths::RepoPath root,
    std::shared_ptr<repository::RepositoryContext> rules, std::uint8_t rule_options) {
  auto changes_stream =
      diff_state_stream(std::move(from), std::move(to), std::move(root), std::move(rules), rule_options);
  auto collected = co_await changes_stream.collect();
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  std::vector<stream::NodeChange> changes = std::move(*collected);
  // Pairing precedes sorting because it changes the path a change is sorted by: a deletion at the
  // old path disappears into a move at the new one.
  pair_moves(changes);
  // Subtree tasks publish in no fixed order, so the list has to be sorted. Stability matters for a
  // node that changed kind: its deletion and addition share a path, and the deletion must stay
  // first. The order is by bytes, so "a.txt" stands before "a/x".
  std::stable_sort(changes.begin(), changes.end(), [](const stream::NodeChange& a, const stream::NodeChange& b) {
    return compare_change_path(b, a) == std::strong_ordering::less;
  });
  co_return changes;
}

boost::asio::awaitable<StreamResult<std::vector<stream::NodeChange>>> diff_states_sorted(
    std::shared_ptr<repository::RepositoryContext> context, state::RevisionStateHandle from_state,
    state::RevisionStateHandle to_state) {
  // Both sides begin at the root, node 0, and share one context. No separate rules are passed
  // because the root is not judged, but the children are still matched through the context on each
  // side.
  NodeChangeState from;
  from.mapping.repository = std::move(context);
  from.mapping.state = std::move(from_state);
  from.mapping.node = 0;
  NodeChangeState to = from;
  to.mapping.state = std::move(to_state);
  auto diffing = diff_sides_sorted(std::move(from), std::move(to), paths::path_from_str(""), nullptr, 0);
  co_return co_await std::move(diffing);
}

boost::asio::awaitable<NodeChangeState> lookup_node_side(std::shared_ptr<repository::RepositoryContext> context,
                                                         state::RevisionStateHandle st, paths::RepoPath path,
                                                         std::uint32_t id) {
  NodeChangeState side;
  side.mapping.repository = std::move(context);
  side.mapping.state = st;
  side.mapping.path = std::move(path);
  side.mapping.node = id;
  // A node that is missing, unreadable or discarded is no error: the side keeps its path and id,
  // with flags, address and mode left at their defaults.
  if (st && id != NO_NODE) {
    if (auto n = co_await state::get_node(*st, id); n && (n->flags & node_flags::Discarded) == 0) {
      side.flags = n->flags;
      side.address = n->address;
      side.mode = n->mode;
    }
  }
  co_return side;
}

namespace {

// The state that holds `path` on one side, and the node there (0xFFFFFFFF
// when the path cannot be resolved).
boost::asio::awaitable<StreamResult<std::pair<DiffedState, std::uint32_t>>> locate_path(const DiffedState& side,
                                                                                      const paths::RepoPath& path) {
  if (!side.state) co_return std::pair{side, NO_NODE};
  if (!side.context) {
    // Without a repository no link can be followed.
    auto found = co_await state::lookup_node(*side.state, 0, path);
    // A path that is not found gives NO_NODE, as it does below, so the diff sees the side as
    // absent and reports the other one as added or deleted.
    co_return std::pair{side, found ? *found : NO_NODE};
  }
  auto resolve_path_awaitable = state::resolve_path(side.state, side.context, 0, path);
  auto resolved = co_await std::move(resolve_path_awaitable);
  if (!resolved) co_return std::pair{side, NO_NODE};
  const base::AddressContext own = side.context ? side.context->id() : base::AddressContext{};
  // An unset repository id is taken as the side's own, so the given state is kept and only the
  // node found in it is returned.
  if (resolved->repository == base::AddressContext{} || resolved->repository == own) {
    co_return std::pair{side, resolved->node};
  }
  auto owner = side.context->repository();
  if (!owner) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Link error")));
  }
  auto linked = co_await owner->context(resolved->repository);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  // The path lies beyond a link, so the result switches to the linked repository and the state
  // that the resolution ended in. Failures here are errors, unlike a path that was not found.
  auto linked_state = co_await state::read_state_data(**linked, resolved->state);
  if (!linked_state) co_return std::unexpected(std::move(linked_state.error()));
  co_return std::pair{DiffedState{*linked, *linked_state}, resolved->node};
}

}  // namespace

boost::asio::awaitable<StreamResult<void>> diff_state_paths(DiffedState source, DiffedState target,
                                                            std::optional<paths::RepoPath> path, DiffSender sender,
                                                            std::uint8_t rule_options) {
  if (!path) {
    // Without a path the two roots are compared directly, with no lookup. The rules are the
    // target's.
    NodeChangeState from;
    from.mapping.repository = source.context;
    from.mapping.state = source.state;
    from.mapping.path = paths::empty_path();
    from.mapping.node = 0;
    NodeChangeState to = from;
    to.mapping.repository = target.context;
    to.mapping.state = target.state;
    auto root_path = paths::empty_path();
    auto diff_state_tasks_awaitable = diff_state_tasks(std::move(from), std::move(to), std::move(root_path),
                                                       target.context, std::move(sender), 0, rule_options);
    co_return co_await std::move(diff_state_tasks_awaitable);
  }
  // Each side is located on its own, because the path can lie in a linked repository on one side
  // and in the plain tree on the other.
  auto from_place = co_await locate_path(source, *path);
  if (!from_place) co_return std::unexpected(std::move(from_place.error()));
  auto to_place = co_await locate_path(target, *path);
  if (!to_place) co_return std::unexpected(std::move(to_place.error()));
  auto lookup_node_side_awaitable = lookup_node_side(from_place->first.context, from_place->first.state, *path,
                                                     from_place->second);
  NodeChangeState from =
      co_await std::move(lookup_node_side_awaitable);
  auto lookup_node_side_awaitable_2 = lookup_node_side(to_place->first.context, to_place->first.state, *path,
                                                       to_place->second);
  NodeChangeState to = co_await std::move(lookup_node_side_awaitable_2);
  // The rules come from the repository in which the to side was found, which is the linked one
  // when the path lies below a link.
  auto diff_state_tasks_awaitable = diff_state_tasks(std::move(from), std::move(to), *path, to_place->first.context,
                                                     std::move(sender), 0, rule_options);
  co_return co_await std::move(diff_state_tasks_awaitable);
}

stream::DiffStream diff_paths_stream(DiffedState source, DiffedState target, std::optional<paths::RepoPath> path,
                                     std::uint8_t rule_options) {
  return stream::DiffStream::create(
      stream::DIFF_STREAM_CAPACITY,
      [source = std::move(source), target = std::move(target), path = std::move(path),
       rule_options](DiffSender sender) -> boost::asio::awaitable<StreamResult<void>> {
        // Locating the path is part of the stream's own coroutine, so its errors come out through
        // the stream and not from this call.
        return diff_state_paths(source, target, path, std::move(sender), rule_options);
      });
}

boost::asio::awaitable<StreamResult<StartedDiff>> start_state_diff(
    NodeChangeState from, NodeChangeState to, paths::RepoPath root,
    std::shared_ptr<repository::RepositoryContext> rules, std::uint8_t rule_options, std::uint8_t filter_mode,
    bool force) {
  // Force alone does not lift the rule options: they are cleared for filter modes 0 and 1 and
  // stand as given from 2 upward.
  if (force && filter_mode <= 1) rule_options = 0;
  // Lists the to side's link paths before the stream exists, so an error in reading them is
  // returned directly. diff_level uses the list to start its verdicts afresh at a linked root; for
  // a state that is not a RevisionState it stays empty.
  auto link_paths = std::make_shared<std::vector<std::string>>();
  if (auto target = std::dynamic_pointer_cast<state::RevisionState>(to.mapping.state)) {
    auto links = co_await target->link_list(false);
    if (!links) co_return std::unexpected(std::move(links.error()));
    for (const state::LinkEntry& link : *links) {
      auto text = co_await state::node_path_text(*target, link.local_node, 0);
      if (!text) co_return std::unexpected(std::move(text.error()));
      link_paths->push_back(std::move(*text));
    }
  }
  // The list is complete at this point. The walk's tasks and the caller share it from here on
  // without a lock, so it must not be changed any more.
  LinkPaths shared_paths = std::move(link_paths);
  StartedDiff started{diff_state_stream(std::move(from), std::move(to), std::move(root), std::move(rules),
                                        rule_options, shared_paths),
                      shared_paths};
  co_return started;
}

}  // namespace kestrine::revision::diff
