// Resolution, branch points, history and sync on a real repository in a
// temporary folder, with the remote revision service faked in memory.
#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/revision/revision_ops/revision_ops.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/layer_staging.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "tests/kestrine/revision/revision_ops/fake_remote_revisions.h"

namespace kestrine::revision::revision_ops {
namespace {

using revision::testing::ok;
using revision::testing::P;
using testing::FakeRemoteRevisions;
using Files = std::map<std::string, std::string>;

base::Hash hash_of(const std::array<std::uint8_t, 32>& bytes) {
  base::Hash hash;
  hash.bytes = bytes;
  return hash;
}

struct SyncTarget {
  base::Hash target;
  std::uint64_t target_number = 0;
  base::Hash source;
  bool local = false, available = false, authorized = false, latest = false;
  std::string branch_name;
};

// What the caller of a call receives.
struct Events {
  std::mutex mutex;
  std::vector<api::KestrineRevisionResolveEventData> resolves;
  std::vector<SyncTarget> targets;
  std::vector<api::KestrineRevisionSyncRevisionEventData> synced;
  std::vector<api::KestrineRevisionHistoryEventData> histories;
  std::vector<api::KestrineRevisionHistoryEntryEventData> entries;
  std::vector<std::string> metadata_keys;
  // The history record, entries and metadata events as received: 'H', 'E', 'M'.
  std::string history_order;
  struct Delta {
    std::string path;
    std::uint32_t action;
    std::uint64_t size;
    bool file;
  };
  std::vector<Delta> deltas;
  int infos = 0;
  std::vector<api::KestrineRevisionInfoEventData> info_events;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* r = api::event_payload<api::KestrineRevisionResolveEventData>(*event)) self->resolves.push_back(*r);
    if (auto* t = api::event_payload<api::KestrineRevisionSyncTargetEventData>(*event)) {
      SyncTarget copy;
      copy.target = t->targetRevision;
      copy.target_number = t->targetRevisionNumber;
      copy.source = t->sourceRevision;
      copy.local = t->local;
      copy.available = t->remoteAvailable;
      copy.authorized = t->remoteAuthorized;
      copy.latest = t->isLatest;
      copy.branch_name = std::string(t->branchName.view());
      self->targets.push_back(copy);
    }
    if (auto* s = api::event_payload<api::KestrineRevisionSyncRevisionEventData>(*event)) self->synced.push_back(*s);
    if (auto* h = api::event_payload<api::KestrineRevisionHistoryEventData>(*event)) {
      self->histories.push_back(*h);
      self->history_order += 'H';
    }
    if (auto* e = api::event_payload<api::KestrineRevisionHistoryEntryEventData>(*event)) {
      self->entries.push_back(*e);
      self->history_order += 'E';
    }
    if (auto* m = api::event_payload<api::KestrineMetadataEventData>(*event)) {
      self->metadata_keys.emplace_back(m->key.view());
      self->history_order += 'M';
    }
    if (auto* d = api::event_payload<api::KestrineRevisionInfoDeltaEventData>(*event)) {
      self->deltas.push_back(Delta{std::string(d->path.view()), static_cast<std::uint32_t>(d->action), d->size,
                                   static_cast<bool>(d->flagFile)});
    }
    if (auto* i = api::event_payload<api::KestrineRevisionInfoEventData>(*event)) {
      ++self->infos;
      self->info_events.push_back(*i);
    }
  }
};

struct Settings {
  bool force = false;
  bool dry_run = false;
  bool local = false;
  bool remote = false;
  bool search_nearest = false;
};

struct Lines : revision::testing::LocalWorkingCopy {
  base::AddressContext main = keys::name_hash_id("main");
  std::shared_ptr<FakeRemoteRevisions> fake;

  Repo repo() const {
    Repo r;
    r.context = context;
    r.remote = fake;
    return r;
  }

  // Replaces the working files with `files`, stages and commits them.
  base::Hash commit_files(const Files& files, std::string_view only = "") {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
      if (entry.path().filename() != local_repository::DOT_DIRECTORY) std::filesystem::remove_all(entry.path(), ec);
    }
    for (const auto& [path, content] : files) write(path, content);
    stage(only);
    commit::CommitRequest request;
    request.message = "revision";
    // Revision timestamps are milliseconds: keep two commits apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return ok(run_coro(commit::commit(context, request)));
  }

  // A revision over `parent` holding `like`'s tree, stored locally but on no
  // branch: another line's revision.
  base::Hash side_revision(const base::Hash& like, const base::Hash& parent, std::uint64_t number) {
    state::RevisionStateHandle copy = state_at(like);
    copy->set_parent(parent, 0);
    copy->set_revision_number(number);
    copy->set_other_parent(base::Hash{});
    copy->set_metadata_address(base::Hash{});
    return ok(run_coro(state::serialize_state(copy)));
  }

  void set_head(const base::Hash& head, bool unpushed) {
    const base::Hash old = this->head(main);
    ok(run_coro(branch::set_branch_head(*context, main, old, head, !unpushed)));
  }

  template <class T>
  T in_call(Events& events, boost::asio::awaitable<T> task, Settings settings = {}) {
    api::KestrineGlobalArgs globals{};
    globals.force = settings.force;
    globals.dry_run = settings.dry_run;
    globals.local = settings.local;
    globals.remote = settings.remote;
    globals.search_nearest = settings.search_nearest;
    return revision::testing::run_in_call(globals, &Events::callback, &events, std::move(task));
  }

  OpsResult<void> sync(Events& events, std::optional<std::string> revision = std::nullopt, Settings settings = {}) {
    SyncOptions options;
    options.revision = std::move(revision);
    const Repo r = repo();
    return in_call(events, sync_revision(r, std::move(options)), settings);
  }
};

// Three revisions on `main`: r1 (a.txt "one"), r2 (a.txt "two", d/b.txt), r3.
struct ThreeRevisions : Lines {
  base::Hash r1 = commit_files({{"a.txt", "one"}});
  base::Hash r2 = commit_files({{"a.txt", "two"}, {"d/b.txt", "bee"}});
  base::Hash r3 = commit_files({{"a.txt", "three"}, {"d/b.txt", "bee"}});
};

// ---------------------------------------------------------------------------
// Resolution.

TEST(Resolution, SpecifiersOnThreeRevisions) {
  ThreeRevisions wc;
  enum class Want { Revision, NotFound, NotSupported };
  struct Row {
    std::string specifier;
    Want want;
    base::Hash revision;
    int resolve_events;
  };
  const std::vector<Row> rows = {
      {"HEAD", Want::Revision, wc.r3, 1},
      {"HEAD~0", Want::Revision, wc.r3, 1},
      {"HEAD~", Want::Revision, wc.r2, 1},
      {"latest~+2", Want::Revision, wc.r1, 1},
      {"1", Want::Revision, wc.r1, 1},
      {"main@2", Want::Revision, wc.r2, 1},
      {"@3", Want::Revision, wc.r3, 1},
      {"main@latest", Want::Revision, wc.r3, 1},
      {base::fmt_hash(wc.r2), Want::Revision, wc.r2, 0},
      {base::fmt_hash(wc.r2) + "~", Want::Revision, wc.r1, 0},
      {"main@" + base::fmt_hash(wc.r1), Want::Revision, wc.r1, 1},
      {"HEAD~5", Want::NotFound, {}, 1},
      {"0", Want::NotFound, {}, 0},
      {"4", Want::NotFound, {}, 1},
      {std::string(64, '0'), Want::NotFound, {}, 0},
      {"nobranch@1", Want::NotFound, {}, 0},
      {"abc123", Want::NotSupported, {}, 0},
  };
  for (const Row& row : rows) {
    Events events;
    const Repo repo = wc.repo();
    auto resolved = wc.in_call(events, resolve_revision_specifier(repo, row.specifier, ResolveMode::Both));
    SCOPED_TRACE(row.specifier);
    EXPECT_EQ(static_cast<int>(events.resolves.size()), row.resolve_events);
    switch (row.want) {
      case Want::Revision:
        ASSERT_TRUE(resolved) << resolved.error().debug();
        EXPECT_EQ(resolved->signature, row.revision);
        EXPECT_EQ(resolved->branch.has_value(), row.resolve_events != 0);
        break;
      case Want::NotFound:
        ASSERT_FALSE(resolved);
        ASSERT_TRUE(resolved.error().holds<error_set::RevisionNotFound>()) << resolved.error().debug();
        EXPECT_EQ(resolved.error().display(), "revision not found: " + row.specifier);
        break;
      case Want::NotSupported:
        ASSERT_FALSE(resolved);
        EXPECT_TRUE(resolved.error().holds<error_set::NotSupported>()) << resolved.error().debug();
        break;
    }
  }
}

