/*
 * Marks paths of a test working tree dirty and checks the node flags, counters and stored states
 * that come out. The first tests call mark_dirty_paths_in_state through DirtyTree, which changes
 * one loaded state in place; the later ones run apply_dirty_paths, first with MemoryRecords
 * catching what is stored and finally against a repository on disk. Expected flags are sums of
 * bits: 0x0001 for a file, 0x0008 for dirty, and 0x0020, 0x0040 or 0x0080 for modified, added or
 * deleted.
 */
#include <errno.h>

#include <gtest/gtest.h>

#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/write_token.h"
#include "tests/kestrine/revision/stage/stage_fixture.h"

namespace kestrine::revision::dirty {
namespace {

using stage::testing::ok;
using stage::testing::P;
using stage::testing::WorkingTree;

// The one state handle is passed as both state arguments, so marks land in the tree they are
// compared with, and a later flags or lookup_node call sees them without a reload.
struct DirtyTree : WorkingTree {
  // Shared by every mark call on this tree, so the expected counts are running totals and not
  // per-call figures.
  std::shared_ptr<DirtyCounts> counts = std::make_shared<DirtyCounts>();
  DirtyResult<base::Hash> mark(std::vector<std::string> texts,
                               std::shared_ptr<const std::vector<std::string>> layers = nullptr) {
    std::vector<paths::RepoPath> list;
    for (const auto& t : texts) list.push_back(P(t));
    return run_coro(mark_dirty_paths_in_state(list, context, state, state, layers, calls, counts));
  }
  std::uint16_t flags(const std::string& path) { return node_at(path).flags; }
};

// The change belongs to the file alone: 0x0029 is 0x0001 + 0x0008 + 0x0020, while d/e and d get
// only the dirty bit that leads a walk down to it. Neither folder adds to the modified count.
TEST(Dirty, ModifiedFileAndItsAncestors) {
  DirtyTree tree;
  tree.commit_file("d/e/f.txt", "x");
  tree.write("d/e/f.txt", "changed");
  ASSERT_TRUE(tree.mark({"d/e/f.txt"}));
  EXPECT_EQ(tree.flags("d/e/f.txt"), 0x0029);
  EXPECT_EQ(tree.flags("d/e"), 0x0008);
  EXPECT_EQ(tree.flags("d"), 0x0008);
  EXPECT_EQ(tree.counts->modified.load(), 1u);
}

TEST(Dirty, NewFileCreatesItsFoldersThenRevertsWhenGone) {
  DirtyTree tree;
  tree.commit_file("keep.txt", "k");
  tree.write("a/b/c.txt", "new");
  // None of a, a/b or c.txt has a node yet, so the mark has to create the folder nodes before it
  // can link the file.
  auto first = tree.mark({"a/b/c.txt"});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(tree.flags("a"), 0x0008);
  EXPECT_EQ(tree.flags("a/b"), 0x0008);
  // 0x0001 + 0x0008 + 0x0040. The folders made on the way are only dirty, not added, which is why
  // the added count is 1 and not 3.
  EXPECT_EQ(tree.flags("a/b/c.txt"), 0x0049);
  EXPECT_EQ(tree.counts->added.load(), 1u);
  // Marked again while it is a pending add: nothing changes.
  ASSERT_TRUE(tree.mark({"a/b/c.txt"}));
  EXPECT_EQ(tree.counts->added.load(), 1u);
  std::filesystem::remove(tree.work / "a/b/c.txt");
  ASSERT_TRUE(tree.mark({"a/b/c.txt"}));
  // A pending add has nothing committed behind it, so once its file is gone the node is taken out
  // of the tree instead of being flagged deleted.
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("a/b/c.txt"))));
  EXPECT_EQ(tree.flags("a/b") & 0x0008, 0);
  EXPECT_EQ(tree.counts->deleted.load(), 1u);
}

TEST(Dirty, DeletedFolderMarksItsSubtreeOnce) {
  DirtyTree tree;
  tree.commit_file("gone/one.txt", "1", false);
  tree.commit_file("gone/two.txt", "2", false);
  ASSERT_TRUE(tree.mark({"gone"}));
  // The folder node is counted along with its two files: 1 + 2 = 3.
  EXPECT_EQ(tree.counts->deleted.load(), 3u);
  EXPECT_EQ(tree.flags("gone/one.txt") & 0x0088, 0x0088);
  ASSERT_TRUE(tree.mark({"gone"}));
  // Nodes that already carry the delete mark are not counted a second time, so the total stays at
  // 3 instead of reaching 6.
  EXPECT_EQ(tree.counts->deleted.load(), 3u);
}

