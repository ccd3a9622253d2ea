// External-agent and turn records: the registry of external agent applications and the front
// end's view of it, the prompt route's body and error body, the ComfyUI desktop application's
// files, the turn stop and transport notices, the route-invariant signal and the MCP endpoint's
// tool-call parameters.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::server::records {

namespace layer = ::vellumo::core::records;
using layer::CalendarDate;
using layer::Json;
using layer::PathString;
using layer::Tag;
using layer::Value;

// Largest count that `bounded_count` accepts.
inline constexpr std::uint64_t kMaxBoundedCount = 100'000;

// A non-negative integer JSON number of at most 100,000; nothing for any other value.
std::optional<std::uint64_t> bounded_count(const Value* value);

// --- the external-agent registry -------------------------------------------------------------

// The external agent applications, in their order.
enum class ExternalApp { claude_code, claude_desktop, cursor, vudod, comfyui, grok, other };
inline constexpr std::array<std::string_view, 7> kExternalAppIds = {
    "claudeCode", "claudeDesktop", "cursor", "vudod", "comfyui", "grok", "other"};
constexpr auto describe(Tag<ExternalApp>) {
  return layer::enumeration<ExternalApp>("ExternalApp", "claudeCode", "claudeDesktop", "cursor",
                                         "vudod", "comfyui", "grok", "other");
}
std::optional<ExternalApp> external_app_from_id(std::string_view id);
std::string_view external_app_id(ExternalApp app);

// One registry entry: every field has a default.
struct PersistedApp {
  std::optional<std::uint64_t> configured_at_ms;
  std::optional<std::uint64_t> last_seen_at_ms;
  std::optional<std::uint64_t> last_task_at_ms;
  std::uint32_t tasks_today = 0;
  std::optional<CalendarDate> tasks_day;
  std::optional<std::string> client_name;
  std::optional<PathString> install_path;
  friend bool operator==(const PersistedApp&, const PersistedApp&) = default;
};
constexpr auto describe(Tag<PersistedApp>) {
  using R = PersistedApp;
  return layer::record<R>("PersistedApp",
                          layer::field("configured_at_ms", &R::configured_at_ms).defaulted(),
                          layer::field("last_seen_at_ms", &R::last_seen_at_ms).defaulted(),
                          layer::field("last_task_at_ms", &R::last_task_at_ms).defaulted(),
                          layer::field("tasks_today", &R::tasks_today).defaulted(),
                          layer::field("tasks_day", &R::tasks_day).defaulted(),
                          layer::field("client_name", &R::client_name).defaulted(),
                          layer::field("installPath", &R::install_path).defaulted().omit_when_absent());
}
// The tasks counted today: tasks_today when tasks_day is `today`, else 0.
std::uint32_t tasks_today_on(const PersistedApp& app, const CalendarDate& today);

// The registry's entries by application, written in the applications' order. Reading drops
// the entries of identifiers outside the seven.
struct AppEntries {
  std::map<ExternalApp, PersistedApp> entries;
  friend bool operator==(const AppEntries&, const AppEntries&) = default;
};

// The content of external-agent-connections.json.
struct PersistedState {
  AppEntries apps;
  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};
constexpr auto describe(Tag<PersistedState>) {
  using R = PersistedState;
  return layer::record<R>("PersistedState", layer::field("apps", &R::apps).defaulted());
}
// The registry held in the file's text: empty when it does not read.
PersistedState registry_from(std::string_view text);

// The front end's view of one registry entry.
struct AppConnection {
  ExternalApp app = ExternalApp::other;
  std::optional<std::string> client_name;
  std::optional<PathString> install_path;
  std::optional<std::uint64_t> configured_at_ms;
  std::optional<std::uint64_t> last_seen_at_ms;
  std::optional<std::uint64_t> last_task_at_ms;
  std::uint32_t tasks_today = 0;
};
constexpr auto describe(Tag<AppConnection>) {
  using R = AppConnection;
  return layer::record<R>("AppConnection", layer::field("app", &R::app),
                          layer::field("clientName", &R::client_name),
                          layer::field("installPath", &R::install_path).omit_when_absent(),
                          layer::field("configuredAtMs", &R::configured_at_ms),
                          layer::field("lastSeenAtMs", &R::last_seen_at_ms),
                          layer::field("lastTaskAtMs", &R::last_task_at_ms),
                          layer::field("tasksToday", &R::tasks_today));
}
// The view of an entry on the day `today`.
AppConnection app_connection(ExternalApp app, const PersistedApp& entry, const CalendarDate& today);

