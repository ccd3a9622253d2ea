/*
 * Looks for a known stop code in an upstream body or event and turns it into a stop record for the
 * turn. A body is parsed as JSON first and, if that gives no stop, split into server-sent-event
 * blocks whose data is parsed the same way. The data of a single event can instead go through the
 * streaming scanner, which fills a small table of members. Both routes follow the same rules: the
 * code comes from the top object or else from its "error" object, and the other fields come from
 * the object that held the code. Text that was cut off and no longer parses gets a raw search that
 * recovers the code alone.
 */
#include "src/core/server/model_relay/turn_stops.h"

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/server/model_relay/bounded_json.h"
#include "src/core/server/model_relay/relay_headers.h"
#include "src/core/server/model_relay/summary_scanner.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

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
  // A first key of the wrong type still hides the second: {"error_code": 5, "errorCode": "x"}
  // gives no code.
  const Json* code = either_member(object, "error_code", "errorCode");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

std::optional<std::uint32_t> model_call_count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first because nlohmann's is_number_integer is also true for unsigned values. Floats
  // such as 3.0 match neither branch and give no count.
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
  // Compares with >= because `scan_string` can step one past the end after a final backslash.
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
      // Steps over the backslash and the byte after it together, so an escaped quote does not end
      // the string.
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
    // One counter serves both bracket kinds, since only the end of the value matters here and not
    // its grammar. Strings are skipped whole, so brackets inside them do not count. The first byte
    // is an opening bracket, so the counter is at least 1 before any closing one.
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
  // Takes the whole run of number characters without checking its form; the first byte already
  // qualified, so the cursor always advances.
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
  // Walks the members in order and answers true at the first match, so text cut off after the code
  // still counts: {"error":{"error_code":"X","mess finds X. Any break in the expected form before
  // that ends the search with false.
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
    // The key is compared as raw text, so one written with escapes is passed over like any other
    // member.
    if ((key == "error_code" || key == "errorCode") && cursor.peek() == '"') {
      std::string_view value;
      if (!scan_string(cursor, value)) return false;
      // A different code does not end the search. A later member can still match, unlike in the
      // parsed routes, where a present "error_code" hides "errorCode".
      if (raw_string_equals(value, code)) return true;
    } else if (key == "error" && outer && cursor.peek() == '{') {
      // The inner search runs on a copy, so after a miss the outer cursor still stands at the
      // opening brace and `skip_value` can pass the whole object. Searching before skipping
      // matters when the object is cut off, since the skip would then fail.
      Cursor inner = cursor;
      if (search_object(inner, code, false)) return true;
      if (!skip_value(cursor)) return false;
    } else if (!skip_value(cursor)) {
      return false;
    }
    cursor.skip_space();
    // A closing brace ends up here too: the object is finished without a match.
    if (cursor.done() || cursor.peek() != ',') return false;
    ++cursor.at;
  }
}

// --- one-pass reader of an event's data -------------------------------------------------------

// The last value seen for one member, kept only as far as the stop and type rules look at it.
struct MemberValue {
  // Other stands for null, floats, objects and arrays. It is distinct from Absent because a
  // present value of the wrong type must still hide the second spelling of its key.
  enum class Kind { Absent, String, Boolean, Unsigned, Integer, Other };
  Kind kind = Kind::Absent;
  std::string text;
  bool flag = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t integer_value = 0;
  bool present() const { return kind != Kind::Absent; }

  static MemberValue of(Kind kind) {
    MemberValue value;
    value.kind = kind;
    return value;
  }
};

// The enumerators index `MemberValues`, so Count must stay last to size the array. Other marks a
// key that is not kept, and its slot stays Absent.
enum class Member : std::uint8_t {
  Other,
  Type,
  ErrorCode,
  ErrorCodeCamel,
  Reason,
  Retryable,
  CallsStarted,
  CallsStartedCamel,
  MaxCalls,
  MaxCallsCamel,
  Error,
  Count
};

