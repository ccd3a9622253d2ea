// Blender records: the bridge command and reply (also the body and reply of the Blender
// route), the managed-operation requests, the Blender commands' results, the extension
// installer's status and the bridge reconnect diagnostic events.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::blender::records {

namespace layer = ::vellumo::core::records;
using layer::Json;
using layer::Tag;
using layer::Value;

// One command to the Blender extension.
struct BlenderCommand {
  // Free text rather than an enum, so the compiler does not catch a misspelt command name.
  std::string type;
  Value params;
  friend bool operator==(const BlenderCommand&, const BlenderCommand&) = default;
};
// Ties each JSON key to a member. The Tag parameter carries no data and only selects the overload
// for a type, so each record here has its own describe. The key is a separate string: renaming the
// C++ member leaves the wire format alone, while editing the string changes it.
constexpr auto describe(Tag<BlenderCommand>) {
  using R = BlenderCommand;
  return layer::record<R>("BlenderCommand", layer::field("type", &R::type),
                          layer::field("params", &R::params));
}
// The handshake command: {"type":"handshake","params":{"bridge_protocol":"1.0.0",
// "client_version":"0.1.0"}}.
BlenderCommand handshake_command();

// The extension's reply to one command.
struct BlenderResponse {
  // Free text too; failure() sets it to "error".
  std::string status;
  std::optional<Value> result;
  std::optional<std::string> message;
  std::optional<std::string> error;

  // The application's own failure reply: status "error", the text in message and error.
  static BlenderResponse failure(std::string text);
  // Makes an owning copy of the text, so the caller's buffer need not outlive the reply.
  static BlenderResponse failure(std::string_view text);
  // A string literal converts equally well to std::string and std::string_view, so without this
  // overload failure("text") would be ambiguous. The pointer must not be null, since the view
  // measures its length by reading up to the terminating zero.
  static BlenderResponse failure(const char* text) { return failure(std::string_view(text)); }
  // An absent optional differs from a present empty one, so a reply without a message is not equal
  // to one whose message is "".
  friend bool operator==(const BlenderResponse&, const BlenderResponse&) = default;
};
constexpr auto describe(Tag<BlenderResponse>) {
  using R = BlenderResponse;
  // status is the one key without omit_when_absent; the three optional members leave their key out
  // when they hold nothing. A failure reply therefore has status, message and error but no result.
  return layer::record<R>("BlenderResponse", layer::field("status", &R::status),
                          layer::field("result", &R::result).omit_when_absent(),
                          layer::field("message", &R::message).omit_when_absent(),
                          layer::field("error", &R::error).omit_when_absent());
}

// --- managed operations ----------------------------------------------------------------------

struct ManagedHealth {};
// Has no fields of its own: the tag {"action":"health"} is the whole request.
constexpr auto describe(Tag<ManagedHealth>) {
  return layer::record<ManagedHealth>("ManagedAction::Health").variant_body().refuse_unknown_keys();
}
// Names the command by its type and digest but does not carry its text; that comes with
// ManagedSubmit. The plugin variant below splits the data the other way.
struct ManagedReserve {
  std::string key;
  std::string command_type;
  std::string digest;
};
constexpr auto describe(Tag<ManagedReserve>) {
  using R = ManagedReserve;
  return layer::record<R>("ManagedAction::Reserve", layer::field("key", &R::key),
                          layer::field("command_type", &R::command_type),
                          layer::field("digest", &R::digest))
      .variant_body()
      .refuse_unknown_keys();
}
// Brings the ticket together with the full command as a JSON text. The digest is a field here as
// well as in ManagedReserve, so both requests have to supply it.
struct ManagedSubmit {
  std::string ticket;
  std::string command_json;
  std::string digest;
};
constexpr auto describe(Tag<ManagedSubmit>) {
  using R = ManagedSubmit;
  return layer::record<R>("ManagedAction::Submit", layer::field("ticket", &R::ticket),
                          layer::field("command_json", &R::command_json),
                          layer::field("digest", &R::digest))
      .variant_body()
      .refuse_unknown_keys();
}
// Same single field as ManagedResult. They stay separate types because the variant tells the two
// requests apart by type, and each type has its own tag word.
struct ManagedStatus {
  std::string ticket;
};
constexpr auto describe(Tag<ManagedStatus>) {
  using R = ManagedStatus;
  return layer::record<R>("ManagedAction::Status", layer::field("ticket", &R::ticket))
      .variant_body()
      .refuse_unknown_keys();
}
struct ManagedResult {
  std::string ticket;
};
constexpr auto describe(Tag<ManagedResult>) {
  using R = ManagedResult;
  return layer::record<R>("ManagedAction::Result", layer::field("ticket", &R::ticket))
      .variant_body()
      .refuse_unknown_keys();
}

