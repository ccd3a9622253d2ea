// A node's dependencies read from its metadata, and the dependency set of
// root files, over states held in real local stores.
#include "kestrine/revision/dependency/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/metadata/metadata.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::dependency {
namespace {

using namespace std::string_literals;
using testing::run;
using testing::WorkingCopy;

std::string u32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string u16(std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A dependency blob naming each entry's node with its tags.
std::string blob_of(const std::vector<DependencyEntry>& entries) {
  // The same header the parser expects: magic, version 1, the entry count and four bytes of
  // filler.
  std::string out = "pedf" + u32(1) + u32(static_cast<std::uint32_t>(entries.size())) + u32(0);
  for (const auto& entry : entries) {
    out += u32(entry.node) + u16(static_cast<std::uint16_t>(entry.tags.size())) + "\0\0"s;
    for (const auto& tag : entry.tags) {
      // An odd tag gets one pad byte, keeping the next field on an even offset: "x" takes 2 + 1 +
      // 1 = 4 bytes and "ab" takes 2 + 2 = 4.
      out += u16(static_cast<std::uint16_t>(tag.size())) + tag;
      if (tag.size() % 2 == 1) out += '\0';
    }
  }
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Joins the error's own text with the contexts added along its trace, so a test can search one
// string for either. Locations without a context are skipped.
std::string trace_text(const error_set::LibraryErrorKind& error) {
  std::string text = error.display();
  for (const auto& location : error.trace().locations) {
    if (location.context) text += " | " + *location.context;
  }
  return text;
}

// Files at the root of one in-memory state, each with optional metadata.
class Graph {
 public:
  // Uses copy.context, which works because `copy` is declared before `state` and is thus built
  // first.
  Graph() : state(state::RevisionState::new_empty(state::state_storage(*copy.context))) {}

  std::uint32_t file(std::string_view name) {
    node::Node record;
    record.flags = node::flags::File;
    // The record carries the hash of the folded name; root files are later looked up by path.
    record.name_hash = fsutil::folded_name_hash(name);
    record.size = 1;
    // The content hash comes from the length of the name, so "a", "b" and "c" share one. Tests
    // tell files apart by the returned node number, not by content.
    record.address.hash.bytes.fill(static_cast<std::uint8_t>(name.size()));
    auto id = run(state::add_child_node(*state, 0, name, record));
    // A function that returns a value can't use the ASSERT macros, which return without one.
    EXPECT_TRUE(id);
    return *id;
  }
  // Gives `node` a metadata blob holding `value` under "dependencies" with `type`.
  void set_metadata(std::uint32_t node, std::string_view value, std::uint32_t type) {
    auto blob = metadata::new_metadata();
    // An ASSERT that fails in these helpers ends just the helper; the calling test runs on with
    // the failure recorded.
    ASSERT_TRUE(metadata::metadata_insert(blob, DEPENDENCY_KEY, bytes(std::string(value)), type));
    set_metadata_blob(node, blob);
  }
  void set_metadata_blob(std::uint32_t node, const metadata::MetadataBlob& blob) {
    auto hash = run(state::write_metadata(*copy.context, blob));
    ASSERT_TRUE(hash);
    node::NodeFileMetadata record{};
    // The node does not hold the metadata itself: the blob goes to the store and the first 32
    // bytes of the node's record name it by hash. The rest of the record stays zero.
    std::memcpy(record.data(), hash->bytes.data(), 32);
    ASSERT_TRUE(run(state::set_file_metadata(*state, node, record)));
  }
  void depends(std::uint32_t node, const std::vector<DependencyEntry>& entries) {
    // Type 255 marks the dependency blob as stored inline in the metadata. Type 1, used below,
    // holds the address of a blob stored apart.
    set_metadata(node, blob_of(entries), 255);
  }

  // Must stay above `state`, whose storage comes from this context. The reverse order of
  // destruction also lets the state go first.
  WorkingCopy copy;
  state::RevisionStateHandle state;
};

// The dependency events of one call.
struct Events {
  std::mutex mutex;
  std::vector<std::uint64_t> begins;
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<std::uint64_t> ends;
  // A plain function pointer can't carry an object, so the Events to fill comes back through the
  // second argument, as given to the relay.
  static void callback(const api::KestrineEvent* event, void* self_pointer) {
    auto* self = static_cast<Events*>(self_pointer);
    std::lock_guard lock(self->mutex);
    // event_payload gives null for an event of another kind, so an event lands in at most one list
    // and unrelated ones are ignored.
    if (auto* b = api::event_payload<api::KestrineDependencyResolveBeginEventData>(*event)) {
      self->begins.push_back(b->rootCount);
    } else if (auto* i = api::event_payload<api::KestrineDependencyResolveItemEventData>(*event)) {
      self->items.emplace_back(std::string(i->source.view()), std::string(i->target.view()));
    } else if (auto* e = api::event_payload<api::KestrineDependencyResolveEndEventData>(*event)) {
      self->ends.push_back(e->resolvedCount);
    }
  }
};

// Passed in by the caller and not returned, because the relay holds the address of `events` while
// the call runs.
struct Resolved {
  DependencyResult<std::unordered_set<std::uint32_t>> set;
  Events events;
};

// Runs one resolution with a relay attached and returns once io has run dry, after which the tests
// read the collected events without taking the mutex.
void resolve_in_call(const Graph& graph, const DependencyRequest& request, Resolved& out) {
  boost::asio::io_context io;
  {
    auto relay = api::EventRelay::create(&Events::callback, &out.events, io.get_executor());
    // The relay has to exist before the call context that carries it.
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    // The resolution runs as a task of the call, as a command body would run it.
    const auto executor = base::with_task_context(base::worker_runtime_handle().executor(), call);
    // The coroutine runs on the worker runtime and not on `io`, so blocking on its future here
    // does not hold it up.
    auto future = boost::asio::co_spawn(executor, resolve_dependency_set(graph.state, request),
                                        boost::asio::use_future);
    // Waiting here also keeps `graph` and `request` alive for as long as the resolution uses them.
    out.set = future.get();
    // Closed after the result is in, when the resolution has no more events to send.
    relay->close();
  }
  // Handlers queued on `io` run here and not earlier, so without this call events posted to it
  // would never reach the callback. It comes after the inner block, which has let go of its relay
  // and call context.
  io.run();
}

TEST(ReadNodeDependencies, InlineStoredAndAbsent) {
  Graph g;
  const auto a = g.file("a"), b = g.file("b"), c = g.file("c"), bare = g.file("bare"), other = g.file("other");
  // One entry with a tag and one without, so both forms have to come through the store and back.
  g.depends(a, {{b, {"x"}}, {c, {}}});
  auto inline_entries = run(read_node_dependencies(g.state, a, DEPENDENCY_KEY));
  ASSERT_TRUE(inline_entries) << trace_text(inline_entries.error());
  EXPECT_EQ(*inline_entries, (std::vector<DependencyEntry>{{b, {"x"}}, {c, {}}}));

  // The blob stored apart, named by its address.
  const std::string blob = blob_of({{a, {"tex"}}});
  auto address = run(immutable::write_immutable_content(g.copy.context->revision_store(),
                                                        g.copy.context->make_write_options(),
                                                        io::SharedBytes::copy_of(std::string_view(blob)), {}));
  ASSERT_TRUE(address);
  // The value is the raw 48 bytes of the address, and its length is part of the format: the
  // refusals below include one of 32.
  std::string address_bytes(48, '\0');
  std::memcpy(address_bytes.data(), &*address, 48);
  // Type 1 makes the reader fetch the blob from the immutable store before parsing it. The result
  // must look the same as for an inline one.
  g.set_metadata(c, address_bytes, 1);
  auto stored = run(read_node_dependencies(g.state, c, DEPENDENCY_KEY));
  ASSERT_TRUE(stored) << trace_text(stored.error());
  EXPECT_EQ(*stored, (std::vector<DependencyEntry>{{a, {"tex"}}}));

  // No metadata, or metadata without the key: no dependencies.
  auto none = run(read_node_dependencies(g.state, bare, DEPENDENCY_KEY));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto blob_without_key = metadata::new_metadata();
  // Here the metadata blob exists but lacks the key, a different path from `bare`, whose node
  // names no metadata at all.
  ASSERT_TRUE(metadata::metadata_set_bytes(blob_without_key, "message", "hello"));
  g.set_metadata_blob(other, blob_without_key);
  auto missing_key = run(read_node_dependencies(g.state, other, DEPENDENCY_KEY));
  ASSERT_TRUE(missing_key) << trace_text(missing_key.error());
  EXPECT_TRUE(missing_key->empty());
}

TEST(ReadNodeDependencies, Refusals) {
  Graph g;
  const auto a = g.file("a");
  struct Case {
    std::string value;
    std::uint32_t type;
    std::string message;
    std::string context;
  };
  // In order: a type that is neither inline nor address, an address value of the wrong length, an
  // inline blob with version 2, and an address of the right length that names nothing in the
  // store. An empty field means that part is not checked, since searching for an empty string
  // succeeds at once.
  const std::vector<Case> cases = {
      {std::string(16, 'i'), 3, "unexpected metadata type for dependency key", ""},
      {std::string(32, 'h'), 1, "metadata type mismatch", "parsing dependency address"},
      {"pedf" + u32(2) + u32(0) + u32(0), 255, "dependency blob unsupported version", ""},
      {std::string(48, 'z'), 1, "", "reading dependency blob from immutable store"},
  };
  for (const auto& c : cases) {
    // Replaces the metadata of the same node each time, so the cases don't build on one another.
    g.set_metadata(a, c.value, c.type);
    auto result = run(read_node_dependencies(g.state, a, DEPENDENCY_KEY));
    ASSERT_FALSE(result) << c.message;
    const std::string text = trace_text(result.error());
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find(c.context), std::string::npos) << text;
  }
}

TEST(ResolveDependencySet, TagFilterWithoutRecursion) {
  Graph g;
  const auto a = g.file("a"), b = g.file("b"), c = g.file("c"), d = g.file("d");
  g.depends(a, {{b, {"x"}}, {c, {"y"}}});
  g.depends(d, {{b, {"x"}}});
  Resolved r;
  // The request reads: root files, tag filter, recursion, depth limit.
  resolve_in_call(g, {{"a"}, {"x"}, false, 0}, r);
  ASSERT_TRUE(r.set) << trace_text(r.set.error());
  // The root belongs to its own set. c is left out because its tag "y" is not in the filter, and d
  // because nothing leads to it.
  EXPECT_EQ(*r.set, (std::unordered_set<std::uint32_t>{a, b}));
  EXPECT_EQ(r.events.begins, std::vector<std::uint64_t>{1});
  EXPECT_EQ(r.events.items, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
  // The end event counts the whole set, root included, while the begin event counts just the
  // roots. Hence 1 and then 2.
  EXPECT_EQ(r.events.ends, std::vector<std::uint64_t>{2});

  // Two roots sharing a dependency: one item, for the first root.
  Resolved shared;
  // An empty filter lets all three dependency entries through. By the time d is expanded, b is
  // already in the set through a, so d adds no item although it depends on b.
  resolve_in_call(g, {{"a", "d"}, {}, false, 0}, shared);
  ASSERT_TRUE(shared.set);
  EXPECT_EQ(*shared.set, (std::unordered_set<std::uint32_t>{a, b, c, d}));
  EXPECT_EQ(shared.events.items, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"a", "c"}}));
}

