// The merge inside a linked repository, through the single-link mode of a
// sync merge over the link fixture (A links B at "libs/core", B's source path
// "src/core"): B's branch and A's pin have both moved on from one revision
// of B, and the merge of the two lands under the link's folder of A's
// working copy, never at B's own paths from the working copy's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kestrine/revision/merge/link_merge.h"
#include "tests/kestrine/links/link_merge_world.h"

namespace kestrine::revision::links::testing {
namespace {

namespace stdfs = std::filesystem;

// A linked repository's path as the working copy shows it: below the link's
// source path only, and never through a name that is no path component.
TEST(MergeInsideLink, PathsOfTheLinkedRepositoryPlacedUnderTheLinkFolder) {
  struct Row {
    std::string_view path, source;
    std::optional<std::string_view> placed;
  };
  const Row rows[] = {
      {"src/core/x.txt", "src/core", "libs/core/x.txt"},
      {"src/core/deep/y.txt", "src/core", "libs/core/deep/y.txt"},
      {"src/core", "src/core", "libs/core"},
      {"src/corex/x.txt", "src/core", std::nullopt},  // a sibling that shares the prefix
      {"src", "src/core", std::nullopt},
      {"README.md", "src/core", std::nullopt},
      {"README.md", "", "libs/core/README.md"},  // the link shows the whole repository
      {"src/core/a\\b", "src/core", std::nullopt},
      {"src/core/bad\x01name", "src/core", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto placed = merge::detail::map_link_path(P(row.path), P(row.source), P("libs/core"));
    ASSERT_EQ(placed.has_value(), row.placed.has_value()) << row.path;
    if (placed) { EXPECT_EQ(placed->text(), *row.placed) << row.path; }
  }
  // A name that is no path component never reaches the working copy.
  std::string with_nul = "src/core/x";
  with_nul += '\0';
  with_nul += "y";
  EXPECT_FALSE(merge::detail::map_link_path(paths::path_from_str(with_nul), P("src/core"), P("libs/core")));
}

TEST(MergeInsideLink, LandsUnderTheLinkFolder) {
  struct Row {
    std::string_view name;
    Files before, local, incoming;
    bool suppress_commit;
    std::map<std::string, std::string> expected;  // files below "libs/core" that the row checks
    std::vector<std::string> conflicts;
  };
  const Row rows[] = {
      {"edits on both sides of different files",
       {},
       {{"src/core/z.txt", "z-mine"}},
       {{"src/core/x.txt", "x-theirs"}, {"src/core/deep/y.txt", "y-theirs"}, {"README.md", "outside the view"}},
       true,
       {{"x.txt", "x-theirs"}, {"deep/y.txt", "y-theirs"}, {"z.txt", "z-mine"}},
       {}},
      {"one file edited on both sides",
       {},
       {{"src/core/x.txt", "x-mine\n"}},
       {{"src/core/x.txt", "x-theirs\n"}},
       false,
       {{"x.txt~theirs", "x-theirs\n"}, {"x.txt~mine", "x-mine\n"}},
       {"libs/core/x.txt"}},
      {"one file edited on both sides in different lines",
       {{"src/core/x.txt", "1\n2\n3\n4\n5\n"}},
       {{"src/core/x.txt", "1-mine\n2\n3\n4\n5\n"}},
       {{"src/core/x.txt", "1\n2\n3\n4\n5-theirs\n"}},
       true,
       {{"x.txt", "1-mine\n2\n3\n4\n5-theirs\n"}},
       {}},
  };
  for (const Row& row : rows) {
    InsideWorld world(row.before, row.local, row.incoming);
    Events events;
    const auto merged = world.merge_link(events, row.suppress_commit);
    ASSERT_TRUE(merged) << row.name << ": " << merged.error().debug();
    const auto disk = world.files_on_disk();
    for (const auto& [path, content] : row.expected) {
      const auto found = disk.find("libs/core/" + path);
      ASSERT_NE(found, disk.end()) << row.name << ": libs/core/" << path;
      EXPECT_EQ(found->second, content) << row.name << ": libs/core/" << path;
    }
    // Nothing at B's own paths from the working copy's root.
    for (const auto& [path, content] : disk) {
      EXPECT_TRUE(path == "a.txt" || path.rfind("libs/core/", 0) == 0) << row.name << ": wrote " << path;
    }
    EXPECT_EQ(events.conflicts, row.conflicts) << row.name;
    for (const std::string& path : row.conflicts) {
      const auto found = disk.find(path);
      ASSERT_NE(found, disk.end()) << row.name << ": " << path;
      EXPECT_NE(found->second.find("<<<<<<<"), std::string::npos) << row.name << ": " << found->second;
    }
    EXPECT_TRUE(events.skips.empty()) << row.name;
    // A's staged state pins B's merged revision and records the merged link.
    const auto staged_address = world.staged_anchor();
    ASSERT_TRUE(staged_address) << row.name;
    EXPECT_EQ(*staged_address, *merged) << row.name;
    auto staged = read_state(*world.a, *staged_address);
    auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), world.a_core)));
    ASSERT_TRUE(entry) << row.name;
    EXPECT_NE(entry->signature, world.mine) << row.name;
    auto records = ok(run_coro(state::read_link_merge_state(*staged)));
    ASSERT_EQ(records.size(), 1u) << row.name;
    EXPECT_EQ(records[0].node, world.a_core) << row.name;
    EXPECT_EQ(records[0].link.signature, world.mine) << row.name;
    const bool open = (staged->header().flags & state::HEADER_CONFLICTS) != 0;
    EXPECT_EQ(open, !row.conflicts.empty()) << row.name;
    // B's merged revision holds both sides, what the link does not show included.
    auto b_merged = read_state(*world.b, entry->signature);
    EXPECT_EQ(b_merged->header().parent, world.theirs) << row.name;
    EXPECT_EQ(b_merged->header().other_parent, world.mine) << row.name;
    for (const Files* side : {&row.local, &row.incoming}) {
      for (const auto& [path, content] : *side) {
        EXPECT_NE(node_at(*b_merged, path), node::NO_NODE) << row.name << ": " << path;
      }
    }
  }
}

