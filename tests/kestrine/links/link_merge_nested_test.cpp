// The single-link mode for a link a linked repository holds: A links B at
// "libs/core", B links C at "src/core/vendor" (C's source path "lib"), and
// C's branch and B's pin of C have both moved on from one revision of C. C
// merges only staging; B's state takes the new pin, A's the new B; the files
// land under "libs/core/vendor" of A's working copy and nowhere else.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrine/revision/merge/link_merge.h"
#include "tests/kestrine/links/link_merge_world.h"

namespace kestrine::revision::links::testing {
namespace {

// Every file of the working copy is A's own or lies under the link's folder,
// and C's files never appear at C's or B's own paths from the root.
void expect_only_under_link(const std::map<std::string, std::string>& disk, std::string_view name) {
  for (const auto& [path, content] : disk) {
    EXPECT_TRUE(path == "a.txt" || path.rfind("libs/core/", 0) == 0) << name << ": wrote " << path;
  }
}

TEST(MergeNestedLink, LandsUnderTheNestedLinkFolderAndRepinsEveryHolder) {
  struct Row {
    std::string_view name;
    Files before, local, incoming;
    bool suppress_commit;
    std::map<std::string, std::string> expected;  // files below "libs/core/vendor" that the row checks
    std::vector<std::string> conflicts;
  };
  const Row rows[] = {
      {"edits on both sides of different files, committed",
       {},
       {{"lib/z.txt", "z-mine"}},
       {{"lib/c.txt", "c-theirs"}, {"lib/deep/y.txt", "y-theirs"}, {"docs/outside.txt", "outside the view"}},
       false,
       {{"c.txt", "c-theirs"}, {"deep/y.txt", "y-theirs"}, {"z.txt", "z-mine"}, {"more/m.txt", "m"}},
       {}},
      {"the same held back from the commit",
       {},
       {{"lib/z.txt", "z-mine"}},
       {{"lib/c.txt", "c-theirs"}},
       true,
       {{"c.txt", "c-theirs"}, {"z.txt", "z-mine"}},
       {}},
      {"one file edited on both sides",
       {},
       {{"lib/c.txt", "c-mine\n"}},
       {{"lib/c.txt", "c-theirs\n"}},
       false,
       {{"c.txt~theirs", "c-theirs\n"}, {"c.txt~mine", "c-mine\n"}},
       {"libs/core/vendor/c.txt"}},
      {"one file edited on both sides in different lines",
       {{"lib/c.txt", "1\n2\n3\n4\n5\n"}},
       {{"lib/c.txt", "1-mine\n2\n3\n4\n5\n"}},
       {{"lib/c.txt", "1\n2\n3\n4\n5-theirs\n"}},
       true,
       {{"c.txt", "1-mine\n2\n3\n4\n5-theirs\n"}},
       {}},
  };
  for (const Row& row : rows) {
    NestedWorld world(row.before, row.local, row.incoming);
    Events events;
    const auto merged = world.merge_nested(events, row.suppress_commit);
    ASSERT_TRUE(merged) << row.name << ": " << merged.error().debug();
    const auto disk = world.files_on_disk();
    for (const auto& [path, content] : row.expected) {
      const auto found = disk.find("libs/core/vendor/" + path);
      ASSERT_NE(found, disk.end()) << row.name << ": libs/core/vendor/" << path;
      EXPECT_EQ(found->second, content) << row.name << ": libs/core/vendor/" << path;
    }
    expect_only_under_link(disk, row.name);
    EXPECT_EQ(disk.at("libs/core/x.txt"), "x-content") << row.name;
    EXPECT_EQ(events.conflicts, row.conflicts) << row.name;
    for (const std::string& path : row.conflicts) {
      ASSERT_TRUE(disk.count(path)) << row.name << ": " << path;
      EXPECT_NE(disk.at(path).find("<<<<<<<"), std::string::npos) << row.name << ": " << disk.at(path);
    }
    EXPECT_TRUE(events.skips.empty()) << row.name;

    const bool committed = !row.suppress_commit && row.conflicts.empty();
    const base::Hash current = ok(run_coro(anchor::load_current_anchor(*world.a))).hash;
    if (committed) {
      EXPECT_EQ(current, *merged) << row.name;
      EXPECT_EQ(world.staged_anchor(), std::nullopt) << row.name;
    } else {
      EXPECT_EQ(current, world.a_state) << row.name;
      EXPECT_EQ(world.staged_anchor(), std::optional<base::Hash>(*merged)) << row.name;
    }
    // A pins a new B, which pins C's merge of both lines; B's new revision
    // follows the one A pinned before.
    const NestedWorld::Pins pins = world.pins_of(*merged);
    EXPECT_NE(pins.b, world.b_pin) << row.name;
    EXPECT_NE(pins.c, world.c_mine) << row.name;
    auto b_new = read_state(*world.b, pins.b);
    EXPECT_EQ(b_new->header().parent, world.b_pin) << row.name;
    auto c_new = read_state(*world.c, pins.c);
    EXPECT_EQ(c_new->header().parent, world.c_theirs) << row.name;
    EXPECT_EQ(c_new->header().other_parent, world.c_mine) << row.name;
    for (const Files* side : {&row.local, &row.incoming}) {
      for (const auto& [path, content] : *side) {
        EXPECT_NE(node_at(*c_new, path), node::NO_NODE) << row.name << ": " << path;
      }
    }
    auto a_new = read_state(*world.a, *merged);
    const bool open = (a_new->header().flags & state::HEADER_CONFLICTS) != 0;
    EXPECT_EQ(open, !row.conflicts.empty()) << row.name;
    if (committed) {
      // Committed deepest first: each head is the revision its holder pins.
      EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.c, world.c_branch))), pins.c) << row.name;
      EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), pins.b) << row.name;
    } else {
      // Staged: the merged link is recorded in its holder, by B's node.
      EXPECT_TRUE(ok(run_coro(state::read_link_merge_state(*a_new))).empty()) << row.name;
      auto records = ok(run_coro(state::read_link_merge_state(*b_new)));
      ASSERT_EQ(records.size(), 1u) << row.name;
      EXPECT_EQ(records[0].node, world.b_vendor) << row.name;
      EXPECT_EQ(records[0].link.signature, world.c_mine) << row.name;
      const auto a_node = ok(run_coro(state::get_node(*a_new, world.a_core)));
      EXPECT_TRUE(node::has_all(a_node.flags, node::flags::StagedModify)) << row.name;
      const auto b_node = ok(run_coro(state::get_node(*b_new, world.b_vendor)));
      EXPECT_TRUE(node::has_all(b_node.flags, node::flags::StagedModify)) << row.name;
    }
  }
}

