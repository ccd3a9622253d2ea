/*
 * Runs the startup sweep and checks which setting decides retention, what gets wired, and what
 * becomes of processes recorded by an earlier run. Each start() call goes through
 * sweep_retained_processes with a temporary data folder, and the tests then read the registry it
 * returns, the report sink and the captured log. The log lines matter for their order as well as
 * their text. The last test covers the other end of a run, when all slots are retired at exit.
 */
#include "src/core/vudod_process/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/src/core/vudod_process/registry_test_support.h"

// POSIX leaves it to the program to declare this. It hands the test's own environment to
// posix_spawn.
extern char** environ;

namespace vellumo::core::vudod_process::testing {
namespace {

// Not built on RegistryTest, because here the registry has to come out of the startup code itself.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vudod-startup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // A null `variable` stands for one that is not set. The hook counts its calls and answers
  // `relay_accepts`, so a test can tell a hook that was never asked from one that declined.
  RegistryStartupOutcome start(const char* variable, bool relay_accepts = true) {
    RegistryStartup startup;
    startup.retain_variable = variable;
    startup.data_folder = folder;
    startup.providers.clock = &clock;
    startup.providers.report_sink = sink;
    startup.providers.executor = runtime.executor();
    startup.install_relay_hooks = [this, relay_accepts](const std::shared_ptr<AgentProcessRegistry>&) {
      ++relay_calls;
      return relay_accepts;
    };
    return sweep_retained_processes(std::move(startup));
  }

  common::ManualClock clock;
  common::async::Runtime runtime{2};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::filesystem::path folder;
  int relay_calls = 0;
};

// One test, because the services' handle is set once per process.
TEST_F(StartupTest, TheVariableDecidesRetentionAndTheWiring) {
  {
    LogCapture log;
    // "off" in the variable is final: the relay hook is not even called.
    auto off = start("off");
    EXPECT_FALSE(off.registry->retain_enabled());
    EXPECT_EQ(relay_calls, 0);
    EXPECT_TRUE(log.has("[vudod-process] event=retain_flag value=off source=env relay_installed=false "
                        "server_flag_installed=false reaper=false"))
        << log.text();
    EXPECT_EQ(sink->breadcrumbs.back(), "retain flag off (source=env)");
  }
  {
    LogCapture log;
    // Without the variable retention starts off, but the wiring is in place so that the server's
    // flag can turn it on later.
    auto unset = start(nullptr);
    EXPECT_FALSE(unset.registry->retain_enabled());
    EXPECT_EQ(relay_calls, 1);
    EXPECT_TRUE(log.has("event=retain_flag value=off source=server relay_installed=true server_flag_installed=true "
                        "reaper=true"))
        << log.text();
    // The services' flag reaches the installed registry.
    notify_server_retain_flag(true, kAlice);
    EXPECT_TRUE(unset.registry->retain_enabled());
  }
  {
    LogCapture log;
    // Spaces around the value and its case do not matter, so this counts as on. A relay that
    // declines is logged as not installed, and retention stays on.
    auto yes = start("  YES ", /*relay_accepts=*/false);
    EXPECT_TRUE(yes.registry->retain_enabled());
    EXPECT_TRUE(log.has("event=retain_flag value=on source=env relay_installed=false server_flag_installed=false "
                        "reaper=true"))
        << log.text();
  }
  {
    LogCapture log;
    // An unknown word is treated like no variable at all: the decision goes to the server's flag.
    auto maybe = start("maybe");
    EXPECT_FALSE(maybe.registry->retain_enabled());
    EXPECT_TRUE(log.has("value=off source=server"));
  }
}

TEST_F(StartupTest, ThePreviousRunsLiveProcessIsReportedBeforeTheRetainFlagLine) {
  pid_t child = -1;
  char program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  auto file = open_pid_file(folder);
  // Leaves the file an earlier run would have left. The identity is probed from the live child, so
  // the sweep finds a process that matches its record.
  write_pid_file(*file, {*probe_identity(static_cast<std::uint32_t>(child))});
  LogCapture log;
  auto outcome = start("off");
  EXPECT_EQ(outcome.orphans.orphans, 1u);
  EXPECT_EQ(sink->count("retained_process_orphan_swept"), 1u);
  const std::string text = log.text();
  const auto sweep_at = text.find("event=orphan_sweep recorded=1 orphans=1 killed=0");
  ASSERT_NE(sweep_at, std::string::npos) << text;
  // Both positions come from one copy of the log, so the smaller one was written first.
  EXPECT_LT(sweep_at, text.find("event=retain_flag"));
  EXPECT_FALSE(std::filesystem::exists(file->path()));
  // With WNOHANG, waitpid returns 0 while the child has not yet ended.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);  // without an ender it keeps running
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// With no slots there is nothing to end at exit, and a single slot changes that answer. The fake
// handle exits when terminated, so ending all processes can complete.
TEST_F(StartupTest, EndingAllProcessesAtExitRetiresEverySlot) {
  auto outcome = start("1");
  EXPECT_FALSE(should_end_processes_at_exit(*outcome.registry));
  auto handle = std::make_shared<FakeHandle>(77);
  outcome.registry->insert_slot({"~rp.a", {kAlice, 1}, handle, std::nullopt, nullptr});
  EXPECT_TRUE(should_end_processes_at_exit(*outcome.registry));
  LogCapture log;
  runtime.block_on(end_all_processes(outcome.registry, "app_exit"));
  EXPECT_EQ(outcome.registry->slot_count(), 0u);
  EXPECT_TRUE(log.has("recycle_reason=app_exit"));
}

}  // namespace
}  // namespace vellumo::core::vudod_process::testing