TEST(Dirty, LayerPathsAreLeftToTheLayerPass) {
  DirtyTree tree;
  tree.write("layer/x.txt", "x");
  auto layers = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"layer"});
  auto address = tree.mark({"layer/x.txt"}, layers);
  ASSERT_TRUE(address);
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("layer"))));
  EXPECT_EQ(*address, tree.state->state_address());  // nothing marked: nothing stored
}

// A path whose metadata cannot be read is an error, never a deletion.
TEST(Dirty, UnreadableMetadataFailsInsteadOfDeleting) {
  DirtyTree tree;
  tree.commit_file("a.txt", "x");
  // The error is keyed by the full path on disk. EACCES says that the file could not be examined,
  // not that it is absent, so it must not be handled like a missing file.
  tree.calls->metadata_errors[tree.work / "a.txt"] = EACCES;
  EXPECT_FALSE(tree.mark({"a.txt"}));
  EXPECT_EQ(tree.flags("a.txt") & 0x0080, 0);
}

// A folder whose children cannot be read is an error on the way to a new
// file: no second folder node of the same name is made.
TEST(Dirty, AFolderLookUpFailureIsReturnedInsteadOfMakingADuplicate) {
  DirtyTree tree;
  tree.commit_file("a/b/old.txt", "o");
  const std::uint32_t a = tree.id_at("a");
  const std::uint32_t b = tree.id_at("a/b");
  // b names another parent: walking a's children fails.
  auto item = ok(run_coro(tree.state->load_node_block(node::node_block_index(b))));
  {
    // The guard's scope ends before mark is called, which has to read this same node block.
    node::NodeBlockWriteGuard guard(*item->entry);
    // a still names b as its child, but b no longer names a as its parent. The mismatch makes the
    // walk fail before it can tell whether x exists.
    node::node_slot_mut(guard, node::node_slot_index(b)).parent = 12345;
  }
  tree.write("a/x/new.txt", "new");
  auto marked = tree.mark({"a/x/new.txt"});
  ASSERT_FALSE(marked);
  // NodeNotFound would mean that x is simply absent, which is the case where a folder is created.
  // This failure has to stay distinguishable from it.
  EXPECT_FALSE(marked.error().holds<error_set::NodeNotFound>()) << marked.error().debug();
  // A new child is linked at the front of the chain, so a folder made by mistake would have
  // replaced b as the child of a.
  EXPECT_EQ(ok(run_coro(state::get_node(*tree.state, a))).child, b) << "nothing linked below a";
  EXPECT_EQ(tree.counts->added.load(), 0u);
}

// A listing entry of a marked folder that cannot be read fails the mark; it
// is never taken for a file gone from disk.
TEST(Dirty, UnreadableListingEntryFailsInsteadOfDeleting) {
  DirtyTree tree;
  tree.commit_file("d/a.txt", "a");
  tree.commit_file("d/b.txt", "b");
  tree.write("d/a.txt", "changed");
  tree.calls->failing_entries.insert("b.txt");
  auto marked = tree.mark({"d"});
  ASSERT_FALSE(marked);
  EXPECT_NE(marked.error().debug().find("Failed to read directory entry"), std::string::npos) << marked.error().debug();
  // b.txt is still on disk. Had the failed entry just been skipped, b.txt would be absent from the
  // listing and look deleted.
  EXPECT_EQ(tree.flags("d/b.txt") & 0x0080, 0);
  EXPECT_EQ(tree.counts->deleted.load(), 0u);
}

TEST(Dirty, StoredWithTheStagedHeader) {
  DirtyTree tree;
  tree.commit_file("a.txt", "x");
  const base::Hash base_address = ok(run_coro(state::serialize_state(tree.state)));
  // Reading the state back ties it to a stored address, so the marks are written as a new state on
  // top of base_address.
  tree.state = ok(run_coro(state::read_state_data(*tree.context, base_address)));
  tree.write("a.txt", "changed");
  auto address = tree.mark({"a.txt"});
  ASSERT_TRUE(address) << address.error().debug();
  EXPECT_NE(*address, base_address);
  auto reread = ok(run_coro(state::read_state_data(*tree.context, *address)));
  EXPECT_EQ(reread->header().parent, base_address);
  EXPECT_EQ(reread->header().revision, 0u);
}

