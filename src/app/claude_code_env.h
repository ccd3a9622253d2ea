// The user-level environment variables that point the Claude Code command-line tool at a chosen
// endpoint. They live in one file of the user's environment.d folder
// ($XDG_CONFIG_HOME/environment.d/vellumo-claude-code.conf, mode 0600), which the user's
// session manager reads for programs started later; the application's own environment is not
// changed and no value (the key least of all) is put on a command line or in the log.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumo::app {

inline constexpr std::string_view kClaudeCodeEnvironmentFileName = "vellumo-claude-code.conf";
inline constexpr std::array<std::string_view, 5> kClaudeCodeVariables = {
    "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL"};
// Written as the token when no key is given.
inline constexpr std::string_view kPlaceholderAuthToken = "xxx";

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

/// $XDG_CONFIG_HOME/environment.d/vellumo-claude-code.conf ($HOME/.config when unset).
std::optional<std::filesystem::path> claude_code_environment_file();

/// A variable name the session manager accepts: a letter or "_", then letters, digits or "_".
bool is_valid_variable_name(std::string_view name) noexcept;

/// One "NAME=VALUE" line for environment.d(5): the value double-quoted, "\", '"' and "`"
/// escaped and "$" written so that no expansion happens. The value must hold no line break.
std::string environment_line(std::string_view name, std::string_view value);

/// The assignments of a file in that form, in order (the reverse of `environment_line`).
EnvironmentPairs read_environment_assignments(std::string_view text);

/// The pairs in the command's order: base URL, token (the placeholder without a key), the three
/// models when given, then every custom element with a text "key" and a text "value".
EnvironmentPairs claude_code_pairs(const std::string& api_url, const std::optional<std::string>& api_key,
                                   const std::optional<std::string>& big_model,
                                   const std::optional<std::string>& medium_model,
                                   const std::optional<std::string>& small_model,
                                   const std::vector<nlohmann::json>& custom_env_vars);

/// Writes the pairs into `file` (atomically, mode 0600), replacing earlier lines of the same
/// names and keeping every other line. The first pair with a bad name or a line break in its
/// value ends the command with "Failed to set env var {}: {}"; the pairs before it are written.
std::expected<void, std::string> set_user_environment(const std::filesystem::path& file, const EnvironmentPairs& pairs);

/// Removes the lines of `names` from `file`; every other line is kept. Never fails.
void remove_user_environment(const std::filesystem::path& file, std::span<const std::string_view> names);

/// The commands.
std::expected<void, std::string> launch_claude_code_with_config(const std::string& api_url,
                                                                const std::optional<std::string>& api_key,
                                                                const std::optional<std::string>& big_model,
                                                                const std::optional<std::string>& medium_model,
                                                                const std::optional<std::string>& small_model,
                                                                const std::vector<nlohmann::json>& custom_env_vars);
void clear_claude_code_env();

}  // namespace vellumo::app
