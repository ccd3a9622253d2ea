// The building blocks of the external-agent set-ups: the endpoint values given to the outside
// applications, finding their command-line programs, running those programs as bounded children,
// the Vudod configuration entry (a layout-keeping text edit, checked by a TOML parser) and the
// placeholders of the Claude Desktop manifest.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"

namespace vellumo::core::server::external_agent {

inline constexpr std::string_view kMcpServerName = "vellumo";
// Both runs of one command-line registration together.
inline constexpr std::chrono::seconds kCliRunLimit{20};
inline constexpr std::string_view kVudodConfigName = "config.toml";

// "http://127.0.0.1:{port}/mcp".
std::string mcp_endpoint_url(std::uint16_t port);

// Each folder joined with `program`, `program` + ".exe" and `program` + ".cmd", folder by folder.
std::vector<std::filesystem::path> command_candidates_in_folders(const std::vector<std::filesystem::path>& folders,
                                                                 std::string_view program);

// Where a program is looked for: the absolute entries of `path_env` in order (empty and relative
// entries are skipped: they would name the working folder), then home's ".local/bin" (and for
// "claude" home's ".claude/local"), then "/opt/homebrew/bin" and "/usr/local/bin".
std::vector<std::filesystem::path> cli_search_folders(std::string_view program, std::optional<std::string_view> path_env,
                                                      const std::optional<std::filesystem::path>& home);

// The first candidate that is an existing regular file.
std::optional<std::filesystem::path> find_cli(std::string_view program, std::optional<std::string_view> path_env,
                                              const std::optional<std::filesystem::path>& home);
// The same with this process's `PATH` and home folder.
std::optional<std::filesystem::path> find_cli(std::string_view program);

std::vector<std::string> claude_code_remove_args();
std::vector<std::string> claude_code_add_args(std::uint16_t port, std::string_view token);
std::vector<std::string> grok_remove_args();
std::vector<std::string> grok_add_args(std::uint16_t port, std::string_view token);

enum class CliRun { succeeded, failed, timed_out };

// Runs `program` with `remove_args` (its exit status ignored), then with `add_args`, every stream
// on /dev/null, both within `limit` on `clock`; past it the child's group is killed. The argument
// lists hold the token and are never logged.
boost::asio::awaitable<CliRun> register_with_cli(std::filesystem::path program, std::vector<std::string> remove_args,
                                                 std::vector<std::string> add_args, const common::Clock& clock,
                                                 std::chrono::nanoseconds limit = kCliRunLimit);
// Only the removal (for forgetting an application); its outcome is the caller's to ignore.
boost::asio::awaitable<CliRun> unregister_with_cli(std::filesystem::path program, std::vector<std::string> remove_args,
                                                   const common::Clock& clock,
                                                   std::chrono::nanoseconds limit = kCliRunLimit);

// `vudod_home_env` when set and not empty, else home's ".vudod"; none without either.
std::optional<std::filesystem::path> vudod_home(std::optional<std::string_view> vudod_home_env,
                                                const std::optional<std::filesystem::path>& home);
std::optional<std::filesystem::path> vudod_home();

// The text of `config` with the table `[mcp_servers."vellumo"]` (and its sub-tables) set to the
// endpoint and the bearer, everything else kept byte for byte. The error's text when `config`
// does not parse, its `mcp_servers` is not a table, or the edit would change anything else.
std::expected<std::string, std::string> with_vudod_entry(std::string_view config, std::uint16_t port,
                                                          std::string_view token);
// `config` without the "vellumo" entry of `mcp_servers`, checked the same way.
std::expected<std::string, std::string> without_vudod_entry(std::string_view config);

// Writes the entry into home's "config.toml" (created with its folder, mode 0600; an existing
// file loses its group and other permission bits). The file is replaced atomically or left.
std::expected<void, std::string> write_vudod_entry(const std::filesystem::path& home, std::uint16_t port,
                                                   std::string_view token);
// Removes the entry; an unchanged file is not written.
std::expected<void, std::string> remove_vudod_entry(const std::filesystem::path& home);

// Replaces the string at `pointer` (a JSON pointer) of `document`, which must be exactly
// `placeholder`, by `value`. False when the value is missing or different.
bool replace_json_placeholder(nlohmann::json& document, std::string_view pointer, std::string_view placeholder,
                              std::string_view value);

}  // namespace vellumo::core::server::external_agent
