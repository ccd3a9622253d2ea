#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "tests/kestrine/revision/stage/stage_fixture.h"
#include "tests/kestrine/revision/warning_records.h"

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
  EXPECT_EQ(missing.error().kind_name(), "InvalidPath") << missing.error().debug();
  EXPECT_NE(missing.error().display().find("never/there"), std::string::npos) << missing.error().display();
  auto dot = run_coro(stage_path(tree.request(".kestrine")));
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->node, node::NO_NODE);
}

// A requested path that is on no disk: a deletion where the state holds it;
// else, below a folder of the path that stands on disk as a file, the
// caller's path is wrong (InvalidPath, naming the path and the file); else
// it names nothing at all. Every path of up to three names over a small tree
// (a committed file, a folder with a file, an untracked file, a committed
// folder the disk now holds as a file, a committed file gone from the disk),
// with what each must give from a model of the disk and the state.
TEST(Stage, APathBelowAFileIsTheCallersWrongPath) {
  WorkingTree tree;
  tree.commit_file("f", "committed");
  tree.commit_file("d/g", "in a folder");
  tree.write("n", "untracked");
  tree.commit_file("r/s", "its folder became a file", false);
  tree.write("r", "a file where the folder was");
  tree.commit_file("gone", "deleted from the disk", false);
  const std::map<std::string, bool> disk = {{"f", false}, {"d", true}, {"d/g", false}, {"n", false}, {"r", false}};
  const std::set<std::string> in_state = {"f", "d", "d/g", "r", "r/s", "gone"};
  const std::vector<std::string> names = {"f", "d", "g", "n", "r", "s", "gone"};
  std::vector<std::string> paths(names);
  for (std::size_t depth = 1, begin = 0; depth < 3; ++depth) {
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const std::string& name : names) paths.push_back(paths[i] + "/" + name);
    }
    begin = end;
  }
  // The state as committed, before any path below is staged, for the stage from a node.
  const base::Hash committed = ok(run_coro(state::serialize_state(tree.state)));
  std::map<std::string, int> outcomes;
  for (const std::string& path : paths) {
    // The model: the topmost folder of the path the disk holds as a file.
    std::optional<std::string> file_above;
    bool on_disk = true;
    for (std::size_t at = 0; on_disk;) {
      const std::size_t slash = path.find('/', at);
      const std::string prefix = path.substr(0, slash);
      const auto held = disk.find(prefix);
      on_disk = held != disk.end();
      if (slash == std::string::npos) break;
      if (on_disk && !held->second) {
        file_above = prefix;
        on_disk = false;
      }
      at = slash + 1;
    }
    if (on_disk) continue;  // staged from the disk: another test's matter
    SCOPED_TRACE(path);
    auto staged = run_coro(stage_path(tree.request(path)));
    if (in_state.count(path) != 0) {
      ++outcomes["deletion staged"];
      ASSERT_TRUE(staged) << staged.error().debug();
      EXPECT_EQ(staged->node, 0u);
      EXPECT_EQ(tree.node_at(path).flags & 0x0090, 0x0090);
    } else if (file_above) {
      ++outcomes["below a file"];
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().kind_name(), "InvalidPath") << staged.error().debug();
      EXPECT_EQ(staged.error().display(), "invalid path: " + path + " (below " + *file_above + ", which is a file)");
    } else {
      ++outcomes["nothing there"];
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().kind_name(), "InvalidPath") << staged.error().debug();
      EXPECT_EQ(staged.error().display(),
                "invalid path: " + path + " (neither in the working tree nor in the revision)");
    }
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%-16s %d paths\n", outcome.c_str(), count);
  EXPECT_EQ(outcomes.size(), 3u) << "every outcome is met";

  // The stage of a file from a node (as a merge stages what it decided) at
  // every path, each over the committed state afresh: below a folder of the
  // state it is staged; below a file of the state, or below a folder the
  // state does not hold, the caller's path is wrong (InvalidPath, naming the
  // path and why), the state left as it was.
  const std::set<std::string> state_folders = {"d", "r"};
  node::Node file;
  file.flags = node::flags::File | node::flags::StagedAdd;
  file.size = 4;
  std::map<std::string, int> from_node;
  for (const std::string& path : paths) {
    SCOPED_TRACE("from a node: " + path);
    const std::string parent(paths::parent_text_or_empty(path));
    std::optional<std::string> want;  // the error's text; none: staged
    if (!parent.empty() && in_state.count(parent) != 0 && state_folders.count(parent) == 0) {
      want = "invalid path: " + path + " (below " + parent + ", which is a file)";
    } else if (!parent.empty() && state_folders.count(parent) == 0) {
      want = "invalid path: " + path + " (its folder " + parent + " is not in the revision)";
    }
    auto fresh = ok(run_coro(state::read_state_data(*tree.context, committed)));
    auto staged = run_coro(stage_path_from_node(file, P(path), tree.context, fresh,
                                                std::make_shared<StageCounters>(), nullptr, 0));
    if (!want) {
      ++from_node["staged"];
      EXPECT_TRUE(staged) << staged.error().debug();
      continue;
    }
    ++from_node[want->find("which is a file") != std::string::npos ? "below a file" : "no such folder"];
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind_name(), "InvalidPath") << staged.error().debug();
    EXPECT_EQ(staged.error().display(), *want);
    EXPECT_FALSE(fresh->is_modified());
  }
  for (const auto& [outcome, count] : from_node) std::printf("from a node: %-16s %d paths\n", outcome.c_str(), count);
  EXPECT_EQ(from_node.size(), 3u) << "every outcome is met";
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