TEST(Resolution, EventsCarryTheTargetAndTheCallsLocationFlags) {
  ThreeRevisions wc;
  struct Row {
    Settings settings;
    ResolveMode mode;
    bool remote, local;
  };
  for (const Row& row : {Row{{}, ResolveMode::Both, true, true}, Row{{.local = true}, ResolveMode::LocalOnly, false, true},
                         Row{{.remote = true}, ResolveMode::RemoteOnly, true, false}}) {
    Events events;
    const Repo repo = wc.repo();
    // The mode is the one the caller derives from the call's settings.
    api::KestrineGlobalArgs globals{};
    globals.local = row.settings.local;
    globals.remote = row.settings.remote;
    ASSERT_EQ(resolve_mode_of(globals), row.mode);
    auto resolved = wc.in_call(events, resolve_revision_specifier(repo, "main@2", row.mode), row.settings);
    if (row.mode == ResolveMode::RemoteOnly) {
      // The branch is looked up on the remote only, which is not configured:
      // nothing is resolved, so nothing is reported.
      ASSERT_FALSE(resolved);
      EXPECT_NE(resolved.error().debug().find("remote unavailable for branch lookup"), std::string::npos);
      EXPECT_TRUE(events.resolves.empty());
      continue;
    }
    ASSERT_EQ(events.resolves.size(), 1u);
    EXPECT_EQ(events.resolves[0].target, api::KestrineRevisionTarget::Number);
    EXPECT_EQ(events.resolves[0].revisionNumber, 2u);
    EXPECT_EQ(events.resolves[0].branch, wc.main);
    EXPECT_EQ(events.resolves[0].remote, row.remote);
    EXPECT_EQ(events.resolves[0].local, row.local);
    // Only a local look-up finds the number without a remote.
    EXPECT_EQ(resolved.has_value(), row.local);
  }
}

TEST(Resolution, TheBranchOfARevisionComesFromItsMetadata) {
  ThreeRevisions wc;
  Events events;
  const Repo repo = wc.repo();
  auto resolved = wc.in_call(events, resolve_revision_and_branch(repo, base::fmt_hash(wc.r2), ResolveMode::Both));
  ASSERT_TRUE(resolved) << resolved.error().debug();
  EXPECT_EQ(resolved->signature, wc.r2);
  ASSERT_TRUE(resolved->branch);
  EXPECT_EQ(*resolved->branch, wc.main);
}

// ---------------------------------------------------------------------------
// Branch points.

