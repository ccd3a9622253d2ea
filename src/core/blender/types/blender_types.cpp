/*
 * Keeps one process-wide set of Blender callbacks behind a mutex and offers thin calls over a set
 * of them. The setter replaces the whole set, and the getter hands out a copy. Most calls take
 * that copy from their caller, while the default bridge settings are looked up in the global set
 * on each call. Each call tests its own callback first, because invoking an empty std::function
 * throws std::bad_function_call.
 */
#include "src/core/blender/types/blender_types.h"

#include <mutex>

#include <fmt/format.h>

namespace vellumo::core::blender {

namespace {
std::mutex g_mutex;
BlenderServices g_services;
}  // namespace

void set_blender_services(BlenderServices services) {
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
}

// The lock ends with this return, so callbacks run without it and may call back into this
// function. A copy taken earlier keeps its old callbacks after a later set.
BlenderServices blender_services() {
  std::lock_guard lock(g_mutex);
  return g_services;
}

BridgeSettings default_bridge_settings() {
  const auto services = blender_services();
  if (!services.default_bridge_settings) return BridgeSettings{};
  return services.default_bridge_settings();
}

std::vector<BlenderInstallation> scan_blender_installations(const BlenderServices& services) {
  if (!services.scan_blender_installations) return {};
  return services.scan_blender_installations();
}

// Taking the services by value keeps the callback alive in the coroutine frame while the awaited
// lookup is suspended.
boost::asio::awaitable<LocateResult> locate_blender(BlenderServices services) {
  if (!services.locate_blender) co_return LocateResult{};
  co_return co_await services.locate_blender();
}

boost::asio::awaitable<LivenessResult> check_blender_liveness(BlenderServices services, BlenderProcessPair pair) {
  if (!services.check_blender_liveness) co_return LivenessResult{};
  co_return co_await services.check_blender_liveness(pair);
}

boost::asio::awaitable<std::expected<void, std::string>> probe_bridge(BlenderServices services,
                                                                      BridgeSettings settings) {
  if (!services.probe_bridge) {
    co_return std::unexpected(fmt::format("Cannot reach Blender at {}:{}: the bridge probe is not available",
                                          settings.host, settings.port));
  }
  auto probing = services.probe_bridge(std::move(settings));
  co_return co_await std::move(probing);
}

boost::asio::awaitable<std::vector<BlenderProcess>> list_blender_processes_powershell(BlenderServices services) {
  if (!services.list_blender_processes_powershell) co_return std::vector<BlenderProcess>{};
  co_return co_await services.list_blender_processes_powershell();
}

std::optional<std::string> blender_locator_version(const BlenderServices& services) {
  if (!services.blender_locator_version) return std::nullopt;
  return services.blender_locator_version();
}

}  // namespace vellumo::core::blender
