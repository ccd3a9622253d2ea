// The commit end to end through the public headers, over a repository made by
// `create_local_repository` with real stores in a temporary folder: the tree
// is staged as the file stage command does, the staged state anchored, then
// committed inside a call whose events are collected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <variant>
#include <string>
#include <thread>
#include <vector>

#include "common/async/channel.h"
#include "common/clock/clock.h"

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/layer_staging.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "tests/kestrine/revision/state/state_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::commit {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::write_bytes;

using revision::testing::ok;
using revision::testing::P;

// The events a call's caller receives.
struct Events {
  std::mutex mutex;
  std::vector<api::KestrineRevisionCommitRevisionEventData> revisions;
  std::vector<api::KestrineRevisionCommitStatsEventData> stats;
  std::vector<std::string> metadata_keys;
  std::vector<api::KestrineRevisionCommitCountData> progress;
  std::string order;  // b: begin, p: progress, e: end
  int begins = 0;
  int ends = 0;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* r = api::event_payload<api::KestrineRevisionCommitRevisionEventData>(*event)) {
      self->revisions.push_back(*r);
    }
    if (auto* s = api::event_payload<api::KestrineRevisionCommitStatsEventData>(*event)) self->stats.push_back(*s);
    if (auto* m = api::event_payload<api::KestrineMetadataEventData>(*event)) {
      self->metadata_keys.emplace_back(m->key.view());
    }
    if (auto* p = api::event_payload<api::KestrineRevisionCommitProgressEventData>(*event)) {
      self->progress.push_back(p->count);
      self->order += 'p';
    }
    if (api::event_payload<api::KestrineRevisionCommitBeginEventData>(*event)) {
      ++self->begins;
      self->order += 'b';
    }
    if (api::event_payload<api::KestrineRevisionCommitEndEventData>(*event)) {
      ++self->ends;
      self->order += 'e';
    }
  }
};

struct CallSettings {
  std::uint32_t stats = 0;
  bool dry_run = false;
  bool force = false;
};

struct WorkingCopy : revision::testing::LocalWorkingCopy {
  base::AddressContext branch = keys::name_hash_id("main");

  state::RevisionStateHandle read(const base::Hash& address) { return state_at(address); }

  // Commits inside a call with `settings`, collecting its events.
  CommitResult<base::Hash> commit_in_call(Events& events, CallSettings settings = {},
                                          std::shared_ptr<repository::RepositoryContext> through = nullptr,
                                          std::string message = "a message") {
    CommitRequest request;
    request.message = std::move(message);
    return commit_request_in_call(events, std::move(request), settings, std::move(through));
  }
  CommitResult<base::Hash> commit_request_in_call(Events& events, CommitRequest request, CallSettings settings = {},
                                                  std::shared_ptr<repository::RepositoryContext> through = nullptr) {
    api::KestrineGlobalArgs globals{};
    globals.stats = settings.stats;
    globals.dry_run = settings.dry_run;
    globals.force = settings.force;
    auto task = commit(through ? through : context, request);
    return revision::testing::run_in_call(globals, &Events::callback, &events, std::move(task));
  }

  using LocalWorkingCopy::head;
  base::Hash head() { return head(branch); }

  std::string stored_content(const state::RevisionStateHandle& state, std::string_view path) {
    const node::Node node = node_at(state, path);
    auto bytes = ok(run_coro(immutable::read_immutable_defragmented(
        context->revision_store(), node.address, context->make_read_options(), std::nullopt)));
    return std::string(bytes.begin(), bytes.end());
  }
};

std::string error_text(const CommitResult<base::Hash>& result) {
  return result ? std::string() : result.error().display();
}

// Adds the child `name` under node `parent` of `state`, with `flags`; its index.
std::uint32_t add_node(state::RevisionState& state, std::uint32_t parent, const std::string& name,
                       std::uint16_t flags = 0, std::uint64_t size = 0) {
  node::Node child;
  child.flags = flags;
  child.size = size;
  child.name_hash = fsutil::folded_name_hash(name);
  return ok(run_coro(state::add_child_node(state, parent, name, child)));
}

TEST(CommitEndToEnd, FirstCommitMovesHeadAndAnchorsAndStoresTheTree) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.write("b.txt", "beta");
  wc.write("d/c.txt", "gamma");
  wc.write("d/empty.txt", "");
  wc.stage();
  Events events;
  const auto committed = wc.commit_in_call(events);
  ASSERT_TRUE(committed) << error_text(committed);
  const base::Hash r1 = *committed;

  auto state = wc.read(r1);
  const state::StateHeader header = state->header();
  EXPECT_EQ(header.revision, 1u);
  EXPECT_EQ(header.parent, base::Hash{});
  EXPECT_EQ(header.other_parent, base::Hash{});
  EXPECT_EQ(header.flags & ~state::HEADER_MODIFIED, 0u);
  EXPECT_EQ(wc.head(), r1);
  EXPECT_EQ(wc.current_anchor(), r1);
  EXPECT_EQ(wc.staged_anchor(), std::nullopt);

  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(events.revisions[0].revision, r1);
  EXPECT_EQ(events.revisions[0].revisionNumber, 1u);
  EXPECT_EQ(events.begins, 1);
  EXPECT_EQ(events.ends, 1);
  EXPECT_NE(std::find(events.metadata_keys.begin(), events.metadata_keys.end(), "message"),
            events.metadata_keys.end());
  EXPECT_TRUE(events.stats.empty());  // statistics off

  // Contents are stored, marks cleared, the tree has a root hash and a
  // delta block with one record per committed node (four files, one folder).
  EXPECT_EQ(wc.stored_content(state, "a.txt"), "alpha");
  EXPECT_EQ(wc.stored_content(state, "d/c.txt"), "gamma");
  for (std::string_view path : {"a.txt", "b.txt", "d/c.txt", "d/empty.txt"}) {
    const node::Node node = wc.node_at(state, path);
    EXPECT_EQ(node.flags & 0x7FF8, 0) << path;
    EXPECT_NE(node.address.context, base::AddressContext{}) << path;
  }
  EXPECT_EQ(wc.node_at(state, "d/empty.txt").address.hash, base::Hash{});
  EXPECT_EQ(wc.node_at(state, "d").flags & 0x7FF8, 0);
  const state::StateTree tree = ok(run_coro(state->read_tree()));
  EXPECT_NE(state::tree_root_hash(tree), base::Hash{});
  EXPECT_EQ(state::tree_root_size(tree), 5u + 4u + 5u);
  EXPECT_EQ(ok(run_coro(state::read_delta_block(*state))).size(), 5u * DELTA_RECORD_SIZE);
  EXPECT_EQ(state::tree_delta_count(tree), 5u);

  // Found by number on the branch.
  EXPECT_EQ(ok(run_coro(history::find_revision_by_number(*wc.context, wc.branch, base::Hash{}, 1))), r1);

  // Nothing changed: the byte-exact refusal the checkpoint engine matches.
  Events again;
  const auto unchanged = wc.commit_in_call(again);
  ASSERT_FALSE(unchanged);
  EXPECT_NE(unchanged.error().display().find("Nothing staged for commit"), std::string::npos);
  wc.stage();
  const auto restaged = wc.commit_in_call(again);
  ASSERT_FALSE(restaged);
  EXPECT_NE(restaged.error().display().find("Nothing staged for commit"), std::string::npos);
  EXPECT_EQ(wc.head(), r1);
}

TEST(CommitEndToEnd, OneEditedFileGivesOneDeltaRecordWovenHistoryAndNumberTwo) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.write("b.txt", "beta");
  wc.write("d/c.txt", "gamma");
  wc.stage();
  Events events;
  const base::Hash r1 = ok(wc.commit_in_call(events));
  const node::Node before = wc.node_at(wc.read(r1), "b.txt");

  wc.write("b.txt", "beta, edited");
  wc.stage();
  const auto second = wc.commit_in_call(events);
  ASSERT_TRUE(second) << error_text(second);
  const base::Hash r2 = *second;
  auto state = wc.read(r2);
  EXPECT_EQ(state->header().revision, 2u);
  EXPECT_EQ(state->header().parent, r1);
  EXPECT_EQ(wc.head(), r2);
  EXPECT_EQ(wc.stored_content(state, "b.txt"), "beta, edited");
  EXPECT_EQ(wc.stored_content(wc.read(r1), "b.txt"), "beta");
  // The file keeps its identity; the unchanged folder keeps its stored hash.
  EXPECT_EQ(wc.node_at(state, "b.txt").address.context, before.address.context);
  EXPECT_EQ(wc.node_at(state, "d").address, wc.node_at(wc.read(r1), "d").address);
  EXPECT_NE(state::tree_root_hash(ok(run_coro(state->read_tree()))),
            state::tree_root_hash(ok(run_coro(wc.read(r1)->read_tree()))));

  const auto delta = ok(run_coro(state::read_delta_block(*state)));
  ASSERT_EQ(delta.size(), DELTA_RECORD_SIZE);
  std::uint32_t id = 0;
  std::uint16_t action = 9, bits = 9;
  std::memcpy(&id, delta.data(), 4);
  std::memcpy(&action, delta.data() + 8, 2);
  std::memcpy(&bits, delta.data() + 10, 2);
  EXPECT_EQ(id, ok(run_coro(state::lookup_node(*state, 0, P("b.txt")))));
  EXPECT_EQ(action, 0);  // kept, content modified
  EXPECT_EQ(bits, 1);

  // History: the first revision's changes are woven into the second's records.
  const std::uint32_t a = ok(run_coro(state::lookup_node(*state, 0, P("a.txt"))));
  const node::NodeFileMetadata record = ok(run_coro(state::file_metadata(*state, a)));
  base::Hash revision;
  std::memcpy(revision.bytes.data(), record.data() + 48, 32);
  std::uint32_t node_id = 0;
  std::memcpy(&node_id, record.data() + 112, 4);
  std::uint16_t first_action = 0;
  std::memcpy(&first_action, record.data() + 120, 2);
  EXPECT_EQ(revision, r1);
  EXPECT_EQ(node_id, a);
  EXPECT_EQ(first_action, 1);  // added in the first revision

  EXPECT_EQ(ok(run_coro(history::find_revision_by_number(*wc.context, wc.branch, base::Hash{}, 2))), r2);
  EXPECT_EQ(ok(run_coro(history::find_revision_by_number(*wc.context, wc.branch, base::Hash{}, 1))), r1);
}

