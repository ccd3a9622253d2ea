/*
 * Turns outside text and JSON into the records of its header, and some of them back into JSON.
 * Registry text goes through the record reader into the AppEntries codec at the end, which maps
 * identifiers to enum values and back. The desktop YAML takes a longer path: yaml-cpp parses it,
 * yaml_to_json rebuilds the tree as JSON, and the same record reader then applies its rules. Turn
 * stops are picked by hand from an error body whose shape may vary, so a missing or mistyped part
 * becomes an empty optional there. The functions share no mutable state and need no order of
 * calls.
 */
#include "src/core/server/records/agent_records.h"


#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <span>

namespace vellumo::core::server::records {

// The array index is the enum value, so kExternalAppIds and ExternalApp must keep the same order:
// "cursor" sits at index 2 and gives ExternalApp::cursor. The match is exact and case-sensitive.
// An unknown identifier gives nothing, not ExternalApp::other.
std::optional<ExternalApp> external_app_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kExternalAppIds.size(); ++i) {
    if (kExternalAppIds[i] == id) return static_cast<ExternalApp>(i);
  }
  return std::nullopt;
}

// The index is not checked, so `app` must be one of the declared enumerators.
std::string_view external_app_id(ExternalApp app) {
  return kExternalAppIds[static_cast<std::size_t>(app)];
}

// An entry without a tasks_day counts as 0 whatever tasks_today holds. The stored counter is not
// reset here, it is merely read as 0 on another day.
std::uint32_t tasks_today_on(const PersistedApp& app, const CalendarDate& today) {
  return app.tasks_day && *app.tasks_day == today ? app.tasks_today : 0;
}

PersistedState registry_from(std::string_view text) {
  auto state = layer::read_text<PersistedState>(text);
  return state ? std::move(*state) : PersistedState{};
}

// Copies the entry's fields except the counter, which passes through tasks_today_on so that the
// view does not show another day's count as today's.
AppConnection app_connection(ExternalApp app, const PersistedApp& entry, const CalendarDate& today) {
  AppConnection view;
  view.app = app;
  view.client_name = entry.client_name;
  view.install_path = entry.install_path;
  view.configured_at_ms = entry.configured_at_ms;
  view.last_seen_at_ms = entry.last_seen_at_ms;
  view.last_task_at_ms = entry.last_task_at_ms;
  view.tasks_today = tasks_today_on(entry, today);
  return view;
}

// The reason for a failed read is dropped: a reply that is not JSON looks the same to the caller
// as one with neither field.
ErrorBody error_body_from(std::string_view body) {
  auto read = layer::read_text<ErrorBody>(body);
  return read ? std::move(*read) : ErrorBody{};
}

// --- YAML ------------------------------------------------------------------------------------

namespace {

// The empty text counts as null, as in "base_path:" with nothing after it. An empty quoted string
// does not get this far, because yaml_scalar returns quoted text first.
bool yaml_null(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Just these spellings are booleans; "yes", "no", "on" and "off" stay strings.
std::optional<bool> yaml_bool(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A plain scalar as the YAML core schema resolves it.
Json yaml_scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() == "!") return Json(s);  // quoted: always a string
  if (yaml_null(s)) return Json(nullptr);
  if (auto b = yaml_bool(s)) return Json(*b);
  {
    // The sign is split off so that the magnitude can be parsed as unsigned, which lets positive
    // integers use the full 64-bit range up to 18446744073709551615.
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t magnitude = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // An integer too large for 64 bits fails here and falls through to the floating-point
      // attempt below, so 18446744073709551616 becomes a double.
      if (r.ec == std::errc()) {
        if (!negative) return Json(magnitude);
        // The negative range reaches one further than the positive one. A magnitude of
        // 9223372036854775808 has no positive int64 to negate, so it is mapped to INT64_MIN
        // directly; a larger one falls through to the double.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          return Json(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                          ? INT64_MIN
                          : -static_cast<std::int64_t>(magnitude));
        }
      }
    }
  }
  {
    double number = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), number);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(number)) {
      return Json(number);
    }
  }
  return Json(s);
}

// Converts depth first and gives up at the first error, which is handed up unchanged. The root is
// passed as depth 1, and the limit bounds the recursion on deeply nested input.
std::expected<Json, std::string> yaml_to_json(const YAML::Node& node, std::size_t depth) {
  if (depth > layer::kMaxDepth) return std::unexpected(std::string(layer::words::kRecursionLimitExceeded));
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Json(nullptr);
    case YAML::NodeType::Scalar:
      return yaml_scalar(node);
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& element : node) {
        auto value = yaml_to_json(element, depth + 1);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) {
        // Keys are taken as raw text without scalar resolution, so 1 and "1" are the same key. A
        // key that is itself a sequence or mapping becomes the empty string.
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
        // Without this test a repeated key would silently replace the earlier value in the
        // assignment below.
        if (out.contains(key)) return std::unexpected(layer::words::duplicate_field(key));
        auto value = yaml_to_json(entry.second, depth + 1);
        if (!value) return value;
        out[key] = std::move(*value);
      }
      return out;
    }
  }
  // Reached only if the node type is none of the cases above.
  return Json(nullptr);
}

}  // namespace

