// The shape of a model request, never its content: which model, how much history, how many
// images and how large, whether the agent replays the conversation or sends a delta. A body is
// read in one streaming pass (no tree is built, nesting is bounded), so a hostile body costs
// neither stack nor a second copy. Behind a build switch and an environment variable, the relay
// can also log a redacted copy of the whole payload for debugging.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/logging/turn_trace.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::size_t kMaxSummaryToolNames = 20;
inline constexpr std::size_t kImageStringThreshold = 4096;
inline constexpr std::size_t kRedactedTextLimit = 512;

struct RequestSummary {
  std::string model = "(missing)";
  std::string previous_response_id = "absent";
  std::string reasoning_effort = "(missing)";
  std::string store = "(missing)";
  std::string stream = "(missing)";
  std::vector<std::string> tool_names;
  std::uint64_t body_bytes = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t image_count = 0;
  std::uint64_t input_items = 0;
  std::map<std::string, std::uint64_t> input_type_bytes;
  std::map<std::string, std::uint64_t> input_types;
  std::uint64_t largest_item_bytes = 0;
  std::uint64_t tools = 0;
  std::optional<bool> generate;
  friend bool operator==(const RequestSummary&, const RequestSummary&) = default;
};

// What the summary reads of one item of a request's "tools": its "name", the "name" of its
// "function" object and its "type", each only when that member is a JSON string.
struct ToolItem {
  std::optional<std::string_view> name;
  std::optional<std::string_view> function_name;
  std::optional<std::string_view> type;
};
// The tool's name for the summary, borrowed from the item: its "name", else "/function/name",
// else its "type"; none when the item has none of them (the summary then passes it over).
std::optional<std::string_view> tool_name_of(const ToolItem& item) noexcept;

// The summary of a responses body; none when it is not one JSON value nested at most 128 deep.
std::optional<RequestSummary> request_summary_of(std::string_view body);
// The top-level "type" string of a frame's JSON, read with the summary (none when not JSON).
struct FrameSummary {
  RequestSummary summary;
  std::optional<std::string> type;
};
std::optional<FrameSummary> frame_summary_of(std::string_view frame);

// The key names an image: lower-cased it contains "base64", "blob", "image" or "screenshot",
// or one of its pieces split at ".", "_", "-" is "data".
bool is_image_key(std::string_view key);
// Starts with "data:image/" or contains ";base64,".
bool is_data_url_image(std::string_view text);
// How model identifiers appear in logs.
std::string model_label(std::string_view model);

// "delta_with_input", "delta" or "full_replay".
std::string_view replay_kind(const RequestSummary& summary);
// "[agent-messages] request model=... transport=..."
std::string request_summary_line(const RequestSummary& summary, std::string_view transport);
// Writes the summary line (info level) and, when enabled, the redacted payload trace of `body`.
void log_request_summary(const RequestSummary& summary, std::string_view transport, std::string_view body);

// Parses and summarises an HTTP body and logs it; none (with a warning) when it is not JSON.
std::optional<RequestSummary> summarize_http_body(std::string_view body);
// The same for one WebSocket frame of the agent; only "response.create" frames are summarised.
std::optional<RequestSummary> summarize_ws_frame(std::string_view frame);

// "path={} body_bytes={} turn_id_present={} model={} reasoning_effort={} input_items={} tools={}".
std::string describe_request(std::string_view path, std::string_view body, bool turn_id_present);
std::string describe_request(std::string_view path, std::uint64_t body_bytes, bool turn_id_present,
                             const std::optional<RequestSummary>& summary);
inline std::string summarize_request(std::string_view path, std::uint64_t body_bytes, bool turn_id_present,
                                     const std::optional<RequestSummary>& summary) {
  return describe_request(path, body_bytes, turn_id_present, summary);
}

// "req.body_bytes", "req.image_count", "req.image_bytes", "req.largest_item_bytes" on the span.
void set_request_span_attributes(logging::TurnTraceSpan* span, std::uint64_t body_bytes,
                                 const std::optional<RequestSummary>& summary);
inline void record_request_stats(logging::TurnTraceSpan* span, std::uint64_t body_bytes,
                                 const std::optional<RequestSummary>& summary) {
  set_request_span_attributes(span, body_bytes, summary);
}

// The payload trace: built with the switch and `VELLUMO_AI_TRACE_PAYLOADS` one of "1", "true",
// "TRUE", "yes", "YES".
bool payload_trace_enabled();
// A copy of `value` with secrets, images and prompt text replaced (no recursion).
nlohmann::json redact_payload(nlohmann::json value);

}  // namespace vellumo::core::server::model_relay