TEST(CommitEndToEnd, DeletionsLeaveTheTreeAndAreRecorded) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.write("d/c.txt", "gamma");
  wc.write("d/e/f.txt", "phi");
  wc.stage();
  Events events;
  const base::Hash r1 = ok(wc.commit_in_call(events));
  stdfs::remove_all(wc.work / "d");
  wc.stage();
  const auto second = wc.commit_in_call(events, CallSettings{.stats = 1});
  ASSERT_TRUE(second) << error_text(second);
  auto state = wc.read(*second);
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*state, 0))).size(), 1u);
  EXPECT_FALSE(run_coro(state::lookup_node(*state, 0, P("d"))).value_or(0) > 0 &&
               run_coro(state::lookup_node(*state, 0, P("d"))).value_or(0) != node::NO_NODE);
  EXPECT_NE(state::tree_root_hash(ok(run_coro(state->read_tree()))),
            state::tree_root_hash(ok(run_coro(wc.read(r1)->read_tree()))));
  ASSERT_EQ(events.stats.size(), 1u);
  EXPECT_EQ(events.stats[0].files.deleted, 2u);
  EXPECT_EQ(events.stats[0].files.directoriesDeleted, 2u);
}

TEST(CommitEndToEnd, StatisticsAreSentAlsoAfterAFailure) {
  WorkingCopy wc;
  Events events;
  const auto nothing = wc.commit_in_call(events, CallSettings{.stats = 1});
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().display().find("Nothing staged for commit"), std::string::npos);
  ASSERT_EQ(events.stats.size(), 1u);
  EXPECT_EQ(events.stats[0].files.files, 0u);

  wc.write("a.txt", "alpha");
  wc.write("b.txt", "beta");
  wc.stage();
  Events counted;
  ASSERT_TRUE(wc.commit_in_call(counted, CallSettings{.stats = 1}));
  ASSERT_EQ(counted.stats.size(), 1u);
  EXPECT_EQ(counted.stats[0].files.added, 2u);
  EXPECT_EQ(counted.stats[0].files.files, 2u);
  EXPECT_EQ(counted.stats[0].files.filesRead, 2u);
  EXPECT_EQ(counted.stats[0].files.fileBytes, 9u);
  EXPECT_GT(counted.stats[0].fragments.fragmentsProduced, 0u);
}

TEST(CommitEndToEnd, DryRunStoresContentButMovesNothing) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.stage();
  const std::optional<base::Hash> staged = wc.staged_anchor();
  Events events;
  const auto dry = wc.commit_in_call(events, CallSettings{.dry_run = true});
  ASSERT_TRUE(dry) << error_text(dry);
  EXPECT_EQ(wc.head(), base::Hash{});
  EXPECT_EQ(wc.current_anchor(), base::Hash{});
  EXPECT_EQ(wc.staged_anchor(), staged);
  ASSERT_EQ(events.revisions.size(), 1u);  // the event is still sent
  // The revision and its content are in the store.
  auto state = wc.read(*dry);
  EXPECT_EQ(state->header().revision, 1u);
  EXPECT_EQ(wc.stored_content(state, "a.txt"), "alpha");

  // The real commit afterwards gives the same revision.
  Events real;
  const auto committed = wc.commit_in_call(real);
  ASSERT_TRUE(committed) << error_text(committed);
  EXPECT_EQ(wc.head(), *committed);
}

TEST(CommitEndToEnd, DirtyMarksOutsideTheCommitAreSetAgainOnTheNewStagedState) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.write("b.txt", "beta");
  wc.stage();
  Events events;
  const base::Hash r1 = ok(wc.commit_in_call(events));

  // a.txt edited and n.txt added are only marked dirty; b.txt is staged.
  wc.write("a.txt", "alpha, edited");
  wc.write("n.txt", "new");
  wc.write("b.txt", "beta, edited");
  auto records = dirty::working_copy_records(wc.context);
  ok(run_coro(dirty::apply_dirty_paths({P("a.txt"), P("n.txt")}, wc.context, *records)));
  wc.stage("b.txt");
  const auto committed = wc.commit_in_call(events);
  ASSERT_TRUE(committed) << error_text(committed);

  // The revision holds the staged edit only: the stored a.txt, no n.txt.
  auto state = wc.read(*committed);
  EXPECT_EQ(wc.stored_content(state, "b.txt"), "beta, edited");
  EXPECT_EQ(wc.stored_content(state, "a.txt"), "alpha");
  EXPECT_EQ(wc.node_at(state, "a.txt").address, wc.node_at(wc.read(r1), "a.txt").address);
  EXPECT_FALSE(node::is_real_node(run_coro(state::lookup_node(*state, 0, P("n.txt"))).value_or(0)));
  for (std::string_view path : {"a.txt", "b.txt"}) EXPECT_EQ(wc.node_at(state, path).flags & 0x7FF8, 0) << path;

  // The marks are back on a new staged state over the new revision.
  const std::optional<base::Hash> staged = wc.staged_anchor();
  ASSERT_TRUE(staged);
  auto marked = wc.read(*staged);
  EXPECT_EQ(marked->header().parent, *committed);
  EXPECT_EQ(wc.node_at(marked, "a.txt").flags, node::flags::File | node::flags::DirtyModify);
  EXPECT_EQ(wc.node_at(marked, "n.txt").flags, node::flags::File | node::flags::DirtyAdd);
  EXPECT_EQ(wc.node_at(marked, "b.txt").flags, node::flags::File);
}

TEST(CommitEndToEnd, AResolvedConflictIsCommittedUnlessItStillHoldsMarkers) {
  WorkingCopy wc;
  wc.write("notes.md", "Title\n");
  wc.stage();
  Events events;
  ok(wc.commit_in_call(events));

  // notes.md as a merge leaves it once its conflict is marked resolved.
  for (std::string_view side : {"~mine", "~theirs", "~base"}) wc.write("notes.md" + std::string(side), "side");
  wc.write("notes.md", "Title\n<<<<<<< mine\nours\n=======\ntheirs\n>>>>>>> theirs\n");
  wc.stage("notes.md");
  auto staged = wc.read(*wc.staged_anchor());
  const std::uint32_t id = ok(run_coro(state::lookup_node(*staged, 0, P("notes.md"))));
  ok(run_coro(state::update_node_flags(*staged, id, node::flags::StagedMergeResolved, true)));
  ok(run_coro(anchor::store_staged_anchor(*wc.context, ok(run_coro(state::serialize_state(staged))))));
  const std::optional<base::Hash> resolved = wc.staged_anchor();

  // Marker lines left in the file: refused.
  const auto refused = wc.commit_in_call(events);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::Conflict>()) << refused.error().display();
  EXPECT_TRUE(stdfs::exists(wc.work / "notes.md~mine"));

  // Resolved, its heading underline is no marker: committed. The files at
  // the side files' names were written here, by no merge: no record of a
  // merge's knows them, so they are the user's and stay as they are.
  const std::string merged = "Title\n=======\n\nours and theirs\n";
  wc.write("notes.md", merged);
  ok(run_coro(anchor::store_staged_anchor(*wc.context, *resolved)));
  const auto committed = wc.commit_in_call(events);
  ASSERT_TRUE(committed) << error_text(committed);
  EXPECT_EQ(wc.stored_content(wc.read(*committed), "notes.md"), merged);
  for (std::string_view side : {"~mine", "~theirs", "~base"}) {
    EXPECT_EQ(wc.read_file("notes.md" + std::string(side)), "side") << side;
  }
}

