// The with-links mode of a sync merge: A's own branch and B's branch have
// both moved on, A's link into B is merged inside B (landing under
// "libs/core"), then A itself, and the result is committed; the links that
// cannot take part are skipped with their reason; conflicts inside the link
// are realized only under its folder; a run cut short after any durable step
// ends, run again, where an uninterrupted run ends, without merging B twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/commit/commit.h"
#include "tests/kestrine/links/link_merge_world.h"

namespace kestrine::revision::links::testing {
namespace {

namespace stdfs = std::filesystem;

// A's line: its current revision (its branch's local head) pins B's local
// line; the branch's incoming revision (the branch synchronised has the same
// identifier as B's) adds "a-theirs.txt".
struct WithLinksWorld : InsideWorld {
  base::Hash a_common, a_theirs;

  WithLinksWorld(const Files& before, const Files& local, const Files& incoming, std::uint32_t entry_flags = 0,
                 bool incoming_repins = false)
      : InsideWorld(before, local, incoming) {
    auto cs = read_state(*a, a_state);
    ok(run_coro(set_link_pin(*cs, a_core, b->id(), common, b_branch)));
    give_new_address(*cs, 0, 0x11);
    cs->set_parent(base::Hash{}, 1);
    a_common = store_state(cs);
    auto ts = read_state(*a, a_common);
    add_file(*a, *ts, 0, "a-theirs.txt", "from A's branch");
    if (incoming_repins) ok(run_coro(set_link_pin(*ts, a_core, b->id(), theirs, b_branch)));
    give_new_address(*ts, 0, 0x12);
    ts->set_parent(a_common, 2);
    a_theirs = store_state(ts);
    auto ms = read_state(*a, a_state);
    if (entry_flags != 0) {
      auto entry = ok(run_coro(state::find_link_entry(*ms, b->id(), a_core)));
      entry->link_value = entry_flags;
      ok(run_coro(state::upsert_link_entry(*ms, *entry)));
    }
    give_new_address(*ms, 0, 0x13);
    ms->set_parent(a_common, 2);
    make_a_current(*this, store_state(ms));
  }

  merge::MergeResult<base::Hash> merge_all(Events& events, merge::LinkMergeStepHook hook = {}, bool dry_run = false) {
    merge::SyncMergeArguments arguments;
    arguments.with_links = true;
    arguments.message = "merged with links";
    arguments.after_link_step = std::move(hook);
    // A's incoming revision is named, as the revision sync names its remote
    // target (the fake keeps one table of branches for every repository).
    arguments.merge_revision = a_theirs;
    return merge(events, std::move(arguments), dry_run);
  }

  // What the working copy ends with: the revision the current anchor names,
  // the pin of its link and the merged files' contents.
  struct Outcome {
    base::Hash pin;
    std::string x, z, a_theirs;
    std::vector<base::Hash> parents;
  };
  Outcome outcome() {
    Outcome o;
    const base::Hash head = ok(run_coro(anchor::load_current_anchor(*a))).hash;
    auto st = read_state(*a, head);
    o.parents = {st->header().parent, st->header().other_parent};
    auto entry = ok(run_coro(state::find_link_entry(*st, b->id(), a_core)));
    if (entry) o.pin = entry->signature;
    o.x = wc.read_file("libs/core/x.txt");
    o.z = wc.exists("libs/core/z.txt") ? wc.read_file("libs/core/z.txt") : "";
    o.a_theirs = wc.exists("a-theirs.txt") ? wc.read_file("a-theirs.txt") : "";
    return o;
  }
};

const Files kLocal{{"src/core/z.txt", "z-mine"}};
const Files kIncoming{{"src/core/x.txt", "x-theirs"}};

TEST(MergeWithLinks, TheLinkThenTheRepositoryAndOneCommit) {
  WithLinksWorld world({}, kLocal, kIncoming);
  Events events;
  const auto merged = world.merge_all(events);
  ASSERT_TRUE(merged) << merged.error().debug();
  const auto o = world.outcome();
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, *merged);
  EXPECT_EQ(o.x, "x-theirs");
  EXPECT_EQ(o.z, "z-mine");
  EXPECT_EQ(o.a_theirs, "from A's branch");
  EXPECT_FALSE(world.wc.exists("x.txt"));
  EXPECT_FALSE(world.wc.exists("src"));
  EXPECT_NE(o.pin, world.mine);
  auto b_merged = read_state(*world.b, o.pin);
  EXPECT_NE(node_at(*b_merged, "src/core/z.txt"), node::NO_NODE);
  EXPECT_TRUE(events.skips.empty());
  EXPECT_TRUE(events.conflicts.empty());
}

// A commit of A whose head moved before its run stopped (its journal still
// pending, as after a failure late in its flush): the merge finishes that
// commit before it reads the anchors it guards, and merges onto it.
TEST(MergeWithLinks, ACommitInterruptedBeforeTheMergeIsFinishedFirstAndMergedOnto) {
  WithLinksWorld world({}, kLocal, kIncoming);
  const base::Hash before = world.a_state;
  auto next = read_state(*world.a, before);
  add_file(*world.a, *next, 0, "committed.txt", "the interrupted commit");
  give_new_address(*next, 0, 0x14);
  next->set_parent(before, 3);
  const base::Hash committed = store_state(next);
  world.wc.write("committed.txt", "the interrupted commit");
  revision::commit::CommitJournal journal;
  journal.branch = world.b_branch;
  journal.previous_head = before;
  journal.revision = committed;
  journal.current_before = before;
  ok(run_coro(revision::commit::write_commit_journal(*world.a, journal)));
  ok(run_coro(branch::set_branch_head(*world.a, world.b_branch, before, committed, false)));
  world.wc.sync();

  Events events;
  const auto merged = world.merge_all(events);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, *merged);
  // The merged revision joins the incoming line and the finished commit.
  const state::StateHeader header = read_state(*world.a, *merged)->header();
  EXPECT_EQ(header.parent, world.a_theirs);
  EXPECT_EQ(header.other_parent, committed);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.a, world.b_branch))), *merged);
  EXPECT_EQ(world.wc.read_file("committed.txt"), "the interrupted commit");
  EXPECT_EQ(world.outcome().x, "x-theirs");
}

