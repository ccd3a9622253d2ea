/*
 * Decides for each installed plugin whether it is ready, needs setup or is unavailable, and which
 * remedy fits. `capability_report` first scans the manifests, which also gathers whether Studio,
 * Blender or the secret store is needed at all. It then asks each needed service once and shares
 * the answer among the plugins. The last pass combines those answers with the per-plugin findings
 * through `build_plugin_capability`, where the first matching obstacle wins, and sorts the entries
 * by id.
 */
#include "src/core/plugins/capability/plugin_capability.h"

#include <algorithm>

#include "src/core/plugins/connection/plugin_connection.h"
#include "src/core/plugins/secrets/plugin_secrets.h"

namespace vellumo::core::plugins::capability {

using records::Json;

std::string_view health_name(Health health) {
  switch (health) {
    case Health::ready: return "ready";
    case Health::needs_setup: return "needs-setup";
    case Health::unavailable: return "unavailable";
  }
  // Covers a value outside the enumerators: it reads as the worst state, never as ready.
  return "unavailable";
}

std::string_view remedy_name(Remedy remedy) {
  switch (remedy) {
    case Remedy::secret: return "secret";
    case Remedy::connect: return "connect";
    case Remedy::guide: return "guide";
    case Remedy::none: return "none";
  }
  return "none";
}

// Optional parts are left out instead of being written as null, so a ready plugin gives just "id",
// "health" and "remedy".
Json to_json(const PluginCapability& capability) {
  Json out = Json::object();
  out["id"] = capability.id;
  out["health"] = std::string(health_name(capability.health));
  out["remedy"] = std::string(remedy_name(capability.remedy));
  if (capability.reason_code) out["reason_code"] = *capability.reason_code;
  if (!capability.reason_params.empty()) {
    Json params = Json::object();
    for (const auto& [key, value] : capability.reason_params) params[key] = value;
    out["reason_params"] = std::move(params);
  }
  if (capability.reason) out["reason"] = *capability.reason;
  return out;
}

namespace {

// An absent key, a value of another type and "" all give false; the type test must come before
// `get_ref`, which throws on a mismatch.
bool non_empty_string(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool non_empty_array(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

}  // namespace

// Errors come in two grades. Bytes that do not parse, a non-object or a missing string "id" give
// an error without an id; every later failure carries the id, which lets the scan list the plugin
// as invalid instead of only warning.
std::expected<PluginCapabilityManifest, CapabilityManifestError> read_capability_manifest(std::string_view bytes) {
  auto parsed = core::records::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected(CapabilityManifestError{});
  const Json& manifest = *parsed;
  auto id = manifest.find("id");
  if (id == manifest.end() || !id->is_string()) return std::unexpected(CapabilityManifestError{});
  PluginCapabilityManifest read;
  read.id = id->get<std::string>();
  const CapabilityManifestError with_id{read.id};

  // The key may be absent, but once present it must be an object with non-empty "repo" and "id";
  // otherwise the whole manifest is rejected.
  if (auto extension = manifest.find("blenderExtension"); extension != manifest.end()) {
    if (!extension->is_object() || !non_empty_string(*extension, "repo") || !non_empty_string(*extension, "id"))
      return std::unexpected(with_id);
    read.blender_extension = true;
  }
  read.mcp_provider = manifest_mcp_provider(manifest);
  // A plugin does without a handler when it names none, lists no tools of its own and offers
  // something else. With "builtinTools": ["a"] alone this is true; adding "tools": ["b"] or any
  // "handler" key, even a null one, makes it false.
  read.handler_not_required = !manifest.contains("handler") && !non_empty_array(manifest, "tools") &&
                              (read.mcp_provider.has_value() || non_empty_array(manifest, "builtinTools"));
  // The two kinds exclude each other, so a plugin read here never needs both the Studio and the
  // Blender checks.
  if (read.mcp_provider && read.blender_extension) return std::unexpected(with_id);

  // For both declarations an invalid form rejects the manifest, while an absent one leaves the
  // field unset, which later means "nothing required".
  const SecretDeclaration secret = parse_secret_declaration(manifest);
  if (secret.state == DeclarationState::invalid) return std::unexpected(with_id);
  if (secret.state == DeclarationState::present) read.secret_name = secret.name;
  const ConnectionDeclarationRead connection = parse_connection_declaration(manifest);
  if (connection.state == DeclarationState::invalid) return std::unexpected(with_id);
  if (connection.state == DeclarationState::present) read.connection = connection.connection;
  return read;
}

McpVerdict mcp_verdict(McpResolveFailure failure) {
  switch (failure) {
    case McpResolveFailure::unknown_provider: return McpVerdict::unknown_provider;
    case McpResolveFailure::unsupported_os: return McpVerdict::unsupported_os;
    case McpResolveFailure::not_installed: return McpVerdict::not_installed;
    case McpResolveFailure::too_old: return McpVerdict::too_old;
  }
  return McpVerdict::unknown_provider;
}

// `index` is the number `classify_bridge_state` returns, so the row order is tied to that function
// and a row cannot be moved alone. Index 4 gives "port_conflict"; -1 or 9 falls back to row 0.
// Rows 7 and 8 repeat row 0's text to keep their indexes valid. The views point at literals and
// stay valid after the return.
std::pair<std::string_view, std::string_view> bridge_state_reason(int index) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"blender_disconnected", "Blender bridge is disconnected"},
      {"blender_not_running", "Blender is not running"},
      {"extension_disabled", "The Vellumo Blender extension is not enabled"},
      {"blender_too_old", "The running Blender version is older than 4.2"},
      {"port_conflict", "Another app is using the Blender bridge port"},
      {"extension_outdated", "The Vellumo Blender extension is outdated"},
      {"extension_needs_restart", "Restart Blender to load the updated Vellumo extension"},
      {"blender_disconnected", "Blender bridge is disconnected"},
      {"blender_disconnected", "Blender bridge is disconnected"},
  };
  if (index < 0 || index >= static_cast<int>(std::size(kTable))) return kTable[0];
  return kTable[index];
}

