#include "src/core/plugins/studio/studio_restart.h"
#include "src/core/plugins/studio/studio_switch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/process_identity.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins::studio {
namespace {

namespace fs = std::filesystem;

// A scripted Studio: the probe answers from a list of states, one per call (the last repeats).
struct Script {
  std::vector<bool> running;
  std::size_t probes = 0;
  int launches_failing = 0;
  int launches = 0;
  bool quit_fails = false;
  std::chrono::milliseconds slept{0};
  std::vector<std::optional<fs::path>> launched;

  StudioRestartServices services() {
    StudioRestartServices s;
    s.probe = [this] {
      const bool now = running[std::min(probes, running.size() - 1)];
      ++probes;
      return StudioProbe{now, now ? 4242u : 0u};
    };
    s.executable_of = [](std::uint32_t) { return std::optional<fs::path>("/opt/studio/RobloxStudioBeta.exe"); };
    s.quit = [this](const StudioProbe&) -> std::expected<void, StudioError> {
      if (quit_fails) return std::unexpected(exit_status_error(kQuitLabel, 128));
      return {};
    };
    s.launch = [this](const std::optional<fs::path>& executable) -> std::expected<void, StudioError> {
      launched.push_back(executable);
      if (launches++ < launches_failing) return std::unexpected(StudioError{});
      return {};
    };
    s.sleep = [this](std::chrono::milliseconds pause) { slept += pause; };
    return s;
  }
};

std::string kind_of(const records::RestartStudioOutcome& outcome) {
  return core::records::to_json(outcome)["kind"].get<std::string>();
}

TEST(StudioRestart, OutcomesTable) {
  {
    Script script{{false, false, true}};
    script.launches_failing = 1;  // the second attempt starts it
    EXPECT_EQ(kind_of(run_studio_restart(script.services())), "not_running");
    EXPECT_EQ(script.launches, 2);
  }
  {
    Script script{{true}};
    script.quit_fails = true;
    EXPECT_EQ(kind_of(run_studio_restart(script.services())), "still_running");
  }
  {
    Script script{{true}};  // never goes away
    EXPECT_EQ(kind_of(run_studio_restart(script.services())), "still_running");
    EXPECT_EQ(script.slept, std::chrono::seconds(25));
    EXPECT_TRUE(script.launched.empty());
  }
  {
    Script script{{true, true, false, true}};
    auto outcome = run_studio_restart(script.services());
    EXPECT_EQ(core::records::to_json(outcome), core::records::Json::parse(R"({"kind":"relaunched","reopened_place":false})"));
    ASSERT_EQ(script.launched.size(), 1u);
    EXPECT_EQ(script.launched[0], fs::path("/opt/studio/RobloxStudioBeta.exe"));
  }
  {
    Script script{{false}};
    script.launches_failing = 3;
    EXPECT_EQ(kind_of(restart_roblox_studio(script.services())), "launch_failed");
    EXPECT_EQ(script.launches, 3);
  }
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The restart applies the switch (with its own, uncached probe) before it looks at Studio, and a
// relaunch settles the restart the switch found owed.
TEST(StudioRestart, SwitchAppliedFirstAndOwedRestartSettledByTheRelaunch) {
  struct Case {
    std::vector<bool> running;
    std::string kind;
    bool still_owed;
  };
  const std::vector<Case> cases = {
      {{true, true, false, true}, "relaunched", false},
      {{true}, "still_running", true},
  };
  for (const auto& c : cases) {
    tests::archive::TempFolder temp;
    const fs::path settings = studio_settings_folder(temp.path()) / "1.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"mcp-server":{"enabled":false},"zeta":1})";
    StudioSwitchState state;
    Script script{c.running};
    std::vector<std::string> order;
    auto services = script.services();
    auto scripted_probe = services.probe;
    services.probe = [&, scripted_probe] {
      order.push_back("probe");
      return scripted_probe();
    };
    int switch_probes = 0;
    services.apply_switch = [&] {
      order.push_back("switch");
      (void)set_studio_mcp_switch(temp.path(), [&] {
        ++switch_probes;
        return StudioProbe{true, 4242};
      }, state);
    };
    services.forget_owed_restart = [&] { forget_owed_studio_restart(state); };
    EXPECT_EQ(kind_of(run_studio_restart(services)), c.kind);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "switch");
    EXPECT_EQ(order[1], "probe");
    EXPECT_EQ(switch_probes, 1);
    EXPECT_EQ(read_all(settings), "{\n    \"mcp-server\": {\n        \"enabled\": true\n    },\n    \"zeta\": 1\n}");
    EXPECT_EQ(state.restart_owed_by.has_value(), c.still_owed) << c.kind;
  }
}

TEST(StudioRestart, ProbeFindsStudioByItsExecutable) {
  tests::archive::TempFolder proc;
  fs::create_directories(proc.path() / "17");
  fs::create_symlink("/usr/bin/bash", proc.path() / "17" / "exe");
  fs::create_directories(proc.path() / "4242");
  fs::create_symlink("/games/Roblox/Versions/v1/RobloxStudioBeta.exe", proc.path() / "4242" / "exe");
  fs::create_directories(proc.path() / "self");
  auto probe = probe_roblox_studio(proc.path());
  EXPECT_TRUE(probe.running);
  EXPECT_EQ(probe.pid, 4242u);
  EXPECT_EQ(studio_executable_of(4242, proc.path()), fs::path("/games/Roblox/Versions/v1/RobloxStudioBeta.exe"));
  fs::remove(proc.path() / "4242" / "exe");
  EXPECT_FALSE(probe_roblox_studio(proc.path()).running);
}

// The quit reaches only the process the probe saw: a probe whose start time or executable no
// longer matches the running process signals nothing. A copy of sleep named like Studio stands in
// for it.
TEST(StudioRestart, QuitSignalsOnlyTheProbedProcess) {
  tests::archive::TempFolder temp;
  const fs::path studio = temp.path() / std::string(kStudioExecutableName);
  fs::copy_file("/bin/sleep", studio);
  fs::permissions(studio, fs::perms::owner_all);
  const std::string path = studio.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Reap {
    pid_t pid;
    bool reaped = false;
    ~Reap() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  StudioProbe probe;
  for (int i = 0; i < 2000 && !(probe.running && probe.pid == static_cast<std::uint32_t>(child)); ++i) {
    probe = probe_roblox_studio();
    if (!probe.running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(probe.running);
  ASSERT_EQ(probe.pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(probe.executable, fs::canonical(studio));
  EXPECT_EQ(probe.start_ticks, platform::process::process_start_ticks(probe.pid).value_or(0));
  ASSERT_NE(probe.start_ticks, 0u);

  auto later = probe;
  later.start_ticks += 1;  // the pid now names a process that started at another time
  auto other = probe;
  other.executable = fs::path("/games/Roblox/RobloxStudioBeta.exe");
  auto unknown = probe;
  unknown.start_ticks = 0;
  for (const auto* stale : {&later, &other, &unknown}) {
    const auto refused = quit_probed_studio(*stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StudioError::Kind::other);
    EXPECT_EQ(refused.error().text, "request Roblox Studio quit exited with status exit code: 128");
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running

  EXPECT_TRUE(quit_probed_studio(probe));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reap.reaped = true;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(StudioRestart, DetachedLaunchDoesNotWaitForTheProgram) {
  auto runner = detached_process_runner();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runner->run("/bin/sleep", {"3"}), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(runner->run("/no/such/program", {}));
}

}  // namespace
}  // namespace vellumo::core::plugins::studio
