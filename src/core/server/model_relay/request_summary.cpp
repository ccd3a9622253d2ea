#include "src/core/server/model_relay/request_summary.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <utility>

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/bounded_json.h"
#include "src/core/server/model_relay/sse_observer.h"
#include "src/core/server/model_relay/summary_reader.h"
#include "src/core/server/model_relay/summary_scanner.h"

namespace vellumo::core::server::model_relay {

namespace {

using Json = nlohmann::json;
namespace text = common::text;

std::string ascii_lowered(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

std::optional<FrameSummary> read_summary(std::string_view body) {
  summary_reading::SummaryReader reader(body.size());
  SummaryScanner scanner(reader, kMaxDiagnosticJsonDepth);
  if (!scanner.feed(body) || !scanner.finish() || reader.failed()) return std::nullopt;
  reader.finish();
  return FrameSummary{std::move(reader.summary()), reader.frame_type()};
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (haystack.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string redacted_string(const std::string& value) {
  if (is_data_url_image(value)) return "[REDACTED_IMAGE]";
  if (value.starts_with("Bearer ")) return "[redacted]";
  if (value.starts_with("sk-")) return "[redacted]";
  std::size_t dots = 0;
  for (char c : value) dots += c == '.' ? 1 : 0;
  if (dots == 2 && value.starts_with("eyJ")) return "[redacted]";
  std::string label = model_label(value);
  // Byte offset of each scalar value's start, up to the one after the limit.
  std::size_t scalars = 0;
  std::size_t offset = 0;
  std::size_t cut = label.size();
  while (offset < label.size()) {
    if (scalars == kRedactedTextLimit) cut = offset;
    const unsigned char lead = static_cast<unsigned char>(label[offset]);
    offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++scalars;
  }
  if (scalars <= kRedactedTextLimit) return label;
  const std::size_t offset_cut = cut;
  return fmt::format("{}...(+{} chars)", label.substr(0, offset_cut), scalars - kRedactedTextLimit);
}

#ifdef VELLUMO_AI_TRACE_PAYLOADS_BUILD
constexpr bool kPayloadTraceBuilt = true;
#else
constexpr bool kPayloadTraceBuilt = false;
#endif

}  // namespace

bool is_image_key(std::string_view key) {
  const std::string lowered = ascii_lowered(key);
  if (contains_any(lowered, {"base64", "blob", "image", "screenshot"})) return true;
  std::size_t start = 0;
  while (start <= lowered.size()) {
    const std::size_t end = lowered.find_first_of("._-", start);
    const std::string_view piece = std::string_view(lowered).substr(start, end == std::string::npos ? end : end - start);
    if (piece == "data") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool is_data_url_image(std::string_view value) {
  return value.starts_with("data:image/") || value.find(";base64,") != std::string_view::npos;
}

std::string model_label(std::string_view model) {
  if (model == "kelvo-4.1-orrin" || model == "kelvo-4-orrin") return "Vellumo";
  if (model == "kelvo-4-lumen") return "surge";
  if (model == "lumen_high_v1") return "surge_high_v1";
  return std::string(model);
}

std::optional<std::string_view> tool_name_of(const ToolItem& item) noexcept {
  if (item.name) return item.name;
  if (item.function_name) return item.function_name;
  return item.type;
}

std::optional<RequestSummary> request_summary_of(std::string_view body) {
  auto read = read_summary(body);
  if (!read) return std::nullopt;
  return std::move(read->summary);
}

std::optional<FrameSummary> frame_summary_of(std::string_view frame) { return read_summary(frame); }

std::string_view replay_kind(const RequestSummary& summary) {
  if (summary.previous_response_id != "present") return "full_replay";
  return summary.input_items > 0 ? "delta_with_input" : "delta";
}

std::string request_summary_line(const RequestSummary& summary, std::string_view transport) {
  return fmt::format(
      "[agent-messages] request model={} reasoning_effort={} stream={} store={} previous_response_id={} "
      "input_items={} input_types={} tools={} tool_names={} body_bytes={} input_type_bytes={} image_count={} "
      "image_bytes={} largest_item_bytes={} replay_kind={} generate={} transport={}",
      model_label(summary.model), summary.reasoning_effort, summary.stream, summary.store,
      summary.previous_response_id, summary.input_items, format_counts(summary.input_types), summary.tools,
      quoted_list(summary.tool_names), summary.body_bytes, format_counts(summary.input_type_bytes),
      summary.image_count, summary.image_bytes, summary.largest_item_bytes, replay_kind(summary),
      summary.generate ? (*summary.generate ? "true" : "false") : "(missing)", transport);
}

bool payload_trace_enabled() {
  if (!kPayloadTraceBuilt) return false;
  const char* value = std::getenv("VELLUMO_AI_TRACE_PAYLOADS");
  if (value == nullptr) return false;
  const std::string_view flag(value);
  return flag == "1" || flag == "true" || flag == "TRUE" || flag == "yes" || flag == "YES";
}

nlohmann::json redact_payload(nlohmann::json value) {
  std::vector<std::pair<Json*, std::string>> work;
  work.emplace_back(&value, std::string());
  while (!work.empty()) {
    auto [node, path] = std::move(work.back());
    work.pop_back();
    const std::string lowered = ascii_lowered(path);
    if (contains_any(lowered, {"authorization", "access_token", "refresh_token", "api_key", "x-api-key", "cookie",
                               "secret", "password", "chatgpt-account-id"})) {
      *node = "[redacted]";
    } else if (!path.empty() && is_image_key(path)) {
      *node = "[REDACTED_IMAGE]";
    } else if (contains_any(lowered, {"content", "instruction", "message", "payload", "prompt", "text"})) {
      *node = "[REDACTED_PROMPT]";
    } else if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        work.emplace_back(&it.value(), path.empty() ? it.key() : path + "." + it.key());
      }
    } else if (node->is_array()) {
      for (auto& element : *node) work.emplace_back(&element, path);
    } else if (node->is_string()) {
      *node = redacted_string(node->get_ref<const std::string&>());
    }
  }
  return value;
}

void log_request_summary(const RequestSummary& summary, std::string_view transport, std::string_view body) {
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("{}", request_summary_line(summary, transport));
  if (!payload_trace_enabled()) return;
  auto parsed = parse_bounded_json(body);
  if (!parsed) return;
  std::string encoded;
  try {
    encoded = redact_payload(std::move(*parsed)).dump();
  } catch (const nlohmann::json::exception& error) {
    spdlog::warn("[agent-messages] redacted payload encode failed: {}", error.what());
    logging::report_handled_warning("agent_proxy", "redacted_request_payload_encode_failed",
                                    fmt::format("route=/v1/responses transport={}", transport));
    return;
  }
  spdlog::info("[agent-messages] redacted_request_payload={}", encoded);
}

std::optional<RequestSummary> summarize_http_body(std::string_view body) {
  auto summary = request_summary_of(body);
  if (!summary) {
    spdlog::warn("[agent-messages] request body is not valid JSON ({} bytes)", body.size());
    return std::nullopt;
  }
  log_request_summary(*summary, "http", body);
  return summary;
}

std::optional<RequestSummary> summarize_ws_frame(std::string_view frame) {
  auto read = frame_summary_of(frame);
  if (!read) {
    spdlog::warn("[agent-messages] ws response.create frame is not valid JSON ({} bytes)", frame.size());
    logging::report_handled_warning("agent_proxy", "ws_request_summary_parse_failed",
                                    fmt::format("route=/v1/responses transport=websocket frame_bytes={}", frame.size()));
    return std::nullopt;
  }
  if (read->type != "response.create") return std::nullopt;
  log_request_summary(read->summary, "websocket", frame);
  return std::move(read->summary);
}

std::string describe_request(std::string_view path, std::uint64_t body_bytes, bool turn_id_present,
                             const std::optional<RequestSummary>& summary) {
  if (!summary) {
    return fmt::format(
        "path={} body_bytes={} turn_id_present={} model=(unparseable) reasoning_effort=(unparseable) input_items=0 "
        "tools=0",
        path, body_bytes, turn_id_present);
  }
  return fmt::format("path={} body_bytes={} turn_id_present={} model={} reasoning_effort={} input_items={} tools={}",
                     path, body_bytes, turn_id_present, model_label(summary->model), summary->reasoning_effort,
                     summary->input_items, summary->tools);
}

std::string describe_request(std::string_view path, std::string_view body, bool turn_id_present) {
  return describe_request(path, body.size(), turn_id_present, request_summary_of(body));
}

void set_request_span_attributes(logging::TurnTraceSpan* span, std::uint64_t body_bytes,
                                 const std::optional<RequestSummary>& summary) {
  if (span == nullptr) return;
  const auto text_of = [](std::uint64_t n) { return std::to_string(n); };
  const std::string body_text = text_of(body_bytes);
  const std::string count = text_of(summary ? summary->image_count : 0);
  const std::string bytes = text_of(summary ? summary->image_bytes : 0);
  const std::string largest = text_of(summary ? summary->largest_item_bytes : 0);
  logging::turn_trace_set_attribute(span, "req.body_bytes", std::string_view(body_text));
  logging::turn_trace_set_attribute(span, "req.image_count", std::string_view(count));
  logging::turn_trace_set_attribute(span, "req.image_bytes", std::string_view(bytes));
  logging::turn_trace_set_attribute(span, "req.largest_item_bytes", std::string_view(largest));
}

}  // namespace vellumo::core::server::model_relay