TEST(BranchPoints, LinesOverTheLocalStoreAndTheRemote) {
  ThreeRevisions wc;
  const base::Hash x = wc.side_revision(wc.r3, wc.r1, 2);  // parts from main after r1
  base::Hash far = wc.r1;
  std::vector<base::Hash> chain;  // 25 revisions over r1, nearest first
  for (std::uint64_t n = 2; n <= 26; ++n) {
    far = wc.side_revision(wc.r3, far, n);
    chain.insert(chain.begin(), far);
  }
  base::Hash unknown;
  unknown.bytes[0] = 0x42;  // a revision only the remote holds
  RemoteRevisionList listed;
  listed.entries.push_back(RemoteRevisionEntry{1, wc.r1, {}});
  base::Hash stranger;
  stranger.bytes[0] = 0x43;  // a remote line of its own that ends at once
  std::vector<base::Hash> whole_chain = chain;
  whole_chain.push_back(wc.r1);

  struct Row {
    std::string name;
    base::Hash a, b;
    bool remote;
    std::vector<base::Hash> only_a;
    base::Hash point;
    std::vector<base::Hash> only_b;
  };
  const std::vector<Row> rows = {
      {"equal", wc.r3, wc.r3, false, {}, wc.r3, {}},
      {"ancestor", wc.r3, wc.r1, false, {wc.r3, wc.r2}, wc.r1, {}},
      {"diverged", x, wc.r3, false, {x}, wc.r1, {wc.r3, wc.r2}},
      {"a zero", base::Hash{}, wc.r3, false, {}, base::Hash{}, {wc.r3, wc.r2, wc.r1}},
      {"25 back over three cycles", far, wc.r1, false, chain, wc.r1, {}},
      {"across the remote", unknown, wc.r3, true, {unknown}, wc.r1, {wc.r3, wc.r2}},
      {"remote absent", unknown, wc.r3, false, {unknown}, base::Hash{}, {wc.r3, wc.r2, wc.r1}},
      {"a remote line that ends while the other walks on", stranger, far, true, {stranger}, base::Hash{},
       whole_chain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    wc.fake = nullptr;
    if (row.remote) {
      wc.fake = std::make_shared<FakeRemoteRevisions>();
      wc.fake->histories[unknown] = listed;
      wc.fake->histories[stranger] = RemoteRevisionList{};
    }
    Events events;
    const Repo repo = wc.repo();
    auto found = wc.in_call(events, find_branch_point(repo, row.a, row.b));
    ASSERT_TRUE(found) << found.error().debug();
    // The remote is asked once for the line that left the local store, not
    // again each cycle after that line has ended.
    if (row.remote) { EXPECT_EQ(wc.fake->history_queries, 1); }
    EXPECT_EQ(found->point, row.point);
    EXPECT_EQ(found->only_a, row.only_a);
    EXPECT_EQ(found->only_b, row.only_b);
  }
  Events events;
  const Repo repo = wc.repo();
  auto refused = wc.in_call(events, find_branch_point(repo, base::Hash{}, base::Hash{}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("failed to find a branch point"), std::string::npos);
}

// Both lines leave the local store at once and meet only in what the remote
// lists: each line's request runs as a task inside the caller's call.
TEST(BranchPoints, TwoRemoteLinesMeetAtAnAncestorOnlyTheRemoteHolds) {
  ThreeRevisions wc;
  base::Hash a;
  a.bytes[0] = 0x51;
  base::Hash b;
  b.bytes[0] = 0x52;
  base::Hash common;
  common.bytes[0] = 0x53;
  base::Hash older;
  older.bytes[0] = 0x54;
  wc.fake = std::make_shared<FakeRemoteRevisions>();
  RemoteRevisionList from_a;
  from_a.entries.push_back(RemoteRevisionEntry{2, common, {}});
  from_a.entries.push_back(RemoteRevisionEntry{1, older, {}});
  RemoteRevisionList from_b;
  from_b.entries.push_back(RemoteRevisionEntry{2, common, {}});
  wc.fake->histories[a] = from_a;
  wc.fake->histories[b] = from_b;
  wc.fake->wait_for_a_second_request = true;
  Events events;
  const Repo repo = wc.repo();
  auto found = wc.in_call(events, find_branch_point(repo, a, b));
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->point, common);
  EXPECT_EQ(found->only_a, std::vector<base::Hash>{a});
  EXPECT_EQ(found->only_b, std::vector<base::Hash>{b});
  ASSERT_EQ(wc.fake->history_calls.size(), 2u);
  ASSERT_NE(wc.fake->history_calls[0], nullptr) << "line A asked outside the call";
  EXPECT_EQ(wc.fake->history_calls[1], wc.fake->history_calls[0]) << "the lines asked in different calls";
  EXPECT_EQ(wc.fake->most_in_flight.load(), 2) << "the second line asked only after the first was answered";
}

TEST(BranchPoints, TheLatestIsTheRemoteOnlyWhenItIsAheadOnTheSameLine) {
  ThreeRevisions wc;
  const base::Hash x = wc.side_revision(wc.r3, wc.r1, 2);
  wc.fake = std::make_shared<FakeRemoteRevisions>();
  struct Row {
    std::string name;
    base::Hash local;
    std::optional<base::Hash> remote;
    base::Hash want;
  };
  for (const Row& row : {Row{"remote ahead", wc.r2, wc.r3, wc.r3}, Row{"local ahead", wc.r3, wc.r2, wc.r3},
                         Row{"diverged", wc.r3, x, wc.r3}, Row{"equal", wc.r2, wc.r2, wc.r2},
                         Row{"remote unknown", wc.r2, std::nullopt, wc.r2}}) {
    SCOPED_TRACE(row.name);
    wc.set_head(row.local, true);
    wc.fake->head = row.remote;
    Events events;
    const Repo repo = wc.repo();
    auto latest = wc.in_call(events, resolve_branch_latest(repo, wc.main, true, true));
    ASSERT_TRUE(latest) << latest.error().debug();
    EXPECT_EQ(*latest, row.want);
  }
  // Local only never asks the remote.
  const int asked = wc.fake->branch_queries;
  Events events;
  const Repo repo = wc.repo();
  ASSERT_TRUE(wc.in_call(events, resolve_branch_latest(repo, wc.main, false, true)));
  EXPECT_EQ(wc.fake->branch_queries, asked);
}

// ---------------------------------------------------------------------------
// History.

TEST(History, WalksFirstParentsWithinTheLength) {
  ThreeRevisions wc;
  struct Row {
    std::uint32_t length;
    std::vector<base::Hash> want;
  };
  for (const Row& row : {Row{3, {wc.r3, wc.r2, wc.r1}}, Row{2, {wc.r3, wc.r2}}, Row{0, {wc.r3, wc.r2, wc.r1}}}) {
    Events events;
    HistoryOptions options;
    options.length = row.length;
    const Repo repo = wc.repo();
    ASSERT_TRUE(wc.in_call(events, revision_history(repo, options)));
    std::vector<base::Hash> seen;
    for (const auto& entry : events.entries) seen.push_back(entry.revision);
    EXPECT_EQ(seen, row.want) << row.length;
    ASSERT_EQ(events.histories.size(), 1u);
    EXPECT_EQ(events.histories[0].branch, wc.main);
    EXPECT_EQ(events.entries[0].revisionNumber, 3u);
    EXPECT_EQ(events.entries[0].parent[0], wc.r2);
    // Each revision's metadata follows its entry.
    EXPECT_EQ(std::count(events.metadata_keys.begin(), events.metadata_keys.end(), "message"),
              static_cast<long>(row.want.size()));
    // The history record first, then each entry with its own metadata events
    // right behind it (every revision here has the same number of them).
    const std::size_t per_entry = events.metadata_keys.size() / row.want.size();
    ASSERT_GT(per_entry, 0u);
    std::string want_order = "H";
    for (std::size_t i = 0; i < row.want.size(); ++i) want_order += "E" + std::string(per_entry, 'M');
    EXPECT_EQ(events.history_order, want_order) << row.length;
  }
}

// A walk long enough to ready the whole store first lists the same line.
TEST(History, ALongWalkListsEveryFirstParentInOrder) {
  ThreeRevisions wc;
  std::vector<base::Hash> line{wc.r3, wc.r2, wc.r1};
  for (std::uint64_t number = 4; number <= 90; ++number) {
    line.insert(line.begin(), wc.side_revision(wc.r3, line.front(), number));
  }
  for (const std::uint32_t length : {std::uint32_t{0}, std::uint32_t{70}, std::uint32_t{200}}) {
    Events events;
    HistoryOptions options;
    options.length = length;
    options.revision = base::fmt_hex(line.front().bytes);
    const Repo repo = wc.repo();
    ASSERT_TRUE(wc.in_call(events, revision_history(repo, options)));
    std::vector<base::Hash> seen;
    for (const auto& entry : events.entries) seen.push_back(entry.revision);
    const std::size_t want = std::min<std::size_t>(line.size(), length == 0 ? 100 : length);
    EXPECT_EQ(seen, std::vector<base::Hash>(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(want))) << length;
    ASSERT_FALSE(events.entries.empty());
    EXPECT_EQ(events.entries.front().revisionNumber, 90u);
  }
}

TEST(History, RevisionAndBranchTogetherFailBeforeAnyEvent) {
  ThreeRevisions wc;
  Events events;
  HistoryOptions options;
  options.revision = "HEAD";
  options.branch = "main";
  const Repo repo = wc.repo();
  auto refused = wc.in_call(events, revision_history(repo, options));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_internal());
  EXPECT_NE(refused.error().display().find(HISTORY_OPTIONS_EXCLUSIVE), std::string::npos);
  EXPECT_TRUE(events.histories.empty());
  EXPECT_TRUE(events.entries.empty());
}

TEST(History, ABranchStartsAtTheLocalHeadWhenTheCallSaysLocal) {
  ThreeRevisions wc;
  wc.fake = std::make_shared<FakeRemoteRevisions>();
  wc.fake->head = wc.r1;
  struct Row {
    Settings settings;
    base::Hash first;
  };
  for (const Row& row : {Row{{.local = true, .remote = true}, wc.r3}, Row{{.remote = true}, wc.r1}, Row{{}, wc.r3}}) {
    Events events;
    HistoryOptions options;
    options.branch = "main";
    options.length = 1;
    const Repo repo = wc.repo();
    ASSERT_TRUE(wc.in_call(events, revision_history(repo, options), row.settings));
    ASSERT_EQ(events.entries.size(), 1u);
    EXPECT_EQ(events.entries[0].revision, row.first);
  }
}

// After a sync the newest revisions are held here and older ones may not be:
// offline, in a repository with a remote, the walk answers the entries it can
// read and ends where a state is not held. Without a remote no state can be
// missing for that reason: one the walk cannot read was lost, and the call
// fails after the entries listed before it. A start that is not held fails
// either way.
TEST(History, AnOlderRevisionNotHeldHereEndsTheWalkOnlyWhereARemoteHoldsIt) {
  struct Row {
    std::string name;
    bool remote;
  };
  for (const Row& row : {Row{"remote configured", true}, Row{"no remote", false}}) {
    SCOPED_TRACE(row.name);
    ThreeRevisions wc;
    if (row.remote) wc.fake = std::make_shared<FakeRemoteRevisions>();
    base::Hash absent;
    absent.bytes[0] = 0x5d;  // a revision only a remote would hold
    const base::Hash top = wc.side_revision(wc.r3, absent, 5);
    const base::Hash below = wc.side_revision(wc.r3, top, 6);
    wc.set_head(below, true);
    Events events;
    HistoryOptions options;
    options.branch = "main";
    const Repo repo = wc.repo();
    auto walked = wc.in_call(events, revision_history(repo, options), Settings{.local = true});
    if (row.remote) {
      ASSERT_TRUE(walked) << walked.error().display();
    } else {
      ASSERT_FALSE(walked);
      EXPECT_TRUE(walked.error().holds<error_set::AddressNotFound>()) << walked.error().display();
      EXPECT_NE(walked.error().debug().find("deserializing state"), std::string::npos) << walked.error().debug();
    }
    // The entries read before the walk ended or failed are told either way.
    std::vector<base::Hash> seen;
    for (const auto& entry : events.entries) seen.push_back(entry.revision);
    EXPECT_EQ(seen, (std::vector<base::Hash>{below, top}));
    ASSERT_EQ(events.histories.size(), 1u);
    ASSERT_FALSE(events.entries.empty());
    EXPECT_EQ(events.entries.back().parent[0], absent);

    wc.set_head(absent, true);
    Events none;
    auto refused = wc.in_call(none, revision_history(repo, options), Settings{.local = true});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().holds<error_set::AddressNotFound>()) << refused.error().display();
    if (row.remote) {
      EXPECT_TRUE(none.entries.empty());
    } else {
      // Nowhere else to get it from, the head's state is lost: listed from the head history
      // (numbered above the head before it), and the walk goes on from there until it meets the
      // same lost state again where nothing leads past it.
      std::vector<base::Hash> listed;
      for (const auto& entry : none.entries) listed.push_back(entry.revision);
      EXPECT_EQ(listed, (std::vector<base::Hash>{absent, below, top}));
      ASSERT_FALSE(none.entries.empty());
      EXPECT_EQ(none.entries.front().revisionNumber, 7u);
      EXPECT_EQ(none.entries.front().parent[0], below);
    }
  }
}

