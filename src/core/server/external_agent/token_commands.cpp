/*
 * Reads, rotates and clears the external agent token, and undoes the app setups that depended on
 * it. Rotating and clearing change the token file first and only then revoke, so a revocation that
 * fails leaves the old token already replaced or deleted. Revocation works from the connections
 * store: installed packages go first, then the records, then the entry under the vudod home.
 * Failures on these paths become a SetupFailure, which is reported as a warning event on its way
 * to the caller.
 */
#include "src/core/logging/handled_report.h"
#include "src/core/server/external_agent/comfyui_package.h"
#include "src/core/server/external_agent/external_agent.h"
#include "src/core/server/external_agent/external_setup.h"

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;

// Only the code and the kind go out; the app named in the report's tags is not part of this reply.
nlohmann::json setup_failure_json(const SetupFailure& failure) {
  return nlohmann::json{{"code", failure.code}, {"kind", failure.status}};
}

SetupFailure setup_failure_reply(std::string_view app, std::string_view code) {
  SetupFailure failure;
  failure.code = std::string(code);
  // Picks the kind from the code's spelling: "comfyui_invalid_folder" gives "missing", while
  // "token_unavailable" gives "failed". A new code that means something is absent has to end in
  // "_not_found" to be classed that way.
  failure.status = code.ends_with("_not_found") || code == "comfyui_invalid_folder" ? "missing" : "failed";
  // The report's own scope: its tags are the values as they stand (an application key keeps its
  // capitals).
  auto event = logging::build_handled_report_event("external_agents", "external_agent_setup", std::nullopt,
                                                   std::nullopt, std::nullopt, false, logging::ReportLevel::warning,
                                                   "External agent MCP setup failed");
  event.tags = {{"handled", "true"},
                {"area", "external_agents"},
                {"failure", "external_agent_setup"},
                {"setup_app", std::string(app)},
                {"error_code", failure.code},
                {"error_kind", failure.status}};
  logging::capture_report_event(event);
  return failure;
}

SetupFailure setup_failure_for_app(std::string_view app, std::string_view code) {
  return setup_failure_reply(app, code);
}
SetupFailure setup_failure_for_all(std::string_view code) { return setup_failure_reply("all", code); }
SetupFailure setup_failure_for_claude_desktop(std::string_view code) {
  return setup_failure_reply("claudeDesktop", code);
}

std::expected<void, SetupFailure> revoke_all_external_setups(ConnectionsStore& store) {
  return revoke_all_external_setups(store, vudod_home());
}

std::expected<void, SetupFailure> revoke_all_external_setups(ConnectionsStore& store,
                                                             const std::optional<fs::path>& vudod) {
  for (const auto& connection : store.list()) {
    if (!connection.install_path) continue;
    // The first package that can't be removed stops the loop before the store is reset, so the
    // records, install paths included, are still there for another attempt.
    if (!remove_comfyui_package(fs::path(connection.install_path->value)))
      return std::unexpected(setup_failure_for_app(records::external_app_id(connection.app), "comfyui_remove_failed"));
  }
  if (!store.reset()) return std::unexpected(setup_failure_for_all("connection_state_unavailable"));
  if (vudod) (void)remove_vudod_entry(*vudod);  // best effort: the token it holds is dead already
  return {};
}

// Has three outcomes: an error, an empty optional when there is no token file, or the token.
std::expected<std::optional<std::string>, std::string> external_agent_token(
    const std::expected<fs::path, std::string>& app_data_folder) {
  if (!app_data_folder) return std::unexpected("app data directory is unavailable: " + app_data_folder.error());
  std::error_code error;
  const fs::path path = external_agent_token_path(*app_data_folder);
  // Asking for the token must not create one, and the load below would. The link itself is
  // examined, so a dangling symlink counts as present.
  if (!fs::exists(fs::symlink_status(path, error))) return std::optional<std::string>();
  auto token = load_or_create_external_agent_token(*app_data_folder);
  if (!token) return std::unexpected(token.error());
  return std::optional<std::string>(std::move(*token));
}

std::expected<std::string, SetupFailure> external_agent_rotate_token(
    const std::expected<fs::path, std::string>& app_data_folder, ConnectionsStore& store) {
  if (!app_data_folder) return std::unexpected(setup_failure_for_all("app_data_unavailable"));
  auto token = rotate_external_agent_token(*app_data_folder);
  if (!token) return std::unexpected(setup_failure_for_all("token_unavailable"));
  if (auto revoked = revoke_all_external_setups(store); !revoked) return std::unexpected(revoked.error());
  return std::move(*token);
}

std::expected<void, SetupFailure> external_agent_clear_token(
    const std::expected<fs::path, std::string>& app_data_folder, ConnectionsStore& store) {
  if (!app_data_folder) return std::unexpected(setup_failure_for_all("app_data_unavailable"));
  // A token file that is already absent counts as deleted, so the setups are still revoked.
  if (!delete_external_agent_token(*app_data_folder)) return std::unexpected(setup_failure_for_all("token_unavailable"));
  return revoke_all_external_setups(store);
}

}  // namespace vellumo::core::server::external_agent
