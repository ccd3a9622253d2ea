/*
 * Builds the table of callables through which the Blender evaluation reaches the system, turning
 * each subsystem's own result into the small types the evaluation reads. The stored path is read
 * once, while the table is built; the other look-ups run only when their callable is invoked.
 * Failures of the look-ups come back as empty or "unanswerable" values, so the evaluation can
 * still choose a verdict.
 */
#include "src/core/plugins/capability/blender_probes.h"

#include <chrono>

#include "src/core/blender/bridge/bridge_services.h"
#include "src/core/blender/locator/blender_locator.h"
#include "src/core/blender/locator/blender_path_setting.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/blender/types/blender_types.h"
#include "src/core/blender/types/process_calls.h"

namespace vellumo::core::plugins::capability {

namespace {

using RunningVersions = std::optional<std::vector<std::optional<blender::RunningBlenderVersion>>>;

}  // namespace

// `secrets` is used only during this call and no callable keeps the pointer, while `connection` is
// captured by copy. A path stored later is seen only by a table built later.
BlenderProbes system_blender_probes(const secret_store::SecretStoreState* secrets,
                                    blender::SharedConnection connection) {
  std::optional<std::string> stored;
  if (secrets != nullptr) stored = blender::locator::read_stored_blender_path(*secrets);

  BlenderProbes probes;
  // The coroutine reaches `stored` through the lambda object, so that object must live until the
  // wait ends; the evaluation ensures this by holding the probes by value.
  probes.locate = [stored]() -> asio::awaitable<std::optional<LocatedBlender>> {
    auto locate_blender_awaitable = blender::locator::locate_blender(stored,
                                                                     blender::locator::LocatorServices::system());
    auto outcome = co_await std::move(locate_blender_awaitable);
    if (!outcome.found) co_return std::nullopt;
    co_return LocatedBlender{outcome.found->path, outcome.found->version};
  };
  probes.probe_version = [](std::filesystem::path executable) -> asio::awaitable<std::optional<ProbedBlenderVersion>> {
    auto probe_blender_version_awaitable = blender::process::probe_blender_version(std::move(executable));
    auto version = co_await std::move(probe_blender_version_awaitable);
    if (!version) co_return std::nullopt;
    co_return ProbedBlenderVersion{std::to_string(version->major) + "." + std::to_string(version->minor),
                                   version->major, version->minor};
  };
  probes.probe_bridge = []() -> asio::awaitable<std::expected<void, blender::BridgeProbeVerdict>> {
    blender::BridgeSettings settings = blender::default_bridge_settings();
    // Bounds the connection attempt, so that a silent port delays the evaluation by about a
    // second.
    settings.connect_timeout = std::chrono::seconds(1);
    auto probe_bridge_awaitable = blender::probe_bridge(std::move(settings));
    auto probed = co_await std::move(probe_bridge_awaitable);
    if (!probed) co_return std::unexpected(blender::BridgeProbeVerdict::unreachable);
    co_return std::expected<void, blender::BridgeProbeVerdict>{};
  };
  probes.scan_processes = []() -> asio::awaitable<RunningVersions> {
    auto rows = co_await blender::process::blender_scanner().scan_strict();
    // Null means the scan failed, while an empty list means it ran and found no Blender; the two
    // must stay distinct for the classification.
    if (!rows) co_return std::nullopt;
    std::vector<std::optional<blender::RunningBlenderVersion>> versions;
    for (const auto& row : *rows) {
      // A process of unknown version keeps its place as a null element, so it still counts as a
      // running Blender.
      if (row.version)
        versions.push_back(blender::RunningBlenderVersion{static_cast<int>(row.version->first),
                                                          static_cast<int>(row.version->second)});
      else
        versions.push_back(std::nullopt);
    }
    co_return versions;
  };
  probes.bridge_owner_pid = [connection]() -> std::optional<std::uint32_t> {
    if (!connection) return std::nullopt;
    return blender::bridge_process_id(*connection);
  };
  probes.owner_liveness = [](std::uint32_t pid) {
    switch (blender::process::cached_pid_is_alive(pid)) {
      case blender::PidLiveness::Alive: return OwnerLiveness::alive;
      case blender::PidLiveness::NotRunning: return OwnerLiveness::not_alive;
      case blender::PidLiveness::Unknown: return OwnerLiveness::unanswerable;
    }
    // Reached only for a value outside the enumerators, which is treated like an unknown answer.
    return OwnerLiveness::unanswerable;
  };
  probes.warn_owner_unanswerable = [](std::uint32_t pid) {
    blender::warn_owner_liveness_unanswerable(static_cast<std::int32_t>(pid));
  };
  return probes;
}

}  // namespace vellumo::core::plugins::capability
