// Plugin records: the remote catalogue and its answer to the front end, a bundle's manifest
// and signature file, the built-in provenance document, plugin invocations, and the results of
// the plugin connection, capability and Roblox Studio commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::plugins::records {

namespace layer = ::vellumo::core::records;
using layer::Json;
using layer::Tag;
using layer::Value;

// An object of any JSON values, held ordered by key.
using ValueObject = std::map<std::string, Value>;

// --- catalogue and bundles -------------------------------------------------------------------

// One plugin that can be installed.
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string publisher;
  bool official = false;
  std::uint64_t size_bytes = 0;
  std::string bundle_url;
  std::string bundle_sha256;
  std::vector<std::string> requirements;
  bool bundled = false;  // never read: an entry read from catalog.json has false
  // When this is empty, the "homepage" key is left out of the written JSON.
  std::optional<std::string> homepage;
  // Compares every member, `bundled` included: an entry written with `bundled` true comes back
  // with false and no longer equals the one it was written from.
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};
// The quoted names are the JSON keys and the member pointers tell where each value is held. A
// member can be renamed without touching the format, while changing a string changes it:
// `size_bytes` travels as "sizeBytes".
constexpr auto describe(Tag<CatalogEntry>) {
  using R = CatalogEntry;
  return layer::record<R>("CatalogEntry", layer::field("id", &R::id),
                          layer::field("name", &R::name), layer::field("version", &R::version),
                          layer::field("description", &R::description),
                          layer::field("publisher", &R::publisher),
                          layer::field("official", &R::official),
                          layer::field("sizeBytes", &R::size_bytes),
                          layer::field("bundleUrl", &R::bundle_url),
                          layer::field("bundleSha256", &R::bundle_sha256),
                          layer::field("requirements", &R::requirements),
                          layer::field("bundled", &R::bundled).write_only(),
                          layer::field("homepage", &R::homepage).omit_when_absent());
}

// The content of catalog.json.
struct CatalogDocument {
  // The description only carries this number; comparing it with a supported version is up to the
  // code that reads the document.
  std::uint32_t schema_version = 0;
  std::vector<CatalogEntry> plugins;
};
constexpr auto describe(Tag<CatalogDocument>) {
  using R = CatalogDocument;
  return layer::record<R>("CatalogDocument", layer::field("schemaVersion", &R::schema_version),
                          layer::field("plugins", &R::plugins));
}

// Result of fetch_plugin_catalog.
struct CatalogResponse {
  std::vector<CatalogEntry> plugins;
  // Stands beside the list and does not replace it, so one response can carry both plugins and an
  // error. When it is empty, no "remoteError" key is written.
  std::optional<std::string> remote_error;
};
constexpr auto describe(Tag<CatalogResponse>) {
  using R = CatalogResponse;
  return layer::record<R>("CatalogResponse", layer::field("plugins", &R::plugins),
                          layer::field("remoteError", &R::remote_error).omit_when_absent());
}

// The part of a bundle's plugin.json that the application reads.
struct BundledManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
};
// Unlike the provenance records, no field here declares a fallback value.
constexpr auto describe(Tag<BundledManifest>) {
  using R = BundledManifest;
  return layer::record<R>("BundledManifest", layer::field("id", &R::id),
                          layer::field("name", &R::name), layer::field("version", &R::version),
                          layer::field("description", &R::description));
}

// The content of plugin.sig.json: signed file paths to digests, and the signature over them.
struct SignatureSidecar {
  // Ordered by path, so iteration gives the same sequence whatever order the JSON listed the files
  // in, and each path has one digest.
  std::map<std::string, std::string> files;
  std::string signature;
};
constexpr auto describe(Tag<SignatureSidecar>) {
  using R = SignatureSidecar;
  return layer::record<R>("SignatureSidecar", layer::field("files", &R::files),
                          layer::field("signature", &R::signature));
}

// --- provenance ------------------------------------------------------------------------------

inline constexpr std::string_view kUnknownPublisher = "Unknown";

// What is asserted about one plugin. `provenance_of` answers a default-built entry for an id it
// does not find, so the member defaults decide how such a plugin is presented. Making `official`
// true by default would vouch for every plugin without an entry.
struct ProvenanceEntry {
  std::string publisher{kUnknownPublisher};
  bool official = false;
  std::optional<std::string> homepage;
  std::vector<std::string> requirements;
  friend bool operator==(const ProvenanceEntry&, const ProvenanceEntry&) = default;
};
// Each key has a fallback, so an entry may state just part of the facts: {"official": true} gives
// the publisher "Unknown" and no homepage. The publisher's fallback is spelled out because a plain
// std::string starts empty. It must stay equal to the member's initializer, or an entry without a
// publisher would read differently from a missing entry.
constexpr auto describe(Tag<ProvenanceEntry>) {
  using R = ProvenanceEntry;
  return layer::record<R>(
      "ProvenanceEntry",
      layer::field("publisher", &R::publisher).defaulted([] { return std::string(kUnknownPublisher); }),
      layer::field("official", &R::official).defaulted(),
      layer::field("homepage", &R::homepage).defaulted(),
      layer::field("requirements", &R::requirements).defaulted());
}