// The anchors and the layer configuration, in memory.
struct MemoryRecords : DirtyRecords {
  state::RevisionStateHandle current;
  std::optional<base::Hash> staged_anchor;
  std::vector<DirtyLayer> layers;
  LayerStates layer_states;
  std::vector<base::Hash> layer_stores;
  boost::asio::awaitable<DirtyResult<std::pair<state::RevisionStateHandle, state::RevisionStateHandle>>> read_states()
      override {
    // The null second handle stands for no staged state, so marking starts from current.
    co_return std::pair<state::RevisionStateHandle, state::RevisionStateHandle>{current, nullptr};
  }
  boost::asio::awaitable<DirtyResult<void>> store_staged_anchor(const base::Hash& address) override {
    staged_anchor = address;
    co_return DirtyResult<void>{};
  }
  boost::asio::awaitable<DirtyResult<std::vector<DirtyLayer>>> list_layers() override { co_return layers; }
  boost::asio::awaitable<DirtyResult<LayerStates>> load_layer_states(const DirtyLayer&) override {
    co_return layer_states;
  }
  boost::asio::awaitable<DirtyResult<void>> store_layer_staged_state(const DirtyLayer&, const base::Hash& a) override {
    layer_stores.push_back(a);
    co_return DirtyResult<void>{};
  }
};

TEST(Dirty, ApplyMarksTheRepositoryAndItsLayers) {
  DirtyTree tree;
  tree.commit_file("main.txt", "m");
  tree.write("main.txt", "changed");
  const base::Hash current = ok(run_coro(state::serialize_state(tree.state)));
  // A layer shown at "lay", from the root of another repository.
  auto layer_context = tree.repo->root_context(WorkingTree::id_of(2));
  auto layer_state = ok(run_coro(state::read_state_data(*layer_context, base::Hash{})));
  node::Node file;
  file.flags = node::flags::File;
  file.name_hash = fsutil::folded_name_hash("inner.txt");
  ok(run_coro(state::add_child_node(*layer_state, 0, "inner.txt", file)));
  const base::Hash layer_current = ok(run_coro(state::serialize_state(layer_state)));
  // On disk the file sits under "lay"; in the layer's own tree it is inner.txt directly under the
  // root.
  tree.write("lay/inner.txt", "edited");

  MemoryRecords records;
  records.current = ok(run_coro(state::read_state_data(*tree.context, current)));
  records.layers.push_back(DirtyLayer{"lay", "", WorkingTree::id_of(2), layer_current, layer_current});
  records.layer_states = LayerStates{layer_context, layer_state, layer_state};
  // One list holds paths of both trees. main.txt is marked in the repository's state and
  // lay/inner.txt in the layer's; the address returned is that of the repository.
  auto address = run_coro(apply_dirty_paths({P("main.txt"), P("lay/inner.txt")}, tree.context, records, tree.calls));
  ASSERT_TRUE(address) << address.error().debug();
  EXPECT_NE(*address, current);
  ASSERT_TRUE(records.staged_anchor);
  EXPECT_EQ(*records.staged_anchor, *address);
  ASSERT_EQ(records.layer_stores.size(), 1u);
  auto staged_layer = ok(run_coro(state::read_state_data(*layer_context, records.layer_stores[0])));
  auto inner = ok(run_coro(state::lookup_node(*staged_layer, 0, P("inner.txt"))));
  EXPECT_EQ(ok(run_coro(state::get_node(*staged_layer, inner))).flags, 0x0029);
  // The repository's own state has no node for the layer's path.
  auto staged_main = ok(run_coro(state::read_state_data(*tree.context, *address)));
  EXPECT_FALSE(run_coro(state::lookup_node(*staged_main, 0, P("lay"))));
}

TEST(Dirty, ApplyWithNothingToMarkStoresNothing) {
  DirtyTree tree;
  tree.commit_file("same.txt", "s");
  const base::Hash current = ok(run_coro(state::serialize_state(tree.state)));
  MemoryRecords records;
  records.current = ok(run_coro(state::read_state_data(*tree.context, current)));
  auto address = run_coro(apply_dirty_paths({}, tree.context, records, tree.calls));
  ASSERT_TRUE(address);
  // The address of the state that was read is handed back and the anchor stays unset, so an empty
  // call creates no staged state.
  EXPECT_EQ(*address, current);
  EXPECT_FALSE(records.staged_anchor);
}


