#include <errno.h>

#include <gtest/gtest.h>

#include "kestrine/revision/dirty/dirty.h"
#include "tests/kestrine/revision/stage/stage_fixture.h"

namespace kestrine::revision::dirty {
namespace {

using stage::testing::ok;
using stage::testing::P;
using stage::testing::WorkingTree;

struct DirtyTree : WorkingTree {
  std::shared_ptr<DirtyCounts> counts = std::make_shared<DirtyCounts>();
  DirtyResult<base::Hash> mark(std::vector<std::string> texts,
                               std::shared_ptr<const std::vector<std::string>> layers = nullptr) {
    std::vector<paths::RepoPath> list;
    for (const auto& t : texts) list.push_back(P(t));
    return run_coro(mark_dirty_paths_in_state(list, context, state, state, layers, calls, counts));
  }
  std::uint16_t flags(const std::string& path) { return node_at(path).flags; }
};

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
  auto first = tree.mark({"a/b/c.txt"});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(tree.flags("a"), 0x0008);
  EXPECT_EQ(tree.flags("a/b"), 0x0008);
  EXPECT_EQ(tree.flags("a/b/c.txt"), 0x0049);
  EXPECT_EQ(tree.counts->added.load(), 1u);
  // Marked again while it is a pending add: nothing changes.
  ASSERT_TRUE(tree.mark({"a/b/c.txt"}));
  EXPECT_EQ(tree.counts->added.load(), 1u);
  std::filesystem::remove(tree.work / "a/b/c.txt");
  ASSERT_TRUE(tree.mark({"a/b/c.txt"}));
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("a/b/c.txt"))));
  EXPECT_EQ(tree.flags("a/b") & 0x0008, 0);
  EXPECT_EQ(tree.counts->deleted.load(), 1u);
}

TEST(Dirty, DeletedFolderMarksItsSubtreeOnce) {
  DirtyTree tree;
  tree.commit_file("gone/one.txt", "1", false);
  tree.commit_file("gone/two.txt", "2", false);
  ASSERT_TRUE(tree.mark({"gone"}));
  EXPECT_EQ(tree.counts->deleted.load(), 3u);
  EXPECT_EQ(tree.flags("gone/one.txt") & 0x0088, 0x0088);
  ASSERT_TRUE(tree.mark({"gone"}));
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
  tree.calls->metadata_errors[tree.work / "a.txt"] = EACCES;
  EXPECT_FALSE(tree.mark({"a.txt"}));
  EXPECT_EQ(tree.flags("a.txt") & 0x0080, 0);
}

TEST(Dirty, StoredWithTheStagedHeader) {
  DirtyTree tree;
  tree.commit_file("a.txt", "x");
  const base::Hash base_address = ok(run_coro(state::serialize_state(tree.state)));
  tree.state = ok(run_coro(state::read_state_data(*tree.context, base_address)));
  tree.write("a.txt", "changed");
  auto address = tree.mark({"a.txt"});
  ASSERT_TRUE(address) << address.error().debug();
  EXPECT_NE(*address, base_address);
  auto reread = ok(run_coro(state::read_state_data(*tree.context, *address)));
  EXPECT_EQ(reread->header().parent, base_address);
  EXPECT_EQ(reread->header().revision, 0u);
}

}  // namespace
}  // namespace kestrine::revision::dirty
