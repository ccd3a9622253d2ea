#include "src/core/server/model_relay/turn_stops.h"

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/server/model_relay/bounded_json.h"
#include "src/core/server/model_relay/relay_headers.h"

namespace vellumo::core::server::model_relay {

namespace {

using Json = nlohmann::json;
namespace text = common::text;

bool is_known_code(std::string_view code) {
  for (auto known : kUpstreamStopCodes) {
    if (known == code) return true;
  }
  return false;
}

// The first key when present, else the second (a present first key hides the second).
const Json* either_member(const Json& object, const char* first, const char* second) {
  if (auto it = object.find(first); it != object.end()) return &*it;
  if (auto it = object.find(second); it != object.end()) return &*it;
  return nullptr;
}

std::optional<std::string> error_code_of(const Json& object) {
  const Json* code = either_member(object, "error_code", "errorCode");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

std::optional<std::uint32_t> model_call_count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= kMaxModelCallCount) return static_cast<std::uint32_t>(n);
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0 && n <= kMaxModelCallCount) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// --- raw-text search -----------------------------------------------------------------------

struct Cursor {
  std::string_view text;
  std::size_t at = 0;
  bool done() const { return at >= text.size(); }
  char peek() const { return text[at]; }
  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at;
  }
};

// Past the closing quote of the string whose opening quote is at `cursor.at`; false when the
// text ends first. `body` receives the raw text between the quotes.
bool scan_string(Cursor& cursor, std::string_view& body) {
  const std::size_t start = ++cursor.at;
  while (!cursor.done()) {
    const char c = cursor.peek();
    if (c == '\\') {
      cursor.at += 2;
      continue;
    }
    if (c == '"') {
      body = cursor.text.substr(start, cursor.at - start);
      ++cursor.at;
      return true;
    }
    ++cursor.at;
  }
  return false;
}

