// The MCP configuration file (mcp_config.json in the data folder) brought up to schema version 4
// at every start, step by step, with the version reached recorded as "mcp_version" in the
// application's key-value store; and the helpers the migration and the MCP supervision share.
// The file is always rewritten through an atomic replace, so a failed write leaves it intact.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/mcp/config/mcp_config.h"

namespace vellumo::core::mcp {

inline constexpr std::string_view kMcpVersionKey = "mcp_version";
inline constexpr std::int64_t kMcpSchemaVersion = 4;

// The application's key-value store as the migration sees it ("store.json", opened by the set-up
// hook through the framework's store plug-in).
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  virtual std::expected<void, std::string> save() = 0;
};

// The migrations' server entries.
nlohmann::json exa_stdio_entry();
nlohmann::json exa_http_entry(std::string_view url);

// Inserts or replaces `server_name` under "mcpServers" of `file_name` (mcp_config.json when none)
// in `data_folder`, and writes the whole file back (pretty, sorted keys) atomically. Errors:
// "Failed to read config file: {}", "Failed to parse config: {}", "Config root is not an object",
// "mcpServers is not an object", "Failed to serialize config: {}", "Failed to write config file: {}".
std::expected<void, std::string> add_server_config(const std::filesystem::path& data_folder,
                                                   std::string_view server_name, const nlohmann::json& entry,
                                                   std::optional<std::string_view> file_name = std::nullopt,
                                                   const fs_atomic::Io& io = {});

// The same with the data folder of settings.json.
std::expected<void, std::string> add_server_config(std::string_view server_name, const nlohmann::json& entry,
                                                   std::optional<std::string_view> file_name = std::nullopt);

struct MigrationInputs {
  std::filesystem::path data_folder;
  std::string exa_mcp_url = std::string(kExaMcpUrlPlaceholder);
  fs_atomic::Io io;
};

// Runs the migrations that the stored version asks for; every failure is logged and absorbed; the
// store is saved before it returns (a failed save is logged). Always succeeds.
std::expected<void, std::string> migrate_mcp_config(KeyValueStore& store, const MigrationInputs& inputs);

// The same with the data folder of settings.json and the configured Exa address: what the set-up
// step calls.
std::expected<void, std::string> migrate_mcp_config(KeyValueStore& store);

}  // namespace vellumo::core::mcp
