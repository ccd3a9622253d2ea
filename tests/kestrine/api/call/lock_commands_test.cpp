// The four file-lock entries against the fake remote's lock state: what the
// server is asked (branch, path digest and text per resource), the events in
// order with their counts, the server's time in seconds, and the refusals
// (no remote, a path outside the working tree, a remote that is down) that
// emit no lock event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/clock.h"
#include "kestrine/api/call/lock_commands.h"
#include "kestrine/proto/environment.pb.h"
#include "kestrine/proto/lock.pb.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/transport/grpc/channel.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/kestrine/api/call/operation_calls.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;
using testing::engine_globals;
using testing::run_call;
using testing::text;
using testing::texts;
using vellumo::tests::fakes::FakeKestrineRemote;

// Every event of one call as text: its tag and its lock fields.
struct LockEvents {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::int32_t status = 0;
  std::string error;

  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<LockEvents*>(user_data);
    std::lock_guard hold(self->mutex);
    self->record(*const_cast<api::KestrineEvent*>(event));
  }
  // The lines other than log, complete and end.
  std::vector<std::string> lock_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line != "log" && line != "complete" && line != "end") out.push_back(line);
    }
    return out;
  }

 private:
  void record(api::KestrineEvent& event) {
    std::string line = event.tag < api::EVENT_TAG_NAMES.size() ? std::string(api::EVENT_TAG_NAMES[event.tag]) : "?";
    if (auto* e = api::event_payload<api::KestrineLockFileAcquireBeginEventData>(event)) {
      line += " " + std::to_string(e->count) + " " + std::to_string(e->ignored);
    } else if (auto* e = api::event_payload<api::KestrineLockFileAcquireEventData>(event)) {
      line += " " + std::string(e->path.view());
    } else if (auto* e = api::event_payload<api::KestrineLockFileStatusBeginEventData>(event)) {
      line += " " + std::to_string(e->count);
    } else if (auto* e = api::event_payload<api::KestrineLockFileStatusEventData>(event)) {
      line += " " + std::string(e->path.view()) + " " + std::string(e->owner.view()) + " " +
              std::to_string(e->lockedAt);
    } else if (auto* e = api::event_payload<api::KestrineLockFileQueryBeginEventData>(event)) {
      line += " " + std::to_string(e->count);
    } else if (auto* e = api::event_payload<api::KestrineLockFileQueryEventData>(event)) {
      line += " " + base::fmt_hex(e->branch.bytes) + " " + std::string(e->path.view()) + " " +
              std::string(e->owner.view()) + " " + std::to_string(e->lockedAt);
    } else if (auto* e = api::event_payload<api::KestrineLockFileReleaseBeginEventData>(event)) {
      line += " " + std::to_string(e->count) + " " + std::to_string(e->notFound);
    } else if (auto* e = api::event_payload<api::KestrineLockFileReleaseEventData>(event)) {
      line += " " + std::string(e->path.view());
    } else if (auto* e = api::event_payload<api::KestrineCompleteEventData>(event)) {
      status = e->status;
      error = std::string(e->error.message.view());
    }
    lines.push_back(std::move(line));
  }
};

// The default branch's id: the first 16 bytes of the digest of "main".
std::string main_branch_hex() {
  const std::string_view name = "main";
  base::Hash digest =
      storage::payload_hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), 4));
  std::array<std::uint8_t, 16> id{};
  std::copy(digest.bytes.begin(), digest.bytes.begin() + 16, id.begin());
  return base::fmt_hex(id);
}

class LockCommands : public ::testing::Test {
 protected:
  // The channel reconnect's back-off waits on a clock of the test's own.
  void SetUp() override { transport::grpc::set_reconnect_clock(&reconnect_clock_); }
  void TearDown() override { transport::grpc::set_reconnect_clock(nullptr); }