layer::ReadResult<DesktopYaml> read_desktop_yaml(std::string_view text) {
  YAML::Node root;
  try {
    // YAML::Load reports syntax errors by throwing; they are turned into a ReadError here so that
    // the caller handles a single kind of failure.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return std::unexpected(layer::ReadError(error.msg, layer::Position{static_cast<std::size_t>(error.mark.line + 1),
                                                                       static_cast<std::size_t>(error.mark.column + 1)}));
  }
  auto json = yaml_to_json(root, 1);
  // Built from the message alone, since yaml_to_json returns no line or column.
  if (!json) return std::unexpected(layer::ReadError(std::move(json.error())));
  // An empty document is an empty mapping.
  if (json->is_null()) *json = Json::object();
  return layer::read_value<DesktopYaml>(*json);
}

// --- turn records ----------------------------------------------------------------------------

std::optional<std::uint64_t> bounded_count(const Value* value) {
  // A null pointer is accepted so that the result of member() can be passed on without a test.
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> count;
  // Numbers held as signed are taken when not negative, so the cast cannot wrap. A floating-point
  // number such as 5.0 gives nothing.
  if (value->is_number_unsigned()) {
    count = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    count = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // Too large a value is refused, not clamped: 100000 passes, 100001 gives nothing. The bound also
  // keeps the narrowing to 32 bits in counter_member lossless.
  if (!count || *count > kMaxBoundedCount) return std::nullopt;
  return count;
}

namespace {

// Anything but an object counts as having no members, so callers may pass JSON of any shape. The
// pointer refers into `object` and must not outlive it.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A turn-stop counter: the snake-case key, or the camel-case one when the first is absent (a
// present key with an unacceptable value is not replaced by the other), read as a bounded count.
std::optional<std::uint32_t> counter_member(const Value& object, std::string_view snake,
                                            std::string_view camel) {
  const Value* value = member(object, snake);
  if (value == nullptr) value = member(object, camel);
  const auto count = bounded_count(value);
  if (!count) return std::nullopt;
  return static_cast<std::uint32_t>(*count);
}

// Unlike counter_member, this falls back to the camel-case key also when "error_code" is present
// but not a string.
std::optional<std::string> code_of(const Value& object) {
  if (auto code = string_member(object, "error_code")) return code;
  return string_member(object, "errorCode");
}

}  // namespace

// Looks for a code at the top level, then inside "error". A top-level code settles the matter even
// when it is unknown; the nested one is then not consulted. For example
// {"error":{"errorCode":"payload_too_large","maxModelCalls":8}} gives that code with
// max_model_calls 8.
std::optional<RecordedTurnStop> recorded_turn_stop_from_error_body(const Value& body) {
  const Value* source = &body;
  std::optional<std::string> code = code_of(body);
  if (!code) {
    const Value* error = member(body, "error");
    if (error == nullptr) return std::nullopt;
    code = code_of(*error);
    // The remaining fields must come from the object that held the code, so `source` moves along
    // with it.
    source = error;
  }
  if (!code) return std::nullopt;
  bool known = false;
  // The first five are the codes an upstream answer carries.
  for (const auto stop : std::span(kRecordedTurnStopCodes).first<5>()) known = known || stop == *code;
  if (!known) return std::nullopt;
  RecordedTurnStop stop;
  stop.code = *code;
  stop.reason = string_member(*source, "reason");
  if (const Value* retryable = member(*source, "retryable"); retryable && retryable->is_boolean()) {
    stop.retryable = retryable->get<bool>();
  }
  stop.model_calls_started = counter_member(*source, "model_calls_started", "modelCallsStarted");
  stop.max_model_calls = counter_member(*source, "max_model_calls", "maxModelCalls");
  return stop;
}

// The 16 MiB limit belongs to the class above it, the other two to the class below: 16777215 bytes
// is "lt16", 16777216 and 33554432 are both "16to32", 33554433 is "32to64".
std::string_view size_bucket(std::optional<std::uint64_t> body_bytes) {
  if (!body_bytes) return "unknown";
  const std::uint64_t n = *body_bytes;
  if (n < kSizeBucket16MiB) return "lt16";
  if (n <= kSizeBucket32MiB) return "16to32";
  if (n <= kSizeBucket64MiB) return "32to64";
  return "gt64";
}

TurnTransportNotice payload_http_fallback_notice(std::string_view scope,
                                                 std::optional<std::uint64_t> body_bytes) {
  return TurnTransportNotice{std::string(kPayloadHttpFallback), std::string(scope),
                             std::string(size_bucket(body_bytes))};
}

}  // namespace vellumo::core::server::records

namespace vellumo::core::records {

std::expected<server::records::AppEntries, std::string> CustomCodec<server::records::AppEntries>::read(
    const Json& value) {
  if (!value.is_object()) return std::unexpected(words::invalid_type(words::unexpected(value), words::kAMap));
  server::records::AppEntries out;
  for (const auto& [key, entry] : value.items()) {
    auto app = server::records::external_app_from_id(key);
    // The entry is read before its identifier is judged, so a malformed entry fails the whole read
    // even under an unknown identifier.
    auto read = read_value<server::records::PersistedApp>(entry);
    if (!read) return std::unexpected(read.error().message());
    if (!app) continue;  // the registry knows only its seven applications
    out.entries.insert_or_assign(*app, std::move(*read));
  }
  return out;
}

// The map iterates in enum order. Identifiers skipped by read are not kept, so reading and then
// writing a registry removes them.
Json CustomCodec<server::records::AppEntries>::write(const server::records::AppEntries& value) {
  Json out = Json::object();
  for (const auto& [app, entry] : value.entries) {
    out[std::string(server::records::external_app_id(app))] = to_json(entry);
  }
  return out;
}

}  // namespace vellumo::core::records
