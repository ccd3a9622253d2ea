/*
 * Runs merges of small stored revisions and checks what they leave in the working files, the
 * staged state, the staged anchor and the events. MergeSetup stores a base and two revisions
 * derived from it; its hand-made entries replace the three-way diff, branch_diff turns them into a
 * BranchDiff, and driver() wraps that for merge_branch, while start() hands the same injected
 * steps to merge_start. Revisions are found by address, so a test that edits a state must
 * serialize it and update the stored address before it asks for a diff. Later groups use their own
 * setups for choosing the source revision, trial merges, grafts, the merge carry and the automatic
 * commit.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/task_context.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/metadata/metadata.h"
#include "tests/kestrine/revision/stage/stage_fixture.h"

namespace kestrine::revision::merge {
namespace {

using stage::testing::ok;
using stage::testing::P;
using stage::testing::WorkingTree;
using storage::testing::read_bytes;
using stream::NodeChangeAction;
namespace stdfs = std::filesystem;

constexpr std::string_view BASE_TEXT = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";

std::string edited(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must occur in the text: find would otherwise give npos, and replace throws
  // std::out_of_range for that. The first occurrence is replaced, so edited(BASE_TEXT, "two", "TWO
  // mine") changes the second line and keeps the other six.
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

bool on_disk(const stdfs::path& path) { return stdfs::exists(path); }

// The value of a result of any error set; the error's text otherwise.
template <class T, class E>
T any_ok(std::expected<T, E> result) {
  // Throwing ends the test at the failed step, so later lines never work on a value that is not
  // there.
  if (!result) throw std::runtime_error(result.error().debug());
  // A void result has no value to move out, so for it the return is not compiled and the function
  // just ends.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The events a call's caller receives.
struct MergeEvents {
  // Held by the callback while it changes the fields below. The test reads them without it, after
  // io.run() has returned.
  std::mutex mutex;
  std::vector<std::string> conflict_files;
  int begins = 0;
  int ends = 0;
  bool end_has_conflicts = false;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<MergeEvents*>(user_data);
    std::lock_guard lock(self->mutex);
    // event_payload gives null when the event is of another kind, so an event passes through the
    // three tests and changes only the fields of its own kind. The path is copied into a string of
    // the list's own and does not depend on the event afterwards.
    if (auto* file = api::event_payload<api::KestrineBranchMergeConflictFileEventData>(*event)) {
      self->conflict_files.emplace_back(file->path.view());
    }
    if (api::event_payload<api::KestrineBranchMergeStartBeginEventData>(*event)) ++self->begins;
    if (auto* end = api::event_payload<api::KestrineBranchMergeStartEndEventData>(*event)) {
      ++self->ends;
      self->end_has_conflicts = end->hasConflicts != 0;
    }
  }
};

// A base revision, a local (current) revision the working copy holds, and
// an incoming revision of another branch; both edit notes.txt.
struct MergeSetup {
  WorkingTree tree;
  base::Hash base_address, local_address, incoming_address;
  state::RevisionStateHandle base, local, incoming;
  base::AddressContext local_branch = WorkingTree::id_of(0x21);
  base::AddressContext incoming_branch = WorkingTree::id_of(0x22);

  // `mine` and `theirs`: notes.txt of each side. The incoming side also adds new.txt.
  MergeSetup(std::string_view mine, std::string_view theirs) {
    // The base has to be stored first: derived() reads it back by base_address for both sides,
    // which is what makes it their common parent. Both sides then get revision number 2.
    tree.commit_file("notes.txt", std::string(BASE_TEXT));
    tree.commit_file("keep.txt", "kept");
    base_address = ok(run_coro(state::serialize_state(tree.state)));
    base = ok(run_coro(state::read_state_data(*tree.context, base_address)));
    local = derived(mine, false, 2);
    local_address = ok(run_coro(state::serialize_state(local)));
    incoming = derived(theirs, true, 2);
    incoming_address = ok(run_coro(state::serialize_state(incoming)));
    // Both handles are replaced by states read from the store, so the diff entries made later
    // refer to what was really written and not to the states edited in memory.
    local = ok(run_coro(state::read_state_data(*tree.context, local_address)));
    incoming = ok(run_coro(state::read_state_data(*tree.context, incoming_address)));
    // The working copy holds the local revision.
    tree.write("notes.txt", std::string(mine));
  }

  state::RevisionStateHandle derived(std::string_view notes, bool add_new, std::uint64_t number) {
    // A new state is read from the base address for each call, so the edits of one side cannot
    // show up in the other.
    auto st = ok(run_coro(state::read_state_data(*tree.context, base_address)));
    const std::uint32_t id = ok(run_coro(state::lookup_node(*st, 0, P("notes.txt"))));
    // Size and address go in together and must describe the same bytes; here both come from
    // `notes`.
    ok(run_coro(state::update_node_content(*st, id, notes.size(), tree.store(std::string(notes)))));
    if (add_new) {
      node::Node file;
      file.flags = node::flags::File;
      file.name_hash = fsutil::folded_name_hash("new.txt");
      // The length of "incoming", the content stored on the next line.
      file.size = 8;
      file.address = tree.store("incoming");
      ok(run_coro(state::add_child_node(*st, 0, "new.txt", file)));
    }
    // Naming the base as parent is what makes the result a child revision of it; the state is
    // given back unserialized, so the caller still has to store it.
    st->set_parent(base_address, number);
    return st;
  }

  // Describes one side of a change by looking the path up in the given state. If the lookup fails,
  // the node is NO_NODE and the flags, address and mode keep their defaults; that is how the local
  // side of new.txt is told, since only the incoming revision has the file.
  stream::NodeChangeState side(state::RevisionStateHandle st, std::string_view path) {
    stream::NodeChangeState s;
    s.mapping.repository = tree.context;
    s.mapping.state = st;
    s.mapping.path = P(path);
    auto id = run_coro(state::lookup_node(*st, 0, P(path)));
    s.mapping.node = id ? *id : node::NO_NODE;
    if (id) {
      const node::Node record = ok(run_coro(state::get_node(*st, *id)));
      s.flags = record.flags;
      s.address = record.address;
      s.mode = record.mode;
    }
    return s;
  }
  stream::NodeChange change(NodeChangeAction action, state::RevisionStateHandle from, state::RevisionStateHandle to,
                            std::string_view path) {
    stream::NodeChange c;
    c.action = action;
    c.from = side(from, path);
    c.to = side(to, path);
    return c;
  }
  // Both changes start at the base and end at their own side. The order of the two counts: the
  // incoming change comes first, the local one second.
  ConflictPair notes_pair() {
    return ConflictPair{change(NodeChangeAction::Keep, base, incoming, "notes.txt"),
                        change(NodeChangeAction::Keep, base, local, "notes.txt")};
  }
  // What the three-way diff of base, incoming and local gives.
  std::vector<DiffEntry> entries() {
    // new.txt goes from local to incoming, as it changed on one side only and needs no pair.
    // notes.txt was edited on both sides and is therefore given as a pair.
    return {DiffEntry(change(NodeChangeAction::Add, local, incoming, "new.txt")), DiffEntry(notes_pair())};
  }
  ThreeWayDiff fake_diff() {
    auto list = entries();
    // The list is copied into the closure, so the step does not need this object to reach it. The
    // coroutine reads the list through the closure, though, so the callable has to live until the
    // awaitable has finished.
    return [list](ThreeWayDiffRequest, DiffSink& sink) -> boost::asio::awaitable<MergeResult<void>> {
      for (const DiffEntry& entry : list) {
        auto op = sink.send(entry);
        // A sink that answers false stops the sending, but the step itself still returns success;
        // noticing a closed receiver is left to the caller.
        if (!co_await std::move(op)) break;
      }
      co_return MergeResult<void>{};
    };
  }
  DiffBaseStep fixed_base() {
    // The hash is copied into a local so that the closure holds the value and not a pointer to
    // this object. The step ignores its arguments and searches no history: the base is known
    // beforehand.
    const base::Hash b = base_address;
    return [b](const repository::RepositoryContext&, base::AddressContext, base::Hash, base::AddressContext,
               base::Hash) -> boost::asio::awaitable<MergeResult<base::Hash>> { co_return b; };
  }
  BranchDiff diff(bool auto_resolve = true) {
    // Incoming is the source and local the target. Both addresses are read at the time of the
    // call, so tests that change a revision must have updated them by then. With auto_resolve left
    // on, conflict pairs go through a trial merge and may come back marked as automerged.
    BranchDiffRequest r;
    r.context = tree.context;
    r.source_branch = incoming_branch;
    r.source_revision = incoming_address;
    r.target_branch = local_branch;
    r.target_revision = local_address;
    r.auto_resolve = auto_resolve;
    r.diff = fake_diff();
    r.diff_base = fixed_base();
    return ok(run_coro(branch_diff(std::move(r))));
  }
  MergeBranchRequest driver(BranchDiff d, MergeKind kind = MergeKind::Merge) {
    // The diff is moved into the request, so a driver serves for one merge; a second merge in the
    // same test needs a new s.diff().
    MergeBranchRequest r;
    r.diff = std::move(d);
    r.context = tree.context;
    r.filesystem = fs::os_filesystem_source(tree.work, tree.calls);
    r.target_branch = local_branch;
    r.kind = kind;
    return r;
  }
  // Empty when no staged anchor is recorded, which the tests take as the sign that a merge left
  // nothing in progress.
  std::optional<base::Hash> staged_anchor() { return any_ok(run_coro(anchor::load_staged_anchor(*tree.context))); }
  node::Node staged_node(state::RevisionState& st, std::string_view path) {
    return ok(run_coro(state::get_node(st, ok(run_coro(state::lookup_node(st, 0, P(path)))))));
  }
  MergeStartRequest start(RemoteLatestStep remote) {
    // Unlike driver(), this passes no finished diff: merge_start gets the steps and the revision
    // to start from, and finds the source revision by itself. The source branch therefore needs a
    // stored head, which the tests set first; `remote` is the part they vary.
    MergeStartRequest r;
    r.current_revision = local_address;
    r.source_branch = incoming_branch;
    r.target_branch = local_branch;
    r.context = tree.context;
    r.filesystem = fs::os_filesystem_source(tree.work, tree.calls);
    r.diff = fake_diff();
    r.diff_base = fixed_base();
    r.remote_latest = std::move(remote);
    return r;
  }
};

const std::string MINE_DISJOINT = edited(BASE_TEXT, "two", "TWO mine");
const std::string THEIRS_DISJOINT = edited(BASE_TEXT, "six", "SIX theirs");

RemoteLatestStep failing_remote(LibraryErrorKind error) {
  // The error is captured by value and copied into each result, so the step gives the same failure
  // however often it is asked.
  return [error](const repository::RepositoryContext&,
                 base::AddressContext) -> boost::asio::awaitable<MergeResult<base::Hash>> {
    co_return std::unexpected(error);
  };
}

// ---------------------------------------------------------------------------
// Clean merges.

TEST(Merge, DisjointEditsOfOneTextFileMergeCleanly) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  BranchDiff d = s.diff();
  // Two entries went in, but new.txt is a single change, so only the notes.txt pair is counted
  // here.
  ASSERT_EQ(d.conflicts.size(), 1u);
  // The clean trial merge marks the pair and passes it on as the pair.
  EXPECT_EQ(d.conflicts[0].local.flags & stream::change_flags::ConflictAutomerged,
            stream::change_flags::ConflictAutomerged);
  auto merged = run_coro(merge_branch(s.driver(std::move(d))));
  ASSERT_TRUE(merged) << merged.error().debug();
  // Both edits are in the working file; no side file is left.
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt"), edited(MINE_DISJOINT, "six", "SIX theirs"));
  EXPECT_EQ(read_bytes(s.tree.work / "new.txt"), "incoming");
  for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
    EXPECT_FALSE(on_disk(s.tree.work / ("notes.txt" + std::string(suffix)))) << suffix;
  }
  state::RevisionState& staged = *merged->staged;
  // Masked because the node can carry other flags as well; what counts is which of the merge
  // states is set.
  EXPECT_EQ(s.staged_node(staged, "notes.txt").flags & node::flags::StagedMergeBits, node::flags::StagedMergeResolved);
  // The automatic merge is counted under its own number and must not be counted as a conflict too.
  EXPECT_EQ(realize::snapshot_sync_progress(*merged->progress).file_automerge, 1u);
  EXPECT_EQ(realize::snapshot_sync_progress(*merged->progress).file_conflict, 0u);
  const state::StateHeader header = staged.header();
  EXPECT_EQ(header.flags & 0x02, 0u);  // no open conflict
  // The local revision stays the first parent and the incoming one becomes the other parent. The
  // revision number is still 0, although the local parent has number 2: the staged state is not a
  // numbered revision yet.
  EXPECT_EQ(header.parent, s.local_address);
  EXPECT_EQ(header.other_parent, s.incoming_address);
  EXPECT_EQ(header.revision, 0u);
  // The address the merge returns must be the one recorded in the working copy, since that record
  // is what later operations find.
  EXPECT_EQ(s.staged_anchor(), merged->staged_address);
  auto open = ok(run_coro(first_unresolved_conflict(staged)));
  EXPECT_FALSE(open);
  // A second merge is refused while this one waits for its commit.
  auto again = run_coro(check_no_merge_in_progress(*s.tree.context));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().debug().find("A merge is already in progress"), std::string::npos);
}

// The merged side's metadata passes on less what describes that revision alone.
TEST(Merge, RevisionMetadataIsInheritedAndNamesTheMerge) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  // Three entries with different fates: ticket is inherited, while message and cherry-picked-from
  // tell about the incoming revision itself and must not reach the merge.
  metadata::MetadataBlob incoming_metadata = metadata::new_metadata();
  any_ok(metadata::metadata_set_bytes(incoming_metadata, "message", "their message"));
  any_ok(metadata::metadata_set_bytes(incoming_metadata, "ticket", "T-1"));
  any_ok(metadata::metadata_set_hash(incoming_metadata, "cherry-picked-from", s.base_address));
  s.incoming->set_metadata_address(ok(run_coro(branch::store_metadata(*s.tree.context, incoming_metadata))));
  // The metadata address was set in memory only. Storing the state again gives the revision that
  // has it, and incoming_address must follow, because s.diff() reads that field.
  s.incoming_address = ok(run_coro(state::serialize_state(s.incoming)));
  s.incoming = ok(run_coro(state::read_state_data(*s.tree.context, s.incoming_address)));
  auto context = api::make_call_context(api::KestrineGlobalArgs{}, nullptr, "", false);
  context->set_user_identity("merger@example");
  // The merge takes the user identity from the call context of the running task, so the scope has
  // to be open before merge_branch starts; "merged-by" is checked against this identity.
  base::TaskContextScope scope(context);
  auto merged = run_coro(merge_branch(s.driver(s.diff())));
  ASSERT_TRUE(merged) << merged.error().debug();
  const metadata::MetadataBlob blob =
      ok(run_coro(branch::load_metadata(*s.tree.context, merged->staged->metadata_address())));
  EXPECT_EQ(any_ok(metadata::metadata_get_string(blob, "ticket")), "T-1");
  EXPECT_EQ(any_ok(metadata::metadata_get_string(blob, "merged-by")), "merger@example");
  // The branch entry names the branch merged into, not the one the metadata was inherited from.
  EXPECT_EQ(any_ok(metadata::metadata_branch(blob)), s.local_branch);
  EXPECT_FALSE(metadata::metadata_get_string(blob, "message"));
  EXPECT_FALSE(metadata::metadata_get_hash(blob, "cherry-picked-from"));
}

// A file-metadata entry: `reference` in its first 32 bytes, `rest` after them.
node::NodeFileMetadata metadata_entry(std::uint8_t reference, std::uint8_t rest) {
  // The two parts get different bytes so that a test can tell which of them a merge replaced and
  // which it left.
  node::NodeFileMetadata entry{};
  std::fill(entry.begin(), entry.begin() + 32, reference);
  std::fill(entry.begin() + 32, entry.end(), rest);
  return entry;
}

void set_entry(state::RevisionState& st, std::string_view path, const node::NodeFileMetadata& entry) {
  // Changes the state in memory only; a test that wants the merge to load the entry by address
  // must serialize the state afterwards.
  ok(run_coro(state::set_file_metadata(st, ok(run_coro(state::lookup_node(st, 0, P(path)))), entry)));
}

node::NodeFileMetadata entry_at(state::RevisionState& st, std::string_view path) {
  return ok(run_coro(state::file_metadata(st, ok(run_coro(state::lookup_node(st, 0, P(path)))))));
}

// Every record the library logs while a test runs.
struct LogLines {
  LogLines() {
    base::set_minimum_log_level(0);
    // The callback receives this object's address as its user data, so the object has to stay in
    // place until the destructor takes the callback back.
    base::set_host_log_callback(&LogLines::record, this);
  }
  ~LogLines() { base::set_host_log_callback(nullptr, nullptr); }
  static void record(std::uint32_t, const char*, std::size_t, const char* message, std::size_t length, void* self) {
    auto* lines = static_cast<LogLines*>(self);
    std::lock_guard hold(lines->lock);
    // The length is passed on explicitly, so the line is copied without relying on a terminating
    // NUL.
    lines->lines.emplace_back(message, length);
  }
  bool has(std::string_view line) {
    std::lock_guard hold(lock);
    // Compares whole lines: a record that merely contains the text does not count.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

// A file the merge takes from the incoming side takes its file-metadata
// reference too; a path the merge only merged as text keeps the local one.
TEST(Merge, AMergedFileTakesTheSourcesFileMetadataReference) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  // Each entry has bytes of its own, so the staged result shows which side it came from: A for the
  // added file, B for the incoming notes.txt, C for the local one.
  set_entry(*s.incoming, "new.txt", metadata_entry(0xA1, 0xA2));
  set_entry(*s.incoming, "notes.txt", metadata_entry(0xB1, 0xB2));
  s.incoming_address = ok(run_coro(state::serialize_state(s.incoming)));
  s.incoming = ok(run_coro(state::read_state_data(*s.tree.context, s.incoming_address)));
  set_entry(*s.local, "notes.txt", metadata_entry(0xC1, 0xC2));
  // The local side is stored again for the same reason as the incoming one: the merge is given
  // addresses, and the old local_address leads to a state without this entry.
  s.local_address = ok(run_coro(state::serialize_state(s.local)));
  s.local = ok(run_coro(state::read_state_data(*s.tree.context, s.local_address)));

  auto merged = run_coro(merge_branch(s.driver(s.diff())));
  ASSERT_TRUE(merged) << merged.error().debug();
  // What the stored staged state holds, not only the one in memory.
  auto staged = ok(run_coro(state::read_state_data(*s.tree.context, merged->staged_address)));
  const node::NodeFileMetadata added = entry_at(*staged, "new.txt");
  // Only the 32-byte reference 0xA1 is carried. The new staged node had no entry of its own, so
  // the bytes after it are zero and not the source's 0xA2.
  EXPECT_TRUE(std::all_of(added.begin(), added.begin() + 32, [](std::uint8_t b) { return b == 0xA1; }));
  EXPECT_TRUE(std::all_of(added.begin() + 32, added.end(), [](std::uint8_t b) { return b == 0; }));
  // notes.txt was merged as text, so the incoming 0xB1 reference must not replace the local entry,
  // in either of its parts.
  EXPECT_EQ(entry_at(*staged, "notes.txt"), metadata_entry(0xC1, 0xC2));
}

// One change's carry: the reference over the staged node's (the rest of
// the entry stays), or a skip with its line when either side has no node.
TEST(MergeMetadata, TheReferenceIsCarriedOrTheChangeSkippedWithItsLine) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  // These edits are not stored, because carry_merge_metadata is called on the two handles
  // directly, with incoming as the source and local as the staged state.
  set_entry(*s.incoming, "new.txt", metadata_entry(0xA1, 0xA2));
  set_entry(*s.incoming, "keep.txt", metadata_entry(0xD1, 0xD2));
  set_entry(*s.local, "keep.txt", metadata_entry(0xE1, 0xE2));
  set_entry(*s.local, "notes.txt", metadata_entry(0xF1, 0xF2));
  LogLines logs;
  // One row for each outcome. new.txt exists in the source alone, so the staged node is missing.
  // only-here.txt exists on neither side, and its line names the source, so a missing source node
  // is reported before a missing staged one.
  const struct {
    std::string_view path;
    std::string_view skipped;  // empty: carried
  } rows[] = {
      {"keep.txt", ""},
      {"notes.txt", ""},  // the source has no entry there: a zero reference
      {"new.txt", "Merge metadata skipped due to missing 'staged' node for new.txt"},
      {"only-here.txt", "Merge metadata skipped due to missing 'source' node for only-here.txt"},
  };
  for (const auto& row : rows) {
    // A skipped change is a success as well; only the logged line tells it from a carried one.
    ASSERT_TRUE(run_coro(carry_merge_metadata(*s.incoming, *s.local, P(row.path)))) << row.path;
    if (!row.skipped.empty()) { EXPECT_TRUE(logs.has(row.skipped)) << row.skipped; }
  }
  EXPECT_EQ(entry_at(*s.local, "keep.txt"), [] {
    // The reference 0xD1 comes from the source and the rest 0xE2 stays from the staged entry, so
    // neither original entry survives whole.
    node::NodeFileMetadata entry = metadata_entry(0xD1, 0xE2);
    return entry;
  }());
  // The source's notes.txt has no entry, so a zero reference is written over 0xF1 while the 0xF2
  // part stays: the carry clears a reference the source does not have.
  node::NodeFileMetadata notes = metadata_entry(0x00, 0xF2);
  EXPECT_EQ(entry_at(*s.local, "notes.txt"), notes);
  // Both carried entries lie in one block: stored once, read back whole.
  const base::Hash written = ok(run_coro(state::serialize_state(s.local)));
  auto stored = ok(run_coro(state::read_state_data(*s.tree.context, written)));
  EXPECT_EQ(entry_at(*stored, "keep.txt"), metadata_entry(0xD1, 0xE2));
  EXPECT_EQ(entry_at(*stored, "notes.txt"), notes);
}

TEST(Merge, DryRunLeavesTheStagedAnchor) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  api::KestrineGlobalArgs globals{};
  // dry_run travels in the call context, not in the merge request, so the scope below must cover
  // the merge_branch call.
  globals.dry_run = 1;
  auto context = api::make_call_context(globals, nullptr, "", false);
  base::TaskContextScope scope(context);
  auto merged = run_coro(merge_branch(s.driver(s.diff())));
  ASSERT_TRUE(merged) << merged.error().debug();
  // The merge itself reports success. With no staged anchor recorded, the check for a merge in
  // progress passes, so a real merge could follow.
  EXPECT_FALSE(s.staged_anchor());
  EXPECT_TRUE(run_coro(check_no_merge_in_progress(*s.tree.context)));
}

// ---------------------------------------------------------------------------
// Conflicts.

TEST(Merge, OverlappingEditsLeaveMarkersAndSideFiles) {
  const std::string mine = edited(BASE_TEXT, "four", "FOUR mine");
  const std::string theirs = edited(BASE_TEXT, "four", "FOUR theirs");
  MergeSetup s(mine, theirs);
  boost::asio::io_context io;
  MergeEvents events;
  // Declared outside the block below because the result is examined after the call context is gone
  // and the events have been run.
  std::optional<MergeResult<MergeStartOutcome>> started;
  // With no remote to ask, this local head is the revision merge_start has to use as the source.
  any_ok(run_coro(branch::set_branch_head(*s.tree.context, s.incoming_branch, base::Hash{}, s.incoming_address, false)));
  {
    // The relay works on io's executor, which first runs in io.run() below; the event counts are
    // therefore checked after that call and not right after the merge.
    auto relay = api::EventRelay::create(&MergeEvents::callback, &events, io.get_executor());
    auto context = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(context);
    // No remote at all: the merge runs on the local latest.
    started = run_coro(merge_start(s.start(failing_remote(LibraryErrorKind::make(error_set::NoRemote{})))));
    relay->close();
  }
  io.run();
  ASSERT_TRUE(*started) << started->error().debug();
  const MergeStartOutcome& outcome = **started;
  EXPECT_TRUE(outcome.has_conflicts);
  ASSERT_TRUE(outcome.conflicts);
  EXPECT_EQ(outcome.conflicts->size(), 1u);
  const std::string notes = read_bytes(s.tree.work / "notes.txt");
  // The four markers show that the working file holds the local, the base and the incoming text of
  // the contested part, in this order.
  EXPECT_NE(notes.find("<<<<<<< ours\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("||||||| original\n"), std::string::npos);
  EXPECT_NE(notes.find("\n=======\n"), std::string::npos);
  EXPECT_NE(notes.find(">>>>>>> theirs\n"), std::string::npos);
  // Each side file holds one complete input without markers, so the three versions can still be
  // read although the working file now mixes them.
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt~mine"), mine);
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt~theirs"), theirs);
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt~base"), BASE_TEXT);
  // A conflict in one file does not hold back the others: the incoming add is still written.
  EXPECT_EQ(read_bytes(s.tree.work / "new.txt"), "incoming");
  state::RevisionState& staged = *outcome.staged;
  EXPECT_EQ(s.staged_node(staged, "notes.txt").flags & node::flags::StagedMergeBits, node::flags::StagedMergeConflict);
  EXPECT_EQ(staged.header().flags & 0x06, 0x06u);  // conflicts of a merge
  // Only the file left in conflict is announced; new.txt, which was taken without one, is not in
  // the list.
  EXPECT_EQ(events.conflict_files, (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(events.begins, 1);
  EXPECT_EQ(events.ends, 1);
  EXPECT_TRUE(events.end_has_conflicts);
  // What a commit checks before it goes on.
  auto open = ok(run_coro(first_unresolved_conflict(staged)));
  // The counterpart of the clean merge, where this gives nothing: a path here means a commit has a
  // conflict to stop at.
  ASSERT_TRUE(open);
  EXPECT_EQ(open->text(), "notes.txt");
}

// The local file starts with the package tag: a binary conflict, whatever follows.
TEST(Merge, BinaryLocalFileKeepsItsContent) {
  // All that follows the first four bytes is readable text, so the result depends on those bytes
  // alone.
  const std::string mine = std::string("\xC1\x83\x2A\x9E", 4) + "mine bytes\n";
  const std::string theirs = edited(BASE_TEXT, "four", "FOUR theirs");
  MergeSetup s(mine, theirs);
  auto merged = run_coro(merge_branch(s.driver(s.diff())));
  ASSERT_TRUE(merged) << merged.error().debug();
  // No markers may be written into a binary file, so the local content stays in place. For that
  // reason there is also no ~mine file: the working file itself is still that version, and only
  // theirs and the base need files beside it.
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt"), mine);
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt~theirs"), theirs);
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt~base"), BASE_TEXT);
  EXPECT_FALSE(on_disk(s.tree.work / "notes.txt~mine"));
  EXPECT_EQ(realize::snapshot_sync_progress(*merged->progress).file_conflict, 1u);
}

// A working file with a NUL byte in its head is no text for the working copy.
TEST(Merge, ConflictTextTestIsTheWorkingCopys) {
  // The length 8 must be given: three letters, the NUL, three letters and the newline. Without it
  // the string would end at the NUL and be just "one", which is plain text.
  const std::string mine = std::string("one\0two\n", 8);
  const std::string theirs = edited(BASE_TEXT, "four", "FOUR theirs");
  MergeSetup s(mine, theirs);
  auto merged = run_coro(merge_branch(s.driver(s.diff())));
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt"), mine);
  EXPECT_FALSE(on_disk(s.tree.work / "notes.txt~mine"));
}

// ---------------------------------------------------------------------------
// The working-file check.

TEST(Merge, MergeRefusesToOverwriteALocalEdit) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  // new.txt is written locally but not staged: the incoming add must not take it.
  s.tree.write("new.txt", "local work");
  auto merged = run_coro(merge_branch(s.driver(s.diff())));
  ASSERT_FALSE(merged);
  // The check has to come before the first write. notes.txt could have been merged without
  // trouble, yet it is untouched as well, and no staged anchor is left behind.
  EXPECT_TRUE(merged.error().holds<error_set::LocalModifications>()) << merged.error().debug();
  EXPECT_EQ(read_bytes(s.tree.work / "new.txt"), "local work");
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt"), MINE_DISJOINT);
  EXPECT_FALSE(s.staged_anchor());
}

// A cherry-pick keeps the local edit and realizes only what its check kept.
TEST(Merge, CherryPickRealizesOnlyTheChangesItsCheckKept) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  // The same obstacle as in the refused merge above, but here the operation succeeds and leaves
  // this one change out.
  s.tree.write("new.txt", "local work");
  auto merged = run_coro(merge_branch(s.driver(s.diff(), MergeKind::CherryPick)));
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(read_bytes(s.tree.work / "new.txt"), "local work");
  // A cherry-pick takes over the changes without joining the two lines, so the incoming revision
  // is not recorded as a parent: the other parent stays the zero hash.
  EXPECT_EQ(merged->staged->header().other_parent, base::Hash{});
  EXPECT_EQ(merged->staged->header().flags & 0x08, 0x08u);
}

// A cherry-pick in conflict, aborted; the abort stopped after each of its
// steps (or not at all) and finished by a second abort where the merge is
// still in progress. Its side files are taken back with it; the user then
// puts files holding the very bytes it noted at their names. Then the same
// revision is picked again, or reverted (a pick and a revert from one
// revision share the records' scope: the current revision, no other
// parent), in conflict again. The model: the user's files stand as they
// were put (the very files, their bytes), and the second operation writes
// its own side files at names of a later turn.
TEST(Merge, ASecondPickOfOneRevisionLeavesTheUsersFilesAtTheNamesAnAbortedPickUsed) {
  const std::string mine = edited(BASE_TEXT, "four", "FOUR mine");
  const std::string theirs = edited(BASE_TEXT, "four", "FOUR theirs");
  // The rows are the points at which the first abort is cut off. nullopt stands for an abort that
  // runs through.
  const std::vector<std::pair<std::optional<AbortStep>, std::string>> stops = {
      {std::nullopt, "not stopped"},
      {AbortStep::RestoredFiles, "stopped once the files are restored"},
      {AbortStep::StagedReplaced, "stopped once the staged anchor is replaced"},
      {AbortStep::CarryCleared, "stopped once the carry is cleared"},
      {AbortStep::SideFileRecordCleared, "stopped once the side-file record is cleared"}};
  const std::vector<std::string> suffixes = {"~theirs", "~base", "~mine"};
  std::string matrix;
  // Two second operations times five stopping points make ten runs. Each builds its own
  // MergeSetup, so no side file or record of one run reaches the next.
  for (const MergeKind second : {MergeKind::CherryPick, MergeKind::Revert}) {
  for (const auto& [stop_at, stop_told] : stops) {
    const std::optional<AbortStep> stop = stop_at;
    const std::string told = stop_told + (second == MergeKind::Revert ? ", then a revert" : ", then a pick");
    SCOPED_TRACE(told);
    MergeSetup s(mine, theirs);
    // The working copy stands on the local revision, which an abort goes back to.
    ASSERT_TRUE(run_coro(anchor::store_current_anchor(*s.tree.context, s.local_address)));
    ASSERT_TRUE(run_coro(anchor::store_current_anchor_branch(*s.tree.context, s.local_branch)));
    auto picked = run_coro(merge_branch(s.driver(s.diff(), MergeKind::CherryPick)));
    ASSERT_TRUE(picked) << picked.error().debug();
    ASSERT_TRUE(picked->conflicts && !picked->conflicts->empty());
    std::map<std::string, std::string> noted;  // the bytes the pick wrote at each side file
    // Read before the abort, which removes these files; the same bytes are put back later as the
    // user's.
    for (const std::string& suffix : suffixes) noted[suffix] = read_bytes(s.tree.work / ("notes.txt" + suffix));
    // No second operation of the scope starts while this one is in progress.
    EXPECT_FALSE(run_coro(check_no_merge_in_progress(*s.tree.context)));
    // True lets the abort go on and false stops it after the step named. Without a stopping point
    // the answer is true throughout.
    const AbortStepHook hook = [&](AbortStep step) { return !stop || step != *stop; };
    const auto aborted = run_coro(abort_merge(s.tree.context, hook));
    // A stopped abort must report failure, so success is expected exactly when no stopping point
    // was chosen.
    EXPECT_EQ(aborted.has_value(), !stop) << (aborted ? "" : aborted.error().debug());
    // Depending on where the first abort stopped, the merge may or may not still be recorded. A
    // second abort is run only while it is.
    if (!run_coro(check_no_merge_in_progress(*s.tree.context))) {
      const auto again = run_coro(abort_merge(s.tree.context));
      ASSERT_TRUE(again) << again.error().debug();
    }
    // The abort takes its side files back; the user then puts files of the
    // very bytes the pick noted at their names (saved copies of them).
    std::map<std::string, std::pair<std::string, std::uint64_t>> left;  // bytes, inode
    for (const std::string& suffix : suffixes) {
      const std::filesystem::path at = s.tree.work / ("notes.txt" + suffix);
      s.tree.write("notes.txt" + suffix, noted[suffix]);
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      // The inode is kept along with the bytes. The user's bytes equal those the pick wrote, so a
      // file replaced by one with the same content would pass a comparison of bytes alone.
      left[suffix] = {noted[suffix], static_cast<std::uint64_t>(st.st_ino)};
    }
    auto again = run_coro(merge_branch(s.driver(s.diff(), second)));
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_TRUE(again->conflicts && !again->conflicts->empty());
    // Collected over the three suffixes for this run's row in the printed table; the EXPECT lines
    // report the single failures.
    bool kept = true;
    bool later = true;
    for (const std::string& suffix : suffixes) {
      const std::filesystem::path at = s.tree.work / ("notes.txt" + suffix);
      struct stat st {};
      const bool same = ::lstat(at.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == left[suffix].second &&
                        read_bytes(at) == left[suffix].first;
      EXPECT_TRUE(same) << suffix << ": the user's file is written over";
      kept = kept && same;
      // The turn stands before the suffix: with notes.txt~theirs taken by the user, the second
      // operation writes notes.txt~2~theirs.
      const bool written = on_disk(s.tree.work / ("notes.txt~2" + suffix));
      EXPECT_TRUE(written) << suffix << ": the second pick's side file is not at the next turn";
      later = later && written;
    }
    // Pads the first column to 62 characters: "not stopped, then a pick" has 24, so 38 spaces
    // follow. The min keeps the unsigned subtraction from wrapping around if a text is ever longer
    // than that.
    matrix += told + std::string(62 - std::min<std::size_t>(62, told.size()), ' ') +
              (kept ? " user's files kept," : " USER'S FILES TAKEN,") +
              (later ? " the second's at turn 2\n" : " THE SECOND'S NOT AT TURN 2\n");
  }
  }
  // Reached when both loops have run to the end. A failed ASSERT returns from the test earlier,
  // and then no table is printed.
  std::printf("a second pick or a revert of one revision after an aborted pick\n%s", matrix.c_str());
}

// ---------------------------------------------------------------------------
// Failures.

TEST(Merge, AFailureAfterTheRealizeLeavesTheMergeRecordedAsInProgress) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  BranchDiff d = s.diff();
  // Both sides deleted the path: the conflict step fails after the changes were written.
  ConflictPair gone = s.notes_pair();
  gone.incoming.action = NodeChangeAction::Delete;
  gone.incoming.to.mapping.node = node::NO_NODE;
  gone.local.action = NodeChangeAction::Delete;
  gone.local.to.mapping.node = node::NO_NODE;
  // Only the conflicts are replaced. d.changes still holds the add of new.txt, which is realized
  // before the conflict step, so the failure comes when a file has already been written.
  d.conflicts = {gone};
  auto merged = run_coro(merge_branch(s.driver(std::move(d))));
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().debug().find("Invalid change data"), std::string::npos) << merged.error().debug();
  // The error keeps both its cause and the step it happened in, so the two texts are looked for
  // separately.
  EXPECT_NE(merged.error().debug().find("realizing conflict changes"), std::string::npos);
  EXPECT_EQ(read_bytes(s.tree.work / "new.txt"), "incoming");  // written before the failure
  // Files were written and the merge cannot be taken back here (the working
  // copy has no current anchor to go back to): the merge they belong to
  // stays recorded, to be finished or aborted, instead of leaving merged
  // files with no merge, and the failure says so.
  EXPECT_NE(merged.error().debug().find("taking it back failed"), std::string::npos) << merged.error().debug();
  // With the anchor in place a new merge is refused until this one is dealt with, as after a merge
  // that succeeded.
  ASSERT_TRUE(s.staged_anchor());
  auto again = run_coro(check_no_merge_in_progress(*s.tree.context));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("A merge is already in progress"), std::string::npos);
}

TEST(MergeStart, RemoteFailuresOtherThanNoRemoteEndTheMerge) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  // The source has a usable local head, so the merge could go on without the remote. It must still
  // fail, because Disconnected does not mean that there is no remote.
  any_ok(run_coro(branch::set_branch_head(*s.tree.context, s.incoming_branch, base::Hash{}, s.incoming_address, false)));
  auto failed = run_coro(merge_start(s.start(failing_remote(LibraryErrorKind::make(error_set::Disconnected{})))));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().holds<error_set::Disconnected>()) << failed.error().debug();
  // The failure comes before any work on the files: the local text is unchanged.
  EXPECT_EQ(read_bytes(s.tree.work / "notes.txt"), MINE_DISJOINT);
  // Offline, the remote is never asked.
  api::KestrineGlobalArgs globals{};
  globals.offline = 1;
  auto context = api::make_call_context(globals, nullptr, "", false);
  base::TaskContextScope scope(context);
  // The same failing step is passed again, so success shows that it was not asked. The edits are
  // disjoint, hence no conflicts.
  auto merged = run_coro(merge_start(s.start(failing_remote(LibraryErrorKind::make(error_set::Disconnected{})))));
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_FALSE(merged->has_conflicts);
}

TEST(MergeStart, ABranchIsNotMergedWithItself) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  // The branch is given a head, so the refusal cannot come from a branch that has no revision.
  any_ok(run_coro(branch::set_branch_head(*s.tree.context, s.local_branch, base::Hash{}, s.local_address, false)));
  MergeStartRequest r = s.start(failing_remote(LibraryErrorKind::make(error_set::NoRemote{})));
  r.source_branch = s.local_branch;
  auto refused = run_coro(merge_start(std::move(r)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("Cannot merge a branch with itself"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The merge revision.

struct Line {
  MergeSetup s{MINE_DISJOINT, THEIRS_DISJOINT};
  // r1 <- r2 <- r3a, and r2 <- r3b; m4 is a merge on the r3a line whose other parent is r3b.
  base::Hash r1, r2, r3a, r3b, m4;
  // Built from the oldest to the newest, since each call needs the finished address of its parent.
  // The zero hash stands for having no parent or no other parent.
  Line() {
    r1 = revision(base::Hash{}, 1, base::Hash{}, "1");
    r2 = revision(r1, 2, base::Hash{}, "2");
    r3a = revision(r2, 3, base::Hash{}, "3a");
    r3b = revision(r2, 3, base::Hash{}, "3b");
    m4 = revision(r3a, 4, r3b, "4");
  }
  // Every state starts from the same stored base and differs in keep.txt, parent, number and other
  // parent. r3a and r3b share parent r2 and number 3, so the content is what tells them apart.
  base::Hash revision(base::Hash parent, std::uint64_t number, base::Hash other, std::string content) {
    auto st = ok(run_coro(state::read_state_data(*s.tree.context, s.base_address)));
    const std::uint32_t id = ok(run_coro(state::lookup_node(*st, 0, P("keep.txt"))));
    ok(run_coro(state::update_node_content(*st, id, content.size(), s.tree.store(content))));
    st->set_parent(parent, number);
    st->set_other_parent(other);
    return ok(run_coro(state::serialize_state(st)));
  }
  // The first address is the local latest of the branch and the second the remote one; nullopt
  // stands for a side that has none.
  MergeResult<base::Hash> locate(std::optional<base::Hash> local, std::optional<base::Hash> remote) {
    return run_coro(locate_divergent_revision(*s.tree.context, s.incoming_branch, local, remote));
  }
};

TEST(MergeRevision, TheNewerLineIsMergedAndDivergedLinesAreRefused) {
  Line line;
  EXPECT_EQ(ok(line.locate(line.r1, line.r3a)), line.r3a);  // remote ahead
  EXPECT_EQ(ok(line.locate(line.r3a, line.r1)), line.r3a);  // local ahead
  // With equal addresses, or with the local one alone as in the next line, there is nothing to
  // choose between.
  EXPECT_EQ(ok(line.locate(line.r2, line.r2)), line.r2);
  EXPECT_EQ(ok(line.locate(line.r2, std::nullopt)), line.r2);
  // m4's first parent is r3a, so r3b is reached through the other parent only. A search along
  // first parents would take the two for diverged lines.
  EXPECT_EQ(ok(line.locate(line.r3b, line.m4)), line.m4);  // merged in on the remote line
  // r3a and r3b are both children of r2 and neither contains the other, so choosing one would lose
  // the other's changes; the search fails instead.
  auto diverged = line.locate(line.r3a, line.r3b);
  ASSERT_FALSE(diverged);
  EXPECT_NE(diverged.error().debug().find("no revision found"), std::string::npos);
  EXPECT_NE(diverged.error().debug().find("locating divergent source revision"), std::string::npos);
  // Having neither side is a different failure from divergence and is reported as a missing
  // branch.
  auto none = line.locate(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().debug().find("Branch not found"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The conflict-pair step.

struct ListSink final : DiffSink {
  std::vector<DiffEntry> entries;
  // A test sets this to false between two steps to play a receiver that went away; entries
  // collected before that are kept.
  bool open = true;
  boost::asio::awaitable<bool> send(DiffEntry entry) override {
    if (!open) co_return false;
    entries.push_back(std::move(entry));
    co_return true;
  }
};

std::set<std::string> scratch_files() {
  std::set<std::string> names;
  auto folder = fsutil::user_temporary_folder();
  // Without a temporary folder the set is empty, both before and after, so the comparison in the
  // test still holds.
  if (!folder) return names;
  for (const auto& entry : stdfs::directory_iterator(*folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ConflictPairStep, TrialMergesDecideAndLeaveNoScratchFiles) {
  // Taken before the first trial merge. Each block below ends its setup before the folder is
  // listed again, so what is compared is the state after the work is done.
  const std::set<std::string> before = scratch_files();
  {
    MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
    // notes_pair() is built by hand and has passed no earlier step, so the answer comes from this
    // trial merge alone.
    EXPECT_TRUE(ok(run_coro(trial_merge_is_clean(s.notes_pair()))));
  }
  {
    MergeSetup s(edited(BASE_TEXT, "four", "4 mine"), edited(BASE_TEXT, "four", "4 theirs"));
    EXPECT_FALSE(ok(run_coro(trial_merge_is_clean(s.notes_pair()))));
    // Off: the pair goes on unmarked.
    ListSink sink;
    // The false argument turns the trial merge off; the pair must arrive at the sink all the same,
    // as a conflict.
    ok(run_coro(diff3_step(DiffEntry(s.notes_pair()), false, sink)));
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(std::get<ConflictPair>(sink.entries[0]).local.flags & stream::change_flags::ConflictAutomerged, 0);
    // A receiver that went away ends the step.
    sink.open = false;
    // A refused entry is an error here, so a lost receiver cannot be taken for the end of the
    // entries.
    auto closed = run_coro(diff3_step(DiffEntry(s.notes_pair()), true, sink));
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().debug().find("diff3 channel closed"), std::string::npos);
  }
  {
    // Theirs deleted the file: an empty version is no text.
    MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
    ConflictPair pair = s.notes_pair();
    // NO_NODE on the incoming side is how a deletion is told. Local edits against a deletion need
    // a decision, so the trial must not call the pair clean.
    pair.incoming.to.mapping.node = node::NO_NODE;
    EXPECT_FALSE(ok(run_coro(trial_merge_is_clean(pair))));
  }
  EXPECT_EQ(scratch_files(), before);
}

// ---------------------------------------------------------------------------
// Grafts of out-of-view subtrees.

// A staged state with the folder art/ and a source state whose art/ differs:
// both.txt edited, only.txt and gone/ removed, new/deep.txt added; same.txt
// and keep.txt alike on both sides.
struct GraftSetup {
  WorkingTree tree;
  state::RevisionStateHandle staged, source;
  base::Hash staged_address, source_address;

  // Makes a folder address by hand from one repeated byte. art gets 1 in the staged state and 2 in
  // the source, so the folder itself differs between them; the added folder gets 3.
  static base::Address folder_address(std::uint8_t n) {
    base::Address a;
    a.hash.bytes.fill(n);
    a.context.bytes.fill(n);
    return a;
  }

  GraftSetup() {
    tree.commit_file("art/same.txt", "same", false);
    tree.commit_file("art/both.txt", "staged side", false);
    tree.commit_file("art/only.txt", "only staged", false);
    tree.commit_file("art/gone/x.txt", "x", false);
    tree.commit_file("keep.txt", "kept", false);
    // Set before the first serialize, so that the staged state and the source read from it both
    // start with this address.
    ok(run_coro(state::update_node_content(*tree.state, tree.id_at("art"), 0, folder_address(1))));
    staged_address = ok(run_coro(state::serialize_state(tree.state)));
    source = ok(run_coro(state::read_state_data(*tree.context, staged_address)));
    // Looks the path up in the source at each call, so it also finds nodes that were added since.
    auto at = [&](std::string_view path) { return ok(run_coro(state::lookup_node(*source, 0, P(path)))); };
    // 11 is the length of "source side"; the test checks that this size reaches the staged node.
    ok(run_coro(state::update_node_content(*source, at("art/both.txt"), 11, tree.store("source side"))));
    ok(run_coro(state::remove_node(*source, at("art/only.txt"))));
    // The child goes before its folder, so that gone/ is empty when it is removed itself.
    ok(run_coro(state::remove_node(*source, at("art/gone/x.txt"))));
    ok(run_coro(state::remove_node(*source, at("art/gone"))));
    node::Node folder;
    folder.name_hash = fsutil::folded_name_hash("new");
    folder.address = folder_address(3);
    const std::uint32_t made = ok(run_coro(state::add_child_node(*source, at("art"), "new", folder)));
    node::Node file;
    // The staged and dirty marks are set on purpose: the graft has to leave them behind.
    file.flags = node::flags::File | node::flags::Staged | node::flags::Dirty;
    file.name_hash = fsutil::folded_name_hash("deep.txt");
    file.mode = 1;
    file.size = 4;
    file.address = tree.store("deep");
    const std::uint32_t deep = ok(run_coro(state::add_child_node(*source, made, "deep.txt", file)));
    node::NodeFileMetadata entry{};
    // An entry filled with one byte shows whether the graft copies all of it, unlike the carry of
    // a merge, which takes the reference alone.
    entry.fill(0x5C);
    ok(run_coro(state::set_file_metadata(*source, deep, entry)));
    ok(run_coro(state::update_node_content(*source, at("art"), 0, folder_address(2))));
    source_address = ok(run_coro(state::serialize_state(source)));
    // Both states are read from the store again, so the graft works on stored revisions and not on
    // the ones edited here.
    source = ok(run_coro(state::read_state_data(*tree.context, source_address)));
    staged = ok(run_coro(state::read_state_data(*tree.context, staged_address)));
  }

  stream::NodeChange graft(std::string_view path) {
    stream::NodeChange c;
    c.action = NodeChangeAction::Graft;
    c.to.mapping.repository = tree.context;
    c.to.mapping.state = source;
    c.to.mapping.path = P(path);
    auto id = run_coro(state::lookup_node(*source, 0, P(path)));
    c.to.mapping.node = id ? *id : node::NO_NODE;
    // Both sides of the change name the same path; they differ in the state they point into, the
    // source for `to` and the staged state for `from`.
    c.from = c.to;
    c.from.mapping.state = staged;
    return c;
  }
  std::optional<node::Node> staged_at(std::string_view path) {
    auto id = run_coro(state::lookup_node(*staged, 0, P(path)));
    // A failed lookup and an id that is no real node both count as absent, so a discarded node
    // gives nullopt in either case.
    if (!id || !node::is_real_node(*id)) return std::nullopt;
    return ok(run_coro(state::get_node(*staged, *id)));
  }
};

TEST(Graft, TheStagedSubtreeBecomesTheAdoptedOne) {
  GraftSetup g;
  auto unfiltered = repository::unfiltered_context(g.tree.context);
  const std::uint32_t touched = ok(run_coro(graft_subtree(g.graft("art"), unfiltered, g.staged)));
  // both.txt overwritten; new/ and new/deep.txt added; only.txt, gone/x.txt and gone/ discarded.
  EXPECT_EQ(touched, 6u);
  const node::Node source_both = ok(run_coro(
      state::get_node(*g.source, ok(run_coro(state::lookup_node(*g.source, 0, P("art/both.txt")))))));
  auto both = g.staged_at("art/both.txt");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->address, source_both.address);
  EXPECT_EQ(both->size, 11u);
  // An overwritten file is marked as coming from the merge, whereas the added deep.txt has the
  // File flag alone.
  EXPECT_EQ(both->flags & node::flags::StagedMerge, node::flags::StagedMerge);
  auto deep = g.staged_at("art/new/deep.txt");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->flags, node::flags::File);  // the source's staged and dirty marks are not copied
  EXPECT_EQ(deep->mode, 1);
  EXPECT_EQ(deep->size, 4u);
  const std::uint32_t deep_id = ok(run_coro(state::lookup_node(*g.staged, 0, P("art/new/deep.txt"))));
  node::NodeFileMetadata expected{};
  expected.fill(0x5C);
  EXPECT_EQ(ok(run_coro(state::file_metadata(*g.staged, deep_id))), expected);
  EXPECT_FALSE(g.staged_at("art/only.txt"));
  EXPECT_FALSE(g.staged_at("art/gone"));
  // Exactly the File flag means no mark was added: same.txt is alike on both sides, and keep.txt
  // lies outside the grafted folder.
  EXPECT_EQ(g.staged_at("art/same.txt")->flags, node::flags::File);
  EXPECT_EQ(g.staged_at("keep.txt")->flags, node::flags::File);
  EXPECT_EQ(g.staged_at("art")->flags & node::flags::Staged, node::flags::Staged);
  // Grafting the same subtree again finds nothing left to do.
  EXPECT_EQ(ok(run_coro(graft_subtree(g.graft("art"), unfiltered, g.staged))), 0u);
}

TEST(Graft, APathTheStagedStateLacksIsRefused) {
  GraftSetup g;
  stream::NodeChange entry = g.graft("art");
  // Only the path is changed; the node id is still that of art in the source. The refusal
  // therefore depends on finding the path in the staged state.
  entry.to.mapping.path = P("elsewhere");
  auto refused = run_coro(graft_subtree(entry, repository::unfiltered_context(g.tree.context), g.staged));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("Invalid graft path"), std::string::npos) << refused.error().debug();
  // Nothing may have been changed by then: the file to be discarded is still there and the folder
  // to be added is not.
  EXPECT_TRUE(g.staged_at("art/only.txt"));
  EXPECT_FALSE(g.staged_at("art/new"));
}

// The driver grafts a graft change into the staged state instead of refusing it.
TEST(Graft, TheMergeDriverGraftsInsteadOfRealizing) {
  GraftSetup g;
  BranchDiff d;
  // The diff is put together by hand, with the graft as its single change and no conflicts. Base
  // and target are the same revision, so all the difference lies in the source.
  d.changes = {g.graft("art")};
  d.base = g.staged_address;
  d.source = g.source_address;
  d.target = g.staged_address;
  MergeBranchRequest r;
  r.diff = std::move(d);
  r.context = g.tree.context;
  r.filesystem = fs::os_filesystem_source(g.tree.work, g.tree.calls);
  r.target_branch = WorkingTree::id_of(0x21);
  auto merged = run_coro(merge_branch(std::move(r)));
  ASSERT_TRUE(merged) << merged.error().debug();
  // Looked up in the state the merge returns, since this test never reads the merge's result
  // through g.staged.
  auto deep = run_coro(state::lookup_node(*merged->staged, 0, P("art/new/deep.txt")));
  EXPECT_TRUE(deep && node::is_real_node(*deep));
  EXPECT_FALSE(stdfs::exists(g.tree.work / "art" / "new"));  // nothing written to the working copy
  // A graft that fails is the driver's failure.
  BranchDiff bad;
  stream::NodeChange missing = g.graft("art");
  missing.to.mapping.path = P("elsewhere");
  bad.changes = {missing};
  bad.base = bad.target = g.staged_address;
  bad.source = g.source_address;
  MergeBranchRequest again;
  again.diff = std::move(bad);
  again.context = g.tree.context;
  again.filesystem = fs::os_filesystem_source(g.tree.work, g.tree.calls);
  auto failed = run_coro(merge_branch(std::move(again)));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug().find("Invalid graft path"), std::string::npos) << failed.error().debug();
}

// ---------------------------------------------------------------------------
// Merge carry.

TEST(MergeCarry, DirtyPathsAreKeptForTheMergeCommit) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  auto staged = ok(run_coro(state::read_state_data(*s.tree.context, s.local_address)));
  // Nothing dirty: nothing stored.
  ok(run_coro(store_merge_carry(*s.tree.context, s.local_address, s.incoming_address, staged)));
  auto store = s.tree.context->mutable_store();
  auto absent = run_coro(store->load(s.tree.context->id(), commit::merge_carry_key().hash, 0));
  // The load succeeds and gives an empty value, so the key was never written; a failed load would
  // not show that.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  for (const char* path : {"notes.txt", "keep.txt"}) {
    const std::uint32_t id = ok(run_coro(state::lookup_node(*staged, 0, P(path))));
    // Two files are marked, so the carry stored by the second call has more than one path to keep.
    ok(run_coro(state::mark_dirty_upward(*staged, id, node::flags::DirtyModify, false)));
  }
  ok(run_coro(store_merge_carry(*s.tree.context, s.local_address, s.incoming_address, staged)));
  auto value = run_coro(store->load(s.tree.context->id(), commit::merge_carry_key().hash, 0));
  ASSERT_TRUE(value && *value);
  base::Hash blob_hash;
  // The value under the key begins with the 32-byte hash of a blob; the paths themselves are in
  // that blob, which is read next.
  std::copy((*value)->begin(), (*value)->begin() + 32, blob_hash.bytes.begin());
  auto blob = run_coro(immutable::read_immutable_defragmented(s.tree.context->revision_store(),
                                                             base::Address{blob_hash, {}},
                                                             s.tree.context->make_read_options(), 1 << 20));
  ASSERT_TRUE(blob);
  std::vector<std::uint8_t> bytes(blob->begin(), blob->end());
  // 80 bytes come first, then 4 bytes and the text for each path: 9 characters for notes.txt and 8
  // for keep.txt, 105 bytes in all.
  EXPECT_EQ(bytes.size(), 80u + 4 + 9 + 4 + 8);
  auto carry = commit::parse_merge_carry(bytes);
  ASSERT_TRUE(carry);
  // Compared as a set because the order in which dirty paths are collected does not matter here.
  std::set<std::string> paths;
  for (const auto& p : carry->paths) paths.insert(std::string(p.text()));
  EXPECT_EQ(paths, (std::set<std::string>{"keep.txt", "notes.txt"}));
  // Kept for a commit with the merge's parents in either order, discarded for another.
  EXPECT_TRUE(commit::carry_matches(*carry, s.incoming_address, s.local_address));
  EXPECT_FALSE(commit::carry_matches(*carry, s.local_address, s.base_address));
}

TEST(MergeCarry, AStagedWorkingCopyCannotMerge) {
  MergeSetup s(MINE_DISJOINT, THEIRS_DISJOINT);
  auto staged = ok(run_coro(state::read_state_data(*s.tree.context, s.local_address)));
  // The root of a working copy with staged changes carries the staged mark.
  auto block = ok(run_coro(staged->load_node_block(0)));
  {
    // The guard lives in a block of its own, so write access to the node block has ended before
    // store_merge_carry reads the state.
    node::NodeBlockWriteGuard guard(*block->entry);
    node::node_slot_mut(guard, 0).flags |= node::flags::Staged;
  }
  auto refused = run_coro(store_merge_carry(*s.tree.context, s.local_address, s.incoming_address, staged));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("Cannot merge with staged state"), std::string::npos);
}

TEST(MergeCarry, EncodedBlobLayout) {
  base::Hash a, b;
  a.bytes.fill(1);
  b.bytes.fill(2);
  const std::vector<paths::RepoPath> list = {P("a"), P("b/c")};
  const std::vector<std::uint8_t> blob = encode_merge_carry(a, b, list);
  // 80 bytes, then 4 + 1 for "a" and 4 + 3 for "b/c", which makes 92. Byte 72 is 2 for this list
  // of two paths.
  EXPECT_EQ(blob.size(), 92u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "MDTB");
  EXPECT_EQ(blob[72], 2);
}

TEST(AutoCommit, TheInjectedCommitRunsAndItsFailureIsNamed) {
  base::Hash made;
  made.bytes.fill(7);
  std::string seen;
  // Captures by reference, which holds because run_coro finishes the coroutine while `made` and
  // `seen` are still in scope.
  CommitStep good = [&](std::string message) -> boost::asio::awaitable<MergeResult<base::Hash>> {
    seen = message;
    co_return made;
  };
  EXPECT_EQ(ok(run_coro(auto_commit_merge(good, "Merge branch"))), made);
  // The message must reach the commit step unchanged, and the hash that step returns is passed
  // back as the result.
  EXPECT_EQ(seen, "Merge branch");
  CommitStep bad = [](std::string) -> boost::asio::awaitable<MergeResult<base::Hash>> {
    co_return std::unexpected(LibraryErrorKind::make(error_set::BranchAdvanced{}));
  };
  auto failed = run_coro(auto_commit_merge(bad, "m"));
  ASSERT_FALSE(failed);
  // The context text is added without replacing the error: its kind can still be tested, while the
  // debug text also names the step that failed.
  EXPECT_TRUE(failed.error().holds<error_set::BranchAdvanced>());
  EXPECT_NE(failed.error().debug().find("auto-committing merge"), std::string::npos);
}

}  // namespace
}  // namespace kestrine::revision::merge
