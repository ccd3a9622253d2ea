// The plugin registry's failures: a fixed snake_case code for logs and a sentence for the user,
// shared by the catalogue and by installs from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/plugins/install/plugin_signature.h"

namespace vellumo::core::plugins {

enum class RegistryError {
  registry_client_unavailable,
  catalog_download_failed,
  catalog_too_large,
  catalog_signature_download_failed,
  catalog_signature_too_large,
  catalog_signature_malformed,
  publisher_key_unusable,
  catalog_signature_invalid,
  catalog_malformed,
  catalog_schema_unsupported,
  registry_plugin_not_found,
  registry_bundle_download_failed,
  registry_bundle_too_large,
  registry_bundle_digest_mismatch,
  registry_archive_malformed,
  registry_archive_unsafe_path,
  registry_archive_nested_path,
  registry_archive_symlink,
  registry_archive_unsupported_entry,
  registry_archive_entry_too_large,
  registry_archive_too_large,
  registry_archive_write_failed,
  registry_archive_task_failed,
};

std::string_view registry_error_code(RegistryError error);
std::string_view registry_error_message(RegistryError error);

// The registry error of a failed catalogue signature check.
RegistryError catalog_signature_error(PluginSignatureError error);

// Warns the code once (component plugin_registry_install, with `plugin_id`) and answers the
// message.
std::string plugin_install_error_message(RegistryError error, std::optional<std::string_view> plugin_id);
// Warns the code once (component plugin_store, no plugin id) and answers the message.
std::string plugin_store_error_message(RegistryError error);

// Limits of bundles and their unpacking.
inline constexpr std::size_t kMaxBundleBytes = 67'108'864;
inline constexpr std::size_t kMaxBundleEntries = 16;
inline constexpr std::size_t kMaxBundleEntryBytes = 33'554'432;
inline constexpr std::size_t kMaxUnpackedBytes = 67'108'864;

}  // namespace vellumo::core::plugins
