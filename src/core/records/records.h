// The application's strict JSON record layer.
//
// Every record the application reads or writes (command arguments and results, events, route
// bodies, state files) is declared once as a table of fields; reading and writing both derive
// from that table. Reading is strict: a record's key given twice, nesting deeper than kMaxDepth,
// a wrong JSON type, an integer outside its width and a missing required key all fail the read
// with one of the fixed texts of the word table below. Read from text, the text is followed by
// " at line L column C".
//
// Declaring a record: give its type an ADL-visible `describe(records::Tag<T>)` function that
// returns one table:
//
//   struct ProviderCustomHeader { std::string header; std::string value; };
//   constexpr auto describe(records::Tag<ProviderCustomHeader>) {
//     using R = ProviderCustomHeader;
//     return records::record<R>("ProviderCustomHeader",
//                               records::field("header", &R::header),
//                               records::field("value", &R::value));
//   }
//
// Field types: std::string, records::RawString, records::PathString, records::CalendarDate,
// bool, the fixed-width integers, double, float, records::Value (any JSON value, objects
// ordered by key), records::Json (any JSON value, objects kept in the order read),
// std::optional<T>, std::vector<T>, std::map<std::string, T>, records::Unit, every described
// type (records, tagged and untagged variants, unit enumerations, text-parsed values) and every
// type with a CustomCodec.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader/json_reader.h"