Member member_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, Member>, 10> kNames = {{
      {"type", Member::Type},
      {"error_code", Member::ErrorCode},
      {"errorCode", Member::ErrorCodeCamel},
      {"reason", Member::Reason},
      {"retryable", Member::Retryable},
      {"model_calls_started", Member::CallsStarted},
      {"modelCallsStarted", Member::CallsStartedCamel},
      {"max_model_calls", Member::MaxCalls},
      {"maxModelCalls", Member::MaxCallsCamel},
      {"error", Member::Error},
  }};
  for (const auto& [name, member] : kNames) {
    if (name == key) return member;
  }
  return Member::Other;
}

using MemberValues = std::array<MemberValue, static_cast<std::size_t>(Member::Count)>;

// The number as nlohmann reads it: a non-negative integer that fits 64 bits is unsigned, a
// negative one that fits is signed, anything else a float; false when the float is not finite
// (the parser refuses such a number).
bool number_value(std::string_view text, MemberValue& out) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    if (!negative) {
      // Overflow makes from_chars report an error, so 18446744073709551616 (2^64) falls through
      // and is kept as a float, of kind Other.
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc{} && end == digits.data() + digits.size()) {
        out = MemberValue::of(MemberValue::Kind::Unsigned);
        out.unsigned_value = value;
        return true;
      }
    } else {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc{} && end == text.data() + text.size()) {
        out = MemberValue::of(MemberValue::Kind::Integer);
        out.integer_value = value;
        return true;
      }
    }
  }
  out = MemberValue::of(MemberValue::Kind::Other);
  // Only a long mantissa or an exponent can leave the range of a double.
  if (digits.size() < 300 && digits.find_first_of("eE") == std::string_view::npos) return true;
  // Reached only with an exponent or at least 300 characters. strtod needs a terminated string,
  // which a view does not promise, hence the copy. 1e400 becomes infinity and is refused.
  const std::string terminated(text);
  return std::isfinite(std::strtod(terminated.c_str(), nullptr));
}

// The scanner's events: tracks nesting (the scanner refuses the 129th level) and keeps the
// members of the top object and of its "error" object that the stop and type rules read;
// everything else is only checked by the scanner and never copied.
class EventDataReader final : public SummaryEvents {
 public:
  bool null() override { return scalar(MemberValue::of(MemberValue::Kind::Other)); }
  bool boolean(bool flag) override {
    MemberValue value = MemberValue::of(MemberValue::Kind::Boolean);
    value.flag = flag;
    return scalar(std::move(value));
  }
  bool number() override { return scalar(MemberValue::of(MemberValue::Kind::Other)); }
  // Every number is read: one out of a double's range fails the data, as it fails the parser.
  bool wants_number_text() const override { return true; }
  bool number_text(std::string_view text) override {
    MemberValue value;
    if (!number_value(text, value)) return false;
    return scalar(std::move(value));
  }
  bool wants_text() const override { return wanted(); }
  bool string(const ScannedString& text) override {
    // The scanner asks `wants_text` at the start of the string and calls this at its end. No key,
    // open or close comes between, so both see the same answer, and a string whose text was not
    // collected is never stored.
    if (!wanted()) return true;
    MemberValue value = MemberValue::of(MemberValue::Kind::String);
    value.text = std::string(text.text);
    return scalar(std::move(value));
  }
  bool key(std::string_view value) override {
    // `depth_` counts the open containers, so 1 means directly inside the root and 2 directly
    // inside one of its members. Keys deeper down, or in an object other than "error", change
    // nothing. An array root has no keys, so `top_key_` stays Other and nothing is kept.
    if (depth_ == 1) {
      top_key_ = member_of(value);
    } else if (depth_ == 2 && in_error_) {
      error_key_ = member_of(value);
    }
    return true;
  }
  bool open(bool object) override {
    if (depth_ == 0) {
      root_is_object_ = object;
    } else if (depth_ == 1) {
      // A container overwrites the slot as well, so {"error_code":"X","error_code":{}} ends with
      // no code: the last duplicate wins, as in the JSON parser.
      assign(top_, top_key_, MemberValue::of(MemberValue::Kind::Other));
      if (top_key_ == Member::Error) {
        // A repeated "error" member replaces the earlier one entirely.
        error_is_object_ = object;
        error_ = MemberValues{};
        in_error_ = object;
        error_key_ = Member::Other;
      }
    } else if (depth_ == 2 && in_error_) {
      assign(error_, error_key_, MemberValue::of(MemberValue::Kind::Other));
    }
    ++depth_;
    return true;
  }
  bool close() override {
    --depth_;
    // Leaving the "error" object must clear the flag, or the keys of a later sibling object would
    // be stored as error members. Closing something nested inside it returns to depth 2 and keeps
    // the flag.
    if (depth_ <= 1) in_error_ = false;
    return true;
  }

