/*
 * Finds, checks and lists plugins kept as folders under a store root, and turns their manifests
 * into typed results. Manifest paths pass through `entry_kind` before they are opened, and the
 * bytes flow from `read_regular_file` through `parse_manifest_text` to the field checks. Resolving
 * one plugin stops at the first problem with a failure value, while listing skips the bad folder,
 * warns and goes on. Nothing read from disk is cached; the one shared state is the mutex-guarded
 * set of warning keys.
 */
#include "src/core/plugins/store/plugin_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/logging/handled_report.h"
#include "src/core/plugins/secrets/plugin_secrets.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;
using records::Json;

std::optional<std::string> valid_plugin_id(std::string_view id) {
  if (!is_valid_plugin_id(id)) return std::nullopt;
  return std::string(id);
}

// An empty function, a failed source, an empty path and a relative path end in the same fixed
// text; the source's own error text is dropped. Whether the folder exists is not checked here, so
// callers must cope with a missing root.
std::expected<fs::path, std::string> open_plugin_store(const DataFolderSource& data_folder) {
  if (!data_folder) return std::unexpected(std::string(kPluginStoreUnavailable));
  auto folder = data_folder();
  if (!folder || folder->empty() || !folder->is_absolute())
    return std::unexpected(std::string(kPluginStoreUnavailable));
  return *folder / std::string(kPluginStoreFolderName);
}

// ---- Warnings ----------------------------------------------------------------------------------

namespace {

// Keys already reported in this process. Hold `mutex` while reading or changing `keys`.
struct WarningKeys {
  std::mutex mutex;
  std::set<std::string> keys;
};

WarningKeys& warning_keys() {
  static WarningKeys keys;
  return keys;
}

}  // namespace

// The key joins its parts with colons, for example `plugin_store:manifest_unreadable:foo`, or
// `plugin_store:root_read_failed` without an id. The same code for two plugins therefore gives two
// reports, while a repeat for one plugin gives none.
void warn_plugin_once(std::string_view component, std::string_view code, std::optional<std::string_view> plugin_id) {
  std::string key = std::string(component) + ":" + std::string(code);
  if (plugin_id) key += ":" + std::string(*plugin_id);
  {
    auto& keys = warning_keys();
    std::lock_guard lock(keys.mutex);
    if (keys.keys.size() >= kMaxPluginWarningKeys || keys.keys.contains(key)) return;
    keys.keys.insert(key);
  }
  // The lock is already released here, so slow logging does not hold up other threads, and a
  // report handler that warns in turn cannot deadlock on the mutex.
  if (plugin_id) {
    spdlog::warn("[plugins] {} warning: {} (plugin_id={})", component, code, *plugin_id);
  } else {
    spdlog::warn("[plugins] {} warning: {}", component, code);
  }
  logging::report_handled_warning(component, code, plugin_id);
}

void warn_plugin_store_once(std::string_view code, std::optional<std::string_view> plugin_id) {
  warn_plugin_once(kPluginStoreComponent, code, plugin_id);
}

// ---- Entries -----------------------------------------------------------------------------------