// A context over the same repository whose immutable store can fail a put.
std::shared_ptr<local_repository::LocalRepositoryContext> scripted_context(
    WorkingCopy& wc, std::shared_ptr<state::testing::ScriptedStore> store) {
  local_repository::LocalRepositoryParts parts;
  parts.root = wc.work;
  parts.dot = wc.work / ".kestrine";
  parts.id = wc.context->id();
  parts.instance = wc.context->instance_id();
  parts.stores.immutable = std::move(store);
  parts.stores.mutable_store = wc.context->mutable_store();
  parts.write_token = wc.context->write_token();
  parts.config = wc.context->config();
  return local_repository::new_repository_context(std::move(parts));
}

TEST(CommitEndToEnd, AFailedPutLeavesHeadsAndAnchorsAndARetryCommits) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.write("b.txt", "beta");
  wc.write("d/c.txt", "gamma");
  wc.stage();
  Events events;
  const base::Hash r1 = ok(wc.commit_in_call(events));
  auto store = std::make_shared<state::testing::ScriptedStore>(wc.context->immutable_store());
  auto faulty = scripted_context(wc, store);
  for (std::uint64_t n : {1u, 2u, 3u}) {
    // New content each time, so that every write of the commit is a put.
    wc.write("a.txt", "alpha, edit " + std::to_string(n));
    wc.write("d/c.txt", "gamma, edit " + std::to_string(n));
    wc.stage();
    const std::optional<base::Hash> staged = wc.staged_anchor();
    store->fail_put_at(n);
    Events failing;
    const auto failed = wc.commit_in_call(failing, {}, faulty);
    ASSERT_FALSE(failed) << "put " << n;
    EXPECT_EQ(wc.head(), r1);
    EXPECT_EQ(wc.current_anchor(), r1);
    EXPECT_EQ(wc.staged_anchor(), staged);
    EXPECT_TRUE(failing.revisions.empty());
  }
  Events retry;
  const auto committed = wc.commit_in_call(retry, {}, faulty);
  ASSERT_TRUE(committed) << error_text(committed);
  EXPECT_EQ(wc.head(), *committed);
  auto state = wc.read(*committed);
  EXPECT_EQ(state->header().revision, 2u);
  EXPECT_EQ(wc.stored_content(state, "d/c.txt"), "gamma, edit 3");
}

// A rename that changes only a name's letter case leaves the tree's hashes as they were: the
// commit reads its own delta block back to tell the change. When a write of the commit failed (the
// delta block's put, in the background, is the first), the answer is that write's failure, never
// the read back of what it did not store, which tells the content lost from the store (and puts a
// whole head on the damage record of a program above). Each of the first puts fails once, a run
// each.
TEST(CommitEndToEnd, AFailedWriteIsTheAnswerNotTheReadBackOfWhatItDidNotStore) {
  for (std::uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE("put " + std::to_string(n));
    WorkingCopy wc;
    wc.write("Scene.blend", "first scene");
    wc.stage();
    Events events;
    const base::Hash r1 = ok(wc.commit_in_call(events));
    auto store = std::make_shared<state::testing::ScriptedStore>(wc.context->immutable_store());
    auto faulty = scripted_context(wc, store);
    stdfs::rename(wc.work / "Scene.blend", wc.work / "scene.blend");
    wc.stage();
    store->fail_put_at(n);
    Events failing;
    const auto committed = wc.commit_in_call(failing, {}, faulty);
    ASSERT_FALSE(committed);
    EXPECT_NE(error_text(committed).find("put refused by the test"), std::string::npos) << error_text(committed);
    EXPECT_EQ(error_text(committed).find("Address not found"), std::string::npos) << error_text(committed);
    EXPECT_EQ(wc.head(), r1);
    EXPECT_TRUE(failing.revisions.empty());
  }
}

// Whichever of a commit's puts fails before its head moves, the commit answers that failure and
// moves nothing. The last put, the branch's head history record, is written after the head moved:
// its failure leaves the history short by one record (logged) and the commit stands, whole. The
// puts of one commit are counted on a run that succeeds, then each is failed once on a run of its
// own.
TEST(CommitEndToEnd, EveryFailedPutOfACommitIsItsAnswer) {
  auto one_commit = [](std::optional<std::uint64_t> fail_at, std::uint64_t& puts, bool& committed_whole) {
    WorkingCopy wc;
    wc.write("a.txt", "alpha");
    wc.write("d/c.txt", "gamma");
    wc.stage();
    Events events;
    const base::Hash r1 = ok(wc.commit_in_call(events));
    auto store = std::make_shared<state::testing::ScriptedStore>(wc.context->immutable_store());
    auto faulty = scripted_context(wc, store);
    wc.write("a.txt", "alpha, edited");
    wc.write("n/new.txt", "new");
    stdfs::rename(wc.work / "d/c.txt", wc.work / "d/C.txt");
    wc.stage();
    if (fail_at) store->fail_put_at(*fail_at);
    Events run;
    const auto committed = wc.commit_in_call(run, {}, faulty);
    puts = store->puts.load();
    committed_whole = false;
    if (committed) {
      auto read = run_coro(state::read_state_data(*wc.context, *committed));
      if (!read) return "committed, but its state does not read: " + read.error().display();
      if (wc.stored_content(*read, "n/new.txt") != "new" || wc.stored_content(*read, "a.txt") != "alpha, edited") {
        return std::string("committed, but its files do not read back");
      }
      if (wc.head() != *committed) return std::string("committed, but the head is elsewhere");
      committed_whole = true;
      return std::string();
    }
    if (!fail_at) return error_text(committed);
    if (error_text(committed).find("put refused by the test") == std::string::npos) {
      return "answered without the put's failure: " + error_text(committed);
    }
    if (wc.head() != r1 || wc.current_anchor() != r1) return std::string("failed, but the head moved");
    return std::string();
  };
  std::uint64_t total = 0;
  bool whole = false;
  ASSERT_EQ(one_commit(std::nullopt, total, whole), "");
  ASSERT_TRUE(whole);
  ASSERT_GT(total, 1u);
  std::string matrix;
  for (std::uint64_t n = 1; n <= total; ++n) {
    std::uint64_t puts = 0;
    const std::string fault = one_commit(n, puts, whole);
    const bool history_record = n == total;
    matrix += "put " + std::to_string(n) + " of " + std::to_string(total) + ": " +
              (!fault.empty() ? fault : whole ? "committed whole" : "failed, named, nothing moved") + "\n";
    EXPECT_EQ(fault, "") << "put " << n << " of " << total;
    EXPECT_EQ(whole, history_record) << "put " << n << " of " << total;
  }
  std::printf("%s", matrix.c_str());
}

// The entries of one group of the repository's immutable store, as its
// bucket files under its folder `store` hold them, with the group's folder.
struct StoredGroup {
  stdfs::path folder;
  std::vector<base::ImmutableEntry> entries;
};
std::vector<StoredGroup> stored_groups(const stdfs::path& store) {
  std::map<stdfs::path, StoredGroup> groups;
  for (const auto& entry : stdfs::recursive_directory_iterator(store)) {
    const stdfs::path& file = entry.path();
    if (!entry.is_regular_file() || !file.filename().string().starts_with("index_") || file.has_extension()) continue;
    if (file.parent_path().parent_path().filename() != "index") continue;
    const std::string bytes = read_bytes(file);
    auto parsed = storage::parse_immutable_bucket(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), bytes.size(),
        file.string());
    auto* bucket = std::get_if<storage::ParsedImmutableBucket>(&parsed);
    if (!bucket) throw std::runtime_error("unreadable bucket file " + file.string());
    StoredGroup& group = groups[file.parent_path()];
    group.folder = file.parent_path();
    group.entries.insert(group.entries.end(), bucket->entries.begin(), bucket->entries.end());
  }
  std::vector<StoredGroup> out;
  for (auto& [folder, group] : groups) out.push_back(std::move(group));
  return out;
}

