#include "common/json_reader/json_reader.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vellumo::common::json_reader {

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string ReadError::text() const {
  if (!at_) return message_;
  return message_ + " at line " + std::to_string(at_->line) + " column " + std::to_string(at_->column);
}

Position position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position at{1, 0};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

namespace {

// Walks the text for the parser and tells how many bytes it has taken so far.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char* base, std::size_t* taken) : at_(at), base_(base), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (taken_ != nullptr) *taken_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* taken_ = nullptr;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

template <class J>
constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

// Adds a member whose key is known to be new. An ordered object is a list that its own
// look-ups search from the front; the reader has already checked the key, so it appends
// directly (a text of n keys costs n, not n squared).
template <class J>
J* append_member(J& object, std::string&& key) {
  auto& members = *object.template get_ptr<typename J::object_t*>();
  if constexpr (kOrdered<J>) {
    auto& list = static_cast<typename J::object_t::Container&>(members);
    list.emplace_back(std::move(key), J());
    return &list.back().second;
  } else {
    return &members.emplace(std::move(key), J()).first->second;
  }
}

// The member of a repeated key: the `index`-th member in text order.
template <class J>
J* member_at(J& object, std::size_t index, const std::string& key) {
  auto& members = *object.template get_ptr<typename J::object_t*>();
  if constexpr (kOrdered<J>) {
    (void)key;
    return &static_cast<typename J::object_t::Container&>(members)[index].second;
  } else {
    return &members.find(key)->second;
  }
}

// Builds the value (and, when asked, its source tree) from the parser's events. Its own state
// is one frame per open container, so its depth is bounded by kMaxDepth.
template <class J, bool kTrackSource>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(std::string_view text, const std::size_t& taken, J& root, SourceNode* root_node, bool refuse_duplicates)
      : text_(text), taken_(taken), root_(root), root_node_(root_node), refuse_duplicates_(refuse_duplicates) {}

  bool null() { return scalar(J(nullptr), taken_); }
  bool boolean(bool value) { return scalar(J(value), taken_); }
  bool number_integer(number_integer_t value) { return scalar(J(value), number_end()); }
  bool number_unsigned(number_unsigned_t value) { return scalar(J(value), number_end()); }
  bool number_float(number_float_t value, const string_t&) {
    if (!std::isfinite(value)) {
      fail("number out of range", number_end());
      return false;
    }
    return scalar(J(value), number_end());
  }
  bool string(string_t& value) { return scalar(J(std::move(value)), taken_); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    Frame& top = frames_.back();
    if constexpr (!kOrdered<J> && !kTrackSource) {
      // A map finds a repeated key itself: no index of the keys is kept beside it. The key is
      // left in place when it is already there.
      auto& members = *top.value->template get_ptr<typename J::object_t*>();
      const auto [member, added] = members.try_emplace(std::move(key));
      if (!added && refuse_duplicates_) {
        fail(duplicate_field(key), taken_);
        return false;
      }
      // A repeated key's later value replaces the earlier one.
      top.slot = &member->second;
      last_end_ = taken_;
      return true;
    }
    const std::size_t next_index = top.keys.size();
    const auto [known, added] = top.keys.try_emplace(key, next_index);
    if (!added) {
      if (refuse_duplicates_) {
        fail(duplicate_field(key), taken_);
        return false;
      }
      // The later value replaces the earlier one in its place.
      if constexpr (kTrackSource) {
        top.node->duplicates.push_back(SourceNode::Duplicate{key, taken_});
        top.slot_node = &top.node->children[known->second];
        const std::size_t first_key_end = top.slot_node->key_end;
        *top.slot_node = SourceNode{};
        top.slot_node->key_end = first_key_end;
      }
      top.slot = member_at(*top.value, known->second, key);
    } else {
      if constexpr (kTrackSource) {
        top.node->children.emplace_back();
        top.slot_node = &top.node->children.back();
        top.slot_node->key_end = taken_;
      }
      top.slot = append_member(*top.value, std::move(key));
    }
    last_end_ = taken_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    fail(syntax_text(ex.what(), last_token), position);
    return false;
  }

  bool failed() const { return error_.has_value(); }
  ReadError take_error() { return std::move(*error_); }

 private:
  struct Frame {
    J* value = nullptr;
    SourceNode* node = nullptr;
    J* slot = nullptr;
    SourceNode* slot_node = nullptr;
    std::unordered_map<std::string, std::size_t> keys;  // key -> index of its member
  };

  void fail(std::string message, std::size_t offset) {
    if (!error_) error_ = ReadError(std::move(message), position_of(text_, offset));
  }