// What stands in the way fails before A's staged state changes, with nothing
// written outside the working copy.
TEST(MergeNestedLink, RefusedWithNothingStaged) {
  struct Row {
    std::string_view name;
    std::function<void(NestedWorld&, const std::filesystem::path& sentinel)> prepare;
    std::string_view failure;
    Files incoming = {{"lib/c.txt", "c-theirs"}};
  };
  namespace stdfs = std::filesystem;
  const Row rows[] = {
      {"a link planted at the nested link's folder",
       [](NestedWorld& world, const stdfs::path& sentinel) {
         stdfs::remove_all(world.wc.work / "libs/core/vendor");
         stdfs::create_directory_symlink(sentinel, world.wc.work / "libs/core/vendor");
       },
       "Failed to merge link at libs/core/vendor"},
      {"a link planted at the outer link's folder",
       [](NestedWorld& world, const stdfs::path& sentinel) {
         stdfs::remove_all(world.wc.work / "libs/core");
         stdfs::create_directories(sentinel / "vendor");
         stdfs::create_directory_symlink(sentinel, world.wc.work / "libs/core");
       },
       "Failed to merge link at libs/core/vendor"},
      {"a local edit of a file the branch edits",
       [](NestedWorld& world, const stdfs::path&) { world.wc.write("libs/core/vendor/c.txt", "edited here"); },
       "LocalModifications"},
      {"a name that is no path component",
       [](NestedWorld&, const stdfs::path&) {},
       "InvalidPath",
       {{"lib/bad\x01name", "hostile"}}},
  };
  for (const Row& row : rows) {
    NestedWorld world({}, {}, row.incoming);
    const stdfs::path sentinel = world.wc.temp.path() / "sentinel";
    stdfs::create_directories(sentinel);
    storage::testing::write_bytes(sentinel / "c.txt", "sentinel");
    row.prepare(world, sentinel);
    const auto before = world.files_on_disk();
    Events events;
    const auto merged = world.merge_nested(events);
    ASSERT_FALSE(merged) << row.name;
    EXPECT_NE(merged.error().debug().find(row.failure), std::string::npos) << row.name << ": "
                                                                           << merged.error().debug();
    EXPECT_EQ(world.staged_anchor(), std::nullopt) << row.name;
    EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state) << row.name;
    EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), world.b_pin) << row.name;
    EXPECT_EQ(storage::testing::read_bytes(sentinel / "c.txt"), "sentinel") << row.name;
    if (!stdfs::is_symlink(world.wc.work / "libs/core") && !stdfs::is_symlink(world.wc.work / "libs/core/vendor")) {
      EXPECT_EQ(world.files_on_disk(), before) << row.name;
    }
  }
}