// Body of POST /v1/blender/managed (tag "action").
struct ManagedAction
    : std::variant<ManagedHealth, ManagedReserve, ManagedSubmit, ManagedStatus, ManagedResult> {
  using variant::variant;
};
// The words after "action" are given without their types, so they match the alternatives of the
// variant by position: "health" goes with ManagedHealth, "reserve" with ManagedReserve and so on.
// Add or move an alternative and its word together, or requests are read as the wrong type. No
// alternative may have a field called "action", as the tag shares the object with the fields. A
// default-built ManagedAction holds the first alternative, ManagedHealth.
constexpr auto describe(Tag<ManagedAction>) {
  return layer::internally_tagged<ManagedAction>("ManagedAction", "action", "health", "reserve",
                                                 "submit", "status", "result");
}

// Unlike ManagedReserve, this carries the whole command text already at the reserve step, in place
// of a command type.
struct PluginManagedReserve {
  std::string key;
  std::string command_json;
  std::string digest;
};
constexpr auto describe(Tag<PluginManagedReserve>) {
  using R = PluginManagedReserve;
  return layer::record<R>("PluginManagedAction::Reserve", layer::field("key", &R::key),
                          layer::field("command_json", &R::command_json),
                          layer::field("digest", &R::digest))
      .variant_body()
      .refuse_unknown_keys();
}
// The ticket is enough here, because the command and its digest were fields of
// PluginManagedReserve.
struct PluginManagedSubmit {
  std::string ticket;
};
constexpr auto describe(Tag<PluginManagedSubmit>) {
  using R = PluginManagedSubmit;
  return layer::record<R>("PluginManagedAction::Submit", layer::field("ticket", &R::ticket))
      .variant_body()
      .refuse_unknown_keys();
}
struct PluginManagedStatus {
  std::string ticket;
};
constexpr auto describe(Tag<PluginManagedStatus>) {
  using R = PluginManagedStatus;
  return layer::record<R>("PluginManagedAction::Status", layer::field("ticket", &R::ticket))
      .variant_body()
      .refuse_unknown_keys();
}
struct PluginManagedResult {
  std::string ticket;
};
constexpr auto describe(Tag<PluginManagedResult>) {
  using R = PluginManagedResult;
  return layer::record<R>("PluginManagedAction::Result", layer::field("ticket", &R::ticket))
      .variant_body()
      .refuse_unknown_keys();
}

// Body of POST /v1/plugins/<id>/managed (tag "action").
struct PluginManagedAction : std::variant<PluginManagedReserve, PluginManagedSubmit,
                                          PluginManagedStatus, PluginManagedResult> {
  using variant::variant;
};
// Matched by position like ManagedAction, but with four words: there is no "health" here, so the
// list starts at "reserve".
constexpr auto describe(Tag<PluginManagedAction>) {
  return layer::internally_tagged<PluginManagedAction>("PluginManagedAction", "action", "reserve",
                                                       "submit", "status", "result");
}

// --- status, health and diagnostics ----------------------------------------------------------

enum class BlenderDiagnosis {
  // The order has to stay in step with the word list in describe below, which names the values by
  // position.
  connected,
  not_running,
  extension_not_enabled,
  incompatible_blender_running,
  port_conflict,
  extension_outdated,
  extension_needs_restart,
  busy_status_unavailable,
  // Default of BlenderStatus::diagnosis, so a status nobody has filled in claims no particular
  // cause.
  unknown,
};
constexpr auto describe(Tag<BlenderDiagnosis>) {
  // Nine words for nine enumerators. A value inserted in the middle of the enum needs its word at
  // the same place here, or each later value would be written under its neighbour's name.
  return layer::enumeration<BlenderDiagnosis>(
      "BlenderDiagnosis", "connected", "not_running", "extension_not_enabled",
      "incompatible_blender_running", "port_conflict", "extension_outdated",
      "extension_needs_restart", "busy_status_unavailable", "unknown");
}

// Here unknown is the last value, not the first, so a value-initialised MainThreadState means
// starting; BlenderHealthSnapshot sets unknown explicitly for that reason of safety in defaults.
enum class MainThreadState { starting, responsive, delayed, unknown };
constexpr auto describe(Tag<MainThreadState>) {
  return layer::enumeration<MainThreadState>("MainThreadState", "starting", "responsive",
                                             "delayed", "unknown");
}