namespace {

// Leaves the reason parameters empty; a caller whose text contains a value appends it afterwards.
PluginCapability verdict(const std::string& id, Health health, Remedy remedy, std::string_view code,
                         std::string reason) {
  return PluginCapability{id, health, remedy, std::string(code), {}, std::move(reason)};
}

PluginCapability unavailable(const std::string& id, std::string_view code, std::string_view reason) {
  return verdict(id, Health::unavailable, Remedy::none, code, std::string(reason));
}

PluginCapability studio_guide(const std::string& id, std::string_view code, std::string_view reason) {
  return verdict(id, Health::needs_setup, Remedy::guide, code, std::string(reason));
}

}  // namespace

// Makes no outside calls: the result follows from the arguments alone. The order of the checks is
// the priority, since each returns at once: handler, MCP server, Studio switch, Blender, secret,
// connection. A plugin with a missing handler and a missing secret therefore reports only the
// handler.
PluginCapability build_plugin_capability(const PluginCapabilityManifest& manifest, HandlerVerdict handler,
                                         McpVerdict mcp, const std::optional<StudioSwitchOutcome>& studio,
                                         const std::optional<BlenderRequirement>& blender,
                                         const std::optional<std::string>& missing_secret,
                                         bool connection_needs_setup, bool restart_pending) {
  const std::string& id = manifest.id;
  if (handler == HandlerVerdict::missing) return unavailable(id, "handler_missing", "Plugin handler is missing");
  if (handler == HandlerVerdict::outside_store)
    return unavailable(id, "handler_outside_store", "Plugin handler is outside the plugin store");

  switch (mcp) {
    case McpVerdict::unknown_provider: return unavailable(id, "manifest_invalid", "Plugin manifest is invalid");
    case McpVerdict::unsupported_os:
      return verdict(id, Health::needs_setup, Remedy::none, "studio_unsupported_os",
                     "Roblox Studio is not available on this operating system.");
    case McpVerdict::not_installed:
      return studio_guide(id, "studio_not_installed", "Install Roblox Studio to use this plugin.");
    case McpVerdict::too_old: return studio_guide(id, "studio_too_old", "Update Roblox Studio to the latest version.");
    // Neither value is an obstacle, so the later checks go on.
    case McpVerdict::no_provider:
    case McpVerdict::resolved: break;
  }

  // The switch outcome is shared by the whole report, so it counts only for a plugin whose own
  // server resolved.
  if (mcp == McpVerdict::resolved && studio) {
    using Kind = StudioSwitchOutcome::Kind;
    if (studio->kind == Kind::sign_in_needed)
      return studio_guide(id, "studio_sign_in", "Open Roblox Studio and sign in once.");
    if (studio->kind == Kind::write_failed)
      return studio_guide(id, "studio_switch_write_failed", "Vellumo could not update Roblox Studio's settings.");
    // A restart is asked for when the setting changed under a running Studio, or when an earlier
    // change is still pending. So `unchanged` with a pending restart still asks for one, while
    // `changed` with Studio closed and nothing pending goes on to the later checks.
    if ((studio->kind == Kind::changed && studio->changed_while_running) ||
        ((studio->kind == Kind::changed || studio->kind == Kind::unchanged) && restart_pending))
      return studio_guide(id, "studio_restart_needed", "Restart Roblox Studio to finish setup.");
  }

  // A null `blender` means no evaluation was made, and the requirement is then not judged here.
  if (manifest.blender_extension && blender && blender->kind != BlenderRequirement::Kind::met) {
    switch (blender->kind) {
      case BlenderRequirement::Kind::missing:
        return unavailable(id, "blender_missing", "Blender 4.2 or newer is not installed");
      case BlenderRequirement::Kind::version_unknown:
        return unavailable(id, "blender_version_unknown", "Unable to determine the installed Blender version");
      case BlenderRequirement::Kind::too_old: {
        auto entry = verdict(id, Health::unavailable, Remedy::none, "blender_version_too_old",
                             "Blender " + blender->version + " is installed; Blender 4.2 or newer is required");
        // The value is also given apart from the sentence: for 4.1 the reason reads "Blender 4.1
        // is installed; ..." and the parameters hold "version" = "4.1".
        entry.reason_params.emplace_back("version", blender->version);
        return entry;
      }
      case BlenderRequirement::Kind::bridge_state: {
        auto [code, reason] = bridge_state_reason(blender->bridge_state);
        return unavailable(id, code, reason);
      }
      case BlenderRequirement::Kind::met: break;
    }
  }

  // With both a secret and a connection declared, either one is enough. Secret missing but
  // connected: ready. Secret stored but not connected: ready, as the next check skips plugins that
  // declare a secret. Neither: this entry, with the secret as the remedy. With no connection
  // declared, a missing secret alone blocks.
  if (missing_secret && (!manifest.connection || connection_needs_setup)) {
    auto entry = verdict(id, Health::needs_setup, Remedy::secret, "secret_missing",
                         "Required secret " + *missing_secret + " is not configured");
    entry.reason_params.emplace_back("secret", *missing_secret);
    return entry;
  }
  // Reached with a connection as the only declared credential; the remedy alone tells what to do,
  // so no code or reason is set.
  if (connection_needs_setup && !manifest.secret_name)
    return PluginCapability{id, Health::needs_setup, Remedy::connect, std::nullopt, {}, std::nullopt};
  return PluginCapability{id, Health::ready, Remedy::none, std::nullopt, {}, std::nullopt};
}