TEST(ResolveDependencySet, ChainDepthLimitAndCycle) {
  Graph g;
  const auto a = g.file("a"), b = g.file("b"), c = g.file("c"), d = g.file("d");
  g.depends(a, {{b, {}}});
  g.depends(b, {{c, {}}});
  g.depends(c, {{d, {}}});
  Resolved limited;
  // The limit counts steps from the root: b is one step away, c two, and d would be the third. The
  // end count is 3 because a is included.
  resolve_in_call(g, {{"a"}, {}, true, 2}, limited);
  ASSERT_TRUE(limited.set) << trace_text(limited.set.error());
  EXPECT_EQ(*limited.set, (std::unordered_set<std::uint32_t>{a, b, c}));
  EXPECT_EQ(limited.events.ends, std::vector<std::uint64_t>{3});

  Resolved whole;
  // A limit of 0 means no limit, so the chain is followed to its end and gives all four files.
  resolve_in_call(g, {{"a"}, {}, true, 0}, whole);
  ASSERT_TRUE(whole.set);
  EXPECT_EQ(whole.set->size(), 4u);

  // Without recursion only the root's own dependencies.
  Resolved flat;
  resolve_in_call(g, {{"a"}, {}, false, 0}, flat);
  ASSERT_TRUE(flat.set);
  EXPECT_EQ(*flat.set, (std::unordered_set<std::uint32_t>{a, b}));

  // A cycle ends because every node is expanded once.
  g.depends(d, {{a, {}}});
  Resolved cycle;
  // Starting at b, the walk goes to c, d and a and then meets b again. It must stop there with
  // four nodes.
  resolve_in_call(g, {{"b"}, {}, true, 0}, cycle);
  ASSERT_TRUE(cycle.set);
  EXPECT_EQ(cycle.set->size(), 4u);
}