namespace vellumo::core::records {

// The JSON value type of the application: objects keep their keys in the order read or built,
// so a value carried through a record is written back unchanged.
using Json = nlohmann::ordered_json;

// An arbitrary JSON value carried inside a record: its objects are held ordered by key, so it
// is written back with the keys of every object in ascending byte order.
using Value = nlohmann::json;

// The strict reader itself lives in common/json_reader, so that the platform layer reads its
// messages with the same reader; the layer uses its types under its own names.

// Opening a container deeper than this fails with "recursion limit exceeded".
using common::json_reader::kMaxDepth;
using common::json_reader::Position;
// A failed read: one of the word table's texts, with where it happened when read from text.
using common::json_reader::ReadError;
using common::json_reader::ReadResult;

// ---------------------------------------------------------------------------------------------
// The word table: every text of the layer, and of the command framework around it.
namespace words {

inline constexpr std::string_view kRecursionLimitExceeded = common::json_reader::kRecursionLimitExceeded;
inline constexpr std::string_view kAString = "a string";
inline constexpr std::string_view kABorrowedString = "a borrowed string";
inline constexpr std::string_view kABoolean = "a boolean";
inline constexpr std::string_view kASequence = "a sequence";
inline constexpr std::string_view kAMap = "a map";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kFewerElementsInArray = "fewer elements in array";

// Unexpected values: "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "null", "map", "sequence".
std::string unexpected(const Json& value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_signed(std::int64_t value);
std::string unexpected_float(double value);
std::string unexpected_string(std::string_view value);
std::string unexpected_bool(bool value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `x`, expected ..." or "unknown field `x`, there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." or "unknown variant `x`, there are no variants".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "struct Name"; "struct variant Name::Variant".
std::string struct_expectation(std::string_view kind, std::string_view name);
// "struct Name with 1 element", "struct Name with 5 elements".
std::string with_elements(std::string_view expectation, std::size_t count);
std::string internally_tagged(std::string_view name);  // "internally tagged enum Name"
std::string adjacently_tagged(std::string_view name);  // "adjacently tagged enum Name"
// "data did not match any variant of untagged enum Name"
std::string untagged_no_match(std::string_view name);
// The command framework's text for a state that was never registered.
std::string state_not_managed(std::string_view key, std::string_view command);

}  // namespace words

// ---------------------------------------------------------------------------------------------
// Strict parsing.

// Where each value of a parsed text lies, mirroring the value's tree (members in text order).
using common::json_reader::SourceNode;
// A parsed text with the places of its values.
using common::json_reader::Document;

// Parses one JSON text: nesting deeper than kMaxDepth and anything that is not one JSON value
// are refused, with line and column. A repeated key keeps the later value and is noted in the
// source tree: a record refuses it ("duplicate field `k`"), a map or a carried value keeps the
// later value.
using common::json_reader::parse_document;
// Parses one JSON text strictly into a value: as parse_document, and any repeated key is also
// refused ("duplicate field `k`").
ReadResult<Json> parse_strict(std::string_view text);

// Line and column (both as the reader counts them: the column is the number of bytes before
// the offset on its line) of a byte offset in a text.
using common::json_reader::position_of;

// The short digest of a text carried in keys named ...Hash12 / ...hash12: the first 12
// lower-case hexadecimal digits of its SHA-256.
std::string hash12(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writers. Compact: no white space. Pretty: two spaces per level, "key": value, the closing
// bracket on its own line. Floating point values are written in their shortest form with a
// decimal point ("1.0", "0.5", "1e20"); non-finite ones as null.
std::string write_compact(const Json& value);
std::string write_pretty(const Json& value);
// The compact form appended to `out`; a Value's objects in its key order (as it converts to
// Json), without building the Json.
void append_compact(std::string& out, const Json& value);
void append_compact(std::string& out, const Value& value);
// A text as a JSON string, quoted and escaped as the writers write it.
void append_quoted(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Value types of the layer.

// A string that must be read as written: one holding an escape sequence fails with the type
// error "expected a borrowed string".
struct RawString {
  std::string value;
  friend bool operator==(const RawString&, const RawString&) = default;
};

// A file-system path carried as text: a value of another type fails with the expectation
// "path string".
struct PathString {
  std::string value;
  friend bool operator==(const PathString&, const PathString&) = default;
};

// A calendar date written "YYYY-MM-DD". Reading refuses a string that is not a valid date of
// the proleptic Gregorian calendar (the 30th of February, the 29th in a common year).
struct CalendarDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};
bool is_leap_year(int year);
unsigned days_in_month(int year, unsigned month);
// Parses "YYYY-MM-DD"; the error is the reader's text for the fault.
std::expected<CalendarDate, std::string> parse_calendar_date(std::string_view text);
std::string format_calendar_date(const CalendarDate& date);

// The content of a variant that carries nothing. Written as null.
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

template <class T>
struct Tag {};

// A type with a JSON form of its own (a map whose keys are an enumeration, say) specialises
//   template <> struct CustomCodec<T> {
//     static std::expected<T, std::string> read(const Json& value);  // the error's message
//     static Json write(const T& value);
//   };
// A read failure is placed at the value when read from text.
template <class T>
struct CustomCodec;

template <class T>
concept HasCustomCodec = requires(const Json& json, const T& value) {
  { CustomCodec<T>::read(json) } -> std::same_as<std::expected<T, std::string>>;
  { CustomCodec<T>::write(value) } -> std::same_as<Json>;
};

template <class T>
concept Described = requires { describe(Tag<T>{}); };

// ---------------------------------------------------------------------------------------------
// Record tables.

enum class Presence : std::uint8_t {
  required,   // missing: "missing field `k`"
  optional,   // missing or null: absent (std::optional members)
  defaulted,  // missing: the default value (also at the end of the positional form)
};

enum class Emit : std::uint8_t {
  always,            // written; an absent optional as null
  omit_when_absent,  // an absent optional (or a value the skip test accepts) is left out
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence = Presence::required;
  Emit emit = Emit::always;
  M (*make_default)() = nullptr;
  bool (*skip_test)(const M&) = nullptr;
  bool readable = true;

  // Missing (also at the end of the positional form): the given default, or M{}.
  constexpr Field defaulted(M (*make)() = nullptr) const {
    Field copy = *this;
    copy.presence = Presence::defaulted;
    copy.make_default = make;
    return copy;
  }
  // Left out of the written form when absent.
  constexpr Field omit_when_absent() const {
    Field copy = *this;
    copy.emit = Emit::omit_when_absent;
    return copy;
  }
  // Left out of the written form when `test` says so.
  constexpr Field skip_when(bool (*test)(const M&)) const {
    Field copy = *this;
    copy.emit = Emit::omit_when_absent;
    copy.skip_test = test;
    return copy;
  }
  // Written only: the reader does not know the key (it is skipped as unknown) and the member
  // keeps its default; the positional form has no place for it.
  constexpr Field write_only(M (*make)() = nullptr) const {
    Field copy = *this;
    copy.readable = false;
    copy.presence = Presence::defaulted;
    copy.make_default = make;
    return copy;
  }
  // Read as required even though the member is optional (null still reads as absent).
  constexpr Field required() const {
    Field copy = *this;
    copy.presence = Presence::required;
    return copy;
  }
};

// A field: required, or optional when the member is a std::optional.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member,
                     detail::is_optional<M>::value ? Presence::optional : Presence::required};
}

// Every key a record does not name, with its value, in ascending key order when written.
// V is Value (objects inside ordered by key) or Json (objects inside kept as read).
template <class R, class V>
struct RestField {
  std::map<std::string, V> R::*member;
};
template <class R, class V>
constexpr RestField<R, V> rest(std::map<std::string, V> R::*member) {
  return RestField<R, V>{member};
}

// A described record whose keys are written into this record's object at this place, and
// read from the same object.
template <class R, class M>
struct FlattenField {
  M R::*member;
};
template <class R, class M>
constexpr FlattenField<R, M> flatten(M R::*member) {
  return FlattenField<R, M>{member};
}

template <class R, class... Fs>
struct RecordTable {
  std::string_view name;
  std::tuple<Fs...> fields;
  std::string_view kind = "struct";  // "struct" or "struct variant"
  bool refuse_unknown = false;

  // Unknown keys fail with "unknown field `k`, expected ...".
  constexpr RecordTable refuse_unknown_keys() const {
    RecordTable copy = *this;
    copy.refuse_unknown = true;
    return copy;
  }
  // The body of a struct variant: expectations read "struct variant Name".
  constexpr RecordTable variant_body() const {
    RecordTable copy = *this;
    copy.kind = "struct variant";
    return copy;
  }
};

template <class R, class... Fs>
constexpr RecordTable<R, Fs...> record(std::string_view name, Fs... fields) {
  return RecordTable<R, Fs...>{name, std::tuple<Fs...>{fields...}};
}

// A unit enumeration written as fixed strings; names are in declaration order (value 0 first).
template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;
  std::array<std::string_view, N> names;
};
template <class E, class... Names>
constexpr EnumTable<E, sizeof...(Names)> enumeration(std::string_view name, Names... names) {
  return EnumTable<E, sizeof...(Names)>{name, {std::string_view(names)...}};
}

// A value written as a JSON string and parsed from it (an identifier, a UUID): any other JSON
// type fails with the expectation text; a string that does not parse fails with the parser's
// message.
template <class T>
struct TextTable {
  std::string_view expectation;
  std::expected<T, std::string> (*parse)(std::string_view);
  std::string (*format)(const T&);
};
template <class T>
constexpr TextTable<T> text_value(std::string_view expectation,
                                  std::expected<T, std::string> (*parse)(std::string_view),
                                  std::string (*format)(const T&)) {
  return TextTable<T>{expectation, parse, format};
}

enum class Tagging : std::uint8_t {
  internal,  // {"tag": "name", ...the variant's fields}; or [name, fields...]
  adjacent,  // {"tag": "name", "content": payload}; a Unit payload leaves the content key out
  external,  // {"name": payload}; a Unit payload is the bare string "name"
  untagged,  // the variants tried in order
};

// A sum type: V derives from std::variant<Alternatives...>; alternative i has names[i].
// Internal tagging needs record tables as alternatives (an empty record for a unit variant).
template <class V, std::size_t N>
struct VariantTable {
  std::string_view name;
  Tagging tagging;
  std::string_view tag_key;
  std::string_view content_key;
  std::array<std::string_view, N> names;
  bool refuse_unknown = false;

