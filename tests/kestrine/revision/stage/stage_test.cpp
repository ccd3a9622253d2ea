#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/kestrine/revision/stage/stage_fixture.h"

namespace kestrine::revision::stage {
namespace {

using testing::ok;
using testing::P;
using testing::WorkingTree;

std::uint64_t file_count(const StageCounters& c, FileAction a) { return c.file_count[static_cast<int>(a)].load(); }
std::uint64_t dir_count(const StageCounters& c, FileAction a) { return c.directory_count[static_cast<int>(a)].load(); }

TEST(Stage, NewTreeIsStagedAsAdded) {
  WorkingTree tree;
  tree.write("a.txt", "alpha");
  tree.write("d/b.txt", "beta");
  tree.write("d/e/c.txt", "gamma");
  auto request = tree.request("");
  auto counters = request.counters;
  auto result = run_coro(stage_path(std::move(request)));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->node, 0u);
  EXPECT_EQ(file_count(*counters, FileAction::Add), 3u);
  EXPECT_EQ(dir_count(*counters, FileAction::Add), 2u);
  // A new file: file, staged add, dirty add.
  EXPECT_EQ(tree.node_at("a.txt").flags, 0x0059);
  EXPECT_EQ(tree.node_at("d/e/c.txt").size, 5u);
  EXPECT_EQ(tree.node_at("d").flags & 0x0050, 0x0050);
  // The dot directory is never staged.
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P(".kestrine"))));
}

TEST(Stage, ChangesAgainstACommittedTree) {
  WorkingTree tree;
  tree.commit_file("same.txt", "unchanged");
  tree.commit_file("edit.txt", "before");
  tree.commit_file("d/gone.txt", "bye", /*on_disk=*/false);
  tree.commit_file("d/keep.txt", "stays");
  tree.write("edit.txt", "after, longer");
  tree.write("new.txt", "new");
  auto request = tree.request("");
  auto counters = request.counters;
  auto result = run_coro(stage_path(std::move(request)));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(file_count(*counters, FileAction::Add), 1u);
  EXPECT_EQ(file_count(*counters, FileAction::Delete), 1u);
  EXPECT_EQ(file_count(*counters, FileAction::Keep), 1u);
  EXPECT_EQ(tree.node_at("same.txt").flags, node::flags::File);  // untouched
  EXPECT_EQ(tree.node_at("edit.txt").size, std::string("after, longer").size());
  EXPECT_EQ(tree.node_at("edit.txt").flags & 0x0030, 0x0030);
  EXPECT_EQ(tree.node_at("d/gone.txt").flags & 0x0090, 0x0090);
  EXPECT_EQ(counters->files_visited.load(), 5u);
}

TEST(Stage, RequestedPathsStageTheirNodesDeletionsAndDots) {
  WorkingTree tree;
  tree.commit_file("a/b", "x");
  tree.commit_file("old.txt", "old", false);
  // a/./b is staged as a/b.
  auto dotted = run_coro(stage_path(tree.request("a/./b", StageOptions{.no_children = true})));
  ASSERT_TRUE(dotted) << dotted.error().debug();
  EXPECT_EQ(dotted->node, tree.id_at("a/b"));
  auto deleted = run_coro(stage_path(tree.request("old.txt")));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->node, 0u);
  EXPECT_EQ(tree.node_at("old.txt").flags & 0x0090, 0x0090);
  auto missing = run_coro(stage_path(tree.request("never/there")));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug().find("Invalid path never/there"), std::string::npos);
  auto dot = run_coro(stage_path(tree.request(".kestrine")));
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->node, node::NO_NODE);
}

TEST(Stage, DiskSpellingIsFoundForARequestedPath) {
  WorkingTree tree;
  tree.write("Docs/README.md", "read me");
  auto result = run_coro(stage_path(tree.request("docs/Readme.md")));
  ASSERT_TRUE(result) << result.error().debug();
  auto name = ok(run_coro(state::node_name_by_id(*tree.state, result->node)));
  EXPECT_EQ(name, "README.md");
}

TEST(Stage, NestedRepositoryIsRefused) {
  WorkingTree tree;
  std::filesystem::create_directories(tree.work / "inner" / ".kestrine");
  tree.write("inner/f.txt", "x");
  auto result = run_coro(stage_path(tree.request("inner/f.txt")));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find("path is a nested repository"), std::string::npos);
  // Directory staging passes it over.
  auto root = run_coro(stage_path(tree.request("")));
  ASSERT_TRUE(root) << root.error().debug();
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("inner"))));
}