TEST(ResolveDependencySet, Failures) {
  Graph g;
  const auto a = g.file("a");
  g.file("b");
  Resolved missing;
  // "b" resolves, but one unknown root is enough to fail the call. The error names the path, and
  // no end event is sent.
  resolve_in_call(g, {{"b", "nowhere/x.blend"}, {}, false, 0}, missing);
  ASSERT_FALSE(missing.set);
  EXPECT_TRUE(missing.set.error().holds<error_set::NodeNotFound>());
  EXPECT_NE(trace_text(missing.set.error()).find("nowhere/x.blend"), std::string::npos);
  EXPECT_TRUE(missing.events.ends.empty());

  // A dependency blob that cannot be parsed fails a recursive resolution.
  g.set_metadata(a, "junk", 255);
  Resolved broken;
  resolve_in_call(g, {{"a"}, {}, true, 0}, broken);
  ASSERT_FALSE(broken.set);
  EXPECT_NE(trace_text(broken.set.error()).find("dependency blob too short"), std::string::npos);
  EXPECT_TRUE(broken.events.ends.empty());
}

// Builds a change with just the fields these tests look at. The node numbers differ per side so
// that a test can see which side was used, and the path goes on the `to` side alone.
stream::NodeChange change(stream::NodeChangeAction action, std::uint32_t from, std::uint32_t to,
                          std::string_view name = "") {
  stream::NodeChange out;
  out.action = action;
  out.from.mapping.node = from;
  out.to.mapping.node = to;
  out.to.mapping.path = paths::path_from_str(name);
  return out;
}