// Only a folder holding a ".kestrine" folder is a nested repository: one
// whose ".kestrine" is a file, or a link to a folder, is staged as any folder.
TEST(Stage, OnlyARealDotFolderMakesANestedRepository) {
  // Over the test's seam and over the system's own calls, which look it up
  // without a hand-off.
  for (const bool own_calls : {false, true}) {
    SCOPED_TRACE(own_calls ? "the system's calls" : "the seam");
    WorkingTree tree;
    if (own_calls) tree.provider = fs::FilesystemProvider::make_os(tree.work);
    std::filesystem::create_directories(tree.work / "inner" / ".kestrine");
    tree.write("inner/f.txt", "x");
    tree.write("plain/.kestrine", "a file");
    tree.write("plain/f.txt", "y");
    std::filesystem::create_directories(tree.work / "elsewhere");
    std::filesystem::create_directories(tree.work / "linked");
    std::filesystem::create_directory_symlink(tree.work / "elsewhere", tree.work / "linked" / ".kestrine");
    tree.write("linked/f.txt", "z");
    auto root = run_coro(stage_path(tree.request("")));
    ASSERT_TRUE(root) << root.error().debug();
    EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("inner"))));
    EXPECT_TRUE(run_coro(state::lookup_node(*tree.state, 0, P("plain/f.txt"))));
    EXPECT_TRUE(run_coro(state::lookup_node(*tree.state, 0, P("linked/f.txt"))));
  }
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

// Two spellings of one name on disk cannot both be kept: one is staged and
// the other left out with a warning naming both, and neither is renamed. The
// spelling kept is the node's when the folder has one, else the first in byte
// order; the rest of the folder is staged all the same.
TEST_P(CaseVariants, TwoSpellingsKeepOneAndLeaveTheOtherOut) {
  struct Case {
    const char* name;
    std::vector<std::string> on_disk;
    const char* committed;  // the spelling of the node, none: no node
    const char* kept;
  };
  const Case cases[] = {
      {"no node", {"a.txt", "A.txt"}, nullptr, "A.txt"},
      {"the node's spelling", {"A.txt", "a.txt"}, "a.txt", "a.txt"},
      {"three spellings", {"a.TXT", "a.txt", "A.txt"}, "a.TXT", "a.TXT"},
  };
  auto& warnings = revision::testing::WarningRecords::installed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkingTree tree;
    if (c.committed) tree.commit_file(c.committed, "committed", /*on_disk=*/false);
    for (const std::string& name : c.on_disk) tree.write(name, "content of " + name);
    tree.write("other.txt", "staged as well");
    (void)warnings.take();
    auto result = run_coro(stage_path(tree.request("", StageOptions{.case_change = GetParam()})));
    ASSERT_TRUE(result) << result.error().debug();
    const std::vector<std::string> texts = warnings.take();
    for (const std::string& name : c.on_disk) {
      EXPECT_EQ(storage::testing::read_bytes(tree.work / name), "content of " + name) << name;
      if (name == c.kept) continue;
      const std::string expected = name + " is left out: its name differs only in letter case from " + c.kept;
      EXPECT_EQ(std::count(texts.begin(), texts.end(), expected), 1) << name;
    }
    EXPECT_EQ(texts.size(), c.on_disk.size() - 1);
    EXPECT_EQ(ok(run_coro(state::node_name_by_id(*tree.state, tree.id_at(c.kept)))), c.kept);
    EXPECT_EQ(tree.node_at(c.kept).size, std::string("content of ").size() + std::string(c.kept).size());
    EXPECT_NE(tree.node_at("other.txt").flags & node::flags::Staged, 0);
    auto children = ok(run_coro(state::list_child_name_hashes(tree.state, tree.context, 0)));
    EXPECT_EQ(children.size(), 2u);
  }
}