  bool root_is_object() const { return root_is_object_; }
  const MemberValues& top() const { return top_; }
  bool error_is_object() const { return error_is_object_; }
  const MemberValues& error() const { return error_; }

 private:
  // Whether the value now starting lands in a member that is kept.
  bool wanted() const {
    return (depth_ == 1 && top_key_ != Member::Other) || (depth_ == 2 && in_error_ && error_key_ != Member::Other);
  }

  bool scalar(MemberValue value) {
    if (depth_ == 1) {
      assign(top_, top_key_, std::move(value));
      // A later scalar "error" cancels an earlier object: after
      // {"error":{"error_code":"X"},"error":null} the old members are still in `error_` but are no
      // longer read.
      if (top_key_ == Member::Error) error_is_object_ = false;
    } else if (depth_ == 2 && in_error_) {
      assign(error_, error_key_, std::move(value));
    }
    return true;
  }

  static void assign(MemberValues& values, Member member, MemberValue value) {
    if (member == Member::Other) return;
    values[static_cast<std::size_t>(member)] = std::move(value);
  }

  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  Member top_key_ = Member::Other;
  Member error_key_ = Member::Other;
  bool in_error_ = false;
  bool error_is_object_ = false;
  MemberValues top_{};
  MemberValues error_{};
};

const MemberValue& value_of(const MemberValues& values, Member member) {
  return values[static_cast<std::size_t>(member)];
}

// The first member when present, else the second (a present first member hides the second).
const MemberValue& either_value(const MemberValues& values, Member first, Member second) {
  const MemberValue& head = value_of(values, first);
  return head.present() ? head : value_of(values, second);
}

std::optional<std::string> error_code_in(const MemberValues& values) {
  const MemberValue& code = either_value(values, Member::ErrorCode, Member::ErrorCodeCamel);
  if (code.kind != MemberValue::Kind::String) return std::nullopt;
  return code.text;
}

std::optional<std::uint32_t> model_call_count(const MemberValue& value) {
  if (value.kind == MemberValue::Kind::Unsigned && value.unsigned_value <= kMaxModelCallCount) {
    return static_cast<std::uint32_t>(value.unsigned_value);
  }
  // Signed values come from text with a minus sign, so of these only "-0" passes, as a count of 0.
  if (value.kind == MemberValue::Kind::Integer && value.integer_value >= 0 &&
      value.integer_value <= kMaxModelCallCount) {
    return static_cast<std::uint32_t>(value.integer_value);
  }
  return std::nullopt;
}