// B's branch edits what the link does not show too: B's merged revision,
// committed with A's, holds that edit with the bytes B's branch gave it.
TEST(MergeWithLinks, EditsOutsideWhatTheLinkShowsAreCommittedInTheLinkedRepository) {
  WithLinksWorld world({{"README.md", "readme-before"}}, kLocal,
                       {{"src/core/x.txt", "x-theirs"}, {"README.md", "readme-theirs"}});
  world.wc.write("README.md", "A's own readme");
  Events events;
  const auto merged = world.merge_all(events);
  ASSERT_TRUE(merged) << merged.error().debug();
  const auto o = world.outcome();
  EXPECT_EQ(o.x, "x-theirs");
  EXPECT_EQ(o.a_theirs, "from A's branch");
  auto b_merged = read_state(*world.b, o.pin);
  const std::uint32_t readme = node_at(*b_merged, "README.md");
  ASSERT_NE(readme, node::NO_NODE);
  EXPECT_EQ(ok(run_coro(state::get_node(*b_merged, readme))).address.hash, stored(*world.b, "readme-theirs").hash);
  EXPECT_EQ(world.wc.read_file("README.md"), "A's own readme");
}

TEST(MergeWithLinks, LinksThatCannotTakePartAreSkippedWithTheirReason) {
  struct Row {
    std::string_view name;
    std::uint32_t entry_flags;
    RemoteCase remote;
    int head;  // B's branch head: 0 the incoming line, 1 A's pin, 2 a revision with A's pin's tree
    int reason;
  };
  const Row rows[] = {
      {"auto-follow disabled", LINK_DISABLE_AUTO_FOLLOW, RemoteCase::Reachable, 0, 0},
      {"repository unreachable", 0, RemoteCase::Failing, 0, 1},
      {"pin already the branch's head", 0, RemoteCase::Reachable, 1, 2},
      {"no content divergence", 0, RemoteCase::Reachable, 2, 3},
  };
  for (const Row& row : rows) {
    WithLinksWorld world({}, kLocal, kIncoming, row.entry_flags);
    base::Hash head = world.theirs;
    if (row.head == 1) head = world.mine;
    if (row.head == 2) head = b_revision(*world.b, world.mine, world.mine, 3, {}, 0x40);
    if (row.head != 0) {
      ok(run_coro(branch::set_branch_head(*world.b, world.b_branch, world.theirs, head, false)));
      kestrine::revision::v1::Branch known;
      known.set_id(std::string(reinterpret_cast<const char*>(world.b_branch.bytes.data()), 16));
      known.set_name("b-main");
      known.set_latest(std::string(reinterpret_cast<const char*>(head.bytes.data()), 32));
      world.remote.fake.put_branch(std::move(known));
    }
    if (row.remote != RemoteCase::Reachable) world.through = world.wc.with_remote(world.remote.cell(row.remote));
    Events events;
    const auto merged = world.merge_all(events);
    ASSERT_TRUE(merged) << row.name << ": " << merged.error().debug();
    EXPECT_EQ(events.skips, std::vector<int>{row.reason}) << row.name;
    // A itself is merged and committed; the link keeps its pin and its files.
    const auto o = world.outcome();
    EXPECT_EQ(o.pin, world.mine) << row.name;
    EXPECT_EQ(o.x, "x-content") << row.name;
    EXPECT_EQ(o.z, "z-mine") << row.name;
    EXPECT_EQ(o.a_theirs, "from A's branch") << row.name;
    EXPECT_EQ(o.parents[0], world.a_theirs) << row.name;
  }
}

