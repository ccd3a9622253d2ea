// Branching and merging end to end through the public headers, over a
// repository made by `create_local_repository` with real stores in a
// temporary folder: revisions are staged as the file stage does and
// committed by the library's commit; the working copy moves between
// revisions by realizing their difference and moving its anchors; merges run
// the library's own diff base, three-way diff, driver, remote look-up and
// commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::merge {
namespace {


using revision::testing::ok;
using revision::testing::P;

constexpr std::string_view BASE_TEXT = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";

std::string edited(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

// What the caller of a library call receives.
struct Events {
  std::mutex mutex;
  std::vector<std::string> conflict_files;
  std::vector<api::KestrineRevisionCommitRevisionEventData> revisions;
  int merge_begins = 0;
  int merge_ends = 0;
  bool end_has_conflicts = false;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* file = api::event_payload<api::KestrineBranchMergeConflictFileEventData>(*event)) {
      self->conflict_files.emplace_back(file->path.view());
    }
    if (api::event_payload<api::KestrineBranchMergeStartBeginEventData>(*event)) ++self->merge_begins;
    if (auto* end = api::event_payload<api::KestrineBranchMergeStartEndEventData>(*event)) {
      ++self->merge_ends;
      self->end_has_conflicts = end->hasConflicts != 0;
    }
    if (auto* r = api::event_payload<api::KestrineRevisionCommitRevisionEventData>(*event)) {
      self->revisions.push_back(*r);
    }
  }
};

// Runs `body` inside a library call (offline unset) whose events go to `events`.
template <class Body>
auto in_call(Events& events, Body body) {
  boost::asio::io_context io;
  std::optional<decltype(body())> result;
  {
    auto relay = api::EventRelay::create(&Events::callback, &events, io.get_executor());
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(call);
    result.emplace(body());
    relay->close();
  }
  io.run();
  return std::move(*result);
}

struct WorkingCopy : revision::testing::LocalWorkingCopy {
  base::AddressContext main = keys::name_hash_id("main");
  base::AddressContext variation = keys::name_hash_id("variation");

  std::string read(const std::string& path) { return read_file(path); }

  commit::CommitResult<base::Hash> commit(Events& events, std::string message = "a message") {
    return in_call(events, [&] {
      commit::CommitRequest request;
      request.message = std::move(message);
      return run_coro(commit::commit(context, request));
    });
  }
  base::Hash stage_and_commit() {
    stage();
    Events events;
    return ok(commit(events));
  }

  // Records local edits as dirty marks in the staged state, as the scan does.
  void mark_dirty(const std::vector<paths::RepoPath>& edited_paths) {
    auto records = dirty::working_copy_records(context);
    ok(run_coro(dirty::apply_dirty_paths(edited_paths, context, *records)));
  }

  // Moves the working copy to `revision` of `branch`: the difference is
  // verified and realized, then the anchors follow.
  void move_to(base::AddressContext branch, const base::Hash& revision) {
    auto from = state_at(current_anchor());
    auto to = state_at(revision);
    auto changes = std::make_shared<const std::vector<stream::NodeChange>>(
        ok(run_coro(diff::diff_sides_sorted(side(from), side(to), P(""), nullptr, 0))));
    auto provider = fs::FilesystemProvider::make_os(work);
    realize::VerifyRequest verify;
    verify.changes = changes;
    verify.context = context;
    verify.provider = provider;
    verify.current = from;
    auto kept = ok(run_coro(realize::verify_changes(verify)));
    realize::RealizeSettings settings;
    settings.context = context;
    settings.provider = provider;
    ok(run_coro(realize::realize_changes(settings,
                                         std::make_shared<const std::vector<stream::NodeChange>>(std::move(kept)))));
    ok(run_coro(anchor::store_current_anchor(*context, revision)));
    ok(run_coro(anchor::store_current_anchor_branch(*context, branch)));
    ok(run_coro(anchor::clear_staged_anchor(*context)));
  }

  // A merge of `source`'s latest revision into the working copy, with the
  // library's default steps (the remote latest looked up on the repository).
  MergeStartRequest merge_of(base::AddressContext source) {
    MergeStartRequest r;
    r.current_revision = current_anchor();
    r.source_branch = source;
    r.target_branch = ok(run_coro(anchor::load_current_anchor(*context))).context;
    r.context = context;
    return r;
  }
  MergeResult<MergeStartOutcome> merge(Events& events, MergeStartRequest request) {
    return in_call(events, [&] { return run_coro(merge_start(std::move(request))); });
  }

