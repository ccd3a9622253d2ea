/*
 * Answers the front end's extension commands on top of the installer's shared state. Reinstalling
 * runs the whole installation in clean mode and only logs or reports its outcome. Listing works on
 * a copy of the published entries, proves the agent's files again if the flag asks for it, and
 * reshapes each record for the front end. A failed proof lowers the flag, so later calls leave the
 * agent out until an installation publishes again.
 */
#include "src/core/extensions/extension_commands.h"

#include <spdlog/spdlog.h>

#include "platform/process/resource_folder.h"
#include "src/core/extensions/integrity.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::extensions {

namespace fs = std::filesystem;
using nlohmann::json;

// A withheld run is only logged, while a failed one is also reported as a handled error.
void install_extensions_command() {
  const ExtensionInstallOutcome outcome = install_builtin_extensions(true);
  if (outcome.kind == ExtensionInstallOutcome::Kind::Withheld) {
    spdlog::warn("Manual extension reinstall withheld Vudod: {}", outcome.record.text());
  } else if (outcome.kind == ExtensionInstallOutcome::Kind::Failed) {
    spdlog::error("Failed to install extensions: {}", outcome.error);
    logging::report_handled_error("desktop_extension_install", "manual_reinstall_failed", outcome.error);
  }
}

namespace {

// Members that are absent come out as null, so each view has the same six keys. "active" falls
// back to "_active" and then to true; an explicit false is kept.
json view_record(const json& record, const std::optional<std::string>& url) {
  const auto member = [&record](const char* key) {
    const auto found = record.find(key);
    return found == record.end() ? json() : *found;
  };
  json view = json::object();
  view["url"] = url ? json(*url) : member("url");
  view["name"] = member("name");
  view["productName"] = member("productName");
  json active = member("active");
  if (active.is_null()) active = member("_active");
  view["active"] = active.is_null() ? json(true) : active;
  view["description"] = member("description");
  view["version"] = member("version");
  return view;
}

}  // namespace

json get_active_extensions_command(IntegrityServices* services, const fs::path& extensions_folder,
                                   const fs::path& resource_folder) {
  const auto entries = published_extensions().entries();
  json answer = json::array();
  if (!entries || !entries->is_array()) return answer;
  // Stays empty unless the proof below succeeds, and an empty value is what drops the agent from
  // the answer.
  std::optional<std::string> agent_url;
  const auto agent = std::ranges::find_if(*entries, [](const json& record) {
    return record.is_object() && record.value("name", json()) == json(kAgentPackageName);
  });
  if (agent != entries->end() && agent_reverification_due()) {
    IntegrityServices& proving = services != nullptr ? *services : integrity::builtin_integrity_services();
    fs::path extensions = extensions_folder;
    if (extensions.empty()) {
      auto folder = get_tovra_extensions_path();
      if (folder) extensions = *folder;
    }
    const fs::path resources = resource_folder.empty() ? platform::process::resource_folder() : resource_folder;
    const fs::path destination = extensions / "@vellumo" / "vudod-agent";
    auto archive = proving.locate_agent_archive(resolve_pre_install_dir(resources));
    // Starts out as a failure, so an archive that was not found or an unknown extensions folder
    // counts as a failed proof without the tree being checked.
    std::expected<TreeCounts, IntegrityRecord> counts = std::unexpected(archive ? IntegrityRecord{} : archive.error());
    if (archive && !extensions.empty()) counts = proving.reverify_agent_extension_tree(extensions, destination, {});
    const std::string entry = agent->value("url", std::string());
    if (archive && counts) {
      spdlog::info(
          "Vudod extension verified before URL return; proof=exact_manifest expected_entries={} observed_entries={}",
          counts->expected_entries, counts->observed_entries);
      agent_url = entry;
    } else {
      set_agent_reverification(false);
      spdlog::warn("Vudod extension URL withheld after pre-return verification; {}",
                   counts ? std::string() : counts.error().text());
    }
  }
  for (const json& record : *entries) {
    if (!record.is_object()) continue;
    const bool is_agent = record.value("name", json()) == json(kAgentPackageName);
    // Only the agent is held back; the other records are returned whatever the proof gave.
    if (is_agent && !agent_url) continue;
    answer.push_back(view_record(record, is_agent ? agent_url : std::nullopt));
  }
  return answer;
}

std::expected<std::string, std::string> get_tovra_extensions_path_command() {
  auto folder = get_tovra_extensions_path();
  if (!folder) return std::unexpected(folder.error());
  return folder->string();
}

}  // namespace vellumo::core::extensions