// What the repository's rules exclude is never staged: not a new file, not a
// folder's content, not the deletion of a tracked file, not a requested path.
TEST(Stage, ExcludedPathsAreNotStaged) {
  WorkingTree tree;
  tree.commit_file("kept.txt", "kept");
  tree.commit_file("gone.txt", "gone", /*on_disk=*/false);
  tree.write("skip.txt", "skipped");
  tree.write("build/out.o", "object");
  tree.write("new.txt", "new");
  tree.context->excluded = {"gone.txt", "skip.txt", "build"};
  auto request = tree.request("");
  auto counters = request.counters;
  auto root = run_coro(stage_path(std::move(request)));
  ASSERT_TRUE(root) << root.error().debug();
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("skip.txt"))));
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("build"))));
  EXPECT_EQ(tree.node_at("gone.txt").flags & 0x0090, 0);  // not staged deleted
  EXPECT_EQ(tree.node_at("new.txt").flags & 0x0050, 0x0050);
  EXPECT_EQ(file_count(*counters, FileAction::Add), 1u);
  EXPECT_EQ(file_count(*counters, FileAction::Delete), 0u);
  // Asked for by name, below an excluded folder too.
  for (const char* path : {"skip.txt", "build/out.o", "gone.txt"}) {
    SCOPED_TRACE(path);
    auto asked = run_coro(stage_path(tree.request(path)));
    ASSERT_TRUE(asked) << asked.error().debug();
    EXPECT_EQ(asked->node, node::NO_NODE);
  }
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("build/out.o"))));
  EXPECT_EQ(tree.node_at("gone.txt").flags & 0x0090, 0);
}

// A file whose metadata or listing entry cannot be read is an error, never a
// deletion.
TEST(Stage, UnreadableFilesFailInsteadOfBeingStagedAsDeleted) {
  WorkingTree tree;
  tree.commit_file("a.txt", "content");
  tree.calls->metadata_errors[tree.work / "a.txt"] = EIO;
  auto direct = run_coro(stage_path(tree.request("a.txt")));
  ASSERT_FALSE(direct);
  tree.calls->metadata_errors.clear();
  tree.calls->failing_entries.insert("a.txt");
  auto listed = run_coro(stage_path(tree.request("")));
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().debug().find("Unusable directory entry"), std::string::npos);
  EXPECT_EQ(tree.node_at("a.txt").flags & 0x0080, 0);
}

// A comparison that cannot settle the content fails the stage: counting the
// file unchanged would leave an edit uncommitted. Both the folder's staging
// and the file's own.
TEST(Stage, UnsettledComparisonFailsTheStage) {
  for (const char* requested : {"", "a.txt"}) {
    SCOPED_TRACE(requested);
    WorkingTree tree;
    tree.commit_file("a.txt", "12345");
    tree.write("a.txt", "54321");  // same size: only the content can tell
    tree.calls->unreadable_files.insert(tree.work / "a.txt");
    auto result = run_coro(stage_path(tree.request(requested)));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("Failed to determine if file is modified"), std::string::npos)
        << result.error().debug();
    EXPECT_EQ(tree.node_at("a.txt").flags & 0x0030, 0);
  }
}

class CaseVariants : public ::testing::TestWithParam<CaseChange> {};

TEST_P(CaseVariants, TwoSpellingsFailBeforeAnyRename) {
  WorkingTree tree;
  tree.write("A.txt", "upper");
  tree.write("a.txt", "lower");
  auto result = run_coro(stage_path(tree.request("", StageOptions{.case_change = GetParam()})));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find(std::string(CASE_MISMATCH_TEXT)), std::string::npos);
  EXPECT_EQ(storage::testing::read_bytes(tree.work / "A.txt"), "upper");
  EXPECT_EQ(storage::testing::read_bytes(tree.work / "a.txt"), "lower");
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("a.txt"))));
}

TEST_P(CaseVariants, NodeSpelledOtherwiseThanTheFile) {
  WorkingTree tree;
  tree.commit_file("foo", "same", /*on_disk=*/false);
  tree.write("Foo", "same");
  auto request = tree.request("", StageOptions{.case_change = GetParam()});
  auto result = run_coro(stage_path(std::move(request)));
  switch (GetParam()) {
    case CaseChange::Error:
      ASSERT_FALSE(result);
      break;
    case CaseChange::Keep:
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_TRUE(std::filesystem::exists(tree.work / "foo"));
      EXPECT_FALSE(std::filesystem::exists(tree.work / "Foo"));
      EXPECT_EQ(ok(run_coro(state::node_name_by_id(*tree.state, tree.id_at("foo")))), "foo");
      break;
    case CaseChange::Rename:
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_TRUE(std::filesystem::exists(tree.work / "Foo"));
      EXPECT_EQ(ok(run_coro(state::node_name_by_id(*tree.state, tree.id_at("foo")))), "Foo");
      EXPECT_EQ(tree.node_at("Foo").flags & 0x0110, 0x0110);
      break;
  }
}

