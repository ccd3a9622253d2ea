// The MCP configuration file (mcp_config.json in the data folder) and the small pure readers the
// MCP servers share: the default text, the settings rule, a server entry's launch parameters,
// the start rule, the reconnect delays, the bridge port and the text tests of failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/mcp/records/mcp_records.h"

namespace vellumo::core::mcp {

using records::McpSettings;

inline constexpr std::string_view kMcpConfigFileName = "mcp_config.json";
inline constexpr std::string_view kBrowserServerName = "Tovra Browser MCP";
inline constexpr std::string_view kBrowserBridgePort = "17389";
inline constexpr std::string_view kBridgePortVariable = "BRIDGE_PORT";
inline constexpr std::string_view kExaServerName = "exa";
// The address of the hosted Exa MCP endpoint is a setting: this variable, else the placeholder,
// which cannot connect (start-up warns while it is in use).
inline constexpr std::string_view kExaMcpUrlVariable = "VELLUMO_MCP_EXA_URL";
inline constexpr std::string_view kExaMcpUrlPlaceholder = "https://exa.placeholder.invalid/mcp";
inline constexpr std::string_view kExaUrlUnsetWarning =
    "[mcp] VELLUMO_MCP_EXA_URL is not set: the default exa entry cannot connect";
inline constexpr std::string_view kMcpUpdateEvent = "mcp-update";
// A configuration file larger than this is not read.
inline constexpr std::size_t kMaxMcpConfigBytes = 16 * 1024 * 1024;

// The configured Exa address: the variable when set and not empty, else the placeholder.
std::string configured_exa_mcp_url();
bool is_exa_placeholder(std::string_view url);

// The text written when mcp_config.json is missing: seven inactive entries and the default
// settings, two-space indentation, no trailing line feed. `exa_url` fills the "exa" entry.
std::string default_mcp_config_text(std::string_view exa_url);

// The browser MCP entry that `get_mcp_configs` adds back when it is missing.
nlohmann::json browser_server_entry();

// The settings rule: absent or undecodable → all defaults; an object key by key (unknown keys
// ignored, missing keys defaulted); an array positionally (at most eight elements).
McpSettings read_mcp_settings(const nlohmann::json* value);
// The settings as the "mcpSettings" member is written (eight keys in table order).
nlohmann::json mcp_settings_json(const McpSettings& settings);

// The launch parameters of one server entry.
struct McpServerEntry {
  std::string command;
  std::vector<nlohmann::json> args;
  std::optional<std::string> type;
  std::optional<std::string> url;
  std::optional<std::uint64_t> timeout;          // seconds
  std::map<std::string, nlohmann::json> env;      // ordered by name
  std::map<std::string, nlohmann::json> headers;  // ordered by name
};
// All or nothing: an object with a string "command" and an array "args"; "env" and "headers"
// objects when present; "type", "url" strings or absent; "timeout" a non-negative integer or
// absent.
std::optional<McpServerEntry> read_server_entry(const nlohmann::json& entry);
inline std::optional<McpServerEntry> extract_command_args(const nlohmann::json& entry) {
  return read_server_entry(entry);
}
// "active" when it is a boolean; none otherwise.
std::optional<bool> entry_active_flag(const nlohmann::json& entry);
// The start rule: started unless "active" is exactly false.
bool should_start_entry(const nlohmann::json& entry);

// The one reader of a "BRIDGE_PORT" text: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_bridge_port(std::string_view text);
// The bridge port of an entry: env → "BRIDGE_PORT" as a string read by `parse_bridge_port`.
std::optional<std::uint16_t> entry_bridge_port(const nlohmann::json& entry);

// The delay before the n-th reconnect attempt (n from 1), saturated to u64 milliseconds.
std::uint64_t reconnect_delay_ms(const McpSettings& settings, std::uint32_t attempt);
// "toolCallTimeoutSeconds" raised to at least 1.
std::chrono::seconds effective_tool_call_timeout(const McpSettings& settings);

// Text tests of failures.
bool is_transport_failure_text(std::string_view text);
bool is_extension_disconnected_text(std::string_view text);
// The text of a tool result's first content item when it is a text item.
std::optional<std::string> first_text_content(const nlohmann::json& result);

// Parses a configuration text (depth-bounded; a repeated key keeps its later value); the error
// is the parser's message.
std::expected<nlohmann::json, std::string> parse_config_text(std::string_view text);

// The document as the configuration commands write it: keys in byte order, two-space indent;
// the error is the serialiser's (a string that is not UTF-8).
std::expected<std::string, std::string> serialize_config(const nlohmann::json& document);

// Every rewrite of mcp_config.json (the commands, the start-up run, the migration) holds this
// lock while it writes, so writes never overlap.
std::mutex& mcp_config_write_mutex();

// Sends "mcp-update" {"server": name}; a failed emit is logged.
using EventEmit = std::function<std::expected<void, std::string>(std::string_view event, const nlohmann::json& payload)>;
void emit_mcp_update(const EventEmit& emit, std::string_view server_name);

}  // namespace vellumo::core::mcp
