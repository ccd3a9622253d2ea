/*
 * Restarts Studio by finding it in the process table, asking it to quit, waiting for it to go and
 * launching it again. run_studio_restart drives that order and reaches the outside world through
 * the callbacks in StudioRestartServices. The probe carries pid, start time and executable
 * together, so that the quit step can check it still signals the same process.
 * restart_roblox_studio wraps the run and turns an exception into StudioLaunchFailed.
 */
#include "src/core/plugins/studio/studio_restart.h"

#include <signal.h>

#include <thread>

#include "common/text/utf8.h"
#include "platform/process/child_process.h"
#include "platform/process/process_identity.h"
#include "src/core/plugins/store/plugin_store.h"
#include "src/core/plugins/studio/studio_switch.h"

namespace vellumo::core::plugins::studio {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProcEntries = 65536;

// The digits-only test drops entries such as "self" and "meminfo", on which std::stoul in the
// probe would throw.
bool is_pid_name(const std::string& name) {
  if (name.empty() || name.size() > 10) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// Starts Studio up to three times, each time polling for 20 s until it runs.
bool relaunch(const StudioRestartServices& services, std::optional<fs::path> executable) {
  for (int attempt = 0; attempt < kStudioLaunchAttempts; ++attempt) {
    // A launch that reports an error uses up its attempt at once; only a successful one is
    // followed by up to 40 probes, 500 ms apart.
    if (!services.launch(executable)) continue;
    for (auto waited = std::chrono::milliseconds(0); waited < kStudioStartWait; waited += kStudioPollInterval) {
      services.sleep(kStudioPollInterval);
      if (services.probe().running) return true;
    }
  }
  return false;
}

}  // namespace

StudioProbe probe_roblox_studio(const fs::path& proc_root) {
  std::error_code error;
  fs::directory_iterator it(proc_root, error);
  if (error) return {};
  std::size_t seen = 0;
  for (; it != fs::directory_iterator() && seen < kMaxProcEntries; it.increment(error), ++seen) {
    if (error) break;
    const std::string name = it->path().filename().native();
    if (!is_pid_name(name)) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    auto executable = studio_executable_of(pid, proc_root);
    // A link that cannot be read, for example because the process has just exited, skips that
    // entry and the scan goes on.
    if (!executable || executable->filename() != kStudioExecutableName) continue;
    // Stays 0 when the stat file cannot be read or parsed: Studio still counts as running, but
    // quit_probed_studio will refuse to signal it.
    std::uint64_t start_ticks = 0;
    if (auto stat = platform::process::read_proc_file((proc_root / name / "stat").native())) {
      start_ticks = platform::process::detail::parse_stat_start_ticks(*stat).value_or(0);
    }
    return StudioProbe{true, pid, start_ticks, std::move(executable)};
  }
  return {};
}

std::optional<fs::path> studio_executable_of(std::uint32_t pid, const fs::path& proc_root) {
  std::error_code error;
  fs::path target = fs::read_symlink(proc_root / std::to_string(pid) / "exe", error);
  if (error) return std::nullopt;
  return target;
}

std::expected<void, StudioError> quit_probed_studio(const StudioProbe& probe) {
  const auto refused = [] { return std::unexpected(exit_status_error(kQuitLabel, kNoMatchingProcessExitCode)); };
  if (!probe.running || probe.start_ticks == 0 || !probe.executable) return refused();
  auto now = platform::process::probe_identity(probe.pid);
  if (!now || now->start_ticks != probe.start_ticks) return refused();
  // The current identity is taken over except for its executable, which comes from the probe, so
  // the verified signal is tied to the program seen then and not to whatever the pid runs now.
  platform::process::ProcessIdentity recorded = *now;
  recorded.exe = common::text::to_valid_utf8(probe.executable->native());
  if (!platform::process::signal_verified_process(recorded, SIGTERM)) return refused();
  return {};
}

StudioRestartServices StudioRestartServices::system() {
  StudioRestartServices services;
  services.probe = [] { return probe_roblox_studio(); };
  services.executable_of = [](std::uint32_t pid) { return studio_executable_of(pid); };
  services.quit = [](const StudioProbe& probe) { return quit_probed_studio(probe); };
  services.launch = [](const std::optional<fs::path>& executable) {
    auto runner = detached_process_runner();
    return launch_roblox_studio(*runner, executable);
  };
  services.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  services.apply_switch = [] {
    (void)set_studio_mcp_switch(local_app_data_folder(), [] { return probe_roblox_studio(); });
  };
  services.forget_owed_restart = [] {
    forget_owed_studio_restart(studio_switch_state());
    // Without this, a cached probe could go on answering with the old process until its entry
    // expires.
    studio_probe_cache().clear();
  };
  return services;
}

records::RestartStudioOutcome run_studio_restart(const StudioRestartServices& services) {
  if (services.apply_switch) services.apply_switch();
  const StudioProbe probe = services.probe();
  if (!probe.running) {
    // StudioNotRunning describes the state before the call: by this point Studio has been started
    // and seen running.
    if (relaunch(services, std::nullopt)) return records::StudioNotRunning{};
    return records::StudioLaunchFailed{};
  }
  // Must be read before the quit, because the process's /proc entry disappears with it.
  const std::optional<fs::path> executable = services.executable_of(probe.pid);
  if (!services.quit(probe)) return records::StudioStillRunning{};
  bool gone = false;
  // 25 s in steps of 500 ms gives at most 50 probes. Launching before the old process is gone
  // would let relaunch mistake it for the new one.
  for (auto waited = std::chrono::milliseconds(0); waited < kStudioExitWait; waited += kStudioPollInterval) {
    services.sleep(kStudioPollInterval);
    if (!services.probe().running) {
      gone = true;
      break;
    }
  }
  if (!gone) return records::StudioStillRunning{};
  if (!relaunch(services, executable)) return records::StudioLaunchFailed{};
  if (services.forget_owed_restart) services.forget_owed_restart();
  return records::StudioRelaunched{false};
}

records::RestartStudioOutcome restart_roblox_studio(const StudioRestartServices& services) {
  records::RestartStudioOutcome outcome = records::StudioLaunchFailed{};
  try {
    outcome = run_studio_restart(services);
  } catch (...) {
    outcome = records::StudioLaunchFailed{};
  }
  if (std::holds_alternative<records::StudioLaunchFailed>(outcome)) warn_plugin_store_once("studio_restart_failed");
  return outcome;
}

}  // namespace vellumo::core::plugins::studio
