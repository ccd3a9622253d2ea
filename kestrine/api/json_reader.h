// The call interface's strict JSON reader: a pull tokenizer over the bytes of one
// document, with byte columns and the library's own error texts, and the buffered
// JSON value that an event's `data` is held in when it arrives before its tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrine::api {

// A reading or writing failure of the call interface's serialised forms. Errors
// raised while reading JSON text carry the line (from 1) and the byte column at
// which the reader stood; errors of a buffered value get theirs from the reader
// that hands them on.
struct ApiError {
  ApiError() = default;
  explicit ApiError(std::string text, std::size_t at_line = 0, std::size_t at_column = 0)
      : message(std::move(text)), line(at_line), column(at_column) {}

  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // What the callers were doing, innermost first ("json deserialize", ...).
  std::vector<std::string> context;

  bool has_position() const { return line != 0; }
  // The message, then " at line L column C" when the error has a position.
  std::string text() const;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> api_failure(std::string message) {
  return std::unexpected(ApiError{std::move(message)});
}

inline ApiError with_context(ApiError error, std::string_view context) {
  error.context.emplace_back(context);
  return error;
}

// The texts of the reading errors.
namespace error_text {
inline constexpr std::string_view EOF_WHILE_PARSING_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_WHILE_PARSING_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_WHILE_PARSING_STRING = "EOF while parsing a string";
inline constexpr std::string_view EOF_WHILE_PARSING_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_SOME_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_SOME_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_UNICODE_CODE_POINT = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_A_STRING = "key must be a string";
inline constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
inline constexpr std::string_view RECURSION_LIMIT_EXCEEDED = "recursion limit exceeded";
inline constexpr std::string_view KESTRINE_BYTES_NOT_READABLE =
    "KestrineBytes cannot be deserialized \xe2\x80\x94 it is a borrowed view";
}  // namespace error_text

// Arrays and objects nest at most this deep; opening one more fails.
inline constexpr int MAX_JSON_NESTING = 127;

// A number as the reader classifies it: a non-negative integer, a negative
// integer, or a floating point number (fraction, exponent, beyond 64 bits, "-0").
struct JsonNumber {
  enum class Kind { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Descriptions of found values in the reading errors.
std::string describe_integer(std::uint64_t value);
std::string describe_integer(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view decoded);
std::string describe_number(const JsonNumber& number);
inline constexpr std::string_view DESCRIBE_NULL = "null";
inline constexpr std::string_view DESCRIBE_SEQUENCE = "sequence";
inline constexpr std::string_view DESCRIBE_MAP = "map";
inline std::string describe_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

ApiError invalid_type(std::string_view found, std::string_view expected);
ApiError invalid_value(std::string_view found, std::string_view expected);
ApiError invalid_length(std::size_t count, std::string_view expected);
ApiError missing_field(std::string_view key);
ApiError duplicate_field(std::string_view key);
// "unknown variant `x`, expected ..." with the names in backquotes.
ApiError unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
// "struct X with N elements" / "with 1 element".
std::string struct_with_elements(std::string_view name, std::size_t count);
// "N elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t count);

// A JSON value held in memory: objects keep their members in order, numbers
// keep their kind.
struct JsonValue {
  struct Null {};
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  std::variant<Null, bool, JsonNumber, std::string, Array, Object> value;

  bool is_null() const { return std::holds_alternative<Null>(value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const Array* as_array() const { return std::get_if<Array>(&value); }
  const Object* as_object() const { return std::get_if<Object>(&value); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&value); }
  const bool* as_bool() const { return std::get_if<bool>(&value); }
  // How an error describes the value.
  std::string describe() const;
};

// The pull tokenizer. Its operations follow one rule for positions: an error
// "at the byte" takes the column of the byte the reader looks at, an error
// "after" takes the column of the last byte consumed.
class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : input_(input) {}

  std::size_t index() const { return index_; }
  std::string_view input() const { return input_; }

  std::optional<std::uint8_t> peek() const {
    if (index_ < input_.size()) {
      return static_cast<std::uint8_t>(input_[index_]);
    }
    return std::nullopt;
  }
  std::uint8_t peek_or_null() const { return peek().value_or(0); }
  void eat() { ++index_; }
  // Skips the four whitespace bytes and returns the next byte, if any.
  std::optional<std::uint8_t> parse_whitespace();

  // An error positioned after the consumed bytes / at the peeked byte.
  ApiError error(std::string_view message) const;
  ApiError peek_error(std::string_view message) const;
  // Gives an error without a position the reader's current one.
  ApiError fix_position(ApiError error) const;

  // Nesting: enter before consuming "[" or "{" (fails at the bracket when the
  // limit is reached), leave after the container's visit.
  ApiResult<void> enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // After "-" (negative) or at the first digit.
  ApiResult<JsonNumber> parse_integer(bool positive);
  // After the opening quote: the decoded, UTF-8-checked text.
  ApiResult<std::string> parse_string();
  ApiResult<void> parse_ident(std::string_view rest);
  // Skips one well-formed value of any depth.
  ApiResult<void> ignore_value();
  // Reads one value into memory (nesting limit applies).
  ApiResult<JsonValue> parse_value();
  // Consumes the value that stands here (as far as needed to describe it) and
  // returns the invalid-type error for it with the given expectation.
  ApiError peek_invalid_type(std::string_view expected);

  // Object and array walking. next_key: after "{" (first) or a member; gives the
  // decoded key, or none at "}" (not consumed). next_element: gives whether an
  // element follows, none at "]" (not consumed).
  ApiResult<std::optional<std::string>> next_key(bool& first);
  ApiResult<void> parse_object_colon();
  ApiResult<bool> next_element(bool& first);
  ApiResult<void> end_map();
  ApiResult<void> end_seq();
  // Only whitespace may follow the document's value.
  ApiResult<void> end_document();

 private:
  ApiResult<JsonNumber> parse_number(bool positive, std::uint64_t significand);
  ApiResult<JsonNumber> parse_float_tail(bool positive, std::size_t start);
  ApiResult<void> parse_escape(std::string& out);
  ApiResult<std::uint16_t> decode_hex_escape();
  ApiResult<void> ignore_string();
  ApiResult<void> ignore_escape();
  ApiResult<void> ignore_integer();

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_ = MAX_JSON_NESTING + 1;
  std::size_t number_start_ = 0;
};

}  // namespace kestrine::api