// The newest states lost together (one damaged group of the store held them all): the branch's
// head history places each of them, counted down to the newest head whose state reads. The walk
// lists every lost one numbered in order and marked damaged, then the readable ones, and the
// working copy standing on the newest lost one is told as that revision, numbered the same.
// A head history whose older records are lost too (cut short below the lost states) still tells
// the heads its newer records name.
TEST(History, SeveralNewestStatesLostTogetherAreEachListedDamagedAndTheWalkGoesOn) {
  struct Row {
    std::size_t lost_count;
    bool history_cut_short;
  };
  for (const Row& row : {Row{1, false}, Row{2, false}, Row{3, false}, Row{2, true}}) {
    const std::size_t lost_count = row.lost_count;
    SCOPED_TRACE(std::to_string(lost_count) + " lost" + (row.history_cut_short ? ", head history cut short" : ""));
    ThreeRevisions wc;
    std::vector<base::Hash> lost;  // oldest first
    for (std::size_t k = 0; k < lost_count; ++k) {
      base::Hash absent;
      absent.bytes[0] = 0x7c;
      absent.bytes[1] = static_cast<std::uint8_t>(k + 1);
      lost.push_back(absent);
      wc.set_head(absent, true);
    }
    if (row.history_cut_short) {
      // The records again from r3 up, r3's naming a record the store does not hold.
      base::Hash previous;
      previous.bytes[0] = 0x3e;
      std::vector<base::Hash> heads{wc.r3};
      heads.insert(heads.end(), lost.begin(), lost.end());
      for (const base::Hash& head : heads) {
        std::array<std::uint8_t, 64> record{};
        std::copy(head.bytes.begin(), head.bytes.end(), record.begin());
        std::copy(previous.bytes.begin(), previous.bytes.end(), record.begin() + 32);
        previous = ok(run_coro(immutable::write_immutable_block(wc.context->revision_store(), record,
                                                                wc.context->make_write_options())));
      }
      ok(run_coro(branch::store_mutable_value(*wc.context, branch::BRANCH_HEAD_HISTORY, wc.main, previous)));
    }
    ok(run_coro(anchor::store_current_anchor(*wc.context, lost.back())));

    Events events;
    HistoryOptions options;
    options.branch = "main";
    const Repo repo = wc.repo();
    auto walked = wc.in_call(events, revision_history(repo, options), Settings{.local = true});
    ASSERT_TRUE(walked) << walked.error().display();
    std::vector<base::Hash> expected(lost.rbegin(), lost.rend());
    for (const base::Hash& readable : {wc.r3, wc.r2, wc.r1}) expected.push_back(readable);
    std::vector<base::Hash> listed;
    for (const auto& entry : events.entries) listed.push_back(entry.revision);
    ASSERT_EQ(listed, expected);
    for (std::size_t at = 0; at < events.entries.size(); ++at) {
      EXPECT_EQ(events.entries[at].revisionNumber, 3 + lost_count - at) << at;
      const base::Hash parent = at + 1 < expected.size() ? expected[at + 1] : base::Hash{};
      EXPECT_EQ(events.entries[at].parent[0], parent) << at;
    }
    EXPECT_EQ(std::count(events.metadata_keys.begin(), events.metadata_keys.end(), std::string(DAMAGED_ENTRY_KEY)),
              static_cast<std::ptrdiff_t>(lost_count));

    Events info;
    auto told = wc.in_call(info, revision_info(repo, InfoOptions{}));
    ASSERT_TRUE(told) << told.error().display();
    ASSERT_EQ(info.info_events.size(), 1u);
    EXPECT_EQ(info.info_events[0].revision, lost.back());
    EXPECT_EQ(info.info_events[0].revisionNumber, 3 + lost_count);
    EXPECT_EQ(info.info_events[0].parent[0], lost.size() > 1 ? lost[lost.size() - 2] : wc.r3);
  }
}

// The branch's metadata record and the newest revision's metadata, each lost (a damaged file of
// the group that held it), never fail the walk from the branch's latest revision: the walk reads
// the states, and each revision is listed, the one without its metadata too.
TEST(History, ALostMetadataRecordOfTheBranchOrTheNewestRevisionLeavesTheWalkWhole) {
  struct Row {
    std::string name;
    bool branch_record;
    bool revision_metadata;
  };
  for (const Row& row : {Row{"the branch's record", true, false}, Row{"the newest revision's metadata", false, true},
                         Row{"both", true, true}}) {
    SCOPED_TRACE(row.name);
    ThreeRevisions wc;
    base::Hash absent;
    absent.bytes[0] = 0x6e;
    absent.bytes[1] = 0x11;
    base::Hash head = wc.r3;
    if (row.revision_metadata) {
      state::RevisionStateHandle copy = wc.state_at(wc.r3);
      copy->set_parent(wc.r3, 0);
      copy->set_revision_number(4);
      copy->set_metadata_address(absent);
      head = ok(run_coro(state::serialize_state(copy)));
      wc.set_head(head, true);
    }
    if (row.branch_record) {
      ok(run_coro(branch::store_mutable_value(*wc.context, branch::BRANCH_METADATA, wc.main, absent)));
    }
    Events events;
    HistoryOptions options;
    options.revision = "latest";
    const Repo repo = wc.repo();
    auto walked = wc.in_call(events, revision_history(repo, options), Settings{.local = true});
    ASSERT_TRUE(walked) << walked.error().display();
    std::vector<base::Hash> listed;
    for (const auto& entry : events.entries) listed.push_back(entry.revision);
    std::vector<base::Hash> expected{wc.r3, wc.r2, wc.r1};
    if (row.revision_metadata) expected.insert(expected.begin(), head);
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(events.histories.size(), 1u);
    EXPECT_EQ(events.histories.front().branch, wc.main);
  }
}

TEST(RevisionInfo, ReportsTheChangesADeletionWithItsOldPath) {
  Lines wc;
  wc.commit_files({{"a.txt", "one"}, {"d/b.txt", "bee"}});
  wc.commit_files({{"a.txt", "two, longer"}});
  struct Row {
    bool delta;
    bool metadata;
    bool want_deltas;
  };
  for (const Row& row : {Row{false, false, false}, Row{true, false, true}, Row{false, true, true}}) {
    Events events;
    InfoOptions options;
    options.revision = "2";
    options.delta = row.delta;
    options.metadata = row.metadata;
    const Repo repo = wc.repo();
    auto reported = wc.in_call(events, revision_info(repo, options));
    ASSERT_TRUE(reported) << reported.error().debug();
    EXPECT_EQ(events.infos, 1);
    EXPECT_NE(std::find(events.metadata_keys.begin(), events.metadata_keys.end(), "message"),
              events.metadata_keys.end());
    if (!row.want_deltas) {
      EXPECT_TRUE(events.deltas.empty());
      continue;
    }
    std::map<std::string, Events::Delta> by_path;
    for (const auto& d : events.deltas) by_path[d.path] = d;
    ASSERT_TRUE(by_path.count("a.txt"));
    EXPECT_EQ(by_path["a.txt"].size, 11u);
    EXPECT_TRUE(by_path["a.txt"].file);
    ASSERT_TRUE(by_path.count("d/b.txt")) << "a deletion is named by its path in the parent";
    EXPECT_EQ(by_path["d/b.txt"].action, 2u);
    EXPECT_EQ(by_path["d/b.txt"].size, 0u);
  }
}