TEST(MergeInsideLink, WithoutConflictsItIsCommitted) {
  InsideWorld world({}, {{"src/core/z.txt", "z-mine"}}, {{"src/core/x.txt", "x-theirs"}});
  Events events;
  const auto merged = world.merge_link(events);
  ASSERT_TRUE(merged) << merged.error().debug();
  const auto current = ok(run_coro(anchor::load_current_anchor(*world.a)));
  EXPECT_EQ(current.hash, *merged);
  EXPECT_NE(*merged, world.a_state);
  auto committed = read_state(*world.a, *merged);
  auto entry = ok(run_coro(state::find_link_entry(*committed, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  auto b_merged = read_state(*world.b, entry->signature);
  EXPECT_NE(node_at(*b_merged, "src/core/z.txt"), node::NO_NODE);
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-theirs");
}

// What stands in the way fails the merge before the working copy's staged
// state changes, and nothing is written outside the working copy.
TEST(MergeInsideLink, RefusedWithNothingStaged) {
  struct Row {
    std::string_view name;
    Files incoming;
    std::function<void(InsideWorld&, const stdfs::path& sentinel)> prepare;
    std::string_view failure;
    bool linked_merge_ran;  // the linked repository's own merge was staged before the refusal
  };
  const Row rows[] = {
      {"a link planted at the link's folder",
       {{"src/core/x.txt", "x-theirs"}},
       [](InsideWorld& world, const stdfs::path& sentinel) {
         stdfs::remove_all(world.wc.work / "libs/core");
         stdfs::create_directory_symlink(sentinel, world.wc.work / "libs/core");
       },
       "Failed to merge link at libs/core", false},
      {"a local edit of a file the branch edits",
       {{"src/core/x.txt", "x-theirs"}},
       [](InsideWorld& world, const stdfs::path&) { world.wc.write("libs/core/x.txt", "edited here"); },
       "LocalModifications", true},
      {"a name that is no path component",
       {{"src/core/bad\x01name", "hostile"}},
       [](InsideWorld&, const stdfs::path&) {},
       "InvalidPath", true},
  };
  for (const Row& row : rows) {
    InsideWorld world({}, {}, row.incoming);
    const stdfs::path sentinel = world.wc.temp.path() / "sentinel";
    stdfs::create_directories(sentinel);
    storage::testing::write_bytes(sentinel / "x.txt", "sentinel");
    row.prepare(world, sentinel);
    const auto before = world.files_on_disk();
    Events events;
    const auto merged = world.merge_link(events);
    ASSERT_FALSE(merged) << row.name;
    EXPECT_NE(merged.error().debug().find(row.failure), std::string::npos) << row.name << ": "
                                                                           << merged.error().debug();
    EXPECT_EQ(world.staged_anchor(), std::nullopt) << row.name;
    EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state) << row.name;
    EXPECT_EQ(ok(run_coro(anchor::load_staged_anchor(*world.b))).has_value(), row.linked_merge_ran) << row.name;
    EXPECT_EQ(storage::testing::read_bytes(sentinel / "x.txt"), "sentinel") << row.name;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(sentinel), stdfs::directory_iterator()), 1) << row.name;
    if (!stdfs::is_symlink(world.wc.work / "libs/core")) { EXPECT_EQ(world.files_on_disk(), before) << row.name; }
  }
}

