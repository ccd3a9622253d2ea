// A repository shared through the fake remote, driven only through the
// operation and lock entries: created online, three revisions committed, the
// remote's branch seeded with them, a second working copy synced from the
// remote, a file obliterated on both sides, the locks taken, read and given
// back, and the remote stopped under a sync that then stays local. Every log
// line of the run is kept, and none of them holds the access token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/operations.h"
#include "kestrine/base/types.h"
#include "kestrine/proto/environment.pb.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/proto/repository.pb.h"
#include "kestrine/proto/revision.pb.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/transport/grpc/channel.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/kestrine/api/call/operation_calls.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::testing {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using vellumo::tests::fakes::FakeKestrineRemote;

constexpr std::string_view ACCESS_TOKEN = "e2e-access-token-7f3a9c";

// The lock events of one call as text, in order.
struct LockLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::string error;

  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<LockLines*>(user_data);
    std::lock_guard hold(self->mutex);
    self->record(*event);
  }

 private:
  void record(const api::KestrineEvent& event) {
    std::string line = event.tag < api::EVENT_TAG_NAMES.size() ? std::string(api::EVENT_TAG_NAMES[event.tag]) : "?";
    if (auto* e = api::event_payload<api::KestrineLockFileAcquireBeginEventData>(event)) {
      line += " " + std::to_string(e->count) + " " + std::to_string(e->ignored);
    } else if (auto* e = api::event_payload<api::KestrineLockFileAcquireEventData>(event)) {
      line += " " + std::string(e->path.view());
    } else if (auto* e = api::event_payload<api::KestrineLockFileStatusBeginEventData>(event)) {
      line += " " + std::to_string(e->count);
    } else if (auto* e = api::event_payload<api::KestrineLockFileStatusEventData>(event)) {
      line += " " + std::string(e->path.view()) + " " + std::string(e->owner.view());
    } else if (auto* e = api::event_payload<api::KestrineLockFileQueryBeginEventData>(event)) {
      line += " " + std::to_string(e->count);
    } else if (auto* e = api::event_payload<api::KestrineLockFileQueryEventData>(event)) {
      line += " " + std::string(e->path.view()) + " " + std::string(e->owner.view());
    } else if (auto* e = api::event_payload<api::KestrineLockFileReleaseBeginEventData>(event)) {
      line += " " + std::to_string(e->count) + " " + std::to_string(e->notFound);
    } else if (auto* e = api::event_payload<api::KestrineLockFileReleaseEventData>(event)) {
      line += " " + std::string(e->path.view());
    } else if (auto* e = api::event_payload<api::KestrineCompleteEventData>(event)) {
      error = std::string(e->error.message.view());
    }
    if (line != "log" && line != "complete" && line != "end") lines.push_back(std::move(line));
  }
};

// One working copy: its folder and the entries called on it.
struct Copy {
  stdfs::path folder;

  std::string identity = "alice";

