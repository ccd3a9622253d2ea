/*
 * Carries out the front end's error-report commands, mostly by passing them to the shared client,
 * the scope's user e-mail or the handled-report functions. The route rejection builds its own
 * event and keeps a process-wide record so that it passes once. The sidecar self-test instead
 * starts a separate process, handing it the release, DSN and install id through its environment.
 */
#include "src/core/logging/error_reports/report_commands.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/process/child_process.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::logging::error_reports {
namespace {

// An absent object stays absent rather than becoming an empty map, so the report functions can
// tell the two apart.
std::optional<ReportMap> to_report_map(const std::optional<records::ValueObject>& object) {
  if (!object) return std::nullopt;
  ReportMap map;
  for (const auto& [key, value] : *object) map[key] = value;
  return map;
}

}  // namespace

std::optional<std::string> get_sentry_dsn_command() { return sentry_dsn(); }

std::string get_sentry_release_command(std::string_view app_version) { return sentry_release(app_version); }

void set_sentry_user_email_command(const std::optional<std::string>& email) {
  // Only null and "" clear the address; a text of blanks alone is passed on as given.
  if (email && !email->empty()) {
    set_user_email(*email);
  } else {
    clear_user_email();
  }
}

void capture_handled_sentry_error_command(const records::HandledSentryInput& input) {
  // A view into the input's own string, which outlives the calls below.
  const std::optional<std::string_view> detail =
      input.detail ? std::optional<std::string_view>(*input.detail) : std::nullopt;
  const auto tags = to_report_map(input.tags);
  const auto extras = to_report_map(input.extras);
  // The match is exact, so "Warning" or a missing level files an error.
  if (input.level && (*input.level == "warning" || *input.level == "warn")) {
    report_handled_warning_with_detail(input.area, input.failure, detail, tags, extras);
  } else {
    report_handled_error_with_detail(input.area, input.failure, detail, tags, extras);
  }
}

bool capture_vudod_route_invariant_rejection_command(const VudodRouteInvariantSignal& input) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> seen;
  {
    std::lock_guard lock(mutex);
    // The inserted pair is constant, so whatever classes the input names, only the first call in
    // the process gets past this point. The lock covers just this test, not the building of the
    // event.
    if (!seen.insert({"vudod_route_invariant", "rejected"}).second) return false;
  }
  auto client = current_client();
  if (!client) return true;
  // The message and fingerprint are fixed, and the input's four classes appear only as tags, so
  // rejections of different classes share one fingerprint.
  nlohmann::json event = {
      {"level", "error"},
      {"message", {{"formatted", "vudod route invariant rejected"}}},
      {"tags",
       {{"diagnostic_schema", "vudod_route_invariant_v1"},
        {"area", "vudod_route_invariant"},
        {"failure", "rejected"},
        {"failure_stage", "pre_transport"},
        {"method_class", input.method_class},
        {"request_kind", input.request_kind},
        {"provider_class", input.provider_class},
        {"model_class", input.model_class},
        {"transport_write", "false"},
        {"handled", "true"}}},
      {"fingerprint", {"vudod_route_invariant_v1", "vudod_route_invariant", "rejected"}},
  };
  // Both flags are off: the scope's tags, user and breadcrumbs stay out of this event, and so does
  // the diagnostic-log context.
  client->capture_event(std::move(event), false, false);
  return true;
}

std::filesystem::path sidecar_script_path(const std::filesystem::path& data_folder) {
  return data_folder / "extensions" / "@vellumo" / "vudod-agent" / "dist" / "sidecar" / "agent.js";
}

std::expected<std::string, std::string> debug_trigger_sidecar_error_command(const std::filesystem::path& data_folder,
                                                                            std::string_view app_version) {
#ifndef VELLUMO_DEBUG_TOOLS
  (void)data_folder;
  (void)app_version;
  return std::unexpected(std::string(kDebugToolsDisabled));
#else
  const auto script = sidecar_script_path(data_folder);
  std::error_code error;
  // The error code overload does not throw; a path that cannot be examined is reported as not
  // found.
  if (!std::filesystem::exists(script, error)) {
    return std::unexpected("sidecar bundle not found at " + script.string());
  }
  // The runner: VELLUMO_BUN_BIN, else "bun" looked up in our PATH (never through a shell).
  std::string runner;
  // A variable set to "" counts as unset, and the PATH lookup is tried.
  if (const char* configured = std::getenv("VELLUMO_BUN_BIN"); configured != nullptr && *configured != '\0') {
    runner = configured;
  } else if (const char* path = std::getenv("PATH"); path != nullptr) {
    if (auto found = platform::process::find_program_in_path("bun", path)) runner = *found;
  }
  // With no PATH or no match in it, the bare name is still tried, and a failed start is returned
  // as an error below.
  if (runner.empty()) runner = "bun";
  platform::process::ChildSpec spec;
  spec.program = runner;
  spec.args = {script.string()};
  platform::process::Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Split at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  // The inherited values go before the new ones are appended, so each name appears once. It also
  // means that an inherited install id does not reach the child when this process has none.
  std::erase_if(env, [](const auto& pair) {
    return pair.first == "VELLUMO_SIDECAR_SELFTEST" || pair.first == "VELLUMO_RELEASE" ||
           pair.first == "VELLUMO_SENTRY_DSN" || pair.first == "VELLUMO_INSTALL_ID";
  });
  env.emplace_back("VELLUMO_SIDECAR_SELFTEST", "1");
  env.emplace_back("VELLUMO_RELEASE", sentry_release(app_version));
  if (auto dsn = sentry_dsn()) env.emplace_back("VELLUMO_SENTRY_DSN", *dsn);
  if (auto id = sentry_install_id()) env.emplace_back("VELLUMO_INSTALL_ID", *id);
  spec.env = std::move(env);
  auto started = platform::process::start_detached(spec);
  // Success means only that the child was started; the self-test's own outcome is not known here.
  if (!started) return std::unexpected("failed to spawn sidecar self-test: " + started.error().text);
  return "sidecar self-test spawned via " + runner;
#endif
}

}  // namespace vellumo::core::logging::error_reports