  // The carry as a sync merge stores it before merging.
  void store_carry(const base::Hash& parent, const base::Hash& other) {
    auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
    ok(run_coro(store_merge_carry(*context, parent, other, anchored.staged)));
  }
  base::Hash carry_value() {
    const keys::StoreKey key = commit::merge_carry_key();
    auto value = ok(run_coro(context->mutable_store()->load(context->id(), key.hash, key.kind)));
    base::Hash hash;
    if (value) std::copy(value->begin(), value->begin() + 32, hash.bytes.begin());
    return hash;
  }

  std::uint16_t flags_at(const state::RevisionStateHandle& st, std::string_view path) {
    return node_at(st, path).flags;
  }
};

std::string error_text(const auto& result) { return result ? std::string() : result.error().display(); }

// Two revisions on main; a variation branch from revision 2 with its own
// edit of notes.txt (none: its deletion); then main's own edit (or
// deletion), with a local edit of other.txt the merge does not touch recorded
// as a dirty mark.
struct Branches {
  WorkingCopy wc;
  base::Hash r1, r2, r3, r4;

  void write_or_delete(std::optional<std::string_view> text) {
    if (text) {
      wc.write("notes.txt", *text);
    } else {
      std::filesystem::remove(wc.work / "notes.txt");
    }
  }

  Branches(std::optional<std::string_view> theirs, std::optional<std::string_view> mine) {
    wc.write("notes.txt", BASE_TEXT);
    wc.write("other.txt", "other");
    r1 = wc.stage_and_commit();
    wc.write("keep.txt", "kept");
    r2 = wc.stage_and_commit();

    branch::CreateBranch create;
    create.name = "variation";
    create.id = wc.variation;
    create.stack = {branch::BranchPoint{wc.main, r2}};
    EXPECT_EQ(ok(run_coro(branch::create_branch(*wc.context, create))), wc.variation);
    EXPECT_EQ(wc.head(wc.variation), r2);
    ok(run_coro(anchor::store_current_anchor_branch(*wc.context, wc.variation)));
    write_or_delete(theirs);
    r3 = wc.stage_and_commit();
    EXPECT_EQ(wc.head(wc.variation), r3);
    EXPECT_EQ(wc.head(wc.main), r2);

    wc.move_to(wc.main, r2);
    EXPECT_EQ(wc.read("notes.txt"), BASE_TEXT);
    write_or_delete(mine);
    r4 = wc.stage_and_commit();
    EXPECT_EQ(wc.head(wc.main), r4);

    wc.write("other.txt", "other, edited here");
    wc.mark_dirty({P("other.txt")});
  }
};

