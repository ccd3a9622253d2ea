// Bringing a working copy to another revision through the dependency set of
// its root files, on a real repository: the changes between the states (or
// from the working directory), narrowed, verified and written.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/error_set.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/dependency/resolve.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::dependency {
namespace {

using revision::testing::ok;

// These reach realize_target through the task context of the call, not through the request.
struct CallSettings {
  bool force = false;
  bool dry_run = false;
};

// A working copy that has just committed its second revision, so the files on disk match `second`
// when a test starts.
struct TwoRevisions : revision::testing::LocalWorkingCopy {
  base::Hash first;
  base::Hash second;

  // r1: a.txt, d/b.txt; r2: a.txt edited, d/b.txt deleted, c.txt added.
  TwoRevisions() {
    write("a.txt", "alpha");
    write("d/b.txt", "beta");
    first = stage_and_commit();
    write("a.txt", "alpha, edited");
    std::filesystem::remove(work / "d" / "b.txt");
    write("c.txt", "gamma");
    second = stage_and_commit();
  }

  base::Hash stage_and_commit() {
    stage();
    commit::CommitRequest request;
    request.message = "revision";
    return ok(run_coro(commit::commit(context, request)));
  }

  // Fills in what the test left open: source `second` and target `first`. An empty request
  // therefore means going back one revision.
  DependencyResult<void> realize(RealizeTargetRequest request, CallSettings settings = {}) {
    request.context = context;
    request.provider = fs::FilesystemProvider::make_os(work);
    if (!request.source) request.source = state_at(second);
    if (!request.target) request.target = state_at(first);
    api::KestrineGlobalArgs globals{};
    globals.force = settings.force;
    globals.dry_run = settings.dry_run;
    // The scope is a local, so the call context stays installed until run_coro below has finished.
    base::TaskContextScope scope(api::make_call_context(globals, nullptr, "", false));
    return run_coro(realize_target(std::move(request)));
  }
};

TEST(RealizeTarget, BackToTheFirstRevisionRestoresItsBytes) {
  TwoRevisions wc;
  // Going back covers each kind of change: a.txt was edited and gets its old bytes, d/b.txt was
  // deleted and is written again, c.txt was added and is removed.
  ASSERT_TRUE(wc.realize({}));
  EXPECT_EQ(wc.read_file("a.txt"), "alpha");
  EXPECT_EQ(wc.read_file("d/b.txt"), "beta");
  EXPECT_FALSE(wc.exists("c.txt"));
}

TEST(RealizeTarget, RootFilesNarrowTheChangesToTheirDependencySet) {
  TwoRevisions wc;
  RealizeTargetRequest request;
  request.dependencies.root_files = {"a.txt"};
  ASSERT_TRUE(wc.realize(std::move(request)));
  EXPECT_EQ(wc.read_file("a.txt"), "alpha");
  EXPECT_FALSE(wc.exists("d/b.txt")) << "outside the dependency set";
  EXPECT_EQ(wc.read_file("c.txt"), "gamma");

  RealizeTargetRequest missing;
  // A root file that can't be found fails the whole call; it is not skipped.
  missing.dependencies.root_files = {"nowhere.txt"};
  auto refused = wc.realize(std::move(missing));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("Failed to resolve dependency set"), std::string::npos)
      << refused.error().debug();
}

TEST(RealizeTarget, ALocalEditStandsInTheWayUnlessForced) {
  TwoRevisions wc;
  wc.write("a.txt", "alpha, edited again here");
  auto refused = wc.realize({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::LocalModifications>()) << refused.error().debug();
  EXPECT_EQ(wc.read_file("a.txt"), "alpha, edited again here");
  // d/b.txt has no conflict of its own, yet it was not restored: the local edit is found before
  // the first file is written, so a refusal leaves no half-realized tree.
  EXPECT_FALSE(wc.exists("d/b.txt"));

  // Runs on the same working copy the refusal left behind, so the edit is still there to be
  // overwritten.
  ASSERT_TRUE(wc.realize({}, CallSettings{.force = true}));
  EXPECT_EQ(wc.read_file("a.txt"), "alpha");
  EXPECT_EQ(wc.read_file("d/b.txt"), "beta");
}

TEST(RealizeTarget, FromTheWorkingDirectoryLocalEditsAreUndone) {
  TwoRevisions wc;
  wc.write("a.txt", "a local edit");
  RealizeTargetRequest request;
  // The target is the revision already committed last, so comparing the two states would find no
  // change. The edit shows up because the starting point is the directory itself.
  request.from_file_system = true;
  request.target = wc.state_at(wc.second);
  ASSERT_TRUE(wc.realize(std::move(request)));
  EXPECT_EQ(wc.read_file("a.txt"), "alpha, edited");
  EXPECT_EQ(wc.read_file("c.txt"), "gamma");
}

TEST(RealizeTarget, ADryRunWritesNothing) {
  TwoRevisions wc;
  // The call succeeds, but the three files stay as the second revision has them.
  ASSERT_TRUE(wc.realize({}, CallSettings{.dry_run = true}));
  EXPECT_EQ(wc.read_file("a.txt"), "alpha, edited");
  EXPECT_FALSE(wc.exists("d/b.txt"));
  EXPECT_EQ(wc.read_file("c.txt"), "gamma");
}

}  // namespace
}  // namespace kestrine::revision::dependency