// A piece of a committed file whose stored copy was lost while the program
// was closed (its packfile deleted, or cut short before the piece's end) makes
// the read of that revision fail; the next commit of the same bytes stores
// the piece again instead of taking the store's entry for it, and both
// revisions then read back byte-exact.
TEST(CommitEndToEnd, ContentALostPackfileTookIsStoredAgainByTheNextCommitOfIt) {
  struct Row {
    const char* name;
    bool deleted;  // else cut short
  };
  for (const Row& row : {Row{"deleted", true}, Row{"cut short", false}}) {
    SCOPED_TRACE(row.name);
    WorkingCopy wc;
    std::string scene(2 << 20, '\0');
    std::mt19937_64 random(17);
    for (char& c : scene) c = static_cast<char>(random());
    wc.write("scene.blend", scene);
    wc.stage();
    Events first;
    const base::Hash r1 = ok(wc.commit_in_call(first));
    const node::Node kept = wc.node_at(wc.read(r1), "scene.blend");
    wc.write("scene.blend", "another scene");
    wc.stage();
    Events second;
    const base::Hash r2 = ok(wc.commit_in_call(second));
    const base::Hash other = wc.node_at(wc.read(r2), "scene.blend").address.hash;
    wc.sync();

    // A group whose every entry is a piece of the first scene (the file's
    // own context, not the other scene): losing its packfiles takes nothing else.
    std::optional<StoredGroup> pieces;
    for (StoredGroup& group : stored_groups(*wc.context->dot_kestrine_folder() / "immutable")) {
      const bool only_scene =
          !group.entries.empty() && std::all_of(group.entries.begin(), group.entries.end(), [&](const auto& e) {
            return e.context == kept.address.context && e.hash != other && e.pack_file != 0;
          });
      if (only_scene) {
        pieces = std::move(group);
        break;
      }
    }
    ASSERT_TRUE(pieces) << "no group holds only pieces of the scene";
    wc.crash_and_reopen();  // the packfiles closed, as after a restart
    std::size_t damaged = 0;
    for (const auto& entry : stdfs::directory_iterator(pieces->folder / "pack")) {
      const std::string name = entry.path().filename().string();
      std::optional<std::uint32_t> first_offset;
      for (const base::ImmutableEntry& e : pieces->entries) {
        if (std::to_string(e.pack_file) != name) continue;
        first_offset = std::min(first_offset.value_or(e.pack_offset), e.pack_offset);
      }
      if (!first_offset) continue;
      if (row.deleted) {
        stdfs::remove(entry.path());
      } else {
        stdfs::resize_file(entry.path(), *first_offset + 1);
      }
      ++damaged;
    }
    ASSERT_GT(damaged, 0u);
    auto lost = run_coro(immutable::read_immutable_defragmented(wc.context->revision_store(), kept.address,
                                                               wc.context->make_read_options(), std::nullopt));
    ASSERT_FALSE(lost) << "a lost piece was read";

    wc.write("scene.blend", scene);
    wc.stage();
    Events again;
    const auto r3 = wc.commit_in_call(again);
    ASSERT_TRUE(r3) << error_text(r3);
    EXPECT_TRUE(wc.stored_content(wc.read(*r3), "scene.blend") == scene) << "the acknowledged commit reads back";
    EXPECT_TRUE(wc.stored_content(wc.read(r1), "scene.blend") == scene) << "the first revision reads back";
  }
}