// The optional members keep "not known" apart from a real reading: an empty queued_count says
// nothing, while 0 says the queue is empty. listener_responding and active_operation_count have no
// such state and start at false and 0.
struct BlenderHealthSnapshot {
  bool listener_responding = false;
  std::optional<bool> heartbeat_seen;
  std::optional<std::uint64_t> heartbeat_age_ms;
  std::uint64_t active_operation_count = 0;
  std::optional<std::uint64_t> queued_count;
  std::optional<std::uint64_t> running_count;
  MainThreadState main_thread_state = MainThreadState::unknown;
};
constexpr auto describe(Tag<BlenderHealthSnapshot>) {
  using R = BlenderHealthSnapshot;
  // The keys are camelCase while the members are snake_case, so a new field needs its key spelt
  // out in that style. Unlike in BlenderResponse, no optional is marked omit_when_absent.
  return layer::record<R>("BlenderHealthSnapshot",
                          layer::field("listenerResponding", &R::listener_responding),
                          layer::field("heartbeatSeen", &R::heartbeat_seen),
                          layer::field("heartbeatAgeMs", &R::heartbeat_age_ms),
                          layer::field("activeOperationCount", &R::active_operation_count),
                          layer::field("queuedCount", &R::queued_count),
                          layer::field("runningCount", &R::running_count),
                          layer::field("mainThreadState", &R::main_thread_state));
}

// Result of get_blender_status.
struct BlenderStatus {
  bool connected = false;
  bool restart_required = false;
  bool detected = false;
  std::optional<std::string> version;
  // Has three states: yes, no and not known. Test has_value() before the value, because an empty
  // optional in a condition looks the same as a failed check would if read carelessly.
  std::optional<bool> compatible;
  BlenderDiagnosis diagnosis = BlenderDiagnosis::unknown;
  std::optional<std::string> running_version;
  std::optional<std::string> port_owner;
  // Empty when there is no snapshot, which differs from a snapshot with its defaults, whose
  // listener_responding is false.
  std::optional<BlenderHealthSnapshot> health;
};
constexpr auto describe(Tag<BlenderStatus>) {
  using R = BlenderStatus;
  // Camel-case keys again, and no optional is marked omit_when_absent.
  return layer::record<R>("BlenderStatus", layer::field("connected", &R::connected),
                          layer::field("restartRequired", &R::restart_required),
                          layer::field("detected", &R::detected),
                          layer::field("version", &R::version),
                          layer::field("compatible", &R::compatible),
                          layer::field("diagnosis", &R::diagnosis),
                          layer::field("runningVersion", &R::running_version),
                          layer::field("portOwner", &R::port_owner),
                          layer::field("health", &R::health));
}

// Result of get_blender_scene_objects.
struct BlenderSceneObjects {
  bool connected = false;
  // Kept apart from connected: the type allows a connection without a response, so check both.
  std::optional<Value> response;
};
constexpr auto describe(Tag<BlenderSceneObjects>) {
  using R = BlenderSceneObjects;
  return layer::record<R>("BlenderSceneObjects", layer::field("connected", &R::connected),
                          layer::field("response", &R::response));
}

// Result of get_blender_diagnostics.
struct BlenderDiagnostics {
  // Both lists may be empty, and connected is held separately rather than worked out from them.
  std::vector<std::string> installed;
  std::vector<std::string> running;
  bool connected = false;
};
constexpr auto describe(Tag<BlenderDiagnostics>) {
  using R = BlenderDiagnostics;
  return layer::record<R>("BlenderDiagnostics", layer::field("installed", &R::installed),
                          layer::field("running", &R::running),
                          layer::field("connected", &R::connected));
}

enum class DiagnosticStatus { pass, warn, fail };
constexpr auto describe(Tag<DiagnosticStatus>) {
  return layer::enumeration<DiagnosticStatus>("DiagnosticStatus", "pass", "warn", "fail");
}

// The diagnostics run's checks, in the order they run.
inline constexpr std::string_view kCheckBlenderVersionId = "blender_version";
// These constants are views of string literals and stay valid for the whole run. A view does not
// convert to std::string implicitly: row.id = kCheckFirewallId compiles, while a braced
// DiagnosticRow needs std::string(kCheckFirewallId).
inline constexpr std::string_view kCheckBlenderVersionLabel = "Blender version is supported";
inline constexpr std::string_view kCheckBridgeRunningId = "bridge_running";
inline constexpr std::string_view kCheckBridgeRunningLabel = "Blender bridge is running";
inline constexpr std::string_view kCheckFirewallId = "firewall";
inline constexpr std::string_view kCheckFirewallLabel = "Localhost port is not blocked";