TEST(NarrowChanges, KeepsResolvedNodesAndDeletionsByTheirOldSide) {
  using stream::NodeChangeAction;
  std::vector<stream::NodeChange> changes = {change(NodeChangeAction::Keep, 1, 1), change(NodeChangeAction::Add, 0, 2),
                                             change(NodeChangeAction::Delete, 3, 9),
                                             change(NodeChangeAction::Delete, 7, 1)};
  // With the set {1, 3}: Keep 1 stays; Add 2 goes; the deletion of 3 stays though its new side
  // says 9; the deletion of 7 goes though its new side says 1. Judging deletions by their new side
  // would swap the last two. The order of the survivors is kept.
  keep_resolved_changes(changes, {1, 3});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].to.mapping.node, 1u);
  EXPECT_EQ(changes[1].from.mapping.node, 3u);
}

TEST(NarrowChanges, ReverseAndInvert) {
  using stream::NodeChangeAction;
  // Empty, single, even and odd lengths. In an odd list the middle element has no partner to swap
  // with, but its sides and action must still be inverted.
  for (std::size_t n : {0u, 1u, 4u, 5u}) {
    std::vector<stream::NodeChange> changes;
    for (std::uint32_t i = 0; i < n; ++i) {
      changes.push_back(change(i % 2 ? NodeChangeAction::Add : NodeChangeAction::Delete, 100 + i, 200 + i));
    }
    reverse_and_invert_changes(changes);
    ASSERT_EQ(changes.size(), n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Position i must hold the inverse of the element that stood here. For n = 5 and i = 0 that
      // is element 4, a Delete from 104 to 204, which becomes an Add from 204 to 104.
      const std::uint32_t was = static_cast<std::uint32_t>(n) - 1 - i;
      EXPECT_EQ(changes[i].from.mapping.node, 200 + was);
      EXPECT_EQ(changes[i].to.mapping.node, 100 + was);
      EXPECT_EQ(changes[i].action, was % 2 ? NodeChangeAction::Delete : NodeChangeAction::Add);
    }
  }
}

