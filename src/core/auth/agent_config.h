// Whether an agent's configuration file sends its model requests to this application's local
// server. Read only; the file is never written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumo::core::auth {

enum class AgentConfigClass : std::uint8_t {
  loopback_expected = 0,  // never returned; reporters use it for a match
  loopback_wrong_port = 1,
  non_loopback = 2,
  unparseable = 3,
  missing_config = 4,
  multiple_providers = 5,
};
inline constexpr std::uint8_t kAgentConfigMatch = 255;

std::string_view agent_config_class_text(AgentConfigClass value);

// 255 for a match, else an AgentConfigClass value 1..5.
std::uint8_t classify_agent_config(std::string_view text, std::uint16_t port);

// The most of an agent's "config.toml" that is read; a larger file is not an agent configuration.
inline constexpr std::size_t kAgentConfigReadLimit = 1u << 20;

enum class AgentConfigReadFailure : std::uint8_t { missing, unreadable, too_large };

struct AgentConfigFile {
  std::string text;
  std::chrono::system_clock::time_point modified;
};

// Reads an agent's configuration file (links followed): never more than the limit, never a
// device, pipe or folder (it is opened without blocking and must be a regular file).
std::expected<AgentConfigFile, AgentConfigReadFailure> read_agent_config(const std::filesystem::path& file);

}  // namespace vellumo::core::auth
