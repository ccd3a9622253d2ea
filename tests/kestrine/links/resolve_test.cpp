// Walking paths across nested links (depth, cycles, the last component, a
// missing component), finding the link at a path, registry payloads and the
// one-pin rule, source path overlap, re-pinning and carrying staged changes
// of nested repositories up to the root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/revision/links/resolve.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

std::string message_of(const LibraryErrorKind& error) { return error.debug(); }

template <class T>
LibraryErrorKind failed(LinkResult<T> result) {
  if (result) throw std::runtime_error("expected a failure");
  return std::move(result.error());
}

class ResolveTest : public ::testing::Test {
 protected:
  state::RevisionStateHandle a_state() { return read_state(*world.a, world.a_state); }
  // Starts at A's root, node 0, with an empty outer path and the same handle for both state
  // arguments. Hop counts and outer paths in the tests are therefore counted from A.
  LinkResult<LinkWalk> walk(state::RevisionStateHandle from, std::string_view path) {
    return run_coro(check_link_nesting(world.a, from, from, 0, "", P(path), world.b_branch));
  }

  // gtest constructs a new fixture object for each test, so states that one test builds or changes
  // are not seen through this member by the next.
  LinkWorld world;
};

// A chain of `links` repositories below the root: each holds "d/next", a link
// into the next one's "d"; the last holds "d/f.txt". The root holds "next".
state::RevisionStateHandle chain_root(LinkWorld& world, std::size_t links) {
  base::Hash pinned;
  std::uint32_t source = 0;
  base::AddressContext pinned_id;
  // Runs from the deepest repository up, because a link needs the hash of the state it pins, known
  // only once that state is stored. With links = 2, level 2 stores "d/f.txt", level 1 stores
  // "d/next" pinning it, and the root then links level 1. The unsigned counter stops at 0 without
  // wrapping, and links = 0 skips the loop.
  for (std::size_t level = links; level >= 1; --level) {
    // Each level gets its own id, 0x10 + level, so no repository repeats and the chain can fail
    // only on depth, not as a cycle.
    ContextHandle repository = linked_context(world.a, id_of(static_cast<std::uint8_t>(0x10 + level)));
    auto s = empty_state(*repository);
    const std::uint32_t d = add_dir(*s, 0, "d");
    if (level == links) {
      add_file(*repository, *s, d, "f.txt", "deep");
    } else {
      // Here pinned, pinned_id and source still describe the level below; they must not be
      // overwritten until this link is made.
      add_link(*s, d, "next", pinned_id, pinned, source);
    }
    pinned = store_state(s);
    pinned_id = repository->id();
    // The link shows "d" and not the repository's root, which is why "d" never appears in
    // chain_path.
    source = d;
  }
  auto root = empty_state(*world.a);
  // Without links there is nothing to pin, so the file goes straight into the root, where
  // chain_path(0) = "f.txt" looks for it.
  if (links == 0) {
    add_file(*world.a, *root, 0, "f.txt", "deep");
  } else {
    add_link(*root, 0, "next", pinned_id, pinned, source);
  }
  return read_state(*world.a, store_state(root));
}

// One "next/" per link to cross: chain_path(2) is "next/next/f.txt".
std::string chain_path(std::size_t links) {
  std::string path;
  for (std::size_t i = 0; i < links; ++i) path += "next/";
  return path + "f.txt";
}

