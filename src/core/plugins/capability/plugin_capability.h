// The capability report: for every installed plugin, whether it can be used now and, if not,
// which kind of fix the front end should offer. The verdict itself is a pure function over
// the checks of one plugin; the report runs the shared checks (the Roblox Studio switch, the
// Blender evaluation, the secret store) at most once and only when some plugin needs them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/types/bridge_state.h"
#include "src/core/plugins/store/plugin_mcp_servers.h"
#include "src/core/plugins/store/plugin_store.h"
#include "src/core/records/records.h"

namespace vellumo::core::plugins::capability {

namespace asio = boost::asio;

enum class Health { ready, needs_setup, unavailable };
enum class Remedy { secret, connect, guide, none };
std::string_view health_name(Health health);
std::string_view remedy_name(Remedy remedy);

struct PluginCapability {
  std::string id;
  Health health = Health::ready;
  Remedy remedy = Remedy::none;
  std::optional<std::string> reason_code;
  std::vector<std::pair<std::string, std::string>> reason_params;  // in order
  std::optional<std::string> reason;
  friend bool operator==(const PluginCapability&, const PluginCapability&) = default;
};
// {id, health, remedy[, reason_code][, reason_params][, reason]}
records::Json to_json(const PluginCapability& capability);

struct PluginCapabilityManifest {
  std::string id;
  std::optional<std::string> mcp_provider;
  std::optional<std::string> secret_name;
  std::optional<ConnectionDeclaration> connection;
  bool blender_extension = false;
  bool handler_not_required = false;
};

// An unusable manifest; the id when one was read.
struct CapabilityManifestError {
  std::optional<std::string> id;
};

std::expected<PluginCapabilityManifest, CapabilityManifestError> read_capability_manifest(std::string_view bytes);

enum class HandlerVerdict { in_place, missing, outside_store };
// No provider, resolved, or why the resolution failed.
enum class McpVerdict { no_provider, resolved, unknown_provider, unsupported_os, not_installed, too_old };
McpVerdict mcp_verdict(McpResolveFailure failure);

struct StudioSwitchOutcome {
  enum class Kind { unchanged, changed, sign_in_needed, write_failed };
  Kind kind = Kind::unchanged;
  bool changed_while_running = false;
  bool restart_pending = false;
};

// The shared Blender check of one report.
struct BlenderRequirement {
  enum class Kind { met, missing, version_unknown, too_old, bridge_state };
  Kind kind = Kind::met;
  std::string version;    // for too_old
  int bridge_state = 0;   // for bridge_state: the index into the bridge state table
};

// The reason code and sentence of a bridge state table index (0..8).
std::pair<std::string_view, std::string_view> bridge_state_reason(int index);

// One plugin's verdict; the first matching rule wins (handler, MCP, Studio switch, Blender,
// then secret and connection).
PluginCapability build_plugin_capability(const PluginCapabilityManifest& manifest, HandlerVerdict handler,
                                         McpVerdict mcp, const std::optional<StudioSwitchOutcome>& studio,
                                         const std::optional<BlenderRequirement>& blender,
                                         const std::optional<std::string>& missing_secret,
                                         bool connection_needs_setup, bool restart_pending);

// ---- Blender evaluation ---------------------------------------------------------------------

struct LocatedBlender {
  std::filesystem::path executable;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version;  // major, minor when known
};
struct ProbedBlenderVersion {
  std::string text;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};
enum class OwnerLiveness { alive, not_alive, unanswerable };

// The outside calls of the Blender evaluation, injectable for tests.
struct BlenderProbes {
  std::function<asio::awaitable<std::optional<LocatedBlender>>()> locate;
  std::function<asio::awaitable<std::optional<ProbedBlenderVersion>>(std::filesystem::path)> probe_version;
  // Success, or the failure kind of the one bridge probe.
  std::function<asio::awaitable<std::expected<void, blender::BridgeProbeVerdict>>()> probe_bridge;
  std::function<asio::awaitable<std::optional<std::vector<std::optional<blender::RunningBlenderVersion>>>>()>
      scan_processes;
  std::function<std::optional<std::uint32_t>()> bridge_owner_pid;
  // Liveness of the owner (the caller's probe keeps each answer for five seconds per id).
  std::function<OwnerLiveness(std::uint32_t)> owner_liveness;
  std::function<void(std::uint32_t)> warn_owner_unanswerable;
};

struct BlenderEvaluation {
  BlenderRequirement requirement;
  std::optional<std::string> warning;  // warned per plugin that declares a Blender extension
};
// Locate, version, then one bridge probe; a failed probe becomes a bridge state table index.
asio::awaitable<BlenderEvaluation> evaluate_blender_requirement(BlenderProbes probes);

// ---- The report -----------------------------------------------------------------------------

// Reads one stored value: none when nothing is stored, or the read error.
using StoredValueReader = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view key)>;

using CapabilityWarning = std::function<void(std::string_view code, std::optional<std::string_view> id)>;

struct CapabilityServices {
  std::function<McpVerdict(std::string_view provider, std::string_view id)> resolve_mcp;
  std::function<StudioSwitchOutcome()> apply_studio_switch;  // may throw: counted as write failed
  std::function<BlenderEvaluation()> evaluate_blender;
  // The secret store, opened once per report; none when it is not open.
  std::function<std::optional<StoredValueReader>()> open_secret_store;
  CapabilityWarning warn;
};

// The application's MCP resolution and warnings; Roblox Studio's switch answers sign-in needed
// (it never runs here: the server does not resolve on this platform).
CapabilityServices default_capability_services(std::function<std::optional<StoredValueReader>()> open_secrets,
                                               std::function<BlenderEvaluation()> evaluate_blender);

// One plugin after the per-plugin checks.
struct ScannedPlugin {
  PluginCapabilityManifest manifest;
  HandlerVerdict handler = HandlerVerdict::in_place;
  McpVerdict mcp = McpVerdict::no_provider;
};

// The first half of the report: the manifests read, handlers and MCP servers resolved, and
// which shared checks some plugin needs.
struct CapabilityScan {
  std::vector<PluginCapability> entries;  // verdicts already settled (invalid manifests)
  std::vector<ScannedPlugin> pending;
  bool needs_studio = false;
  bool needs_blender = false;
  bool needs_secrets = false;
};
CapabilityScan scan_capabilities(const std::filesystem::path& root, const CapabilityServices& services);

// The second half: the per-plugin secret and connection checks and the verdicts, sorted by id.
std::vector<PluginCapability> finish_capability_report(CapabilityScan scan,
                                                       const std::optional<StudioSwitchOutcome>& studio,
                                                       const std::optional<BlenderEvaluation>& blender,
                                                       const std::optional<StoredValueReader>& secrets,
                                                       const CapabilityWarning& warn);

// Both halves with the shared checks run in between, as the services give them.
std::vector<PluginCapability> capability_report(const std::expected<std::filesystem::path, std::string>& root,
                                                const CapabilityServices& services);
records::Json capability_report_json(const std::vector<PluginCapability>& entries);

}  // namespace vellumo::core::plugins::capability
