// The front end's `vudod_process_spawn`: starts one agent program from the resources as a new
// registry slot under a fresh process key, and the two local-access commands of the module.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/child_process.h"
#include "src/core/vudod_process/agent_stdio.h"
#include "src/core/vudod_process/registry.h"

namespace vellumo::core::vudod_process {

inline constexpr std::size_t kAgentEnvMaxEntries = 256;
inline constexpr std::size_t kAgentEnvNameMaxBytes = 256;
inline constexpr std::size_t kAgentEnvValueMaxBytes = 65536;
inline constexpr const char* kTurnIdVariable = "VELLUMO_VUDOD_TURN_ID";
inline constexpr const char* kVudodHomeVariable = "VUDOD_HOME";

// "~rp." and a random version-4 UUID as 32 lower-case hexadecimal digits.
std::string make_process_key();

// The front end's variables checked and ordered by name, with VELLUMO_VUDOD_TURN_ID set to the
// process key; or "invalid_env", "missing_vudod_home", "invalid_vudod_home".
std::expected<platform::process::Environment, std::string> validate_agent_env(
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& process_key);

// What the spawn needs of the rest of the application.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  // The agent program in the resources when it is a regular file.
  virtual std::optional<std::string> resolve_agent_program() = 0;
  virtual asio::awaitable<std::expected<std::shared_ptr<AgentProcessHandle>, platform::process::SpawnError>>
  spawn_process(SpawnSpec spec, std::shared_ptr<StdioSink> sink) = 0;
  // The scoped-token listener for the process; its handle stops it when released. The error is
  // the listener's failure code.
  virtual std::expected<std::shared_ptr<void>, std::string> start_token_listener(const std::string& vudod_home,
                                                                                 std::uint32_t pid,
                                                                                 const std::string& launch) = 0;
  virtual asio::awaitable<std::optional<PidfileEntry>> probe_identity(std::uint32_t pid) = 0;
  // The current launch's session and text, or the relay keys' refusal code.
  virtual std::expected<std::pair<SessionIdentity, std::string>, std::string> current_launch() = 0;
};

struct SpawnArguments {
  std::vector<std::pair<std::string, std::string>> env;
  std::shared_ptr<StdioSink> stdio;
  // Whether the front end gave the agent's token command (the host holds it).
  bool token_command = false;
  std::optional<std::string> epoch;
};

// `vudod_process_spawn`; never fails, a refusal is an answer with its reason.
asio::awaitable<records::VudodProcessSpawnResult> vudod_process_spawn(std::shared_ptr<AgentProcessRegistry> registry,
                                                                      std::shared_ptr<AgentHost> host,
                                                                      SpawnArguments arguments);

// `probe_local_access`: whether a TCP connection to 127.0.0.1 at the local server's port is made
// within 0.5 s; false without trying when there is no port.
bool probe_local_access(std::optional<std::uint16_t> port);

// `open_permission_settings`: no kind has a settings page on this system; each answers
// "unsupported permission kind '{}' on linux" (also filed as a handled error).
std::expected<void, std::string> open_permission_settings(const std::string& kind);

}  // namespace vellumo::core::vudod_process