TEST_F(ResolveTest, AWalkCrossesUpToEightLinksAndRefusesTheNinth) {
  struct Case {
    std::size_t links;
    bool resolves;
  };
  // Covers both ends of the limit: no link at all, one, the last depth allowed (8) and the first
  // refused (9).
  for (const Case c : {Case{0, true}, Case{1, true}, Case{8, true}, Case{9, false}}) {
    auto root = chain_root(world, c.links);
    auto result = walk(root, chain_path(c.links));
    if (!c.resolves) {
      EXPECT_NE(message_of(failed(std::move(result))).find("Maximum link nesting depth exceeded"), std::string::npos)
          << c.links;
      continue;
    }
    ASSERT_TRUE(result) << c.links << ": " << message_of(result.error());
    EXPECT_EQ(result->hops.size(), c.links);
    // Once the last link is crossed only the part below it is left, whatever the depth.
    EXPECT_EQ(result->inner_path, "f.txt");
    // The walk ends in the deepest repository, 0x18 for eight links; with none crossed it is still
    // in A.
    const auto expected_repository = c.links == 0 ? world.a->id() : id_of(static_cast<std::uint8_t>(0x10 + c.links));
    EXPECT_EQ(result->repository->id(), expected_repository) << c.links;
    std::string outer;
    // The outer path names the last crossed link as seen from the root, with no trailing slash:
    // two links give "next/next", none gives an empty string.
    for (std::size_t i = 0; i < c.links; ++i) outer += (i == 0 ? "" : "/") + std::string("next");
    EXPECT_EQ(result->outer_path, outer);
  }
}

TEST_F(ResolveTest, AWalkThroughTheFixtureRecordsEachHopAndItsPins) {
  // "libs/core" leads from A into B and "vendor" from B into C, which leaves "more/m.txt" to be
  // looked up in C.
  auto result = walk(a_state(), "libs/core/vendor/more/m.txt");
  ASSERT_TRUE(result) << message_of(result.error());
  ASSERT_EQ(result->hops.size(), 2u);
  EXPECT_EQ(result->hops[0].link, world.b->id());
  EXPECT_EQ(result->hops[0].node, world.a_core);
  EXPECT_EQ(result->hops[0].signature, world.b_state);
  EXPECT_EQ(result->hops[0].branch, world.b_branch);
  EXPECT_EQ(result->hops[1].link, world.c->id());
  // A hop's node is numbered in the state that holds the link, so this one belongs to B while
  // hops[0].node belongs to A.
  EXPECT_EQ(result->hops[1].node, world.b_vendor);
  EXPECT_EQ(result->hops[1].branch, world.c_branch);
  EXPECT_EQ(result->repository->id(), world.c->id());
  EXPECT_EQ(result->outer_path, "libs/core/vendor");
  EXPECT_EQ(result->inner_path, "more/m.txt");
  // The rest of the path is relative to the folder the link shows, C's "lib", and not to C's root.
  EXPECT_EQ(result->start_node, world.c_lib);
}

TEST_F(ResolveTest, TheLastComponentIsNotEnteredAndAMissingOneEndsTheWalk) {
  struct Case {
    std::string_view path;
    std::size_t hops;
    std::string_view inner;
  };
  // A link in last place stays in inner_path, so the caller gets the link node itself and not its
  // target. A missing component is no error here: "libs/core/nope/deeper/x" succeeds with one hop
  // and keeps "nope/deeper/x" whole, so whoever uses the walk must still look the rest up.
  for (const Case c : {Case{"libs/core", 0, "libs/core"}, Case{"libs/core/vendor", 1, "vendor"},
                       Case{"libs/core/nope/deeper/x", 1, "nope/deeper/x"}, Case{"nothing/here", 0, "nothing/here"}}) {
    auto result = walk(a_state(), c.path);
    ASSERT_TRUE(result) << c.path << ": " << message_of(result.error());
    EXPECT_EQ(result->hops.size(), c.hops) << c.path;
    EXPECT_EQ(result->inner_path, c.inner) << c.path;
  }
}