std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path) {
  // `c_str()` ends at the first NUL byte, so a path holding one would be checked as a shorter,
  // different path.
  if (common::safe_path::has_nul_byte(path.native())) return std::unexpected(common::os_error_code(EINVAL));
  struct stat st{};
  // `lstat` describes a link itself instead of its target, but links in the parent components are
  // still followed. That is why `resolve_installed_plugin` checks a handler path level by level.
  if (::lstat(path.c_str(), &st) != 0) {
    const auto error = common::last_os_error();
    if (common::is_not_found(error)) return EntryKind::missing;
    return std::unexpected(error);
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  return EntryKind::other;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  if (common::safe_path::has_nul_byte(path.native())) return std::nullopt;
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  if (common::safe_path::has_nul_byte(path.native())) return std::unexpected(common::os_error_code(EINVAL));
  // `O_NOFOLLOW` makes the open fail if the last component is a link, even one put there after an
  // earlier `entry_kind` call. `O_NONBLOCK` keeps a FIFO without a writer from blocking the open,
  // and `O_CLOEXEC` keeps the descriptor out of programs started later.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(common::last_os_error());
  struct stat st{};
  // Type and size come from the open descriptor, so they describe the very file that is read
  // below, whatever happens to the path meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(common::os_error_code(EISDIR));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(common::os_error_code(EFBIG));
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  // The reported size is a first guess, since the file can change while it is read. A full buffer
  // is enlarged and read again until `read` returns 0. A steady 10-byte file fills 10 bytes, the
  // buffer grows to 4106, the next read returns 0 and the text is cut back to 10.
  for (;;) {
    if (filled == text.size()) {
      // One byte beyond the limit is enough to tell a file of exactly `max_bytes` from a larger
      // one: with a limit of 100, 101 filled bytes give EFBIG and 100 pass.
      if (text.size() >= max_bytes + 1) break;
      text.resize(std::min(max_bytes + 1, text.size() + 4096));
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return std::unexpected(common::os_error_code(EFBIG));
  text.resize(filled);
  return text;
}

// ---- Declarations ------------------------------------------------------------------------------

bool is_builtin_connection_provider(std::string_view name) { return name == kRobloxProvider; }

std::optional<UrlParts> parse_url(std::string_view text) {
  if (text.empty() || text.size() > 8192 || common::safe_path::has_nul_byte(text)) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string owned(text);
  // Without flags libcurl neither guesses a missing scheme nor accepts one it does not support, so
  // `example.com/x` yields none.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  UrlParts parts;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = *scheme;
  parts.host = *host;
  if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    try {
      const unsigned long value = std::stoul(*port);
      if (value > 65535) return std::nullopt;
      parts.port = static_cast<std::uint16_t>(value);
    } catch (...) {
      return std::nullopt;
    }
  }
  if (auto user = part(CURLUPART_USER)) parts.has_user = !user->empty();
  parts.has_password = part(CURLUPART_PASSWORD).has_value();
  return parts;
}

// A missing key and a manifest that is not an object both give `absent`, the default state; a
// malformed `secret` gives `invalid`. Keep the two apart, because `resolve_installed_plugin`
// accepts the first and rejects the plugin for the second.
SecretDeclaration parse_secret_declaration(const Json& manifest) {
  if (!manifest.is_object() || !manifest.contains("secret")) return {};
  const Json& secret = manifest.at("secret");
  if (!secret.is_object()) return {DeclarationState::invalid, {}};
  auto name = secret.find("name");
  if (name == secret.end() || !name->is_string() || !is_valid_plugin_secret_name(name->get<std::string>()))
    return {DeclarationState::invalid, {}};
  return {DeclarationState::present, name->get<std::string>()};
}

ConnectionDeclarationRead parse_connection_declaration(const Json& manifest) {
  if (!manifest.is_object() || !manifest.contains("connection")) return {};
  const ConnectionDeclarationRead invalid{DeclarationState::invalid, {}};
  const Json& value = manifest.at("connection");
  if (!value.is_object()) return invalid;
  // Unknown keys make the declaration invalid, so a misspelt `helpURL` is refused instead of
  // ignored. A new optional key must be added to this list.
  for (const auto& [key, member] : value.items()) {
    (void)member;
    if (key != "name" && key != "label" && key != "provider" && key != "helpUrl") return invalid;
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ConnectionDeclaration declaration;
  auto name = text("name");
  auto label = text("label");
  auto provider = text("provider");
  if (!name || !is_valid_plugin_secret_name(*name)) return invalid;
  if (!label || label->empty()) return invalid;
  if (!provider || !is_builtin_connection_provider(*provider)) return invalid;
  // Presence is tested apart from type: a missing `helpUrl` is fine, but one that is null or a
  // number makes the declaration invalid.
  if (value.contains("helpUrl")) {
    auto help = text("helpUrl");
    if (!help) return invalid;
    auto url = parse_url(*help);
    if (!url || url->scheme != "https") return invalid;
    declaration.help_url = *help;
  }
  declaration.name = *name;
  declaration.label = *label;
  declaration.provider = *provider;
  return {DeclarationState::present, std::move(declaration)};
}

// There is no invalid state here: a malformed entry looks the same as a missing one, and extra
// keys are ignored.
std::optional<BlenderExtensionRef> parse_blender_extension(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find("blenderExtension");
  if (it == manifest.end() || !it->is_object()) return std::nullopt;
  auto repo = it->find("repo");
  auto id = it->find("id");
  if (repo == it->end() || id == it->end() || !repo->is_string() || !id->is_string()) return std::nullopt;
  return BlenderExtensionRef{repo->get<std::string>(), id->get<std::string>()};
}

// ---- Resolution --------------------------------------------------------------------------------

std::string_view resolve_failure_code(ResolveFailure failure) {
  return failure == ResolveFailure::plugin_not_installed ? "plugin_not_installed" : "handler_outside_root";
}

namespace {

std::optional<Json> parse_manifest_text(std::string_view text) {
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  auto parsed = records::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Plain name components separated by "/": no empty, ".", ".." or otherwise unsafe component.
std::optional<std::vector<std::string>> plain_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` matters: after a trailing slash `start` equals the size, which yields one more, empty
  // part. `lib/` is therefore refused instead of passing as `lib`.
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!common::safe_path::is_safe_name(part)) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}


}  // namespace

// Works from the outside in: id, root, plugin folder, manifest, declarations, handler. Broadly,
// `handler_outside_root` marks links and handler texts that are not allowed, while
// `plugin_not_installed` covers what is missing, unreadable or invalid. The id is checked first
// because it becomes a path component below.
std::expected<InstalledPlugin, ResolveFailure> resolve_installed_plugin(const fs::path& root, std::string_view id) {
  using enum ResolveFailure;
  if (!is_valid_plugin_id(id)) return std::unexpected(plugin_not_installed);
  auto root_kind = entry_kind(root);
  if (!root_kind || *root_kind == EntryKind::missing) return std::unexpected(plugin_not_installed);
  if (*root_kind != EntryKind::directory) return std::unexpected(handler_outside_root);
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return std::unexpected(plugin_not_installed);

  // Built on the canonical root and then shown not to be a link, so `folder` is itself canonical,
  // which the containment check at the end relies on.
  const fs::path folder = *canonical_root / std::string(id);
  auto folder_kind = entry_kind(folder);
  if (!folder_kind) return std::unexpected(plugin_not_installed);
  if (*folder_kind == EntryKind::link) return std::unexpected(handler_outside_root);
  if (*folder_kind != EntryKind::directory) return std::unexpected(plugin_not_installed);

  const fs::path manifest_path = folder / std::string(kManifestFileName);
  auto manifest_kind = entry_kind(manifest_path);
  if (!manifest_kind || *manifest_kind == EntryKind::missing) return std::unexpected(plugin_not_installed);
  if (*manifest_kind == EntryKind::link) return std::unexpected(handler_outside_root);
  if (*manifest_kind == EntryKind::directory) return std::unexpected(plugin_not_installed);
  auto text = read_regular_file(manifest_path, kMaxManifestBytes);
  if (!text) return std::unexpected(plugin_not_installed);
  auto manifest = parse_manifest_text(*text);
  if (!manifest || !manifest->is_object()) return std::unexpected(plugin_not_installed);

  // The manifest must name the folder it lies in, so a plugin folder copied under another name
  // does not resolve.
  auto manifest_id = manifest->find("id");
  if (manifest_id == manifest->end() || !manifest_id->is_string() || manifest_id->get<std::string>() != id)
    return std::unexpected(plugin_not_installed);

  const SecretDeclaration secret = parse_secret_declaration(*manifest);
  if (secret.state == DeclarationState::invalid) return std::unexpected(plugin_not_installed);
  const ConnectionDeclarationRead connection = parse_connection_declaration(*manifest);
  if (connection.state == DeclarationState::invalid) return std::unexpected(plugin_not_installed);
  if (secret.state == DeclarationState::present && connection.state == DeclarationState::present &&
      secret.name == connection.connection.name)
    return std::unexpected(plugin_not_installed);

  auto handler = manifest->find("handler");
  if (handler == manifest->end() || !handler->is_string()) return std::unexpected(plugin_not_installed);
  const std::string handler_text = handler->get<std::string>();
  if (handler_text.empty() || handler_text.find('\\') != std::string::npos || handler_text.front() == '/' ||
      !handler_text.ends_with(".py"))
    return std::unexpected(handler_outside_root);
  auto components = plain_components(handler_text);
  if (!components) return std::unexpected(handler_outside_root);

  fs::path walked = folder;
  // The levels are checked in turn, since `lstat` on the full path would follow a link in the
  // middle. For `lib/main.py`, `lib` is checked first, then `lib/main.py`. A missing level passes
  // here and is caught by the regular-file test below.
  for (const auto& component : *components) {
    walked /= component;
    auto kind = entry_kind(walked);
    if (!kind) return std::unexpected(plugin_not_installed);
    if (*kind == EntryKind::link) return std::unexpected(handler_outside_root);
  }
  auto handler_kind = entry_kind(walked);
  if (!handler_kind || *handler_kind != EntryKind::regular) return std::unexpected(plugin_not_installed);
  auto canonical_handler = canonical_path(walked);
  if (!canonical_handler) return std::unexpected(plugin_not_installed);
  // Compares the resolved path with the canonical `folder`, so a level that turned into a link
  // leading outside between the walk and the resolving is still caught.
  if (!common::safe_path::is_strictly_inside(*canonical_handler, folder)) return std::unexpected(handler_outside_root);

  InstalledPlugin plugin;
  plugin.handler = *canonical_handler;
  if (secret.state == DeclarationState::present) plugin.secret_name = secret.name;
  if (connection.state == DeclarationState::present) plugin.connection = connection.connection;
  return plugin;
}

// ---- Listing -----------------------------------------------------------------------------------

namespace {

// The most entries of a store root that a scan looks at.
constexpr std::size_t kMaxScannedEntries = 4096;

}  // namespace

// A problem with the root ends the listing with an empty result; a problem with one folder costs
// just that folder. A missing root counts as a store without plugins and gives no warning.
std::vector<std::string> list_installed_manifests(const fs::path& root) {
  std::vector<std::string> manifests;
  auto root_kind = entry_kind(root);
  if (!root_kind) {
    warn_plugin_store_once("root_read_failed");
    return manifests;
  }
  if (*root_kind == EntryKind::missing) return manifests;
  if (*root_kind != EntryKind::directory) {
    warn_plugin_store_once("root_not_directory");
    return manifests;
  }
  std::vector<std::string> names;
  {
    std::error_code error;
    fs::directory_iterator it(root, error);
    if (error) {
      if (!common::is_not_found(error)) warn_plugin_store_once("root_read_failed");
      return manifests;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
      // The limit counts hidden names and plain files too. Sorting comes afterwards, so which
      // names fall beyond the limit depends on the order the file system returns.
      if (names.size() >= kMaxScannedEntries) break;
      names.push_back(it->path().filename().native());
    }
    // A failed `increment` turns the iterator into the end iterator, so the loop just stops and
    // the error must be tested here. The partial list is dropped.
    if (error) {
      warn_plugin_store_once("root_read_failed");
      return manifests;
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!common::text::is_valid_utf8(name)) {
      warn_plugin_store_once("entry_name_invalid");
      continue;
    }
    if (name.starts_with('.')) continue;
    // The id decides only how a warning is worded and keyed. Folders whose names break the id rule
    // share one warning per code, because their key holds no plugin id.
    const std::optional<std::string> id = valid_plugin_id(name);
    auto warn = [&](std::string_view code) {
      if (id) {
        warn_plugin_store_once(code, *id);
      } else {
        warn_plugin_store_once(code);
      }
    };
    const fs::path folder = root / name;
    auto kind = entry_kind(folder);
    if (!kind || *kind == EntryKind::missing) {
      warn("entry_metadata_failed");
      continue;
    }
    if (*kind != EntryKind::directory) {
      warn("entry_not_directory");
      continue;
    }
    const fs::path manifest_path = folder / std::string(kManifestFileName);
    auto manifest_kind = entry_kind(manifest_path);
    if (!manifest_kind || *manifest_kind != EntryKind::regular) {
      warn("manifest_unreadable");
      continue;
    }
    auto text = read_regular_file(manifest_path, kMaxManifestBytes);
    // Encoding is tested here although `parse_manifest_text` tests it too, so that bad UTF-8 is
    // reported as `manifest_unreadable` and not as `manifest_invalid_json`.
    if (!text || !common::text::is_valid_utf8(*text)) {
      warn("manifest_unreadable");
      continue;
    }
    auto manifest = parse_manifest_text(*text);
    if (!manifest) {
      warn("manifest_invalid_json");
      continue;
    }
    const auto manifest_id = manifest->is_object() ? manifest->find("id") : manifest->end();
    if (!manifest->is_object() || manifest_id == manifest->end() || !manifest_id->is_string() ||
        manifest_id->get<std::string>() != name) {
      warn("manifest_id_mismatch");
      continue;
    }
    // The original text is handed on, not the parsed value, so a caller that needs fields parses
    // it again.
    manifests.push_back(std::move(*text));
  }
  return manifests;
}

// Gives no warning and does not compare the manifest's id with the folder name. A missing plugin
// and an unreadable version look the same to the caller.
std::optional<std::string> read_installed_version(const fs::path& folder) {
  const fs::path manifest_path = folder / std::string(kManifestFileName);
  auto kind = entry_kind(manifest_path);
  if (!kind || *kind != EntryKind::regular) return std::nullopt;
  auto text = read_regular_file(manifest_path, kMaxManifestBytes);
  if (!text) return std::nullopt;
  auto manifest = parse_manifest_text(*text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto version = manifest->find("version");
  if (version == manifest->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

std::vector<std::string> shipped_plugins_to_refresh(const fs::path& shipped_root, const fs::path& store_root) {
  std::vector<std::string> ids;
  for (const auto& text : list_installed_manifests(shipped_root)) {
    auto manifest = parse_manifest_text(text);
    if (!manifest || !manifest->is_object()) continue;
    auto id = manifest->find("id");
    auto version = manifest->find("version");
    if (id == manifest->end() || version == manifest->end() || !id->is_string() || !version->is_string()) continue;
    const std::string id_text = id->get<std::string>();
    if (!common::safe_path::is_safe_name(id_text)) continue;
    auto installed = read_installed_version(store_root / id_text);
    // Versions are compared for equality, not order: shipped `1.2.0` against installed `1.3.0` is
    // listed as well. A plugin that is not installed, or has no readable version, is left out.
    if (installed && *installed != version->get<std::string>()) ids.push_back(id_text);
  }
  return ids;
}

std::vector<std::string> list_installed_plugins(const DataFolderSource& data_folder) {
  auto root = open_plugin_store(data_folder);
  if (!root) {
    warn_plugin_store_once("root_unavailable");
    return {};
  }
  return list_installed_manifests(*root);
}

}  // namespace vellumo::core::plugins