  constexpr VariantTable refuse_unknown_keys() const {
    VariantTable copy = *this;
    copy.refuse_unknown = true;
    return copy;
  }
};

template <class V, class... Names>
constexpr VariantTable<V, sizeof...(Names)> internally_tagged(std::string_view name,
                                                              std::string_view tag_key,
                                                              Names... names) {
  return {name, Tagging::internal, tag_key, {}, {std::string_view(names)...}};
}
template <class V, class... Names>
constexpr VariantTable<V, sizeof...(Names)> adjacently_tagged(std::string_view name,
                                                              std::string_view tag_key,
                                                              std::string_view content_key,
                                                              Names... names) {
  return {name, Tagging::adjacent, tag_key, content_key, {std::string_view(names)...}};
}
template <class V, class... Names>
constexpr VariantTable<V, sizeof...(Names)> externally_tagged(std::string_view name,
                                                              Names... names) {
  return {name, Tagging::external, {}, {}, {std::string_view(names)...}};
}
namespace detail {
template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);
}  // namespace detail

template <class V>
constexpr VariantTable<V, std::variant_size_v<decltype(detail::variant_base(std::declval<const V&>()))>>
untagged(std::string_view name) {
  return {name, Tagging::untagged, {}, {}, {}};
}

// ---------------------------------------------------------------------------------------------
// The reading and writing machinery.
namespace detail {

template <class T>
struct is_record_table : std::false_type {};
template <class R, class... Fs>
struct is_record_table<RecordTable<R, Fs...>> : std::true_type {};
template <class T>
struct is_enum_table : std::false_type {};
template <class E, std::size_t N>
struct is_enum_table<EnumTable<E, N>> : std::true_type {};
template <class T>
struct is_text_table : std::false_type {};
template <class T>
struct is_text_table<TextTable<T>> : std::true_type {};
template <class T>
struct is_variant_table : std::false_type {};
template <class V, std::size_t N>
struct is_variant_table<VariantTable<V, N>> : std::true_type {};
template <class T>
struct is_flatten_field : std::false_type {};
template <class R, class M>
struct is_flatten_field<FlattenField<R, M>> : std::true_type {};
// Fields without a key of their own: the rest of the keys, or a flattened record.
template <class T>
struct is_rest_field : std::false_type {};
template <class R, class V>
struct is_rest_field<RestField<R, V>> : std::true_type {};
template <class R, class M>
struct is_rest_field<FlattenField<R, M>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Where the value being read lies (all null when reading an already parsed value).
struct In {
  const Json& value;
  const SourceNode* node = nullptr;
  std::string_view text = {};

  In child(const Json& v, std::size_t index) const {
    if (node == nullptr || index >= node->children.size()) return In{v, nullptr, {}};
    return In{v, &node->children[index], text};
  }
  In unplaced(const Json& v) const { return In{v, nullptr, {}}; }
  bool placed() const { return node != nullptr; }

  ReadError at(std::string message, std::size_t offset) const {
    if (node == nullptr) return ReadError(std::move(message));
    return ReadError(std::move(message), position_of(text, offset));
  }
  // Errors about a scalar are placed after it; about a container, at its opening bracket.
  ReadError here(std::string message) const {
    if (node == nullptr) return ReadError(std::move(message));
    const bool container = value.is_object() || value.is_array();
    return at(std::move(message), container ? node->start : node->end);
  }
  ReadError at_end(std::string message) const {
    if (node == nullptr) return ReadError(std::move(message));
    return at(std::move(message), node->end);
  }
  ReadError invalid_type(std::string_view expected) const {
    return here(words::invalid_type(words::unexpected(value), expected));
  }
  // An error a nested read made without a place gets the place just past that value.
  void place(ReadError& error) const {
    if (node != nullptr && !error.position()) error.set_position(position_of(text, node->end));
  }
};

template <class T>
struct Codec;

template <class T>
bool read_into(const In& in, T& out, ReadError& error) {
  return Codec<T>::read(in, out, error);
}
template <class T>
Json write_value(const T& value) {
  return Codec<T>::write(value);
}

// --- scalars --------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static bool read(const In& in, std::string& out, ReadError& error) {
    if (!in.value.is_string()) {
      error = in.invalid_type(words::kAString);
      return false;
    }
    out = in.value.get_ref<const std::string&>();
    return true;
  }
  static Json write(const std::string& value) { return Json(value); }
};