// B holding a link back into B, or into the root, is refused before the
// second link's registry entry is looked at (none is made for it).
TEST_F(ResolveTest, ARepositoryMetTwiceOnAWalkIsACycle) {
  // B is the repository the walk stands in when it meets the link, A the one it started from. The
  // start counts as crossed although no hop led into it.
  for (const base::AddressContext back : {world.b->id(), world.a->id()}) {
    auto bs = empty_state(*world.b);
    const std::uint32_t src = add_dir(*bs, 0, "src");
    const std::uint32_t core = add_dir(*bs, src, "core");
    node::Node link;
    link.flags = node::flags::Link;
    link.name_hash = storage::folded_name_hash("again");
    link.address.context = back;
    ok(run_coro(state::add_child_node(*bs, core, "again", link)));
    const base::Hash b = store_state(bs);
    auto as = empty_state(*world.a);
    const std::uint32_t libs = add_dir(*as, 0, "libs");
    add_link(*as, libs, "core", world.b->id(), b, core);
    auto root = read_state(*world.a, store_state(as));
    // The path goes on past "again" because a link in last place would not be entered, and the
    // cycle would not be met.
    auto error = failed(walk(root, "libs/core/again/x.txt"));
    EXPECT_NE(message_of(error).find("Cyclic link nesting detected"), std::string::npos) << message_of(error);
  }
}

TEST_F(ResolveTest, FindingTheLinkAtAPathTellsWhyAPathIsNoLink) {
  auto root = a_state();
  // Unlike the walk, this does resolve a link in last place: the walk stops in the holding
  // repository, and the link found there gives the linked one.
  auto found = run_coro(find_link_at_path(world.a, root, P("libs/core")));
  ASSERT_TRUE(found) << message_of(found.error());
  EXPECT_EQ(found->holding->id(), world.a->id());
  EXPECT_EQ(found->linked->id(), world.b->id());
  EXPECT_EQ(found->node, world.a_core);
  EXPECT_EQ(found->entry.signature, world.b_state);

  auto nested = run_coro(find_link_at_path(world.a, root, P("libs/core/vendor")));
  ASSERT_TRUE(nested) << message_of(nested.error());
  // For a nested link the holder is B, so the node id is only meaningful in B's state, not in the
  // root's.
  EXPECT_EQ(nested->holding->id(), world.b->id());
  EXPECT_EQ(nested->linked->id(), world.c->id());
  EXPECT_EQ(nested->node, world.b_vendor);

  struct Case {
    std::string_view path;
    bool (*kind)(const LibraryErrorKind&);
  };
  // A node that exists but is no link gives NotALink, also when it lies beyond a link, as x.txt
  // does in B. A path that names no node, or is empty, gives InvalidPath.
  for (const Case c : {Case{"libs", [](const LibraryErrorKind& e) { return e.holds<error_set::NotALink>(); }},
                       Case{"libs/core/x.txt", [](const LibraryErrorKind& e) { return e.holds<error_set::NotALink>(); }},
                       Case{"nope", [](const LibraryErrorKind& e) { return e.holds<error_set::InvalidPath>(); }},
                       Case{"", [](const LibraryErrorKind& e) { return e.holds<error_set::InvalidPath>(); }}}) {
    auto error = failed(run_coro(find_link_at_path(world.a, root, P(c.path))));
    EXPECT_TRUE(c.kind(error)) << c.path << ": " << message_of(error);
  }
}

// A registry entry naming a file node (or a link node of another repository)
// is no entry of that link.
TEST_F(ResolveTest, ARegistryEntryNamingANodeThatIsNoSuchLinkIsNotFound) {
  auto as = empty_state(*world.a);
  const std::uint32_t file = add_file(*world.a, *as, 0, "plain.txt", "p");
  const std::uint32_t libs = add_dir(*as, 0, "libs");
  const std::uint32_t other = add_link(*as, libs, "other", world.c->id(), world.c_state, world.c_lib);
  // Both entries claim to be links to B, but one node is a plain file and the other a link to C.
  for (const std::uint32_t node : {file, other}) {
    state::LinkEntry entry;
    entry.id = world.b->id();
    entry.signature = world.b_state;
    entry.local_node = node;
    ok(run_coro(state::upsert_link_entry(*as, entry)));
  }
  // Reading the stored state back gives a handle that starts unmodified, which the last check of
  // this test relies on.
  auto root = read_state(*world.a, store_state(as));
  const node::Node file_before = ok(run_coro(state::get_node(*root, file)));
  // An equal source path would be accepted for a real link to B, so this failure comes from the
  // entry's node and not from the overlap rule.
  auto overlap = failed(run_coro(check_source_path_overlap(root, world.b, P("src/core"), 0x7777)));
  EXPECT_TRUE(overlap.holds<error_set::LinkNotFound>()) << message_of(overlap);
  for (const std::uint32_t node : {file, other}) {
    auto pin = failed(run_coro(set_link_pin(*root, node, world.b->id(), world.b_state, world.b_branch)));
    EXPECT_TRUE(pin.holds<error_set::LinkNotFound>()) << message_of(pin);
  }
  // Nothing was written to either node.
  EXPECT_EQ(ok(run_coro(state::get_node(*root, other))).address.hash, world.c_state);
  EXPECT_EQ(ok(run_coro(state::get_node(*root, file))), file_before);
  EXPECT_FALSE(root->is_modified());
}