// A 12 MiB scene whose pieces share packfiles: the packfile of a group holding the most of them
// deleted, or cut short after its first piece, while the program was closed. Whichever of the
// lost pieces a read meets first (each in turn), the next commit of the same bytes stores every
// lost piece again, not only the one the read met, and both revisions read back byte-exact.
TEST(CommitEndToEnd, TheNextCommitOverALostPackfileStoresEveryPieceItLostWhicheverTheReadMet) {
  std::string scene(12 << 20, '\0');
  std::mt19937_64 random(29);
  for (std::size_t i = 0; i < scene.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(scene.data() + i, &word, std::min<std::size_t>(8, scene.size() - i));
  }
  WorkingCopy wc;
  wc.write("scene.blend", scene);
  wc.stage();
  Events made;
  const base::Hash r1 = ok(wc.commit_in_call(made));
  const node::Node kept = wc.node_at(wc.read(r1), "scene.blend");
  wc.write("scene.blend", "another scene");
  wc.stage();
  Events other_made;
  const base::Hash r2 = ok(wc.commit_in_call(other_made));
  const base::Hash other = wc.node_at(wc.read(r2), "scene.blend").address.hash;
  wc.sync();
  // The packfile holding the most pieces of the scene in a group that holds nothing else.
  const stdfs::path dot = *wc.context->dot_kestrine_folder();
  std::optional<StoredGroup> pieces;
  std::uint32_t pack_file = 0;
  std::size_t most = 0;
  for (StoredGroup& group : stored_groups(dot / "immutable")) {
    const bool only_scene = std::all_of(group.entries.begin(), group.entries.end(), [&](const base::ImmutableEntry& e) {
      return e.context == kept.address.context && e.hash != other && e.pack_file != 0;
    });
    if (!only_scene) continue;
    std::map<std::uint32_t, std::size_t> per_packfile;
    for (const base::ImmutableEntry& e : group.entries) ++per_packfile[e.pack_file];
    for (const auto& [file, count] : per_packfile) {
      if (count <= most) continue;
      most = count;
      pack_file = file;
      pieces = group;
    }
  }
  ASSERT_TRUE(pieces && most >= 3) << "no packfile holds three pieces of the scene";
  std::vector<base::ImmutableEntry> inside;
  for (const base::ImmutableEntry& e : pieces->entries) {
    if (e.pack_file == pack_file) inside.push_back(e);
  }
  std::sort(inside.begin(), inside.end(),
            [](const base::ImmutableEntry& a, const base::ImmutableEntry& b) { return a.pack_offset < b.pack_offset; });
  // The repository as the commits left it, put back before each row.
  wc.crash_and_reopen();
  storage::testing::TempFolder saved;
  stdfs::copy(dot, saved.path() / "dot", stdfs::copy_options::recursive);
  struct Damage {
    const char* name;
    bool deleted;  // else cut short after its first piece
  };
  std::printf("a lost packfile of a 12 MiB scene holding %zu of its pieces: damage x piece the read meets first\n",
              inside.size());
  for (const Damage damage : {Damage{"deleted", true}, Damage{"cut after its first piece", false}}) {
    std::vector<base::ImmutableEntry> lost = inside;
    if (!damage.deleted) lost.erase(lost.begin());
    for (std::size_t first = 0; first < lost.size(); ++first) {
      SCOPED_TRACE(std::string(damage.name) + ", the read meets lost piece " + std::to_string(first));
      stdfs::remove_all(dot);
      stdfs::copy(saved.path() / "dot", dot, stdfs::copy_options::recursive);
      const stdfs::path packfile = pieces->folder / "pack" / std::to_string(pack_file);
      if (damage.deleted) {
        stdfs::remove(packfile);
      } else {
        stdfs::resize_file(packfile, static_cast<std::uintmax_t>(inside[0].pack_offset) + inside[0].size_payload);
      }
      wc.crash_and_reopen();  // opened over the damaged store, as after a restart
      const base::ImmutableEntry& met = lost[first];
      auto read = run_coro(wc.context->immutable_store()->get(met.partition, base::Address{met.hash, met.context}));
      ASSERT_FALSE(read) << "a lost piece was read";

      wc.write("scene.blend", scene);
      wc.stage();
      Events again;
      const auto r3 = wc.commit_in_call(again);
      ASSERT_TRUE(r3) << error_text(r3);
      std::size_t back = 0;
      for (const base::ImmutableEntry& e : lost) {
        auto got = run_coro(wc.context->immutable_store()->get(e.partition, base::Address{e.hash, e.context}));
        EXPECT_TRUE(got) << "lost piece at offset " << e.pack_offset << " was not stored again";
        if (got) ++back;
      }
      EXPECT_TRUE(wc.stored_content(wc.read(*r3), "scene.blend") == scene) << "the acknowledged commit reads back";
      EXPECT_TRUE(wc.stored_content(wc.read(r1), "scene.blend") == scene) << "the first revision reads back";
      std::printf("  %-26s read meets lost piece %zu of %zu: %zu stored again\n", damage.name, first, lost.size(),
                  back);
      wc.sync();
      wc.crash_and_reopen();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Every stored piece of several committed files damaged in place (a byte of each flipped while the
// program was closed: the packfiles stay whole), and a read of one of those files failed, which
// put on record only the piece it met. The next commit of the same bytes, all files in one commit,
// stores every damaged piece again, not only those of the file the read met nor those stored
// before its piece was mended, whichever file the read met (each in turn). Oracle: every file of
// the acknowledged commit, and of the first revision, reads back byte-exact.
TEST(CommitEndToEnd, ACommitAfterAFailedReadMendsTheDamagedPiecesOfEveryFileItStores) {
  std::vector<std::pair<std::string, std::string>> files;
  std::mt19937_64 random(41);
  const auto random_text = [&](std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  // Small files read whole by the walk, and one of many pieces read from its file.
  for (int i = 0; i < 5; ++i) files.emplace_back("f" + std::to_string(i) + ".bin", random_text(3000 + 100 * i));
  files.emplace_back("z-big.bin", random_text(1 << 20));
  WorkingCopy wc;
  for (const auto& [name, bytes] : files) wc.write(name, bytes);
  wc.stage();
  Events made;
  const base::Hash r1 = ok(wc.commit_in_call(made));
  std::set<base::AddressContext> contexts;
  for (const auto& [name, bytes] : files) contexts.insert(wc.node_at(wc.read(r1), name).address.context);
  for (const auto& [name, bytes] : files) wc.write(name, "another " + name);
  wc.stage();
  Events other_made;
  const base::Hash r2 = ok(wc.commit_in_call(other_made));
  std::set<base::Hash> others;
  for (const auto& [name, bytes] : files) others.insert(wc.node_at(wc.read(r2), name).address.hash);
  wc.sync();
  wc.crash_and_reopen();
  const stdfs::path dot = *wc.context->dot_kestrine_folder();
  storage::testing::TempFolder saved;
  stdfs::copy(dot, saved.path() / "dot", stdfs::copy_options::recursive);
  std::printf("pieces of %zu files damaged in place: file the read met -> each file of the next commit reads back\n",
              files.size());
  std::size_t cells = 0, wrong = 0;
  for (std::size_t met = 0; met < files.size(); ++met) {
    SCOPED_TRACE("the read met " + files[met].first);
    stdfs::remove_all(dot);
    stdfs::copy(saved.path() / "dot", dot, stdfs::copy_options::recursive);
    std::size_t damaged = 0;
    for (const StoredGroup& group : stored_groups(dot / "immutable")) {
      for (const base::ImmutableEntry& e : group.entries) {
        if (!contexts.contains(e.context) || others.contains(e.hash) || e.pack_file == 0) continue;
        const stdfs::path packfile = group.folder / "pack" / std::to_string(e.pack_file);
        std::string bytes = read_bytes(packfile);
        ASSERT_LE(std::uint64_t{e.pack_offset} + e.size_payload, bytes.size());
        bytes[e.pack_offset + e.size_payload / 2] ^= 0x5A;
        write_bytes(packfile, bytes);
        ++damaged;
      }
    }
    ASSERT_GT(damaged, files.size());
    wc.crash_and_reopen();  // opened over the damaged store, as after a restart
    const node::Node read_node = wc.node_at(wc.read(r1), files[met].first);
    auto read = run_coro(immutable::read_immutable_defragmented(wc.context->revision_store(), read_node.address,
                                                               wc.context->make_read_options(), std::nullopt));
    ASSERT_FALSE(read) << "a damaged file was read";
    ASSERT_TRUE(run_coro(wc.context->immutable_store()->damage_on_record()));

    for (const auto& [name, bytes] : files) wc.write(name, bytes);
    wc.stage();
    Events again;
    const auto r3 = wc.commit_in_call(again);
    ASSERT_TRUE(r3) << error_text(r3);
    std::string row;
    for (const auto& [name, bytes] : files) {
      const node::Node node = wc.node_at(wc.read(*r3), name);
      auto got = run_coro(immutable::read_immutable_defragmented(wc.context->revision_store(), node.address,
                                                                wc.context->make_read_options(), std::nullopt));
      const bool back = got && std::string(got->begin(), got->end()) == bytes;
      ++cells;
      if (!back) ++wrong;
      EXPECT_TRUE(back) << name << " of the acknowledged commit does not read back";
      row += back ? '+' : '-';
    }
    EXPECT_TRUE(wc.stored_content(wc.read(r1), files[met].first) == files[met].second);
    std::printf("  read met %-10s %zu damaged pieces: %s\n", files[met].first.c_str(), damaged, row.c_str());
    wc.sync();
    wc.crash_and_reopen();
  }
  std::printf("%zu cells, %zu against the model\n", cells, wrong);
}

TEST(CommitEndToEnd, AnotherInstanceAdvancingTheBranchRefusesTheCommit) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.stage();
  Events events;
  const base::Hash r1 = ok(wc.commit_in_call(events));
  // Another instance on the same store moved the branch on.
  base::Hash other;
  other.bytes.fill(0x42);
  ok(run_coro(branch::set_branch_head(*wc.context, wc.branch, r1, other, false)));
  wc.write("a.txt", "alpha, edited");
  wc.stage();
  const auto refused = wc.commit_in_call(events);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Branch has been advanced by another instance"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(wc.head(), other);
  EXPECT_EQ(wc.current_anchor(), r1);
  // With `force` the commit goes on from the current revision over the head it read.
  const auto forced = wc.commit_in_call(events, CallSettings{.force = true});
  ASSERT_TRUE(forced) << error_text(forced);
  EXPECT_EQ(wc.head(), *forced);
  EXPECT_EQ(wc.read(*forced)->header().parent, r1);
}

TEST(CommitEndToEnd, ARequestNamingAPathWithoutALinkIsRefused) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.stage();
  CommitRequest request;
  request.message = "m";
  request.link = "sub";
  request.layer = "lib";  // a link-scoped request does not look at the layer
  const auto result = run_coro(commit(wc.context, request));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().holds<error_set::LinkPathNotFound>());
  EXPECT_NE(result.error().display().find("Link not found at path: sub"), std::string::npos) << result.error().display();
  EXPECT_EQ(wc.head(), base::Hash{});
}

// ---------------------------------------------------------------------------
// Layers: another repository of the same stores, shown in the working tree
// at a target path through the working copy's layer file.

struct LayeredCopy : WorkingCopy {
  base::AddressContext layer_id = base::new_time_ordered_id();
  std::shared_ptr<repository::RepositoryContext> layer_context =
      ok(run_coro(context->repository()->context(layer_id)));

  stdfs::path layer_file() const { return work / ".kestrine" / "layer.toml"; }
  void save_layers(std::vector<config::Layer> layers) {
    config::LayerConfig config;
    config.layers = std::move(layers);
    ok(run_coro(layer::save_layer_file(config, layer_file())));
  }
  config::Layer layer_entry(std::string_view target = "lib") {
    auto config = ok(run_coro(layer::load_layer_config(*context)));
    for (const config::Layer& entry : config.layers) {
      if (entry.target_path == target) return entry;
    }
    throw std::runtime_error("no layer at " + std::string(target));
  }
  config::Layer new_layer(std::string target = "lib", std::string source = "") {
    config::Layer entry;
    entry.target_path = std::move(target);
    entry.source_path = std::move(source);
    entry.repository = layer_id.bytes;
    return entry;
  }
  // Stages the layer's folder in the layer's own state, as the file stage
  // command does for a layer, and records the staged state in the layer file.
  base::Hash stage_layer(std::string_view target = "lib") {
    return revision::testing::stage_layer_folder(*context, layer_context, layer_entry(target), work, target);
  }
  // The layer repository's head of the working copy's branch (zero before it has one).
  base::Hash layer_head() {
    auto head = run_coro(branch::load_branch_head(*layer_context, branch));
    if (!head && head.error().holds<error_set::BranchNotFound>()) return base::Hash{};
    return ok(std::move(head));
  }
  std::string layer_content(const base::Hash& revision, std::string_view path) {
    auto state = ok(run_coro(state::read_state_data(*layer_context, revision)));
    const std::uint32_t id = ok(run_coro(state::lookup_node(*state, 0, P(path))));
    const node::Node node = ok(run_coro(state::get_node(*state, id)));
    auto bytes = ok(run_coro(immutable::read_immutable_defragmented(
        layer_context->revision_store(), node.address, layer_context->make_read_options(), std::nullopt)));
    return std::string(bytes.begin(), bytes.end());
  }
  metadata::MetadataBlob layer_metadata(const base::Hash& revision) {
    auto state = ok(run_coro(state::read_state_data(*layer_context, revision)));
    return ok(run_coro(state::read_metadata(*layer_context, state->metadata_address())));
  }
};

base::Hash hash_of(const std::array<std::uint8_t, 32>& bytes) {
  base::Hash hash;
  hash.bytes = bytes;
  return hash;
}

TEST(LayerCommit, StagedLayersAreCommittedAfterTheWorkingCopy) {
  LayeredCopy wc;
  wc.save_layers({wc.new_layer("lib")});
  wc.write("a.txt", "alpha");
  wc.write("lib/inner.txt", "inner");
  wc.write("lib/d/deep.txt", "deep");
  wc.stage("a.txt");
  wc.stage_layer();
  CommitRequest request;
  request.message = "main message";
  request.layer_messages["lib"] = "layer message";
  Events events;
  const auto committed = wc.commit_request_in_call(events, request, CallSettings{.stats = 1});
  ASSERT_TRUE(committed) << error_text(committed);

  // The working copy's revision holds only its own file.
  auto main_state = wc.read(*committed);
  EXPECT_EQ(wc.stored_content(main_state, "a.txt"), "alpha");
  EXPECT_FALSE(node::is_real_node(run_coro(state::lookup_node(*main_state, 0, P("lib"))).value_or(0)));
  EXPECT_EQ(wc.head(), *committed);

  // The layer's revision: its files read below the target path, its head of
  // the working copy's branch and its entry following it.
  const config::Layer entry = wc.layer_entry();
  const base::Hash layer_revision = hash_of(entry.current);
  EXPECT_NE(layer_revision, base::Hash{});
  EXPECT_EQ(hash_of(entry.staged), base::Hash{});
  EXPECT_EQ(wc.layer_head(), layer_revision);
  EXPECT_EQ(wc.layer_content(layer_revision, "inner.txt"), "inner");
  EXPECT_EQ(wc.layer_content(layer_revision, "d/deep.txt"), "deep");
  auto layer_state = ok(run_coro(state::read_state_data(*wc.layer_context, layer_revision)));
  EXPECT_EQ(layer_state->header().revision, 1u);
  // The layer revision carries the working copy revision's metadata, with its own message.
  const metadata::MetadataBlob layer_blob = wc.layer_metadata(layer_revision);
  const metadata::MetadataBlob main_blob =
      ok(run_coro(state::read_metadata(*wc.context, main_state->metadata_address())));
  EXPECT_EQ(ok(metadata::metadata_get_string(main_blob, "message")), "main message");
  EXPECT_EQ(ok(metadata::metadata_get_string(layer_blob, "message")), "layer message");
  EXPECT_EQ(ok(metadata::metadata_branch(layer_blob)), wc.branch);
  EXPECT_EQ(ok(metadata::metadata_timestamp(layer_blob)), ok(metadata::metadata_timestamp(main_blob)));

  // One revision event each, the layer's naming the layer repository.
  ASSERT_EQ(events.revisions.size(), 2u);
  EXPECT_EQ(events.revisions[0].revision, *committed);
  EXPECT_EQ(events.revisions[1].repository, wc.layer_id);
  EXPECT_EQ(events.revisions[1].revision, layer_revision);
  EXPECT_EQ(events.revisions[1].revisionNumber, 1u);
  EXPECT_EQ(events.revisions[1].parent, base::Hash{});
  // The statistics count both commits.
  ASSERT_EQ(events.stats.size(), 1u);
  EXPECT_EQ(events.stats[0].files.added, 3u);

  // An edit below the layer makes a second layer revision over the first.
  wc.write("lib/inner.txt", "inner, edited");
  wc.stage_layer();
  Events second;
  const auto again = wc.commit_in_call(second, {}, nullptr, "second message");
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(*again, *committed);  // only the layer changed: the working copy's state is the result
  const base::Hash layer_second = hash_of(wc.layer_entry().current);
  auto second_state = ok(run_coro(state::read_state_data(*wc.layer_context, layer_second)));
  EXPECT_EQ(second_state->header().revision, 2u);
  EXPECT_EQ(second_state->header().parent, layer_revision);
  EXPECT_EQ(wc.layer_content(layer_second, "inner.txt"), "inner, edited");
  EXPECT_EQ(wc.layer_head(), layer_second);
  // Without a layer message the layer takes the commit's.
  EXPECT_EQ(ok(metadata::metadata_get_string(wc.layer_metadata(layer_second), "message")), "second message");
  // The working copy was not committed: no new head, no metadata events.
  EXPECT_EQ(wc.head(), *committed);
  EXPECT_TRUE(second.metadata_keys.empty());
  ASSERT_EQ(second.revisions.size(), 1u);
  EXPECT_EQ(second.revisions[0].repository, wc.layer_id);
}

TEST(LayerCommit, ALayerWithNothingToCommitHasItsStagedStateCleared) {
  LayeredCopy wc;
  wc.save_layers({wc.new_layer("lib")});
  wc.write("lib/inner.txt", "inner");
  wc.stage_layer();
  Events events;
  ASSERT_TRUE(wc.commit_in_call(events));
  const base::Hash layer_revision = hash_of(wc.layer_entry().current);

  // Only a dirty mark in the layer: the layer's commit finds its tree unchanged.
  auto records = dirty::working_copy_records(wc.context);
  ok(run_coro(dirty::apply_dirty_paths({P("lib/inner.txt")}, wc.context, *records)));
  const base::Hash marked = hash_of(wc.layer_entry().staged);
  ASSERT_NE(marked, base::Hash{});
  // A dry run keeps the staged state.
  Events dry;
  const auto dry_run = wc.commit_in_call(dry, CallSettings{.dry_run = true});
  ASSERT_TRUE(dry_run) << error_text(dry_run);
  EXPECT_EQ(hash_of(wc.layer_entry().staged), marked);
  Events real;
  const auto result = wc.commit_in_call(real);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(hash_of(wc.layer_entry().staged), base::Hash{});
  EXPECT_EQ(hash_of(wc.layer_entry().current), layer_revision);
  EXPECT_EQ(wc.layer_head(), layer_revision);
  EXPECT_TRUE(real.revisions.empty());
}

TEST(LayerCommit, ADryRunCommitsTheLayerButMovesNothing) {
  LayeredCopy wc;
  wc.save_layers({wc.new_layer("lib")});
  wc.write("lib/inner.txt", "inner");
  const base::Hash staged = wc.stage_layer();
  Events events;
  const auto dry = wc.commit_in_call(events, CallSettings{.dry_run = true});
  ASSERT_TRUE(dry) << error_text(dry);
  EXPECT_EQ(hash_of(wc.layer_entry().staged), staged);
  EXPECT_EQ(hash_of(wc.layer_entry().current), base::Hash{});
  EXPECT_EQ(wc.layer_head(), base::Hash{});
  // The revision is in the store, and the event names it.
  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(wc.layer_content(events.revisions[0].revision, "inner.txt"), "inner");
}

TEST(LayerCommit, ForcedALayerStagedAtItsCurrentStateIsCommittedAgain) {
  LayeredCopy wc;
  wc.save_layers({wc.new_layer("lib")});
  wc.write("lib/inner.txt", "inner");
  wc.stage_layer();
  Events events;
  ASSERT_TRUE(wc.commit_in_call(events));
  config::Layer entry = wc.layer_entry();
  const base::Hash first = hash_of(entry.current);

  entry.staged = entry.current;
  wc.save_layers({entry});
  Events unforced;
  const auto nothing = wc.commit_in_call(unforced);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().holds<error_set::NothingStaged>());

  // No staged anchor either: the working copy's current state stands in and is not committed.
  Events forced;
  const auto result = wc.commit_in_call(forced, CallSettings{.force = true});
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(*result, wc.current_anchor());
  const base::Hash second = hash_of(wc.layer_entry().current);
  ASSERT_NE(second, first);
  auto state = ok(run_coro(state::read_state_data(*wc.layer_context, second)));
  EXPECT_EQ(state->header().parent, first);
  EXPECT_EQ(state->header().revision, 2u);
  EXPECT_EQ(wc.layer_content(second, "inner.txt"), "inner");
  EXPECT_EQ(wc.layer_head(), second);
}

TEST(LayerCommit, OneNamedLayerIsCommittedAlone) {
  LayeredCopy wc;
  wc.save_layers({wc.new_layer("lib")});
  wc.write("a.txt", "alpha");
  wc.write("lib/inner.txt", "inner");
  wc.stage("a.txt");
  const std::optional<base::Hash> main_staged = wc.staged_anchor();
  CommitRequest request;
  request.message = "main message";
  request.layer = "lib";
  request.layer_messages["lib"] = "layer message";

  // Nothing staged in the layer yet.
  Events events;
  const auto nothing = wc.commit_request_in_call(events, request);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().holds<error_set::NothingStaged>());

  wc.stage_layer();
  const auto committed = wc.commit_request_in_call(events, request);
  ASSERT_TRUE(committed) << error_text(committed);
  EXPECT_EQ(hash_of(wc.layer_entry().current), *committed);
  EXPECT_EQ(wc.layer_head(), *committed);
  EXPECT_EQ(ok(metadata::metadata_get_string(wc.layer_metadata(*committed), "message")), "layer message");
  // The working copy itself is left as it was.
  EXPECT_EQ(wc.staged_anchor(), main_staged);
  EXPECT_EQ(wc.head(), base::Hash{});
  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(events.revisions[0].repository, wc.layer_id);

  // The same layer path again: nothing staged.
  const auto again = wc.commit_request_in_call(events, request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Nothing staged for commit");

  // A path that is no layer.
  request.layer = "elsewhere";
  const auto not_layer = wc.commit_request_in_call(events, request);
  ASSERT_FALSE(not_layer);
  EXPECT_TRUE(not_layer.error().holds<error_set::NotALayer>());
  EXPECT_EQ(not_layer.error().display(), "Path is not a layer: elsewhere");
}

// A layer commit's durable step is the layer file; the layer repository's
// head follows unsynced. A crash right after the commit (the head's write
// lost, the layer file on disk) leaves the head one revision behind: the next
// layer commit, named or after the working copy's own, moves it on and
// commits over the layer file's revision.
TEST(LayerCommit, AHeadACrashLeftBehindTheLayerFileIsMovedOnByTheNextCommit) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named layer" : "staged layers");
    LayeredCopy wc;
    wc.save_layers({wc.new_layer("lib")});
    CommitRequest request;
    request.message = "m";
    if (named) request.layer = "lib";
    Events events;
    wc.write("lib/inner.txt", "inner");
    wc.stage_layer();
    ASSERT_TRUE(wc.commit_request_in_call(events, request));
    const base::Hash first = hash_of(wc.layer_entry().current);
    wc.sync();
    wc.write("lib/inner.txt", "inner, second");
    wc.stage_layer();
    ASSERT_TRUE(wc.commit_request_in_call(events, request));
    const base::Hash second = hash_of(wc.layer_entry().current);
    ASSERT_NE(second, first);

    wc.layer_context.reset();
    wc.crash_and_reopen();
    wc.layer_context = ok(run_coro(wc.context->repository()->context(wc.layer_id)));
    EXPECT_EQ(hash_of(wc.layer_entry().current), second);
    EXPECT_EQ(hash_of(wc.layer_entry().staged), base::Hash{});
    EXPECT_EQ(wc.layer_head(), first);

    wc.write("lib/inner.txt", "inner, third");
    wc.stage_layer();
    const auto third = wc.commit_request_in_call(events, request);
    ASSERT_TRUE(third) << error_text(third);
    const base::Hash revision = hash_of(wc.layer_entry().current);
    auto state = ok(run_coro(state::read_state_data(*wc.layer_context, revision)));
    EXPECT_EQ(state->header().parent, second);
    EXPECT_EQ(state->header().revision, 3u);
    EXPECT_EQ(wc.layer_content(revision, "inner.txt"), "inner, third");
    EXPECT_EQ(wc.layer_head(), revision);
  }
}

