// The library's per-user folders: the global data folder and the global
// configuration folder, under KESTRINE_GLOBAL_PATH when it is set, otherwise
// under the per-user local state folder ($XDG_STATE_HOME, default
// ~/.local/state) joined with "Taldren/kestrine". Computed afresh on every
// request and created on demand, with direct system calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrine/error-set/error_set.h"

namespace kestrine::config {

using ConfigError = error_set::LoneInternal;
template <typename T>
using ConfigResult = std::expected<T, ConfigError>;


ConfigResult<std::filesystem::path> global_data_dir();
ConfigResult<std::filesystem::path> global_config_dir();
ConfigResult<std::filesystem::path> global_config_path();
// The shared-store registry: the global data folder joined with stores/registry.toml.
ConfigResult<std::filesystem::path> shared_store_registry_path();

ConfigResult<std::filesystem::path> external_dir(const std::array<std::uint8_t, 16>& id);
ConfigResult<std::filesystem::path> external_dot_dir(const std::array<std::uint8_t, 16>& id);
ConfigResult<std::optional<std::filesystem::path>> existing_external_dot_dir(const std::array<std::uint8_t, 16>& id);

// The name of the library's service socket: KESTRINE_SERVICE_SOCKET when it
// names a single file, else "kestrine_service"; settled once per process.
const std::string& service_socket_name();
// The validation of one reading (absent = unset).
std::string validate_service_socket_name(const std::optional<std::string>& value);

}  // namespace kestrine::config