struct ProvenanceDocument {
  // Keyed by plugin id, which is what `provenance_of` searches for.
  std::map<std::string, ProvenanceEntry> plugins;
};
// A document without "plugins" gives an empty map, and each lookup in it then answers the default
// entry.
constexpr auto describe(Tag<ProvenanceDocument>) {
  using R = ProvenanceDocument;
  return layer::record<R>("ProvenanceDocument", layer::field("plugins", &R::plugins).defaulted());
}

// The provenance document compiled into the program.
std::string_view builtin_provenance_text();
// The built-in provenance, read once.
const ProvenanceDocument& builtin_provenance();
// The provenance of one plugin: its entry, or an outside publisher ("Unknown", not official).
ProvenanceEntry provenance_of(const ProvenanceDocument& document, std::string_view plugin_id);

// --- plugin invocations ----------------------------------------------------------------------

struct PublicParams {
  std::string plugin_id;
  std::string tool;
  ValueObject params;
};
// The refusal covers the keys of this object, not those inside "params": that is a free map, so a
// tool's own argument names pass whatever they are.
constexpr auto describe(Tag<PublicParams>) {
  using R = PublicParams;
  return layer::record<R>("PublicParams", layer::field("plugin_id", &R::plugin_id),
                          layer::field("tool", &R::tool), layer::field("params", &R::params))
      .refuse_unknown_keys();
}

// The plugin command a managed plugin operation carries in its command_json.
struct PublicInvocation {
  // Held as plain text; the description does not compare it with a list of known commands.
  std::string type;
  PublicParams params;
};
// Strict at the outer level, as `PublicParams` is one level down: an object with "type", "params"
// and a further key "extra" is refused because of "extra".
constexpr auto describe(Tag<PublicInvocation>) {
  using R = PublicInvocation;
  return layer::record<R>("PublicInvocation", layer::field("type", &R::type),
                          layer::field("params", &R::params))
      .refuse_unknown_keys();
}

// Body of a plugin tool call on POST /v1/plugins/<id>.
struct PluginCallRequest {
  std::string tool;
  ValueObject params;
};
// The plugin id is not among the keys, since the request path carries it. Unlike `PublicParams`,
// this record does not ask for unknown keys to be refused.
constexpr auto describe(Tag<PluginCallRequest>) {
  using R = PluginCallRequest;
  return layer::record<R>("PluginCallRequest", layer::field("tool", &R::tool),
                          layer::field("params", &R::params));
}

// --- connections and capabilities ------------------------------------------------------------

struct PluginConnectionAccount {
  std::optional<std::string> id;
  std::optional<std::string> name;
};
// With both members empty the account is written as an object without keys, which is not the same
// as a status that has no "account" key.
constexpr auto describe(Tag<PluginConnectionAccount>) {
  using R = PluginConnectionAccount;
  return layer::record<R>("PluginConnectionAccount",
                          layer::field("id", &R::id).omit_when_absent(),
                          layer::field("name", &R::name).omit_when_absent());
}

// Nothing here ties `connected` to `account`, so code that uses a status must allow for a
// connected one without account details.
struct PluginConnectionStatus {
  std::string name;
  std::string label;
  std::string provider;
  std::optional<std::string> help_url;
  bool connected = false;
  std::optional<PluginConnectionAccount> account;
};
constexpr auto describe(Tag<PluginConnectionStatus>) {
  using R = PluginConnectionStatus;
  return layer::record<R>("PluginConnectionStatus", layer::field("name", &R::name),
                          layer::field("label", &R::label),
                          layer::field("provider", &R::provider),
                          layer::field("helpUrl", &R::help_url).omit_when_absent(),
                          layer::field("connected", &R::connected),
                          layer::field("account", &R::account).omit_when_absent());
}

// One element of list_installed_plugin_connections.
struct InstalledPluginConnection {
  std::string id;
  PluginConnectionStatus connection;
};
// The status is nested under "connection" and not merged into this object, which keeps the
// plugin's "id" apart from the "id" of the account inside the status.
constexpr auto describe(Tag<InstalledPluginConnection>) {
  using R = InstalledPluginConnection;
  return layer::record<R>("InstalledPluginConnection", layer::field("id", &R::id),
                          layer::field("connection", &R::connection));
}

// One MCP server an installed plugin declares (list_plugin_mcp_servers).
struct ResolvedMcpServer {
  std::string plugin_id;
  std::string server_id;
  std::string command;
  // One element for each argument, so an argument that contains spaces stays whole.
  std::vector<std::string> args;
};
constexpr auto describe(Tag<ResolvedMcpServer>) {
  using R = ResolvedMcpServer;
  return layer::record<R>("ResolvedMcpServer", layer::field("pluginId", &R::plugin_id),
                          layer::field("serverId", &R::server_id),
                          layer::field("command", &R::command), layer::field("args", &R::args));
}

