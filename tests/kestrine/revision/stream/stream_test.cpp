/*
 * Checks how a diff stream hands change records from a producer coroutine to a reader, and how
 * publishing one change of a directory expands it into records for the nodes below. The stream
 * tests drive a producer and watch ordering, waiting for room, errors and early endings. The
 * publishing tests build a small node tree in memory, put it on one or both sides of a change, run
 * the publisher to its end and only then drain the stream into plain records for comparison.
 * Coroutines are run to completion from the test body by a blocking call, so locals captured by
 * reference stay alive while they run.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/filter/pattern_list.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::stream {
namespace {

using node::Node;
using node::NO_NODE;

// ---------------------------------------------------------------------------
// A small runtime per test, and a state held in memory.

class StreamTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.handle().block_on(std::move(task));
  }
  base::Runtime runtime_{base::RuntimeOptions{"stream-test", "stream-test-", 2, 1}};
};

// Node storage without a repository behind it. Tests can write links directly, which lets them
// build trees that are damaged on purpose: loops, wrong parents or a block that cannot be loaded.
class MemoryState : public node::StateBlocks {
 public:
  MemoryState() {
    for (std::uint32_t b = 0; b < 2; ++b) {
      // Tests add nodes under parent 0 without ever adding node 0 itself, so a fresh block 0 has
      // to supply the root. The separate names buffer stays empty because add() stores names
      // through the block's write guard.
      blocks_[b] = node::wrap_node_block_with_names(node::new_node_block(b, nullptr), base::HeapBuf{});
    }
  }
  // Adds a node as the first child of `parent` in block `block`.
  std::uint32_t add(std::uint32_t parent, const std::string& name, std::uint16_t node_flags, std::uint32_t block = 0) {
    // The work is split into three guard scopes so that no two guards are held at once. Parent and
    // child often share a block, and the same entry would otherwise be taken for writing twice.
    std::uint32_t id;
    {
      node::NodeBlockWriteGuard guard(*blocks_[block]->entry);
      id = node::allocate_node_slot(guard, block);
      auto place = *node::store_node_name(guard, name, 0, 0);
      Node& n = node::node_slot_mut(guard, node::node_slot_index(id));
      n.flags = node_flags;
      n.parent = parent;
      n.name_offset = place.offset;
      n.name_length = place.length;
      n.size = name.size();
    }
    // Putting the new node at the head makes a sibling chain run in reverse order of adding:
    // adding cache, then b.blend, then a.blend gives a.blend, b.blend, cache. Expected record
    // orders depend on this.
    std::uint32_t old_first;
    {
      node::NodeBlockWriteGuard parent_guard(*blocks_[node::node_block_index(parent)]->entry);
      Node& p = node::node_slot_mut(parent_guard, node::node_slot_index(parent));
      old_first = p.child;
      p.child = id;
    }
    node::NodeBlockWriteGuard guard(*blocks_[block]->entry);
    // A child link of 0 means the parent had no children yet, as 0 is the root's id and no node's
    // child. The end of a sibling chain is marked by NO_NODE instead, so the value has to be
    // translated here.
    node::node_slot_mut(guard, node::node_slot_index(id)).sibling = old_first == 0 ? NO_NODE : old_first;
    return id;
  }
  // Replaces the whole flag word, so a caller that wants to keep File must pass it again.
  void set_flags(std::uint32_t id, std::uint16_t value) {
    node::NodeBlockWriteGuard guard(*blocks_[node::node_block_index(id)]->entry);
    node::node_slot_mut(guard, node::node_slot_index(id)).flags = value;
  }
  // Rewrites one link and leaves the rest of the chain alone, so a caller can form a loop or cut
  // off later siblings.
  void set_sibling(std::uint32_t id, std::uint32_t sibling) {
    node::NodeBlockWriteGuard guard(*blocks_[node::node_block_index(id)]->entry);
    node::node_slot_mut(guard, node::node_slot_index(id)).sibling = sibling;
  }
  void set_child(std::uint32_t id, std::uint32_t child) {
    node::NodeBlockWriteGuard guard(*blocks_[node::node_block_index(id)]->entry);
    node::node_slot_mut(guard, node::node_slot_index(id)).child = child;
  }
  // Changes only the node's own view of its parent; the child links of the old and new parent are
  // not touched.
  void set_parent(std::uint32_t id, std::uint32_t parent) {
    node::NodeBlockWriteGuard guard(*blocks_[node::node_block_index(id)]->entry);
    node::node_slot_mut(guard, node::node_slot_index(id)).parent = parent;
  }
  // After this, load_node_block fails for the index while nodes in the other block still link to
  // ids inside it.
  void lose_block(std::uint32_t index) { blocks_.erase(index); }

  boost::asio::awaitable<node::NodeResult<std::shared_ptr<node::CachedBlockItem>>> load_node_block(
      std::uint32_t index) override {
    auto found = blocks_.find(index);
    if (found == blocks_.end()) {
      co_return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error("block not stored")));
    }
    // The map and the caller share the block, so a change made later through add() or a setter is
    // visible to holders of the pointer.
    co_return found->second;
  }
  boost::asio::awaitable<node::NodeResult<base::HeapBuf>> read_deprecated_names(const node::CachedBlockItem&) override {
    co_return base::HeapBuf{};
  }
  base::Hash state_address() const override { return {}; }

 private:
  std::map<std::uint32_t, std::shared_ptr<node::CachedBlockItem>> blocks_;
};

// A repository context that has nothing but filter rules. Tests put the state straight into the
// change's mapping, so read_state_data can refuse each request.
class FilteredRepository : public repository::RepositoryContext {
 public:
  explicit FilteredRepository(std::string ignore_rules)
      : filter_(*filter::parse_filter_text(ignore_rules, true), filter::PatternList{}) {}
  base::AddressContext id() const override { return {}; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return {}; }
  filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath& path, bool is_dir,
                                       std::uint8_t options) override {
    // Matching may be asked for from more than one runtime thread, and the lock makes calls on the
    // shared filter take turns.
    std::lock_guard lock(mutex_);
    return filter::match_path_rules(filter_, parent, path, is_dir, options);
  }
  boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> read_state_data(base::Hash) override {
    co_return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error("no states here")));
  }
  std::shared_ptr<repository::Repository> repository() const override { return nullptr; }

 private:
  std::mutex mutex_;
  filter::PathFilter filter_;
};

// Carries a sequence number in the node id of the `to` side, so a reader can verify order without
// building real nodes.
NodeChange numbered(std::uint32_t n) {
  NodeChange change;
  change.to.mapping.node = n;
  return change;
}

// Sends 0 to count - 1 in order and stops at the first refused send, passing that error back. The
// sender is taken by value, so it belongs to this coroutine and not to the producer that called
// it.
boost::asio::awaitable<StreamResult<void>> send_numbers(DiffSender sender, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeChange change = numbered(i);
    auto op = sender.send(std::move(change));
    auto sent = co_await std::move(op);
    if (!sent) co_return sent;
  }
  co_return StreamResult<void>{};
}

// ---------------------------------------------------------------------------
// The stream table.

TEST_F(StreamTest, EmptyProducer) {
  auto [changes, end] = run([]() -> boost::asio::awaitable<std::pair<std::size_t, bool>> {
    DiffStream stream = DiffStream::create(DIFF_STREAM_CAPACITY, [](DiffSender) -> boost::asio::awaitable<StreamResult<void>> {
      co_return StreamResult<void>{};
    });
    // The stream is read to its end first, which shows that collect() still succeeds with an empty
    // list after next() has reported the end.
    auto none = co_await stream.next();
    auto op = stream.collect();
    auto collected = co_await std::move(op);
    // 99 stands in for a failed collect, so an error cannot be mistaken for the expected size of
    // 0.
    co_return std::pair<std::size_t, bool>{collected ? collected->size() : 99, !none.has_value()};
  }());
  EXPECT_EQ(changes, 0u);
  EXPECT_TRUE(end);
}

// Builds a producer that succeeds with the numbers 0 to 4 and then ends with NotFound. A fresh one
// is made for each stream in the test below.
DiffProducer five_then_error() {
  return [](DiffSender sender) -> boost::asio::awaitable<StreamResult<void>> {
    auto send_numbers_awaitable = send_numbers(std::move(sender), 5);
    auto sent = co_await std::move(send_numbers_awaitable);
    if (!sent) co_return sent;
    co_return std::unexpected(error_set::LibraryErrorKind::make(error_set::NotFound{}));
  };
}

TEST_F(StreamTest, FiveRecordsThenAnError) {
  auto read = run([]() -> boost::asio::awaitable<std::vector<std::uint32_t>> {
    DiffStream stream = DiffStream::create(DIFF_STREAM_CAPACITY, five_then_error());
    std::vector<std::uint32_t> seen;
    for (;;) {
      auto change = co_await stream.next();
      // next() signals only that there are no more records, so the producer's failure looks like a
      // normal end here. The collect() and finish() cases below are where the NotFound comes out.
      if (!change) break;
      seen.push_back(change->to.mapping.node);
    }
    co_await stream.close();
    co_return seen;
  }());
  EXPECT_EQ(read, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

  auto collected = run([]() -> boost::asio::awaitable<StreamResult<std::vector<NodeChange>>> {
    // Although five records were sent before the failure, collect() yields the error in place of a
    // partial list.
    DiffStream stream = DiffStream::create(DIFF_STREAM_CAPACITY, five_then_error());
    auto op = stream.collect();
    co_return co_await std::move(op);
  }());
  ASSERT_FALSE(collected);
  EXPECT_TRUE(collected.error().holds<error_set::NotFound>());

  auto finished = run([]() -> boost::asio::awaitable<StreamResult<void>> {
    // finish() is called with nothing read, and it still has to report how the producer ended.
    DiffStream stream = DiffStream::create(DIFF_STREAM_CAPACITY, five_then_error());
    auto op = stream.finish();
    co_return co_await std::move(op);
  }());
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().holds<error_set::NotFound>());
}

// An exception that escapes the producer must not escape the reader. It comes back as an internal
// error whose text is a fixed prefix plus the exception's message, by way of both collect() and
// finish().
TEST_F(StreamTest, AbnormalEndIsDiffTaskFailed) {
  DiffProducer throwing = [](DiffSender sender) -> boost::asio::awaitable<StreamResult<void>> {
    auto send_numbers_awaitable = send_numbers(std::move(sender), 2);
    auto sent = co_await std::move(send_numbers_awaitable);
    // Throws only if both sends worked; a refused send would return its own error and fail the
    // text comparison below.
    if (sent) throw std::runtime_error("producer broke");
    co_return sent;
  };
  for (bool use_finish : {false, true}) {
    // The closure is a temporary that lives until the end of the full expression, and run() blocks
    // within it, so the reference captures stay valid across suspensions.
    auto outcome = run([&]() -> boost::asio::awaitable<StreamResult<void>> {
      DiffStream stream = DiffStream::create(DIFF_STREAM_CAPACITY, throwing);
      if (use_finish) {
        auto op = stream.finish();
        co_return co_await std::move(op);
      }
      auto op = stream.collect();
      auto collected = co_await std::move(op);
      if (!collected) co_return std::unexpected(std::move(collected.error()));
      co_return StreamResult<void>{};
    }());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_internal());
    EXPECT_EQ(outcome.error().display(), "Diff task failed: producer broke");
  }
  // With no task to wait for, join counts as success.
  std::optional<DiffStream::Task> none;
  auto no_task = run(DiffStream::join(none));
  EXPECT_TRUE(no_task);
}

TEST_F(StreamTest, TwoThousandRecordsArePacedByTheReader) {
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> waiting_for_room{false};
  auto received = run([&]() -> boost::asio::awaitable<std::vector<std::uint32_t>> {
    DiffStream stream = DiffStream::create(
        DIFF_STREAM_CAPACITY, [&](DiffSender sender) -> boost::asio::awaitable<StreamResult<void>> {
          for (std::uint32_t i = 0; i < 2000; ++i) {
            // Set before the send with i = 1000, so 1000 sends have completed by then. The literal
            // relies on DIFF_STREAM_CAPACITY: with less room and no reader, i would never get this
            // far.
            if (i == 1000) waiting_for_room = true;
            NodeChange change = numbered(i);
            auto op = sender.send(std::move(change));
            auto done = co_await std::move(op);
            if (!done) co_return done;
            // Updated only after the send completes, so it counts accepted records and not
            // attempts.
            sent = i + 1;
          }
          co_return StreamResult<void>{};
        });
    // The producer runs ahead until the stream is full, then waits for room.
    for (int spin = 0; spin < 1000000 && !waiting_for_room; ++spin) std::this_thread::yield();
    // The spin above is bounded, so a stuck producer gives a failed check and not a hang. EXPECT
    // is used inside coroutines because the ASSERT macros contain a plain return, which a
    // coroutine body does not allow.
    EXPECT_TRUE(waiting_for_room);
    // Send number 1001 is waiting and nothing has been read yet, so the count must stand still at
    // 1000.
    EXPECT_EQ(sent.load(), 1000u);
    std::vector<std::uint32_t> order;
    for (;;) {
      auto change = co_await stream.next();
      if (!change) break;
      order.push_back(change->to.mapping.node);
    }
    auto op = stream.finish();
    EXPECT_TRUE(co_await std::move(op));
    co_return order;
  }());
  ASSERT_EQ(received.size(), 2000u);
  for (std::uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(received[i], i);
  EXPECT_EQ(sent.load(), 2000u);
}

// The producer loops without end, so the only way out is a refused send. Closing must therefore
// wake a send that is already waiting for room and make it fail.
TEST_F(StreamTest, CloseWhileTheProducerWaitsForRoom) {
  std::atomic<bool> waiting_for_room{false};
  std::string producer_error;
  std::atomic<bool> producer_ended{false};
  run([&]() -> boost::asio::awaitable<void> {
    DiffStream stream = DiffStream::create(
        DIFF_STREAM_CAPACITY, [&](DiffSender sender) -> boost::asio::awaitable<StreamResult<void>> {
          for (std::uint32_t i = 0;; ++i) {
            if (i == DIFF_STREAM_CAPACITY) waiting_for_room = true;
            NodeChange change = numbered(i);
            auto op = sender.send(std::move(change));
            auto done = co_await std::move(op);
            if (!done) {
              // The text is a plain string, so it is written before the atomic flag is set and
              // read only after close() has waited for the producer.
              producer_error = done.error().display();
              producer_ended = true;
              co_return done;
            }
          }
        });
    // This spin holds its thread without suspending, so the producer has to advance on another
    // one.
    for (int spin = 0; spin < 1000000 && !waiting_for_room; ++spin) std::this_thread::yield();
    co_await stream.close();
    EXPECT_TRUE(producer_ended);  // close returns after the producer ended
  }());
  EXPECT_EQ(producer_error, "Diff receiver dropped");
}

// Spawns the reader on an executor that carries a marker context, then lets the producer compare
// its own current context with that marker. Identity of the pointer is what counts, as the marker
// holds no data.
TEST_F(StreamTest, ProducerRunsInsideTheCallersContext) {
  struct Marker : base::TaskContextValue {};
  auto marker = std::make_shared<Marker>();
  auto seen = run([&]() -> boost::asio::awaitable<bool> {
    auto inside = [&]() -> boost::asio::awaitable<bool> {
      std::atomic<bool> matched{false};
      DiffStream stream = DiffStream::create(
          DIFF_STREAM_CAPACITY, [&](DiffSender) -> boost::asio::awaitable<StreamResult<void>> {
            auto current = base::current_task_context();
            matched = current && *current == marker;
            co_return StreamResult<void>{};
          });
      // Waiting for the producer is required before reading `matched`, and also because the
      // producer writes to that local through a reference.
      auto op = stream.finish();
      (void)co_await std::move(op);
      co_return matched.load();
    };
    auto executor = base::with_task_context(co_await boost::asio::this_coro::executor, marker);
    co_return co_await boost::asio::co_spawn(executor, inside(), boost::asio::use_awaitable);
  }());
  EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------------------
// The hand-over.

struct Record {
  NodeChangeAction action;
  std::string path;
  std::uint32_t from;
  std::uint32_t to;
  std::uint16_t flags;
  bool operator==(const Record&) const = default;
};

// Lets the test framework print readable records when a comparison of lists fails.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << static_cast<int>(r.action) << " " << r.path << " " << r.from << "->" << r.to << " " << r.flags;
}

NodeChangeState side(std::shared_ptr<repository::RepositoryContext> repo, repository::StateHandle state,
                     std::string path, std::uint32_t id) {
  NodeChangeState s;
  s.mapping.repository = std::move(repo);
  s.mapping.state = std::move(state);
  s.mapping.path = paths::path_from_str(path);
  s.mapping.node = id;
  return s;
}

// Publishes one change on a stream that has no producer task and returns the resulting records in
// order. The optional `outcome` receives the publisher's own result, which the record list alone
// cannot show.
std::vector<Record> publish(NodeChangeState from, NodeChangeState to, NodeChangeAction action,
                            StreamResult<void>* outcome = nullptr, base::RuntimeHandle runtime = {}) {
  auto [stream, sender] = DiffStream::without_task(DIFF_STREAM_CAPACITY);
  auto task = [&, s = std::move(stream), tx = std::move(sender)]() mutable -> boost::asio::awaitable<std::vector<Record>> {
    filter::FilterVerdict verdict;
    // Publishing runs to its end before the first read, so the records of a test tree must fit
    // into the stream's capacity; otherwise the send would wait for a reader that never comes.
    auto op = publish_node_change(std::move(from), std::move(to), verdict, tx, change_flags::None,
                                  filter::kConsultIgnore, action);
    auto published = co_await std::move(op);
    if (outcome) *outcome = published;
    { DiffSender gone = std::move(tx); }
    // The sender was moved into a scope of its own and destroyed just above. While it lived, the
    // stream would count as open and the loop below would wait after the last record.
    std::vector<Record> records;
    for (;;) {
      auto change = co_await s.next();
      if (!change) break;
      records.push_back(Record{change->action,
                               std::string(change->from.mapping.node != NO_NODE ? change->from.mapping.path.text()
                                                                                  : change->to.mapping.path.text()),
                               change->from.mapping.node, change->to.mapping.node, change->flags});
    }
    co_return records;
  };
  return runtime.block_on(task());
}

// Adds a small fixed tree to the fixture. Nodes are added in reverse of the order wanted in the
// sibling chains, since each addition goes to the front.
class PublishTest : public StreamTest {
 protected:
  void SetUp() override {
    state_ = std::make_shared<MemoryState>();
    // root: models/ (a.blend, b.blend, cache/ (x.tmp)), readme.txt
    readme_ = state_->add(0, "readme.txt", node::flags::File);
    models_ = state_->add(0, "models", 0);
    cache_ = state_->add(models_, "cache", 0);
    tmp_ = state_->add(cache_, "x.tmp", node::flags::File);
    // The one node kept in block 1. The walk has to cross blocks to reach it, and losing that
    // block makes just this node unreadable.
    b_ = state_->add(models_, "b.blend", node::flags::File | node::flags::Dirty, 1);
    a_ = state_->add(models_, "a.blend", node::flags::File);
  }
  std::shared_ptr<MemoryState> state_;
  std::uint32_t readme_ = 0, models_ = 0, cache_ = 0, tmp_ = 0, a_ = 0, b_ = 0;
};

// A directory's record comes before those of its contents, and siblings follow chain order. Child
// paths are built from the parent's, as in "models" to "models/cache" to "models/cache/x.tmp", and
// the Dirty flag of b.blend carries over into its record.
TEST_F(PublishTest, DeletedDirectoryExpandsDepthFirst) {
  auto repo = std::make_shared<FilteredRepository>("");
  auto records = publish(side(repo, state_, "models", models_), side(repo, state_, "models", NO_NODE),
                         NodeChangeAction::Delete, nullptr, runtime_.handle());
  const auto D = NodeChangeAction::Delete;
  std::vector<Record> expected = {
      {D, "models", models_, NO_NODE, 0},
      {D, "models/a.blend", a_, NO_NODE, 0},
      {D, "models/b.blend", b_, NO_NODE, change_flags::Dirty},
      {D, "models/cache", cache_, NO_NODE, 0},
      {D, "models/cache/x.tmp", tmp_, NO_NODE, 0},
  };
  EXPECT_EQ(records, expected);
}

// The root has no record of its own, so the list starts with its first child. Excluding cache also
// drops x.tmp below it, although no rule names that file. The `from` ids are NO_NODE even though
// the call passed node 0 on both sides.
TEST_F(PublishTest, AddedRootWithRulesSkipsExcludedChildren) {
  auto repo = std::make_shared<FilteredRepository>("cache/\n");
  auto records = publish(side(repo, state_, "", 0), side(repo, state_, "", 0), NodeChangeAction::Add, nullptr,
                         runtime_.handle());
  const auto A = NodeChangeAction::Add;
  std::vector<Record> expected = {
      {A, "models", NO_NODE, models_, 0},
      {A, "models/a.blend", NO_NODE, a_, 0},
      {A, "models/b.blend", NO_NODE, b_, change_flags::Dirty},
      {A, "readme.txt", NO_NODE, readme_, 0},
  };
  EXPECT_EQ(records, expected);
}

TEST_F(PublishTest, ExcludedChildrenAreReportedToTheExclusionSink) {
  std::vector<std::string> reported;
  std::mutex mutex;
  // The sink is set for the whole process, not for one repository, and it captures two locals by
  // reference.
  filter::set_filter_exclude_sink([&](std::uint8_t, std::string_view path) {
    std::lock_guard lock(mutex);
    reported.emplace_back(path);
  });
  auto repo = std::make_shared<FilteredRepository>("*.blend\n");
  auto records = publish(side(repo, state_, "models", models_), side(repo, state_, "models", NO_NODE),
                         NodeChangeAction::Delete, nullptr, runtime_.handle());
  // Removed before the first ASSERT, which leaves the test on failure and would otherwise let the
  // sink outlive the locals it refers to.
  filter::set_filter_exclude_sink(nullptr);
  ASSERT_EQ(records.size(), 3u);  // models, cache, cache/x.tmp
  EXPECT_EQ(records[1].path, "models/cache");
  EXPECT_EQ(reported, (std::vector<std::string>{"models/a.blend", "models/b.blend"}));
}

// Unlike the close test, nobody waits for the producer here, so it may still be running when run()
// returns. It therefore shares ownership of the promise and does not refer to a local.
TEST_F(StreamTest, DroppedStreamStopsTheProducerAtItsNextSend) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto ended = outcome->get_future();
  run([&]() -> boost::asio::awaitable<void> {
    DiffStream stream = DiffStream::create(
        DIFF_STREAM_CAPACITY, [outcome](DiffSender sender) -> boost::asio::awaitable<StreamResult<void>> {
          // 5000 is more than the stream can hold with a single record read, so the producer
          // cannot complete before the stream is dropped.
          auto send_numbers_awaitable = send_numbers(std::move(sender), 5000);
          auto sent = co_await std::move(send_numbers_awaitable);
          outcome->set_value(sent ? std::string("sent everything") : sent.error().display());
          co_return sent;
        });
    auto first = co_await stream.next();
    EXPECT_TRUE(first.has_value());
  }());  // the stream is dropped here without close
  // The bounded wait comes first because get() on its own would block for good if the producer
  // never ended.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "Diff receiver dropped");
}

// The same directory that gives five records when deleted gives one here, as its contents are not
// walked for these two actions.
TEST_F(PublishTest, KeepAndMoveAreNeverExpanded) {
  auto repo = std::make_shared<FilteredRepository>("");
  for (auto action : {NodeChangeAction::Keep, NodeChangeAction::Move}) {
    auto records = publish(side(repo, state_, "models", models_), side(repo, state_, "models", models_), action,
                           nullptr, runtime_.handle());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, action);
  }
}

TEST_F(PublishTest, UnreadableNodeSendsNothing) {
  auto repo = std::make_shared<FilteredRepository>("");
  state_->lose_block(1);
  // Starts as an error so that the success checked below must have been written by the call.
  StreamResult<void> outcome = std::unexpected(error_set::LibraryErrorKind::make(error_set::NotFound{}));
  auto records = publish(side(repo, state_, "models/b.blend", NO_NODE), side(repo, state_, "models/b.blend", b_),
                         NodeChangeAction::Add, &outcome, runtime_.handle());
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(outcome);
  // The directory that holds it fails its walk after its own record.
  auto walk = publish(side(repo, state_, "models", NO_NODE), side(repo, state_, "models", models_),
                      NodeChangeAction::Add, &outcome, runtime_.handle());
  // The walk sends "models", then follows the chain from a.blend in block 0 to b.blend in the lost
  // block and fails there. Records sent before the failure are not taken back.
  ASSERT_FALSE(walk.empty());
  EXPECT_EQ(walk[0].path, "models");
  EXPECT_FALSE(outcome);
}

// The node behind one side of a pair: the chosen side's slot as stored,
// none when its block cannot be loaded or the side has no state, an all-zero
// node when no side is chosen.
TEST_F(PublishTest, ReadSideNodeBySelector) {
  auto repo = std::make_shared<FilteredRepository>("");
  const NodeChangeState left = side(repo, state_, "models/a.blend", a_);
  const NodeChangeState right = side(repo, state_, "models/b.blend", b_);
  auto read = [&](const NodeChangeState& l, const NodeChangeState& r, SideSelector selector) {
    return run(read_side_node(l, r, selector));
  };
  // The two files differ in the Dirty flag, so the flags tell which side was read.
  auto on_left = read(left, right, SideSelector::Left);
  ASSERT_TRUE(on_left);
  EXPECT_EQ(on_left->flags, node::flags::File);
  auto on_right = read(left, right, SideSelector::Right);
  ASSERT_TRUE(on_right);
  EXPECT_EQ(on_right->flags, node::flags::File | node::flags::Dirty);
  const NodeChangeState stateless;
  // Run with and without states, because choosing no side must give the zero node without looking
  // at either one.
  for (const auto& [l, r] : {std::pair{left, right}, std::pair{stateless, stateless}}) {
    auto none = read(l, r, SideSelector::None);
    ASSERT_TRUE(none) << "no side: found";
    EXPECT_EQ(*none, Node{}) << "all zero";
  }
  EXPECT_FALSE(read(stateless, right, SideSelector::Left)) << "a side without a state";
  state_->lose_block(1);
  EXPECT_FALSE(read(left, right, SideSelector::Right)) << "b.blend's block cannot be loaded";
  // a.blend lies in block 0, so losing block 1 must not affect the left side.
  EXPECT_TRUE(read(left, right, SideSelector::Left));
}

// Both nodes have the right parent, so only noticing a repeat in the sibling chain can stop this
// walk.
TEST_F(PublishTest, ChainLoopFailsTheWalk) {
  auto repo = std::make_shared<FilteredRepository>("");
  auto looped = std::make_shared<MemoryState>();
  std::uint32_t dir = looped->add(0, "d", 0);
  std::uint32_t x = looped->add(dir, "x", node::flags::File);
  std::uint32_t y = looped->add(dir, "y", node::flags::File);  // the chain is y -> x
  looped->set_sibling(x, y);                                      // and now x -> y again
  StreamResult<void> outcome;
  publish(side(repo, looped, "d", dir), side(repo, looped, "d", NO_NODE), NodeChangeAction::Delete, &outcome,
          runtime_.handle());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().holds<error_set::InvalidNodeHierarchy>());
}

// The sibling chains are sound here and the circle runs through the child links, so a check
// limited to one directory's chain would not find it.
TEST_F(PublishTest, DirectoryCircleAcrossLevelsFailsTheWalk) {
  auto repo = std::make_shared<FilteredRepository>("");
  auto looped = std::make_shared<MemoryState>();
  std::uint32_t a = looped->add(0, "a", 0);
  std::uint32_t b = looped->add(a, "b", 0);
  {
    // b's only child is a, and a names b as its parent: a -> b -> a -> ...
    looped->set_child(b, a);
    // Makes the false link look consistent: a is b's child and also names b as its parent, so
    // comparing parents does not reveal the circle.
    looped->set_parent(a, b);
    looped->set_sibling(a, NO_NODE);
  }
  StreamResult<void> outcome;
  auto records = publish(side(repo, looped, "a", a), side(repo, looped, "a", NO_NODE), NodeChangeAction::Delete,
                         &outcome, runtime_.handle());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().holds<error_set::InvalidNodeHierarchy>());
  // Allows a, b and at most one repeated a before the walk must have noticed the circle.
  EXPECT_LE(records.size(), 3u);
}

// ---------------------------------------------------------------------------
// Records.

TEST(NodeChangeRecord, AbsentSideAndFlagNames) {
  auto state = std::make_shared<MemoryState>();
  NodeChangeState present = side(nullptr, state, "a/b", 7);
  // These fields get values other than their defaults so that the checks below can tell a cleared
  // field from one that was never set. The absent side keeps the state but takes the path it is
  // given.
  present.flags = 3;
  present.mode = 1;
  present.address.hash.bytes[0] = 1;
  present.observed = ObservedDirectory{};
  NodeChangeState absent = absent_change_state(present, paths::path_from_str("a/c"));
  EXPECT_EQ(absent.mapping.state, present.mapping.state);
  EXPECT_EQ(absent.mapping.path.text(), "a/c");
  EXPECT_EQ(absent.mapping.node, NO_NODE);
  EXPECT_FALSE(absent.observed);
  EXPECT_EQ(absent.flags, 0);
  EXPECT_EQ(absent.mode, 0);
  EXPECT_EQ(absent.address, base::Address{});

  EXPECT_EQ(change_flags_text(0), "None");
  EXPECT_EQ(change_flags_text(change_flags::Modify | change_flags::Staged), "Modify | Staged");
  // Conflict on its own prints two names, so its value includes the Merge bit.
  EXPECT_EQ(change_flags_text(change_flags::Conflict), "Merge | Conflict");
  EXPECT_EQ(change_flags_text(change_flags::Done), "Done");
  // A bit without a name is printed in hexadecimal and not dropped.
  EXPECT_EQ(change_flags_text(0x800), "0x800");

  Node n;
  n.flags = node::flags::StagedMergeConflict | node::flags::Dirty;
  // The one stored flag StagedMergeConflict turns into both Staged and Conflict, while Dirty is
  // carried over beside them.
  EXPECT_EQ(node_change_kind(n), change_flags::Dirty | change_flags::Staged | change_flags::Conflict);
}

}  // namespace
}  // namespace kestrine::revision::stream