// A pinned state whose source node is its own parent, or whose names are no
// safe path components: the source path is refused, the walk up ends.
TEST_F(ResolveTest, ASourcePathIsBuiltOnlyFromSafeNamesAndAFiniteParentChain) {
  struct Case {
    std::string name;
    bool own_parent;
    bool (*kind)(const LibraryErrorKind&);
  };
  // Each case breaks one thing: the first keeps a good name and loops the parent, the others keep
  // the parent and use a bad name.
  for (const Case& c :
       {Case{"core", true, [](const LibraryErrorKind& e) { return e.holds<error_set::InvalidNodeHierarchy>(); }},
        Case{"tab\tname", false, [](const LibraryErrorKind& e) { return e.holds<error_set::InvalidPath>(); }},
        Case{".", false, [](const LibraryErrorKind& e) { return e.holds<error_set::InvalidPath>(); }}}) {
    auto b = empty_state(*world.b);
    const std::uint32_t src = add_dir(*b, 0, "src");
    const std::uint32_t core = add_dir(*b, src, "core");
    {
      // The inner scope ends the write guard before store_state below has to read the same block.
      auto block = ok(run_coro(b->load_block_names(node::node_block_index(core))));
      node::NodeBlockWriteGuard guard(*block->entry);
      node::Node& slot = node::node_slot_mut(guard, node::node_slot_index(core));
      if (c.own_parent) slot.parent = core;
      // The name's bytes are appended to the block's name buffer and the slot is pointed at them;
      // the old bytes stay in place, so offsets of other nodes remain valid.
      const std::size_t offset = guard.names().as_slice().size();
      guard.names().extend_from_slice({reinterpret_cast<const std::uint8_t*>(c.name.data()), c.name.size()});
      slot.name_offset = static_cast<std::uint32_t>(offset);
      slot.name_length = static_cast<std::uint32_t>(c.name.size());
      if (!guard.set_modified()) b->record_dirty_node_block(block, node::node_block_index(core));
      b->mark_modified();
    }
    // This link node belongs to no state. Its address and child are enough to find the pinned
    // state of B and the source node in it.
    node::Node link;
    link.flags = node::flags::Link;
    link.child = core;
    link.address.hash = store_state(b);
    link.address.context = world.b->id();
    auto error = failed(run_coro(resolve_link_source_path(world.b, link)));
    EXPECT_TRUE(c.kind(error)) << c.name << ": " << message_of(error);
    // The added context does not hide the cause: the specific error kind is still found by holds.
    EXPECT_NE(message_of(error).find("Failed resolving link node"), std::string::npos) << message_of(error);
  }
}

TEST(LinkRegistry, StoredPayloadsHoldWholeEntriesOnly) {
  // An entry takes 76 bytes and a trailing remainder is dropped: 151 bytes are one entry and 75
  // left over, 152 are two.
  for (const auto& [size, entries] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {75, 0}, {76, 1}, {151, 1}, {152, 2}}) {
    std::vector<std::uint8_t> payload(size, 0x5A);
    EXPECT_EQ(decode_link_registry(payload).size(), entries) << size;
  }
}

