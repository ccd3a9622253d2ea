#include "src/core/plugins/secrets/plugin_secrets.h"

#include "common/text/utf8.h"
#include "src/core/plugins/resources/plugin_resources.h"

namespace vellumo::core::plugins {
namespace {

// The opened store, or the store's own text (recorded once per plugin).
std::expected<std::shared_ptr<secret_store::SecretStore>, std::string> open_store(
    const secret_store::SecretStoreState& state, const PluginStoreWarning& warn, std::string_view plugin_id) {
  auto store = secret_store::require_secret_store(state);
  if (store) return *store;
  if (warn) warn("secret_store_unavailable", plugin_id);
  return std::unexpected(store.error().empty() ? std::string(kSecureStorageUnavailable) : store.error());
}

}  // namespace

bool is_valid_plugin_secret_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxPluginSecretNameLength) return false;
  if (name.front() < 'A' || name.front() > 'Z') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::expected<std::string, std::string> plugin_secret_key(std::string_view plugin_id, std::string_view name) {
  if (!is_valid_plugin_id(plugin_id)) return std::unexpected(std::string(kInvalidPluginIdText));
  if (!is_valid_plugin_secret_name(name)) return std::unexpected(std::string(kInvalidPluginSecretName));
  return "plugin:" + std::string(plugin_id) + ":" + std::string(name);
}

std::expected<void, std::string> set_plugin_secret(const secret_store::SecretStoreState& state,
                                                   const PluginStoreWarning& warn, std::string_view plugin_id,
                                                   std::string_view name, std::string_view value) {
  auto key = plugin_secret_key(plugin_id, name);
  if (!key) return std::unexpected(key.error());
  auto store = open_store(state, warn, plugin_id);
  if (!store) return std::unexpected(store.error());
  if (!(*store)->set(*key, value)) {
    if (warn) warn("secret_write_failed", plugin_id);
    return std::unexpected(std::string("failed to store plugin secret"));
  }
  return {};
}

std::expected<void, std::string> clear_plugin_secret(const secret_store::SecretStoreState& state,
                                                     const PluginStoreWarning& warn, std::string_view plugin_id,
                                                     std::string_view name) {
  auto key = plugin_secret_key(plugin_id, name);
  if (!key) return std::unexpected(key.error());
  auto store = open_store(state, warn, plugin_id);
  if (!store) return std::unexpected(store.error());
  if (!(*store)->remove(*key)) {
    if (warn) warn("secret_clear_failed", plugin_id);
    return std::unexpected(std::string("failed to clear plugin secret"));
  }
  return {};
}

std::expected<bool, std::string> plugin_secret_is_set(const secret_store::SecretStoreState& state,
                                                      const PluginStoreWarning& warn, std::string_view plugin_id,
                                                      std::string_view name) {
  auto key = plugin_secret_key(plugin_id, name);
  if (!key) return std::unexpected(key.error());
  auto store = open_store(state, warn, plugin_id);
  if (!store) return std::unexpected(store.error());
  auto value = (*store)->get_string(*key);
  if (!value) {
    if (warn) warn("secret_read_failed", plugin_id);
    return std::unexpected(std::string("failed to check plugin secret"));
  }
  return value->has_value() && !(*value)->empty();
}

std::expected<std::optional<std::string>, PluginSecretFailure> read_plugin_secret_for_call(
    std::string_view plugin_id, std::string_view name, const PluginSecretReader* reader) {
  if (!plugin_secret_key(plugin_id, name))
    return std::unexpected(PluginSecretFailure{400, "Plugin secret declaration is invalid", "secret_name_invalid"});
  if (reader == nullptr || !*reader)
    return std::unexpected(
        PluginSecretFailure{503, "Secure plugin storage is unavailable", "secret_store_unavailable"});
  auto value = (*reader)(*plugin_secret_key(plugin_id, name));
  if (!value)
    return std::unexpected(PluginSecretFailure{500, "Stored plugin secret could not be read", "secret_read_failed"});
  if (!*value || (*value)->empty()) return std::optional<std::string>{};
  if (!common::text::is_valid_utf8(**value))
    return std::unexpected(
        PluginSecretFailure{500, "Stored plugin secret has invalid encoding", "secret_encoding_invalid"});
  return std::move(*value);
}

}  // namespace vellumo::core::plugins
