// The call interface's start-up installs the hooks: run alone in its own
// binary, so that nothing else has installed them first.
#include <gtest/gtest.h>

#include <filesystem>

#include "kestrine/api/execution_context.h"
#include "kestrine/call_hooks/call_hooks.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::call_hooks {
namespace {

TEST(CallInterfaceStart, InstallsTheHooks) {
  api::KestrineGlobalArgs globals{};
  globals.working_directory = base::KestrineString::make("/calls/start");
  auto context = api::ExecutionContext::for_call(globals, nullptr, nullptr);
  const auto inside_call = [&] {
    base::TaskContextScope scope(context);
    return paths::resolve_user_path("x");
  };
  // Before the start-up the call's folder is not known to the path layer.
  ASSERT_TRUE(inside_call());
  EXPECT_NE(*inside_call(), std::filesystem::path("/calls/start/x"));
  start_call_interface();
  start_call_interface();
  EXPECT_EQ(*inside_call(), std::filesystem::path("/calls/start/x"));
  api::release_value(globals);
}

}  // namespace
}  // namespace kestrine::call_hooks