template <>
struct Codec<RawString> {
  static bool read(const In& in, RawString& out, ReadError& error) {
    if (!in.value.is_string() || (in.node != nullptr && in.node->escaped)) {
      error = in.invalid_type(words::kABorrowedString);
      return false;
    }
    out.value = in.value.get_ref<const std::string&>();
    return true;
  }
  static Json write(const RawString& value) { return Json(value.value); }
};

template <>
struct Codec<PathString> {
  static bool read(const In& in, PathString& out, ReadError& error) {
    if (!in.value.is_string()) {
      error = in.invalid_type("path string");
      return false;
    }
    out.value = in.value.get_ref<const std::string&>();
    return true;
  }
  static Json write(const PathString& value) { return Json(value.value); }
};

template <>
struct Codec<CalendarDate> {
  static bool read(const In& in, CalendarDate& out, ReadError& error) {
    if (!in.value.is_string()) {
      error = in.invalid_type("a formatted date string");
      return false;
    }
    auto date = parse_calendar_date(in.value.get_ref<const std::string&>());
    if (!date) {
      error = in.here(std::move(date.error()));
      return false;
    }
    out = *date;
    return true;
  }
  static Json write(const CalendarDate& value) { return Json(format_calendar_date(value)); }
};

template <>
struct Codec<bool> {
  static bool read(const In& in, bool& out, ReadError& error) {
    if (!in.value.is_boolean()) {
      error = in.invalid_type(words::kABoolean);
      return false;
    }
    out = in.value.get<bool>();
    return true;
  }
  static Json write(bool value) { return Json(value); }
};

template <>
struct Codec<Json> {
  static bool read(const In& in, Json& out, ReadError&) {
    out = in.value;
    return true;
  }
  static Json write(const Json& value) { return value; }
};

template <>
struct Codec<Value> {
  static bool read(const In& in, Value& out, ReadError&) {
    out = Value(in.value);
    return true;
  }
  static Json write(const Value& value) { return Json(value); }
};

template <>
struct Codec<Unit> {
  static bool read(const In& in, Unit&, ReadError& error) {
    if (!in.value.is_null()) {
      error = in.invalid_type(words::kUnit);
      return false;
    }
    return true;
  }
  static Json write(const Unit&) { return Json(nullptr); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <Integer T>
struct Codec<T> {
  static bool read(const In& in, T& out, ReadError& error) {
    constexpr std::string_view name = integer_name<T>();
    const Json& v = in.value;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        error = in.here(words::invalid_value(words::unexpected_unsigned(u), name));
        return false;
      }
      out = static_cast<T>(u);
      return true;
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      bool fits;
      if constexpr (std::is_signed_v<T>) {
        fits = i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
               i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      } else {
        fits = i >= 0 && static_cast<std::uint64_t>(i) <=
                             static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      }
      if (!fits) {
        error = in.here(words::invalid_value(words::unexpected_signed(i), name));
        return false;
      }
      out = static_cast<T>(i);
      return true;
    }
    error = in.invalid_type(name);
    return false;
  }
  static Json write(T value) {
    if constexpr (std::is_signed_v<T>) {
      return Json(static_cast<std::int64_t>(value));
    } else {
      return Json(static_cast<std::uint64_t>(value));
    }
  }
};

// The double nearest to the shortest decimal form of a float.
double shortest_float_as_double(float value);

template <std::floating_point T>
struct Codec<T> {
  static bool read(const In& in, T& out, ReadError& error) {
    if (!in.value.is_number()) {
      error = in.invalid_type(sizeof(T) == 4 ? "f32" : "f64");
      return false;
    }
    out = static_cast<T>(in.value.get<double>());
    return true;
  }
  static Json write(T value) {
    if constexpr (sizeof(T) == 4) {
      // A single-precision value is written in its own shortest form (0.1f as 0.1).
      return Json(shortest_float_as_double(static_cast<float>(value)));
    } else {
      return Json(static_cast<double>(value));
    }
  }
};

// --- containers -----------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const In& in, std::optional<T>& out, ReadError& error) {
    if (in.value.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!read_into(in, value, error)) return false;
    out = std::move(value);
    return true;
  }
  static Json write(const std::optional<T>& value) {
    return value ? write_value(*value) : Json(nullptr);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(const In& in, std::vector<T, A>& out, ReadError& error) {
    if (!in.value.is_array()) {
      error = in.invalid_type(words::kASequence);
      return false;
    }
    std::vector<T, A> values;
    values.reserve(in.value.size());
    std::size_t index = 0;
    for (const Json& element : in.value) {
      In child = in.child(element, index++);
      T value{};
      if (!read_into(child, value, error)) {
        child.place(error);
        in.place(error);
        return false;
      }
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return true;
  }
  static Json write(const std::vector<T, A>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(write_value(value));
    return out;
  }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using Map = std::map<std::string, T, C, A>;
  static bool read(const In& in, Map& out, ReadError& error) {
    if (!in.value.is_object()) {
      error = in.invalid_type(words::kAMap);
      return false;
    }
    Map values;
    std::size_t index = 0;
    for (const auto& [key, element] : in.value.items()) {
      In child = in.child(element, index++);
      T value{};
      if (!read_into(child, value, error)) {
        child.place(error);
        in.place(error);
        return false;
      }
      values.insert_or_assign(key, std::move(value));
    }
    out = std::move(values);
    return true;
  }
  static Json write(const Map& values) {
    Json out = Json::object();
    for (const auto& [key, value] : values) out[key] = write_value(value);
    return out;
  }
};

// --- records --------------------------------------------------------------------------------

template <class T>
constexpr auto table_of() {
  return describe(Tag<T>{});
}

template <class Table>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(std::declval<Table>().fields)>;
}