TEST(LinkRegistry, OneRepositoryHasOnePin) {
  auto entry = [](std::uint8_t link, std::uint8_t signature, std::uint32_t node) {
    state::LinkEntry e;
    e.id = id_of(link);
    e.signature.bytes.fill(signature);
    e.local_node = node;
    // A nonzero value, so that the check at the end can show that adding an entry clears the
    // field.
    e.reserved = 7;
    return e;
  };
  std::vector<state::LinkEntry> registry;
  ASSERT_TRUE(add_registry_entry(registry, entry(1, 0xA, 5)));
  ASSERT_TRUE(add_registry_entry(registry, entry(1, 0xA, 5)));  // equal: nothing changes
  ASSERT_TRUE(add_registry_entry(registry, entry(1, 0xA, 9)));  // a second mount of the same pin
  ASSERT_TRUE(add_registry_entry(registry, entry(2, 0xB, 5)));
  // Node 11 is new, but repository 1 is already pinned at 0xA, and the pin is compared across all
  // mounts of a repository.
  auto divergent = add_registry_entry(registry, entry(1, 0xC, 11));
  ASSERT_FALSE(divergent);
  EXPECT_NE(message_of(divergent.error()).find("Link divergence"), std::string::npos);
  // The nodes are 5 and 9 for repository 1 and 5 for repository 2; neither the repeated entry nor
  // the refused one was added.
  ASSERT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry[1].local_node, 9u);
  for (const auto& e : registry) EXPECT_EQ(e.reserved, 0u);
}