TEST(MergeWithLinks, ConflictsInsideTheLinkAreRealizedUnderItsFolderOnly) {
  WithLinksWorld world({}, {{"src/core/x.txt", "x-mine\n"}}, {{"src/core/x.txt", "x-theirs\n"}});
  Events events;
  const auto merged = world.merge_all(events);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(events.conflicts, std::vector<std::string>{"libs/core/x.txt"});
  EXPECT_NE(world.wc.read_file("libs/core/x.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt~theirs"), "x-theirs\n");
  for (const auto& [path, content] : world.files_on_disk()) {
    EXPECT_TRUE(path == "a.txt" || path.rfind("libs/core/", 0) == 0) << "wrote " << path;
  }
  // Nothing committed: the conflict state is anchored, A not merged yet.
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state);
  ASSERT_EQ(world.staged_anchor(), std::optional<base::Hash>(*merged));
  auto staged = read_state(*world.a, *merged);
  EXPECT_NE(staged->header().flags & state::HEADER_MERGE, 0u);
  auto records = ok(run_coro(state::read_link_merge_state(*staged)));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].link.signature, world.mine);
  auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->signature, world.mine);
  // A plain merge is refused while it stands.
  Events again;
  merge::SyncMergeArguments plain;
  const auto refused = world.merge(again, std::move(plain));
  ASSERT_FALSE(refused);
}

TEST(MergeWithLinks, AStagedMergeWithoutMergedLinksIsRefused) {
  WithLinksWorld world({}, kLocal, kIncoming);
  auto st = read_state(*world.a, world.a_state);
  st->set_merge_conflict_flags();
  ok(run_coro(anchor::store_staged_anchor(*world.a, store_state(st))));
  Events events;
  const auto merged = world.merge_all(events);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().debug().find("Cannot merge with staged state"), std::string::npos) << merged.error().debug();
}

// A run stopped after each durable step of the link's merge, or once A's own
// merge is staged after the last checkpoint, the machine crashed (unsynced
// writes lost), then run again: the same files, the same pin content and one
// commit, and B merged again only when its merge was not yet recorded.
TEST(MergeWithLinks, ARunCutShortResumesToTheSameResult) {
  WithLinksWorld reference({}, kLocal, kIncoming);
  Events reference_events;
  ASSERT_TRUE(reference.merge_all(reference_events));
  const auto expected = reference.outcome();
  struct Cut {
    merge::LinkMergeStep stop_at;
    bool crash;  // else a kill: what the run wrote stands, synced or not
  };
  for (const Cut cut : {Cut{merge::LinkMergeStep::Merged, true}, Cut{merge::LinkMergeStep::Checkpointed, true},
                        Cut{merge::LinkMergeStep::RepositoryMerged, true},
                        Cut{merge::LinkMergeStep::RepositoryMerged, false}}) {
    const merge::LinkMergeStep stop_at = cut.stop_at;
    SCOPED_TRACE(static_cast<int>(stop_at) * 10 + (cut.crash ? 1 : 0));
    WithLinksWorld world({}, kLocal, kIncoming);
    Events first;
    const auto stopped =
        world.merge_all(first, [&](merge::LinkMergeStep step, std::string_view) { return step != stop_at; });
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().debug().find("Link merge stopped"), std::string::npos) << stopped.error().debug();
    if (cut.crash) world.crash_and_reopen();
    int merges_of_b = 0;
    Events second;
    const auto resumed = world.merge_all(second, [&](merge::LinkMergeStep step, std::string_view path) {
      if (step == merge::LinkMergeStep::Merged && path == "libs/core") ++merges_of_b;
      return true;
    });
    ASSERT_TRUE(resumed) << resumed.error().debug();
    EXPECT_EQ(merges_of_b, stop_at == merge::LinkMergeStep::Merged ? 1 : 0);
    const auto o = world.outcome();
    EXPECT_EQ(o.x, expected.x);
    EXPECT_EQ(o.z, expected.z);
    EXPECT_EQ(o.a_theirs, expected.a_theirs);
    EXPECT_EQ(o.parents[0], world.a_theirs);
    auto pinned = read_state(*world.b, o.pin);
    EXPECT_NE(node_at(*pinned, "src/core/z.txt"), node::NO_NODE);
    EXPECT_EQ(world.staged_anchor(), std::nullopt);
  }
}