// History limits: `date` stops the walk at the first revision older than it
// (that one is not reported); `only_branch` follows the first revision's
// branch and ends with the first revision of another branch, reported.
TEST(History, ADateAndTheFirstBranchEndTheWalk) {
  ThreeRevisions wc;
  auto stamp_of = [&](const base::Hash& revision) {
    auto blob = ok(run_coro(state::read_metadata(*wc.context, wc.state_at(revision)->header().metadata)));
    return ok(metadata::metadata_timestamp(blob));
  };
  const std::uint64_t t2 = stamp_of(wc.r2);
  ASSERT_LT(stamp_of(wc.r1), t2);
  // r4 over r3 says it was made on another branch.
  state::RevisionStateHandle other = wc.state_at(wc.r3);
  auto blob = ok(run_coro(state::read_metadata(*wc.context, other->header().metadata)));
  const base::AddressContext side = keys::name_hash_id("side");
  ok(metadata::metadata_set_branch(blob, side));
  other->set_metadata_address(ok(run_coro(state::write_metadata(*wc.context, blob))));
  other->set_parent(wc.r3, 0);
  other->set_revision_number(4);
  const base::Hash r4 = ok(run_coro(state::serialize_state(other)));
  struct Row {
    const char* name;
    std::optional<std::string> revision;
    std::uint64_t date;
    bool only_branch;
    std::vector<base::Hash> want;
  };
  const std::vector<Row> rows = {
      {"no limit", std::nullopt, 0, false, {wc.r3, wc.r2, wc.r1}},
      {"date of r2", std::nullopt, t2, false, {wc.r3, wc.r2}},
      {"date after every revision", std::nullopt, stamp_of(wc.r3) + 1, false, {}},
      {"only the first branch", base::fmt_hash(r4), 0, true, {r4, wc.r3}},
      {"only the first branch from r3", base::fmt_hash(wc.r3), 0, true, {wc.r3, wc.r2, wc.r1}},
      {"without only_branch", base::fmt_hash(r4), 0, false, {r4, wc.r3, wc.r2, wc.r1}},
  };
  for (const Row& row : rows) {
    Events events;
    HistoryOptions options;
    options.revision = row.revision;
    options.date = row.date;
    options.only_branch = row.only_branch;
    const Repo repo = wc.repo();
    ASSERT_TRUE(wc.in_call(events, revision_history(repo, options))) << row.name;
    std::vector<base::Hash> seen;
    for (const auto& entry : events.entries) seen.push_back(entry.revision);
    EXPECT_EQ(seen, row.want) << row.name;
  }
}

// With `metadata`, each changed file's own metadata record follows its delta
// event; without it (delta only) no file's record is read.
TEST(RevisionInfo, AChangedFilesOwnMetadataFollowsItsDelta) {
  Lines wc;
  wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two, longer"}});
  state::RevisionStateHandle copy = wc.state_at(r2);
  const std::uint32_t id = ok(run_coro(state::lookup_node(*copy, 0, P("a.txt"))));
  metadata::MetadataBlob file_blob = metadata::new_metadata();
  ok(metadata::metadata_set_bytes(file_blob, "origin", "scanner-7"));
  const base::Hash file_record = ok(run_coro(state::write_metadata(*wc.context, file_blob)));
  node::NodeFileMetadata entry{};
  std::copy(file_record.bytes.begin(), file_record.bytes.end(), entry.begin());
  ok(run_coro(state::set_file_metadata(*copy, id, entry)));
  const base::Hash with_record = ok(run_coro(state::serialize_state(copy)));
  struct Row {
    bool delta;
    bool metadata;
    long origins;
  };
  for (const Row& row : {Row{false, true, 1}, Row{true, false, 0}, Row{true, true, 1}}) {
    Events events;
    InfoOptions options;
    options.revision = base::fmt_hash(with_record);
    options.delta = row.delta;
    options.metadata = row.metadata;
    const Repo repo = wc.repo();
    auto reported = wc.in_call(events, revision_info(repo, options));
    ASSERT_TRUE(reported) << reported.error().debug();
    ASSERT_EQ(events.deltas.size(), 1u);
    EXPECT_EQ(events.deltas[0].path, "a.txt");
    EXPECT_EQ(std::count(events.metadata_keys.begin(), events.metadata_keys.end(), "origin"), row.origins)
        << row.delta << row.metadata;
    // The revision's own record comes first.
    ASSERT_FALSE(events.metadata_keys.empty());
    EXPECT_NE(events.metadata_keys.front(), "origin");
  }
}

TEST(RevisionInfo, AnUnreadableDeltaBlockFailsTheReport) {
  ThreeRevisions wc;
  state::RevisionStateHandle copy = wc.state_at(wc.r2);
  base::Hash nowhere;
  nowhere.bytes.fill(0x5a);
  ok(run_coro(copy->set_delta_block(nowhere, 1)));
  copy->set_revision_number(7);
  const base::Hash broken = ok(run_coro(state::serialize_state(copy)));
  Events events;
  InfoOptions options;
  options.revision = base::fmt_hash(broken);
  options.delta = true;
  const Repo repo = wc.repo();
  auto reported = wc.in_call(events, revision_info(repo, options));
  ASSERT_FALSE(reported);
  EXPECT_NE(reported.error().debug().find("deserializing delta block"), std::string::npos) << reported.error().debug();
  EXPECT_EQ(events.infos, 1) << "what was reported before stays reported";
}

// ---------------------------------------------------------------------------
// Sync.

struct TargetRow {
  std::string name;
  bool with_remote;
  bool remote_knows;
  int local_head;  // 0: zero, 1: r1, 2: r2, 3: x
  int remote_head;
  bool unpushed;
  int current;  // the working copy's revision
  bool force;
  int want_target;  // -1: the sync fails; -2: the remote target is merged and committed
  bool want_local;
  std::string want_error;
};

void PrintTo(const TargetRow& row, std::ostream* out) { *out << row.name; }

class SyncTargets : public ::testing::TestWithParam<TargetRow> {};

