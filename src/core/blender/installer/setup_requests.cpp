#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/installer/installer_internal.h"

namespace vellumo::core::blender::installer {

namespace {

constexpr std::string_view kCoalescedReason = "running a coalesced setup request";

// Runs the flow; a failure of the run is logged and never ends the period's holder.
asio::awaitable<void> run_once(const SetupRunner& run, SetupRequest request) {
  try {
    auto run_awaitable = run(std::move(request));
    co_await std::move(run_awaitable);
  } catch (const std::exception& error) {
    spdlog::error("[blender-installer] setup run failed: {}", error.what());
  }
}

}  // namespace

SetupRunner install_flow_runner() {
  return [](SetupRequest request) -> asio::awaitable<void> {
    auto services = std::static_pointer_cast<const InstallServices>(request.handle);
    if (services) {
      auto install_blender_extension_awaitable = install_blender_extension(std::move(services));
      co_await std::move(install_blender_extension_awaitable);
    }
  };
}

asio::awaitable<void> drain_coalesced_setups(SetupGuard& guard, std::string reason, SetupRunner run,
                                             SetupCoordinator& coordinator) {
  for (;;) {
    auto next = coordinator.take_pending_setup(guard);
    if (!next) co_return;
    spdlog::info("[blender-installer] {}", reason);
    auto run_once_awaitable = run_once(run, std::move(*next));
    co_await std::move(run_once_awaitable);
  }
}

asio::awaitable<void> request_setup(SetupRequest request, SetupRunner run, SetupCoordinator& coordinator) {
  auto guard = coordinator.begin_setup(request);
  if (!guard) {
    spdlog::info("[blender-installer] setup already in flight; coalesced one pending rerun");
    co_return;
  }
  auto run_once_awaitable = run_once(run, std::move(request));
  co_await std::move(run_once_awaitable);
  std::string reason(kCoalescedReason);
  auto drain_coalesced_setups_awaitable = drain_coalesced_setups(*guard, std::move(reason), run, coordinator);
  co_await std::move(drain_coalesced_setups_awaitable);
  coordinator.finish_setup(std::move(*guard));
}

void admit_late_discovery(SetupRequest request, const fs::path& executable, SetupRunner run,
                          const asio::any_io_executor& executor, const common::Clock& clock,
                          SetupCoordinator& coordinator) {
  auto admitted = coordinator.admit_late_discovery(executable, clock.monotonic_now());
  if (!admitted) return;
  const unsigned count = admitted->second;
  spdlog::info("[blender-installer] admitted trigger=status_late_discovery accepted_count={}", count);
  detail::add_breadcrumb("blender.install_setup",
                         fmt::format("{{\"trigger\":\"status_late_discovery\",\"accepted_count\":{}}}", count));
  auto guard = std::make_shared<SetupGuard>(std::move(admitted->first));
  auto task = [](std::shared_ptr<SetupGuard> guard, SetupRequest request, SetupRunner run,
                 SetupCoordinator& coordinator) -> asio::awaitable<void> {
    auto run_once_awaitable = run_once(run, std::move(request));
    co_await std::move(run_once_awaitable);
    std::string reason(kCoalescedReason);
    auto drain_coalesced_setups_awaitable = drain_coalesced_setups(*guard, std::move(reason), run, coordinator);
    co_await std::move(drain_coalesced_setups_awaitable);
    coordinator.finish_setup(std::move(*guard));
  };
  asio::co_spawn(executor, task(std::move(guard), std::move(request), std::move(run), coordinator), asio::detached);
}

}  // namespace vellumo::core::blender::installer