struct DiagnosticRow {
  std::string id;
  std::string label;
  // Starts at fail, so a row whose status was never set keeps all_pass false rather than passing
  // unnoticed.
  DiagnosticStatus status = DiagnosticStatus::fail;
  std::string detail;
  std::optional<std::string> remedy;
};
constexpr auto describe(Tag<DiagnosticRow>) {
  using R = DiagnosticRow;
  return layer::record<R>("DiagnosticRow", layer::field("id", &R::id),
                          layer::field("label", &R::label), layer::field("status", &R::status),
                          layer::field("detail", &R::detail), layer::field("remedy", &R::remedy));
}

// Result of run_blender_diagnostics.
struct DiagnosticsReport {
  std::vector<DiagnosticRow> rows;
  // A default-built report has false here, while from_rows with no rows gives true. The member is
  // not updated when rows changes later, so build the report from the finished list.
  bool all_pass = false;

  // all_pass is true exactly when every row passed ("warn" does not).
  static DiagnosticsReport from_rows(std::vector<DiagnosticRow> rows);
};
constexpr auto describe(Tag<DiagnosticsReport>) {
  using R = DiagnosticsReport;
  // The key is "all_pass" in snake_case, unlike the camelCase keys of BlenderStatus.
  return layer::record<R>("DiagnosticsReport", layer::field("rows", &R::rows),
                          layer::field("all_pass", &R::all_pass));
}

// --- extension installer status --------------------------------------------------------------

enum class InstallFailureCode {
  // The order must match the word list in describe below.
  blender_not_found,
  store_blender_unsupported,
  blender_too_old,
  install_failed,
  install_verify_missing,
  repo_unavailable,
  source_zip_unreadable,
};
constexpr auto describe(Tag<InstallFailureCode>) {
  return layer::enumeration<InstallFailureCode>(
      "InstallFailureCode", "blender_not_found", "store_blender_unsupported", "blender_too_old",
      "install_failed", "install_verify_missing", "repo_unavailable", "source_zip_unreadable");
}

// Carries nothing but its tag, which makes it a fitting first alternative for InstallStatus.
struct InstallPending {};
constexpr auto describe(Tag<InstallPending>) {
  return layer::record<InstallPending>("InstallStatus::Pending").variant_body();
}
struct InstallInstalled {
  std::string version;
};
constexpr auto describe(Tag<InstallInstalled>) {
  using R = InstallInstalled;
  return layer::record<R>("InstallStatus::Installed", layer::field("version", &R::version))
      .variant_body();
}
struct InstallFailed {
  std::string reason;
  // The default is the general code, so a failure built from a reason alone is still written with
  // a valid word.
  InstallFailureCode code = InstallFailureCode::install_failed;
};
constexpr auto describe(Tag<InstallFailed>) {
  using R = InstallFailed;
  return layer::record<R>("InstallStatus::Failed", layer::field("reason", &R::reason),
                          layer::field("code", &R::code))
      .variant_body();
}
// Payload of blender-install-status and result of get_last_blender_install_status.
struct InstallStatus : std::variant<InstallPending, InstallInstalled, InstallFailed> {
  using variant::variant;
};
// Position pairs the words with the alternatives, and the tag key is "status". A failure reads
// {"status":"failed","reason":"…","code":"install_failed"}. A default-built InstallStatus holds
// InstallPending.
constexpr auto describe(Tag<InstallStatus>) {
  return layer::internally_tagged<InstallStatus>("InstallStatus", "status", "pending",
                                                 "installed", "failed");
}

// --- restart ---------------------------------------------------------------------------------

