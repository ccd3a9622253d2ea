#include "src/core/blender/diagnostics/blender_status.h"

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
    const bool has_supported = std::any_of(running->begin(), running->end(), [](const RunningBlender& entry) {
      return is_supported_version(entry.version);
    });
    if (!has_supported) {
      for (RunningBlender& entry : *running) {
        if (entry.version) continue;
        const process::VersionBrief brief = co_await services.probe(entry.exe_path);
        entry.version = brief.version();
      }
    }
  }
  BusyLevel level = BusyLevel::NotBusy;
  if (busy_owner && *busy_owner != 0) {
    // An id that reads negative as a signed 32-bit number is refused by the probe: Unknown.
    const auto signed_owner = static_cast<std::int32_t>(*busy_owner);
    level = busy_level(busy_owner, services.liveness(signed_owner));
  }
  BlenderProcessStatus status;
  status.diagnosis = diagnosis_from_processes(running, level);
  if (running) status.running_version = highest_running_version(*running);
  co_return status;
}

asio::awaitable<BlenderInstallProbe> blender_install_probe(std::optional<std::string> stored_path,
                                                           locator::LocatorServices services,
                                                           std::function<void(const fs::path&)> admit_late_discovery) {
  auto outcome = co_await locator::locate_blender(std::move(stored_path), std::move(services));
  BlenderInstallProbe answer;
  if (!outcome.found) co_return answer;
  answer.found = true;
  if (admit_late_discovery) admit_late_discovery(outcome.found->path);
  if (outcome.found->version) {
    answer.version = fmt::format("{}.{}", outcome.found->version->first, outcome.found->version->second);
    answer.compatible = is_supported_version(outcome.found->version);
    co_return answer;
  }
  auto probed = co_await process::probe_blender_version(outcome.found->path);
  if (probed) {
    answer.version = probed->raw;
    answer.compatible = is_supported_version(MajorMinor{probed->major, probed->minor});
  }
  co_return answer;
}

BridgeProcessServices real_bridge_process_services(std::function<void(const fs::path&)> admit_late_discovery) {
  BridgeProcessServices services;
  services.pid_is_alive = [](std::uint32_t pid) { return process::pid_is_alive(static_cast<std::int32_t>(pid)); };
  services.blender_process_status = [](std::optional<std::uint32_t> owner) {
    return blender_process_status(owner, StatusServices::system());
  };
  services.blender_install_probe = [admit = std::move(admit_late_discovery)](std::optional<fs::path> stored) {
    std::optional<std::string> text;
    if (stored) text = stored->string();
    return blender_install_probe(std::move(text), locator::LocatorServices::system(), admit);
  };
  return services;
}

void plug_blender_process_services(BlenderServices& services,
                                   std::function<std::optional<std::string>()> stored_path) {
  auto read_stored = [stored_path] { return stored_path ? stored_path() : std::nullopt; };
  services.scan_blender_installations = [] {
    std::vector<BlenderInstallation> installations;
    for (const auto& install : locator::discover_disk_candidates(locator::LocatorEnvironment::from_process())) {
      std::optional<std::string> version;
      if (install.version) version = fmt::format("{}.{}", install.version->first, install.version->second);
      installations.push_back(BlenderInstallation{install.path, version});
    }
    return installations;
  };
  services.locate_blender = [read_stored]() -> asio::awaitable<LocateResult> {
    auto outcome = co_await locator::locate_blender(read_stored(), locator::LocatorServices::system());
    LocateResult result;
    if (!outcome.found) co_return result;
    result.executable = outcome.found->path;
    result.source = outcome.source == "override"          ? LocateSource::override_path
                    : outcome.source == "running-process" ? LocateSource::running_process
                                                          : LocateSource::disk;
    co_return result;
  };
  services.check_blender_liveness = [](BlenderProcessPair pair) -> asio::awaitable<LivenessResult> {
    auto running = co_await process::blender_scanner().scan_lenient();
    LivenessResult result;
    result.diagnosis = diagnosis_from_processes(running, BusyLevel::NotBusy);
    if (pair.pid != 0 && running && process::cached_pid_is_alive(pair.pid) == PidLiveness::Alive) {
      for (const RunningBlender& entry : *running) {
        if (entry.pid == pair.pid) result.process = BlenderProcess{entry.pid, 0, entry.exe_path};
      }
    }
    co_return result;
  };
  services.list_blender_processes_powershell = []() -> asio::awaitable<std::vector<BlenderProcess>> {
    auto running = co_await process::blender_scanner().scan_lenient();
    std::vector<BlenderProcess> processes;
    if (running) {
      for (const RunningBlender& entry : *running) processes.push_back(BlenderProcess{entry.pid, 0, entry.exe_path});
    }
    co_return processes;
  };
  services.blender_locator_version = [read_stored]() -> std::optional<std::string> {
    auto install = locator::override_or_disk_install(read_stored(), locator::LocatorEnvironment::from_process());
    if (!install || !install->version) return std::nullopt;
    return fmt::format("{}.{}", install->version->first, install->version->second);
  };
}

}  // namespace vellumo::core::blender::diagnostics
