// The one strict JSON reader of the application and its platform layer: a SAX reader over
// nlohmann that never recurses over its input. It refuses nesting deeper than kMaxDepth
// ("recursion limit exceeded"), anything that is not exactly one JSON value, and (when asked)
// a key given twice in one object ("duplicate field `k`"); every failure carries its line and
// column. The record layer (src/core/records) builds its records on top of it; the automation
// channel and the page bridge read their messages through it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumo::common::json_reader {

// Opening a container deeper than this fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// "duplicate field `k`".
std::string duplicate_field(std::string_view key);

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failed read: a fixed text, with where it happened when read from text.
class ReadError {
 public:
  ReadError() = default;
  explicit ReadError(std::string message, std::optional<Position> at = std::nullopt)
      : message_(std::move(message)), at_(at) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return at_; }
  void set_position(Position at) { at_ = at; }
  // The message, followed by " at line L column C" when the position is known.
  std::string text() const;

 private:
  std::string message_;
  std::optional<Position> at_;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Where each value of a parsed text lies, mirroring the value's tree (members in text order).
struct SourceNode {
  // A key that an object held more than once: the value holds the later value.
  struct Duplicate {
    std::string key;
    std::size_t key_end = 0;  // byte offset just past the repeated key
  };
  std::size_t start = 0;    // byte offset of the value's first byte
  std::size_t end = 0;      // byte offset just past the value
  std::size_t key_end = 0;  // object members: byte offset just past the member's key
  bool escaped = false;     // strings: the text held an escape sequence
  std::vector<SourceNode> children;     // elements / members in text order
  std::vector<Duplicate> duplicates;    // objects: repeated keys, in text order
};

// A parsed text with the places of its values (objects keep their keys in the order read).
struct Document {
  std::string text;
  nlohmann::ordered_json value;
  SourceNode source;
};

// Parses one JSON text: nesting deeper than kMaxDepth and anything that is not one JSON value
// are refused, with line and column. A repeated key keeps the later value in the place of the
// first and is noted in the source tree, for the caller to refuse or accept.
ReadResult<Document> parse_document(std::string_view text);

// Parses one JSON text strictly into a value: as parse_document, and a repeated key is refused
// too ("duplicate field `k`"). No source tree is built. J is nlohmann::json or
// nlohmann::ordered_json.
template <class J>
ReadResult<J> parse_strict(std::string_view text);

extern template ReadResult<nlohmann::json> parse_strict<nlohmann::json>(std::string_view);
extern template ReadResult<nlohmann::ordered_json> parse_strict<nlohmann::ordered_json>(std::string_view);

// Line and column (the column is the number of bytes before the offset on its line) of a byte
// offset in a text.
Position position_of(std::string_view text, std::size_t offset);

}  // namespace vellumo::common::json_reader
