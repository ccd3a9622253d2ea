// What a working file carries besides its content, end to end over a
// repository made by `create_local_repository`: the execute bit is committed
// and restored (a change of the bit alone included), and names a revision
// cannot keep are left out of a commit with a warning while everything else
// is committed and restored.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision {
namespace {

namespace stdfs = std::filesystem;
using revision::testing::ok;
using revision::testing::P;
using storage::testing::read_bytes;

bool executable(const stdfs::path& path) {
  return (stdfs::status(path).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
}

void set_executable(const stdfs::path& path, bool on) {
  stdfs::permissions(path, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     on ? stdfs::perm_options::add : stdfs::perm_options::remove);
}

// The warning records a call's caller receives as events.
struct LogEvents {
  std::mutex mutex;
  std::vector<std::string> warnings;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<LogEvents*>(user_data);
    if (auto* log = api::event_payload<api::KestrineLogEventData>(*event)) {
      if (log->level != base::LogLevel::Warn) return;
      std::lock_guard lock(self->mutex);
      self->warnings.emplace_back(log->message.view());
    }
  }
};

struct WorkingCopy : revision::testing::LocalWorkingCopy {
  // Stages the whole tree over the anchored states and commits it.
  std::expected<base::Hash, error_set::LibraryErrorKind> stage_and_commit() {
    stage();
    commit::CommitRequest request;
    request.message = "working files";
    return run_coro(commit::commit(context, request));
  }

  // The same inside a call whose events go to `events`.
  std::expected<base::Hash, error_set::LibraryErrorKind> stage_and_commit_in_call(LogEvents& events) {
    boost::asio::io_context io;
    std::expected<base::Hash, error_set::LibraryErrorKind> committed;
    {
      auto relay = api::EventRelay::create(&LogEvents::callback, &events, io.get_executor());
      auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
      base::TaskContextScope scope(call);
      committed = stage_and_commit();
      relay->close();
    }
    io.run();
    return committed;
  }

  // Realizes the way from the revision `from` to the revision `to`, verified
  // against the working copy first unless `forced` (as a forced restore is).
  void realize(const base::Hash& from, const base::Hash& to, bool forced = false) {
    auto from_state = state_at(from);
    auto to_state = state_at(to);
    auto diff = ok(run_coro(diff::diff_sides_sorted(side(from_state), side(to_state), P(""), nullptr, 0)));
    auto changes = std::make_shared<const std::vector<stream::NodeChange>>(std::move(diff));
    auto provider = fs::FilesystemProvider::make_os(work);
    if (!forced) {
      realize::VerifyRequest verify;
      verify.changes = changes;
      verify.context = context;
      verify.provider = provider;
      verify.current = from_state;
      changes = std::make_shared<const std::vector<stream::NodeChange>>(ok(run_coro(realize::verify_changes(verify))));
    }
    realize::RealizeSettings settings;
    settings.context = context;
    settings.provider = provider;
    ok(run_coro(realize::realize_changes(settings, std::move(changes))));
  }

  std::uint16_t mode_at(const base::Hash& revision, std::string_view path) {
    return node_at(state_at(revision), path).mode;
  }
};

// The bit is committed with the file, a change of the bit alone is a commit
// of its own, and restoring either revision puts each file's bit back: a
// small file written whole, a large one patched in place, a file the restore
// does not otherwise touch.
TEST(WorkingFiles, TheExecuteBitIsCommittedAndRestored) {
  WorkingCopy wc;
  std::string large(3 << 20, 'L');
  wc.write("tool.sh", "#!/bin/sh\necho tool\n");
  wc.write("large.bin", large);
  wc.write("plain.txt", "plain");
  set_executable(wc.work / "tool.sh", true);
  set_executable(wc.work / "large.bin", true);
  const base::Hash a = ok(wc.stage_and_commit());
  EXPECT_EQ(wc.mode_at(a, "tool.sh"), 1);
  EXPECT_EQ(wc.mode_at(a, "large.bin"), 1);
  EXPECT_EQ(wc.mode_at(a, "plain.txt"), 0);

  // The bit alone.
  set_executable(wc.work / "tool.sh", false);
  auto only_bit = wc.stage_and_commit();
  ASSERT_TRUE(only_bit) << only_bit.error().debug();
  const base::Hash b = *only_bit;
  EXPECT_NE(b, a);
  EXPECT_EQ(wc.mode_at(b, "tool.sh"), 0);
  auto again = wc.stage_and_commit();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().holds<error_set::NothingStaged>()) << again.error().debug();

