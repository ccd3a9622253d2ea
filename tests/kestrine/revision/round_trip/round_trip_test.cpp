// A working copy end to end through the public headers, over a repository
// made by `create_local_repository` with real stores in a temporary folder:
// stage the tree as the file stage command does and commit it, edit the
// tree, record the edits as dirty marks, stage and commit again, then verify
// and realize the way back and stage once more.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::write_bytes;

using revision::testing::ok;
using revision::testing::P;

// Advances the run's clock by 100 ms twice while the first file write is
// under way, each time once the progress reporter waits on it again.
class TickingCalls final : public fs::WorkingFileCalls {
 public:
  explicit TickingCalls(vellumo::common::ManualClock& clock) : clock_(clock) {}
  std::atomic<int> ticks_seen{0};

  boost::asio::awaitable<immutable::ImmutableResult<void>> write_stored_content(
      const immutable::StoreHandle& handle, const immutable::ReadOptions& options, base::Address address,
      stdfs::path path) override {
    if (!ticked_.exchange(true)) {
      for (int i = 0; i < 2; ++i) {
        if (clock_.wait_for_waiters(1)) ++ticks_seen;
        clock_.advance(std::chrono::milliseconds(100));
      }
      if (clock_.wait_for_waiters(1)) ++ticks_seen;
    }
    auto write_stored_content_awaitable = WorkingFileCalls::write_stored_content(
        handle, options, address, std::move(path));
    co_return co_await std::move(write_stored_content_awaitable);
  }

 private:
  vellumo::common::ManualClock& clock_;
  std::atomic<bool> ticked_{false};
};

// The events a call's caller receives.
struct SyncEvents {
  std::mutex mutex;
  std::vector<std::string> files;
  std::vector<realize::SyncProgressSnapshot> progress;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<SyncEvents*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* file = api::event_payload<api::KestrineRevisionSyncFileEventData>(*event)) {
      self->files.emplace_back(file->path.view());
    }
    if (auto* p = api::event_payload<api::KestrineRevisionSyncProgressEventData>(*event)) {
      self->progress.push_back(realize::SyncProgressSnapshot{
          p->fileUpdate, p->fileUpdateTotal, p->fileDelete, p->fileDeleteTotal, p->fileAutomerge, p->fileConflict,
          p->bytesUpdate, p->bytesUpdateTotal, p->discoveryComplete});
    }
  }
};

struct WorkingCopy : revision::testing::LocalWorkingCopy {
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(work);

  state::RevisionStateHandle read(const base::Hash& address) { return state_at(address); }

  // Commits `staged` as the working copy's next revision: it is made the
  // staged state over the current one, anchored and committed.
  base::Hash committed(const state::RevisionStateHandle& staged) {
    anchor_staged(staged);
    commit::CommitRequest request;
    request.message = "round trip";
    return ok(run_coro(commit::commit(context, request)));
  }

  // Stages the tree over the anchored states and commits the result.
  base::Hash stage_and_anchor() {
    auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
    state::RevisionStateHandle staged =
        anchored.staged ? anchored.staged : read(anchored.current->state_address());
    stage_into(staged);
    return committed(staged);
  }

  std::vector<stream::NodeChange> diff(const state::RevisionStateHandle& from, const state::RevisionStateHandle& to) {
    return ok(run_coro(diff::diff_sides_sorted(side(from), side(to), P(""), nullptr, 0)));
  }
};