TEST(LayerCommit, ANamedLayerWhoseHeadMovedOnIsRefusedUnlessForced) {
  LayeredCopy wc;
  wc.save_layers({wc.new_layer("lib")});
  wc.write("lib/inner.txt", "inner");
  wc.stage_layer();
  CommitRequest request;
  request.message = "m";
  request.layer = "lib";
  Events events;
  const base::Hash first = ok(wc.commit_request_in_call(events, request));

  // Another working copy moved the layer repository's head of this branch on.
  base::Hash other;
  other.bytes.fill(0x42);
  ok(run_coro(branch::set_branch_head(*wc.layer_context, wc.branch, first, other, false)));
  wc.write("lib/inner.txt", "inner, edited");
  wc.stage_layer();
  const auto refused = wc.commit_request_in_call(events, request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::BranchAdvanced>()) << refused.error().display();
  EXPECT_EQ(hash_of(wc.layer_entry().current), first);
  EXPECT_EQ(wc.layer_head(), other);

  // Forced, the layer is committed over its current revision and the head follows.
  const auto forced = wc.commit_request_in_call(events, request, CallSettings{.force = true});
  ASSERT_TRUE(forced) << error_text(forced);
  EXPECT_EQ(wc.layer_head(), *forced);
  EXPECT_EQ(ok(run_coro(state::read_state_data(*wc.layer_context, *forced)))->header().parent, first);
}

