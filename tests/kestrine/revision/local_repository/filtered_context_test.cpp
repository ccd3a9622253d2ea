// Copies of a local repository's context under another filter: the
// unfiltered context a merge diffs under, and a copy sharing the working
// copy's own filter; the helpers that fold joined task results; and the
// spawner that starts tasks inside the running call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::repository {
namespace {

using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::run;

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

// Judged as a walk judges it: folder by folder down to the path.
bool excluded(RepositoryContext& context, std::string_view path, bool is_dir = false) {
  filter::FilterVerdict verdict{};
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    const bool last = slash == std::string_view::npos;
    const std::string_view prefix = last ? path : path.substr(0, slash);
    auto matched = context.match_path_rules(verdict, P(prefix), last ? is_dir : true,
                                            filter::kConsultIgnore | filter::kConsultView);
    if (matched.excluded()) return true;
    if (last) return false;
    verdict = matched.verdict;
    at = slash + 1;
  }
}

// A working copy whose ignore file holds "build/" and whose view leaves
// "art/" out.
struct FilteredWorkingCopy {
  TempFolder folder;
  std::shared_ptr<RepositoryContext> context;

  FilteredWorkingCopy() {
    const std::filesystem::path root = folder.path() / "w";
    write_bytes(root / ".kestrineignore", "build/\n");
    local_repository::CreateLocalRepository request;
    request.path = root;
    request.id = base::new_time_ordered_id();
    request.default_branch = keys::name_hash_id("main");
    request.write_token = run(lock_write_token(acquire_write_token(root))).value();
    request.in_memory = true;
    auto created = run(local_repository::create_local_repository(request));
    if (!created) throw std::runtime_error(created.error().debug());
    // The view file is read when a context is made.
    write_bytes(root / ".kestrine" / "view", "art/\n");
    auto reopened = run((*created)->repository()->context((*created)->id()));
    if (!reopened) throw std::runtime_error(reopened.error().debug());
    context = *reopened;
  }
};

TEST(UnfilteredContext, ExcludesNothingAndLeavesTheInputAlone) {
  FilteredWorkingCopy wc;
  ASSERT_TRUE(excluded(*wc.context, "build/a.bin"));
  ASSERT_TRUE(excluded(*wc.context, "art", true));
  ASSERT_TRUE(excluded(*wc.context, ".kestrine/config.toml"));
  ASSERT_TRUE(excluded(*wc.context, "notes.txt~theirs"));

  auto unfiltered = unfiltered_context(wc.context);
  for (std::string_view path : {"build/a.bin", ".kestrine/config.toml", "notes.txt~theirs", "a.~kestrinetemp"}) {
    EXPECT_FALSE(excluded(*unfiltered, path)) << path;
  }
  EXPECT_FALSE(excluded(*unfiltered, "art", true));
  EXPECT_EQ(unfiltered->filter_matches(P("build/a.bin")), filter::FilterVerdict{});
  ASSERT_TRUE(unfiltered->working_copy_filter());
  EXPECT_TRUE(unfiltered->working_copy_filter()->is_empty(filter::kConsultIgnore | filter::kConsultView));
  // The input still judges as before.
  EXPECT_TRUE(excluded(*wc.context, "build/a.bin"));
  EXPECT_TRUE(excluded(*wc.context, "art", true));

  // Everything else is the input's.
  EXPECT_EQ(unfiltered->id(), wc.context->id());
  EXPECT_EQ(unfiltered->instance_id(), wc.context->instance_id());
  EXPECT_EQ(unfiltered->has_write_access(), wc.context->has_write_access());
  EXPECT_EQ(unfiltered->immutable_store(), wc.context->immutable_store());
  EXPECT_EQ(unfiltered->mutable_store(), wc.context->mutable_store());
  EXPECT_EQ(unfiltered->working_tree_folder(), wc.context->working_tree_folder());
  EXPECT_EQ(unfiltered->dot_kestrine_folder(), wc.context->dot_kestrine_folder());
  EXPECT_EQ(unfiltered->partition(), wc.context->partition());

  // Two copies have filters of their own.
  auto other = unfiltered_context(wc.context);
  EXPECT_NE(other->filter_share().filter, unfiltered->filter_share().filter);
  EXPECT_NE(other->filter_share().lock, unfiltered->filter_share().lock);
}

TEST(UnfilteredContext, ACopySharingTheOwnFilterJudgesAsTheInput) {
  FilteredWorkingCopy wc;
  const FilterShare own = wc.context->filter_share();
  ASSERT_TRUE(own.filter);
  // A copy of an unfiltered copy, given the working copy's own filter back.
  auto copy = RepositoryContext::with_filter(unfiltered_context(wc.context), own);
  EXPECT_EQ(copy->filter_share().filter, own.filter);
  EXPECT_EQ(copy->filter_share().lock, own.lock);
  EXPECT_TRUE(excluded(*copy, "build/a.bin"));
  EXPECT_TRUE(excluded(*copy, "art", true));
  EXPECT_FALSE(excluded(*copy, "notes.txt"));
  // File times recorded through a copy wait with the original's.
  copy->queue_file_mtime_record("notes.txt", 7);
  EXPECT_EQ(wc.context->file_time_queue().size(), 1u);
}

LibraryErrorKind error_named(std::string_view message) {
  return LibraryErrorKind(error_set::traced_error(message));
}

