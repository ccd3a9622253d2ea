// The plugin registry: the signed catalogue on the maker's release storage, merged with the
// plugins shipped with the application, and installs from it. The catalogue is trusted only when
// its detached signature verifies against the publisher key; bundles must live on the release
// storage's host and port and match the catalogue's digest. A setting left at its placeholder is
// never contacted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/plugins/install/plugin_install.h"
#include "src/core/plugins/records/plugin_records.h"
#include "src/core/plugins/registry/registry_errors.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::plugins {

namespace asio = boost::asio;
using plugins::records::CatalogEntry;
using plugins::records::CatalogResponse;

// ---- Settings ------------------------------------------------------------------------------------

inline constexpr std::string_view kReleaseUrlVariable = "VELLUMO_PLUGIN_RELEASE_URL";
inline constexpr std::string_view kReleaseUrlPlaceholder = "https://plugins.placeholder.invalid";
inline constexpr std::string_view kReleaseCaFileVariable = "VELLUMO_PLUGIN_RELEASE_CA_FILE";
inline constexpr std::string_view kOAuthUrlVariable = "VELLUMO_PLUGIN_OAUTH_URL";
inline constexpr std::string_view kOAuthUrlPlaceholder = "https://oauth.placeholder.invalid";
inline constexpr std::string_view kOAuthClientIdVariable = "VELLUMO_PLUGIN_OAUTH_CLIENT_ID";
inline constexpr std::string_view kOAuthClientIdPlaceholder = "0000000000000000000";

struct PluginSettings {
  std::string release_url{kReleaseUrlPlaceholder};
  std::string release_ca_file;  // an extra trust root (PEM file); empty: none
  std::string oauth_url{kOAuthUrlPlaceholder};
  std::string oauth_client_id{kOAuthClientIdPlaceholder};
  std::string publisher_key{kPlaceholderPublisherKey};
};
// The settings from the environment, each variable that is set and not empty overriding its
// default.
PluginSettings plugin_settings_from_environment();
// The names of the settings still at their placeholders, in a fixed order.
std::vector<std::string_view> unset_plugin_settings(const PluginSettings& settings);
// Logs "[plugins] {name} is not set" for each of them.
void warn_unset_plugin_settings(const PluginSettings& settings);

// ---- Catalogue -------------------------------------------------------------------------------

inline constexpr std::size_t kMaxCatalogBytes = 4'194'304;
inline constexpr std::size_t kMaxCatalogSignatureBytes = 1024;
inline constexpr std::chrono::seconds kRegistryTimeout{30};
inline constexpr std::string_view kCatalogPath = "/version/plugins/catalog.json";
inline constexpr std::string_view kCatalogSignaturePath = "/version/plugins/catalog.json.sig";

// What the registry needs: the shared client (none: registry_client_unavailable), the release
// storage's base URL, an extra trust root, and the publisher key.
struct RegistryContext {
  std::shared_ptr<utils::http_client::HttpClient> client;
  std::string release_url{kReleaseUrlPlaceholder};
  std::string extra_trust_pem;
  std::string publisher_key{kPlaceholderPublisherKey};
  // The limit of one download as a whole (head and body), on `clock` (the system's when none).
  std::chrono::milliseconds timeout{kRegistryTimeout};
  const common::Clock* clock = nullptr;
};
// The context of `settings` with `client`; the extra trust root is read from its file (at most
// 1 MiB; an unreadable file leaves the system's roots alone).
RegistryContext registry_context(const PluginSettings& settings, std::shared_ptr<utils::http_client::HttpClient> client);

// One GET of at most `limit` bytes: a transport failure, a status outside 200-299 (a redirect
// included) or the total time-out is `failed`; an announced or streamed length above the limit
// is `too_large`.
asio::awaitable<std::expected<std::string, RegistryError>> download_limited(RegistryContext context, std::string url,
                                                                           std::size_t limit, RegistryError failed,
                                                                           RegistryError too_large);

// Whether the catalogue keeps an entry: a valid plugin id, a SHA-256 of 64 lower-case hex digits,
// a bundle URL over https without credentials on the release storage's host and port, and a
// homepage (when given) over https without credentials.
bool is_acceptable_catalog_entry(const CatalogEntry& entry, const UrlParts& release);
// The entries of a verified catalogue text: the document's shape and schema, then the entries
// that pass the checks, in document order.
std::expected<std::vector<CatalogEntry>, RegistryError> parse_catalog(std::string_view bytes, const UrlParts& release);

// Downloads both documents at once (the first failure decides), verifies the signature and
// parses the catalogue.
asio::awaitable<std::expected<std::vector<CatalogEntry>, RegistryError>> fetch_verified_catalog(RegistryContext context);

// The entry when it is a folder and not a link (its status read without following links); none
// otherwise, also when the status cannot be read.
std::optional<std::filesystem::directory_entry> keep_real_directory(std::filesystem::directory_entry entry);
// The entries of the plugins shipped under `<resource_folder>/resources/plugins`.
std::vector<CatalogEntry> list_shipped_catalog_entries(const std::filesystem::path& resource_folder);
// `first`, then the entries of `second` whose id is not yet listed.
std::vector<CatalogEntry> merge_catalog_entries(std::vector<CatalogEntry> first, const std::vector<CatalogEntry>& second);

// The command fetch_plugin_catalog.
asio::awaitable<std::expected<CatalogResponse, std::string>> fetch_plugin_catalog(RegistryContext context,
                                                                                 std::filesystem::path resource_folder);

// The command install_plugin_from_registry: the shipped copy when there is one, else the
// catalogue's bundle.
asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_registry(
    RegistryContext registry, PluginInstallContext install, std::filesystem::path resource_folder, std::string id);

}  // namespace vellumo::core::plugins
