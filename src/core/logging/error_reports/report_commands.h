// The front end's error-report commands: the DSN and release it reports with, the reports' user
// e-mail, its own handled errors, the agent route invariant's rejection (once per process) and,
// in builds with debug tools, the agent sidecar's self-test.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/logging/records/telemetry_records.h"
#include "src/core/records/records.h"

namespace vellumo::core::logging::error_reports {

inline constexpr std::string_view kDebugToolsDisabled = "debug tools disabled in this build";

/// The argument of `capture_vudod_route_invariant_rejection`.
struct VudodRouteInvariantSignal {
  std::string method_class;
  std::string request_kind;
  std::string provider_class;
  std::string model_class;
};
constexpr auto describe(core::records::Tag<VudodRouteInvariantSignal>) {
  using R = VudodRouteInvariantSignal;
  namespace layer = core::records;
  return layer::record<R>("VudodRouteInvariantSignal", layer::field("methodClass", &R::method_class),
                          layer::field("requestKind", &R::request_kind),
                          layer::field("providerClass", &R::provider_class),
                          layer::field("modelClass", &R::model_class));
}

std::optional<std::string> get_sentry_dsn_command();
std::string get_sentry_release_command(std::string_view app_version);
/// A non-empty text sets the e-mail as given; null or "" clears it.
void set_sentry_user_email_command(const std::optional<std::string>& email);
/// "warning" or "warn" (exactly) files a warning, anything else an error.
void capture_handled_sentry_error_command(const records::HandledSentryInput& input);
/// Reports the first rejection of the process; later ones are not reported. True when reported.
bool capture_vudod_route_invariant_rejection_command(const VudodRouteInvariantSignal& input);

/// The sidecar script under the data folder's built-in extensions.
std::filesystem::path sidecar_script_path(const std::filesystem::path& data_folder);
/// Starts the agent sidecar's self-test (a detached child, not waited for): "sidecar self-test
/// spawned via {runner}", or the error text. Fails with "debug tools disabled in this build"
/// unless the build has debug tools.
std::expected<std::string, std::string> debug_trigger_sidecar_error_command(const std::filesystem::path& data_folder,
                                                                            std::string_view app_version);

}  // namespace vellumo::core::logging::error_reports
