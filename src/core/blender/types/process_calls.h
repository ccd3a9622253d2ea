// What the Blender bridge asks of the Blender installation and process control: whether a
// process still runs, the running Blenders' diagnosis, the installation lookup for the status,
// the status-transition log line and the pending-restart state; with the records both sides
// share (the one definition of a running Blender, of liveness and of the busy level), the two
// pure rules that turn a process scan into a running version and a diagnosis, and the rule that
// turns the bridge's busy owner and its liveness into a busy level.
//
// The process side installs its operations with `set_bridge_process_services`; until it does,
// each answers its stand-in: liveness Unknown, no Blender found, diagnosis unknown, no restart
// pending, no launch in progress. The log line is the one fixed text and needs no installed operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::blender {

// Whether a process runs. Callers keep Unknown apart from the other two.
enum class PidLiveness { Alive, NotRunning, Unknown };

// How the bridge's current hold reads: no owner (or one that no longer runs), an owner that
// runs, an owner whose liveness could not be answered (the hold is kept).
enum class BusyLevel { NotBusy, Busy, BusyHeld };

// A Blender version: (major, minor).
using MajorMinor = std::pair<std::uint32_t, std::uint32_t>;

// Supported: a known version of 4.2 or later.
bool is_supported_version(std::optional<MajorMinor> version) noexcept;

// One Blender executable, found or candidate.
struct BlenderInstall {
  std::filesystem::path path;
  std::optional<MajorMinor> version;
  friend bool operator==(const BlenderInstall&, const BlenderInstall&) = default;
};

// One running Blender process of a scan: its executable as the system shows it, its version
// when the probe answered, its id, and the kernel's start time of the process the scan saw (clock
// ticks since boot; 0 when unknown), so that a later signal reaches that process only.
// The user that owns the process comes last (none when the scan could not tell).
struct RunningBlender {
  std::string exe_path;
  std::optional<MajorMinor> version;
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::optional<std::uint32_t> uid;
  friend bool operator==(const RunningBlender&, const RunningBlender&) = default;
};

// ---- A Blender launch in progress ------------------------------------------------------------

// A Blender this application started: its process id, when it was started (boot clock) and
// whether it still runs.
struct SelfLaunch {
  std::uint32_t pid = 0;
  common::BootTime started{};
  PidLiveness liveness = PidLiveness::Unknown;
};

// What is known when the bridge port refuses: the running Blenders of the scan (none when it
// could not be read), the launches of ours, our user, the boot clock's now, the kernel's clock
// ticks per second and how long a start counts as a launch in progress.
struct LaunchFacts {
  std::optional<std::vector<RunningBlender>> running;
  std::vector<SelfLaunch> self_launched;
  std::uint32_t own_uid = 0;
  common::BootTime now{};
  std::uint64_t ticks_per_second = 100;
  std::chrono::seconds window{120};
};

// A launch is in progress while a launch of ours that has not ended is younger than the window,
// or while a Blender process of our own user started less than the window ago (one whose start
// is later than now counts as just started). A Blender of another user, or of an owner or a
// start time the scan could not tell, never counts; nor does one whose version is known to be
// older than the extension supports (a launch of ours included, once the scan has probed it).
bool launch_in_progress(const LaunchFacts& facts) noexcept;

// The process side of the status: the highest running version and the diagnosis; the port
// owner stays empty here (the status fills it when it checks the port).
struct BlenderProcessStatus {
  std::optional<std::string> running_version;
  records::BlenderDiagnosis diagnosis = records::BlenderDiagnosis::unknown;
  std::optional<std::string> port_owner;
};

// The install side of the status: the version text, found, compatible (none = unknown), and
// where the locator found it ("override", "running-process" or "disk"; empty when not found).
struct BlenderInstallProbe {
  std::optional<std::string> version;
  bool found = false;
  std::optional<bool> compatible;
  std::optional<std::filesystem::path> executable;
  std::string source;
};

// An extension install waiting for Blender to restart; cleared only by its own generation.
struct RestartRequiredState {
  bool pending = false;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const RestartRequiredState&, const RestartRequiredState&) = default;
};