  // The bit and the content of the large file, the bit of the plain one.
  large[(3 << 20) / 2] = 'x';
  wc.write("large.bin", large);
  set_executable(wc.work / "large.bin", false);
  set_executable(wc.work / "plain.txt", true);
  const base::Hash c = ok(wc.stage_and_commit());
  EXPECT_EQ(wc.mode_at(c, "large.bin"), 0);
  EXPECT_EQ(wc.mode_at(c, "plain.txt"), 1);

  struct Expected {
    const char* path;
    bool at_a;
    bool at_c;
  };
  const Expected files[] = {{"tool.sh", true, false}, {"large.bin", true, false}, {"plain.txt", false, true}};
  wc.realize(c, a, /*forced=*/true);
  for (const Expected& e : files) EXPECT_EQ(executable(wc.work / e.path), e.at_a) << e.path << " at A";
  EXPECT_EQ(read_bytes(wc.work / "large.bin"), std::string(3 << 20, 'L'));
  wc.realize(a, c, /*forced=*/true);
  for (const Expected& e : files) EXPECT_EQ(executable(wc.work / e.path), e.at_c) << e.path << " at C";
  EXPECT_EQ(read_bytes(wc.work / "large.bin"), large);
}

// One odd file never stops a commit: the names a revision cannot keep are
// left out, each named in a warning event of the call, the rest is committed,
// and a restore with the odd files still on disk goes through and leaves them.
TEST(WorkingFiles, OddNamesAreLeftOutAndTheRestIsCommittedAndRestored) {
  WorkingCopy wc;
  wc.write("good.txt", "good");
  wc.write("Case.txt", "upper");
  wc.write("case.txt", "lower");
  wc.write("d/bad\xff.blend", "not text");
  wc.write("d/back\\slash.txt", "backslash");
  wc.write("d/bell\x07.txt", "control");
  wc.write("d/fine.txt", "fine");
  LogEvents events;
  auto first = wc.stage_and_commit_in_call(events);
  ASSERT_TRUE(first) << first.error().debug();
  const base::Hash a = *first;
  auto state_a = wc.state_at(a);
  for (const char* path : {"good.txt", "Case.txt", "d/fine.txt"}) {
    EXPECT_TRUE(run_coro(state::lookup_node(*state_a, 0, P(path)))) << path;
  }
  EXPECT_EQ(ok(run_coro(state::node_name_by_id(*state_a, ok(run_coro(state::lookup_node(*state_a, 0, P("case.txt"))))))),
            "Case.txt");
  for (const char* path : {"d/back\\slash.txt", "d/bell\x07.txt"}) {
    EXPECT_FALSE(run_coro(state::lookup_node(*state_a, 0, P(path)))) << path;
  }
  std::vector<std::string> warnings = events.warnings;
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "case.txt is left out: its name differs only in letter case from Case.txt",
                          "d/back\\x5cslash.txt is left out: its name holds a backslash",
                          "d/bad\\xff.blend is left out: its name is not UTF-8 text",
                          "d/bell\\x07.txt is left out: its name holds a control character",
                      }));

  wc.write("good.txt", "better");
  stdfs::remove(wc.work / "d/fine.txt");
  const base::Hash b = ok(wc.stage_and_commit());
  wc.realize(b, a);
  EXPECT_EQ(read_bytes(wc.work / "good.txt"), "good");
  EXPECT_EQ(read_bytes(wc.work / "d/fine.txt"), "fine");
  EXPECT_EQ(read_bytes(wc.work / "case.txt"), "lower");
  EXPECT_EQ(read_bytes(wc.work / "d/bad\xff.blend"), "not text");
  EXPECT_EQ(read_bytes(wc.work / "d/back\\slash.txt"), "backslash");
}

}  // namespace
}  // namespace kestrine::revision