// A requested path spelled otherwise than its node, while the node's own
// spelling is on disk too: a rename of one onto the other would replace the
// other file, so every mode refuses before touching either.
TEST_P(CaseVariants, RequestedSpellingBesideTheNodesFailsBeforeAnyRename) {
  WorkingTree tree;
  tree.commit_file("foo", "node's own");
  tree.write("Foo", "the other");
  auto result = run_coro(stage_path(tree.request("Foo", StageOptions{.case_change = GetParam()})));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find(std::string(CASE_MISMATCH_TEXT)), std::string::npos) << result.error().debug();
  EXPECT_EQ(storage::testing::read_bytes(tree.work / "foo"), "node's own");
  EXPECT_EQ(storage::testing::read_bytes(tree.work / "Foo"), "the other");
  EXPECT_EQ(ok(run_coro(state::node_name_by_id(*tree.state, tree.id_at("foo")))), "foo");
  EXPECT_EQ(tree.node_at("foo").flags & 0x0110, 0);
}

INSTANTIATE_TEST_SUITE_P(AllModes, CaseVariants,
                         ::testing::Values(CaseChange::Error, CaseChange::Keep, CaseChange::Rename));

TEST(Stage, FifoIsNeitherStagedNorOpened) {
  WorkingTree tree;
  tree.commit_file("was_file", "x", false);
  ASSERT_EQ(::mkfifo((tree.work / "was_file").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tree.work / "pipe").c_str(), 0600), 0);
  auto result = run_coro(stage_path(tree.request("")));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("pipe"))));
  EXPECT_EQ(tree.node_at("was_file").flags & 0x0090, 0x0090);
}

TEST(Stage, MarkNodeDeletedCountsAndMergeFlags) {
  WorkingTree tree;
  tree.commit_file("d/f.txt", "x", false);
  auto counters = std::make_shared<StageCounters>();
  ok(run_coro(mark_node_deleted(tree.context, tree.state, P("d"), tree.id_at("d"), 0, counters, nullptr)));
  EXPECT_EQ(dir_count(*counters, FileAction::Delete), 1u);
  EXPECT_EQ(file_count(*counters, FileAction::Delete), 1u);
  EXPECT_EQ(counters->files_visited.load(), 1u);
  EXPECT_EQ(tree.node_at("d/f.txt").flags, 0x0099);
  // Again: already staged as deleted, nothing more.
  ok(run_coro(mark_node_deleted(tree.context, tree.state, P("d"), tree.id_at("d"), 0, counters, nullptr)));
  EXPECT_EQ(file_count(*counters, FileAction::Delete), 1u);

  WorkingTree merged;
  merged.commit_file("m.txt", "x", false);
  ok(run_coro(mark_node_deleted(merged.context, merged.state, P("m.txt"), merged.id_at("m.txt"), 0x0410,
                                std::make_shared<StageCounters>(), nullptr)));
  EXPECT_EQ(merged.node_at("m.txt").flags, 0x0491);
  EXPECT_EQ(stage_count_report(StageCounters{}), StageCountReport{});
}

TEST(Stage, ChildrenIndexTakesEachChildOnce) {
  ChildrenIndex index = build_children_index({{5, 100}, {6, 100}, {7, 50}});
  EXPECT_EQ(take_indexed_child(index, 100), 5u);
  EXPECT_EQ(take_indexed_child(index, 100), 6u);
  EXPECT_EQ(take_indexed_child(index, 100), std::nullopt);
  EXPECT_EQ(peek_indexed_child(index, 100), 5u);
  EXPECT_EQ(take_indexed_child(index, 1), std::nullopt);
  EXPECT_EQ(index.ids, (std::vector<std::uint32_t>{node::NO_NODE, node::NO_NODE, 7}));
}

TEST(Stage, PathFromNodeReplacesAnotherKind) {
  WorkingTree tree;
  tree.folder("x");
  tree.folder("x/y");
  auto counters = std::make_shared<StageCounters>();
  node::Node directory;
  directory.flags = node::flags::StagedMerge;
  auto kept = ok(run_coro(stage_path_from_node(directory, P("x/y"), tree.context, tree.state, counters, nullptr, 0)));
  EXPECT_EQ(kept.node, tree.id_at("x/y"));
  EXPECT_EQ(tree.node_at("x/y").flags & 0x0410, 0x0410);
  EXPECT_EQ(dir_count(*counters, FileAction::Keep), 1u);
  node::Node file;
  file.flags = node::flags::File;
  file.size = 3;
  auto replaced = ok(run_coro(stage_path_from_node(file, P("x/y"), tree.context, tree.state, counters, nullptr, 0)));
  EXPECT_NE(replaced.node, kept.node);
  EXPECT_EQ(file_count(*counters, FileAction::Add), 1u);
  EXPECT_EQ(tree.node_at("x/y").size, 3u);
  auto orphan = run_coro(stage_path_from_node(file, P("no/such/parent"), tree.context, tree.state, counters, nullptr, 0));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().debug().find("Invalid path no/such"), std::string::npos);
}

}  // namespace
}  // namespace kestrine::revision::stage