// The operations as the process side installs them. Empty = not wired: the stand-in answers.
struct BridgeProcessServices {
  // Bounded by 2 s; a process that does not run is NotRunning.
  std::function<PidLiveness(std::uint32_t pid)> pid_is_alive;
  // Given the bridge's last Blender process id (none or 0: no owner).
  std::function<boost::asio::awaitable<BlenderProcessStatus>(std::optional<std::uint32_t> busy_owner)>
      blender_process_status;
  std::function<RestartRequiredState()> restart_required_state;
  std::function<void(std::uint64_t generation)> clear_restart_required;
  // `launch_in_progress` over the facts of now, with the given window.
  std::function<boost::asio::awaitable<bool>(std::chrono::seconds window)> launch_in_progress;
};
void set_bridge_process_services(BridgeProcessServices services);
BridgeProcessServices bridge_process_services();

// The calls over the installed services (or their stand-ins; no launch is in progress until
// the process side says so).
PidLiveness pid_is_alive(std::uint32_t pid);
boost::asio::awaitable<BlenderProcessStatus> blender_process_status(std::optional<std::uint32_t> busy_owner);
boost::asio::awaitable<bool> blender_launch_in_progress(std::chrono::seconds window);
RestartRequiredState restart_required_state();
void clear_restart_required(std::uint64_t generation);

// The status word of a diagnosis ("connected", "not_running", ...).
std::string_view diagnosis_word(records::BlenderDiagnosis diagnosis) noexcept;

// "blender_status transition: {prev|initial} -> {new} after {s}s (detected=… version=…
// running_version=… port_owner=…)". The port owner is cut to 32 characters and every character
// outside [A-Za-z0-9,-._] becomes "_", so a process name cannot forge a log line.
std::string status_transition_line(std::optional<records::BlenderDiagnosis> previous, records::BlenderDiagnosis next,
                                   std::uint64_t seconds, bool detected, const std::optional<std::string>& version,
                                   const std::optional<std::string>& running_version,
                                   const std::optional<std::string>& port_owner);

// The highest known version among the entries ("major.minor"), the later of equals; none when no
// entry has a known version.
std::optional<std::string> highest_running_version(std::span<const RunningBlender> entries);

// The diagnosis of a scan: Busy or BusyHeld → busy_status_unavailable; no list → unknown;
// empty → not_running; any entry of unknown version or 4.2 and later → extension_not_enabled;
// otherwise incompatible_blender_running.
records::BlenderDiagnosis diagnosis_from_processes(const std::optional<std::vector<RunningBlender>>& entries,
                                                   BusyLevel level);

// ---- Owner liveness and busy state -----------------------------------------------------------

// The most recent owner warned about an unanswerable liveness, and when.
class OwnerLivenessWarnings {
 public:
  static constexpr std::chrono::seconds kRepeatWindow{60};
  // True when a warning is due for `pid` now (and records it): not the same owner warned less
  // than 60 whole seconds ago. Check and record happen under one lock.
  bool take_warning_slot(std::int32_t pid, common::MonotonicTime now);

 private:
  std::mutex mutex_;
  std::optional<common::MonotonicTime> last_warned_at_;
  std::int32_t last_pid_ = 0;
};
OwnerLivenessWarnings& owner_liveness_warnings();

// Logs "[blender-status] owner pid {} liveness unanswerable; holding busy_status_unavailable"
// once per owner within 60 seconds.
void warn_owner_liveness_unanswerable(std::int32_t pid, const common::Clock& clock = common::system_clock(),
                                      OwnerLivenessWarnings& warnings = owner_liveness_warnings());

// No owner (or owner id 0): NotBusy, whatever `liveness` says. Otherwise Alive → Busy,
// NotRunning → NotBusy (the stale hold is ignored, not cleared), Unknown → BusyHeld with the
// warning.
BusyLevel busy_level(std::optional<std::uint32_t> owner, PidLiveness liveness,
                     const common::Clock& clock = common::system_clock(),
                     OwnerLivenessWarnings& warnings = owner_liveness_warnings());

}  // namespace vellumo::core::blender
