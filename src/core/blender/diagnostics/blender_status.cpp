/*
 * Combines process scans, version probes and liveness answers into the status, install and launch
 * results that callers reach through structs of functions. blender_process_status is the core: the
 * liveness check and the bridge's status service both go through it. The scan, probe and liveness
 * look come in as StatusServices, so a caller can supply its own, while system() binds them to the
 * process-wide ones. The last function plugs these operations into a services object that keeps
 * the callbacks and runs them on demand.
 */
#include "src/core/blender/diagnostics/blender_status.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/logging/blender_launch/blender_launch.h"

namespace vellumo::core::blender::diagnostics {

namespace fs = std::filesystem;
using process::MajorMinor;

StatusServices StatusServices::system() {
  StatusServices services;
  services.scan_lenient = [] { return process::blender_scanner().scan_lenient(); };
  services.probe = [](fs::path path) { return process::probe_version_brief(std::move(path)); };
  services.liveness = [](std::int64_t pid) { return process::cached_pid_is_alive(pid); };
  return services;
}

asio::awaitable<BlenderProcessStatus> blender_process_status(std::optional<std::uint32_t> busy_owner,
                                                             StatusServices services) {
  auto running = co_await services.scan_lenient();
  if (running) {
    // One entry known to be supported is enough to skip the probes: with one entry of no version
    // and one of 4.3, the first stays without a version.
    const bool has_supported = std::any_of(running->begin(), running->end(), [](const RunningBlender& entry) {
      return is_supported_version(entry.version);
    });
    if (!has_supported) {
      for (RunningBlender& entry : *running) {
        // A version known at this point is an unsupported one, so probing that entry again would
        // add nothing.
        if (entry.version) continue;
        auto probe_awaitable = services.probe(entry.exe_path);
        const process::VersionBrief brief = co_await std::move(probe_awaitable);
        // Written back into the scanned entry, so that both the diagnosis and the highest running
        // version below take it into account.
        entry.version = brief.version();
      }
    }
  }
  BusyLevel level = BusyLevel::NotBusy;
  // An owner of 0 is treated like no owner: the level stays NotBusy and no liveness is asked.
  if (busy_owner && *busy_owner != 0) {
    // An id that reads negative as a signed 32-bit number is refused by the probe: Unknown.
    const auto signed_owner = static_cast<std::int32_t>(*busy_owner);
    // An owner of 4294967295, for example, is asked about as -1, while busy_level still gets the
    // unsigned id.
    level = busy_level(busy_owner, services.liveness(signed_owner));
  }
  BlenderProcessStatus status;
  status.diagnosis = diagnosis_from_processes(running, level);
  // Without a scan the running version keeps its default, but the diagnosis above is still made
  // from the missing list and the busy level.
  if (running) status.running_version = highest_running_version(*running);
  co_return status;
}

asio::awaitable<BlenderInstallProbe> blender_install_probe(std::optional<std::string> stored_path,
                                                           locator::LocatorServices services,
                                                           std::function<void(const fs::path&)> admit_late_discovery) {
  auto locate_blender_awaitable = locator::locate_blender(std::move(stored_path), std::move(services));
  auto outcome = co_await std::move(locate_blender_awaitable);
  BlenderInstallProbe answer;
  if (!outcome.found) co_return answer;
  answer.found = true;
  answer.executable = outcome.found->path;
  answer.source = outcome.source;
  // Called before the version is looked at, so an executable whose probe fails afterwards has been
  // offered as well.
  if (admit_late_discovery) admit_late_discovery(outcome.found->path);
  if (outcome.found->version) {
    answer.version = fmt::format("{}.{}", outcome.found->version->first, outcome.found->version->second);
    answer.compatible = is_supported_version(outcome.found->version);
    co_return answer;
  }
  auto probe_blender_version_awaitable = process::probe_blender_version(outcome.found->path);
  auto probed = co_await std::move(probe_blender_version_awaitable);
  // After a failed probe the answer still says found, with its path and source, and leaves version
  // and compatible unset.
  if (probed) {
    answer.version = probed->raw;
    // Compatibility is judged on the parsed numbers, never on the printed text stored as the
    // version.
    answer.compatible = is_supported_version(MajorMinor{probed->major, probed->minor});
  }
  co_return answer;
}

LocateResult locate_result_of(const BlenderInstallProbe& probe) {
  LocateResult result;
  if (!probe.found) return result;
  result.executable = probe.executable;
  // The source is matched as exact text, and whatever is neither of the two words counts as disk.
  result.source = probe.source == "override"          ? LocateSource::override_path
                  : probe.source == "running-process" ? LocateSource::running_process
                                                      : LocateSource::disk;
  result.version = probe.version;
  result.compatible = probe.compatible;
  return result;
}

asio::awaitable<LivenessResult> blender_liveness(BlenderProcessPair pair, StatusServices services) {
  std::optional<std::uint32_t> owner;
  // A pid of 0 leaves the owner empty, which also skips the liveness look further down.
  if (pair.pid != 0) owner = pair.pid;
  auto scanning = blender_process_status(owner, services);
  BlenderProcessStatus status = co_await std::move(scanning);
  LivenessResult result;
  result.diagnosis = status.diagnosis;
  result.running_version = std::move(status.running_version);
  // The pair's process when it still runs (its liveness is cached from the status's own look).
  if (owner && services.liveness(static_cast<std::int32_t>(pair.pid)) == PidLiveness::Alive) {
    // Reached on Alive alone; any other answer, such as Unknown, leaves the process unset.
    result.process = BlenderProcess{pair.pid, 0, {}};
  }
  co_return result;
}

asio::awaitable<LaunchFacts> gather_launch_facts(process::BlenderScanner& scanner, std::chrono::seconds window) {
  LaunchFacts facts;
  facts.running = co_await scanner.scan_lenient();
  // Uses the direct liveness probe here, not the cached one that StatusServices::system() binds.
  facts.self_launched = scanner.self_launches([](std::int64_t pid) { return process::pid_is_alive(pid); });
  facts.own_uid = static_cast<std::uint32_t>(::geteuid());
  facts.now = scanner.clock().boot_now();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure; falling back to 100 keeps the value above zero.
  facts.ticks_per_second = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
  facts.window = window;
  co_return facts;
}

BridgeProcessServices real_bridge_process_services() {
  BridgeProcessServices services;
  // Ids above 2147483647 turn negative in this cast, as the busy owner does in
  // blender_process_status.
  services.pid_is_alive = [](std::uint32_t pid) { return process::pid_is_alive(static_cast<std::int32_t>(pid)); };
  services.blender_process_status = [](std::optional<std::uint32_t> owner) {
    return blender_process_status(owner, StatusServices::system());
  };
  services.launch_in_progress = [](std::chrono::seconds window) -> asio::awaitable<bool> {
    auto gathering = gather_launch_facts(process::blender_scanner(), window);
    const LaunchFacts facts = co_await std::move(gathering);
    co_return launch_in_progress(facts);
  };
  return services;
}

void plug_blender_process_services(BlenderServices& services, std::function<std::optional<std::string>()> stored_path,
                                   std::function<void(const std::filesystem::path&)> admit_late_discovery) {
  // Holds its own copy of stored_path, because two of the callbacks below use it after this
  // function has returned. An unset function reads as no stored path.
  auto read_stored = [stored_path] { return stored_path ? stored_path() : std::nullopt; };
  services.scan_blender_installations = [] {
    std::vector<BlenderInstallation> installations;
    for (const auto& install : locator::discover_disk_candidates(locator::LocatorEnvironment::from_process())) {
      std::optional<std::string> version;
      // Only the recorded version is used; an install without one is listed with no version and is
      // not probed here.
      if (install.version) version = fmt::format("{}.{}", install.version->first, install.version->second);
      installations.push_back(BlenderInstallation{install.path, version});
    }
    return installations;
  };
  // The body is a coroutine that reads its captures once it is awaited, so the object holding this
  // callback must still exist then.
  services.locate_blender = [read_stored, admit = std::move(admit_late_discovery)]() -> asio::awaitable<LocateResult> {
    // The stored path is read on each call, so a changed setting counts from the next lookup on.
    auto probing = blender_install_probe(read_stored(), locator::LocatorServices::system(), admit);
    const BlenderInstallProbe probe = co_await std::move(probing);
    co_return locate_result_of(probe);
  };
  services.check_blender_liveness = [](BlenderProcessPair pair) -> asio::awaitable<LivenessResult> {
    auto checking = blender_liveness(pair, StatusServices::system());
    co_return co_await std::move(checking);
  };
  services.list_blender_processes_powershell = []() -> asio::awaitable<std::vector<BlenderProcess>> {
    auto running = co_await process::blender_scanner().scan_lenient();
    std::vector<BlenderProcess> processes;
    // A scan without a result yields the same empty list as a scan that found no process.
    if (running) {
      for (const RunningBlender& entry : *running) processes.push_back(BlenderProcess{entry.pid, 0, entry.exe_path});
    }
    co_return processes;
  };
  // A plain function and not a coroutine, so it cannot await a probe: an install without a
  // recorded version gives none.
  services.blender_locator_version = [read_stored]() -> std::optional<std::string> {
    auto install = locator::override_or_disk_install(read_stored(), locator::LocatorEnvironment::from_process());
    if (!install || !install->version) return std::nullopt;
    return fmt::format("{}.{}", install->version->first, install->version->second);
  };
}

}  // namespace vellumo::core::blender::diagnostics
