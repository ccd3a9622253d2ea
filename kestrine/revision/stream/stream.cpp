// Diff streams and the change hand-over.
#include <atomic>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::stream {

namespace async = vellumo::common::async;
using node::Node;
using node::NO_NODE;

namespace detail {
// Held through shared_ptr by the stream and by each sender that has not been moved from, so the
// channel outlives whichever end goes first.
struct StreamShared {
  explicit StreamShared(std::size_t capacity) : channel(capacity) {}
  async::Channel<NodeChange> channel;
  // Counts DiffSender objects that hold this block. The step from 1 to 0 closes the channel, so a
  // sender that takes the pointer must add itself and one that gives it up must subtract itself.
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Records.

std::string change_flags_text(std::uint16_t flags) {
  struct Named {
    std::uint16_t value;
    const char* name;
  };
  // Order matters: narrow values stand before the wider ones that contain them. 0xE prints "Merge
  // | Conflict | ConflictResolved", because each name still finds one new bit; with
  // ConflictResolved first, it would use up all three bits and hide the others.
  static constexpr Named NAMES[] = {
      {change_flags::Modify, "Modify"},
      {change_flags::Merge, "Merge"},
      {change_flags::Conflict, "Conflict"},
      {change_flags::ConflictResolved, "ConflictResolved"},
      {change_flags::ConflictAutomerged, "ConflictAutomerged"},
      {change_flags::ConflictMine, "ConflictMine"},
      {change_flags::ConflictTheirs, "ConflictTheirs"},
      {change_flags::Staged, "Staged"},
      {change_flags::Dirty, "Dirty"},
      {change_flags::Done, "Done"},
  };
  if (flags == 0) return "None";
  std::string text;
  std::uint16_t remaining = flags;
  for (const Named& named : NAMES) {
    // A name needs all its bits in `flags` but just one that is not yet printed. A lone 0x4 is not
    // Conflict (0x6), so it falls through to the hex tail.
    if ((flags & named.value) == named.value && (remaining & named.value) != 0) {
      if (!text.empty()) text += " | ";
      text += named.name;
      remaining = static_cast<std::uint16_t>(remaining & ~named.value);
    }
  }
  // Bits that no name covered are kept as hex rather than lost: 0x401 gives "Modify | 0x400".
  if (remaining != 0) {
    if (!text.empty()) text += " | ";
    text += fmt::format("0x{:x}", remaining);
  }
  return text;
}

// The tests are independent and their results are OR-ed, so nested masks add up: node flags 0xC10
// match both 0x410 and 0xC10 and give Merge | Conflict = 0x6. Modify, ConflictAutomerged and Done
// are never set here; in a published record they can come only from the caller's base flags.
std::uint16_t node_change_kind(const Node& node) {
  const std::uint16_t f = node.flags;
  std::uint16_t kind = 0;
  if ((f & node::flags::Dirty) != 0) kind |= change_flags::Dirty;
  if ((f & node::flags::Staged) != 0) kind |= change_flags::Staged;
  if (node::has_all(f, 0x410)) kind |= change_flags::Merge;
  if (node::has_all(f, 0xC10)) kind |= change_flags::Conflict;
  if (node::has_all(f, 0x1C10)) kind |= change_flags::ConflictResolved;
  if (node::has_all(f, 0x2410)) kind |= change_flags::ConflictMine;
  if (node::has_all(f, 0x4410)) kind |= change_flags::ConflictTheirs;
  return kind;
}

// The state handle is kept although the side has no node, so a set state does not mean that there
// is a node to read; test `mapping.node` for that.
NodeChangeState absent_change_state(const NodeChangeState& side, paths::RepoPath path) {
  NodeChangeState absent;
  absent.mapping.repository = side.mapping.repository;
  absent.mapping.state = side.mapping.state;
  absent.mapping.path = std::move(path);
  absent.mapping.node = NO_NODE;
  return absent;
}

// ---------------------------------------------------------------------------
// Senders.

DiffSender::DiffSender(std::shared_ptr<detail::StreamShared> shared) : shared_(std::move(shared)) {
  // Relaxed order is enough for the increment: a copy is made from a sender that already holds a
  // count, so the count cannot fall to zero meanwhile.
  if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
}
DiffSender::DiffSender(const DiffSender& other) : DiffSender(other.shared_) {}
// The count travels with the pointer, so nothing is added. The source is left null and its
// destructor then subtracts nothing.
DiffSender::DiffSender(DiffSender&& other) noexcept : shared_(std::move(other.shared_)) {}
DiffSender& DiffSender::operator=(const DiffSender& other) {
  // Without this test, self-assignment would release the pointer first and then copy a null one,
  // dropping the sender.
  if (this != &other) {
    release();
    shared_ = other.shared_;
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}
DiffSender& DiffSender::operator=(DiffSender&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}
DiffSender::~DiffSender() { release(); }

// Does nothing on a null pointer, so a moved-from or already released sender can pass through here
// again. The reset at the end keeps one sender from being subtracted twice.
void DiffSender::release() {
  if (!shared_) return;
  // The last sender ends the stream: the consumer drains what is queued.
  if (shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->channel.close();
  shared_.reset();
}

boost::asio::awaitable<StreamResult<void>> DiffSender::send(NodeChange change) const {
  if (!shared_) {  // a sender that was moved from
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Diff receiver dropped")));
  }
  // The record is moved into the operation before it is awaited (no aggregate temporary in the co_await).
  auto op = shared_->channel.send(std::move(change));
  auto sent = co_await std::move(op);
  if (!sent) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Diff receiver dropped")));
  }
  co_return StreamResult<void>{};
}

// ---------------------------------------------------------------------------
// Streams.

namespace {

// `producer` stays in this coroutine's frame until the await ends, which matters for a lambda
// coroutine that reaches its captures through the lambda object. The sender is moved on, so this
// frame holds no count that would keep the stream open after the producer is done.
boost::asio::awaitable<void> run_producer(DiffProducer producer, DiffSender sender,
                                          async::OneShotSender<detail::ProducerOutcome> done) {
  detail::ProducerOutcome outcome;
  try {
    auto task = producer(std::move(sender));
    // `result` is filled whenever the producer returns, also when it returns an error. It stays
    // empty only after an exception, and `failure` then holds the text that `join` reports.
    outcome.result = co_await std::move(task);
  } catch (const std::exception& error) {
    outcome.failure = error.what();
  } catch (...) {
    outcome.failure = "the producer task ended abnormally";
  }
  done.send(std::move(outcome));
}

}  // namespace

DiffStream::DiffStream(std::shared_ptr<detail::StreamShared> shared, std::optional<Task> task)
    : shared_(std::move(shared)), task_(std::move(task)) {}
DiffStream::DiffStream(DiffStream&& other) noexcept = default;
DiffStream& DiffStream::operator=(DiffStream&& other) noexcept {
  if (this != &other) {
    // The old stream is let go first, so its producer fails at its next send. Its task handle is
    // then replaced without being waited for.
    release_receiver();
    shared_ = std::move(other.shared_);
    task_ = std::move(other.task_);
  }
  return *this;
}
DiffStream::~DiffStream() { release_receiver(); }

// Closing comes before draining, or a producer could refill the queue while it is emptied.
// Draining is needed because senders may keep the shared block, and with it the queued records,
// alive long after the consumer has gone.
void DiffStream::release_receiver() {
  if (!shared_) return;
  // Later sends fail, waiting senders wake with that failure, queued records go.
  shared_->channel.close();
  while (shared_->channel.try_receive()) {
  }
  shared_.reset();
}

DiffStream DiffStream::create(std::size_t capacity, DiffProducer producer) {
  auto shared = std::make_shared<detail::StreamShared>(capacity);
  // The sender is counted before the task is spawned, so the count is already 1 when the producer
  // starts. Records sent before the caller first reads wait in the channel.
  DiffSender sender(shared);
  auto [done, task] = async::make_one_shot<detail::ProducerOutcome>();
  auto body = run_producer(std::move(producer), std::move(sender), std::move(done));
  base::current_runtime_handle().spawn(std::move(body), base::current_task_context());
  return DiffStream(std::move(shared), std::move(task));
}

// With no task, `collect` and `finish` report success once the channel closes. The caller must let
// go of the returned sender and its copies first, or those calls wait forever.
std::pair<DiffStream, DiffSender> DiffStream::without_task(std::size_t capacity) {
  auto shared = std::make_shared<detail::StreamShared>(capacity);
  DiffSender sender(shared);
  return {DiffStream(std::move(shared), std::nullopt), std::move(sender)};
}

// A released stream and an ended one both give none, so this result does not tell whether the
// producer succeeded; `collect` and `finish` do.
boost::asio::awaitable<std::optional<NodeChange>> DiffStream::next() {
  if (!shared_) co_return std::nullopt;
  auto received = co_await shared_->channel.receive();
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

// The queue is read to its end before the join. The channel is bounded, so with capacity 2 a
// producer of three records would wait at its third send, and a join made first would never
// return. If the producer failed, the records gathered so far are dropped.
boost::asio::awaitable<StreamResult<std::vector<NodeChange>>> DiffStream::collect() {
  std::vector<NodeChange> changes;
  while (true) {
    auto change = co_await next();
    if (!change) break;
    changes.push_back(std::move(*change));
  }
  release_receiver();
  auto joined = co_await join(task_);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return changes;
}

// Unlike `close`, this keeps receiving, so the producer can complete all its sends and its real
// outcome comes back.
boost::asio::awaitable<StreamResult<void>> DiffStream::finish() {
  while (true) {
    auto change = co_await next();
    if (!change) break;
  }
  release_receiver();
  co_return co_await join(task_);
}

boost::asio::awaitable<void> DiffStream::close() {
  // Must precede the wait: a producer blocked on a full channel wakes only when the channel
  // closes. One that sends nothing more runs to its own end before this returns.
  release_receiver();
  if (task_) {
    Task task = std::move(*task_);
    task_.reset();
    (void)co_await task.wait();
  }
}

boost::asio::awaitable<StreamResult<void>> DiffStream::join(std::optional<Task>& task) {
  if (!task) co_return StreamResult<void>{};
  Task waiting = std::move(*task);
  // Moving out of an optional leaves it engaged, so it is emptied by hand. A second join then
  // finds no task and reports success.
  task.reset();
  auto outcome = co_await waiting.wait();
  // Three cases: a result, good or bad, is passed on as it is; an outcome without a result carries
  // the exception text; no outcome at all counts as cancelled.
  if (outcome && outcome->result) co_return std::move(*outcome->result);
  std::string failure = outcome ? outcome->failure : std::string("the producer task was cancelled");
  co_return std::unexpected(LibraryErrorKind(
      error_set::traced_error_with_context(error_set::StringError(std::move(failure)), "Diff task failed")));
}

// ---------------------------------------------------------------------------
// The hand-over.

boost::asio::awaitable<std::optional<Node>> read_side_node(const NodeChangeState& left, const NodeChangeState& right,
                                                           SideSelector selector) {
  // An empty node, not "none", lets `publish_one` still send a change when neither side has a real
  // node; its flags are then the base flags alone.
  if (selector == SideSelector::None) co_return Node{};
  const NodeChangeState& side = selector == SideSelector::Right ? right : left;
  if (!side.mapping.state) co_return std::nullopt;
  // The id is not tested for NO_NODE here. `publish_one` makes that test before it selects a side.
  const std::uint32_t id = side.mapping.node;
  auto load = side.mapping.state->load_node_block(node::node_block_index(id));
  auto item = co_await std::move(load);
  if (!item) co_return std::nullopt;  // a block that cannot be loaded counts as no node
  co_return node::read_node(*(*item)->entry, node::node_slot_index(id));
}

namespace {

struct Child {
  std::uint32_t id = NO_NODE;
  Node node;
  std::string name;
};

// A directory whose children are still to be published.
struct Frame {
  NodeChangeState walked;  // the side whose directory is walked
  NodeChangeState other;   // the other side's parent, for the absent sides
  filter::FilterVerdict verdict;
  std::vector<Child> children;
  // Index of the next child to publish, which lets the walk resume here after a subdirectory's
  // frame has been popped.
  std::size_t next = 0;
};

// Follows the directory's first child and then the sibling links, keeping their stored order. The
// state handle is dereferenced unchecked, so the caller must make sure it is set. Files and links
// give an empty list.
boost::asio::awaitable<StreamResult<std::vector<Child>>> list_children(const NodeChangeState& directory) {
  std::vector<Child> children;
  node::StateBlocks& state = *directory.mapping.state;
  const std::uint32_t directory_id = directory.mapping.node;
  node::BlockCursor cursor;
  auto directory_node = co_await node::read_node_at(cursor, state, directory_id);
  if (!directory_node) co_return std::unexpected(std::move(directory_node.error()));
  if ((directory_node->flags & (node::flags::File | node::flags::Link)) != 0) co_return children;
  // One check object serves the whole sibling chain, so it must stay outside the loop.
  node::LoopCheck loop = node::LoopCheck::for_directory(directory_id);
  std::uint32_t at = directory_node->child;
  // Both 0 and NO_NODE end the chain; 0 is the root's id in `publish_one`, so it cannot name a
  // child.
  while (at != 0 && at != NO_NODE) {
    auto child = co_await node::read_node_at(cursor, state, at);
    if (!child) co_return std::unexpected(std::move(child.error()));
    if (auto linked = node::check_child_link(*child, at, directory_id, loop); !linked) {
      co_return std::unexpected(std::move(linked.error()));
    }
    // A block can be in memory without its names, so they are loaded before the name is read
    // below.
    if (!cursor.item->names_loaded.load(std::memory_order_acquire)) {
      auto loaded = co_await node::load_deprecated_names_step(*cursor.item, state);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    }
    auto name = node::node_name_locked(*cursor.item->entry, node::node_slot_index(at));
    if (auto checked = node::check_stored_name(at, name); !checked) co_return std::unexpected(std::move(checked.error()));
    children.push_back(Child{at, *child, std::move(*name)});
    at = child->sibling;
  }
  co_return children;
}

NodeChangeState child_state(const NodeChangeState& parent, const Child& child, paths::RepoPath path) {
  NodeChangeState state;
  state.mapping.repository = parent.mapping.repository;
  state.mapping.state = parent.mapping.state;
  state.mapping.path = std::move(path);
  state.mapping.node = child.id;
  state.flags = child.node.flags;
  state.address = child.node.address;
  state.mode = child.node.mode;
  return state;
}

// Steps for one change: the record, and the directory to expand, if any.
struct Published {
  // Empty when there is nothing to descend into: a file, a node that could not be read, or an
  // action other than Add and Delete.
  std::optional<Frame> expand;
};

boost::asio::awaitable<StreamResult<Published>> publish_one(NodeChangeState from, NodeChangeState to,
                                                            const filter::FilterVerdict& verdict,
                                                            const DiffSender& sender, std::uint16_t base_flags,
                                                            NodeChangeAction action) {
  // When both sides are node 0 no record is sent, but an Add or Delete still goes on to expand the
  // root's children.
  const bool root_pair = from.mapping.node == 0 && to.mapping.node == 0;
  if (!root_pair) {
    const SideSelector chosen = node::is_real_node(to.mapping.node)     ? SideSelector::Right
                                : node::is_real_node(from.mapping.node) ? SideSelector::Left
                                                                        : SideSelector::None;
    auto read = read_side_node(from, to, chosen);
    std::optional<Node> found = co_await std::move(read);
    // An unreadable node is skipped with success, so one bad block here does not end the walk; its
    // descendants are skipped too.
    if (!found) co_return Published{};
    if (action == NodeChangeAction::Delete && from.mapping.node != NO_NODE) {
      // A deletion takes its kind from the node that went, when it can be read.
      auto read_left = read_side_node(from, to, SideSelector::Left);
      if (auto from_node = co_await std::move(read_left)) found = from_node;
    }
    // `from` and `to` are copied into the record because the frame below still needs them. Base
    // flags only add bits: Modify (0x1) on a dirty node (0x100) gives 0x101.
    NodeChange change{action, static_cast<std::uint16_t>(node_change_kind(*found) | base_flags), from, to};
    auto op = sender.send(std::move(change));
    auto sent = co_await std::move(op);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if ((found->flags & node::flags::File) != 0) co_return Published{};
  }
  if (action != NodeChangeAction::Add && action != NodeChangeAction::Delete) co_return Published{};
  Frame frame;
  frame.verdict = verdict;
  if (action == NodeChangeAction::Delete) {
    const bool from_absent = from.mapping.node == NO_NODE;
    frame.walked = from_absent ? std::move(to) : std::move(from);
    // If `from` is absent, `to` has just been moved into `walked`, so the other side is copied
    // from there.
    frame.other = from_absent ? frame.walked : std::move(to);
  } else {
    frame.walked = std::move(to);
    frame.other = std::move(from);
  }
  if (frame.walked.mapping.node == NO_NODE || !frame.walked.mapping.state) co_return Published{};
  // Children are listed only after the directory's own record was sent, which gives the
  // parent-first order.
  auto children = co_await list_children(frame.walked);
  if (!children) co_return std::unexpected(std::move(children.error()));
  frame.children = std::move(*children);
  co_return Published{std::move(frame)};
}

}  // namespace

boost::asio::awaitable<StreamResult<void>> publish_node_change(NodeChangeState from, NodeChangeState to,
                                                               filter::FilterVerdict verdict, const DiffSender& sender,
                                                               std::uint16_t base_flags, std::uint8_t rule_options,
                                                               NodeChangeAction action) {
  // The verdict is not applied to this first change, only handed down to its children. `sender` is
  // a reference held across awaits, so the caller must keep it alive until this completes.
  auto first_op = publish_one(std::move(from), std::move(to), verdict, sender, base_flags, action);
  auto first = co_await std::move(first_op);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // Descendants, depth first, each directory's record before its contents;
  // the walk keeps its own stack, so a deep tree costs heap, not stack.
  std::vector<Frame> stack;
  // Every node has one parent field, so a directory met twice in one walk
  // means the stored tree runs in a circle across levels: refused, so that a
  // damaged state cannot make the walk grow without end.
  std::set<std::pair<const node::StateBlocks*, std::uint32_t>> expanded;
  auto enter = [&](Frame frame) -> StreamResult<void> {
    const std::uint32_t id = frame.walked.mapping.node;
    // The key pairs the state with the id, since an id has meaning only within its state. If
    // directory 5 holds 9 and 9 leads back to 5, the second 5 is refused here; records already
    // sent are not taken back.
    if (!expanded.emplace(frame.walked.mapping.state.get(), id).second) {
      return std::unexpected(LibraryErrorKind::make(error_set::InvalidNodeHierarchy{id, id, id}));
    }
    stack.push_back(std::move(frame));
    return {};
  };
  if (first->expand) {
    if (auto entered = enter(std::move(*first->expand)); !entered) co_return entered;
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the child is published, so neither a skipped child nor a return
    // from a subdirectory visits it twice.
    const Child& child = top.children[top.next++];
    paths::RepoPath path = paths::path_join_frozen(top.walked.mapping.path, child.name);
    const bool is_dir = (child.node.flags & (node::flags::File | node::flags::Link)) == 0;
    filter::FilterVerdict child_verdict = top.verdict;
    // Without a repository there are no rules to ask: every child is admitted and inherits the
    // parent's verdict.
    if (top.walked.mapping.repository) {
      filter::MatchResult matched =
          top.walked.mapping.repository->match_path_rules(top.verdict, path, is_dir, rule_options);
      // An excluded child is neither sent nor expanded, so everything beneath it is left out as
      // well.
      if (matched.excluded()) continue;
      child_verdict = matched.verdict;
    }
    NodeChangeState child_from;
    NodeChangeState child_to;
    // The child's node goes on the side that has it. For a deleted directory `a` holding `b`,
    // `from` is a/b with its node and `to` is a/b with NO_NODE; an addition is the reverse.
    if (action == NodeChangeAction::Delete) {
      child_from = child_state(top.walked, child, path);
      child_to = absent_change_state(top.other, path);
    } else {
      child_from = absent_change_state(top.other, path);
      child_to = child_state(top.walked, child, path);
    }
    // Base flags qualify only the top change; descendants carry just what their own nodes imply.
    auto op = publish_one(std::move(child_from), std::move(child_to), child_verdict, sender, change_flags::None,
                          action);
    auto published = co_await std::move(op);
    if (!published) co_return std::unexpected(std::move(published.error()));
    if (published->expand) {  // `top` and `child` are not used after this
      if (auto entered = enter(std::move(*published->expand)); !entered) co_return entered;
    }
  }
  co_return StreamResult<void>{};
}

boost::asio::awaitable<StreamResult<void>> publish_node_change_owned(NodeChangeState from, NodeChangeState to,
                                                                     const DiffSender& sender, std::uint16_t base_flags,
                                                                     std::uint8_t rule_options,
                                                                     NodeChangeAction action) {
  filter::FilterVerdict verdict;
  auto op = publish_node_change(std::move(from), std::move(to), verdict, sender, base_flags, rule_options, action);
  co_return co_await std::move(op);
}

}  // namespace kestrine::revision::stream