// Stopped once the linked repository's merge is staged there, the machine
// crashed, then run again: the run ends where an uninterrupted one does.
TEST(MergeInsideLink, ARunCutShortAfterTheLinkedMergeEndsTheSameWhenRunAgain) {
  const Files local{{"src/core/z.txt", "z-mine"}};
  const Files incoming{{"src/core/x.txt", "x-theirs"}};
  InsideWorld reference({}, local, incoming);
  Events reference_events;
  const auto expected = reference.merge_link(reference_events);
  ASSERT_TRUE(expected) << expected.error().debug();

  InsideWorld world({}, local, incoming);
  merge::SyncMergeArguments arguments;
  arguments.link = "libs/core";
  arguments.after_link_step = [](merge::LinkMergeStep, std::string_view) { return false; };
  Events first;
  const auto stopped = world.merge(first, std::move(arguments));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().debug().find("Link merge stopped"), std::string::npos) << stopped.error().debug();
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-content");
  world.crash_and_reopen();
  Events second;
  const auto merged = world.merge_link(second);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(world.files_on_disk(), reference.files_on_disk());
  auto committed = read_state(*world.a, *merged);
  auto entry = ok(run_coro(state::find_link_entry(*committed, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  auto pinned = read_state(*world.b, entry->signature);
  EXPECT_NE(node_at(*pinned, "src/core/z.txt"), node::NO_NODE);
  EXPECT_EQ(pinned->header().parent, world.theirs);
}

// Another instance re-pins the link while the linked repository merges: the
// merge ends with a clear error and writes nothing over what it did.
TEST(MergeInsideLink, APinMovedMeanwhileFailsTheMergeWithNothingWritten) {
  InsideWorld world({}, {{"src/core/z.txt", "z-mine"}}, {{"src/core/x.txt", "x-theirs"}});
  const auto before = world.files_on_disk();
  base::Hash theirs_staged{};
  merge::SyncMergeArguments arguments;
  arguments.link = "libs/core";
  arguments.after_link_step = [&](merge::LinkMergeStep, std::string_view) {
    auto other = read_state(*world.a, world.a_state);
    ok(run_coro(set_link_pin(*other, world.a_core, world.b->id(), world.common, world.b_branch)));
    theirs_staged = store_state(other);
    ok(run_coro(anchor::store_staged_anchor(*world.a, theirs_staged)));
    return true;
  };
  Events events;
  const auto merged = world.merge(events, std::move(arguments));
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().debug().find("Link libs/core was re-pinned by another instance during its merge"),
            std::string::npos)
      << merged.error().debug();
  EXPECT_EQ(world.staged_anchor(), std::optional<base::Hash>(theirs_staged));
  EXPECT_EQ(world.files_on_disk(), before);
  EXPECT_TRUE(events.conflicts.empty());
}

TEST(MergeInsideLink, DryRunWritesNothing) {
  InsideWorld world({}, {{"src/core/z.txt", "z-mine"}}, {{"src/core/x.txt", "x-theirs"}});
  const auto before = world.files_on_disk();
  Events events;
  const auto merged = world.merge_link(events, false, true);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(*merged, world.a_state);
  EXPECT_EQ(world.files_on_disk(), before);
  EXPECT_EQ(world.staged_anchor(), std::nullopt);
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state);
}

}  // namespace
}  // namespace kestrine::revision::links::testing