// The single-link mode stopped at each durable step, the machine crashed,
// then run again: the run ends where an uninterrupted one does, for the
// working copy's own link and for a link its linked repository holds, with
// and without conflicts; each repository is committed once.
TEST(SingleLinkMergeCut, ARunCutShortResumesToTheSameResult) {
  struct Row {
    std::string_view name;
    bool nested;
    Files local, incoming;
    bool conflicts;
  };
  const Row rows[] = {
      {"the working copy's link", false, {{"src/core/z.txt", "z-mine"}},
       {{"src/core/x.txt", "x-theirs"}, {"src/core/deep/y.txt", "y-theirs"}}, false},
      {"the working copy's link, in conflict", false, {{"src/core/x.txt", "x-mine\n"}},
       {{"src/core/x.txt", "x-theirs\n"}, {"src/core/deep/y.txt", "y-theirs"}}, true},
      {"a link of the linked repository", true, {{"lib/z.txt", "z-mine"}},
       {{"lib/c.txt", "c-theirs"}, {"lib/deep/y.txt", "y-theirs"}}, false},
      {"a link of the linked repository, in conflict", true, {{"lib/c.txt", "c-mine\n"}},
       {{"lib/c.txt", "c-theirs\n"}, {"lib/deep/y.txt", "y-theirs"}}, true},
  };
  auto make = [](const Row& row) -> std::unique_ptr<InsideWorld> {
    if (row.nested) return std::make_unique<NestedWorld>(Files{}, row.local, row.incoming);
    return std::make_unique<InsideWorld>(Files{}, row.local, row.incoming);
  };
  auto run = [](const Row& row, InsideWorld& world, Events& events, merge::LinkMergeStepHook hook) {
    merge::SyncMergeArguments arguments;
    arguments.link = row.nested ? "libs/core/vendor" : "libs/core";
    arguments.after_link_step = std::move(hook);
    auto task = merge::sync_merge(world.through, row.nested ? world.c_branch : world.b_branch, std::move(arguments));
    return InsideWorld::in_call(api::KestrineGlobalArgs{}, events, std::move(task));
  };
  // The merged repository's revision the result pins, with the two lines it merged.
  struct Merged {
    state::RevisionStateHandle state;
    base::Hash theirs, mine;
  };
  auto merged_of = [](const Row& row, InsideWorld& world, const base::Hash& result) {
    if (row.nested) {
      auto& nested = static_cast<NestedWorld&>(world);
      return Merged{read_state(*world.c, nested.pins_of(result).c), nested.c_theirs, nested.c_mine};
    }
    auto as = read_state(*world.a, result);
    auto entry = ok(run_coro(state::find_link_entry(*as, world.b->id(), world.a_core)));
    EXPECT_TRUE(entry);
    return Merged{read_state(*world.b, entry ? entry->signature : base::Hash{}), world.theirs, world.mine};
  };
  for (const Row& row : rows) {
    auto reference = make(row);
    Events reference_events;
    const auto expected = run(row, *reference, reference_events, {});
    ASSERT_TRUE(expected) << row.name << ": " << expected.error().debug();
    const Merged expected_merged = merged_of(row, *reference, *expected);
    for (const merge::LinkMergeStep cut : {merge::LinkMergeStep::Merged, merge::LinkMergeStep::FilesWritten}) {
      const std::string at = std::string(row.name) + (cut == merge::LinkMergeStep::Merged ? ", merged" : ", written");
      auto world = make(row);
      Events first;
      const auto stopped = run(row, *world, first, [cut](merge::LinkMergeStep step, std::string_view) { return step != cut; });
      ASSERT_FALSE(stopped) << at;
      EXPECT_NE(stopped.error().debug().find("Link merge stopped"), std::string::npos) << stopped.error().debug();
      world->crash_and_reopen();
      Events second;
      auto merged = run(row, *world, second, {});
      if (row.conflicts && cut == merge::LinkMergeStep::FilesWritten) {
        // The conflict files written before the cut stand in the way of the
        // link's move: the run says how to go on and stages nothing; once
        // they are restored to what the link pins, the merge goes through.
        ASSERT_FALSE(merged) << at;
        EXPECT_NE(merged.error().debug().find("or restore the files an interrupted merge of the link left in conflict, "
                                              "then merge again"),
                  std::string::npos)
            << at << ": " << merged.error().debug();
        EXPECT_EQ(world->staged_anchor(), std::nullopt) << at;
        for (const std::string& path : reference_events.conflicts) world->wc.write(path, row.local.begin()->second);
        second.conflicts.clear();
        merged = run(row, *world, second, {});
      }
      ASSERT_TRUE(merged) << at << ": " << merged.error().debug();
      EXPECT_EQ(world->files_on_disk(), reference->files_on_disk()) << at;
      EXPECT_EQ(second.conflicts, reference_events.conflicts) << at;
      const base::Hash current = ok(run_coro(anchor::load_current_anchor(*world->a))).hash;
      if (row.conflicts) {
        EXPECT_EQ(world->staged_anchor(), std::optional<base::Hash>(*merged)) << at;
        EXPECT_NE(read_state(*world->a, *merged)->header().flags & state::HEADER_CONFLICTS, 0u) << at;
      } else {
        EXPECT_EQ(current, *merged) << at;
      }
      const Merged got = merged_of(row, *world, *merged);
      EXPECT_EQ(got.state->header().parent, got.theirs) << at;
      EXPECT_EQ(got.state->header().other_parent, got.mine) << at;
      for (const Files* side : {&row.local, &row.incoming}) {
        for (const auto& [path, content] : *side) {
          const std::uint32_t id = node_at(*got.state, path);
          ASSERT_NE(id, node::NO_NODE) << at << ": " << path;
          EXPECT_EQ(ok(run_coro(state::get_node(*got.state, id))).address,
                    ok(run_coro(state::get_node(*expected_merged.state, node_at(*expected_merged.state, path)))).address)
              << at << ": " << path;
        }
      }
      if (row.nested && !row.conflicts) {
        // Committed once each: a head follows the revision its line started from.
        auto& nested = static_cast<NestedWorld&>(*world);
        const NestedWorld::Pins pins = nested.pins_of(*merged);
        EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world->c, world->c_branch))), pins.c) << at;
        EXPECT_EQ(read_state(*world->b, pins.b)->header().parent, nested.b_pin) << at;
        EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world->b, world->b_branch))), pins.b) << at;
      }
    }
  }
}