TEST(BranchMerge, DisjointEditsMergeCleanlyAndCommitATwoParentRevision) {
  const std::string theirs = edited(BASE_TEXT, "six", "SIX theirs");
  const std::string mine = edited(BASE_TEXT, "two", "TWO mine");
  Branches b(theirs, mine);
  WorkingCopy& wc = b.wc;
  // The carry the commit of this merge finds: its parents are the merge's.
  wc.store_carry(b.r4, b.r3);
  ASSERT_NE(wc.carry_value(), base::Hash{});

  Events events;
  // Not offline: a repository without a remote has no remote latest.
  auto merged = wc.merge(events, wc.merge_of(wc.variation));
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_FALSE(merged->has_conflicts);
  EXPECT_EQ(events.merge_begins, 1);
  EXPECT_EQ(events.merge_ends, 1);
  EXPECT_FALSE(events.end_has_conflicts);
  EXPECT_TRUE(events.conflict_files.empty());
  EXPECT_EQ(wc.read("notes.txt"), edited(mine, "six", "SIX theirs"));
  for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
    EXPECT_FALSE(wc.exists("notes.txt" + std::string(suffix))) << suffix;
  }
  EXPECT_EQ(wc.read("other.txt"), "other, edited here");
  EXPECT_EQ(wc.staged_anchor(), merged->signature);
  // The merge's staged state holds no dirty marks: the carry keeps them.
  EXPECT_EQ(wc.flags_at(merged->staged, "other.txt") & node::flags::Dirty, 0);

  Events committed_events;
  auto committed = in_call(committed_events, [&] {
    return run_coro(auto_commit_merge(library_commit_step(wc.context), "Merge variation"));
  });
  ASSERT_TRUE(committed) << committed.error().debug();
  auto revision = wc.state_at(*committed);
  const state::StateHeader header = revision->header();
  EXPECT_EQ(header.parent, b.r4);
  EXPECT_EQ(header.other_parent, b.r3);
  EXPECT_EQ(header.revision, 4u);
  EXPECT_EQ(header.flags & state::HEADER_KEPT_FLAGS, 0u);
  ASSERT_EQ(committed_events.revisions.size(), 1u);
  EXPECT_EQ(committed_events.revisions[0].parentOther, b.r3);
  EXPECT_EQ(wc.head(wc.main), *committed);
  EXPECT_EQ(wc.current_anchor(), *committed);
  EXPECT_EQ(wc.head(wc.variation), b.r3);
  // The merged text is what the revision stores.
  const node::Node notes =
      ok(run_coro(state::get_node(*revision, ok(run_coro(state::lookup_node(*revision, 0, P("notes.txt")))))));
  auto stored = ok(run_coro(immutable::read_immutable_defragmented(wc.context->revision_store(), notes.address,
                                                                  wc.context->make_read_options(), std::nullopt)));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), edited(mine, "six", "SIX theirs"));

  // The carry was taken: its key cleared and the dirty mark set again.
  EXPECT_EQ(wc.carry_value(), base::Hash{});
  ASSERT_TRUE(wc.staged_anchor());
  EXPECT_NE(wc.flags_at(wc.state_at(*wc.staged_anchor()), "other.txt") & node::flags::Dirty, 0);
  // A merge of a variation is no sync: the last sync point stays unset.
  EXPECT_FALSE(run_coro(branch::load_mutable_value(*wc.context, branch::BRANCH_LAST_SYNC, wc.main)));
}

// A branch merged already brings nothing in: merged again (its head the
// diff base), or a branch at a revision the current one descends from, the
// sync merge answers the current revision, and nothing is recorded: no
// staged state, no revision, no file written.
TEST(BranchMerge, ABranchMergedAlreadyBringsNothingInAndRecordsNothing) {
  const std::string theirs = edited(BASE_TEXT, "six", "SIX theirs");
  const std::string mine = edited(BASE_TEXT, "two", "TWO mine");
  Branches b(theirs, mine);
  WorkingCopy& wc = b.wc;
  Events events;
  auto first = in_call(events, [&] { return run_coro(sync_merge(wc.context, wc.variation, SyncMergeArguments{})); });
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(wc.current_anchor(), *first);
  const auto staged_before = wc.staged_anchor();
  const std::string merged_text = wc.read("notes.txt");

  // The variation again, then a branch at main's revision before the merge.
  branch::CreateBranch older;
  older.name = "older";
  older.id = keys::name_hash_id("older");
  older.stack = {branch::BranchPoint{wc.main, b.r4}};
  ok(run_coro(branch::create_branch(*wc.context, older)));
  for (const base::AddressContext& source : {wc.variation, older.id}) {
    Events again_events;
    auto again = in_call(again_events, [&] { return run_coro(sync_merge(wc.context, source, SyncMergeArguments{})); });
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(wc.current_anchor(), *first);
    EXPECT_EQ(wc.head(wc.main), *first);
    EXPECT_EQ(wc.staged_anchor(), staged_before);
    EXPECT_TRUE(again_events.revisions.empty());
    EXPECT_EQ(again_events.merge_ends, 0);
    EXPECT_EQ(wc.read("notes.txt"), merged_text);
  }
}