// Goes from installation to version to bridge and stops at the first answer that settles the
// matter, so a later probe runs only when needed. `probes` is taken by value so that the
// callables, and what their coroutines captured, live in this frame across every wait.
asio::awaitable<BlenderEvaluation> evaluate_blender_requirement(BlenderProbes probes) {
  using Kind = BlenderRequirement::Kind;
  auto located = co_await probes.locate();
  if (!located) co_return BlenderEvaluation{{Kind::missing, {}, 0}, std::nullopt};
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string text;
  // A version the locator already knows spares the separate version probe.
  if (located->version) {
    std::tie(major, minor) = *located->version;
    text = std::to_string(major) + "." + std::to_string(minor);
  } else {
    auto probing = probes.probe_version(located->executable);
    auto probed = co_await std::move(probing);
    if (!probed)
      co_return BlenderEvaluation{{Kind::version_unknown, {}, 0}, std::string("capability_blender_version_probe_failed")};
    major = probed->major;
    minor = probed->minor;
    text = probed->text;
  }
  // Compares numbers, not text: 4.10 passes because 10 is not below 2, though "4.10" sorts before
  // "4.2" as a string. 3.6 fails on the major version, and 5.0 passes whatever its minor.
  if (major < 4 || (major == 4 && minor < 2)) co_return BlenderEvaluation{{Kind::too_old, text, 0}, std::nullopt};

  auto bridge = co_await probes.probe_bridge();
  // An answering bridge settles it: neither the process scan nor the owner check runs.
  if (bridge) co_return BlenderEvaluation{{Kind::met, {}, 0}, std::nullopt};
  std::optional<std::vector<std::optional<blender::RunningBlenderVersion>>> running;
  // Only an unreachable bridge raises the question whether Blender runs at all; for other verdicts
  // `running` stays null, as it does when the scan fails.
  if (bridge.error() == blender::BridgeProbeVerdict::unreachable) running = co_await probes.scan_processes();
  bool owner_lost = false;
  // A process id of 0 is treated like no owner, which leaves `owner_lost` false.
  if (auto owner = probes.bridge_owner_pid(); owner && *owner != 0) {
    const OwnerLiveness liveness = probes.owner_liveness(*owner);
    // The warning callable may be left unset, and calling an empty `std::function` would throw.
    if (liveness == OwnerLiveness::unanswerable && probes.warn_owner_unanswerable) probes.warn_owner_unanswerable(*owner);
    // An unanswerable check counts as a lost owner too; only a confirmed live process keeps this
    // false.
    owner_lost = liveness != OwnerLiveness::alive;
  }
  const int index = blender::classify_bridge_state(bridge.error(), running, owner_lost);
  co_return BlenderEvaluation{{Kind::bridge_state, {}, index}, std::string("capability_bridge_probe_failed")};
}