enum class CapabilityHealth { ready, needs_setup, unavailable };
// The call names no enumerator, so the texts are paired with them by position: the second,
// `needs_setup`, is written "needs-setup" with a hyphen. A value added or moved in the enum needs
// the same change here, or the texts shift to the wrong values.
constexpr auto describe(Tag<CapabilityHealth>) {
  return layer::enumeration<CapabilityHealth>("CapabilityHealth", "ready", "needs-setup",
                                              "unavailable");
}
enum class CapabilityRemedy { secret, connect, guide, none };
// Paired by position as well. `none` is an ordinary value with its own text, so "remedy" is
// present even when there is nothing to offer.
constexpr auto describe(Tag<CapabilityRemedy>) {
  return layer::enumeration<CapabilityRemedy>("CapabilityRemedy", "secret", "connect", "guide",
                                              "none");
}

// One row of plugin_capability_report.
struct PluginCapability {
  std::string id;
  // The defaults are the cautious ones: a row whose health is never set reports `unavailable`, not
  // `ready`.
  CapabilityHealth health = CapabilityHealth::unavailable;
  CapabilityRemedy remedy = CapabilityRemedy::none;
  std::optional<std::string> reason_code;
  // Empty and absent differ: an absent object leaves the key out, while a present one without
  // entries is still written.
  std::optional<ValueObject> reason_params;
  std::optional<std::string> reason;
};
// These keys use underscores ("reason_code"), unlike the catalogue's "sizeBytes" style, so the
// spelling must be kept as it is for each record.
constexpr auto describe(Tag<PluginCapability>) {
  using R = PluginCapability;
  return layer::record<R>("PluginCapability", layer::field("id", &R::id),
                          layer::field("health", &R::health), layer::field("remedy", &R::remedy),
                          layer::field("reason_code", &R::reason_code).omit_when_absent(),
                          layer::field("reason_params", &R::reason_params).omit_when_absent(),
                          layer::field("reason", &R::reason).omit_when_absent());
}

inline constexpr std::string_view kConnectionPreconditionFailed = "connection_precondition_failed";
inline constexpr std::string_view kInvalidPluginIdMessage = "invalid plugin id";
inline constexpr std::string_view kPluginNotInstalledMessage =
    "Plugin is not installed or its manifest is invalid";
inline constexpr std::string_view kNoConnectionDeclaredMessage =
    "Plugin does not declare a connection";

// Error value of start_plugin_connection.
struct PluginConnectionError {
  std::string code;
  std::string message;
};
// Neither key is marked for omission, so an empty message still appears beside its code.
constexpr auto describe(Tag<PluginConnectionError>) {
  using R = PluginConnectionError;
  return layer::record<R>("PluginConnectionError", layer::field("code", &R::code),
                          layer::field("message", &R::message));
}

// --- restart_roblox_studio -------------------------------------------------------------------

struct StudioRelaunched {
  bool reopened_place = false;
};
// Describes only the content of this outcome; the "kind" tag comes from the description of
// `RestartStudioOutcome`.
constexpr auto describe(Tag<StudioRelaunched>) {
  using R = StudioRelaunched;
  return layer::record<R>("RestartStudioOutcome::Relaunched",
                          layer::field("reopened_place", &R::reopened_place))
      .variant_body();
}
// Has no members, as the tag alone tells the outcome. It is a type of its own so that the variant
// can tell it from the other empty outcomes.
struct StudioNotRunning {};
constexpr auto describe(Tag<StudioNotRunning>) {
  return layer::record<StudioNotRunning>("RestartStudioOutcome::NotRunning").variant_body();
}
struct StudioStillRunning {};
constexpr auto describe(Tag<StudioStillRunning>) {
  return layer::record<StudioStillRunning>("RestartStudioOutcome::StillRunning").variant_body();
}
struct StudioLaunchFailed {};
constexpr auto describe(Tag<StudioLaunchFailed>) {
  return layer::record<StudioLaunchFailed>("RestartStudioOutcome::LaunchFailed").variant_body();
}

// Result of restart_roblox_studio (tag "kind").
struct RestartStudioOutcome
    : std::variant<StudioRelaunched, StudioNotRunning, StudioStillRunning, StudioLaunchFailed> {
  using variant::variant;
};
// The tags follow the order of the variant's alternatives, so both lists must change together. A
// `StudioRelaunched` with `reopened_place` true becomes {"kind": "relaunched", "reopened_place":
// true}, and a `StudioNotRunning` just {"kind": "not_running"}. A default-built outcome holds the
// first alternative, `StudioRelaunched`, so code that reports a failure must set its outcome
// explicitly.
constexpr auto describe(Tag<RestartStudioOutcome>) {
  return layer::internally_tagged<RestartStudioOutcome>("RestartStudioOutcome", "kind",
                                                        "relaunched", "not_running",
                                                        "still_running", "launch_failed");
}

}  // namespace vellumo::core::plugins::records