TEST(BranchMerge, OverlappingEditsStayInConflictUntilResolved) {
  const std::string theirs = edited(BASE_TEXT, "four", "FOUR theirs");
  const std::string mine = edited(BASE_TEXT, "four", "FOUR mine");
  Branches b(theirs, mine);
  WorkingCopy& wc = b.wc;
  // A carry for other parents than the merge's.
  wc.store_carry(b.r4, b.r1);
  const base::Hash stale_carry = wc.carry_value();
  ASSERT_NE(stale_carry, base::Hash{});

  Events events;
  auto merged = wc.merge(events, wc.merge_of(wc.variation));
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_TRUE(merged->has_conflicts);
  EXPECT_TRUE(events.end_has_conflicts);
  EXPECT_EQ(events.conflict_files, (std::vector<std::string>{"notes.txt"}));
  const std::string notes = wc.read("notes.txt");
  EXPECT_NE(notes.find("<<<<<<< ours\nFOUR mine\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("||||||| original\nfour\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("=======\nFOUR theirs\n>>>>>>> theirs\n"), std::string::npos) << notes;
  EXPECT_EQ(wc.read("notes.txt~mine"), mine);
  EXPECT_EQ(wc.read("notes.txt~theirs"), theirs);
  EXPECT_EQ(wc.read("notes.txt~base"), BASE_TEXT);

  // While the merge waits, no other merge starts.
  auto again = run_coro(check_no_merge_in_progress(*wc.context));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("A merge is already in progress"), std::string::npos);
  auto staged_merge = wc.state_at(*wc.staged_anchor());
  auto carried = run_coro(store_merge_carry(*wc.context, b.r4, b.r3, staged_merge));
  ASSERT_FALSE(carried);
  EXPECT_NE(carried.error().display().find("Cannot merge with staged state"), std::string::npos);

  // The commit is refused while the conflict is open, also with the file edited.
  Events commit_events;
  auto refused = wc.commit(commit_events, "Merge variation");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::Conflict>()) << refused.error().debug();
  EXPECT_EQ(error_text(refused), "Unable to commit when notes.txt is still in conflict");
  const std::string resolved = edited(BASE_TEXT, "four", "FOUR both");
  wc.write("notes.txt", resolved);
  EXPECT_EQ(error_text(wc.commit(commit_events, "Merge variation")),
            "Unable to commit when notes.txt is still in conflict");
  EXPECT_TRUE(wc.exists("notes.txt~theirs"));

  // Staged again as it stands, the file is still in conflict.
  wc.stage("notes.txt");
  EXPECT_EQ(error_text(wc.commit(commit_events, "Merge variation")),
            "Unable to commit when notes.txt is still in conflict");
  // Staged as resolved, it settles the conflict: the commit goes through.
  wc.stage("notes.txt", node::flags::StagedMergeResolved);
  auto committed = wc.commit(commit_events, "Merge variation");
  ASSERT_TRUE(committed) << committed.error().debug();
  const state::StateHeader header = wc.state_at(*committed)->header();
  EXPECT_EQ(header.parent, b.r4);
  EXPECT_EQ(header.other_parent, b.r3);
  for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
    EXPECT_FALSE(wc.exists("notes.txt" + std::string(suffix))) << suffix;
  }
  EXPECT_EQ(wc.read("notes.txt"), resolved);
  EXPECT_TRUE(run_coro(check_no_merge_in_progress(*wc.context)));
  // The carry named other parents: cleared and dropped, no dirty mark set.
  EXPECT_EQ(wc.carry_value(), base::Hash{});
  if (auto staged = wc.staged_anchor()) {
    EXPECT_EQ(wc.flags_at(wc.state_at(*staged), "other.txt") & node::flags::Dirty, 0);
  }
}