// A staged state of A without merge flags: the link is merged on top of it,
// A's own staged change kept, and B's new revision still follows the one A's
// current state pins.
TEST(MergeNestedLink, MergedOnTopOfAStagedState) {
  NestedWorld world({}, {{"lib/z.txt", "z-mine"}}, {{"lib/c.txt", "c-theirs"}});
  auto staged = read_state(*world.a, world.a_state);
  const std::uint32_t notes = add_file(*world.a, *staged, 0, "notes.txt", "notes");
  ok(run_coro(state::update_node_flags(*staged, notes, node::flags::StagedAdd, true)));
  staged->set_parent(world.a_state, 0);
  staged->set_revision_number(0);
  const base::Hash staged_address = store_state(staged);
  ok(run_coro(anchor::store_staged_anchor(*world.a, staged_address)));
  world.wc.write("notes.txt", "notes");
  Events events;
  const auto merged = world.merge_nested(events, true);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_NE(*merged, staged_address);
  EXPECT_EQ(world.staged_anchor(), std::optional<base::Hash>(*merged));
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state);
  auto result = read_state(*world.a, *merged);
  EXPECT_EQ(result->header().parent, world.a_state);
  const std::uint32_t kept = node_at(*result, "notes.txt");
  ASSERT_NE(kept, node::NO_NODE);
  EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*result, kept))).flags, node::flags::StagedAdd));
  const NestedWorld::Pins pins = world.pins_of(*merged);
  EXPECT_EQ(read_state(*world.b, pins.b)->header().parent, world.b_pin);
  EXPECT_EQ(read_state(*world.c, pins.c)->header().parent, world.c_theirs);
  EXPECT_EQ(world.wc.read_file("libs/core/vendor/c.txt"), "c-theirs");
  EXPECT_EQ(world.wc.read_file("libs/core/vendor/z.txt"), "z-mine");
}