// A run that fails at any write after the link's last checkpoint (while the
// merged pin's files move under the link's folder, while the repository's
// own merge is written, or while the links' conflicts are realized), the
// machine then crashing, ends, run again, where an uninterrupted run ends,
// without merging B again: the same files, the same staged pin. The commit
// is held back, so that the run ends with the merge staged. A clean merge
// and one with a conflict in B.
TEST(MergeWithLinks, ARunFailingAtAnyWriteAfterTheCheckpointResumesToTheSameResult) {
  struct Side {
    const char* name;
    Files local, incoming;
    bool conflicted;
  };
  const Side sides[] = {{"clean", kLocal, kIncoming, false},
                        {"conflicted", {{"src/core/x.txt", "x-mine\n"}}, {{"src/core/x.txt", "x-theirs\n"}}, true}};
  const auto run = [](WithLinksWorld& world, merge::LinkMergeStepHook hook) {
    merge::SyncMergeArguments arguments;
    arguments.with_links = true;
    arguments.suppress_commit = true;
    arguments.after_link_step = std::move(hook);
    arguments.merge_revision = world.a_theirs;
    Events events;
    return world.merge(events, std::move(arguments));
  };
  // What the run leaves: the staged state's pin of B and whether it is a merge.
  const auto staged_pin = [](WithLinksWorld& world) {
    const auto staged = world.staged_anchor();
    if (!staged) return std::pair<base::Hash, bool>{};
    auto st = read_state(*world.a, *staged);
    auto entry = ok(run_coro(state::find_link_entry(*st, world.b->id(), world.a_core)));
    return std::pair<base::Hash, bool>{entry ? entry->signature : base::Hash{},
                                       (st->header().flags & state::HEADER_MERGE) != 0};
  };
  for (const Side& side : sides) {
    // An uninterrupted run first, counting its writes after the checkpoint.
    WithLinksWorld reference({}, side.local, side.incoming);
    const auto finished = run(reference, [](merge::LinkMergeStep step, std::string_view) {
      if (step == merge::LinkMergeStep::Checkpointed) {
        io::faults::fail_nth(io::faults::FileStep::Write, std::numeric_limits<std::uint64_t>::max());
      }
      return true;
    });
    const std::uint64_t writes = io::faults::steps_seen(io::faults::FileStep::Write);
    io::faults::reset();
    ASSERT_TRUE(finished) << side.name << ": " << finished.error().debug();
    ASSERT_GT(writes, 0u) << side.name;
    const auto expected_files = reference.files_on_disk();
    const auto expected_pin = staged_pin(reference);
    ASSERT_TRUE(expected_pin.second) << side.name;
    ASSERT_NE(expected_pin.first, reference.mine) << side.name;
    // Every write of a short tail; of a longer one, every third and the last ones.
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 1; n <= writes; ++n) {
      if (writes <= 24 || n % 3 == 1 || n + 4 > writes) points.push_back(n);
    }
    for (const std::uint64_t n : points) {
      SCOPED_TRACE(std::string(side.name) + ": failed at write " + std::to_string(n) + " of " +
                   std::to_string(writes) + " after the checkpoint");
      WithLinksWorld world({}, side.local, side.incoming);
      const auto stopped = run(world, [&](merge::LinkMergeStep step, std::string_view) {
        if (step == merge::LinkMergeStep::Checkpointed) io::faults::fail_nth(io::faults::FileStep::Write, n);
        return true;
      });
      io::faults::reset();
      // A write whose failure the run may pass over (a best-effort record)
      // leaves the run's own result to check.
      if (!stopped) {
        world.crash_and_reopen();
        int merges_of_b = 0;
        const auto count_merges = [&](merge::LinkMergeStep step, std::string_view path) {
          if (step == merge::LinkMergeStep::Merged && path == "libs/core") ++merges_of_b;
          return true;
        };
        auto resumed = run(world, count_merges);
        if (!resumed && side.conflicted &&
            resumed.error().debug().find("Files under libs/core differ from the revision the link pins") !=
                std::string::npos) {
          // The conflict files written before the failure stand in the way
          // of the link's move: the run says how to go on and stages
          // nothing; the user's own text is kept beside them. Once they are
          // restored to what the link pins, the merge goes through.
          EXPECT_EQ(world.staged_anchor(), std::nullopt);
          EXPECT_EQ(world.wc.read_file("libs/core/x.txt~mine"), "x-mine\n");
          world.wc.write("libs/core/x.txt", "x-mine\n");
          for (const char* kept : {"libs/core/x.txt~base", "libs/core/x.txt~mine", "libs/core/x.txt~theirs"}) {
            std::filesystem::remove(world.wc.work / kept);
          }
          merges_of_b = 0;
          resumed = run(world, count_merges);
        }
        ASSERT_TRUE(resumed) << "first run: " << stopped.error().debug() << "\nrun again: " << resumed.error().debug();
        // A conflicted merge of B is recorded only with its conflicts
        // realized; before that it is merged again, which only stages.
        EXPECT_LE(merges_of_b, side.conflicted ? 1 : 0);
      }
      const auto files = world.files_on_disk();
      if (stopped) {
        // A conflicted text merge whose output could not be written is shown
        // as a conflict of whole files: the same files, the local one kept.
        std::vector<std::string> paths, expected_paths;
        for (const auto& [path, content] : files) paths.push_back(path);
        for (const auto& [path, content] : expected_files) expected_paths.push_back(path);
        EXPECT_EQ(paths, expected_paths);
      } else {
        EXPECT_EQ(files, expected_files);
      }
      EXPECT_EQ(staged_pin(world), expected_pin);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A link that is not merged in its repository but whose pin both lines
// moved: the merge fails with the pin conflict before anything of the
// working copy's own merge is anchored or committed.
TEST(MergeWithLinks, APinBothLinesMovedFailsTheMerge) {
  WithLinksWorld world({}, kLocal, kIncoming, LINK_DISABLE_AUTO_FOLLOW, true);
  Events events;
  const auto merged = world.merge_all(events);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().debug().find("Link pin conflict at libs/core"), std::string::npos) << merged.error().debug();
  EXPECT_EQ(events.skips, std::vector<int>{0});
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state);
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-content");
  const auto staged = world.staged_anchor();
  if (staged) {
    auto st = read_state(*world.a, *staged);
    auto entry = ok(run_coro(state::find_link_entry(*st, world.b->id(), world.a_core)));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->signature, world.mine);
  }
}