TEST_P(SyncTargets, ChooseBetweenTheLocalAndTheRemoteLatest) {
  const TargetRow& row = GetParam();
  Lines wc;
  const base::Hash r1 = wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}});
  const base::Hash x = wc.side_revision(r2, r1, 2);
  const base::Hash by_index[] = {base::Hash{}, r1, r2, x};
  if (row.with_remote) {
    wc.fake = std::make_shared<FakeRemoteRevisions>();
    if (row.remote_knows) wc.fake->head = by_index[row.remote_head];
  }
  wc.set_head(by_index[row.local_head], row.unpushed);
  if (row.current == 1) {
    ok(run_coro(anchor::store_current_anchor(*wc.context, r1)));
    wc.write("a.txt", "one");
  }
  Events events;
  auto synced = wc.sync(events, std::nullopt, Settings{.force = row.force});
  if (row.want_target == -2) {
    ASSERT_TRUE(synced) << synced.error().debug();
    ASSERT_EQ(events.synced.size(), 1u);
    const base::Hash merged = events.synced[0].revision;
    EXPECT_FALSE(events.synced[0].flagConflict);
    auto state = wc.state_at(merged);
    const std::set<base::Hash> parents{state->header().parent, state->header().other_parent};
    EXPECT_EQ(parents, (std::set<base::Hash>{r2, x})) << "the working copy's revision and the remote target";
    EXPECT_EQ(wc.current_anchor(), merged);
    EXPECT_EQ(wc.head(wc.main), merged) << "the merge's commit moves the branch head";
    return;
  }
  if (row.want_target < 0) {
    ASSERT_FALSE(synced);
    const std::string story = synced.error().display() + "\n" + synced.error().debug();
    EXPECT_NE(story.find(row.want_error), std::string::npos) << story;
    EXPECT_TRUE(events.synced.empty());
    return;
  }
  ASSERT_TRUE(synced) << synced.error().debug();
  ASSERT_EQ(events.targets.size(), 1u);
  const SyncTarget& t = events.targets[0];
  EXPECT_EQ(t.target, by_index[row.want_target]);
  EXPECT_EQ(t.local, row.want_local);
  EXPECT_EQ(t.available, row.with_remote);
  EXPECT_EQ(t.authorized, row.with_remote);
  EXPECT_EQ(t.branch_name, "main");
  EXPECT_TRUE(t.latest);
  EXPECT_EQ(wc.current_anchor(), by_index[row.want_target]);
  if (!row.want_local) { EXPECT_EQ(wc.head(wc.main), by_index[row.want_target]) << "a remote target moves the head"; }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncTargets,
    ::testing::Values(
        TargetRow{"NoRemote", false, false, 2, 0, true, 2, false, 2, true, ""},
        TargetRow{"RemoteKnowsNoBranch", true, false, 2, 0, true, 2, false, 2, true, ""},
        TargetRow{"BothZero", true, false, 0, 0, true, 2, false, -1, false, "No remote configured"},
        TargetRow{"EqualAndSynchronized", true, true, 2, 2, false, 2, false, 2, false, ""},
        TargetRow{"LocalAheadUnpushed", true, true, 2, 1, true, 2, false, 2, true, ""},
        TargetRow{"LocalAheadForced", true, true, 2, 1, true, 2, true, 1, false, ""},
        TargetRow{"RemoteAheadConvergent", true, true, 1, 2, true, 1, false, 2, false, ""},
        TargetRow{"DivergedAtLocalLatestMerges", true, true, 2, 3, true, 2, false, -2, false, ""},
        TargetRow{"DivergedBehindLocalLatest", true, true, 2, 3, true, 1, false, 2, true, ""},
        TargetRow{"DivergedForced", true, true, 2, 3, true, 2, true, 3, false, ""}),
    [](const ::testing::TestParamInfo<TargetRow>& info) { return info.param.name; });

TEST(Sync, ToRevisionOneAndBackGivesTheSameBytes) {
  Lines wc;
  const base::Hash r1 = wc.commit_files({{"a.txt", "one"}});
  const std::string big(70000, 'z');
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}, {"d/b.txt", big}});
  Events to_one;
  ASSERT_TRUE(wc.sync(to_one, "1")) << "sync to 1";
  EXPECT_EQ(wc.read_file("a.txt"), "one");
  EXPECT_FALSE(wc.exists("d/b.txt"));
  EXPECT_EQ(wc.current_anchor(), r1);
  EXPECT_EQ(wc.head(wc.main), r2) << "an explicit target leaves the head";
  ASSERT_EQ(to_one.targets.size(), 1u);
  EXPECT_TRUE(to_one.targets[0].local);
  EXPECT_EQ(to_one.targets[0].source, r2);
  EXPECT_EQ(to_one.targets[0].target_number, 1u);
  ASSERT_EQ(to_one.synced.size(), 1u);
  EXPECT_EQ(to_one.synced[0].revision, r1);
  EXPECT_EQ(to_one.synced[0].revisionNumber, 1u);

  Events back;
  auto again = wc.sync(back);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(wc.read_file("a.txt"), "two");
  EXPECT_EQ(wc.read_file("d/b.txt"), big);
  EXPECT_EQ(wc.current_anchor(), r2);
  ASSERT_EQ(back.synced.size(), 1u);
  EXPECT_EQ(back.synced[0].revision, r2);

  // At the latest already: the target is reported and nothing is done.
  Events idle;
  ASSERT_TRUE(wc.sync(idle));
  EXPECT_EQ(idle.targets.size(), 1u);
  EXPECT_TRUE(idle.synced.empty());
}

// A working copy whose current anchor names no branch syncs along the
// repository's default branch, as its metadata record names it.
TEST(Sync, NotOnABranchFollowsTheDefaultBranch) {
  Lines wc;
  const base::Hash r1 = wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}});
  // The repository's metadata record, as a create stores it.
  metadata::MetadataBlob record = metadata::new_metadata();
  ok(metadata::metadata_set_id(record, "default-branch", wc.main));
  ok(metadata::metadata_set_bytes(record, "default-branch-name", "main"));
  const base::Hash record_address = ok(run_coro(branch::store_metadata(*wc.context, record)));
  const keys::TypedStoreKey key =
      keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", wc.context->id());
  storage::MutableValue value{};
  std::copy(record_address.bytes.begin(), record_address.bytes.end(), value.begin());
  ASSERT_TRUE(run_coro(wc.context->mutable_store()->store(wc.context->id(), key.hash, value, key.type)));
  // Back at r1 with no branch in the anchor: an older version's anchor file,
  // whose branch part is zero, stands in for the store's records.
  Events to_one;
  ASSERT_TRUE(wc.sync(to_one, "1"));
  ok(run_coro(anchor::store_current_anchor_branch(*wc.context, base::AddressContext{})));
  std::string legacy(r1.bytes.begin(), r1.bytes.end());
  legacy.append(16, '\0');
  wc.write(".kestrine/current", legacy);
  const base::Address anchored = ok(run_coro(anchor::load_current_anchor(*wc.context)));
  ASSERT_EQ(anchored.context, base::AddressContext{});
  ASSERT_EQ(anchored.hash, r1);

  Events events;
  auto synced = wc.sync(events);
  ASSERT_TRUE(synced) << synced.error().debug();
  ASSERT_EQ(events.targets.size(), 1u);
  EXPECT_EQ(events.targets[0].target, r2);
  EXPECT_EQ(events.targets[0].branch_name, "main");
  EXPECT_EQ(wc.current_anchor(), r2);
  EXPECT_EQ(wc.read_file("a.txt"), "two");
}

// A branch made where the working copy's branch stands: a sync naming a
// branch ends on it, either way, even on the revision the branch it leaves
// was made from; a bare signature of that revision keeps the working copy on
// its branch.
TEST(Sync, ANamedBranchIsWhereTheSyncEnds) {
  Lines wc;
  const base::Hash r1 = wc.commit_files({{"a.txt", "one"}});
  const base::AddressContext side = keys::name_hash_id("side");
  branch::CreateBranch create;
  create.name = "side";
  create.id = side;
  create.stack = {branch::BranchPoint{wc.main, r1}};
  ASSERT_TRUE(run_coro(branch::create_branch(*wc.context, std::move(create))));
  auto on_branch = [&] { return ok(run_coro(anchor::load_current_anchor(*wc.context))).context; };
  struct Step {
    const char* specifier;
    base::AddressContext ends_on;
  };
  const Step steps[] = {
      {"side@latest", side},
      {"main@latest", wc.main},
      {"side@latest", side},
      {nullptr, side},  // r1's own signature
      {"main@1", wc.main},
  };
  for (const Step& step : steps) {
    const std::string specifier = step.specifier ? step.specifier : base::fmt_hash(r1);
    SCOPED_TRACE(specifier);
    Events events;
    auto synced = wc.sync(events, specifier, Settings{.local = true});
    ASSERT_TRUE(synced) << synced.error().debug();
    EXPECT_EQ(on_branch(), step.ends_on);
    EXPECT_EQ(wc.current_anchor(), r1);
    EXPECT_EQ(wc.read_file("a.txt"), "one");
  }
}

TEST(Sync, StagedChangesBlockTheSyncUnlessForced) {
  Lines wc;
  wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}});
  wc.write("a.txt", "staged edit");
  wc.stage("a.txt");
  const auto staged = wc.staged_anchor();
  ASSERT_TRUE(staged);
  Events events;
  auto refused = wc.sync(events, "1");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().holds<error_set::InvalidArguments>()) << refused.error().debug();
  EXPECT_EQ(refused.error().display(), "invalid arguments: Unable to sync when there is a staged state");
  EXPECT_TRUE(events.targets.empty()) << "refused before anything else";
  EXPECT_EQ(wc.current_anchor(), r2);
  EXPECT_EQ(wc.staged_anchor(), staged);
  EXPECT_EQ(wc.read_file("a.txt"), "staged edit");

  Events forced;
  auto synced = wc.sync(forced, "1", Settings{.force = true});
  ASSERT_TRUE(synced) << synced.error().debug();
  EXPECT_EQ(wc.read_file("a.txt"), "one");
}

