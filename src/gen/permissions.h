// The command permissions of the front end, resolved when the program is built: which windows
// and which pages may call each framework and plug-in command, the scopes that narrow an
// admitted call, and the settings of the plug-ins that take them. The data comes from
// permissions.table (generated into constant rows); this header holds what the rest of the
// program reads of it and the check that every call passes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"
#include "src/gen/permission_table.h"

namespace vellumo::gen {

// A scope entry: texts, lists and maps whose keys stand in ascending byte order.
using ScopeValue = nlohmann::json;

// Plug-in name → its settings.
using PluginSettings = std::map<std::string, nlohmann::json>;

// ---------------------------------------------------------------------------------------------
// The generated rows (permissions.table through gen_permissions.py).

namespace detail {

enum class GrantOrigin : std::uint8_t { kLocal, kRemote };

struct GrantRow {
  GrantOrigin origin;
  std::string_view pattern;  // remote grants: the page-address pattern
  std::string_view window;
  std::optional<std::uint64_t> scope_id;
};

struct KeyRow {
  std::string_view key;
  std::span<const GrantRow> grants;
};

struct ScopeRow {
  std::uint64_t id;         // 0 for a global scope
  std::string_view plugin;
  std::span<const std::string_view> allow;  // JSON texts
  std::span<const std::string_view> deny;
};

struct SettingRow {
  std::string_view plugin;
  std::string_view json;
};

// In the byte order of the keys.
std::span<const KeyRow> permission_key_rows();
// In ascending id order.
std::span<const ScopeRow> command_scope_rows();
std::span<const ScopeRow> global_scope_rows();
std::span<const SettingRow> plugin_setting_rows();

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The resolved tables.

// The one place the agent program is named, relative to the resource folder: the shell scopes
// that run it and the agent supervisor both use it.
inline constexpr std::string_view kAgentProgramRelativePath = table::kAgentProgram;
inline constexpr std::string_view kUpdateManifestPath = table::kUpdateManifestPath;

// The pages outside the application that a remote grant may ever admit: the loopback
// development servers. A remote grant's pattern is narrowed to these origins.
inline constexpr std::string_view kLoopbackDevelopmentOrigins[] = {
    "http://127.0.0.1:1420", "http://127.0.0.1:1421", "http://localhost:1420", "http://localhost:1421"};

// A remote grant's page-address pattern in the constructor-string form ("http://*"): a scheme,
// a host glob, a port (any when left out or "*") and a path glob (any when left out, empty or
// "/").
struct UrlPattern {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // nothing: any port
  std::string path;                   // a glob; "*" admits any path, query and fragment
};
std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view text);

// A page address, split. Nothing when it has no "scheme://host" form or carries user info.
struct PageAddress {
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  std::optional<std::uint16_t> port;  // nothing when the address names none
  std::string path_and_rest;          // from the first "/", "?" or "#"
  std::string origin() const;         // "scheme://host[:port]"
};
std::optional<PageAddress> parse_page_address(std::string_view url);

struct CommandGrant {
  enum class Origin : std::uint8_t { kLocal, kRemote };
  Origin origin = Origin::kLocal;
  std::optional<UrlPattern> remote;  // set for a remote grant
  std::vector<std::string> windows;  // window-label globs
  std::vector<std::string> webviews; // web-view-label globs (empty in this table)
  std::optional<std::uint64_t> scope_id;
};

// Command key → its grants in order (repetitions kept). std::less<> orders keys by their bytes.
using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct ResolvedPermissions {
  CommandGrantTable allowed;
  CommandGrantTable denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope, std::less<>> global_scopes;
  bool check_app_commands = false;
};

// Builds the tables from the generated rows; a pattern that does not compile is an error.
std::expected<ResolvedPermissions, std::string> build_resolved_permissions();

// The plug-in settings: the table's entries, and the updater's manifest address and key from
// the deployment settings (VELLUMO_UPDATE_MANIFEST_HOST, VELLUMO_UPDATE_PUBLIC_KEY).
PluginSettings build_plugin_settings();
// The update check's manifest addresses: the text members of "updater"."endpoints", in order.
std::vector<std::string> update_endpoints(const PluginSettings& settings);

inline constexpr std::string_view kDefaultUpdateManifestHost = "https://releases.vellumo.app";
std::string update_manifest_host();
std::string update_public_key();

// ---------------------------------------------------------------------------------------------
// The check of one call.

// The grants that admitted a call, in list order (none when the table was not consulted).
struct Admission {
  bool consulted = false;
  std::vector<const CommandGrant*> grants;
  // The scope ids of the attached grants in their order, grants without one skipped.
  std::vector<std::uint64_t> scope_ids() const;
};

// True for an address of the application's own pages ("vellumo://localhost/...").
bool is_local_page(std::string_view page_url);

// "Command {} not allowed by ACL"
std::string not_allowed_message(std::string_view command);

// Admits or refuses a call of `command` from the page at `page_url` in window `window`: a
// plug-in command, or any command from a remote page, needs a matching grant; the program's
// own commands from a local page pass without one. The refusal is the text above.
std::expected<Admission, std::string> check_command(const ResolvedPermissions& permissions, std::string_view command,
                                                    std::string_view window, std::string_view page_url);

// The framework's admission check over `permissions` (which must outlive it): the call's page
// is its full address (its origin when that alone is known); an admitted call carries the scope
// ids of its grants; a refused one answers the refusal text as a JSON string.
platform::webview::PermissionCheck permission_check(const ResolvedPermissions& permissions);

// The joined allow and deny entries of the scopes that `scope_ids` name, in that order. An id
// without an entry is a fault of the configuration: "missing command scope for key {id}".
std::expected<CommandScope, std::string> command_scope(const ResolvedPermissions& permissions,
                                                       std::span<const std::uint64_t> scope_ids);

// Whole-text glob with the default options: "*" any run, "?" one character, "[...]" a set
// ("[!...]" its complement); "/" and a leading "." are ordinary characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vellumo::gen