// --- the prompt route ------------------------------------------------------------------------

struct PromptHttpRequest {
  std::string prompt;
  std::optional<std::string> app;
};
constexpr auto describe(Tag<PromptHttpRequest>) {
  using R = PromptHttpRequest;
  return layer::record<R>("PromptHttpRequest", layer::field("prompt", &R::prompt).defaulted(),
                          layer::field("app", &R::app).defaulted());
}

// The prompt route's error body as the MCP endpoint reads it back.
struct ErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};
constexpr auto describe(Tag<ErrorBody>) {
  using R = ErrorBody;
  return layer::record<R>("ErrorBody", layer::field("error", &R::error),
                          layer::field("message", &R::message));
}
// The error body of a reply, or an empty one when it does not read.
ErrorBody error_body_from(std::string_view body);

// --- the ComfyUI desktop application's files -------------------------------------------------

struct DesktopYamlComfyui {
  std::optional<PathString> base_path;
};
constexpr auto describe(Tag<DesktopYamlComfyui>) {
  using R = DesktopYamlComfyui;
  return layer::record<R>("DesktopYamlComfyui", layer::field("base_path", &R::base_path));
}
// extra_models_config.yaml
struct DesktopYaml {
  std::optional<DesktopYamlComfyui> comfyui;
};
constexpr auto describe(Tag<DesktopYaml>) {
  using R = DesktopYaml;
  return layer::record<R>("DesktopYaml", layer::field("comfyui", &R::comfyui));
}
// Reads extra_models_config.yaml by the records' rules.
layer::ReadResult<DesktopYaml> read_desktop_yaml(std::string_view text);

// One element of installations.json.
struct DesktopInstallation {
  PathString install_path;
};
constexpr auto describe(Tag<DesktopInstallation>) {
  using R = DesktopInstallation;
  return layer::record<R>("DesktopInstallation", layer::field("installPath", &R::install_path));
}

// settings.json of the ComfyUI desktop application.
struct DesktopSettings {
  PathString install_dir;
};
constexpr auto describe(Tag<DesktopSettings>) {
  using R = DesktopSettings;
  return layer::record<R>("DesktopSettings", layer::field("installDir", &R::install_dir));
}

// --- turn records ----------------------------------------------------------------------------

// The stop codes the model relay records for a turn ("service_restart" only from a WebSocket
// reset, never read from an upstream answer).
inline constexpr std::array<std::string_view, 6> kRecordedTurnStopCodes = {
    "turn_expired", "turn_budget_exceeded", "gateway_stream_failed", "payload_too_large",
    "retained_process_unbound", "service_restart"};

struct RecordedTurnStop {
  std::string code;
  std::optional<std::string> reason;
  std::optional<bool> retryable;
  std::optional<std::uint32_t> model_calls_started;
  std::optional<std::uint32_t> max_model_calls;
  friend bool operator==(const RecordedTurnStop&, const RecordedTurnStop&) = default;
};
constexpr auto describe(Tag<RecordedTurnStop>) {
  using R = RecordedTurnStop;
  return layer::record<R>("RecordedTurnStop", layer::field("code", &R::code),
                          layer::field("reason", &R::reason).omit_when_absent(),
                          layer::field("retryable", &R::retryable).omit_when_absent(),
                          layer::field("modelCallsStarted", &R::model_calls_started).omit_when_absent(),
                          layer::field("maxModelCalls", &R::max_model_calls).omit_when_absent());
}
// The stop a failed model request's JSON error body asks to record, when its code is one of
// the five.
std::optional<RecordedTurnStop> recorded_turn_stop_from_error_body(const Value& body);

// The request body's size class of a transport notice.
inline constexpr std::uint64_t kSizeBucket16MiB = 16777216;
inline constexpr std::uint64_t kSizeBucket32MiB = 33554432;
inline constexpr std::uint64_t kSizeBucket64MiB = 67108864;
std::string_view size_bucket(std::optional<std::uint64_t> body_bytes);

