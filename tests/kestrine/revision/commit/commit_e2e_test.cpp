// The commit end to end through the public headers, over a repository made by
// `create_local_repository` with real stores in a temporary folder: the tree
// is staged as the file stage command does, the staged state anchored, then
// committed inside a call whose events are collected.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/state/state_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::commit {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().debug());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

// The events a call's caller receives.
struct Events {
  std::mutex mutex;
  std::vector<api::KestrineRevisionCommitRevisionEventData> revisions;
  std::vector<api::KestrineRevisionCommitStatsEventData> stats;
  std::vector<std::string> metadata_keys;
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
    if (api::event_payload<api::KestrineRevisionCommitBeginEventData>(*event)) ++self->begins;
    if (api::event_payload<api::KestrineRevisionCommitEndEventData>(*event)) ++self->ends;
  }
};

struct CallSettings {
  std::uint32_t stats = 0;
  bool dry_run = false;
  bool force = false;
};

struct WorkingCopy {
  TempFolder temp;
  stdfs::path work = temp.path() / "w";
  base::AddressContext branch = keys::name_hash_id("main");
  std::shared_ptr<local_repository::LocalRepositoryContext> context;

  WorkingCopy() {
    local_repository::CreateLocalRepository request;
    request.path = work;
    request.id = base::new_time_ordered_id();
    request.default_branch = branch;
    request.config.identity = "artist@example.test";
    request.write_token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(work))));
    request.in_memory = false;
    context = ok(run_coro(local_repository::create_local_repository(request)));
  }

  void write(const std::string& path, const std::string& content) { write_bytes(work / path, content); }

  state::RevisionStateHandle read(const base::Hash& address) {
    return ok(run_coro(state::read_state_data(*context, address)));
  }

  // Stages one path (the whole tree for "") over the anchored states in the file stage's two
  // passes and anchors the staged state.
  void stage(std::string_view path = "") {
    auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
    const base::Hash current = anchored.current->state_address();
    state::RevisionStateHandle staged = anchored.staged ? anchored.staged : read(current);
    auto provider = fs::FilesystemProvider::make_os(work);
    for (bool no_children : {true, false}) {
      stage::StagePathRequest r;
      r.context = context;
      r.state = staged;
      r.provider = provider;
      r.path = P(path);
      r.counters = std::make_shared<stage::StageCounters>();
      r.changed = std::make_shared<stage::ChangedRepositories>();
      r.nested = std::make_shared<stage::NestedRepositories>();
      r.options.no_children = no_children;
      ok(run_coro(stage::stage_path(std::move(r))));
    }
    if (staged->header().parent != current) {
      staged->set_parent(current, 0);
      staged->set_other_parent(base::Hash{});
      staged->set_metadata_address(base::Hash{});
    }
    const base::Hash address = ok(run_coro(state::serialize_state(staged)));
    ok(run_coro(anchor::store_staged_anchor(*context, address)));
  }

  // Commits inside a call with `settings`, collecting its events.
  CommitResult<base::Hash> commit_in_call(Events& events, CallSettings settings = {},
                                          std::shared_ptr<repository::RepositoryContext> through = nullptr,
                                          std::string message = "a message") {
    boost::asio::io_context io;
    CommitResult<base::Hash> result;
    {
      api::KestrineGlobalArgs globals{};
      globals.stats = settings.stats;
      globals.dry_run = settings.dry_run;
      globals.force = settings.force;
      auto relay = api::EventRelay::create(&Events::callback, &events, io.get_executor());
      auto call = api::make_call_context(globals, relay, "", false);
      base::TaskContextScope scope(call);
      CommitRequest request;
      request.message = std::move(message);
      result = run_coro(commit(through ? through : context, request));
      relay->close();
    }
    io.run();
    return result;
  }

  base::Hash head() { return ok(run_coro(branch::load_branch_head(*context, branch))); }
  base::Hash current_anchor() { return ok(run_coro(anchor::load_current_anchor(*context))).hash; }
  std::optional<base::Hash> staged_anchor() {
    auto staged = ok(run_coro(anchor::load_staged_anchor(*context)));
    if (staged && *staged == base::Hash{}) return std::nullopt;
    return staged;
  }

  node::Node node_at(const state::RevisionStateHandle& state, std::string_view path) {
    const std::uint32_t id = ok(run_coro(state::lookup_node(*state, 0, P(path))));
    return ok(run_coro(state::get_node(*state, id)));
  }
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

  // Resolved, its heading underline is no marker: committed, the side files go.
  const std::string merged = "Title\n=======\n\nours and theirs\n";
  wc.write("notes.md", merged);
  ok(run_coro(anchor::store_staged_anchor(*wc.context, *resolved)));
  const auto committed = wc.commit_in_call(events);
  ASSERT_TRUE(committed) << error_text(committed);
  EXPECT_EQ(wc.stored_content(wc.read(*committed), "notes.md"), merged);
  for (std::string_view side : {"~mine", "~theirs", "~base"}) {
    EXPECT_FALSE(stdfs::exists(wc.work / ("notes.md" + std::string(side)))) << side;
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

TEST(CommitEndToEnd, ARequestNamingALinkOrALayerIsNotSupported) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.stage();
  for (int which = 0; which < 2; ++which) {
    CommitRequest request;
    request.message = "m";
    (which == 0 ? request.link : request.layer) = "sub";
    const auto result = run_coro(commit(wc.context, request));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("Operation not supported"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrine::revision::commit
