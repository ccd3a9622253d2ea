// Roblox Studio's assistant uses an MCP server only while the switch "mcp-server"."enabled" is
// on in its per-user settings files. The switch edit turns it on in every settings file under
// the local application data folder and remembers that a Studio which was running during the
// edit still owes a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/clock/clock.h"
#include "src/core/plugins/studio/studio_restart.h"

namespace vellumo::core::plugins::studio {

// The most folder entries looked at and the largest settings file read.
inline constexpr std::size_t kMaxStudioSettingsEntries = 4096;
inline constexpr std::size_t kMaxStudioSettingsFileBytes = 1 << 20;
// How long a probe answer is reused.
inline constexpr std::chrono::seconds kStudioProbeCacheAge{2};

struct StudioSwitchResult {
  enum class Kind { unchanged, changed, sign_in_needed, write_failed };
  Kind kind = Kind::sign_in_needed;
  bool changed_while_running = false;
  std::uint32_t files_changed = 0;
  bool restart_pending = false;
};

// The process-wide switch state: the last probe and the pending-restart marker.
struct StudioSwitchState {
  std::mutex mutex;
  StudioProbe last_probe;
  std::optional<std::uint32_t> restart_owed_by;  // the Studio process that was running during an edit
};
StudioSwitchState& studio_switch_state();

// <local app data>/Roblox/AssistantSettings
std::filesystem::path studio_settings_folder(const std::filesystem::path& local_app_data);

// A settings file name: "<ASCII digits>.json" with at least one digit.
bool is_studio_settings_file_name(const std::string& name);

// The probe through a cache of `kStudioProbeCacheAge`.
class StudioProbeCache {
 public:
  StudioProbe probe(const std::function<StudioProbe()>& fresh, const common::Clock& clock);
  // The next probe asks the system again.
  void clear();

 private:
  std::mutex mutex_;
  std::optional<std::pair<common::MonotonicTime, StudioProbe>> cached_;
};
// The process-wide cache behind `probe_roblox_studio_cached`.
StudioProbeCache& studio_probe_cache();
StudioProbe probe_roblox_studio_cached(const common::Clock& clock = common::system_clock());

// Settles the owed restart (after Studio was started again).
void forget_owed_studio_restart(StudioSwitchState& state);

// Turns the switch on in every settings file under `local_app_data` (none: sign-in needed, no
// probe), each file written to a temporary name and moved over the original.
StudioSwitchResult set_studio_mcp_switch(const std::optional<std::filesystem::path>& local_app_data,
                                         const std::function<StudioProbe()>& probe,
                                         StudioSwitchState& state = studio_switch_state());

}  // namespace vellumo::core::plugins::studio
