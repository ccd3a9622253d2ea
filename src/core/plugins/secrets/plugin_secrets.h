// Plugin secrets: one value per (plugin, declared secret name), kept in the encrypted secret
// store under "plugin:<id>:<NAME>". The front end can set, clear and ask whether a secret is set;
// only a plugin call reads the value back.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/secret_store/secret_store.h"

namespace vellumo::core::plugins {

inline constexpr std::size_t kMaxPluginSecretNameLength = 64;
inline constexpr std::string_view kInvalidPluginSecretName = "invalid plugin secret name";
inline constexpr std::string_view kSecureStorageUnavailable = "Secure storage failed to initialize. Restart Vellumo.";

// Records a plugin store warning once per (code, plugin id).
using PluginStoreWarning = std::function<void(std::string_view code, std::string_view plugin_id)>;

// 1 to 64 characters: an upper-case letter A-Z, then A-Z, 0-9 or "_".
bool is_valid_plugin_secret_name(std::string_view name) noexcept;

// "plugin:<id>:<name>", or "invalid plugin id" (tested first) / "invalid plugin secret name".
std::expected<std::string, std::string> plugin_secret_key(std::string_view plugin_id, std::string_view name);

std::expected<void, std::string> set_plugin_secret(const secret_store::SecretStoreState& state,
                                                   const PluginStoreWarning& warn, std::string_view plugin_id,
                                                   std::string_view name, std::string_view value);
std::expected<void, std::string> clear_plugin_secret(const secret_store::SecretStoreState& state,
                                                     const PluginStoreWarning& warn, std::string_view plugin_id,
                                                     std::string_view name);
std::expected<bool, std::string> plugin_secret_is_set(const secret_store::SecretStoreState& state,
                                                      const PluginStoreWarning& warn, std::string_view plugin_id,
                                                      std::string_view name);

// Why a call could not read its secret: the route's status, message and code.
struct PluginSecretFailure {
  unsigned status = 500;
  std::string message;
  std::string code;
  friend bool operator==(const PluginSecretFailure&, const PluginSecretFailure&) = default;
};

// Reads a stored value for a plugin call. A read error is the reader's error text.
using PluginSecretReader = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view key)>;

// The value; none when nothing (or the empty text) is stored; or the failure.
std::expected<std::optional<std::string>, PluginSecretFailure> read_plugin_secret_for_call(
    std::string_view plugin_id, std::string_view name, const PluginSecretReader* reader);

}  // namespace vellumo::core::plugins
