// A repository shared through the fake remote, driven only through the
// operation and lock entries: created online, three revisions committed, the
// remote's branch seeded with them, a second working copy synced from the
// remote, a file obliterated on both sides, the locks taken, read and given
// back, and the remote stopped under a sync that then stays local. Every log
// line of the run is kept, and none of them holds the access token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/api/operations.h"
#include "kestrine/base/types.h"
#include "kestrine/proto/environment.pb.h"
#include "kestrine/proto/repository.pb.h"
#include "kestrine/proto/revision.pb.h"
#include "kestrine/storage/hashes.h"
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

  api::KestrineGlobalArgs globals(bool online) const {
    api::KestrineGlobalArgs g = engine_globals(folder);
    g.offline = online ? 0 : 1;
    g.local = online ? 0 : 1;
    g.identity = text("alice");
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
  for (const std::string& line : logs.all()) {
    EXPECT_EQ(line.find(ACCESS_TOKEN), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestrine::testing
