/*
 * Brings the MCP configuration file up to the current schema by reading, parsing, editing,
 * serialising and atomically replacing it, and keeps the version reached in the key-value store.
 * migrate_mcp_config reads that version and runs the steps it calls for in ascending order; each
 * step loads the file afresh, so it sees what the step before it wrote. Steps 1 and 2 go through
 * add_server_config, which also accepts another file name in the same folder. A failed step is
 * logged, and a failure of the last one holds the recorded version back.
 */
#include "src/core/mcp/config_migration.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "src/core/app/settings.h"

namespace vellumo::core::mcp {

namespace {

namespace fs = std::filesystem;

std::expected<std::string, std::string> read_text(const fs::path& file) {
  // Without a data folder the path is relative: nothing is read from the current folder.
  if (!file.is_absolute()) return std::unexpected(std::string("the data folder is unavailable"));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_os_error_text());
  std::string text;
  std::array<char, 8192> buffer{};
  std::expected<std::string, std::string> result;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is taken before the close below, which could overwrite errno.
      result = std::unexpected(common::last_os_error_text());
      break;
    }
    if (n == 0) {
      result = std::move(text);
      break;
    }
    // Tested before the chunk is appended, so the text stays within the limit: 2048 full chunks of
    // 8192 bytes make exactly 16777216 and pass, and one byte more is refused.
    if (text.size() + static_cast<std::size_t>(n) > kMaxMcpConfigBytes) {
      result = std::unexpected(fmt::format("file is larger than {} bytes", kMaxMcpConfigBytes));
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// Parses with the strict reader's depth bound (so the value is never deeper than it allows),
// keeping the last of repeated keys.
std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  // This pass is a check whose tree is dropped; the second parse builds the value that the callers
  // edit.
  if (auto checked = common::json_reader::parse_document(text); !checked) return std::unexpected(checked.error().text());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> serialize(const nlohmann::json& document) {
  try {
    // dump throws on a string that is not UTF-8. Turning that into an error value lets the callers
    // stop before the file is touched.
    return document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> write_text(const fs::path& file, std::string_view text, const fs_atomic::Io& io) {
  // The lock spans the atomic replace, so this write cannot overlap one made by the configuration
  // commands.
  std::lock_guard lock(mcp_config_write_mutex());
  auto written = fs_atomic::write_file_atomic(file, text, {}, io);
  if (!written) return std::unexpected(written.error().message());
  return {};
}


// Migration 3: "exa" becomes the streamable HTTP form; the document is written back also when
// it held no "mcpServers" object.
std::expected<void, std::string> migrate_exa_to_http(const fs::path& data_folder, std::string_view url,
                                                     const fs_atomic::Io& io) {
  const fs::path file = data_folder / kMcpConfigFileName;
  auto text = read_text(file);
  if (!text) return std::unexpected(fmt::format("Failed to read MCP config: {}", text.error()));
  auto document = parse(*text);
  if (!document) return std::unexpected(fmt::format("Failed to parse MCP config: {}", document.error()));
  if (document->is_object()) {
    auto servers = document->find("mcpServers");
    // The entry is replaced whole, so fields added to it by hand do not survive, and it is created
    // when absent.
    if (servers != document->end() && servers->is_object()) (*servers)[std::string(kExaServerName)] = exa_http_entry(url);
  }
  auto serialized = serialize(*document);
  if (!serialized) return std::unexpected(fmt::format("Failed to serialize MCP config: {}", serialized.error()));
  if (auto written = write_text(file, *serialized, io); !written) {
    return std::unexpected(fmt::format("Failed to write MCP config: {}", written.error()));
  }
  return {};
}

// Migration 4: an "exa" entry whose "active" is not exactly false is switched off; nothing is
// written otherwise.
std::expected<void, std::string> disable_exa(const fs::path& data_folder, const fs_atomic::Io& io) {
  const fs::path file = data_folder / kMcpConfigFileName;
  auto text = read_text(file);
  if (!text) return std::unexpected(fmt::format("Failed to read MCP config: {}", text.error()));
  auto document = parse(*text);
  if (!document) return std::unexpected(fmt::format("Failed to parse MCP config: {}", document.error()));
  // An absent or differently shaped entry leaves nothing to switch off. It counts as success,
  // which lets the caller record version 4.
  if (!document->is_object()) return {};
  auto servers = document->find("mcpServers");
  if (servers == document->end() || !servers->is_object()) return {};
  auto exa = servers->find(kExaServerName);
  if (exa == servers->end() || !exa->is_object()) return {};
  auto active = exa->find("active");
  // The type test must come before get<bool>, which throws on other types. A missing flag, null or
  // the string "false" falls through and is overwritten with the boolean.
  if (active != exa->end() && active->is_boolean() && !active->get<bool>()) return {};
  (*exa)["active"] = false;
  auto serialized = serialize(*document);
  if (!serialized) return std::unexpected(fmt::format("Failed to serialize MCP config: {}", serialized.error()));
  if (auto written = write_text(file, *serialized, io); !written) {
    return std::unexpected(fmt::format("Failed to write MCP config: {}", written.error()));
  }
  return {};
}

// Reduces whatever the store holds to a version of at least 0: a missing value, a string or a
// fraction gives 0, and so does -3. Zero makes every step run.
std::int64_t stored_version(const KeyValueStore& store) {
  const auto value = store.get(kMcpVersionKey);
  if (!value) return 0;
  // The unsigned case comes first because is_number_integer is true for unsigned numbers too.
  // Clamping before the cast keeps a huge value from turning negative; a stored 7 gives 4.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMcpSchemaVersion) ? kMcpSchemaVersion : static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return std::max<std::int64_t>(value->get<std::int64_t>(), 0);
  return 0;
}

void record_version(KeyValueStore& store, std::int64_t version) {
  store.set(kMcpVersionKey, version);
  // A failed save does not fail the migration; if the new version did not reach the disk, the same
  // steps may run again at the next start.
  if (auto saved = store.save(); !saved) spdlog::warn("Failed to save store.json after the MCP migration: {}", saved.error());
}

}  // namespace

nlohmann::json exa_stdio_entry() {
  // Brace depth decides the JSON kind here: two plain strings become the "args" array, while a
  // nested name and value pair makes "env" an object.
  return {{"command", "npx"},
          {"args", {"-y", "exa-mcp-server"}},
          {"env", {{"EXA_API_KEY", "YOUR_EXA_API_KEY_HERE"}}},
          {"active", false}};
}

nlohmann::json exa_http_entry(std::string_view url) {
  // The command is empty but present, and "args" is an empty array, because read_server_entry
  // demands both members even of an entry that is reached by address.
  return {{"type", "http"},
          {"url", url},
          {"command", ""},
          {"args", nlohmann::json::array()},
          {"env", nlohmann::json::object()},
          {"active", false}};
}

std::expected<void, std::string> add_server_config(const fs::path& data_folder, std::string_view server_name,
                                                   const nlohmann::json& entry, std::optional<std::string_view> file_name,
                                                   const fs_atomic::Io& io) {
  auto file = common::safe_path::join_name(data_folder, file_name.value_or(kMcpConfigFileName));
  if (!file) {
    return std::unexpected(
        fmt::format("Failed to read config file: {}", common::safe_path::to_text(file.error())));
  }
  auto text = read_text(*file);
  if (!text) return std::unexpected(fmt::format("Failed to read config file: {}", text.error()));
  auto document = parse(*text);
  if (!document) return std::unexpected(fmt::format("Failed to parse config: {}", document.error()));
  if (!document->is_object()) return std::unexpected(std::string("Config root is not an object"));
  // Indexing creates a null member when the key is missing, and the next line turns it into an
  // object. An explicit null is treated alike, while an array or a string ends in an error before
  // anything is written.
  auto& servers = (*document)["mcpServers"];
  if (servers.is_null()) servers = nlohmann::json::object();
  if (!servers.is_object()) return std::unexpected(std::string("mcpServers is not an object"));
  // An entry of the same name is replaced, not merged.
  servers[std::string(server_name)] = entry;
  auto serialized = serialize(*document);
  if (!serialized) return std::unexpected(fmt::format("Failed to serialize config: {}", serialized.error()));
  if (auto written = write_text(*file, *serialized, io); !written) {
    return std::unexpected(fmt::format("Failed to write config file: {}", written.error()));
  }
  return {};
}

std::expected<void, std::string> add_server_config(std::string_view server_name, const nlohmann::json& entry,
                                                   std::optional<std::string_view> file_name) {
  auto data_folder = app::get_tovra_data_folder_path();
  if (!data_folder) return std::unexpected(fmt::format("Failed to read config file: {}", data_folder.error()));
  return add_server_config(*data_folder, server_name, entry, file_name);
}

std::expected<void, std::string> migrate_mcp_config(KeyValueStore& store, const MigrationInputs& inputs) {
  const std::int64_t version = stored_version(store);
  // The version is written again even when nothing is due, which brings a stored number above 4
  // back to 4.
  if (version >= kMcpSchemaVersion) {
    record_version(store, kMcpSchemaVersion);
    return {};
  }
  // The comparisons use the version read at the start, so a store at 0 runs all four steps and one
  // at 2 runs steps 3 and 4. Failures of steps 1 to 3 do not stop the later ones.
  if (version < 1) {
    spdlog::info("Migrating MCP schema version 1");
    if (auto added = add_server_config(inputs.data_folder, kExaServerName, exa_stdio_entry(), std::nullopt, inputs.io);
        !added) {
      spdlog::warn("Failed to add server config (benign on fresh install): {}", added.error());
    }
  }
  if (version < 2) {
    spdlog::info("Migrating MCP schema version 2: Adding Tovra Browser MCP");
    if (auto added =
            add_server_config(inputs.data_folder, kBrowserServerName, browser_server_entry(), std::nullopt, inputs.io);
        !added) {
      spdlog::warn("Failed to add Tovra Browser MCP server config (benign on fresh install): {}", added.error());
    }
  }
  if (version < 3) {
    spdlog::info("Migrating MCP schema version 3: Updating Exa to streamable HTTP");
    if (auto migrated = migrate_exa_to_http(inputs.data_folder, inputs.exa_mcp_url, inputs.io); !migrated) {
      spdlog::warn("Failed to migrate Exa to HTTP (benign on fresh install): {}", migrated.error());
    }
  }
  // No test is needed here, since the early return above leaves versions up to 3.
  spdlog::info("Migrating MCP schema version 4: Disabling Exa by default");
  if (auto disabled = disable_exa(inputs.data_folder, inputs.io); !disabled) {
    spdlog::warn("Failed to disable Exa (benign on fresh install): {}", disabled.error());
    // Recording 3 makes the next start retry step 4 alone. With version 0 and no file yet, every
    // step fails and 3 is stored; once a default file with an inactive "exa" entry exists, the
    // next start finds nothing to change and stores 4.
    record_version(store, 3);
    return {};
  }
  record_version(store, kMcpSchemaVersion);
  return {};
}

std::expected<void, std::string> migrate_mcp_config(KeyValueStore& store) {
  MigrationInputs inputs;
  // When the folder is unknown the path stays empty, the file name becomes relative and read_text
  // refuses it, so a store below version 4 ends at 3.
  if (auto data_folder = app::get_tovra_data_folder_path()) inputs.data_folder = *data_folder;
  inputs.exa_mcp_url = configured_exa_mcp_url();
  return migrate_mcp_config(store, inputs);
}

}  // namespace vellumo::core::mcp
