// Restoring a working copy to one revision and then to another, with the
// files realize writes staged over the head, on a real repository: the staged
// state must tell a later diff (and commit) everything realize put in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/realize/realize.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::realize {
namespace {

using revision::testing::ok;
using revision::testing::P;
using Files = std::map<std::string, std::string>;

struct RestoreCopy : revision::testing::LocalWorkingCopy {
  base::Hash commit_files(const Files& files) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
      if (entry.path().filename() != local_repository::DOT_DIRECTORY) std::filesystem::remove_all(entry.path(), ec);
    }
    for (const auto& [path, content] : files) write(path, content);
    stage();
    commit::CommitRequest request;
    request.message = "revision";
    return ok(run_coro(commit::commit(context, request)));
  }

  std::vector<stream::NodeChange> changes(const state::RevisionStateHandle& from,
                                          const state::RevisionStateHandle& to) {
    return ok(run_coro(diff::diff_sides_sorted(side(from), side(to), P(""), nullptr, 0)));
  }

  // Writes `target`'s files over what the working copy holds (the staged
  // state when there is one) and stages them over the head, which stays.
  void restore(const base::Hash& target) {
    base::TaskContextScope scope(api::make_call_context(api::KestrineGlobalArgs{}, nullptr, "", false));
    auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
    const base::Hash head = anchored.current->state_address();
    state::RevisionStateHandle from = anchored.staged ? anchored.staged : anchored.current;
    state::RevisionStateHandle staged = anchored.staged ? anchored.staged : state_at(head);
    auto provider = fs::FilesystemProvider::make_os(work);
    auto list = std::make_shared<const std::vector<stream::NodeChange>>(changes(from, state_at(target)));
    VerifyRequest verify;
    verify.changes = list;
    verify.context = context;
    verify.provider = provider;
    verify.current = from;
    auto kept = ok(run_coro(verify_changes(verify)));
    RealizeSettings settings;
    settings.context = context;
    settings.provider = provider;
    settings.staged = staged;
    ok(run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(kept)))));
    if (target == head) {
      ok(run_coro(anchor::clear_staged_anchor(*context)));
    } else {
      anchor_staged(staged);
    }
  }

  Files working_files() {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
      const std::string path = std::filesystem::relative(entry.path(), work).generic_string();
      if (path.starts_with(local_repository::DOT_DIRECTORY)) continue;
      if (entry.is_regular_file()) files[path] = read_file(path);
    }
    return files;
  }
};

struct Case {
  std::string name;
  Files first;
  Files second;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StagedRestore : public ::testing::TestWithParam<Case> {};

// Restore the first revision over the head (the second), then the head again:
// the working copy ends as the head with nothing staged, and in between the
// staged state differs from the head by every file the restore changed.
TEST_P(StagedRestore, ARestoreOverARestoreReachesItsTarget) {
  const Case& c = GetParam();
  RestoreCopy wc;
  const base::Hash first = wc.commit_files(c.first);
  const base::Hash second = wc.commit_files(c.second);
  ASSERT_EQ(wc.working_files(), c.second);

  wc.restore(first);
  EXPECT_EQ(wc.working_files(), c.first);
  const auto staged = wc.staged_anchor();
  ASSERT_TRUE(staged);
  // What the staged state holds apart from the head is what a later restore
  // or commit starts from: every path whose content the restore changed.
  std::vector<std::string> differing;
  for (const stream::NodeChange& change : wc.changes(wc.state_at(second), wc.state_at(*staged))) {
    if (change.from.flags & node::flags::File || change.to.flags & node::flags::File) {
      differing.emplace_back(change_path(change).text());
    }
  }
  std::vector<std::string> expected;
  for (const auto& [path, content] : c.first) {
    auto there = c.second.find(path);
    if (there == c.second.end() || there->second != content) expected.push_back(path);
  }
  for (const auto& [path, content] : c.second) {
    if (!c.first.contains(path)) expected.push_back(path);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(differing.begin(), differing.end());
  EXPECT_EQ(differing, expected);

  wc.restore(second);
  EXPECT_EQ(wc.working_files(), c.second);
  EXPECT_FALSE(wc.staged_anchor());
}

// A commit of what the restore staged, with no scan of the working files
// between, records the restored tree: every file and every folder holding
// one has the restored revision's address.
TEST_P(StagedRestore, ACommitOfTheRestoreRecordsTheRestoredTree) {
  const Case& c = GetParam();
  RestoreCopy wc;
  const base::Hash first = wc.commit_files(c.first);
  wc.commit_files(c.second);
  wc.restore(first);
  commit::CommitRequest request;
  request.message = "restored";
  const base::Hash restored = ok(run_coro(commit::commit(wc.context, request)));
  auto want = wc.state_at(first);
  auto got = wc.state_at(restored);
  for (const auto& [path, content] : c.first) {
    for (std::string at = path; !at.empty(); at = std::string(paths::parent_text_or_empty(at))) {
      EXPECT_EQ(wc.node_at(got, at).address, wc.node_at(want, at).address) << at;
    }
  }
  EXPECT_TRUE(wc.changes(want, got).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, StagedRestore,
    ::testing::Values(
        Case{"FileInAFolderEdited", {{"top.txt", "top 1"}, {"d/deep.txt", "deep 1"}},
             {{"top.txt", "top 2"}, {"d/deep.txt", "deep 2"}}},
        Case{"OnlyTheDeepFileEdited", {{"top.txt", "top"}, {"d/e/deep.txt", "deep 1"}, {"d/e/same.txt", "same"}},
             {{"top.txt", "top"}, {"d/e/deep.txt", "deep 2"}, {"d/e/same.txt", "same"}}},
        Case{"FilesAddedAndRemovedInFolders", {{"d/a.txt", "a"}, {"d/gone.txt", "old"}},
             {{"d/a.txt", "a"}, {"d/new.txt", "new"}, {"n/m/fresh.txt", "fresh"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrine::revision::realize