namespace {

// Warnings name the plugin only when its id satisfies the id rule.
void warn_with(const CapabilityWarning& warn, std::string_view code, std::optional<std::string_view> id) {
  // The view handed to `warn` points into this local string, so it is valid only during the call.
  // An id that breaks the rule is dropped, but the code is still reported.
  std::optional<std::string> valid = id ? valid_plugin_id(*id) : std::nullopt;
  warn(code, valid ? std::optional<std::string_view>(*valid) : std::nullopt);
}

}  // namespace

// Gathers what can be found per plugin without Studio, Blender or the secret store. Rejected
// manifests become finished entries at once; the others wait in `pending` for the shared answers
// that the `needs_*` flags ask for.
CapabilityScan scan_capabilities(const std::filesystem::path& root, const CapabilityServices& services) {
  CapabilityScan scan;
  for (const std::string& text : list_installed_manifests(root)) {
    auto read = read_capability_manifest(text);
    if (!read) {
      warn_with(services.warn, "capability_manifest_invalid", read.error().id);
      // Without an id there is nothing to list the plugin under, so such a manifest leaves only
      // the warning.
      if (read.error().id)
        scan.entries.push_back(unavailable(*read.error().id, "manifest_invalid", "Plugin manifest is invalid"));
      continue;
    }
    ScannedPlugin scanned{std::move(*read)};
    // Refers into `scanned`, so it must not be used after the move into `pending` at the end of
    // the loop body.
    const std::string& id = scanned.manifest.id;
    if (!scanned.manifest.handler_not_required) {
      auto resolved = resolve_installed_plugin(root, id);
      // Only this failure means a missing handler; every other one is reported as a handler
      // outside the store.
      if (!resolved && resolved.error() == ResolveFailure::plugin_not_installed) {
        scanned.handler = HandlerVerdict::missing;
        warn_with(services.warn, "capability_handler_missing", id);
      } else if (!resolved) {
        scanned.handler = HandlerVerdict::outside_store;
        warn_with(services.warn, "capability_handler_outside_root", id);
      }
    }
    if (scanned.manifest.mcp_provider) {
      scanned.mcp = services.resolve_mcp(*scanned.manifest.mcp_provider, id);
      if (scanned.mcp == McpVerdict::unknown_provider) warn_with(services.warn, "mcp_resolve_unknown_provider", id);
      if (scanned.mcp == McpVerdict::too_old) warn_with(services.warn, "mcp_resolve_studio_too_old", id);
    }
    // The flags only ever go from false to true, so one plugin with the need is enough for the
    // whole scan.
    scan.needs_studio = scan.needs_studio || scanned.mcp == McpVerdict::resolved;
    // A plugin with a handler problem does not ask for Blender: its verdict is settled by the
    // handler check, which comes first, and the evaluation could not change it.
    scan.needs_blender =
        scan.needs_blender || (scanned.handler == HandlerVerdict::in_place && scanned.manifest.blender_extension);
    scan.needs_secrets = scan.needs_secrets || scanned.manifest.secret_name || scanned.manifest.connection;
    scan.pending.push_back(std::move(scanned));
  }
  return scan;
}