// A name a revision cannot keep (not text, a backslash, a control byte) is
// left out with a warning naming it, and the rest of the tree is staged; a
// node that already has such a name stays as it is, never staged as deleted.
TEST(Stage, NamesARevisionCannotKeepAreLeftOutAndTheRestIsStaged) {
  struct Case {
    std::string name;
    std::string shown;
    std::string reason;
    bool storable;  // an older state could hold the name
  };
  const Case cases[] = {
      {"bad\xff.blend", "bad\\xff.blend", "not UTF-8 text", true},
      {"back\\slash.txt", "back\\x5cslash.txt", "a backslash", false},
      {"line\nbreak.txt", "line\\x0abreak.txt", "a control character", true},
      {"bell\x07", "bell\\x07", "a control character", true},
  };
  auto& warnings = revision::testing::WarningRecords::installed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    for (bool committed : {false, true}) {
      if (committed && !c.storable) continue;
      WorkingTree tree;
      std::uint32_t kept = 0;
      if (committed) {
        // An older state may hold the name: it keeps its node.
        kept = tree.commit_file("d/" + c.name, "as committed", /*on_disk=*/false);
      }
      tree.write("d/" + c.name, "odd");
      tree.write("d/fine.txt", "fine");
      tree.write("top.txt", "top");
      (void)warnings.take();
      auto request = tree.request("");
      auto counters = request.counters;
      auto result = run_coro(stage_path(std::move(request)));
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(warnings.take_holding({"d/" + c.shown + " is left out", c.reason}).size(), 1u);
      EXPECT_NE(tree.node_at("d/fine.txt").flags & node::flags::Staged, 0);
      EXPECT_NE(tree.node_at("top.txt").flags & node::flags::Staged, 0);
      EXPECT_EQ(file_count(*counters, FileAction::Add), 2u);
      EXPECT_EQ(file_count(*counters, FileAction::Delete), 0u);
      if (committed) {
        const node::Node node = ok(run_coro(state::get_node(*tree.state, kept)));
        EXPECT_EQ(node.flags, node::flags::File) << "neither staged nor marked";
      }
    }
  }
}