// Applies the same rules as `turn_stop_from_value`, but to the collected members. A change to one
// must be made in the other, or the same data would give different stops depending on its route.
std::optional<RecordedTurnStop> stop_from_members(const EventDataReader& reader) {
  if (!reader.root_is_object()) return std::nullopt;
  const MemberValues* source = &reader.top();
  std::optional<std::string> code = error_code_in(*source);
  if (!code) {
    if (!reader.error_is_object()) return std::nullopt;
    source = &reader.error();
    code = error_code_in(*source);
  }
  // The "error" object is tried only when the top has no string code. An unknown string code at
  // the top therefore yields no stop, even if "error" holds a known one.
  if (!code || !is_known_code(*code)) return std::nullopt;
  RecordedTurnStop stop = new_turn_stop(*code);
  // A reason that is not a valid token is dropped without losing the stop itself.
  if (const MemberValue& reason = value_of(*source, Member::Reason);
      reason.kind == MemberValue::Kind::String && is_reason_token(reason.text)) {
    stop.reason = reason.text;
  }
  if (const MemberValue& retryable = value_of(*source, Member::Retryable);
      retryable.kind == MemberValue::Kind::Boolean) {
    stop.retryable = retryable.flag;
  }
  stop.model_calls_started =
      model_call_count(either_value(*source, Member::CallsStarted, Member::CallsStartedCamel));
  stop.max_model_calls = model_call_count(either_value(*source, Member::MaxCalls, Member::MaxCallsCamel));
  return stop;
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
  // The earlier separator wins, so a stream may mix line endings: "a\n\nb\r\n\r\nc" splits after
  // "a". The separator, 2 or 4 bytes long, belongs to neither part.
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
      // A repeated "event:" line replaces the earlier name, while "data:" lines add up.
      event.event = std::string(text::trim(line.substr(6)));
      any = true;
    } else if (line.starts_with("data:")) {
      // Data lines are joined with a newline. A flag is used rather than a test for empty data, so
      // that an empty first data line still gets its newline.
      if (!first_data) event.data.push_back('\n');
      event.data.append(trim_start(line.substr(5)));
      first_data = false;
      any = true;
    }
    // Without a newline, `end` is npos and `line` was the whole remainder, so the last line is
    // handled before the loop ends.
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  // A block with neither field, such as one holding only comment lines, is no event.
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
    // The order of the list decides when the text holds more than one code. The reason, retry flag
    // and counts are not searched for.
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
  // `source` moves to the "error" object only when the top has no string code, and every later
  // field is read from `source`, so the two levels are never mixed.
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

std::optional<EventDataFacts> read_event_data(std::string_view data) {
  EventDataReader reader;
  // Image detection is off because nothing here reads its result.
  SummaryScanner scanner(reader, kMaxDiagnosticJsonDepth, false);
  // `feed` alone accepts an unfinished text such as "{"; `finish` is what requires one complete
  // value.
  if (!scanner.feed(data) || !scanner.finish()) return std::nullopt;
  EventDataFacts facts;
  if (reader.root_is_object()) {
    if (const MemberValue& type = value_of(reader.top(), Member::Type); type.kind == MemberValue::Kind::String) {
      facts.type = type.text;
    }
  }
  // Facts are returned even when both type and stop are empty, so a caller can tell valid JSON
  // without them from data that is not JSON.
  facts.stop = stop_from_members(reader);
  return facts;
}

std::optional<RecordedTurnStop> turn_stop_from_sse_block(std::string_view block, bool truncated) {
  const auto event = parse_sse_block(block);
  if (!event) return std::nullopt;
  return turn_stop_from_json(event->data, truncated);
}

std::optional<RecordedTurnStop> extract_turn_stop(std::string_view body) {
  // A body exactly as long as the window also counts as cut. That only permits the raw search when
  // parsing fails; a body that parses is read as usual.
  const bool truncated = body.size() >= kStopScanWindow;
  const std::string_view window = body.substr(0, kStopScanWindow);
  if (auto stop = turn_stop_from_json(window, truncated)) return stop;
  // `rest` and the split blocks are views into this string, so it must outlive the loop.
  const std::string decoded = text::to_valid_utf8(window);
  std::string_view rest = decoded;
  while (auto split = split_sse_block(rest)) {
    // A block ended by its blank line is complete, so it is never searched as cut text. Only the
    // remainder after the last separator can have been cut. The first block with a stop wins.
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
  // Checked before the body is looked at, so an invalid id costs no parsing.
  if (!is_valid_turn_id(turn_id)) return;
  if (auto stop = extract_turn_stop(body)) record_turn_stop(turn_id, std::move(*stop));
}

void record_payload_too_large_stop(std::string_view turn_id) {
  record_turn_stop(turn_id, new_turn_stop("payload_too_large"));
}

void record_service_restart_stop(std::string_view turn_id, std::string_view reason) {
  RecordedTurnStop stop = new_turn_stop("service_restart");
  // An unusable reason is left out, but the stop is still recorded.
  if (is_reason_token(reason)) stop.reason = std::string(reason);
  stop.retryable = true;
  // Goes to the store through `record_protected_stop`, not through the `record_turn_stop` path
  // that the other stops here take.
  turn_stores().record_protected_stop(turn_id, std::move(stop));
}

}  // namespace vellumo::core::server::model_relay