TEST(SourcePathOverlap, OnlyAStrictOverlapCounts) {
  struct Case {
    std::string_view a, b;
    bool overlap;
  };
  // Equal paths do not overlap, and case is ignored. An empty path is the root and lies above
  // everything but itself. Whole components are compared, so "src/co" is not above "src/core"
  // although it is a prefix of the text.
  for (const Case c : {Case{"src/core", "src/core", false}, Case{"src/core", "SRC/Core", false},
                       Case{"src", "src/core", true}, Case{"src/core/x", "src/core", true}, Case{"", "src", true},
                       Case{"", "", false}, Case{"src/co", "src/core", false}, Case{"src/core", "src/core2", false}}) {
    EXPECT_EQ(source_paths_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
  }
}

TEST_F(ResolveTest, APlacedLinkMayNotShowASourcePathAboveOrBelowAnother) {
  auto root = a_state();
  const std::uint32_t placed = 0x7777;  // the link being placed, not yet in the state
  ok(run_coro(check_source_path_overlap(root, world.b, P("src/core"), placed)));
  ok(run_coro(check_source_path_overlap(root, world.b, P("docs"), placed)));
  // "src" lies above the mounted "src/core" and is refused for another node below; passing the
  // link's own id leaves it out of the comparison.
  ok(run_coro(check_source_path_overlap(root, world.b, P("src"), world.a_core)));  // itself
  struct Case {
    std::string_view candidate;
    std::string_view message;
  };
  // The messages are matched as parts of the full text. An empty candidate is shown as "/".
  for (const Case c : {Case{"src", "source path src overlaps the link already mounted at libs/core from source path src/core"},
                       Case{"src/core/deeper", "source path src/core/deeper overlaps the link already mounted at libs/core"},
                       Case{"", "source path / overlaps the link already mounted at libs/core"}}) {
    auto error = failed(run_coro(check_source_path_overlap(root, world.b, P(c.candidate), placed)));
    EXPECT_TRUE(error.holds<error_set::InvalidArguments>()) << message_of(error);
    EXPECT_NE(message_of(error).find(c.message), std::string::npos) << message_of(error);
  }
}

TEST_F(ResolveTest, ReplacingAPinWritesTheNodeAndItsEntryTogether) {
  auto root = a_state();
  const base::AddressContext branch = id_of(0x42);
  // c_state serves only as a hash that differs from the present pin.
  ok(run_coro(set_link_pin(*root, world.a_core, world.b->id(), world.c_state, branch)));
  auto stored = read_state(*world.a, store_state(root));
  EXPECT_EQ(ok(run_coro(state::get_node(*stored, world.a_core))).address.hash, world.c_state);
  auto entry = ok(run_coro(state::find_link_entry(*stored, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, world.c_state);
  EXPECT_EQ(entry->branch, branch);
  // The existing entry was replaced, not joined by a second one for the same link.
  EXPECT_EQ(ok(run_coro(stored->link_list(false))).size(), 1u);
}

// An edit two links deep: C's nested state is written first, B's link to it
// re-pinned, then B written and A's link re-pinned to that.
TEST_F(ResolveTest, StagedChangesTwoLinksDeepArePinnedDeepestFirst) {
  auto staged = a_state();
  auto current = a_state();
  auto b_walked = read_state(*world.b, world.b_state);
  auto c_walked = read_state(*world.c, world.c_state);
  add_file(*world.c, *c_walked, world.c_lib, "new.txt", "new");
  // Each item gives the walked state, its repository, the holding repository, the link's node
  // there and whether the state was changed. B is marked unchanged yet must be written again,
  // since C's new hash goes into it. The items stand outermost first, so the order of writing is
  // not taken from the list.
  std::vector<StagedLinkItem> items{{b_walked, world.b->id(), world.a->id(), world.a_core, false},
                                    {c_walked, world.c->id(), world.b->id(), world.b_vendor, true}};
  ok(run_coro(update_staged_links(world.a, staged, current, items)));

  const base::Hash a_pin = ok(run_coro(state::get_node(*staged, world.a_core))).address.hash;
  ASSERT_NE(a_pin, world.b_state);
  auto b_new = read_state(*world.b, a_pin);
  // The new state follows the one that was walked, so the history of B continues from the old pin.
  EXPECT_EQ(b_new->header().parent, world.b_state);
  const base::Hash b_pin = ok(run_coro(state::get_node(*b_new, world.b_vendor))).address.hash;
  ASSERT_NE(b_pin, world.c_state);
  auto c_new = read_state(*world.c, b_pin);
  EXPECT_EQ(c_new->header().parent, world.c_state);
  EXPECT_TRUE(node::is_real_node(node_at(*c_new, "lib/new.txt")));
  auto b_entry = ok(run_coro(state::find_link_entry(*b_new, world.c->id(), world.b_vendor)));
  ASSERT_TRUE(b_entry);
  EXPECT_EQ(b_entry->signature, b_pin);
  // Re-pinning changes the signature and keeps the branch the link was registered with.
  EXPECT_EQ(b_entry->branch, world.c_branch);
  auto a_entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), world.a_core)));
  ASSERT_TRUE(a_entry);
  EXPECT_EQ(a_entry->signature, a_pin);
}

TEST_F(ResolveTest, StagedLinksWithoutAChangeOrWithAHolderLoopAreNotPinned) {
  auto staged = a_state();
  auto b_walked = read_state(*world.b, world.b_state);
  auto c_walked = read_state(*world.c, world.c_state);
  // No item is marked as changed, so there is nothing to carry up and the root keeps its pin.
  ok(run_coro(update_staged_links(world.a, staged, staged, {{b_walked, world.b->id(), world.a->id(), world.a_core, false}})));
  EXPECT_FALSE(staged->is_modified());
  // C held by B and B held by C: the chain never reaches the root.
  std::vector<StagedLinkItem> loop{{b_walked, world.b->id(), world.c->id(), world.a_core, false},
                                   {c_walked, world.c->id(), world.b->id(), world.b_vendor, true}};
  auto error = failed(run_coro(update_staged_links(world.a, staged, staged, loop)));
  EXPECT_NE(message_of(error).find("Cyclic link nesting detected"), std::string::npos) << message_of(error);
  // The loop is found before anything is written to the root.
  EXPECT_FALSE(staged->is_modified());
}

}  // namespace
}  // namespace kestrine::revision::links::testing