// A file one side deleted and the other edited is a conflict that the commit
// stops on, naming it, until it is decided: in either direction, whether the
// merge ran to its end or was killed once it had written the working copy
// (the next commit then finishes it), and also once the whole tree was staged
// over it (which finds a file this side deleted absent). Decided (staged as
// resolved: the deletion kept, or the edit), the merge commits with both
// parents and its side files go.
TEST(BranchMerge, AFileDeletedOnOneSideAndEditedOnTheOtherStaysInConflictUntilDecided) {
  const std::string edit = edited(BASE_TEXT, "four", "FOUR edited");
  struct Row {
    const char* name;
    bool deleted_here;  // else edited here and deleted there
    bool killed;
  };
  const Row rows[] = {{"deleted here, edited there", true, false},
                      {"deleted here, edited there, killed", true, true},
                      {"edited here, deleted there", false, false},
                      {"edited here, deleted there, killed", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string_view> edited_side = edit;
    Branches b(row.deleted_here ? edited_side : std::nullopt, row.deleted_here ? std::nullopt : edited_side);
    WorkingCopy& wc = b.wc;
    wc.store_carry(b.r4, b.r3);
    if (row.killed) wc.sync();
    {
      Events events;
      auto merged = wc.merge(events, wc.merge_of(wc.variation));
      ASSERT_TRUE(merged) << error_text(merged);
      EXPECT_TRUE(merged->has_conflicts);
      EXPECT_EQ(events.conflict_files, (std::vector<std::string>{"notes.txt"}));
    }
    // The edited side's text stands beside the file or in it, never lost.
    if (row.deleted_here) {
      EXPECT_FALSE(wc.exists("notes.txt"));
      EXPECT_EQ(wc.read("notes.txt~theirs"), edit);
    } else {
      EXPECT_EQ(wc.read("notes.txt"), edit);
      EXPECT_EQ(wc.read("notes.txt~base"), BASE_TEXT);
    }
    if (row.killed) wc.crash_and_reopen();

    wc.stage();
    for (int attempt = 0; attempt < 2; ++attempt) {
      Events commit_events;
      auto refused = wc.commit(commit_events, "Merge variation");
      ASSERT_FALSE(refused) << "committed with the conflict open, attempt " << attempt;
      EXPECT_TRUE(refused.error().holds<error_set::Conflict>()) << refused.error().debug();
      EXPECT_EQ(error_text(refused), "Unable to commit when notes.txt is still in conflict");
      EXPECT_EQ(wc.head(wc.main), b.r4);
    }
    EXPECT_EQ(wc.exists("notes.txt"), !row.deleted_here);

    // Decided as it stands: the deletion here, the edit here.
    wc.stage("notes.txt", node::flags::StagedMergeResolved);
    Events commit_events;
    auto committed = wc.commit(commit_events, "Merge variation");
    ASSERT_TRUE(committed) << error_text(committed);
    auto revision = wc.state_at(*committed);
    EXPECT_EQ(revision->header().parent, b.r4);
    EXPECT_EQ(revision->header().other_parent, b.r3);
    EXPECT_EQ(wc.head(wc.main), *committed);
    auto found = run_coro(state::lookup_node(*revision, 0, P("notes.txt")));
    if (row.deleted_here) {
      EXPECT_FALSE(found && node::is_real_node(*found)) << "the decided deletion is committed";
    } else {
      const node::Node notes = wc.node_at(revision, "notes.txt");
      auto stored = ok(run_coro(immutable::read_immutable_defragmented(
          wc.context->revision_store(), notes.address, wc.context->make_read_options(), std::nullopt)));
      EXPECT_EQ(std::string(stored.begin(), stored.end()), edit);
    }
    for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
      EXPECT_FALSE(wc.exists("notes.txt" + std::string(suffix))) << suffix;
    }
    EXPECT_TRUE(run_coro(check_no_merge_in_progress(*wc.context)));
  }
}

TEST(BranchMerge, AWorkingCopyWithStagedChangesCannotMerge) {
  Branches b(edited(BASE_TEXT, "six", "SIX theirs"), edited(BASE_TEXT, "two", "TWO mine"));
  WorkingCopy& wc = b.wc;
  wc.stage("other.txt");
  auto anchored = ok(run_coro(anchor::open_anchored_states(*wc.context)));
  auto refused = run_coro(store_merge_carry(*wc.context, b.r4, b.r3, anchored.staged));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused), "Cannot merge with staged state");
  EXPECT_EQ(wc.carry_value(), base::Hash{});
}