TEST(LayerCommit, ALayerWithASourcePathIsCommittedFromThatNode) {
  LayeredCopy wc;
  // The layer repository's tree holds "sub/inner.txt"; the layer shows "sub" at "lib".
  auto layer_state = ok(run_coro(state::read_state_data(*wc.layer_context, base::Hash{})));
  const std::uint32_t sub = add_node(*layer_state, 0, "sub");
  const std::uint32_t inner = add_node(*layer_state, sub, "inner.txt", node::flags::File);
  ok(run_coro(state::update_node_flags(*layer_state, inner, node::flags::StagedAdd, true)));
  const base::Hash staged = ok(run_coro(state::serialize_state(layer_state)));
  config::Layer entry = wc.new_layer("lib", "sub");
  entry.staged = staged.bytes;
  wc.save_layers({entry});
  wc.write("lib/inner.txt", "from the working tree");

  Events events;
  ASSERT_TRUE(wc.commit_in_call(events));
  const base::Hash layer_revision = hash_of(wc.layer_entry().current);
  EXPECT_EQ(wc.layer_content(layer_revision, "sub/inner.txt"), "from the working tree");
}

// A layer whose source path is a link node of the layer repository shows
// the linked repository: its commit is that link's, the linked repository's
// new revision read from the layer's folder and pinned by the layer's.
TEST(LayerCommit, ALayerShowingALinkCommitsTheLinkedRepository) {
  LayeredCopy wc;
  const base::AddressContext nested_id = base::new_time_ordered_id();
  auto nested = ok(run_coro(wc.context->repository()->context(nested_id)));
  auto nested_state = ok(run_coro(state::read_state_data(*nested, base::Hash{})));
  const std::uint32_t inner = add_node(*nested_state, 0, "inner.txt", node::flags::File);
  ok(run_coro(state::update_node_flags(*nested_state, inner, node::flags::StagedAdd, true)));
  const base::Hash nested_staged = ok(run_coro(state::serialize_state(nested_state)));

  auto layer_state = ok(run_coro(state::read_state_data(*wc.layer_context, base::Hash{})));
  const std::uint32_t sub = add_node(*layer_state, 0, "sub");
  const std::uint32_t link = add_node(*layer_state, sub, "nested", node::flags::Link);
  base::Address pin;
  pin.hash = nested_staged;
  pin.context = nested_id;
  ok(run_coro(state::update_node_content(*layer_state, link, 0, pin)));
  ok(run_coro(state::update_node_flags(*layer_state, link, node::flags::StagedModify, true)));
  state::LinkEntry entry;
  entry.id = nested_id;
  entry.signature = nested_staged;
  entry.local_node = link;
  ok(run_coro(state::upsert_link_entry(*layer_state, entry)));
  const base::Hash staged = ok(run_coro(state::serialize_state(layer_state)));
  config::Layer layer = wc.new_layer("lib", "sub/nested");
  layer.staged = staged.bytes;
  wc.save_layers({layer});
  wc.write("lib/inner.txt", "from the layer's folder");

  Events events;
  ASSERT_TRUE(wc.commit_in_call(events));
  const base::Hash layer_revision = hash_of(wc.layer_entry().current);
  auto committed = ok(run_coro(state::read_state_data(*wc.layer_context, layer_revision)));
  const base::Hash nested_revision = ok(run_coro(state::get_node(*committed, link))).address.hash;
  ASSERT_NE(nested_revision, nested_staged);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*nested, wc.branch))), nested_revision);
  auto nested_committed = ok(run_coro(state::read_state_data(*nested, nested_revision)));
  const node::Node file = ok(run_coro(state::get_node(*nested_committed, inner)));
  auto bytes = ok(run_coro(immutable::read_immutable_defragmented(nested->revision_store(), file.address,
                                                                   nested->make_read_options(), std::nullopt)));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "from the layer's folder");
}

// The start of a layer's commit, from its source and target paths.
TEST(LayerCommit, TheLayerPathsAreChecked) {
  LayeredCopy wc;
  auto layer_state = ok(run_coro(state::read_state_data(*wc.layer_context, base::Hash{})));
  const std::uint32_t sub = add_node(*layer_state, 0, "sub");
  const std::uint32_t nested = add_node(*layer_state, sub, "nested", node::flags::Link);

  struct Row {
    std::string_view source, target;
    std::string_view failure;  // empty: accepted
    std::uint32_t start;
    std::string_view parsed;
  };
  const Row rows[] = {
      {"", "lib", "", 0, "lib"},
      {"", "./lib//x/", "", 0, "lib/x"},
      {"sub", "lib", "", sub, "lib"},
      {"./Sub/", "lib", "", sub, "lib"},  // names are found by their folded form
      {"", "C:/lib", "Invalid layer target path", 0, ""},
      {"", "../lib", "Invalid layer target path", 0, ""},
      {"missing", "lib", "Invalid subpath", 0, ""},
      {"sub/nested/deeper", "lib", "Not supported", 0, ""},  // inside the linked repository
      {"sub/nested", "lib", "", nested, "lib"},               // the layer repository's own link node
  };
  for (const Row& row : rows) {
    auto checked = run_coro(check_layer_target_path(row.source, row.target, layer_state));
    if (row.failure.empty()) {
      ASSERT_TRUE(checked) << row.source << ": " << checked.error().display();
      EXPECT_EQ(checked->start_node, row.start) << row.source;
      EXPECT_EQ(checked->target.text(), row.parsed) << row.target;
    } else {
      ASSERT_FALSE(checked) << row.source << " " << row.target;
      EXPECT_NE(checked.error().debug().find(row.failure), std::string::npos) << checked.error().debug();
    }
  }
}

// A file commit that fails fails the whole commit: heads and anchors stay,
// and the modification times the commit had read go with it, so that no
// later flush records them.
TEST(CommitEndToEnd, AFailedFileCommitFailsTheCommitAndDropsItsFileTimes) {
  WorkingCopy wc;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt");
    wc.write(names.back(), "content " + std::to_string(i));
  }
  wc.write("gone.txt", "soon gone");
  wc.stage();
  const std::optional<base::Hash> staged = wc.staged_anchor();
  stdfs::remove(wc.work / "gone.txt");
  Events events;
  const auto failed = wc.commit_in_call(events);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("Failed to get metadata for file"), std::string::npos)
      << failed.error().display();
  EXPECT_EQ(wc.head(), base::Hash{});
  EXPECT_EQ(wc.current_anchor(), base::Hash{});
  EXPECT_EQ(wc.staged_anchor(), staged);
  EXPECT_TRUE(events.revisions.empty());
  EXPECT_EQ(events.ends, 0);
  // What a later commit flushes holds none of the failed commit's times.
  EXPECT_EQ(wc.context->file_time_queue().size(), 0u);
  (void)run_coro(file_times::flush_file_times(*wc.context, false));
  for (const std::string& name : names) {
    EXPECT_EQ(run_coro(file_times::load_recorded_file_mtime(*wc.context, P(name))), 0u) << name;
  }

  wc.write("gone.txt", "back again");
  const auto retried = wc.commit_in_call(events);
  ASSERT_TRUE(retried) << error_text(retried);
  EXPECT_EQ(wc.head(), *retried);
  EXPECT_EQ(wc.stored_content(wc.read(*retried), "gone.txt"), "back again");
  for (const std::string& name : names) {
    EXPECT_NE(run_coro(file_times::load_recorded_file_mtime(*wc.context, P(name))), 0u) << name;
  }
}