template <class F>
constexpr std::string_view key_of(const F& f) {
  if constexpr (is_rest_field<F>::value) {
    return {};
  } else {
    return f.key;
  }
}

template <class F>
constexpr bool is_read_by_key(const F& f) {
  if constexpr (is_rest_field<F>::value) {
    return false;
  } else {
    return f.readable;
  }
}

// The keys a table reads (rest, flattened and written-only fields excluded), in table order,
// with the table index of each.
template <std::size_t N>
struct ReadKeys {
  std::array<std::string_view, N> keys{};
  std::array<std::size_t, N> index{};
  std::size_t count = 0;
  std::span<const std::string_view> names() const { return {keys.data(), count}; }
  std::size_t find(std::string_view key) const {
    for (std::size_t k = 0; k < count; ++k) {
      if (keys[k] == key) return index[k];
    }
    return N;
  }
};

template <class R, class... Fs>
constexpr ReadKeys<sizeof...(Fs)> read_keys(const RecordTable<R, Fs...>& table) {
  ReadKeys<sizeof...(Fs)> out;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (is_read_by_key(f)) {
                out.keys[out.count] = key_of(f);
                out.index[out.count] = i;
                ++out.count;
              }
              ++i;
            }(),
            ...);
      },
      table.fields);
  return out;
}

template <class R, class... Fs>
constexpr bool has_rest_field() {
  return (is_rest_field<Fs>::value || ...);
}

template <class R, class... Fs>
std::string expectation(const RecordTable<R, Fs...>& table) {
  return words::struct_expectation(table.kind, table.name);
}

// Reads field I of the table from `in` into `out`.
template <std::size_t I, class R, class... Fs>
bool read_field_at(const RecordTable<R, Fs...>& table, std::size_t index, const In& in, R& out,
                   ReadError& error) {
  if constexpr (I < sizeof...(Fs)) {
    const auto& f = std::get<I>(table.fields);
    if constexpr (!is_rest_field<std::remove_cvref_t<decltype(f)>>::value) {
      if (index == I) return read_into(in, out.*(f.member), error);
    }
    return read_field_at<I + 1>(table, index, in, out, error);
  } else {
    return false;
  }
}

// Fills a field that the input did not hold. False (with the error) when it is required.
template <class F, class R>
bool fill_missing(const F& f, R& out, bool positional, std::string& message) {
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  if (f.presence == Presence::defaulted) {
    out.*(f.member) = f.make_default != nullptr ? f.make_default() : M{};
    return true;
  }
  if constexpr (is_optional<M>::value) {
    if (f.presence == Presence::optional && !positional) {
      out.*(f.member) = std::nullopt;
      return true;
    }
  }
  if (!positional) message = words::missing_field(f.key);
  return false;
}

template <class R, class... Fs>
bool read_record_object(const RecordTable<R, Fs...>& table, const In& in, R& out,
                        ReadError& error) {
  constexpr std::size_t n = sizeof...(Fs);
  const auto keys = read_keys(table);
  const auto named_keys = keys.names();
  std::array<bool, n> seen{};
  // A known key given twice fails where the text repeats it, unless an earlier fault stops
  // the read first.
  const SourceNode::Duplicate* repeated = nullptr;
  if (in.placed()) {
    for (const auto& duplicate : in.node->duplicates) {
      if (keys.find(duplicate.key) != n) {
        repeated = &duplicate;
        break;
      }
    }
  }
  // Where the keys the table does not name go, when it has a rest field.
  std::function<bool(const std::string&, const In&, ReadError&)> rest_target;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              if constexpr (is_rest_field<F>::value && !is_flatten_field<F>::value) {
                auto* target = &(out.*(f.member));
                target->clear();
                rest_target = [target](const std::string& key, const In& value, ReadError& error) {
                  typename std::remove_cvref_t<decltype(*target)>::mapped_type item{};
                  if (!read_into(value, item, error)) return false;
                  target->insert_or_assign(key, std::move(item));
                  return true;
                };
              }
            }(),
            ...);
      },
      table.fields);

  std::size_t member = 0;
  for (const auto& [key, value] : in.value.items()) {
    const std::size_t position = member++;
    const std::size_t found = keys.find(key);
    In child = in.child(value, position);
    if (repeated != nullptr && child.placed() && child.node->key_end > repeated->key_end) {
      error = in.at(words::duplicate_field(repeated->key), repeated->key_end);
      return false;
    }
    if (found == n) {
      if (rest_target) {
        if (!rest_target(key, child, error)) {
          child.place(error);
          return false;
        }
        continue;
      }
      if (table.refuse_unknown) {
        error = child.placed()
                    ? in.at(words::unknown_field(key, named_keys), child.node->key_end)
                    : ReadError(words::unknown_field(key, named_keys));
        return false;
      }
      continue;
    }
    if (seen[found]) {
      error = child.placed() ? in.at(words::duplicate_field(key), child.node->key_end)
                             : ReadError(words::duplicate_field(key));
      return false;
    }
    seen[found] = true;
    if (!read_field_at<0>(table, found, child, out, error)) {
      child.place(error);
      return false;
    }
  }
  if (repeated != nullptr) {
    error = in.at(words::duplicate_field(repeated->key), repeated->key_end);
    return false;
  }
  // Missing fields, in table order.
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::size_t index = i++;
              if (!ok) return;
              if constexpr (!is_rest_field<std::remove_cvref_t<decltype(f)>>::value) {
                if (seen[index]) return;
                std::string message;
                if (!fill_missing(f, out, false, message)) {
                  error = in.at_end(std::move(message));
                  ok = false;
                }
              } else if constexpr (is_flatten_field<std::remove_cvref_t<decltype(f)>>::value) {
                if (!read_into(in, out.*(f.member), error)) ok = false;
              }
            }(),
            ...);
      },
      table.fields);
  return ok;
}