// The branch's newer revision stands where the remote would have it (the
// transport is not there to ask): the working copy's branch is merged into
// itself, and its commit records that revision as the last sync point.
TEST(BranchMerge, ASyncMergeCommitRecordsTheLastSyncPoint) {
  WorkingCopy wc;
  wc.write("notes.txt", BASE_TEXT);
  wc.write("other.txt", "other");
  wc.stage_and_commit();
  wc.write("keep.txt", "kept");
  const base::Hash r2 = wc.stage_and_commit();
  const std::string theirs = edited(BASE_TEXT, "six", "SIX remote");
  wc.write("notes.txt", theirs);
  const base::Hash r3 = wc.stage_and_commit();
  // Back to 2: the newer revision is only on the "remote".
  ok(run_coro(branch::set_branch_head(*wc.context, wc.main, r3, r2, false)));
  wc.move_to(wc.main, r2);
  wc.write("other.txt", "other, edited here");
  wc.mark_dirty({P("other.txt")});
  wc.store_carry(r2, r3);

  MergeStartRequest request = wc.merge_of(wc.main);
  request.remote_latest = [r3](const repository::RepositoryContext&,
                               base::AddressContext) -> boost::asio::awaitable<MergeResult<base::Hash>> { co_return r3; };
  Events events;
  auto merged = wc.merge(events, std::move(request));
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_FALSE(merged->has_conflicts);
  EXPECT_EQ(wc.read("notes.txt"), theirs);
  EXPECT_EQ(merged->staged->header().parent, r3);
  EXPECT_EQ(merged->staged->header().other_parent, r2);

  Events commit_events;
  auto committed = in_call(commit_events, [&] {
    return run_coro(auto_commit_merge(library_commit_step(wc.context), "Sync"));
  });
  ASSERT_TRUE(committed) << committed.error().debug();
  const state::StateHeader header = wc.state_at(*committed)->header();
  EXPECT_EQ(header.parent, r3);
  EXPECT_EQ(header.other_parent, r2);
  auto last_sync = run_coro(branch::load_mutable_value(*wc.context, branch::BRANCH_LAST_SYNC, wc.main));
  ASSERT_TRUE(last_sync) << last_sync.error().debug();
  EXPECT_EQ(*last_sync, r3);
  // The carry's parents are the commit's crossed: the dirty mark is back.
  EXPECT_EQ(wc.carry_value(), base::Hash{});
  ASSERT_TRUE(wc.staged_anchor());
  EXPECT_NE(wc.flags_at(wc.state_at(*wc.staged_anchor()), "other.txt") & node::flags::Dirty, 0);
}

// ---------------------------------------------------------------------------
// A merge killed once it has written the working copy: its own staged state
// never reached the disk, the record it made before writing did.

struct KilledMerge {
  Branches b;
  WorkingCopy& wc = b.wc;
  std::string theirs, mine;

  KilledMerge(std::string_view their_text, std::string_view my_text)
      : b(their_text, my_text), theirs(their_text), mine(my_text) {
    wc.store_carry(b.r4, b.r3);
    wc.sync();
    {
      Events events;
      auto merged = wc.merge(events, wc.merge_of(wc.variation));
      EXPECT_TRUE(merged) << error_text(merged);
    }
    wc.crash_and_reopen();
  }
};

TEST(BranchMerge, AMergeKilledAfterWritingItsFilesIsStillInProgress) {
  const std::string theirs = edited(BASE_TEXT, "six", "SIX theirs");
  const std::string mine = edited(BASE_TEXT, "two", "TWO mine");
  KilledMerge k(theirs, mine);
  WorkingCopy& wc = k.wc;
  EXPECT_EQ(wc.read("notes.txt"), edited(mine, "six", "SIX theirs"));
  EXPECT_EQ(wc.current_anchor(), k.b.r4);
  ASSERT_TRUE(wc.staged_anchor());
  auto recorded = wc.state_at(*wc.staged_anchor());
  EXPECT_EQ(recorded->header().parent, k.b.r4);
  EXPECT_EQ(recorded->header().other_parent, k.b.r3);
  EXPECT_NE(wc.flags_at(recorded, "notes.txt") & node::flags::Dirty, 0);
  auto again = run_coro(check_no_merge_in_progress(*wc.context));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("A merge is already in progress"), std::string::npos);

  // Finished: the merged files staged and committed give a revision with both parents.
  wc.stage();
  Events events;
  const auto committed = wc.commit(events, "Merge variation");
  ASSERT_TRUE(committed) << error_text(committed);
  auto revision = wc.state_at(*committed);
  EXPECT_EQ(revision->header().parent, k.b.r4);
  EXPECT_EQ(revision->header().other_parent, k.b.r3);
  EXPECT_EQ(wc.head(wc.main), *committed);
  const node::Node notes = wc.node_at(revision, "notes.txt");
  auto stored = ok(run_coro(immutable::read_immutable_defragmented(wc.context->revision_store(), notes.address,
                                                                  wc.context->make_read_options(), std::nullopt)));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), edited(mine, "six", "SIX theirs"));
  // The carry's dirty mark survived the crash and the commit.
  EXPECT_EQ(wc.carry_value(), base::Hash{});
  ASSERT_TRUE(wc.staged_anchor());
  EXPECT_NE(wc.flags_at(wc.state_at(*wc.staged_anchor()), "other.txt") & node::flags::Dirty, 0);
}

