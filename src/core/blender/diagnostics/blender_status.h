// The process side of the Blender status: the diagnosis word from the running Blender processes
// and the bridge's busy owner, the highest running version, the install answer of the status
// command and its transition log line; and the wiring of these operations into the shell's
// Blender services.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/locator/blender_locator.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/blender/types/blender_types.h"

namespace vellumo::core::blender::diagnostics {

namespace asio = boost::asio;
using records::BlenderDiagnosis;

// How the bridge's hold counts: no hold; held by a running owner; held by an owner that
// could not be checked.
enum class BusyLevel { NotBusy, Busy, BusyHeld };

// An owner id of 0 is no owner; an owner that no longer runs leaves the bridge free.
BusyLevel busy_level(std::optional<std::int64_t> owner, process::PidLiveness answer);

// Busy → "busy_status_unavailable"; no list → "unknown"; empty → "not_running"; every entry
// known older than 4.2 → "incompatible_blender_running"; otherwise "extension_not_enabled".
BlenderDiagnosis diagnosis_from_processes(const std::optional<std::vector<process::RunningBlender>>& running,
                                          BusyLevel level);
// "major.minor" of the highest known running version.
std::optional<std::string> highest_running_version(
    const std::optional<std::vector<process::RunningBlender>>& running);

struct BlenderProcessStatus {
  std::optional<std::string> running_version;
  BlenderDiagnosis diagnosis = BlenderDiagnosis::unknown;
  std::optional<std::string> port_owner;
};

struct StatusServices {
  std::function<asio::awaitable<std::optional<std::vector<process::RunningBlender>>>()> scan_lenient;
  process::VersionBriefProbe probe;
  std::function<process::PidLiveness(std::int64_t)> liveness;  // cached
  static StatusServices system();
};

asio::awaitable<BlenderProcessStatus> blender_process_status(std::optional<std::int64_t> busy_owner,
                                                             StatusServices services);

struct InstallProbe {
  std::optional<std::string> version_text;
  bool found = false;
  std::optional<bool> compatible;  // none: unknown
};
// Locates Blender with the stored path as override; a found executable is offered to
// `admit_late_discovery` (when set).
asio::awaitable<InstallProbe> blender_install_probe(
    std::optional<std::string> stored_path, locator::LocatorServices services,
    std::function<void(const std::filesystem::path&)> admit_late_discovery = {});

// Fills the installation and process side of `services` (the scan of installations, the
// locator, the liveness check, the listing of running Blender processes and the locator's
// version) with the real operations; the bridge's fields are left as they are.
// `stored_path` reads the user's Blender path.
void plug_blender_process_services(BlenderServices& services,
                                   std::function<std::optional<std::string>()> stored_path);

}  // namespace vellumo::core::blender::diagnostics