template <class R, class... Fs>
bool read_record_array(const RecordTable<R, Fs...>& table, const In& in, R& out,
                       ReadError& error) {
  const std::size_t n = read_keys(table).count;
  const std::size_t length = in.value.size();
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (!is_rest_field<std::remove_cvref_t<decltype(f)>>::value) {
                if (!ok) return;
                if (!f.readable) {
                  std::string unused;
                  fill_missing(f, out, true, unused);
                  return;
                }
                const std::size_t index = i++;
                if (index < length) {
                  In child = in.child(in.value[index], index);
                  if (!read_into(child, out.*(f.member), error)) {
                    child.place(error);
                    ok = false;
                  }
                  return;
                }
                std::string unused;
                if (!fill_missing(f, out, true, unused)) {
                  error = in.at_end(words::invalid_length(
                      index, words::with_elements(expectation(table), n)));
                  ok = false;
                }
              }
            }(),
            ...);
      },
      table.fields);
  if (!ok) return false;
  if (length > n) {
    if (in.placed()) {
      // Read from text: the first extra element is where the text should have ended.
      std::size_t offset = in.node->children[n].start + 1;
      error = in.at("trailing characters", offset);
    } else {
      error = ReadError(words::invalid_length(length, words::kFewerElementsInArray));
    }
    return false;
  }
  return true;
}

template <class R, class... Fs>
bool read_record(const RecordTable<R, Fs...>& table, const In& in, R& out, ReadError& error) {
  if (in.value.is_object()) return read_record_object(table, in, out, error);
  if (in.value.is_array() && !has_rest_field<R, Fs...>()) {
    return read_record_array(table, in, out, error);
  }
  error = in.invalid_type(expectation(table));
  return false;
}

template <class R, class... Fs>
void write_record_into(const RecordTable<R, Fs...>& table, const R& value, Json& out) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              if constexpr (is_flatten_field<F>::value) {
                const Json inner = write_value(value.*(f.member));
                for (const auto& [key, item] : inner.items()) out[key] = item;
              } else if constexpr (is_rest_field<F>::value) {
                for (const auto& [key, item] : value.*(f.member)) out[key] = write_value(item);
              } else {
                const auto& member = value.*(f.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if (f.emit == Emit::omit_when_absent) {
                  if (f.skip_test != nullptr) {
                    if (f.skip_test(member)) return;
                  } else if constexpr (is_optional<M>::value) {
                    if (!member.has_value()) return;
                  }
                }
                out[std::string(f.key)] = write_value(member);
              }
            }(),
            ...);
      },
      table.fields);
}

// --- unit enumerations ----------------------------------------------------------------------

template <class E, std::size_t N>
bool read_enum(const EnumTable<E, N>& table, const In& in, E& out, ReadError& error) {
  std::string_view name;
  if (in.value.is_string()) {
    name = in.value.get_ref<const std::string&>();
  } else if (in.value.is_object() && in.value.size() == 1 && in.value.begin().value().is_null()) {
    name = in.value.begin().key();
  } else if (in.placed()) {
    error = in.at("expected value", in.node->start + 1);
    return false;
  } else {
    error = in.here(words::invalid_type(words::unexpected(in.value), words::kStringOrMap));
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (table.names[i] == name) {
      out = static_cast<E>(i);
      return true;
    }
  }
  error = in.here(words::unknown_variant(name, table.names));
  return false;
}

// --- variants -------------------------------------------------------------------------------

// The std::variant a sum type derives from.
template <class V>
using alternatives_of = decltype(variant_base(std::declval<const V&>()));

template <class V, std::size_t I>
using alternative_t = std::variant_alternative_t<I, alternatives_of<V>>;

// Reads alternative `index` of V from `in` into `out`.
template <class V, std::size_t I = 0>
bool read_alternative(std::size_t index, const In& in, V& out, ReadError& error) {
  if constexpr (I < std::variant_size_v<alternatives_of<V>>) {
    if (index == I) {
      alternative_t<V, I> value{};
      if (!read_into(in, value, error)) return false;
      out.template emplace<I>(std::move(value));
      return true;
    }
    return read_alternative<V, I + 1>(index, in, out, error);
  } else {
    return false;
  }
}

template <class V, std::size_t N>
bool find_variant(const VariantTable<V, N>& table, const In& tag_in, std::size_t& index,
                  ReadError& error) {
  if (!tag_in.value.is_string()) {
    error = tag_in.invalid_type(words::kVariantIdentifier);
    return false;
  }
  const auto& name = tag_in.value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (table.names[i] == name) {
      index = i;
      return true;
    }
  }
  error = tag_in.here(words::unknown_variant(name, table.names));
  return false;
}

