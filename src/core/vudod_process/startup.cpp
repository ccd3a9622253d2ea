#include "src/core/vudod_process/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vellumo::core::vudod_process {

RegistryStartupOutcome sweep_retained_processes(RegistryStartup startup) {
  RegistryStartupOutcome outcome;
  const std::optional<bool> env_retain_flag = parse_bool_env(startup.retain_variable);
  RegistryProviders providers = std::move(startup.providers);
  if (!providers.report_sink) providers.report_sink = handled_report_sink();
  if (!providers.rollout_probe) providers.rollout_probe = fingerprint_rollout;
  if (!providers.clock) providers.clock = &common::system_clock();

  if (startup.data_folder && !providers.pid_file) providers.pid_file = open_pid_file(*startup.data_folder);
  if (providers.pid_file) {
    outcome.orphans = check_retained_orphans(*providers.pid_file, *providers.report_sink, startup.end_orphan);
  }

  const common::Clock& clock = *providers.clock;
  const auto executor = providers.executor;
  auto sink = providers.report_sink;
  outcome.registry = AgentProcessRegistry::create(env_retain_flag, std::move(providers));

  if (env_retain_flag != false) {
    if (startup.install_relay_hooks) outcome.relay_installed = startup.install_relay_hooks(outcome.registry);
    outcome.server_flag_installed = install_registry_handle(outcome.registry);
    if (executor) {
      asio::co_spawn(*executor, vudod_registry_tick(outcome.registry, clock), asio::detached);
      outcome.reaper = true;
    }
  }

  const char* value = outcome.registry->retain_enabled() ? "on" : "off";
  const char* source = env_retain_flag ? "env" : "server";
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  spdlog::info("[vudod-process] event=retain_flag value={} source={} relay_installed={} server_flag_installed={} reaper={}",
               value, source, flag(outcome.relay_installed), flag(outcome.server_flag_installed), flag(outcome.reaper));
  sink->breadcrumb(fmt::format("retain flag {} (source={})", value, source));
  return outcome;
}

bool should_end_processes_at_exit(const AgentProcessRegistry& registry) { return registry.slot_count() > 0; }

asio::awaitable<void> end_all_processes(std::shared_ptr<AgentProcessRegistry> registry, std::string reason) {
  auto retire_all_awaitable = registry->retire_all(std::move(reason));
  co_await std::move(retire_all_awaitable);
}

}  // namespace vellumo::core::vudod_process