bool raw_string_equals(std::string_view raw, std::string_view code) {
  if (raw.find('\\') == std::string_view::npos) return raw == code;
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted.append(raw);
  quoted.push_back('"');
  const Json decoded = Json::parse(quoted, nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == code;
}

// Skips one value; false when it is not a value or runs past the end.
bool skip_value(Cursor& cursor) {
  if (cursor.done()) return false;
  const char c = cursor.peek();
  if (c == '"') {
    std::string_view ignored;
    return scan_string(cursor, ignored);
  }
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    while (!cursor.done()) {
      const char d = cursor.peek();
      if (d == '"') {
        std::string_view ignored;
        if (!scan_string(cursor, ignored)) return false;
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      if (d == ']' || d == '}') {
        --depth;
        if (depth == 0) {
          ++cursor.at;
          return true;
        }
      }
      ++cursor.at;
    }
    return false;
  }
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
    while (!cursor.done()) {
      const char d = cursor.peek();
      if (!((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E')) break;
      ++cursor.at;
    }
    return true;
  }
  const std::string_view rest = cursor.text.substr(cursor.at);
  for (std::string_view word : {std::string_view("false"), std::string_view("null"), std::string_view("true")}) {
    if (rest.starts_with(word)) {
      cursor.at += word.size();
      return true;
    }
  }
  return false;
}

// Searches the object starting at `cursor.at`; `outer` allows one level into "error".
bool search_object(Cursor& cursor, std::string_view code, bool outer) {
  if (cursor.done() || cursor.peek() != '{') return false;
  ++cursor.at;
  while (true) {
    cursor.skip_space();
    if (cursor.done() || cursor.peek() != '"') return false;
    std::string_view key;
    if (!scan_string(cursor, key)) return false;
    cursor.skip_space();
    if (cursor.done() || cursor.peek() != ':') return false;
    ++cursor.at;
    cursor.skip_space();
    if (cursor.done()) return false;
    if ((key == "error_code" || key == "errorCode") && cursor.peek() == '"') {
      std::string_view value;
      if (!scan_string(cursor, value)) return false;
      if (raw_string_equals(value, code)) return true;
    } else if (key == "error" && outer && cursor.peek() == '{') {
      Cursor inner = cursor;
      if (search_object(inner, code, false)) return true;
      if (!skip_value(cursor)) return false;
    } else if (!skip_value(cursor)) {
      return false;
    }
    cursor.skip_space();
    if (cursor.done() || cursor.peek() != ',') return false;
    ++cursor.at;
  }
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && text::is_ascii_space(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_sse_block(std::string_view text) {
  const std::size_t lf = text.find("\n\n");
  const std::size_t crlf = text.find("\r\n\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::nullopt;
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    return std::pair{text.substr(0, crlf), text.substr(crlf + 4)};
  }
  return std::pair{text.substr(0, lf), text.substr(lf + 2)};
}

std::optional<SseEvent> parse_sse_block(std::string_view block) {
  SseEvent event;
  bool any = false;
  bool first_data = true;
  while (true) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event.event = std::string(text::trim(line.substr(6)));
      any = true;
    } else if (line.starts_with("data:")) {
      if (!first_data) event.data.push_back('\n');
      event.data.append(trim_start(line.substr(5)));
      first_data = false;
      any = true;
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  if (!any) return std::nullopt;
  return event;
}

bool raw_text_has_code(std::string_view body, std::string_view code) {
  Cursor cursor{trim_start(body.substr(0, kStopScanWindow)), 0};
  return search_object(cursor, code, true);
}

std::optional<RecordedTurnStop> turn_stop_from_json(std::string_view body, bool truncated) {
  const auto parsed = parse_bounded_json(body);
  if (!parsed) {
    if (!truncated) return std::nullopt;
    for (auto code : kUpstreamStopCodes) {
      if (raw_text_has_code(body, code)) return new_turn_stop(code);
    }
    return std::nullopt;
  }
  return turn_stop_from_value(*parsed);
}

std::optional<RecordedTurnStop> turn_stop_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* source = &value;
  std::optional<std::string> code = error_code_of(*source);
  if (!code) {
    auto error = value.find("error");
    if (error == value.end() || !error->is_object()) return std::nullopt;
    source = &*error;
    code = error_code_of(*source);
  }
  if (!code || !is_known_code(*code)) return std::nullopt;
  RecordedTurnStop stop = new_turn_stop(*code);
  if (auto reason = source->find("reason");
      reason != source->end() && reason->is_string() && is_reason_token(reason->get_ref<const std::string&>())) {
    stop.reason = reason->get<std::string>();
  }
  if (auto retryable = source->find("retryable"); retryable != source->end() && retryable->is_boolean()) {
    stop.retryable = retryable->get<bool>();
  }
  stop.model_calls_started = model_call_count(either_member(*source, "model_calls_started", "modelCallsStarted"));
  stop.max_model_calls = model_call_count(either_member(*source, "max_model_calls", "maxModelCalls"));
  return stop;
}

std::optional<RecordedTurnStop> turn_stop_from_sse_block(std::string_view block, bool truncated) {
  const auto event = parse_sse_block(block);
  if (!event) return std::nullopt;
  return turn_stop_from_json(event->data, truncated);
}

std::optional<RecordedTurnStop> extract_turn_stop(std::string_view body) {
  const bool truncated = body.size() >= kStopScanWindow;
  const std::string_view window = body.substr(0, kStopScanWindow);
  if (auto stop = turn_stop_from_json(window, truncated)) return stop;
  const std::string decoded = text::to_valid_utf8(window);
  std::string_view rest = decoded;
  while (auto split = split_sse_block(rest)) {
    if (auto stop = turn_stop_from_sse_block(split->first, false)) return stop;
    rest = split->second;
  }
  if (!text::trim(rest).empty()) return turn_stop_from_sse_block(rest, truncated);
  return std::nullopt;
}

void record_turn_stop(std::string_view turn_id, RecordedTurnStop stop) {
  turn_stores().record_turn_stop(turn_id, std::move(stop));
}

void record_turn_stop_from_body(std::string_view turn_id, std::string_view body) {
  if (!is_valid_turn_id(turn_id)) return;
  if (auto stop = extract_turn_stop(body)) record_turn_stop(turn_id, std::move(*stop));
}

void record_payload_too_large_stop(std::string_view turn_id) {
  record_turn_stop(turn_id, new_turn_stop("payload_too_large"));
}

void record_service_restart_stop(std::string_view turn_id, std::string_view reason) {
  RecordedTurnStop stop = new_turn_stop("service_restart");
  if (is_reason_token(reason)) stop.reason = std::string(reason);
  stop.retryable = true;
  turn_stores().record_protected_stop(turn_id, std::move(stop));
}

}  // namespace vellumo::core::server::model_relay