  api::KestrineGlobalArgs globals(bool online) const {
    api::KestrineGlobalArgs g = engine_globals(folder);
    g.offline = online ? 0 : 1;
    g.local = online ? 0 : 1;
    g.identity = text(identity);
    g.access_token = text(ACCESS_TOKEN);
    return g;
  }
  OperationStatus create(Recorded& events, const std::string& url) const {
    api::KestrineRepositoryCreateArgs args{};
    args.repository_url = text(url);
    args.description = text("shared scenes");
    return run_call(repository::create(globals(true), args, &Recorded::callback, &events));
  }
  OperationStatus stage(Recorded& events) const {
    api::KestrineFileStageArgs args{};
    args.paths = texts({folder.string()});
    args.scan = 1;
    return run_call(file::stage(globals(false), args, &Recorded::callback, &events));
  }
  OperationStatus commit(Recorded& events, std::string_view message) const {
    api::KestrineRevisionCommitArgs args{};
    args.message = text(message);
    return run_call(revision::commit(globals(false), args, &Recorded::callback, &events));
  }
  OperationStatus sync(Recorded& events, bool online) const {
    api::KestrineRevisionSyncArgs args{};
    return run_call(revision::sync(globals(online), args, &Recorded::callback, &events));
  }
  OperationStatus history(Recorded& events, const std::string& revision, std::uint32_t length) const {
    api::KestrineRevisionHistoryArgs args{};
    args.revision = text(revision);
    args.length = length;
    return run_call(revision::history(globals(true), args, &Recorded::callback, &events));
  }
  OperationStatus info(Recorded& events, const std::string& revision = {}) const {
    api::KestrineRevisionInfoArgs args{};
    args.revision = text(revision);
    return run_call(revision::info(globals(false), args, &Recorded::callback, &events));
  }
  OperationStatus file_info(Recorded& events, const stdfs::path& path) const {
    api::KestrineFileInfoArgs args{};
    args.paths = texts({path.string()});
    return run_call(file::info(globals(false), args, &Recorded::callback, &events));
  }
  OperationStatus obliterate(Recorded& events, const std::string& address) const {
    api::KestrineFileObliterateArgs args{};
    args.address = text(address);
    return run_call(file::obliterate(globals(true), args, &Recorded::callback, &events));
  }
  OperationStatus acquire(LockLines& events, std::initializer_list<std::string_view> paths) const {
    api::KestrineLockFileAcquireArgs args{};
    args.paths = texts(paths);
    return run_call(lock_file::acquire(globals(true), args, &LockLines::callback, &events));
  }
  OperationStatus status(LockLines& events, std::initializer_list<std::string_view> paths) const {
    api::KestrineLockFileStatusArgs args{};
    args.paths = texts(paths);
    return run_call(lock_file::status(globals(true), args, &LockLines::callback, &events));
  }
  OperationStatus query(LockLines& events, std::string_view owner) const {
    api::KestrineLockFileQueryArgs args{};
    args.branch = text("main");
    args.owner = text(owner);
    return run_call(lock_file::query(globals(true), args, &LockLines::callback, &events));
  }
  OperationStatus release(LockLines& events, std::initializer_list<std::string_view> paths) const {
    api::KestrineLockFileReleaseArgs args{};
    args.paths = texts(paths);
    return run_call(lock_file::release(globals(true), args, &LockLines::callback, &events));
  }
};

// The first working copy's store as the remote's: what the fake is seeded
// with. Only the seeding reads the store itself; the copies are driven
// through the entries alone.
class SeedSource {
 public:
  explicit SeedSource(const stdfs::path& folder) {
    auto opened = run_coro(open(folder.string()));
    EXPECT_TRUE(opened) << opened.error().display();
    if (opened) context_ = *opened;
  }
  bool ok() const { return context_ != nullptr; }

  // The 320 stored bytes of a revision state.
  std::vector<std::uint8_t> state_bytes(const base::Hash& revision) const {
    auto bytes = run_coro(read_state(context_, revision));
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }
  // A fragment as the remote's storage answers it, when the store holds it.
  std::optional<vellumo::tests::fakes::FakeStorageService::Stored> fragment(const std::string& partition,
                                                                            const std::string& address) const {
    if (partition.size() != 16 || address.size() != 48) return std::nullopt;
    base::AddressContext in;
    base::Address at;
    std::memcpy(in.bytes.data(), partition.data(), 16);
    std::memcpy(at.hash.bytes.data(), address.data(), 32);
    std::memcpy(at.context.bytes.data(), address.data() + 32, 16);
    auto got = run_coro(read_fragment(context_->immutable_store(), in, at));
    if (!got) return std::nullopt;
    vellumo::tests::fakes::FakeStorageService::Stored stored;
    stored.fragment.set_flags(got->fragment.flags);
    stored.fragment.set_size_payload(got->fragment.size_payload);
    stored.fragment.set_size_content(got->fragment.size_content);
    stored.payload.assign(got->payload.begin(), got->payload.end());
    return stored;
  }