TEST(BranchMerge, AMergeKilledAfterWritingItsFilesCanBeAbortedAndRunAgain) {
  const std::string theirs = edited(BASE_TEXT, "four", "FOUR theirs");
  const std::string mine = edited(BASE_TEXT, "four", "FOUR mine");
  KilledMerge k(theirs, mine);
  WorkingCopy& wc = k.wc;
  EXPECT_NE(wc.read("notes.txt").find("<<<<<<< ours"), std::string::npos);

  const auto restored = run_coro(abort_merge(wc.context));
  ASSERT_TRUE(restored) << error_text(restored);
  EXPECT_GE(*restored, 1u);
  EXPECT_EQ(wc.read("notes.txt"), mine);
  EXPECT_EQ(wc.read("other.txt"), "other, edited here");
  EXPECT_EQ(wc.current_anchor(), k.b.r4);
  // The marks the merge carried are the staged state's again; no merge is left.
  ASSERT_TRUE(wc.staged_anchor());
  {
    auto staged = wc.state_at(*wc.staged_anchor());
    EXPECT_EQ(staged->header().flags & state::HEADER_KEPT_FLAGS, 0u);
    EXPECT_NE(wc.flags_at(staged, "other.txt") & node::flags::Dirty, 0);
  }
  ok(run_coro(check_no_merge_in_progress(*wc.context)));
  const auto nothing = run_coro(abort_merge(wc.context));
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().display().find("No merge in progress"), std::string::npos);

  // After a crash right after the abort, the abort stands.
  wc.crash_and_reopen();
  EXPECT_EQ(wc.read("notes.txt"), mine);
  ok(run_coro(check_no_merge_in_progress(*wc.context)));
  for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
    std::filesystem::remove(wc.work / ("notes.txt" + std::string(suffix)));
  }
  // The merge runs again.
  wc.store_carry(k.b.r4, k.b.r3);
  Events events;
  auto merged = wc.merge(events, wc.merge_of(wc.variation));
  ASSERT_TRUE(merged) << error_text(merged);
  EXPECT_TRUE(merged->has_conflicts);
}

// An abort killed after each of its steps, once the delayed flush has
// written what it stored so far: after the reopen the merge is either still
// in progress (and a second abort ends it) or aborted, and either way the
// working files are the current revision's, the carried dirty mark is the
// staged state's, and the next commit has one parent and keeps the mark.
TEST(BranchMerge, AnAbortKilledAfterAnyStepLeavesTheMergeOrTheAbortWithItsMarks) {
  const std::string theirs = edited(BASE_TEXT, "four", "FOUR theirs");
  const std::string mine = edited(BASE_TEXT, "four", "FOUR mine");
  for (AbortStep kill_at : {AbortStep::RestoredFiles, AbortStep::StagedReplaced, AbortStep::CarryCleared}) {
    SCOPED_TRACE(static_cast<int>(kill_at));
    KilledMerge k(theirs, mine);
    WorkingCopy& wc = k.wc;
    const AbortStepHook kill = [&](AbortStep step) { return step != kill_at; };
    const auto stopped = run_coro(abort_merge(wc.context, kill));
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().display().find("Abort stopped"), std::string::npos) << stopped.error().display();
    wc.crash_and_reopen();

    if (!run_coro(check_no_merge_in_progress(*wc.context))) {
      const auto again = run_coro(abort_merge(wc.context));
      ASSERT_TRUE(again) << error_text(again);
    }
    ok(run_coro(check_no_merge_in_progress(*wc.context)));
    EXPECT_EQ(wc.read("notes.txt"), mine);
    EXPECT_EQ(wc.read("other.txt"), "other, edited here");
    EXPECT_EQ(wc.current_anchor(), k.b.r4);
    ASSERT_TRUE(wc.staged_anchor());
    auto staged = wc.state_at(*wc.staged_anchor());
    EXPECT_EQ(staged->header().flags & state::HEADER_KEPT_FLAGS, 0u);
    EXPECT_EQ(staged->header().other_parent, base::Hash{});
    EXPECT_NE(wc.flags_at(staged, "other.txt") & node::flags::Dirty, 0);

    wc.write("keep.txt", "kept, then edited");
    wc.stage("keep.txt");
    Events events;
    const auto committed = wc.commit(events, "after the abort");
    ASSERT_TRUE(committed) << error_text(committed);
    auto revision = wc.state_at(*committed);
    EXPECT_EQ(revision->header().parent, k.b.r4);
    EXPECT_EQ(revision->header().other_parent, base::Hash{});
    EXPECT_EQ(wc.carry_value(), base::Hash{});
    ASSERT_TRUE(wc.staged_anchor());
    EXPECT_NE(wc.flags_at(wc.state_at(*wc.staged_anchor()), "other.txt") & node::flags::Dirty, 0);
  }
}

