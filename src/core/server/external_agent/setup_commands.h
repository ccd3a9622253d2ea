// The front-end set-up commands of the external agents: each checks the shared context (data
// folder, token file, token, local port), wires the outside application and records it in the
// connections store. Every failure is a `SetupFailure` (already reported).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/server/external_agent/external_agent.h"

namespace vellumo::core::server::external_agent {

struct ExternalSetupContext {
  std::filesystem::path data_folder;
  std::string token;
  std::uint16_t port = 0;
};

// Data folder ("app_data_unavailable"), token file ("external_agents_disabled"), token
// ("token_unavailable"), port ("local_port_unavailable"), in this order.
std::expected<ExternalSetupContext, SetupFailure> external_setup_context(
    std::string_view app, const std::expected<std::filesystem::path, std::string>& data_folder,
    std::optional<std::uint16_t> port);

// Where the command-line programs and the Vudod home are found (the process's own by default).
struct SetupEnvironment {
  std::optional<std::string> path_env;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> vudod_home;
  // Where desktop applications keep their configuration: $XDG_CONFIG_HOME when it is absolute,
  // else the home folder's ".config".
  std::optional<std::filesystem::path> config_home;
  const common::Clock* clock = &common::system_clock();
  static SetupEnvironment of_process();
};

enum class CliApp { claude_code, grok };

// Claude Code or Grok through their own command line: "claude_not_found", "claude_setup_timeout",
// "claude_setup_failed" (and the "grok_" forms).
boost::asio::awaitable<std::expected<void, SetupFailure>> external_agent_setup_cli(CliApp which,
                                                                                   ExternalSetupContext context,
                                                                                   ConnectionsStore& store,
                                                                                   SetupEnvironment environment);

// The Vudod entry: "vudod_home_unavailable", "vudod_config_write_failed",
// "connection_state_unavailable".
std::expected<void, SetupFailure> external_agent_setup_vudod(const ExternalSetupContext& context,
                                                             ConnectionsStore& store,
                                                             const SetupEnvironment& environment);

// The ComfyUI package into the given folder's "custom_nodes" or the first installation found in
// the home folder: "comfyui_invalid_folder", "comfyui_not_found", "comfyui_write_failed",
// "connection_state_unavailable".
std::expected<void, SetupFailure> external_agent_setup_comfyui(const ExternalSetupContext& context,
                                                               const std::optional<std::string>& custom_nodes_dir,
                                                               ConnectionsStore& store,
                                                               const SetupEnvironment& environment);

// The first ComfyUI installation among the home folder's usual places, its "custom_nodes"
// created when missing.
std::optional<std::filesystem::path> find_comfyui_custom_nodes_in_home(const std::filesystem::path& home);

// At most this many bytes of each of the desktop application's files are read.
inline constexpr std::uintmax_t kComfyDesktopFileLimit = 1024 * 1024;
// At most this many entries of its install folder are looked at.
inline constexpr std::size_t kComfyDesktopFolderEntries = 256;

// The installation the ComfyUI desktop application recorded in its configuration folders
// ("Comfy Desktop", then "ComfyUI", under `config_home`): the "installPath"s of
// installations.json, the entries of settings.json's "installDir" (each tried as X/"ComfyUI",
// then X, for a "main.py"), then config.json's "basePath" and extra_models_config.yaml's
// "comfyui"/"base_path" (a "custom_nodes" folder, else a "main.py"). A missing, oversized or
// unreadable file contributes nothing; none when no candidate holds an installation.
std::optional<std::filesystem::path> find_comfyui_custom_nodes_in_desktop_config(
    const std::filesystem::path& config_home);

// The desktop application's installations first, then the home folder's usual places.
std::optional<std::filesystem::path> find_comfyui_custom_nodes(const SetupEnvironment& environment);

// Writes the Claude Desktop bundle and hands it to the desktop's handler (`open`, which gets the
// bundle's path): "extension_payload_missing", "extension_write_failed", "extension_open_failed",
// "connection_state_unavailable".
std::expected<void, SetupFailure> external_agent_setup_claude_desktop(
    const ExternalSetupContext& context, ConnectionsStore& store,
    const std::function<std::expected<void, std::string>(const std::string&)>& open);

// The folder picker's answer as a path: a plain path as it is; a "file://" URL (host empty or
// "localhost") as its decoded path; any other URL is "URL is not a valid path".
std::expected<std::string, std::string> picked_folder_path(std::string_view answer);

// "unsupported_app" for "other" and unknown names, else the store's mark.
std::expected<void, SetupFailure> external_agent_mark_configured(std::string_view app, ConnectionsStore& store);

// Undoes one application's set-up and forgets it.
boost::asio::awaitable<std::expected<void, SetupFailure>> external_agent_forget(
    std::string app, ConnectionsStore& store, std::expected<std::filesystem::path, std::string> data_folder,
    SetupEnvironment environment);

}  // namespace vellumo::core::server::external_agent