// A staged file that the working copy's view leaves out is not in the
// working tree: the commit keeps what is stored for it instead of reading it.
TEST(CommitEndToEnd, AFileTheViewLeavesOutIsNotRead) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.write("v/x.txt", "kept as stored");
  wc.stage();
  Events events;
  const base::Hash r1 = ok(wc.commit_in_call(events));
  const node::Node before = wc.node_at(wc.read(r1), "v/x.txt");

  write_bytes(wc.work / ".kestrine" / "view", "x.txt\n");
  local_repository::LocalRepositoryParts parts;
  parts.root = wc.work;
  parts.dot = wc.work / ".kestrine";
  parts.id = wc.context->id();
  parts.instance = wc.context->instance_id();
  parts.stores.immutable = wc.context->immutable_store();
  parts.stores.mutable_store = wc.context->mutable_store();
  parts.write_token = wc.context->write_token();
  parts.config = wc.context->config();
  auto viewed = local_repository::new_repository_context(std::move(parts));
  ASSERT_TRUE(viewed->path_filtered_out(P("v/x.txt"), false, filter::kConsultView));

  // a.txt edited and staged; v/x.txt staged as a merge would stage it, and
  // gone from the disk.
  wc.write("a.txt", "alpha, edited");
  wc.stage("a.txt");
  auto staged = wc.read(*wc.staged_anchor());
  node::Node merged = wc.node_at(staged, "v/x.txt");
  merged.flags |= node::flags::StagedMerge;
  ok(run_coro(stage::stage_path_from_node(merged, P("v/x.txt"), viewed, staged,
                                          std::make_shared<stage::StageCounters>(), nullptr, 0)));
  ok(run_coro(anchor::store_staged_anchor(*wc.context, ok(run_coro(state::serialize_state(staged))))));
  stdfs::remove(wc.work / "v" / "x.txt");

  const auto committed = wc.commit_in_call(events, {}, viewed);
  ASSERT_TRUE(committed) << error_text(committed);
  auto state = wc.read(*committed);
  const node::Node after = wc.node_at(state, "v/x.txt");
  EXPECT_EQ(after.address, before.address);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.flags & 0x7FF8, 0);
  EXPECT_EQ(wc.stored_content(state, "v/x.txt"), "kept as stored");
  EXPECT_EQ(wc.stored_content(state, "a.txt"), "alpha, edited");
  // The merged file is recorded as changed by the merge.
  const auto delta = ok(run_coro(state::read_delta_block(*state)));
  const std::uint32_t x = ok(run_coro(state::lookup_node(*state, 0, P("v/x.txt"))));
  bool recorded = false;
  for (std::size_t at = 0; at + DELTA_RECORD_SIZE <= delta.size(); at += DELTA_RECORD_SIZE) {
    std::uint32_t id = 0;
    std::uint16_t bits = 0;
    std::memcpy(&id, delta.data() + at, 4);
    std::memcpy(&bits, delta.data() + at + 10, 2);
    if (id == x) recorded = (bits & 2) != 0;
  }
  EXPECT_TRUE(recorded);
}

// The working files of a commit read through a seam that holds every
// metadata query until the gate opens (closes).
class HeldMetadata : public fs::WorkingFileCalls {
 public:
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<bool> fail_released{false};
  std::shared_ptr<vellumo::common::async::Channel<bool>> gate =
      std::make_shared<vellumo::common::async::Channel<bool>>(1);
  io::IoTask<io::FileInfo> symlink_metadata(stdfs::path path) override {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    (void)co_await gate->receive();
    --in_flight;
    if (fail_released) co_return std::unexpected(io::IoError::from_errno(EIO));
    auto symlink_metadata_awaitable = fs::WorkingFileCalls::symlink_metadata(std::move(path));
    co_return co_await std::move(symlink_metadata_awaitable);
  }
};

// Runs `commit_staged` on a thread of its own inside a call whose events go
// to `events`; the seam's gate opens at the latest when the run is dropped.
struct StagedCommitRun {
  boost::asio::io_context io;
  std::shared_ptr<api::EventRelay> relay;
  std::shared_ptr<HeldMetadata> held;
  std::future<CommitResult<CommitOutcome>> result;

  StagedCommitRun(Events& events, StagedCommitInputs inputs, std::shared_ptr<HeldMetadata> seam)
      : held(std::move(seam)) {
    relay = api::EventRelay::create(&Events::callback, &events, io.get_executor());
    result = std::async(std::launch::async, [relay = relay, inputs = std::move(inputs)] {
      auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
      base::TaskContextScope scope(call);
      return run_coro(commit_staged(inputs));
    });
  }
  ~StagedCommitRun() {
    held->gate->close();
    if (result.valid()) result.wait();
  }
  // The commit's result, once every event it sent has been delivered.
  CommitResult<CommitOutcome> finish() {
    auto outcome = result.get();
    relay->close();
    io.run();
    return outcome;
  }
};

// The current and a staged state of a new repository, ready for `commit_staged`.
StagedCommitInputs staged_inputs(WorkingCopy& wc, const state::RevisionStateHandle& staged,
                                 std::shared_ptr<fs::WorkingFileCalls> calls) {
  StagedCommitInputs inputs;
  inputs.context = wc.context;
  inputs.progress = capture_commit_progress();
  inputs.current = wc.read(base::Hash{});
  inputs.staged = staged;
  inputs.metadata = ok(run_coro(write_revision_metadata(*wc.context, *staged, "m", wc.branch, ExtraMetadata{})));
  inputs.branch = wc.branch;
  inputs.provider = fs::FilesystemProvider::make_os(wc.work, std::move(calls));
  return inputs;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

TEST(CommitPipeline, ProgressIsSentAtOnceThenEveryIntervalOfTheClock) {
  WorkingCopy wc;
  for (const char* name : {"a.txt", "b.txt", "d/c.txt"}) wc.write(name, name);
  wc.stage();
  auto held = std::make_shared<HeldMetadata>();
  vellumo::common::ManualClock clock;
  StagedCommitInputs inputs = staged_inputs(wc, wc.read(*wc.staged_anchor()), held);
  inputs.progress.interval = std::chrono::milliseconds(250);
  inputs.progress.clock = &clock;
  Events events;
  StagedCommitRun run(events, std::move(inputs), held);
  // Every file commit waits in the seam; the first event went out and the
  // reporter sleeps on the clock.
  ASSERT_TRUE(wait_until([&] { return held->in_flight.load() == 3; }));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::milliseconds(249));  // short of the next tick
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  held->gate->close();
  const auto outcome = run.finish();
  ASSERT_TRUE(outcome) << outcome.error().debug();
  clock.advance(std::chrono::seconds(5));  // nothing once the commit is over

  // Three ticks and the walk's end, between the begin and the end event.
  EXPECT_EQ(events.begins, 1);
  EXPECT_EQ(events.ends, 1);
  EXPECT_EQ(events.order, "bppppe");
  std::size_t complete = 0;
  for (const auto& progress : events.progress) {
    complete += progress.discoveryComplete ? 1 : 0;
    EXPECT_EQ(progress.fileCount, 0u);  // sent while every file commit was held
  }
  EXPECT_GE(complete, 1u);
  EXPECT_EQ(events.progress.back().fileTotal, 3u);
  EXPECT_TRUE(events.progress.back().discoveryComplete);
  EXPECT_EQ(outcome->written->size(), 3u);  // one time per file read
}

TEST(CommitPipeline, AtMostTenThousandAndOneFileCommitsAtOnce) {
  WorkingCopy wc;
  constexpr int FILES = 10050;
  auto staged = wc.read(base::Hash{});
  for (int i = 0; i < FILES; ++i) add_node(*staged, 0, "f" + std::to_string(i), node::flags::File | node::flags::StagedAdd, 1);
  auto held = std::make_shared<HeldMetadata>();
  held->fail_released = true;
  StagedCommitInputs inputs = staged_inputs(wc, staged, held);
  Events events;
  StagedCommitRun run(events, std::move(inputs), held);
  // The gate opens once the number of held queries has reached the bound
  // and then stopped growing.
  constexpr int BOUND = static_cast<int>(MAX_PENDING_NODE_TASKS) + 1;
  ASSERT_TRUE(wait_until([&] { return held->in_flight.load() >= BOUND; }));
  int last = -1;
  int steady = 0;
  while (steady < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = held->in_flight.load();
    steady = now > 0 && now == last ? steady + 1 : 0;
    last = now;
  }
  held->gate->close();
  const auto outcome = run.finish();
  ASSERT_FALSE(outcome);  // every held query fails once released
  EXPECT_NE(outcome.error().display().find("Input/output error"), std::string::npos) << outcome.error().display();
  EXPECT_EQ(held->most.load(), BOUND);
  EXPECT_EQ(held->in_flight.load(), 0);
  EXPECT_EQ(events.ends, 0);
}

}  // namespace
}  // namespace kestrine::revision::commit