TEST(BranchMerge, AMergeRefusedByItsFileCheckRecordsNothing) {
  const std::string theirs = edited(BASE_TEXT, "six", "SIX theirs");
  const std::string mine = edited(BASE_TEXT, "two", "TWO mine");
  Branches b(theirs, mine);
  WorkingCopy& wc = b.wc;
  const auto staged_before = wc.staged_anchor();
  wc.write("notes.txt", "a local edit");
  Events events;
  auto merged = wc.merge(events, wc.merge_of(wc.variation));
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().holds<error_set::LocalModifications>()) << merged.error().debug();
  EXPECT_EQ(wc.staged_anchor(), staged_before);
  ok(run_coro(check_no_merge_in_progress(*wc.context)));
}

// A text both sides edited apart merges clean, and the merge removes the
// side files it wrote for it. Just before that removal, someone puts a file
// of their own at one of the side files' names (each name in turn; other
// bytes, or none): the merge removes only the files it wrote, known by the
// identity each had once written, so the other two go and the one put there
// stays as it was put, through the merge and the commit after it.
TEST(BranchMerge, AFileOfTheUsersAtASideFilesNameStaysWhenACleanMergeRemovesItsOwn) {
  const std::string theirs = edited(BASE_TEXT, "six", "SIX theirs");
  const std::string mine = edited(BASE_TEXT, "two", "TWO mine");
  const std::vector<std::string> suffixes = {"~theirs", "~base", "~mine"};
  std::string matrix;
  for (const std::string& suffix : suffixes) {
    for (const std::string& put : {std::string("the user's own notes\n"), std::string()}) {
      const std::string row = "notes.txt" + suffix + " replaced by " + (put.empty() ? "an empty file" : "other bytes");
      SCOPED_TRACE(row);
      Branches b(theirs, mine);
      WorkingCopy& wc = b.wc;
      const std::string at = "notes.txt" + suffix;
      bool seen = false;
      io::faults::on_step(io::faults::FileStep::MergedText, [&](std::uint64_t) {
        // Every side file stands by now, the merge's own.
        for (const std::string& each : suffixes) EXPECT_TRUE(wc.exists("notes.txt" + each)) << each;
        wc.write(at + ".new", put);
        std::filesystem::rename(wc.work / (at + ".new"), wc.work / at);
        seen = true;
      });
      Events events;
      auto merged = in_call(events, [&] { return run_coro(sync_merge(wc.context, wc.variation, SyncMergeArguments{})); });
      io::faults::reset();
      ASSERT_TRUE(merged) << merged.error().debug();
      ASSERT_TRUE(seen);
      EXPECT_EQ(wc.read("notes.txt"), edited(mine, "six", "SIX theirs"));
      // The model: only the merge's own side files go.
      std::string cells;
      for (const std::string& each : suffixes) {
        const std::string name = "notes.txt" + each;
        const bool users = name == at;
        const bool there = wc.exists(name);
        EXPECT_EQ(there, users) << name;
        if (users && there) {
          EXPECT_EQ(wc.read(name), put) << name;
        }
        cells += " " + name + (there ? " stays" : " gone") + (there == users ? "" : " (WRONG)");
      }
      matrix += row + ":" + cells + "\n";
    }
  }
  std::printf("a clean merge's removal of its side files beside a file put at one of their names\n%s",
              matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::merge
