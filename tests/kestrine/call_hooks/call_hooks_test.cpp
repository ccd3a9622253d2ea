/*
 * Checks that once the hooks are installed, code in the filter and path layers reaches the call it
 * runs under without being handed it. A TaskContextScope makes the call's context current: an
 * exclusion then arrives at the call's event callback, and a relative path resolves against the
 * call's folder. After the scope ends, both fall back to behaviour without a call.
 */
#include "kestrine/call_hooks/call_hooks.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::call_hooks {
namespace {

struct Seen {
  std::vector<std::pair<int, std::string>> excludes;
  std::promise<void> ended;
};

void on_event(const api::KestrineEvent* event, void* user_data) {
  auto* seen = static_cast<Seen*>(user_data);
  if (auto* e = api::event_payload<api::KestrineFilterExcludeEventData>(*event)) {
    seen->excludes.emplace_back(e->reason, std::string(e->path.view()));
  }
  // A promise takes one value, so a second end event would make set_value throw.
  if (api::event_payload<api::KestrineEndEventData>(*event)) seen->ended.set_value();
}

TEST(CallHooks, EventsAndWorkingDirectoryReachTheRunningCall) {
  install_call_hooks();
  Seen seen;
  api::KestrineGlobalArgs globals{};
  globals.working_directory = base::KestrineString::make("/calls/dir");
  auto context = api::ExecutionContext::for_call(globals, on_event, &seen);
  {
    base::TaskContextScope scope(context);
    EXPECT_TRUE(filter::report_filter_exclusion(paths::path_from_str("Build/a.o"),
                                                filter::FilterDecision::ExcludedByView));
    auto resolved = paths::resolve_user_path("sub/x");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, std::filesystem::path("/calls/dir/sub/x"));
  }
  // Closing the relay leads to the end event. Waiting for it before excludes is read, and before
  // seen goes out of scope, matters because the callback writes through a raw pointer to seen.
  context->relay()->close();
  seen.ended.get_future().wait();
  api::release_value(globals);
  EXPECT_EQ(seen.excludes, (std::vector<std::pair<int, std::string>>{{1, "Build/a.o"}}));
  // Outside a call nothing is sent and the process's folder is used.
  EXPECT_TRUE(filter::report_filter_exclusion(paths::path_from_str("x"), filter::FilterDecision::ExcludedByIgnore));
  EXPECT_EQ(*paths::resolve_user_path("y"), std::filesystem::current_path() / "y");
}

}  // namespace
}  // namespace kestrine::call_hooks