// A change of the execute bit alone is a change to stage: the node takes the
// file's bit, and a file that keeps its bit is left unstaged.
TEST(Stage, TheExecuteBitIsStagedEvenWhenTheContentIsTheSame) {
  struct Case {
    bool committed;
    bool on_disk;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "committed " << c.committed << ", on disk " << c.on_disk);
    WorkingTree tree;
    tree.commit_file("tool.sh", "#!/bin/sh", /*on_disk=*/true, c.committed ? 1 : 0);
    std::filesystem::permissions(tree.work / "tool.sh", std::filesystem::perms::owner_exec,
                                 c.on_disk ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
    tree.write("new.sh", "new");
    std::filesystem::permissions(tree.work / "new.sh", std::filesystem::perms::owner_exec,
                                 c.on_disk ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
    auto result = run_coro(stage_path(tree.request("")));
    ASSERT_TRUE(result) << result.error().debug();
    const node::Node node = tree.node_at("tool.sh");
    EXPECT_EQ(node.mode & 1, c.on_disk ? 1 : 0);
    EXPECT_EQ((node.flags & node::flags::Staged) != 0, c.committed != c.on_disk);
    EXPECT_EQ(tree.node_at("new.sh").mode & 1, c.on_disk ? 1 : 0);
  }
}

TEST_P(CaseVariants, NodeSpelledOtherwiseThanTheFile) {
  WorkingTree tree;
  tree.commit_file("foo", "same", /*on_disk=*/false);
  tree.write("Foo", "same");
  auto request = tree.request("", StageOptions{.case_change = GetParam()});
  auto result = run_coro(stage_path(std::move(request)));
  switch (GetParam()) {
    case CaseChange::Keep:
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_TRUE(std::filesystem::exists(tree.work / "foo"));
      EXPECT_FALSE(std::filesystem::exists(tree.work / "Foo"));
      EXPECT_EQ(ok(run_coro(state::node_name_by_id(*tree.state, tree.id_at("foo")))), "foo");
      break;
    case CaseChange::Error:  // names tell case apart here: the file was renamed, and that is staged
    case CaseChange::Rename:
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_TRUE(std::filesystem::exists(tree.work / "Foo"));
      EXPECT_FALSE(std::filesystem::exists(tree.work / "foo"));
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

// Nothing under a temporary-looking name is staged, and none of it is removed by its name: a
// temporary a stopped write left is its operation's take-back's (by the identity it noted),
// anything else there is the user's; the merge side files stay too.
TEST(Stage, StrayTemporaryFilesAreLeftAndNeverStaged) {
  WorkingTree tree;
  tree.write("a.txt", "alpha");
  tree.write("a.txt.~kestrinetemp", "half a restore");
  tree.write("d/scene.blend-0123456789abcdef.~kestrinetemp", "half a write");
  tree.write("d/kept.~kestrinetemp/inner.txt", "a folder of that name");
  tree.write("a.txt~base", "merge side file");
  auto result = run_coro(stage_path(tree.request("")));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(storage::testing::read_bytes(tree.work / "a.txt.~kestrinetemp"), "half a restore");
  EXPECT_EQ(storage::testing::read_bytes(tree.work / "d/scene.blend-0123456789abcdef.~kestrinetemp"), "half a write");
  EXPECT_TRUE(std::filesystem::exists(tree.work / "d/kept.~kestrinetemp/inner.txt"));
  EXPECT_TRUE(std::filesystem::exists(tree.work / "a.txt~base"));
  for (const char* name : {"a.txt.~kestrinetemp", "d/scene.blend-0123456789abcdef.~kestrinetemp", "d/kept.~kestrinetemp",
                           "a.txt~base"}) {
    EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P(name)))) << name;
  }
  EXPECT_EQ(tree.node_at("a.txt").size, 5u);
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
  EXPECT_EQ(orphan.error().kind_name(), "InvalidPath") << orphan.error().debug();
  EXPECT_EQ(orphan.error().display(), "invalid path: no/such/parent (its folder no/such is not in the revision)");
}


// Every node of a state below the root, in chain order folder by folder:
// its id, name, flags, mode, size and content hash (no recursion).
std::vector<std::string> dump_state(state::RevisionState& st) {
  std::vector<std::string> out;
  std::vector<std::pair<std::uint32_t, std::string>> folders{{0u, std::string()}};
  while (!folders.empty()) {
    auto [folder, prefix] = folders.back();
    folders.pop_back();
    for (std::uint32_t id : ok(run_coro(state::list_child_ids(st, folder)))) {
      const node::Node n = ok(run_coro(state::get_node(st, id)));
      const std::string name = ok(run_coro(state::node_name_by_id(st, id)));
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      out.push_back(fmt::format("{} {} f{:x} m{} s{} {}", id, path, n.flags, n.mode, n.size, base::fmt_hash(n.address.hash)));
      if ((n.flags & (node::flags::File | node::flags::Link)) == 0) folders.emplace_back(id, path);
    }
  }
  return out;
}

