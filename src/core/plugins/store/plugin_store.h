// The plugin store: installed plugins live as folders `<data>/plugins/<id>`, each with its
// manifest `plugin.json`, the handler it names and its signature file. The store never follows a
// link: a link is neither a folder nor a regular file, whether it is the root, a plugin folder,
// a manifest or a component of a handler path. Names beginning with "." are private (staging
// and backup folders of installations) and never count as plugins.
//
// Every plugin component reports trouble through `warn_plugin_once`: one log line and one
// handled warning per (component, code, plugin id), at most 256 keys per run.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/plugins/resources/plugin_resources.h"
#include "src/core/records/records.h"

namespace vellumo::core::plugins {

inline constexpr std::string_view kPluginStoreFolderName = "plugins";
inline constexpr std::string_view kManifestFileName = "plugin.json";
inline constexpr std::string_view kSignatureFileName = "plugin.sig.json";
inline constexpr std::string_view kPluginStoreUnavailable = "plugin store is unavailable";
// The most bytes of a manifest that is read; a larger one counts as unreadable.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
// The most distinct warning keys of a run.
inline constexpr std::size_t kMaxPluginWarningKeys = 256;

// Components of the once-per-key warnings.
inline constexpr std::string_view kPluginStoreComponent = "plugin_store";
inline constexpr std::string_view kRegistryInstallComponent = "plugin_registry_install";

// The id when it satisfies the id rule; none otherwise (for warnings that name a plugin).
std::optional<std::string> valid_plugin_id(std::string_view id);

// The folder that holds the application's data: a path, or the text of why it is unknown.
using DataFolderSource = std::function<std::expected<std::filesystem::path, std::string>()>;

// `<data>/plugins`, or "plugin store is unavailable". Nothing is created.
std::expected<std::filesystem::path, std::string> open_plugin_store(const DataFolderSource& data_folder);

// One log line "[plugins] {component} warning: {code}[ (plugin_id={id})]" and one handled
// warning per new key; nothing once 256 keys are known.
void warn_plugin_once(std::string_view component, std::string_view code,
                      std::optional<std::string_view> plugin_id = std::nullopt);
void warn_plugin_store_once(std::string_view code, std::optional<std::string_view> plugin_id = std::nullopt);

// ---- File system entries, read without following links -----------------------------------

enum class EntryKind { missing, link, directory, regular, other };
// The kind of `path` (lstat); the error of a status that could not be read (not found is
// `missing`, not an error).
std::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path);

// The canonical form of an existing path; none when it cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Reads a regular file that is not a link, at most `max_bytes` (a larger file is an error).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// ---- Manifest declarations -----------------------------------------------------------------

// The one built-in connection provider.
inline constexpr std::string_view kRobloxProvider = "roblox";
bool is_builtin_connection_provider(std::string_view name);

// The parts of an absolute URL that the plugin checks look at.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the written port, else the scheme's default
  bool has_user = false;
  bool has_password = false;
};
std::optional<UrlParts> parse_url(std::string_view text);

struct ConnectionDeclaration {
  std::string name;
  std::string label;
  std::string provider;
  std::optional<std::string> help_url;
  friend bool operator==(const ConnectionDeclaration&, const ConnectionDeclaration&) = default;
};

enum class DeclarationState { absent, invalid, present };
struct SecretDeclaration {
  DeclarationState state = DeclarationState::absent;
  std::string name;
};
struct ConnectionDeclarationRead {
  DeclarationState state = DeclarationState::absent;
  ConnectionDeclaration connection;
};
SecretDeclaration parse_secret_declaration(const records::Json& manifest);
ConnectionDeclarationRead parse_connection_declaration(const records::Json& manifest);

// The Blender extension a plugin asks for: "blenderExtension" with string "repo" and "id".
struct BlenderExtensionRef {
  std::string repo;
  std::string id;
  friend bool operator==(const BlenderExtensionRef&, const BlenderExtensionRef&) = default;
};
std::optional<BlenderExtensionRef> parse_blender_extension(const records::Json& manifest);

// ---- Resolution and listing ----------------------------------------------------------------

enum class ResolveFailure { plugin_not_installed, handler_outside_root };
std::string_view resolve_failure_code(ResolveFailure failure);

struct InstalledPlugin {
  std::filesystem::path handler;  // canonical absolute path of the handler file
  std::optional<std::string> secret_name;
  std::optional<ConnectionDeclaration> connection;
};

// The installed plugin `id` of the store at `root`, its handler resolved inside its folder.
std::expected<InstalledPlugin, ResolveFailure> resolve_installed_plugin(const std::filesystem::path& root,
                                                                        std::string_view id);

// The text of every valid installed manifest, in byte order of the folder names. Never fails:
// problems become warnings of the store.
std::vector<std::string> list_installed_manifests(const std::filesystem::path& root);

// The string "version" of `folder`'s regular-file manifest; none otherwise.
std::optional<std::string> read_installed_version(const std::filesystem::path& folder);

// The ids of shipped plugins (manifests under `shipped_root`) that are installed in the store at
// `store_root` with a different version.
std::vector<std::string> shipped_plugins_to_refresh(const std::filesystem::path& shipped_root,
                                                    const std::filesystem::path& store_root);

// The command list_installed_plugins: the manifests, or an empty list (with the warning
// root_unavailable) when the store cannot be opened.
std::vector<std::string> list_installed_plugins(const DataFolderSource& data_folder);

}  // namespace vellumo::core::plugins