 private:
  using Context = std::shared_ptr<revision::repository::RepositoryContext>;
  static boost::asio::awaitable<revision::repository::RepositoryResult<Context>> open(std::string path) {
    revision::repository::WriteTokenHold none;
    auto open_repository_awaitable = revision::repository::open_repository(std::move(none), std::move(path),
                                                                           revision::repository::RepositoryAccess::Read);
    auto opened = co_await std::move(open_repository_awaitable);
    co_return opened;
  }
  static boost::asio::awaitable<revision::immutable::ImmutableResult<std::vector<std::uint8_t>>> read_state(
      Context context, base::Hash revision) {
    const revision::immutable::StoreHandle store = context->revision_store();
    const revision::immutable::ReadOptions options = context->make_read_options();
    base::Address address;
    address.hash = revision;
    auto bytes = co_await revision::immutable::read_immutable_block(store, address, options, 320);
    co_return bytes;
  }
  static boost::asio::awaitable<storage::StoreResult<storage::StoredFragment>> read_fragment(
      std::shared_ptr<storage::ImmutableStore> store, base::AddressContext partition, base::Address address) {
    auto get_awaitable = store->get(partition, address);
    auto got = co_await std::move(get_awaitable);
    co_return got;
  }
  Context context_;
};

TEST(RemoteEndToEnd, ASharedRepositoryThroughThePublicEntries) {
  LogLines logs;
  FakeKestrineRemote remote;
  remote.set_environment(kestrine::environment::v1::Environment{});
  TempFolder temp;
  Copy first{temp.path() / "first"};
  Copy second{temp.path() / "second"};
  stdfs::create_directories(first.folder);
  stdfs::create_directories(second.folder);
  const std::string url = remote.remote_url() + "/team/scenes";

  // Created online: the server's create is recorded with the repository's id.
  base::AddressContext repository_id;
  {
    Recorded events;
    ASSERT_EQ(first.create(events, url), 0) << events.complete_error;
    ASSERT_EQ(events.created.size(), 1u);
    repository_id = events.created[0];
    ASSERT_EQ(remote.calls("RepositoryCreate"), 1u);
    kestrine::repository::v1::RepositoryCreateRequest sent;
    for (const auto& received : remote.received()) {
      if (received.method == "RepositoryCreate") {
        ASSERT_TRUE(sent.ParseFromString(received.request));
      }
    }
    EXPECT_EQ(sent.id(), std::string(repository_id.bytes.begin(), repository_id.bytes.end()));
    EXPECT_EQ(sent.name(), "team/scenes");
  }
  // The second working copy starts as the repository just created.
  stdfs::copy(first.folder / ".kestrine", second.folder / ".kestrine", stdfs::copy_options::recursive);

  // Three revisions.
  std::vector<base::Hash> revisions;
  const std::vector<std::vector<std::pair<std::string, std::string>>> contents = {
      {{"scene.blend", "scene one"}, {"tex/wood.png", "wood grain"}},
      {{"scene.blend", "scene two"}, {"notes.txt", "to obliterate"}},
      {{"scene.blend", "scene three, final"}},
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    for (const auto& [path, bytes] : contents[i]) {
      stdfs::create_directories((first.folder / path).parent_path());
      write_bytes(first.folder / path, bytes);
    }
    Recorded staged;
    ASSERT_EQ(first.stage(staged), 0) << staged.complete_error;
    Recorded committed;
    ASSERT_EQ(first.commit(committed, "revision " + std::to_string(i + 1)), 0) << committed.complete_error;
    ASSERT_EQ(committed.commits.size(), 1u);
    revisions.push_back(committed.commits[0].revision);
  }
  // The remote's branch is seeded with the first copy's head, its history and
  // its content.
  {
    SeedSource source(first.folder);
    ASSERT_TRUE(source.ok());
    kestrine::revision::v1::Branch branch;
    const std::string_view main_name = "main";
    const base::Hash main_digest = storage::payload_hash(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(main_name.data()), main_name.size()));
    branch.set_id(std::string(main_digest.bytes.begin(), main_digest.bytes.begin() + 16));
    branch.set_name("main");
    auto seed_head = [&](std::size_t index) {
      branch.set_latest(std::string(revisions[index].bytes.begin(), revisions[index].bytes.end()));
      remote.put_branch(branch);
    };
    // The listing of the branch, newest first.
    kestrine::revision::v1::RevisionListResponse page;
    for (std::size_t i = revisions.size(); i-- > 0;) {
      auto* item = page.add_items();
      item->set_number(i + 1);
      item->set_signature(std::string(revisions[i].bytes.begin(), revisions[i].bytes.end()));
      const std::vector<std::uint8_t> bytes = source.state_bytes(revisions[i]);
      ASSERT_EQ(bytes.size(), 320u);
      item->set_state(std::string(bytes.begin(), bytes.end()));
    }
    remote.set_revision_page(page, std::nullopt);
    // The storage holds what the first copy's store holds: content and states.
    remote.storage().set_fallback([&source](const std::string& partition, const std::string& address) {
      return source.fragment(partition, address);
    });

    // The second copy, on no revision yet, syncs to the remote's head, the
    // first revision: its content comes through the storage.
    seed_head(0);
    {
      Recorded events;
      ASSERT_EQ(second.sync(events, true), 0) << events.complete_error;
      ASSERT_EQ(events.sync_targets.size(), 1u);
      EXPECT_EQ(base::fmt_hash(events.sync_targets[0]), base::fmt_hash(revisions[0]));
      EXPECT_FALSE(events.sync_targets_local[0]) << "the target is not the remote's";
      EXPECT_GT(remote.storage().request_count("Get"), 0u);
      EXPECT_EQ(read_bytes(second.folder / "scene.blend"), "scene one");
      EXPECT_EQ(read_bytes(second.folder / "tex/wood.png"), "wood grain");
      EXPECT_FALSE(stdfs::exists(second.folder / "notes.txt"));
    }
    // The remote moves on to the third, and the second copy follows it: the
    // files end equal to the first copy's.
    seed_head(2);
    {
      Recorded events;
      ASSERT_EQ(second.sync(events, true), 0) << events.complete_error;
      ASSERT_EQ(events.sync_targets.size(), 1u);
      EXPECT_EQ(base::fmt_hash(events.sync_targets[0]), base::fmt_hash(revisions[2]));
      EXPECT_FALSE(events.sync_targets_local[0]) << "the target is not the remote's";
      for (const char* path : {"scene.blend", "tex/wood.png", "notes.txt"}) {
        EXPECT_EQ(read_bytes(second.folder / path), read_bytes(first.folder / path)) << path;
      }
    }
    // The history of the synced copy: the three revisions in order, the
    // states it lacked filled from the storage.
    {
      Recorded events;
      ASSERT_EQ(second.history(events, "", 10), 0) << events.complete_error;
      ASSERT_EQ(events.history.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(base::fmt_hash(events.history[i].revision), base::fmt_hash(revisions[2 - i]));
        EXPECT_EQ(events.history[i].revisionNumber, 3 - i);
      }
    }
    remote.storage().set_fallback(nullptr);
  }

  // A file the second copy got only through the storage fill, obliterated
  // from that copy: its local cached copy and the remote's both go, and the
  // remote's administration records the address.
  std::vector<std::string> remote_obliterated;
  {
    Recorded info;
    ASSERT_EQ(second.file_info(info, second.folder / "tex/wood.png"), 0) << info.complete_error;
    ASSERT_EQ(info.files.size(), 1u);
    const Recorded::FileInfo wood = info.files[0];
    const std::string address = base::fmt_hash(wood.hash) + "-" + base::fmt_context(wood.context);
    remote_obliterated.push_back(std::string(wood.hash.bytes.begin(), wood.hash.bytes.end()) +
                                 std::string(wood.context.bytes.begin(), wood.context.bytes.end()));
    Recorded events;
    ASSERT_EQ(second.obliterate(events, address), 0) << events.complete_error;
    EXPECT_EQ(remote.obliterated(), remote_obliterated);
    Recorded again;
    api::KestrineFileWriteArgs args{};
    args.path = text((second.folder / "tex/wood.png").string());
    args.output = text((temp.path() / "wood.out").string());
    EXPECT_NE(run_call(file::write(second.globals(false), args, &Recorded::callback, &again)), 0);
    EXPECT_FALSE(stdfs::exists(temp.path() / "wood.out") && read_bytes(temp.path() / "wood.out") == "wood grain");
  }

  // One file's content obliterated locally and on the remote, whose
  // administration records its address.
  {
    Recorded info;
    ASSERT_EQ(first.file_info(info, first.folder / "notes.txt"), 0) << info.complete_error;
    ASSERT_EQ(info.files.size(), 1u);
    const Recorded::FileInfo notes = info.files[0];
    const std::string address = base::fmt_hash(notes.hash) + "-" + base::fmt_context(notes.context);
    const std::string on_remote = std::string(notes.hash.bytes.begin(), notes.hash.bytes.end()) +
                                  std::string(notes.context.bytes.begin(), notes.context.bytes.end());
    Recorded events;
    ASSERT_EQ(first.obliterate(events, address), 0) << events.complete_error;
    remote_obliterated.push_back(on_remote);
    EXPECT_EQ(remote.obliterated(), remote_obliterated);
    // Locally the payload is gone: the revision that holds the file can no
    // longer give its bytes.
    Recorded again;
    api::KestrineFileWriteArgs args{};
    args.path = text((first.folder / "notes.txt").string());
    args.output = text((temp.path() / "notes.out").string());
    EXPECT_NE(run_call(file::write(first.globals(false), args, &Recorded::callback, &again)), 0);
    EXPECT_FALSE(stdfs::exists(temp.path() / "notes.out") && read_bytes(temp.path() / "notes.out") == "to obliterate");
  }

  // The locks of the shared branch: taken by the first copy, seen by the
  // second, given back by the first.
  {
    const std::string scene_in_first = (first.folder / "scene.blend").string();
    const std::string scene_in_second = (second.folder / "scene.blend").string();
    const std::string wood_in_first = (first.folder / "tex/wood.png").string();
    LockLines taken;
    ASSERT_EQ(first.acquire(taken, {scene_in_first, wood_in_first, scene_in_first}), 0) << taken.error;
    EXPECT_EQ(taken.lines, (std::vector<std::string>{"lockFileAcquireBegin 2 1", "lockFileAcquire scene.blend",
                                                     "lockFileAcquire tex/wood.png"}));
    LockLines held;
    ASSERT_EQ(second.status(held, {scene_in_second}), 0) << held.error;
    EXPECT_EQ(held.lines, (std::vector<std::string>{"lockFileStatusBegin 1", "lockFileStatus scene.blend user-1"}));
    LockLines listed;
    ASSERT_EQ(second.query(listed, "user-1"), 0) << listed.error;
    // In the server's order, which is its own.
    std::sort(listed.lines.begin() + std::min<std::size_t>(1, listed.lines.size()), listed.lines.end());
    EXPECT_EQ(listed.lines, (std::vector<std::string>{"lockFileQueryBegin 2", "lockFileQuery scene.blend user-1",
                                                      "lockFileQuery tex/wood.png user-1"}));
    LockLines released;
    ASSERT_EQ(first.release(released, {scene_in_first, wood_in_first}), 0) << released.error;
    EXPECT_EQ(released.lines,
              (std::vector<std::string>{"lockFileReleaseBegin 2 0", "lockFileRelease scene.blend",
                                        "lockFileRelease tex/wood.png"}));
    LockLines none;
    ASSERT_EQ(second.status(none, {scene_in_second}), 0) << none.error;
    EXPECT_EQ(none.lines, (std::vector<std::string>{"lockFileStatusBegin 0"}));
    EXPECT_EQ(remote.calls("Lock"), 1u);
  }

  // The remote stopped: a sync that must connect anew (the connection of
  // another identity) says why it cannot reach it and goes on with the local
  // branch, ending on the local head.
  remote.stop();
  first.identity = "bob";
  {
    const int before = static_cast<int>(logs.all().size()) - 1;
    Recorded events;
    // The reconnect attempts wait on the manual clock: it is moved on each
    // time they wait, until the sync ends.
    vellumo::common::ManualClock clock;
    transport::grpc::set_reconnect_clock(&clock);
    auto synced = std::async(std::launch::async, [&] { return first.sync(events, true); });
    for (int round = 0; round < 1000 && synced.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         ++round) {
      if (clock.wait_for_waiters(1, std::chrono::milliseconds(50))) clock.advance(std::chrono::minutes(1));
    }
    ASSERT_EQ(synced.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    transport::grpc::set_reconnect_clock(nullptr);
    ASSERT_EQ(synced.get(), 0) << events.complete_error;
    EXPECT_GE(logs.find("Remote connection failed: ", before), 0);
    ASSERT_EQ(events.sync_targets.size(), 1u);
    EXPECT_EQ(base::fmt_hash(events.sync_targets[0]), base::fmt_hash(revisions.back()));
    EXPECT_EQ(read_bytes(first.folder / "scene.blend"), "scene three, final");
  }

  for (const std::string& line : logs.all()) {
    EXPECT_EQ(line.find(ACCESS_TOKEN), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestrine::testing