TEST(Sync, ARealizeFailureLeavesTheAnchors) {
  Lines wc;
  wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}, {"b.txt", "bee"}});
  wc.write("a.txt", "a local edit in the way");
  Events events;
  auto failed = wc.sync(events, "1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().holds<error_set::LocalModifications>()) << failed.error().debug();
  EXPECT_EQ(wc.current_anchor(), r2);
  EXPECT_EQ(wc.head(wc.main), r2);
  EXPECT_FALSE(wc.staged_anchor());
  EXPECT_EQ(wc.read_file("a.txt"), "a local edit in the way");
  EXPECT_TRUE(events.synced.empty());
}

// The working files outside the dot directory, by path; a stopped write's temporary is left out.
Files working_files(const std::filesystem::path& work) {
  Files out;
  constexpr std::string_view temporary = ".~kestrinetemp";
  for (auto it = std::filesystem::recursive_directory_iterator(work); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::filesystem::path relative = std::filesystem::relative(it->path(), work);
    if (relative.begin()->string() == local_repository::DOT_DIRECTORY) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string name = relative.filename().string();
    if (name.size() >= temporary.size() && name.ends_with(temporary)) continue;
    out[relative.generic_string()] = storage::testing::read_bytes(it->path());
  }
  return out;
}

// A sync that stopped part-way (the disk full from its nth write, flush or rename on: every such
// step in turn) has written some of its target's files while the working copy stays on the
// revision it left. Those files are the library's, not the user's: the next sync onto any
// revision (the one it left, a third one, forced as the program's restore is, after a restart;
// or the same target again) ends with exactly that revision's files, so that nothing of the
// stopped sync is left for a commit to take for an edit; a user's edit made since is kept.
TEST(Sync, WhatASyncThatStoppedPartWayWroteIsTakenBackByTheNextOne) {
  Lines wc;
  std::string big1(300000, '\0'), big2(300000, '\0'), big3(300000, '\0');
  for (std::size_t i = 0; i < big1.size(); ++i) {
    big1[i] = static_cast<char>(i * 7 + i / 1000);
    big2[i] = static_cast<char>(i * 11 + i / 900);
    big3[i] = static_cast<char>(i * 13 + i / 800);
  }
  const Files one = {{"s1.txt", "s1 of one"}, {"d/s2.txt", "s2 of one"}, {"zscene.blend", big1}};
  const Files two = {{"s1.txt", "s1 of two and three"}, {"d/s2.txt", "s2 of two"}, {"zscene.blend", big2}};
  const Files three = {{"s1.txt", "s1 of two and three"}, {"d/s2.txt", "s2 of three"}, {"zscene.blend", big3},
                       {"only3.txt", "only in three"}};
  const base::Hash r1 = wc.commit_files(one);
  const base::Hash r2 = wc.commit_files(two);
  const base::Hash r3 = wc.commit_files(three);
  const std::map<base::Hash, Files> trees = {{r1, one}, {r2, two}, {r3, three}};
  // The steps of a whole sync from three to one.
  std::map<io::faults::FileStep, std::uint64_t> steps;
  for (io::faults::FileStep step :
       {io::faults::FileStep::Write, io::faults::FileStep::Sync, io::faults::FileStep::Rename}) {
    io::faults::fail_nth(step, 1000000);  // counts, fails none
    Events there;
    ASSERT_TRUE(wc.sync(there, base::fmt_hash(r1)));
    steps[step] = io::faults::steps_seen(step);
    io::faults::reset();
    Events back;
    ASSERT_TRUE(wc.sync(back, base::fmt_hash(r3)));
    ASSERT_EQ(working_files(wc.work), three);
  }
  struct Next {
    const char* name;
    base::Hash target;
    bool force;
    bool restart;
    bool user_edit;  // the user edits only3.txt after the stopped sync
  };
  const std::vector<Next> nexts = {
      {"a third revision", r2, false, false, false},
      {"the revision it left", r3, false, false, false},
      {"the same target again", r1, false, false, false},
      {"a third revision, forced", r2, true, false, false},
      {"a third revision after a restart", r2, false, true, false},
      {"the revision it left, with a user's edit", r3, false, false, true},
  };
  std::printf("stopped sync three -> one: step kind, n, then the next sync -> its tree exact\n");
  for (const auto& [step, count] : steps) {
    const char* kind = step == io::faults::FileStep::Write  ? "write"
                       : step == io::faults::FileStep::Sync ? "flush"
                                                            : "rename";
    ASSERT_GT(count, 0u) << kind;
    for (std::uint64_t n = 1; n <= count; ++n) {
      for (const Next& next : nexts) {
        SCOPED_TRACE(std::string(kind) + " " + std::to_string(n) + " fails, then: " + next.name);
        io::faults::fail_nth(step, n, ENOSPC, true);
        Events stopped;
        const auto failed = wc.sync(stopped, base::fmt_hash(r1));
        io::faults::reset();
        if (failed) {
          // The step came after the last one that matters: a whole sync.
          Events back;
          ASSERT_TRUE(wc.sync(back, base::fmt_hash(r3), Settings{.force = true}));
          continue;
        }
        // Stopped before its move (the anchor still on three), or in it once every file was
        // written (its journal durable: the anchor on one).
        const base::Hash stood = wc.current_anchor();
        ASSERT_TRUE(stood == r3 || stood == r1);
        if (stood == r1) { ASSERT_EQ(working_files(wc.work), one) << "the anchor moved before the files were written"; }
        if (next.restart) wc.crash_and_reopen();
        Files expected = trees.at(next.target);
        // (On one, a file the user made where three adds one is in the way of the sync, as always.)
        const bool user_edit = next.user_edit && stood == r3;
        if (user_edit) {
          wc.write("only3.txt", "the user's edit");
          expected["only3.txt"] = "the user's edit";
        }
        Events events;
        const auto synced = wc.sync(events, base::fmt_hash(next.target), Settings{.force = next.force});
        ASSERT_TRUE(synced) << synced.error().debug();
        EXPECT_EQ(wc.current_anchor(), next.target);
        const Files found = working_files(wc.work);
        EXPECT_EQ(found, expected);
        std::printf("  %s %2llu fails, then %-42s %s\n", kind, static_cast<unsigned long long>(n), next.name,
                    found == expected ? "exact" : "DIFFERS");
        if (user_edit) wc.write("only3.txt", "only in three");
        Events back;
        ASSERT_TRUE(wc.sync(back, base::fmt_hash(r3), Settings{.force = true}));
        ASSERT_EQ(working_files(wc.work), three);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(Sync, ADryRunMovesNothing) {
  Lines wc;
  wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}});
  Events events;
  ASSERT_TRUE(wc.sync(events, "1", Settings{.dry_run = true}));
  EXPECT_EQ(wc.current_anchor(), r2);
  EXPECT_EQ(wc.read_file("a.txt"), "two");
  ASSERT_EQ(events.targets.size(), 1u);
  EXPECT_EQ(events.targets[0].target_number, 1u);
  ASSERT_EQ(events.synced.size(), 1u);
}

// A diverged remote target that changed the same file: the merge stays staged
// with its conflict for the user, nothing is committed, the head stays.
TEST(Sync, ADivergedMergeWithAConflictIsLeftStaged) {
  Lines wc;
  const base::Hash r1 = wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}});
  const base::Hash r3 = wc.commit_files({{"a.txt", "three"}});
  const base::Hash theirs = wc.side_revision(r3, r1, 2);
  ok(run_coro(anchor::store_current_anchor(*wc.context, r2)));
  wc.write("a.txt", "two");
  wc.set_head(r2, true);
  wc.fake = std::make_shared<FakeRemoteRevisions>();
  wc.fake->head = theirs;
  Events events;
  auto synced = wc.sync(events);
  ASSERT_TRUE(synced) << synced.error().debug();
  ASSERT_EQ(events.synced.size(), 1u);
  EXPECT_TRUE(events.synced[0].flagConflict);
  EXPECT_EQ(wc.current_anchor(), r2) << "nothing was committed";
  EXPECT_EQ(wc.head(wc.main), r2);
  auto staged = ok(run_coro(anchor::load_staged_anchor(*wc.context)));
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(*staged, events.synced[0].revision) << "the merge is staged";
}