// A tagged union refuses a key given twice: the tag where the text repeats it, any other key
// (a field of the variant) without a place, as its buffered fields carry none.
inline bool refuse_repeated_keys(const In& in, std::string_view tag_key, ReadError& error) {
  if (!in.placed() || in.node->duplicates.empty()) return true;
  const auto& duplicate = in.node->duplicates.front();
  error = duplicate.key == tag_key ? in.at(words::duplicate_field(duplicate.key), duplicate.key_end)
                                   : ReadError(words::duplicate_field(duplicate.key));
  return false;
}

template <class V, std::size_t N>
bool read_internal(const VariantTable<V, N>& table, const In& in, V& out, ReadError& error) {
  std::size_t index = 0;
  if (in.value.is_object()) {
    if (!refuse_repeated_keys(in, table.tag_key, error)) return false;
    // Find the tag; the other members are the variant's fields.
    std::size_t member = 0;
    std::optional<std::size_t> tag_member;
    for (const auto& [key, value] : in.value.items()) {
      if (key == table.tag_key) {
        tag_member = member;
        if (!find_variant(table, in.child(value, member), index, error)) return false;
        break;
      }
      ++member;
    }
    if (!tag_member) {
      error = in.at_end(words::missing_field(table.tag_key));
      return false;
    }
    Json body = Json::object();
    for (const auto& [key, value] : in.value.items()) {
      if (key != table.tag_key) body[key] = value;
    }
    // The fields are read from a buffered copy: their errors carry no place of their own.
    return read_alternative<V>(index, in.unplaced(body), out, error);
  }
  if (in.value.is_array()) {
    if (in.value.empty()) {
      error = in.at_end(words::missing_field(table.tag_key));
      return false;
    }
    if (!find_variant(table, in.child(in.value[0], 0), index, error)) return false;
    Json body = Json::array();
    for (std::size_t i = 1; i < in.value.size(); ++i) body.push_back(in.value[i]);
    return read_alternative<V>(index, in.unplaced(body), out, error);
  }
  error = in.invalid_type(words::internally_tagged(table.name));
  return false;
}

template <class V, std::size_t N>
bool read_adjacent(const VariantTable<V, N>& table, const In& in, V& out, ReadError& error) {
  const Json* tag = nullptr;
  const Json* content = nullptr;
  std::size_t tag_member = 0;
  std::size_t content_member = 0;
  if (in.value.is_object()) {
    if (!refuse_repeated_keys(in, table.tag_key, error)) return false;
    std::size_t member = 0;
    for (const auto& [key, value] : in.value.items()) {
      if (key == table.tag_key) {
        tag = &value;
        tag_member = member;
      } else if (key == table.content_key) {
        content = &value;
        content_member = member;
      } else if (table.refuse_unknown) {
        const std::array<std::string_view, 2> expected{table.tag_key, table.content_key};
        In child = in.child(value, member);
        error = child.placed() ? in.at(words::unknown_field(key, expected), child.node->key_end)
                               : ReadError(words::unknown_field(key, expected));
        return false;
      }
      ++member;
    }
  } else if (in.value.is_array()) {
    if (!in.value.empty()) tag = &in.value[0];
    if (in.value.size() > 1) {
      content = &in.value[1];
      content_member = 1;
    }
  } else {
    error = in.invalid_type(words::adjacently_tagged(table.name));
    return false;
  }
  if (tag == nullptr) {
    error = in.at_end(words::missing_field(table.tag_key));
    return false;
  }
  std::size_t index = 0;
  if (!find_variant(table, in.child(*tag, tag_member), index, error)) return false;
  const Json null_content(nullptr);
  In content_in = content != nullptr ? in.child(*content, content_member) : in.unplaced(null_content);
  bool is_unit = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? void(is_unit = std::is_same_v<alternative_t<V, I>, Unit>) : void()), ...);
  }(std::make_index_sequence<N>{});
  if (content == nullptr && !is_unit) {
    error = in.at_end(words::missing_field(table.content_key));
    return false;
  }
  if (!read_alternative<V>(index, content_in, out, error)) {
    content_in.place(error);
    return false;
  }
  return true;
}

template <class V, std::size_t N>
bool read_external(const VariantTable<V, N>& table, const In& in, V& out, ReadError& error) {
  if (in.value.is_string()) {
    std::size_t index = 0;
    if (!find_variant(table, in, index, error)) return false;
    const Json null_content(nullptr);
    return read_alternative<V>(index, in.unplaced(null_content), out, error);
  }
  if (in.value.is_object() && in.value.size() == 1) {
    const auto it = in.value.begin();
    std::size_t index = 0;
    const Json name(it.key());
    if (!find_variant(table, in.unplaced(name), index, error)) {
      in.place(error);
      return false;
    }
    In child = in.child(it.value(), 0);
    if (!read_alternative<V>(index, child, out, error)) {
      child.place(error);
      return false;
    }
    return true;
  }
  if (in.placed()) {
    error = in.at("expected value", in.node->start + 1);
  } else {
    error = in.here(words::invalid_type(words::unexpected(in.value), words::kStringOrMap));
  }
  return false;
}

template <class V, std::size_t N>
bool read_untagged(const VariantTable<V, N>& table, const In& in, V& out, ReadError& error) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (ok) return;
          ReadError ignored;
          ok = read_alternative<V>(I, in.unplaced(in.value), out, ignored);
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<alternatives_of<V>>>{});
  if (!ok) error = ReadError(words::untagged_no_match(table.name));
  return ok;
}