  // Where a value that the parser just finished ends: numbers are read one byte past their
  // end unless they end the text.
  std::size_t number_end() const {
    if (taken_ == text_.size() && taken_ > 0 && is_number_byte(text_[taken_ - 1])) return taken_;
    return taken_ > 0 ? taken_ - 1 : 0;
  }

  // The first byte of the next value: past white space and separators.
  std::size_t next_start() const {
    std::size_t at = last_end_;
    while (at < text_.size()) {
      const char c = text_[at];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
        ++at;
      } else {
        break;
      }
    }
    return at;
  }

  std::pair<J*, SourceNode*> place(J&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return {&root_, root_node_};
    }
    Frame& top = frames_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(value));
      SourceNode* node = nullptr;
      if constexpr (kTrackSource) node = &top.node->children.emplace_back();
      return {&top.value->back(), node};
    }
    *top.slot = std::move(value);
    return {top.slot, top.slot_node};
  }

  bool scalar(J&& value, std::size_t end) {
    if constexpr (kTrackSource) {
      const std::size_t start = next_start();
      const bool is_string = value.is_string();
      SourceNode* node = place(std::move(value)).second;
      node->start = start;
      node->end = end;
      if (is_string && end > start) node->escaped = std::memchr(text_.data() + start, '\\', end - start) != nullptr;
    } else {
      place(std::move(value));
    }
    last_end_ = end;
    return true;
  }

  bool open(J&& value) {
    if (frames_.size() + 1 > kMaxDepth) {
      fail(std::string(kRecursionLimitExceeded), taken_);
      return false;
    }
    auto [json, node] = place(std::move(value));
    if constexpr (kTrackSource) node->start = taken_ > 0 ? taken_ - 1 : 0;
    Frame frame;
    frame.value = json;
    frame.node = node;
    frames_.push_back(std::move(frame));
    last_end_ = taken_;
    return true;
  }

  bool close() {
    if constexpr (kTrackSource) frames_.back().node->end = taken_;
    frames_.pop_back();
    last_end_ = taken_;
    return true;
  }

  std::string syntax_text(std::string_view what, std::string_view last_token) const {
    auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    if (has("expected end of input") && !has("unexpected end of input")) return "trailing characters";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("forbidden character after backslash") || has("4 hex digits")) return "invalid escape";
    if (has("surrogate")) return "lone leading surrogate in hex escape";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("invalid number")) return "invalid number";
    if (has("invalid literal")) return "expected ident";
    if (has("unexpected end of input")) {
      if (has("while parsing value")) return "EOF while parsing a value";
      if (has("while parsing array")) return "EOF while parsing a list";
      return "EOF while parsing an object";
    }
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object key")) return last_token == "}" ? "trailing comma" : "key must be a string";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (last_token == "]" && !frames_.empty() && frames_.back().value->is_array() && !frames_.back().value->empty()) {
      return "trailing comma";
    }
    return "expected value";
  }

  std::string_view text_;
  const std::size_t& taken_;
  J& root_;
  SourceNode* root_node_;
  std::vector<Frame> frames_;
  std::size_t last_end_ = 0;
  bool refuse_duplicates_;
  std::optional<ReadError> error_;
};

// Runs nlohmann's SAX parser (a loop with an explicit state stack, no recursion) over `text`.
template <class J, bool kTrackSource>
std::expected<void, ReadError> run_parser(std::string_view text, J& value, SourceNode* source,
                                          bool refuse_duplicates) {
  std::size_t taken = 0;
  const char* base = text.data();
  Builder<J, kTrackSource> builder(text, taken, value, source, refuse_duplicates);
  CountingIterator first(base, base, &taken);
  CountingIterator last(base + text.size(), base, nullptr);
  bool ok = false;
  try {
    ok = J::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return std::unexpected(ReadError(ex.what()));
  }
  if (builder.failed()) return std::unexpected(builder.take_error());
  if (!ok) return std::unexpected(ReadError("expected value", position_of(text, taken)));
  // nlohmann's lexer takes a NUL byte for the end of the input. Inside a string or a value it
  // fails the parse anyway; after a complete value it would hide whatever follows it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(ReadError("trailing characters", position_of(text, nul + 1)));
  }
  return {};
}

}  // namespace

ReadResult<Document> parse_document(std::string_view text) {
  Document document;
  document.text = std::string(text);
  auto parsed = run_parser<nlohmann::ordered_json, true>(document.text, document.value, &document.source, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return document;
}

template <class J>
ReadResult<J> parse_strict(std::string_view text) {
  J value;
  auto parsed = run_parser<J, false>(text, value, nullptr, true);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return value;
}

template ReadResult<nlohmann::json> parse_strict<nlohmann::json>(std::string_view);
template ReadResult<nlohmann::ordered_json> parse_strict<nlohmann::ordered_json>(std::string_view);

}  // namespace vellumo::common::json_reader