// The open makes a context to find the instance and then the final one: the
// final one takes the first one's filter rather than reading the ignore and
// view files again, and judges as it does; a context given no filter reads them.
TEST(SharedFilterContext, TakesTheFilterAndItsLockInsteadOfReadingTheFiles) {
  FilteredWorkingCopy wc;
  auto first = std::dynamic_pointer_cast<local_repository::LocalRepositoryContext>(wc.context);
  ASSERT_NE(first, nullptr);
  const std::filesystem::path root = wc.folder.path() / "w";
  // Files changed after the first context was made are not seen by a context sharing its filter.
  write_bytes(root / ".kestrineignore", "docs/\n");
  local_repository::LocalRepositoryParts parts;
  parts.root = root;
  parts.dot = root / ".kestrine";
  parts.id = first->id();
  parts.stores = first->stores();
  auto shared = local_repository::new_repository_context(parts, first->filter_share());
  EXPECT_EQ(shared->filter_share().filter, first->filter_share().filter);
  EXPECT_EQ(shared->filter_share().lock, first->filter_share().lock);
  auto reread = local_repository::new_repository_context(parts, FilterShare{});
  struct Row {
    const char* path;
    bool is_dir;
    bool shared_excluded, reread_excluded;
  };
  for (const Row& row : {Row{"build/out.o", false, true, false}, Row{"docs/a.txt", false, false, true},
                         Row{"art/model.blend", false, true, true}, Row{"src/main.cpp", false, false, false}}) {
    EXPECT_EQ(excluded(*shared, row.path, row.is_dir), row.shared_excluded) << row.path;
    EXPECT_EQ(excluded(*first, row.path, row.is_dir), row.shared_excluded) << row.path;
    EXPECT_EQ(excluded(*reread, row.path, row.is_dir), row.reread_excluded) << row.path;
  }
  EXPECT_NE(reread->filter_share().filter, first->filter_share().filter);
}

TEST(TaskResults, TheFirstFailureIsKept) {
  std::optional<LibraryErrorKind> first;
  collect_task_result<int>(RepositoryResult<int>(1), first);
  EXPECT_FALSE(first);
  collect_task_result<int>(RepositoryResult<int>(std::unexpected(error_named("A"))), first);
  collect_task_result<int>(RepositoryResult<int>(std::unexpected(error_named("B"))), first);
  ASSERT_TRUE(first);
  EXPECT_NE(first->debug().find("\"A\""), std::string::npos) << first->debug();

  std::optional<LibraryErrorKind> abnormal;
  collect_task_result<int>(std::nullopt, abnormal);
  collect_task_result<int>(RepositoryResult<int>(std::unexpected(error_named("B"))), abnormal);
  ASSERT_TRUE(abnormal);
  EXPECT_TRUE(abnormal->is_internal());
  EXPECT_EQ(abnormal->display(), "task failure");
}

TEST(TaskResults, AGraftTaskThatEndedAbnormallyIsNamed) {
  EXPECT_EQ(graft_task_error<std::uint32_t>(RepositoryResult<std::uint32_t>(3u)).value(), 3u);
  auto own = graft_task_error<std::uint32_t>(RepositoryResult<std::uint32_t>(std::unexpected(error_named("own"))));
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().debug().find("own"), std::string::npos);
  auto abnormal = graft_task_error<std::uint32_t>(std::nullopt);
  ASSERT_FALSE(abnormal);
  EXPECT_TRUE(abnormal.error().is_internal());
  EXPECT_NE(abnormal.error().debug().find("Graft task failed"), std::string::npos) << abnormal.error().debug();
}

// What a task sees of the running call, and of the spawner it would get.
struct Seen {
  std::promise<std::shared_ptr<api::ExecutionContext>> call;
  std::promise<bool> has_spawner;
};
boost::asio::awaitable<void> look_around(Seen* seen) {
  seen->call.set_value(api::ExecutionContext::try_current());
  seen->has_spawner.set_value(current_context_spawner() != nullptr);
  co_return;
}

TEST(ContextSpawner, TasksStartInsideTheCallThatGaveTheSpawner) {
  EXPECT_EQ(current_context_spawner(), nullptr);
  auto relay = api::EventRelay::create(nullptr, nullptr);
  auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
  std::shared_ptr<ContextSpawner> spawner;
  {
    base::TaskContextScope scope(call);
    spawner = current_context_spawner();
  }
  ASSERT_NE(spawner, nullptr);
  EXPECT_EQ(spawner->context(), call);

  // Spawned from outside the call, the task still runs inside it.
  Seen inside;
  auto call_seen = inside.call.get_future();
  auto spawner_seen = inside.has_spawner.get_future();
  spawner->spawn(look_around(&inside));
  ASSERT_EQ(call_seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call_seen.get(), call);
  EXPECT_TRUE(spawner_seen.get());

  // A task started without a call has no spawner.
  Seen outside;
  auto none_seen = outside.call.get_future();
  auto no_spawner = outside.has_spawner.get_future();
  spawn_in_current_context(look_around(&outside));
  ASSERT_EQ(none_seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(none_seen.get(), nullptr);
  EXPECT_FALSE(no_spawner.get());
  relay->close();
}

}  // namespace
}  // namespace kestrine::revision::repository