// The stager and stage_path_from_node, given the same records for the same
// paths over the same random trees, leave the same states and answer the
// same: runs of files in one folder (updated, added, of another kind, with a
// name that differs only in letter case), folders, links, paths whose folder
// is missing or is a file, with the runs interleaved across folders.
TEST(FolderStager, StagesAsStagePathFromNodeOnRandomTrees) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    WorkingTree one;
    WorkingTree other;
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::string> folders{""};
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
      const std::string& above = folders[pick(folders.size())];
      folders.push_back(above.empty() ? "d" + std::to_string(i) : above + "/d" + std::to_string(i));
    }
    for (int i = 0; i < 60; ++i) {
      const std::string& folder = folders[pick(folders.size())];
      const std::string name = (pick(4) == 0 ? "F" : "f") + std::to_string(pick(30));
      const std::string path = folder.empty() ? name : folder + "/" + name;
      if (std::find(files.begin(), files.end(), path) != files.end()) continue;
      files.push_back(path);
      for (WorkingTree* tree : {&one, &other}) tree->commit_file(path, "content " + path, false);
    }
    for (const std::string& folder : folders) {
      for (WorkingTree* tree : {&one, &other}) {
        if (!folder.empty()) tree->folder(folder);
      }
    }
    ASSERT_EQ(dump_state(*one.state), dump_state(*other.state));
    FolderStager stager(other.context, other.state, std::make_shared<StageCounters>(), nullptr);
    auto counters = std::make_shared<StageCounters>();
    for (int step = 0; step < 400; ++step) {
      std::string path;
      switch (pick(6)) {
        case 0:
        case 1:
        case 2:
          path = files[pick(files.size())];
          break;
        case 3: {
          const std::string& folder = folders[pick(folders.size())];
          const std::string name = (pick(3) == 0 ? "F" : "f") + std::to_string(pick(40));
          path = folder.empty() ? name : folder + "/" + name;
          break;
        }
        case 4:
          path = folders[1 + pick(folders.size() - 1)];
          break;
        default:
          path = (pick(2) == 0 ? "missing/" : files[pick(files.size())] + "/") + "f" + std::to_string(pick(5));
          break;
      }
      node::Node record;
      const std::size_t kind = pick(10);
      record.flags = kind < 7 ? node::flags::File : (kind < 9 ? 0 : node::flags::Link);
      static constexpr std::uint16_t STAGED_MARKS[] = {node::flags::StagedModify, node::flags::Staged,
                                                       node::flags::StagedMerge, 0x0110};
      record.flags |= STAGED_MARKS[pick(4)];
      record.mode = static_cast<std::uint16_t>(pick(2));
      record.size = pick(1000);
      record.address.hash.bytes[0] = static_cast<std::uint8_t>(step);
      record.address.hash.bytes[1] = static_cast<std::uint8_t>(seed);
      SCOPED_TRACE(path);
      auto expected = run_coro(stage_path_from_node(record, P(path), one.context, one.state, counters, nullptr, 0));
      auto staged = run_coro(stager.stage(record, P(path)));
      ASSERT_EQ(bool(expected), bool(staged)) << (expected ? staged.error().debug() : expected.error().debug());
      if (expected) { EXPECT_EQ(expected->node, staged->node); }
      if (pick(8) == 0) {
        // Another step between the staged paths of a run.
        stager.forget();
      }
      if (step % 50 == 49) { ASSERT_EQ(dump_state(*one.state), dump_state(*other.state)); }
    }
    EXPECT_EQ(dump_state(*one.state), dump_state(*other.state));
  }
}