TEST(TargetChanges, NarrowedToTheDependencySet) {
  Graph g;
  const auto a = g.file("a"), b = g.file("b");
  g.file("c");
  g.depends(a, {{b, {"x"}}});
  auto current_address = run(state::serialize_state(g.state));
  ASSERT_TRUE(current_address);
  auto current = run(state::read_state_data(*g.copy.context, *current_address));
  ASSERT_TRUE(current);
  // The target changes all three files' contents.
  auto target = run(state::read_state_data(*g.copy.context, *current_address));
  ASSERT_TRUE(target);
  for (const char* name : {"a", "b", "c"}) {
    auto id = run(state::lookup_node(**target, 0, paths::path_from_str(name)));
    ASSERT_TRUE(id);
    base::Address address;
    // The new hash differs from the one each file started with, whose bytes are all 1, so all
    // three count as changed.
    address.hash.bytes.fill(0xEE);
    ASSERT_TRUE(run(state::update_node_content(**target, *id, 7, address)));
  }
  // In place before the calls, so that it can catch the message they log.
  testing::LogRecords logs;
  // A request without root files means no narrowing, and all three changes come back.
  auto all = run(target_changes(g.copy.context, *current, *target, {}));
  ASSERT_TRUE(all) << trace_text(all.error());
  EXPECT_EQ(all->size(), 3u);
  // The set for root a with tag "x" is a and b. The change to c is therefore dropped, which is the
  // "2 of 3" in the log message.
  auto narrowed = run(target_changes(g.copy.context, *current, *target, {{"a"}, {"x"}, false, 0}));
  ASSERT_TRUE(narrowed) << trace_text(narrowed.error());
  ASSERT_EQ(narrowed->size(), 2u);
  EXPECT_EQ((*narrowed)[0].to.mapping.path.text(), "a");
  EXPECT_EQ((*narrowed)[1].to.mapping.path.text(), "b");
  EXPECT_TRUE(logs.contains("Dependency filter: 2 of 3 changes in inclusion set"));

  // An unknown root fails the call; it does not yield an empty list of changes, which would read
  // as nothing to do.
  auto missing = run(target_changes(g.copy.context, *current, *target, {{"zzz"}, {}, false, 0}));
  ASSERT_FALSE(missing);
  EXPECT_NE(trace_text(missing.error()).find("Failed to resolve dependency set"), std::string::npos);
}

}  // namespace
}  // namespace kestrine::revision::dependency
