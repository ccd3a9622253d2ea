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

namespace vellumo::core::server::model_relay {

namespace {

using Json = nlohmann::json;
namespace text = common::text;

std::string ascii_lowered(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// What a container is to the summary.
enum class Role { other, top, reasoning, tools, tool, tool_function, input, input_item };

struct Frame {
  bool is_object = false;
  Role role = Role::other;
  std::string key;  // objects: the key of the member being read
  // Approximate size and images of the container so far.
  std::uint64_t bytes = 2;
  std::uint64_t elements = 0;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes = 0;
  // Long strings that are images only when an enclosing object of the item has an image type.
  std::uint64_t pending_count = 0;
  std::uint64_t pending_bytes = 0;
  bool image_type = false;
  // Input items and tools.
  std::optional<std::string> type;
  std::optional<std::string> role_text;
  std::optional<std::string> name;
  std::optional<std::string> function_name;
};

struct ValueSize {
  std::uint64_t bytes = 0;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t pending_count = 0;
  std::uint64_t pending_bytes = 0;
};

// The one streaming pass over a request body.
class SummaryReader {
 public:
  explicit SummaryReader(std::uint64_t body_bytes) { summary_.body_bytes = body_bytes; }

  bool null() { return scalar(5, nullptr); }
  bool boolean(bool value) {
    if (auto* field = top_field()) {
      const std::string_view key = *field;
      if (key == "store") summary_.store = value ? "true" : "false";
      if (key == "stream") summary_.stream = value ? "true" : "false";
      if (key == "generate") summary_.generate = value;
      return scalar(5, nullptr, true);
    }
    return scalar(5, nullptr);
  }
  bool number_integer(Json::number_integer_t) { return scalar(8, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(8, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(8, nullptr); }
  bool string(Json::string_t& value) { return scalar(value.size() + 2, &value); }
  bool binary(Json::binary_t&) { return false; }

  bool key(Json::string_t& value) {
    frames_.back().key = value;
    return true;
  }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  RequestSummary& summary() { return summary_; }
  const std::optional<std::string>& frame_type() const { return frame_type_; }

 private:
  // The key of a member of the top-level object, when that is what is being read.
  const std::string* top_field() const {
    if (frames_.size() == 1 && frames_.back().role == Role::top) return &frames_.back().key;
    return nullptr;
  }

  // A value of the top-level object resets what an earlier value of the same key gave.
  void reset_top_field(std::string_view key) {
    if (key == "model") summary_.model = "(missing)";
    if (key == "previous_response_id") summary_.previous_response_id = "absent";
    if (key == "reasoning") nested_effort_.reset();
    if (key == "model_reasoning_effort") flat_effort_.reset();
    if (key == "store") summary_.store = "(missing)";
    if (key == "stream") summary_.stream = "(missing)";
    if (key == "generate") summary_.generate.reset();
    if (key == "type") frame_type_.reset();
    if (key == "tools") {
      summary_.tools = 0;
      summary_.tool_names.clear();
    }
    if (key == "input") {
      summary_.input_items = 0;
      summary_.input_types.clear();
      summary_.input_type_bytes.clear();
      summary_.largest_item_bytes = 0;
      summary_.image_count = 0;
      summary_.image_bytes = 0;
    }
  }

  bool open(bool is_object) {
    if (frames_.size() >= kMaxDiagnosticJsonDepth) {
      failed_ = true;
      return false;
    }
    Frame frame;
    frame.is_object = is_object;
    if (frames_.empty()) {
      frame.role = is_object ? Role::top : Role::other;
    } else {
      const Frame& parent = frames_.back();
      if (const std::string* field = top_field()) {
        reset_top_field(*field);
        if (*field == "reasoning" && is_object) frame.role = Role::reasoning;
        if (*field == "tools" && !is_object) frame.role = Role::tools;
        if (*field == "input" && !is_object) frame.role = Role::input;
      } else if (parent.role == Role::tools && is_object) {
        frame.role = Role::tool;
      } else if (parent.role == Role::tool && is_object && parent.key == "function") {
        frame.role = Role::tool_function;
      } else if (parent.role == Role::input) {
        frame.role = Role::input_item;
      }
      Frame& owner = frames_.back();
      if (owner.role == Role::tool && owner.key == "function") owner.function_name.reset();
      if (owner.role == Role::tool && owner.key == "name") owner.name.reset();
      if (owner.role == Role::tool && owner.key == "type") owner.type.reset();
      if (owner.role == Role::tool_function && owner.key == "name") frames_[frames_.size() - 2].function_name.reset();
      if (owner.role == Role::reasoning && owner.key == "effort") nested_effort_.reset();
      if (owner.role == Role::input_item && owner.key == "type") owner.type.reset();
      if (owner.role == Role::input_item && owner.key == "role") owner.role_text.reset();
      if (owner.is_object && owner.key == "type") owner.image_type = false;
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.is_object && frame.image_type) {
      frame.image_count += frame.pending_count;
      frame.image_bytes += frame.pending_bytes;
      frame.pending_count = 0;
      frame.pending_bytes = 0;
    }
    if (frame.role == Role::tool) finish_tool(frame);
    if (frame.role == Role::input_item) {
      const std::string type = frame.type ? *frame.type : frame.role_text ? *frame.role_text : "(unknown)";
      finish_item(type, ValueSize{frame.bytes, frame.image_count, frame.image_bytes, 0, 0});
    }
    if (frame.role == Role::tools) summary_.tools = frame.elements;
    if (frames_.empty()) return true;
    add_to_parent(ValueSize{frame.bytes, frame.image_count, frame.image_bytes, frame.pending_count,
                            frame.pending_bytes});
    return true;
  }

  void finish_tool(const Frame& tool) {
    if (summary_.tool_names.size() >= kMaxSummaryToolNames) return;
    const auto view = [](const std::optional<std::string>& text) {
      return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    const ToolItem item{view(tool.name), view(tool.function_name), view(tool.type)};
    if (auto name = tool_name_of(item)) summary_.tool_names.emplace_back(*name);
  }

  void finish_item(const std::string& type, const ValueSize& size) {
    ++summary_.input_items;
    ++summary_.input_types[type];
    summary_.input_type_bytes[type] += size.bytes;
    if (size.bytes > summary_.largest_item_bytes) summary_.largest_item_bytes = size.bytes;
    summary_.image_count += size.image_count;
    summary_.image_bytes += size.image_bytes;
  }

  void add_to_parent(const ValueSize& size) {
    Frame& parent = frames_.back();
    if (parent.is_object) {
      parent.bytes += parent.key.size() + 3 + size.bytes;
    } else {
      parent.bytes += 1 + size.bytes;
    }
    ++parent.elements;
    parent.image_count += size.image_count;
    parent.image_bytes += size.image_bytes;
    parent.pending_count += size.pending_count;
    parent.pending_bytes += size.pending_bytes;
  }

  // A scalar value: its size, image findings and what the summary reads from it.
  bool scalar(std::uint64_t bytes, const std::string* value, bool top_handled = false) {
    if (frames_.empty()) return true;  // a bare top-level value: nothing to read
    Frame& parent = frames_.back();
    const std::string_view key = parent.is_object ? std::string_view(parent.key) : std::string_view();
    if (const std::string* field = top_field(); field && !top_handled) {
      reset_top_field(*field);
      if (value != nullptr) {
        if (*field == "model") summary_.model = *value;
        if (*field == "previous_response_id") summary_.previous_response_id = "present";
        if (*field == "model_reasoning_effort") flat_effort_ = *value;
        if (*field == "type") frame_type_ = *value;
      }
    }
    if (parent.role == Role::reasoning && key == "effort") nested_effort_ = value ? std::optional(*value) : std::nullopt;
    if (parent.role == Role::tool) {
      if (key == "name") parent.name = value ? std::optional(*value) : std::nullopt;
      if (key == "type") parent.type = value ? std::optional(*value) : std::nullopt;
      if (key == "function") parent.function_name.reset();
    }
    if (parent.role == Role::tool_function && key == "name") {
      frames_[frames_.size() - 2].function_name = value ? std::optional(*value) : std::nullopt;
    }
    if (parent.role == Role::input_item) {
      if (key == "type") parent.type = value ? std::optional(*value) : std::nullopt;
      if (key == "role") parent.role_text = value ? std::optional(*value) : std::nullopt;
    }
    if (parent.is_object && key == "type") {
      parent.image_type = value != nullptr && ascii_lowered(*value).find("image") != std::string::npos;
    }
    if (parent.role == Role::tools) {
      ++parent.elements;
      return true;
    }
    ValueSize size{bytes, 0, 0, 0, 0};
    if (value != nullptr && value->size() > kImageStringThreshold) {
      const bool keyed_image = parent.is_object && (is_image_key(key) || key == "b64_json");
      if (keyed_image || is_data_url_image(*value)) {
        size.image_count = 1;
        size.image_bytes = value->size();
      } else {
        size.pending_count = 1;
        size.pending_bytes = value->size();
      }
    }
    if (parent.role == Role::input) {
      size.pending_count = 0;
      size.pending_bytes = 0;
      finish_item("(unknown)", size);
    }
    add_to_parent(size);
    return true;
  }

 public:
  void finish() {
    if (nested_effort_) {
      summary_.reasoning_effort = *nested_effort_;
    } else if (flat_effort_) {
      summary_.reasoning_effort = *flat_effort_;
    }
  }

 private:
  RequestSummary summary_;
  std::vector<Frame> frames_;
  std::optional<std::string> nested_effort_;
  std::optional<std::string> flat_effort_;
  std::optional<std::string> frame_type_;
  bool failed_ = false;
};

std::optional<FrameSummary> read_summary(std::string_view body) {
  SummaryReader reader(body.size());
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!ok || reader.failed()) return std::nullopt;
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
