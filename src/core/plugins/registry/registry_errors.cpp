/*
 * Turns a RegistryError into its log code and its user sentence through one table indexed by the
 * enumerator's number, so a lookup is a plain array access. Failures of the signature check are
 * first folded into the registry's own errors. The two functions that build a message for a caller
 * hand the code to a warning helper before they return the sentence, so the log can tell apart
 * errors that read the same to the user.
 */
#include "src/core/plugins/registry/registry_errors.h"

#include "src/core/plugins/store/plugin_store.h"

namespace vellumo::core::plugins {
namespace {

// Both views point at string literals, so what the lookups return stays valid for the life of the
// program.
struct Row {
  std::string_view code;
  std::string_view message;
};

// Sentences used by more than one row: a failed catalogue download and a failed signature download
// read the same, and only the code tells them apart.
constexpr std::string_view kDownloadFailed = "The plugin catalog could not be downloaded.";
constexpr std::string_view kTooLarge = "The plugin catalog response is too large.";
constexpr std::string_view kUntrusted = "The plugin catalog is not signed by a trusted publisher.";
constexpr std::string_view kUnsafeEntry = "The plugin bundle archive contains an unsafe entry.";
constexpr std::string_view kExpands = "The plugin bundle expands beyond the allowed size.";
constexpr std::string_view kUnpack = "The plugin bundle could not be unpacked safely.";

// In the order of RegistryError.
constexpr Row kRows[] = {
    {"registry_client_unavailable", "The plugin registry is unavailable."},
    {"catalog_download_failed", kDownloadFailed},
    {"catalog_too_large", kTooLarge},
    {"catalog_signature_download_failed", kDownloadFailed},
    {"catalog_signature_too_large", kTooLarge},
    {"catalog_signature_malformed", kUntrusted},
    {"publisher_key_unusable", "This build cannot verify the plugin catalog."},
    {"catalog_signature_invalid", kUntrusted},
    {"catalog_malformed", "The plugin catalog is unreadable."},
    {"catalog_schema_unsupported", "This plugin catalog requires a newer app version."},
    {"registry_plugin_not_found", "That plugin is not available in the catalog."},
    {"registry_bundle_download_failed", "The plugin bundle could not be downloaded."},
    {"registry_bundle_too_large", "The plugin bundle is too large."},
    {"registry_bundle_digest_mismatch", "The plugin bundle does not match the signed catalog."},
    {"registry_archive_malformed", "The plugin bundle archive is unreadable."},
    {"registry_archive_unsafe_path", kUnsafeEntry},
    {"registry_archive_nested_path", kUnsafeEntry},
    {"registry_archive_symlink", kUnsafeEntry},
    {"registry_archive_unsupported_entry", kUnsafeEntry},
    {"registry_archive_entry_too_large", kExpands},
    {"registry_archive_too_large", kExpands},
    {"registry_archive_write_failed", kUnpack},
    {"registry_archive_task_failed", kUnpack},
};
// The last enumerator has the value 22, so 23 rows are needed. Only the number of rows is checked:
// two swapped rows still compile and give each other's texts. An enumerator added after the last
// one must also be named here.
static_assert(std::size(kRows) == static_cast<std::size_t>(RegistryError::registry_archive_task_failed) + 1);

}  // namespace

std::string_view registry_error_code(RegistryError error) { return kRows[static_cast<std::size_t>(error)].code; }

std::string_view registry_error_message(RegistryError error) { return kRows[static_cast<std::size_t>(error)].message; }

// Five of the six signature failures fold into two registry errors that share one sentence; an
// unusable publisher key stays apart because it concerns the build and not the catalogue.
RegistryError catalog_signature_error(PluginSignatureError error) {
  switch (error) {
    case PluginSignatureError::signature_missing:
    case PluginSignatureError::signature_malformed:
      return RegistryError::catalog_signature_malformed;
    case PluginSignatureError::publisher_key_unusable:
      return RegistryError::publisher_key_unusable;
    case PluginSignatureError::signature_digest_mismatch:
    case PluginSignatureError::signature_invalid:
    case PluginSignatureError::signature_unsigned_file:
      return RegistryError::catalog_signature_invalid;
  }
  // Reached only by a value outside the enumerators; it still counts as an invalid signature.
  return RegistryError::catalog_signature_invalid;
}

std::string plugin_install_error_message(RegistryError error, std::optional<std::string_view> plugin_id) {
  warn_plugin_once(kRegistryInstallComponent, registry_error_code(error), plugin_id);
  return std::string(registry_error_message(error));
}

std::string plugin_store_error_message(RegistryError error) {
  warn_plugin_store_once(registry_error_code(error));
  return std::string(registry_error_message(error));
}

}  // namespace vellumo::core::plugins
