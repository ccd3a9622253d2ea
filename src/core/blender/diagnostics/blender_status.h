// The process side of the Blender status: the diagnosis word from the running Blender processes
// and the bridge's busy owner, the highest running version and the install answer of the status
// command (the rules themselves are the shared ones of `types`); and the wiring of these
// operations into the shell's Blender services and the bridge's process services.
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
#include "src/core/blender/types/process_calls.h"

namespace vellumo::core::blender::diagnostics {

namespace asio = boost::asio;
using records::BlenderDiagnosis;
using process::PidLiveness;
using process::RunningBlender;

struct StatusServices {
  std::function<asio::awaitable<std::optional<std::vector<RunningBlender>>>()> scan_lenient;
  process::VersionBriefProbe probe;
  // The owner's liveness through the process-wide cache (a probe on a miss, its answer stored).
  std::function<PidLiveness(std::int64_t)> liveness;
  static StatusServices system();
};

// The lenient scan; the unversioned entries probed (in order) only when no entry is known to be
// 4.2 or later; the owner's liveness asked only when there is an owner, and turned into a busy
// level; then the diagnosis and the highest running version. The port owner stays empty.
asio::awaitable<BlenderProcessStatus> blender_process_status(std::optional<std::uint32_t> busy_owner,
                                                             StatusServices services);

// Locates Blender with the stored path as override; a found executable is offered to
// `admit_late_discovery` (when set). Its version: the located one, else the cached probe's
// printed text; compatible follows the version, unknown when none. With where it was found.
asio::awaitable<BlenderInstallProbe> blender_install_probe(
    std::optional<std::string> stored_path, locator::LocatorServices services,
    std::function<void(const std::filesystem::path&)> admit_late_discovery = {});

// The install probe's answer as the installation lookup's result.
LocateResult locate_result_of(const BlenderInstallProbe& probe);

// The liveness check of the recorded process pair: the running Blenders' diagnosis (the pair's
// process, when it names one, as the bridge's busy owner) and their highest version.
asio::awaitable<LivenessResult> blender_liveness(BlenderProcessPair pair, StatusServices services);

// The facts of a launch in progress now: the scanner's lenient scan, its launches with their
// liveness, our effective user, its clock's boot time and the kernel's ticks per second.
asio::awaitable<LaunchFacts> gather_launch_facts(process::BlenderScanner& scanner, std::chrono::seconds window);

// The real liveness probe, process status and launch check as the bridge calls them; the
// pending-restart operations are left to the installer's owner.
BridgeProcessServices real_bridge_process_services();

// Fills the installation and process side of `services` (the scan of installations, the
// locator, the liveness check, the listing of running Blender processes and the locator's
// version) with the real operations; the bridge's fields are left as they are.
// `stored_path` reads the user's Blender path; `admit_late_discovery` gets every executable the
// installation lookup finds.
void plug_blender_process_services(BlenderServices& services, std::function<std::optional<std::string>()> stored_path,
                                   std::function<void(const std::filesystem::path&)> admit_late_discovery = {});

}  // namespace vellumo::core::blender::diagnostics