// A repository created on disk that shows another repository's tree at "lib"
// through its layer file: the marks of paths below "lib" land in the layer's
// staged state (recorded in the layer file), the others in the repository's
// own staged state (recorded under its staged anchor).
TEST(Dirty, LocalRepositoryMarksItsLayerThroughTheLayerFile) {
  // Declared first so that it is destroyed last, after the contexts that use files below it.
  storage::testing::TempFolder folder;
  const std::filesystem::path root = folder.path() / "m";
  local_repository::CreateLocalRepository request;
  request.path = root;
  request.id = base::new_time_ordered_id();
  request.default_branch = keys::name_hash_id("main");
  request.write_token = run_coro(repository::lock_write_token(repository::acquire_write_token(root))).value();
  request.in_memory = false;
  auto created = run_coro(local_repository::create_local_repository(request));
  ASSERT_TRUE(created) << created.error().display();
  std::shared_ptr<repository::RepositoryContext> context = *created;

  // The layer repository's tree: inner.txt and gone.txt.
  const base::AddressContext layer_id = base::new_time_ordered_id();
  auto opened = run_coro(context->repository()->context(layer_id));
  ASSERT_TRUE(opened);
  std::shared_ptr<repository::RepositoryContext> layer_context = *opened;
  auto layer_state = ok(run_coro(state::read_state_data(*layer_context, base::Hash{})));
  for (const char* name : {"inner.txt", "gone.txt"}) {
    node::Node file;
    file.flags = node::flags::File;
    file.name_hash = fsutil::folded_name_hash(name);
    ok(run_coro(state::add_child_node(*layer_state, 0, name, file)));
  }
  const base::Hash layer_current = ok(run_coro(state::serialize_state(layer_state)));
  config::Layer entry;
  entry.target_path = "lib";
  entry.repository = layer_id.bytes;
  // staged is left at its default, so the layer starts without a staged state.
  entry.current = layer_current.bytes;
  config::LayerConfig layers;
  layers.layers.push_back(entry);
  // The file has to be written before apply_dirty_paths runs, because the working copy's records
  // learn of the layer from it.
  ASSERT_TRUE(run_coro(layer::save_layer_file(layers, root / ".kestrine" / "layer.toml")));

  // The working copy: inner.txt edited, new.txt added, gone.txt deleted, top.txt added to the repository itself.
  std::filesystem::create_directories(root / "lib");
  storage::testing::write_bytes(root / "lib" / "inner.txt", "edited");
  storage::testing::write_bytes(root / "lib" / "new.txt", "new");
  storage::testing::write_bytes(root / "top.txt", "top");

  auto records = working_copy_records(context);
  auto address = run_coro(
      apply_dirty_paths({P("lib/inner.txt"), P("lib/new.txt"), P("lib/gone.txt"), P("top.txt")}, context, *records));
  ASSERT_TRUE(address) << address.error().debug();

  // The layer's staged state, as the layer file now names it.
  auto saved = run_coro(layer::load_layer_config(*context));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->layers.size(), 1u);
  EXPECT_EQ(saved->layers[0].current, layer_current.bytes);
  base::Hash staged_layer_address;
  staged_layer_address.bytes = saved->layers[0].staged;
  ASSERT_NE(staged_layer_address, layer_current);
  auto staged_layer = ok(run_coro(state::read_state_data(*layer_context, staged_layer_address)));
  auto flags_in_layer = [&](const char* name) {
    const std::uint32_t id = ok(run_coro(state::lookup_node(*staged_layer, 0, P(name))));
    return ok(run_coro(state::get_node(*staged_layer, id))).flags;
  };
  EXPECT_EQ(flags_in_layer("inner.txt"), 0x0029);
  EXPECT_EQ(flags_in_layer("new.txt"), 0x0049);
  // gone.txt was never written under lib, so its committed node is marked: 0x0001 + 0x0008 +
  // 0x0080.
  EXPECT_EQ(flags_in_layer("gone.txt"), 0x0089);
  // The layer's tree in the store it was read from is unchanged.
  auto layer_again = ok(run_coro(state::read_state_data(*layer_context, layer_current)));
  EXPECT_FALSE(run_coro(state::lookup_node(*layer_again, 0, P("new.txt"))));

  // The repository's own staged state: top.txt, and nothing of the layer.
  auto anchored = run_coro(anchor::load_staged_anchor(*context));
  ASSERT_TRUE(anchored);
  ASSERT_TRUE(*anchored);
  EXPECT_EQ(**anchored, *address);
  auto staged_main = ok(run_coro(state::read_state_data(*context, *address)));
  const std::uint32_t top = ok(run_coro(state::lookup_node(*staged_main, 0, P("top.txt"))));
  EXPECT_EQ(ok(run_coro(state::get_node(*staged_main, top))).flags, 0x0049);
  // A node here would put the layer's changes in the wrong tree.
  EXPECT_FALSE(run_coro(state::lookup_node(*staged_main, 0, P("lib"))));
}

}  // namespace
}  // namespace kestrine::revision::dirty
