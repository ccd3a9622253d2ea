// What the Blender bridge asks of the Blender installation and process control: whether a
// process still runs, the running Blenders' diagnosis, the installation lookup for the status,
// the status-transition log line and the pending-restart state; with the records both sides
// share and the two pure rules that turn a process scan into a running version and a diagnosis.
//
// The process side installs its operations with `set_bridge_process_services`; until it does,
// each answers its stand-in: liveness Unknown, no Blender found, diagnosis unknown, no restart
// pending. The log line is the one fixed text and needs no installed operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::blender {

// Whether a process runs. Callers keep Unknown apart from the other two.
enum class PidLiveness { Alive, NotRunning, Unknown };

// How the bridge's current hold reads: no owner, an owner that runs or cannot be checked.
enum class BusyLevel { NotBusy, Busy, BusyHeld };

struct MajorMinor {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const MajorMinor&, const MajorMinor&) = default;
};

// One Blender executable, found or candidate.
struct BlenderInstall {
  std::filesystem::path executable;
  std::optional<MajorMinor> version;
  friend bool operator==(const BlenderInstall&, const BlenderInstall&) = default;
};

// One running Blender process of a scan.
struct RunningBlender {
  std::filesystem::path executable;
  std::optional<MajorMinor> version;
  std::uint32_t pid = 0;
  friend bool operator==(const RunningBlender&, const RunningBlender&) = default;
};

// The process side of the status: the highest running version and the diagnosis; the port
// owner stays empty here (the status fills it when it checks the port).
struct BlenderProcessStatus {
  std::optional<std::string> running_version;
  records::BlenderDiagnosis diagnosis = records::BlenderDiagnosis::unknown;
  std::optional<std::string> port_owner;
};

// The install side of the status: the version text, found, compatible (none = unknown).
struct BlenderInstallProbe {
  std::optional<std::string> version;
  bool found = false;
  std::optional<bool> compatible;
};

// An extension install waiting for Blender to restart; cleared only by its own generation.
struct RestartRequiredState {
  bool pending = false;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t generation = 0;
};

// The operations as the process side installs them. Empty = not wired: the stand-in answers.
struct BridgeProcessServices {
  // Bounded by 2 s; a process that does not run is NotRunning.
  std::function<PidLiveness(std::uint32_t pid)> pid_is_alive;
  // Given the bridge's last Blender process id (none or 0: no owner).
  std::function<boost::asio::awaitable<BlenderProcessStatus>(std::optional<std::uint32_t> busy_owner)>
      blender_process_status;
  // Given the stored Blender path; offers what it finds to the setup as a late discovery.
  std::function<boost::asio::awaitable<BlenderInstallProbe>(std::optional<std::filesystem::path> stored_path)>
      blender_install_probe;
  std::function<RestartRequiredState()> restart_required_state;
  std::function<void(std::uint64_t generation)> clear_restart_required;
};
void set_bridge_process_services(BridgeProcessServices services);
BridgeProcessServices bridge_process_services();

// The calls over the installed services (or their stand-ins).
PidLiveness pid_is_alive(std::uint32_t pid);
boost::asio::awaitable<BlenderProcessStatus> blender_process_status(std::optional<std::uint32_t> busy_owner);
boost::asio::awaitable<BlenderInstallProbe> blender_install_probe(std::optional<std::filesystem::path> stored_path);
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

// The diagnosis of a scan: unanswerable owner liveness → busy_status_unavailable; no list →
// unknown; empty → not_running; any entry of unknown version or 4.2 and later →
// extension_not_enabled; otherwise incompatible_blender_running.
records::BlenderDiagnosis running_blender_diagnosis(const std::optional<std::vector<RunningBlender>>& entries,
                                                    bool owner_liveness_unanswerable);

}  // namespace vellumo::core::blender