// Expects the shared answers that the scan's flags asked for; an absent `secrets` is taken as a
// store that could not be opened. Every problem with a stored value is warned about and leaves the
// plugin in need of setup, so one bad value does not stop the report.
std::vector<PluginCapability> finish_capability_report(CapabilityScan scan,
                                                       const std::optional<StudioSwitchOutcome>& studio,
                                                       const std::optional<BlenderEvaluation>& blender,
                                                       const std::optional<StoredValueReader>& secrets,
                                                       const CapabilityWarning& warn) {
  std::vector<PluginCapability> entries = std::move(scan.entries);
  for (const ScannedPlugin& scanned : scan.pending) {
    const PluginCapabilityManifest& manifest = scanned.manifest;
    const std::string& id = manifest.id;
    // The evaluation ran once, but its warning is repeated for each Blender plugin, under that
    // plugin's id.
    if (blender && blender->warning && manifest.blender_extension) warn_with(warn, *blender->warning, id);

    std::optional<std::string> missing_secret;
    if (manifest.secret_name) {
      // Starts as missing and is cleared only by a non-empty stored value, so each failing branch
      // below leaves it missing.
      missing_secret = manifest.secret_name;
      if (!secrets) {
        warn_with(warn, "capability_secret_store_unavailable", id);
      } else if (auto key = plugin_secret_key(id, *manifest.secret_name); !key) {
        warn_with(warn, "capability_secret_name_invalid", id);
      } else if (auto value = (*secrets)(*key); !value) {
        warn_with(warn, "capability_secret_read_failed", id);
      } else if (*value && !(*value)->empty()) {
        missing_secret.reset();
      }
    }

    bool connection_needs_setup = false;
    if (manifest.connection) {
      // The same pessimistic start as for the secret: no store, no key, a failed read or nothing
      // stored all leave the connection to be set up.
      connection_needs_setup = true;
      if (!secrets) {
        warn_with(warn, "capability_connection_store_unavailable", id);
      } else if (auto key = plugin_connection_key(id); !key) {
        warn_with(warn, "capability_connection_read_failed", id);
      } else if (auto value = (*secrets)(*key); !value) {
        warn_with(warn, "capability_connection_read_failed", id);
      } else if (*value) {
        auto stored = parse_stored_connection(**value);
        if (!stored) warn_with(warn, "capability_connection_read_failed", id);
        else connection_needs_setup = !is_connected_to(*stored, manifest.connection->provider);
      }
    }

    const bool resolved = scanned.mcp == McpVerdict::resolved;
    if (resolved && studio && studio->kind == StudioSwitchOutcome::Kind::write_failed)
      warn_with(warn, "studio_switch_write_failed", id);

    const bool restart_pending = studio && studio->restart_pending;
    // The Blender requirement goes to every plugin alike; `build_plugin_capability` ignores it for
    // those without the extension.
    entries.push_back(build_plugin_capability(
        manifest, scanned.handler, scanned.mcp, resolved ? studio : std::nullopt,
        blender ? std::optional<BlenderRequirement>(blender->requirement) : std::nullopt, missing_secret,
        connection_needs_setup, restart_pending));
  }
  // Being stable, the sort keeps entries with equal ids in their earlier order: rejected manifests
  // first, then the pending plugins as scanned.
  std::ranges::stable_sort(entries, [](const PluginCapability& a, const PluginCapability& b) { return a.id < b.id; });
  return entries;
}