template <class V, std::size_t N>
bool read_variant(const VariantTable<V, N>& table, const In& in, V& out, ReadError& error) {
  switch (table.tagging) {
    case Tagging::internal:
      return read_internal(table, in, out, error);
    case Tagging::adjacent:
      return read_adjacent(table, in, out, error);
    case Tagging::external:
      return read_external(table, in, out, error);
    case Tagging::untagged:
      return read_untagged(table, in, out, error);
  }
  return false;
}

template <class V, std::size_t N>
Json write_variant(const VariantTable<V, N>& table, const V& value) {
  const std::size_t index = value.index();
  const std::string name(index < N ? table.names[index] : std::string_view{});
  return std::visit(
      [&](const auto& alternative) -> Json {
        using A = std::remove_cvref_t<decltype(alternative)>;
        switch (table.tagging) {
          case Tagging::internal: {
            Json out = Json::object();
            out[std::string(table.tag_key)] = name;
            if constexpr (Described<A>) {
              constexpr auto inner = table_of<A>();
              if constexpr (is_record_table<std::remove_cvref_t<decltype(inner)>>::value) {
                write_record_into(inner, alternative, out);
              }
            }
            return out;
          }
          case Tagging::adjacent: {
            Json out = Json::object();
            out[std::string(table.tag_key)] = name;
            if constexpr (!std::is_same_v<A, Unit>) {
              out[std::string(table.content_key)] = write_value(alternative);
            }
            return out;
          }
          case Tagging::external: {
            if constexpr (std::is_same_v<A, Unit>) {
              return Json(name);
            } else {
              Json out = Json::object();
              out[name] = write_value(alternative);
              return out;
            }
          }
          case Tagging::untagged:
            return write_value(alternative);
        }
        return Json(nullptr);
      },
      static_cast<const alternatives_of<V>&>(value));
}

// --- types with a form of their own ---------------------------------------------------------

template <HasCustomCodec T>
struct Codec<T> {
  static bool read(const In& in, T& out, ReadError& error) {
    auto read = CustomCodec<T>::read(in.value);
    if (!read) {
      error = in.here(std::move(read.error()));
      return false;
    }
    out = std::move(*read);
    return true;
  }
  static Json write(const T& value) { return CustomCodec<T>::write(value); }
};

// --- described types ------------------------------------------------------------------------

template <Described T>
struct Codec<T> {
  static bool read(const In& in, T& out, ReadError& error) {
    constexpr auto table = table_of<T>();
    using Table = std::remove_cvref_t<decltype(table)>;
    if constexpr (is_record_table<Table>::value) {
      T value{};
      if (!read_record(table, in, value, error)) return false;
      out = std::move(value);
      return true;
    } else if constexpr (is_enum_table<Table>::value) {
      return read_enum(table, in, out, error);
    } else if constexpr (is_text_table<Table>::value) {
      if (!in.value.is_string()) {
        error = in.invalid_type(table.expectation);
        return false;
      }
      auto parsed = table.parse(in.value.template get_ref<const std::string&>());
      if (!parsed) {
        error = in.here(std::move(parsed.error()));
        return false;
      }
      out = std::move(*parsed);
      return true;
    } else {
      static_assert(is_variant_table<Table>::value, "describe() must return a table");
      T value{};
      if (!read_variant(table, in, value, error)) return false;
      out = std::move(value);
      return true;
    }
  }
  static Json write(const T& value) {
    constexpr auto table = table_of<T>();
    using Table = std::remove_cvref_t<decltype(table)>;
    if constexpr (is_record_table<Table>::value) {
      Json out = Json::object();
      write_record_into(table, value, out);
      return out;
    } else if constexpr (is_enum_table<Table>::value) {
      const auto index = static_cast<std::size_t>(value);
      return Json(std::string(index < table.names.size() ? table.names[index] : ""));
    } else if constexpr (is_text_table<Table>::value) {
      return Json(table.format(value));
    } else {
      return write_variant(table, value);
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The public reading and writing functions.

// Reads T from an already parsed value (a command argument, a member of a larger document).
template <class T>
ReadResult<T> read_value(const Json& value) {
  T out{};
  ReadError error;
  if (!detail::read_into(detail::In{value}, out, error)) return std::unexpected(std::move(error));
  return out;
}

// Reads T from a JSON value of another nlohmann flavour (e.g. nlohmann::json).
template <class T, class Other>
  requires(!std::same_as<std::remove_cvref_t<Other>, Json> &&
           nlohmann::detail::is_basic_json<std::remove_cvref_t<Other>>::value)
ReadResult<T> read_value(const Other& value) {
  return read_value<T>(Json(value));
}

// Reads T from a parsed document, errors placed by line and column.
template <class T>
ReadResult<T> read_document(const Document& document) {
  T out{};
  ReadError error;
  if (!detail::read_into(detail::In{document.value, &document.source, document.text}, out,
                         error)) {
    return std::unexpected(std::move(error));
  }
  return out;
}

// Reads T from JSON text (a file, a response body, a pipe line).
template <class T>
ReadResult<T> read_text(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_document<T>(*document);
}

// Reads T from JSON text, answering the error as its text (message and place).
template <class T>
std::expected<T, std::string> read_text_or_message(std::string_view text) {
  auto result = read_text<T>(text);
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

template <class T>
Json to_json(const T& value) {
  return detail::write_value(value);
}
template <class T>
std::string to_compact(const T& value) {
  return write_compact(to_json(value));
}
template <class T>
std::string to_pretty(const T& value) {
  return write_pretty(to_json(value));
}

}  // namespace vellumo::core::records