// A remote line that names a state it cannot give: the search of the target
// line asks for it once and ends with its read error; no merge is tried.
TEST(Sync, AStateStillMissingAfterItsFetchEndsTheSearch) {
  Lines wc;
  const base::Hash r1 = wc.commit_files({{"a.txt", "one"}});
  const base::Hash r2 = wc.commit_files({{"a.txt", "two"}});
  base::Hash missing;
  missing.bytes.fill(0x5A);
  const base::Hash remote_tip = wc.side_revision(r2, missing, 3);
  wc.fake = std::make_shared<FakeRemoteRevisions>();
  wc.fake->head = remote_tip;
  RemoteRevisionList lying;
  lying.entries.push_back({2, missing, std::vector<std::uint8_t>(320, 0)});  // a header that is not the state's
  lying.entries.push_back({1, r1, {}});
  wc.fake->histories[missing] = lying;
  wc.set_head(r2, true);
  Events events;
  auto synced = wc.sync(events);
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().debug().find("Failed to deserialize state " + base::fmt_hash(missing)), std::string::npos)
      << synced.error().debug();
  EXPECT_TRUE(events.synced.empty());
  EXPECT_EQ(wc.current_anchor(), r2);
  EXPECT_EQ(wc.read_file("a.txt"), "two");
}

// ---------------------------------------------------------------------------
// Layers.

struct LayeredLines : Lines {
  base::AddressContext layer_id = base::new_time_ordered_id();
  std::shared_ptr<repository::RepositoryContext> layer_context =
      ok(run_coro(context->repository()->context(layer_id)));
  std::filesystem::path layer_file() const { return work / ".kestrine" / "layer.toml"; }

  void save_layer(std::optional<std::string> key) {
    config::Layer entry;
    entry.target_path = "lib";
    entry.repository = layer_id.bytes;
    entry.metadata = std::move(key);
    config::LayerConfig config;
    config.layers = {entry};
    ok(run_coro(layer::save_layer_file(config, layer_file())));
  }
  config::Layer layer_entry() {
    auto config = ok(run_coro(layer::load_layer_config(*context)));
    return config.layers.at(0);
  }
  void stage_layer() { revision::testing::stage_layer_folder(*context, layer_context, layer_entry(), work, "lib"); }
  // One main revision (a.txt) and one layer revision (lib/...) committed together.
  std::pair<base::Hash, base::Hash> commit_both(const Files& files) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
      if (entry.path().filename() != local_repository::DOT_DIRECTORY) std::filesystem::remove_all(entry.path(), ec);
    }
    for (const auto& [path, content] : files) write(path, content);
    stage("a.txt");
    stage_layer();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    commit::CommitRequest request;
    request.message = "both";
    Events events;
    auto committed = in_call(events, commit::commit(context, request));
    const base::Hash main_revision = ok(std::move(committed));
    return {main_revision, hash_of(layer_entry().current)};
  }
};

struct LayerRow {
  std::string name;
  std::optional<std::string> key;
  bool edit_locally;
  bool dry_run;
  // The layer revision the layer file records afterwards: 1 or 2.
  int want_layer;
  std::string want_inner;
  bool want_new;
  std::string want_error;
};

void PrintTo(const LayerRow& row, std::ostream* out) { *out << row.name; }

class LayerSync : public ::testing::TestWithParam<LayerRow> {};

TEST_P(LayerSync, LayersFollowTheSync) {
  const LayerRow& row = GetParam();
  LayeredLines wc;
  wc.save_layer(row.key);
  const auto [m1, l1] = wc.commit_both({{"a.txt", "one"}, {"lib/inner.txt", "v1"}, {"lib/kept.txt", "same"}});
  const auto [m2, l2] = wc.commit_both(
      {{"a.txt", "two"}, {"lib/inner.txt", "v2"}, {"lib/kept.txt", "same"}, {"lib/new.txt", "added"}});
  ASSERT_NE(l1, l2);
  ASSERT_EQ(hash_of(wc.layer_entry().current), l2);
  if (row.edit_locally) wc.write("lib/inner.txt", "a local edit");
  const std::string layer_file_before = wc.read_file(".kestrine/layer.toml");

  Events events;
  auto synced = wc.sync(events, "1", Settings{.dry_run = row.dry_run});
  if (!row.want_error.empty()) {
    ASSERT_FALSE(synced);
    EXPECT_NE(synced.error().debug().find(row.want_error), std::string::npos) << synced.error().debug();
    EXPECT_EQ(hash_of(wc.layer_entry().current), l2) << "a failed layer keeps its recorded revision";
    EXPECT_EQ(wc.read_file("lib/inner.txt"), "a local edit");
    return;
  }
  ASSERT_TRUE(synced) << synced.error().debug();
  if (row.dry_run) {
    EXPECT_EQ(wc.read_file(".kestrine/layer.toml"), layer_file_before) << "a dry run records no layer revision";
    EXPECT_EQ(wc.current_anchor(), m2);
  } else {
    EXPECT_EQ(hash_of(wc.layer_entry().current), row.want_layer == 1 ? l1 : l2);
    EXPECT_EQ(wc.current_anchor(), m1);
  }
  EXPECT_EQ(wc.read_file("lib/inner.txt"), row.want_inner);
  EXPECT_EQ(wc.read_file("lib/kept.txt"), "same");
  EXPECT_EQ(wc.exists("lib/new.txt"), row.want_new);
}

// A main revision that no layer revision matches (committed without the
// layer): only the nearest search finds the older main revision a layer
// revision matches, and the sync goes there.
TEST(LayerSearch, TheNearestSearchFindsTheOlderMainRevisionALayerRevisionMatches) {
  LayeredLines wc;
  wc.save_layer("timestamp");
  const auto [m1, l1] = wc.commit_both({{"a.txt", "one"}, {"lib/inner.txt", "v1"}});
  const auto [m2, l2] = wc.commit_both({{"a.txt", "two"}, {"lib/inner.txt", "v2"}});
  (void)m1;
  (void)l1;
  wc.write("a.txt", "three");
  wc.stage("a.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  commit::CommitRequest request;
  request.message = "main only";
  Events committing;
  const base::Hash m3 = ok(wc.in_call(committing, commit::commit(wc.context, request)));
  ASSERT_NE(m3, m2);
  {
    Events events;
    auto refused = wc.sync(events, "3");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug().find("Failed to find matching revision for link metadata"), std::string::npos)
        << refused.error().debug();
  }
  Events events;
  auto synced = wc.sync(events, "3", Settings{.search_nearest = true});
  ASSERT_TRUE(synced) << synced.error().debug();
  EXPECT_EQ(wc.current_anchor(), m2);
  EXPECT_EQ(hash_of(wc.layer_entry().current), l2);
  EXPECT_EQ(wc.read_file("lib/inner.txt"), "v2");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LayerSync,
    ::testing::Values(LayerRow{"PinnedByAMetadataKey", "timestamp", false, false, 1, "v1", false, ""},
                      LayerRow{"UnpinnedFollowsItsLatest", std::nullopt, false, false, 2, "v2", true, ""},
                      LayerRow{"LocalEditStopsTheLayer", "timestamp", true, false, 2, "", false,
                               "Failed to synchornize a layer"},
                      LayerRow{"DryRunWritesNothing", "timestamp", false, true, 2, "v2", true, ""}),
    [](const ::testing::TestParamInfo<LayerRow>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrine::revision::revision_ops