struct TurnTransportNotice {
  std::string kind;
  std::string scope;
  std::string size_bucket;
};
constexpr auto describe(Tag<TurnTransportNotice>) {
  using R = TurnTransportNotice;
  return layer::record<R>("TurnTransportNotice", layer::field("kind", &R::kind),
                          layer::field("scope", &R::scope),
                          layer::field("sizeBucket", &R::size_bucket));
}
inline constexpr std::string_view kPayloadHttpFallback = "payload_http_fallback";
// A notice that a request of `body_bytes` went over HTTP; scope "turn" or "thread".
TurnTransportNotice payload_http_fallback_notice(std::string_view scope,
                                                 std::optional<std::uint64_t> body_bytes);

enum class VudodRouteInvariantMethodClass { thread_start, turn_start };
constexpr auto describe(Tag<VudodRouteInvariantMethodClass>) {
  return layer::enumeration<VudodRouteInvariantMethodClass>("VudodRouteInvariantMethodClass",
                                                            "thread_start", "turn_start");
}
enum class VudodRouteInvariantModelClass { active, legacy_trusted, legacy_untrusted, missing, unsupported };
constexpr auto describe(Tag<VudodRouteInvariantModelClass>) {
  return layer::enumeration<VudodRouteInvariantModelClass>(
      "VudodRouteInvariantModelClass", "active", "legacy_trusted", "legacy_untrusted", "missing",
      "unsupported");
}
enum class VudodRouteInvariantProviderClass { blank, expected, missing, unexpected };
constexpr auto describe(Tag<VudodRouteInvariantProviderClass>) {
  return layer::enumeration<VudodRouteInvariantProviderClass>(
      "VudodRouteInvariantProviderClass", "blank", "expected", "missing", "unexpected");
}
enum class VudodRouteInvariantRequestKind { fresh, trusted_legacy_resume_fallback };
constexpr auto describe(Tag<VudodRouteInvariantRequestKind>) {
  return layer::enumeration<VudodRouteInvariantRequestKind>(
      "VudodRouteInvariantRequestKind", "fresh", "trusted_legacy_resume_fallback");
}

// The input argument of capture_vudod_route_invariant_rejection.
struct VudodRouteInvariantSignal {
  VudodRouteInvariantMethodClass method_class = VudodRouteInvariantMethodClass::thread_start;
  VudodRouteInvariantModelClass model_class = VudodRouteInvariantModelClass::active;
  VudodRouteInvariantProviderClass provider_class = VudodRouteInvariantProviderClass::blank;
  VudodRouteInvariantRequestKind request_kind = VudodRouteInvariantRequestKind::fresh;
};
constexpr auto describe(Tag<VudodRouteInvariantSignal>) {
  using R = VudodRouteInvariantSignal;
  return layer::record<R>("VudodRouteInvariantSignal",
                          layer::field("methodClass", &R::method_class),
                          layer::field("modelClass", &R::model_class),
                          layer::field("providerClass", &R::provider_class),
                          layer::field("requestKind", &R::request_kind));
}

// --- the MCP endpoint's tool call ------------------------------------------------------------

struct ToolArguments {
  std::string task;
  std::optional<std::string> thread_id;
};
constexpr auto describe(Tag<ToolArguments>) {
  using R = ToolArguments;
  return layer::record<R>("ToolArguments", layer::field("task", &R::task),
                          layer::field("threadId", &R::thread_id))
      .refuse_unknown_keys();
}

struct ToolCallParams {
  std::string name;
  ToolArguments arguments;
  std::optional<Value> meta;
};
constexpr auto describe(Tag<ToolCallParams>) {
  using R = ToolCallParams;
  return layer::record<R>("ToolCallParams", layer::field("name", &R::name),
                          layer::field("arguments", &R::arguments), layer::field("_meta", &R::meta))
      .refuse_unknown_keys();
}

}  // namespace vellumo::core::server::records

namespace vellumo::core::records {
template <>
struct CustomCodec<server::records::AppEntries> {
  static std::expected<server::records::AppEntries, std::string> read(const Json& value);
  static Json write(const server::records::AppEntries& value);
};
}  // namespace vellumo::core::records
