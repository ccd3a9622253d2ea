// The registry's start-up and end: built once by the set-up hook from the environment and the
// previous run's retained-processes file, and retired at exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "src/core/vudod_process/registry.h"

namespace vellumo::core::vudod_process {

inline constexpr const char* kRetainProcessVariable = "VELLUMO_VUDOD_RETAIN_PROCESS";

// The managed state the commands and the exit sequence look up.
struct VudodProcessRegistry {
  std::shared_ptr<AgentProcessRegistry> registry;
  // The runtime the registry's tasks run on (the exit sequence waits on it).
  boost::asio::any_io_executor executor;
};

struct RegistryStartup {
  // The value of VELLUMO_VUDOD_RETAIN_PROCESS (nullptr when unset).
  const char* retain_variable = nullptr;
  // The application data folder; none when it could not be resolved (no pid file).
  std::optional<std::filesystem::path> data_folder;
  // Clock, session source, payload-wall probe and executor; the rollout probe, the report sink
  // and the pid file are filled in here when empty.
  RegistryProviders providers;
  // Ends a confirmed process of the previous run (the child-process layer's verified signal).
  VerifiedProcessEnder end_orphan;
  // Hands the registry to the model relay as its retention hooks; answers whether this call
  // installed them. Empty: not installed.
  std::function<bool(const std::shared_ptr<AgentProcessRegistry>&)> install_relay_hooks;
};

struct RegistryStartupOutcome {
  std::shared_ptr<AgentProcessRegistry> registry;
  OrphanSweep orphans;
  bool relay_installed = false;
  bool server_flag_installed = false;
  bool reaper = false;
};

// Checks the previous run's file, builds the registry, wires it to the relay, the services'
// retain flag and the interval task, and logs the retain_flag line. Never fails.
RegistryStartupOutcome sweep_retained_processes(RegistryStartup startup);

// Whether the registry has processes to end at exit (read under its lock).
bool should_end_processes_at_exit(const AgentProcessRegistry& registry);
// Ends every process with `reason` (retire_all).
asio::awaitable<void> end_all_processes(std::shared_ptr<AgentProcessRegistry> registry, std::string reason);

}  // namespace vellumo::core::vudod_process
