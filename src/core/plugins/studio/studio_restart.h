// Restarting Roblox Studio on the user's request: probe it among the running processes, ask it to
// quit and wait for it to go, then start it again (detached) and poll until it runs. Nothing runs
// Roblox Studio on this platform, so the real probe finds none and the search for its executable
// finds none: the restart answers launch_failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "src/core/plugins/records/plugin_records.h"
#include "src/core/plugins/studio/roblox_studio.h"

namespace vellumo::core::plugins::studio {

struct StudioProbe {
  bool running = false;
  std::uint32_t pid = 0;
  // The process the probe saw, so that a later signal reaches only that process: its start time
  // (clock ticks since boot, 0 when unknown) and its executable.
  std::uint64_t start_ticks = 0;
  std::optional<std::filesystem::path> executable;
};

inline constexpr std::chrono::milliseconds kStudioPollInterval{500};
inline constexpr std::chrono::seconds kStudioExitWait{25};
inline constexpr std::chrono::seconds kStudioStartWait{20};
inline constexpr int kStudioLaunchAttempts = 3;

// The first process under `proc_root` whose executable is named "RobloxStudioBeta.exe" (at most
// 65,536 entries looked at), with its start time and executable.
StudioProbe probe_roblox_studio(const std::filesystem::path& proc_root = "/proc");
// The executable of a process, from `<proc_root>/<pid>/exe`.
std::optional<std::filesystem::path> studio_executable_of(std::uint32_t pid,
                                                          const std::filesystem::path& proc_root = "/proc");

struct StudioRestartServices {
  std::function<StudioProbe()> probe;
  std::function<std::optional<std::filesystem::path>(std::uint32_t pid)> executable_of;
  // Asks the probed Studio to quit.
  std::function<std::expected<void, StudioError>(const StudioProbe& probe)> quit;
  // Starts Studio (the known executable, else the newest installed one) without waiting for it.
  std::function<std::expected<void, StudioError>(const std::optional<std::filesystem::path>& executable)> launch;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Turns Studio's MCP switch on (first, with an uncached probe; its outcome is not used).
  std::function<void()> apply_switch;
  // After a relaunch: the owed restart is settled and the probe cache emptied.
  std::function<void()> forget_owed_restart;

  // /proc, SIGTERM to the probed process only (`quit_probed_studio`), the detached start, real
  // sleeps, the switch over the local application data folder.
  static StudioRestartServices system();
};

// SIGTERM to the process the probe saw: sent only while the pid still names a process with the
// probe's start time and executable (a pid taken over by another process is left alone).
std::expected<void, StudioError> quit_probed_studio(const StudioProbe& probe);

records::RestartStudioOutcome run_studio_restart(const StudioRestartServices& services);

// The command restart_roblox_studio (blocking: run it on the blocking pool). A launch_failed
// answer is warned once (studio_restart_failed).
records::RestartStudioOutcome restart_roblox_studio(const StudioRestartServices& services);

}  // namespace vellumo::core::plugins::studio