// Another instance moves the working copy on while the nested link merges:
// the merge fails with a clear error, saying whether the link on the way was
// re-pinned, and writes nothing over what the other instance did.
TEST(MergeNestedLink, AWorkingCopyMovedMeanwhileFailsTheMergeWithNothingWritten) {
  struct Row {
    std::string_view name;
    bool repin;
    std::string_view failure;
  };
  const Row rows[] = {
      {"the outer link re-pinned", true, "Link libs/core/vendor was re-pinned by another instance during its merge"},
      {"another change staged", false, "The working copy changed during the merge of link libs/core/vendor"},
  };
  for (const Row& row : rows) {
    NestedWorld world({}, {{"lib/z.txt", "z-mine"}}, {{"lib/c.txt", "c-theirs"}});
    const auto before = world.files_on_disk();
    base::Hash theirs_staged{};
    auto other_instance = [&](merge::LinkMergeStep, std::string_view) {
      auto other = read_state(*world.a, world.a_state);
      if (row.repin) {
        ok(run_coro(set_link_pin(*other, world.a_core, world.b->id(), world.b_state, world.b_branch)));
      } else {
        const std::uint32_t notes = add_file(*world.a, *other, 0, "notes.txt", "notes");
        ok(run_coro(state::update_node_flags(*other, notes, node::flags::StagedAdd, true)));
      }
      theirs_staged = store_state(other);
      ok(run_coro(anchor::store_staged_anchor(*world.a, theirs_staged)));
      return true;
    };
    Events events;
    const auto merged = world.merge_nested(events, false, false, other_instance);
    ASSERT_FALSE(merged) << row.name;
    EXPECT_NE(merged.error().debug().find(row.failure), std::string::npos) << row.name << ": " << merged.error().debug();
    EXPECT_EQ(world.staged_anchor(), std::optional<base::Hash>(theirs_staged)) << row.name;
    EXPECT_EQ(world.files_on_disk(), before) << row.name;
    EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), world.b_pin) << row.name;
  }
}

TEST(MergeNestedLink, DryRunWritesNothing) {
  NestedWorld world({}, {{"lib/z.txt", "z-mine"}}, {{"lib/c.txt", "c-theirs"}});
  const auto before = world.files_on_disk();
  Events events;
  const auto merged = world.merge_nested(events, false, true);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(*merged, world.a_state);
  EXPECT_EQ(world.files_on_disk(), before);
  EXPECT_EQ(world.staged_anchor(), std::nullopt);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), world.b_pin);
}

}  // namespace
}  // namespace kestrine::revision::links::testing