std::vector<std::string> change_paths(const std::vector<stream::NodeChange>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) out.emplace_back(realize::change_path(change).text());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkingCopyRoundTrip, StageAnchorEditRealizeBackAndRestage) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.write("d/b.txt", "beta");
  wc.write("d/c.txt", "gamma");
  wc.write("k/keep.txt", "kept");
  const base::Hash a = wc.stage_and_anchor();
  ASSERT_NE(a, base::Hash{});

  // B: an edit, a deletion, a new file and a new folder.
  wc.write("a.txt", "ALPHA, edited");
  stdfs::remove(wc.work / "d/b.txt");
  wc.write("n/new.txt", "new");
  stdfs::create_directories(wc.work / "e");

  // The edits are recorded as dirty marks in the staged state first.
  auto records = dirty::working_copy_records(wc.context);
  const std::vector<paths::RepoPath> edited{P("a.txt"), P("d/b.txt"), P("n/new.txt"), P("e")};
  const base::Hash dirty_address = ok(run_coro(dirty::apply_dirty_paths(edited, wc.context, *records)));
  EXPECT_EQ(ok(run_coro(anchor::load_staged_anchor(*wc.context))), std::optional<base::Hash>(dirty_address));
  {
    auto marked = wc.read(dirty_address);
    auto flags_at = [&](std::string_view path) {
      const std::uint32_t id = ok(run_coro(state::lookup_node(*marked, 0, P(path))));
      return ok(run_coro(state::get_node(*marked, id))).flags;
    };
    EXPECT_EQ(flags_at("a.txt"), 0x0029);
    EXPECT_EQ(flags_at("d/b.txt"), 0x0089);
    EXPECT_EQ(flags_at("n/new.txt"), 0x0049);
    EXPECT_EQ(flags_at("e"), 0x0048);
    EXPECT_EQ(flags_at("d"), 0x0008);
    EXPECT_EQ(flags_at("d/c.txt"), node::flags::File);
  }

  const base::Hash b = wc.stage_and_anchor();
  ASSERT_NE(b, a);
  auto state_a = wc.read(a);
  auto state_b = wc.read(b);
  EXPECT_EQ(change_paths(wc.diff(state_a, state_b)),
            (std::vector<std::string>{"a.txt", "d/b.txt", "e", "n", "n/new.txt"}));

  // Verify and realize B -> A, the progress on a clock the test drives.
  vellumo::common::ManualClock clock;
  auto calls = std::make_shared<TickingCalls>(clock);
  wc.provider = fs::FilesystemProvider::make_os(wc.work, calls);
  auto changes = std::make_shared<const std::vector<stream::NodeChange>>(wc.diff(state_b, state_a));
  realize::VerifyRequest verify;
  verify.changes = changes;
  verify.context = wc.context;
  verify.provider = wc.provider;
  verify.current = state_b;
  auto verified = run_coro(realize::verify_changes(verify));
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verify.counters->modified.load(), 0u);

  boost::asio::io_context io;
  SyncEvents events;
  realize::RealizeSettings settings;
  settings.context = wc.context;
  settings.provider = wc.provider;
  settings.staged = wc.read(b);
  settings.clock = &clock;
  {
    auto relay = api::EventRelay::create(&SyncEvents::callback, &events, io.get_executor());
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(call);
    auto realized = run_coro(realize::realize_changes(
        settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(*verified))));
    ASSERT_TRUE(realized) << realized.error().debug();
    relay->close();
  }
  io.run();

  // Every path is back.
  EXPECT_EQ(read_bytes(wc.work / "a.txt"), "alpha");
  EXPECT_EQ(read_bytes(wc.work / "d/b.txt"), "beta");
  EXPECT_EQ(read_bytes(wc.work / "d/c.txt"), "gamma");
  EXPECT_EQ(read_bytes(wc.work / "k/keep.txt"), "kept");
  EXPECT_FALSE(stdfs::exists(wc.work / "n"));
  EXPECT_FALSE(stdfs::exists(wc.work / "e"));
  EXPECT_TRUE(stdfs::is_directory(wc.work / ".kestrine"));

  // A file event per path.
  std::vector<std::string> files = events.files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "d/b.txt", "e", "n", "n/new.txt"}));

  // Progress: at 0 ms, at 100 and 200 ms of the run's clock, and at the end.
  EXPECT_EQ(calls->ticks_seen.load(), 3);
  ASSERT_GE(events.progress.size(), 4u);
  EXPECT_EQ(events.progress.front().file_update, 0u);
  EXPECT_FALSE(events.progress.front().discovery_complete);
  const realize::SyncProgressSnapshot last = events.progress.back();
  EXPECT_TRUE(last.discovery_complete);
  EXPECT_EQ(last.file_update, 2u);  // a.txt and d/b.txt written
  EXPECT_EQ(last.file_update, last.file_update_total);
  EXPECT_EQ(last.file_delete, last.file_delete_total);
  EXPECT_GE(last.file_delete, 1u);

  // Restaging over A finds nothing to stage: A again.
  auto over_a = wc.read(a);
  wc.stage_into(over_a);
  EXPECT_EQ(ok(run_coro(state::serialize_state(over_a))), a);
  // The staged state realize kept holds the tree of A too.
  EXPECT_TRUE(wc.diff(state_a, wc.read(wc.committed(settings.staged))).empty());
}

}  // namespace
}  // namespace kestrine::revision