// A dry run merges the link and the repository but records nothing: no
// checkpoint, no anchor, no commit, the link's files as they were.
TEST(MergeWithLinks, ADryRunRecordsNothing) {
  WithLinksWorld world({}, kLocal, kIncoming);
  int checkpoints = 0;
  Events events;
  const auto merged = world.merge_all(
      events,
      [&](merge::LinkMergeStep step, std::string_view) {
        if (step == merge::LinkMergeStep::Checkpointed) ++checkpoints;
        return true;
      },
      true);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(checkpoints, 0);
  EXPECT_EQ(world.staged_anchor(), std::nullopt);
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state);
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-content");
  EXPECT_FALSE(world.wc.exists("libs/core/x.txt~theirs"));
}

TEST(MergeWithLinks, APinMovedMeanwhileFailsTheMergeWithNothingWritten) {
  WithLinksWorld world({}, kLocal, kIncoming);
  const auto before = world.files_on_disk();
  base::Hash other_staged{};
  Events events;
  const auto merged = world.merge_all(events, [&](merge::LinkMergeStep step, std::string_view) {
    if (step != merge::LinkMergeStep::Merged) return true;
    auto other = read_state(*world.a, world.a_state);
    ok(run_coro(set_link_pin(*other, world.a_core, world.b->id(), world.common, world.b_branch)));
    other_staged = store_state(other);
    ok(run_coro(anchor::store_staged_anchor(*world.a, other_staged)));
    return true;
  });
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().debug().find("Link libs/core was re-pinned by another instance during its merge"),
            std::string::npos)
      << merged.error().debug();
  EXPECT_EQ(world.staged_anchor(), std::optional<base::Hash>(other_staged));
  EXPECT_EQ(world.files_on_disk(), before);
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state);
}

}  // namespace
}  // namespace kestrine::revision::links::testing