struct RestartLaunched {};
constexpr auto describe(Tag<RestartLaunched>) {
  return layer::record<RestartLaunched>("RestartOutcome::Launched").variant_body();
}
// scene_path may be empty, so a reader must handle a confirmation request that names no scene.
struct RestartNeedsConfirmation {
  std::optional<std::string> scene_path;
};
constexpr auto describe(Tag<RestartNeedsConfirmation>) {
  using R = RestartNeedsConfirmation;
  return layer::record<R>("RestartOutcome::NeedsConfirmation",
                          layer::field("scene_path", &R::scene_path))
      .variant_body();
}
struct RestartStillRunning {};
constexpr auto describe(Tag<RestartStillRunning>) {
  return layer::record<RestartStillRunning>("RestartOutcome::StillRunning").variant_body();
}
struct RestartRestarted {
  std::optional<std::string> scene_path;
  // False unless set, so a restart is not reported as saved by omission.
  bool saved = false;
};
constexpr auto describe(Tag<RestartRestarted>) {
  using R = RestartRestarted;
  return layer::record<R>("RestartOutcome::Restarted", layer::field("scene_path", &R::scene_path),
                          layer::field("saved", &R::saved))
      .variant_body();
}
// Successful result of restart_blender (tag "outcome").
struct RestartOutcome : std::variant<RestartLaunched, RestartNeedsConfirmation,
                                     RestartStillRunning, RestartRestarted> {
  using variant::variant;
};
// The tag key is "outcome" and the words follow the order of the variant's alternatives. A
// default-built RestartOutcome holds RestartLaunched, which reads as a success, so assign the real
// outcome before returning it.
constexpr auto describe(Tag<RestartOutcome>) {
  return layer::internally_tagged<RestartOutcome>("RestartOutcome", "outcome", "launched",
                                                  "needs_confirmation", "still_running",
                                                  "restarted");
}

// Separate from RestartOutcome: still_running and needs_confirmation are successful results, not
// errors.
enum class RestartErrorCode { blender_not_found, scan_unavailable, launch_failed };
constexpr auto describe(Tag<RestartErrorCode>) {
  return layer::enumeration<RestartErrorCode>("RestartErrorCode", "blender_not_found",
                                              "scan_unavailable", "launch_failed");
}
// Failure value of restart_blender.
struct RestartBlenderError {
  RestartErrorCode code = RestartErrorCode::launch_failed;
  std::string message;
};
constexpr auto describe(Tag<RestartBlenderError>) {
  using R = RestartBlenderError;
  return layer::record<R>("RestartBlenderError", layer::field("code", &R::code),
                          layer::field("message", &R::message));
}

// --- bridge reconnect diagnostic events ------------------------------------------------------

inline constexpr std::string_view kReconnectDiagnosticSchema = "blender_bridge_reconnect_v1";
// A plain string that no C++ name is tied to, so renaming a namespace here does not change it.
inline constexpr std::string_view kBlenderRouteLogTarget = "app_lib::core::server::blender_route";

enum class ContendedOutcome { terminal_tool_error, bridge_busy };
// These words also reach the contended log line, through word() in the source file, as do those of
// BridgeFailureKind.
constexpr auto describe(Tag<ContendedOutcome>) {
  return layer::enumeration<ContendedOutcome>("ContendedOutcome", "terminal_tool_error",
                                              "bridge_busy");
}

enum class BridgeFailureKind {
  retry_budget_exhausted,
  extension_stale,
  protocol_mismatch,
  timeout,
  unreachable,
  handshake_failed,
  parse_failed,
  connection_closed,
  unknown,
};
constexpr auto describe(Tag<BridgeFailureKind>) {
  // Positional like the other lists, so a wrong order would put the wrong failure into both the
  // JSON and the log line.
  return layer::enumeration<BridgeFailureKind>(
      "BridgeFailureKind", "retry_budget_exhausted", "extension_stale", "protocol_mismatch",
      "timeout", "unreachable", "handshake_failed", "parse_failed", "connection_closed",
      "unknown");
}

// "diagnostic_schema=… event=connection_lock_contended outcome=… failure=…
// failure_stage=lock_acquire retry_scheduled=…"
std::string contended_event_line(ContendedOutcome outcome, BridgeFailureKind failure,
                                 bool retry_scheduled);
// "diagnostic_schema=… event=connection_lock_contention_settled outcome=recovered"
std::string settled_event_line();

// The contention flag shared by one Blender connection: each contention episode logs exactly
// one contended event and at most one settled event.
class ContentionFlag {
 public:
  // Sets the flag; true only for the caller that changed it from clear to set.
  bool mark_contended() {
    // Must be a fresh local on each call, because a failed exchange overwrites it with the value
    // found, here true.
    bool expected = false;
    // Test and set are one atomic step, so of two threads that meet a clear flag one gets true and
    // the other false. The strong form does not fail spuriously, so false means the flag was
    // already set. After clear_on_release the next caller gets true again, which starts a new
    // episode.
    return contended_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // Clears the flag on release; true when it had been set.
  bool clear_on_release() { return contended_.exchange(false, std::memory_order_acq_rel); }

 private:
  // Starts clear, so a release before any contention returns false. The atomic can be neither
  // copied nor moved, and so neither can the class: users of one connection have to share one
  // object by reference or pointer.
  std::atomic<bool> contended_{false};
};

}  // namespace vellumo::core::blender::records