// Without a plugin root the report is empty, with one warning that names no plugin. Otherwise each
// shared service is asked at most once however many plugins need it, and not at all when none
// does.
std::vector<PluginCapability> capability_report(const std::expected<std::filesystem::path, std::string>& root,
                                                const CapabilityServices& services) {
  if (!root) {
    warn_with(services.warn, "root_unavailable", std::nullopt);
    return {};
  }
  CapabilityScan scan = scan_capabilities(*root, services);
  std::optional<StudioSwitchOutcome> studio;
  if (scan.needs_studio) {
    try {
      studio = services.apply_studio_switch();
    } catch (...) {
      // An exception from the switch becomes an ordinary failed write, so the plugins that need
      // Studio get a setup entry and the rest of the report is still made.
      studio = StudioSwitchOutcome{StudioSwitchOutcome::Kind::write_failed, false, false};
    }
  }
  std::optional<BlenderEvaluation> blender;
  if (scan.needs_blender) blender = services.evaluate_blender();
  std::optional<StoredValueReader> secrets;
  // Null here means the store did not open. When the flag is false it stays null as well, but then
  // no pending plugin declares a secret or connection, so no warning follows.
  if (scan.needs_secrets) secrets = services.open_secret_store();
  return finish_capability_report(std::move(scan), studio, blender, secrets, services.warn);
}

Json capability_report_json(const std::vector<PluginCapability>& entries) {
  // Created as an array so that an empty report is written as [] and not as null.
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}

// The two callables come from the caller and are moved in; the remaining services are bound here
// to the plugin functions.
CapabilityServices default_capability_services(std::function<std::optional<StoredValueReader>()> open_secrets,
                                               std::function<BlenderEvaluation()> evaluate_blender) {
  CapabilityServices services;
  services.resolve_mcp = [](std::string_view provider, std::string_view id) {
    auto resolved = resolve_plugin_mcp_server(provider, id);
    // Only success or the kind of failure is kept; the resolved server's details are not needed
    // for a verdict.
    return resolved ? McpVerdict::resolved : mcp_verdict(resolved.error());
  };
  // The switch only runs for a resolved server; Roblox Studio has no form on this platform.
  services.apply_studio_switch = [] { return StudioSwitchOutcome{StudioSwitchOutcome::Kind::sign_in_needed}; };
  services.evaluate_blender = std::move(evaluate_blender);
  services.open_secret_store = std::move(open_secrets);
  services.warn = [](std::string_view code, std::optional<std::string_view> id) { warn_plugin_store_once(code, id); };
  return services;
}

}  // namespace vellumo::core::plugins::capability