  // Runs `command` while a second thread moves the reconnect clock past each
  // back-off wait as soon as one is pending (a step longer than the longest
  // wait, 30 s and its jitter), so that a channel reconnect runs all its tries
  // without real waiting. Counts the waits it ended.
  OperationStatus with_reconnect_waits_driven(const std::function<OperationStatus()>& command) {
    std::atomic<bool> done{false};
    std::thread driver([&] {
      while (!done.load()) {
        if (reconnect_clock_.waiting_count() > 0) {
          reconnect_clock_.advance(std::chrono::seconds(31));
          ++reconnect_waits_;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    const OperationStatus status = command();
    done = true;
    driver.join();
    return status;
  }

  // An unauthenticated fake (no exchange), and a repository created offline
  // whose configuration names it (or no remote at all).
  void create(bool with_remote, std::string remote_url = "") {
    if (remote_url.empty()) remote_url = remote_.remote_url();
    remote_.set_environment(kestrine::environment::v1::Environment{});
    stdfs::create_directories(repository_);
    testing::Recorded events;
    api::KestrineRepositoryCreateArgs args{};
    args.repository_url = text(with_remote ? remote_url + "/team/proj" : std::string("proj"));
    ASSERT_EQ(run_call(repository::create(engine_globals(repository_), args, &testing::Recorded::callback, &events)),
              0)
        << events.complete_error;
  }
  api::KestrineGlobalArgs online() const {
    api::KestrineGlobalArgs globals = engine_globals(repository_);
    globals.offline = 0;
    globals.local = 0;
    return globals;
  }
  std::string in_tree(std::string_view relative) const { return (repository_ / relative).string(); }

  OperationStatus acquire(LockEvents& events, std::initializer_list<std::string_view> paths,
                          std::string_view branch = "") {
    api::KestrineLockFileAcquireArgs args{};
    args.paths = texts(paths);
    args.branch = text(branch);
    return run_call(lock_file::acquire(online(), args, &LockEvents::callback, &events));
  }
  OperationStatus status(LockEvents& events, std::initializer_list<std::string_view> paths) {
    api::KestrineLockFileStatusArgs args{};
    args.paths = texts(paths);
    return run_call(lock_file::status(online(), args, &LockEvents::callback, &events));
  }
  OperationStatus query(LockEvents& events, std::string_view branch, std::string_view owner, std::string_view path) {
    api::KestrineLockFileQueryArgs args{};
    args.branch = text(branch);
    args.owner = text(owner);
    args.path = text(path);
    return run_call(lock_file::query(online(), args, &LockEvents::callback, &events));
  }
  OperationStatus release(LockEvents& events, std::initializer_list<std::string_view> paths) {
    api::KestrineLockFileReleaseArgs args{};
    args.paths = texts(paths);
    return run_call(lock_file::release(online(), args, &LockEvents::callback, &events));
  }

  vellumo::common::ManualClock reconnect_clock_;
  std::size_t reconnect_waits_ = 0;
  FakeKestrineRemote remote_;
  TempFolder temp_;
  stdfs::path repository_ = temp_.path() / "work";
};

TEST_F(LockCommands, AcquireStatusQueryAndReleaseWorkOnTheRemotesLocks) {
  create(true);
  const std::string a = in_tree("a.txt");
  const std::string b = in_tree("dir/b.txt");
  const std::string c = in_tree("c.txt");
  const std::string branch = main_branch_hex();
  {
    LockEvents events;
    ASSERT_EQ(acquire(events, {a, b, a}), 0) << events.error;
    EXPECT_EQ(events.lock_lines(),
              (std::vector<std::string>{"lockFileAcquireBegin 2 1", "lockFileAcquire a.txt", "lockFileAcquire dir/b.txt"}));
    // The request: one resource per distinct path, on the current branch,
    // keyed by the digest of the path's repository text.
    ASSERT_EQ(remote_.calls("Lock"), 1u);
    quorvil::lock::LockRequest sent;
    for (const auto& received : remote_.received()) {
      if (received.method == "Lock") {
        ASSERT_TRUE(sent.ParseFromString(received.request));
      }
    }
    ASSERT_EQ(sent.resources_size(), 2);
    EXPECT_EQ(base::fmt_hex(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(sent.resources(0).branch().data()), 16)),
              branch);
    const transport::ResourceInfo expected = api::call::lock_resource(base::AddressContext{}, "a.txt");
    EXPECT_EQ(sent.resources(0).hash(), std::string(expected.hash.begin(), expected.hash.end()));
    EXPECT_EQ(sent.resources(1).description(), "dir/b.txt");
  }
  {
    LockEvents events;
    ASSERT_EQ(status(events, {a, c}), 0) << events.error;
    // The fake's time is 1 s 999,999,999 ns: reported as the server's seconds.
    EXPECT_EQ(events.lock_lines(), (std::vector<std::string>{"lockFileStatusBegin 1", "lockFileStatus a.txt user-1 1"}));
  }
  {
    LockEvents events;
    ASSERT_EQ(query(events, "main", "user-1", ""), 0) << events.error;
    EXPECT_EQ(events.lock_lines(),
              (std::vector<std::string>{"lockFileQueryBegin 2", "lockFileQuery " + branch + " a.txt user-1 1",
                                        "lockFileQuery " + branch + " dir/b.txt user-1 1"}));
  }
  {
    LockEvents events;
    ASSERT_EQ(query(events, "", "someone-else", ""), 0) << events.error;
    EXPECT_EQ(events.lock_lines(), (std::vector<std::string>{"lockFileQueryBegin 0"}));
  }
  {
    LockEvents events;
    ASSERT_EQ(release(events, {a, c}), 0) << events.error;
    EXPECT_EQ(events.lock_lines(), (std::vector<std::string>{"lockFileReleaseBegin 1 1", "lockFileRelease a.txt"}));
  }
  {
    LockEvents events;
    ASSERT_EQ(status(events, {a, b}), 0) << events.error;
    EXPECT_EQ(events.lock_lines(),
              (std::vector<std::string>{"lockFileStatusBegin 1", "lockFileStatus dir/b.txt user-1 1"}));
  }
}

TEST_F(LockCommands, IgnoredPathsSaturateAt255) {
  create(true);
  const std::string a = in_tree("a.txt");
  api::KestrineLockFileAcquireArgs args{};
  std::vector<base::KestrineString> many;
  for (int i = 0; i < 300; ++i) many.push_back(text(a));
  args.paths = base::KestrineArray<base::KestrineString>::from_vec(std::move(many));
  LockEvents events;
  ASSERT_EQ(run_call(lock_file::acquire(online(), args, &LockEvents::callback, &events)), 0) << events.error;
  EXPECT_EQ(events.lock_lines(), (std::vector<std::string>{"lockFileAcquireBegin 1 255", "lockFileAcquire a.txt"}));

  for (auto [count, expected] : std::vector<std::pair<std::size_t, int>>{
           {0, 0}, {1, 1}, {254, 254}, {255, 255}, {256, 255}, {100'000, 255}}) {
    EXPECT_EQ(api::call::saturated_count(count), expected) << count;
  }
}

// What every command does when it cannot be served: it fails before any lock
// event, and the server hears nothing of a refused path.
TEST_F(LockCommands, RefusalsEmitNoLockEvent) {
  struct Case {
    const char* name;
    bool with_remote;
    bool stop_remote;
    bool outside_path;
    std::string_view error_part;
    // A remote on a port where nothing listens (never reached).
    bool nothing_listening = false;
  };
  const std::vector<Case> cases = {
      {"no remote", false, false, false, "No remote configured"},
      {"path outside the tree", true, false, true, "invalid path"},
      {"remote down", true, true, false, "Disconnected"},
      {"nothing listening", true, false, false, "Disconnected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    repository_ = temp.path() / "work";
    create(c.with_remote, c.nothing_listening ? "grpc://127.0.0.1:1" : "");
    if (c.stop_remote) {
      // A live connection first, whose channel then breaks.
      LockEvents served;
      ASSERT_EQ(status(served, {in_tree("a.txt")}), 0) << served.error;
      remote_.stop();
    }
    const std::string path = c.outside_path ? (temp.path() / "elsewhere.txt").string() : in_tree("a.txt");
    const std::size_t calls_before = remote_.received().size();
    const std::size_t waits_before = reconnect_waits_;
    using Run = std::function<OperationStatus(LockEvents&)>;
    const std::vector<Run> commands = {
        [&](LockEvents& e) { return acquire(e, {path}); },
        [&](LockEvents& e) { return status(e, {path}); },
        [&](LockEvents& e) { return query(e, "", "", c.outside_path ? std::string_view(path) : ""); },
        [&](LockEvents& e) { return release(e, {path}); },
    };
    for (std::size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(i);
      LockEvents events;
      EXPECT_NE(with_reconnect_waits_driven([&] { return commands[i](events); }), 0);
      EXPECT_EQ(events.lock_lines(), std::vector<std::string>{});
      EXPECT_NE(events.error.find(c.error_part), std::string::npos) << events.error;
    }
    if (c.outside_path) {
      std::size_t lock_calls = 0;
      const auto received = remote_.received();
      for (std::size_t i = calls_before; i < received.size(); ++i) {
        lock_calls += received[i].method.find("Lock") != std::string::npos || received[i].method == "Status" ||
                      received[i].method == "Unlock" || received[i].method == "Query";
      }
      EXPECT_EQ(lock_calls, 0u);
    }
    // The first command finds the channel of the earlier case broken and
    // reconnects: eleven tries, ten back-off waits, then the channel is given
    // up and the other commands fail without trying again.
    EXPECT_EQ(reconnect_waits_ - waits_before, c.stop_remote ? 10u : 0u);
    if (c.stop_remote) remote_.restart();
  }
}

}  // namespace
}  // namespace kestrine