// The same without node ids, sorted by path: a tree whose folders were
// staged in another order compares equal.
std::vector<std::string> dump_by_path(state::RevisionState& st) {
  std::vector<std::string> lines = dump_state(st);
  for (std::string& line : lines) line = line.substr(line.find(' ') + 1);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::uint64_t> all_counts(const StageCounters& c) {
  std::vector<std::uint64_t> out;
  for (const auto& count : c.file_count) out.push_back(count.load());
  for (const auto& count : c.directory_count) out.push_back(count.load());
  out.push_back(c.files_visited.load());
  out.push_back(c.directories_visited.load());
  return out;
}

// Over the system's own calls a folder's walk reads its subfolders' listings
// ahead of their staging, which a few workers take in listing order; over a
// test's seam each folder is listed where it is staged. Both stage the same
// random trees alike: folders kept, changed, added, gone from disk, nested,
// named so that a revision cannot keep them, or spelled in two letter cases.
TEST(Stage, AWalkWithListingsReadAheadStagesAsOneWithout) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    WorkingTree seam;
    WorkingTree direct;
    direct.provider = fs::FilesystemProvider::make_os(direct.work);
    ASSERT_TRUE(direct.provider->folds_file_steps());
    ASSERT_FALSE(seam.provider->folds_file_steps());
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::string> folders{""};
    for (int i = 0; i < 40; ++i) {
      const std::string& above = folders[pick(std::min<std::size_t>(folders.size(), 12))];
      const std::string name = (pick(6) == 0 ? "D" : "d") + std::to_string(pick(30));
      const std::string path = above.empty() ? name : above + "/" + name;
      if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
    }
    for (const std::string& folder : folders) {
      for (int f = 0; f < 6; ++f) {
        const std::string path = (folder.empty() ? "" : folder + "/") + "f" + std::to_string(f);
        const std::size_t what = pick(6);  // 0-1 kept, 2 changed, 3 gone from disk, 4 new, 5 absent
        for (WorkingTree* tree : {&seam, &direct}) {
          if (what <= 3) tree->commit_file(path, "stored " + path, what != 3);
          if (what == 2) tree->write(path, "changed, and longer: " + path);
          if (what == 4) tree->write(path, "new " + path);
        }
      }
    }
    for (WorkingTree* tree : {&seam, &direct}) {
      tree->commit_file("gone/f", "a folder no longer on disk", false);
      tree->write("back\\slash/f", "left out with its folder");
      std::filesystem::create_directories(tree->work / "empty");
    }
    std::error_code ignored;
    for (const std::string& folder : folders) {
      if (folder.empty() || pick(8) != 0) continue;
      for (WorkingTree* tree : {&seam, &direct}) std::filesystem::remove_all(tree->work / folder, ignored);
    }
    auto seam_request = seam.request("");
    auto direct_request = direct.request("");
    auto seam_counters = seam_request.counters;
    auto direct_counters = direct_request.counters;
    auto by_seam = run_coro(stage_path(std::move(seam_request)));
    auto by_direct = run_coro(stage_path(std::move(direct_request)));
    ASSERT_TRUE(by_seam) << by_seam.error().debug();
    ASSERT_TRUE(by_direct) << by_direct.error().debug();
    EXPECT_EQ(all_counts(*seam_counters), all_counts(*direct_counters));
    EXPECT_EQ(dump_by_path(*seam.state), dump_by_path(*direct.state));
  }
}

// Holds the walk at the nested-repository check of one new folder until a
// listing entry has failed, so that the failure is met while the walk still
// has folders ahead of it.
class GatedCalls : public fs::testing::FaultyCalls {
 public:
  std::string gate_folder;
  std::atomic<bool> entry_failed{false};
  io::DirItem listing_item(const std::filesystem::path& folder, io::DirItem item) override {
    io::DirItem answer = FaultyCalls::listing_item(folder, std::move(item));
    if (!answer) entry_failed = true;
    return answer;
  }
  io::IoTask<io::FileInfo> symlink_metadata(std::filesystem::path path) override {
    if (path.filename() == ".kestrine" && path.parent_path().filename() == gate_folder) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < 5000 && !entry_failed; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        auto waiting = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(waiting);
      }
    }
    auto symlink_metadata_awaitable = FaultyCalls::symlink_metadata(std::move(path));
    co_return co_await std::move(symlink_metadata_awaitable);
  }
};

// A folder that fails stops its parent's walk: the error is the stage's, and
// the folders the walk had not reached yet are not staged as deleted.
TEST(Stage, AFailingFolderStopsTheWalkWithoutStagingWhatItDidNotReachAsDeleted) {
  WorkingTree tree;
  auto calls = std::make_shared<GatedCalls>();
  calls->gate_folder = "d011";
  calls->failing_entries.insert("bad.txt");
  tree.provider = fs::FilesystemProvider::make_os(tree.work, calls);
  // Committed folders and, between them, new ones (only a new folder's
  // check for a nested repository is a call of the seam).
  for (int i = 0; i < 300; ++i) {
    const std::string path = fmt::format("d{:03}/f.txt", i);
    if (i % 2 == 0) {
      tree.commit_file(path, "kept");
    } else {
      tree.write(path, "new");
    }
  }
  tree.write("d000/bad.txt", "unreadable entry");
  auto result = run_coro(stage_path(tree.request("")));
  ASSERT_FALSE(result);
  EXPECT_TRUE(calls->entry_failed);
  EXPECT_NE(result.error().debug().find("Unusable directory entry"), std::string::npos) << result.error().debug();
  for (int i = 0; i < 300; i += 2) {
    const std::string folder = fmt::format("d{:03}", i);
    SCOPED_TRACE(folder);
    EXPECT_EQ(tree.node_at(folder).flags & 0x0080, 0);
    EXPECT_EQ(tree.node_at(folder + "/f.txt").flags & 0x0080, 0);
  }
}

}  // namespace
}  // namespace kestrine::revision::stage
