// The TOML reading and writing helpers shared by the library's TOML files: toml++ reads, the
// field matcher below maps tables (or arrays of a record's values in field order) onto records
// with the reader's error texts, and TomlWriter renders records with keys in field order and
// arrays of values one element per line.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::config {

namespace toml_codec {

// The finished message, including any position; read_document passes on only this text.
struct ReadError {
  std::string text;
};

struct Field {
  const char* name;
  const char* alias;  // nullptr when the field has none
};

inline std::string where(const toml::node& node) {
  const auto& src = node.source();
  if (src.begin.line == 0) return "";
  return " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
}

// Names what was found, for the first half of a type error. Scalars include their value and
// containers do not: 5 gives "integer `5`", an array just "sequence".
inline std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string s(*node.as_string());
      return "string \"" + s + "\"";
    }
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
      char buf[64];
      // %g drops trailing zeros, so 2.50 is reported as 2.5.
      std::snprintf(buf, sizeof buf, "%g", node.as_floating_point()->get());
      return std::string("floating point `") + buf + "`";
    }
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:
      return "date or time";
  }
}

inline ReadError type_error(const toml::node& node, std::string_view expected) {
  return {"invalid type: " + describe(node) + ", expected " + std::string(expected) + where(node)};
}

// The nodes of a record's fields, in field order; absent fields are null.
using Nodes = std::vector<const toml::node*>;

// Matches a table by name or an array by position and returns one slot per field. Unknown table
// keys are ignored, and a missing key leaves a null slot for the getters to judge. The pointers
// borrow from the parsed tree, so they are valid only while it lives.
inline std::expected<Nodes, ReadError> gather(const toml::node& node, std::span<const Field> fields, std::string_view name,
                                       bool trailing_defaults) {
  Nodes out(fields.size(), nullptr);
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        bool hit = key.str() == fields[i].name || (fields[i].alias && key.str() == fields[i].alias);
        if (!hit) continue;
        // TOML already forbids repeating a key, so a filled slot means that both the current name
        // and the alias were given. The error uses the current name.
        if (out[i] != nullptr) {
          return std::unexpected(ReadError{"duplicate field `" + std::string(fields[i].name) + "`" + where(value)});
        }
        out[i] = &value;
      }
    }
    return out;
  }
  if (const auto* array = node.as_array()) {
    // A record written as the array of its values in key order.
    if (array->size() > fields.size() || (array->size() < fields.size() && !trailing_defaults)) {
      // Too many values are always refused, too few only without trailing_defaults: four values
      // for a five-field StoreConfig give "invalid length 4, expected struct StoreConfig with 5
      // elements".
      return std::unexpected(ReadError{"invalid length " + std::to_string(array->size()) + ", expected struct " +
                                       std::string(name) + " with " + std::to_string(fields.size()) + " elements" +
                                       where(node)});
    }
    // Slots beyond a short array stay null and are treated like missing keys.
    for (std::size_t i = 0; i < array->size(); ++i) out[i] = array->get(i);
    return out;
  }
  return std::unexpected(type_error(node, "struct " + std::string(name)));
}

// Carries no position, as there is no node to point at.
inline ReadError missing(std::string_view field) { return {"missing field `" + std::string(field) + "`"}; }

// Null means unset, not an error, and the other get_ functions follow the same rule. TOML integers
// are signed 64-bit, so only the lower bound needs a test, and values above 9223372036854775807
// cannot come from here.
inline std::expected<std::optional<std::uint64_t>, ReadError> get_u64(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  const auto* v = node->as_integer();
  if (v == nullptr) return std::unexpected(type_error(*node, "u64"));
  if (v->get() < 0) {
    return std::unexpected(ReadError{"invalid value: integer `" + std::to_string(v->get()) + "`, expected u64" +
                                     where(*node)});
  }
  return static_cast<std::uint64_t>(v->get());
}

inline std::expected<std::optional<bool>, ReadError> get_bool(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  const auto* v = node->as_boolean();
  // There is no conversion between types: 1 or "true" is an error.
  if (v == nullptr) return std::unexpected(type_error(*node, "a boolean"));
  return v->get();
}

inline std::expected<std::optional<std::string>, ReadError> get_string(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  const auto* v = node->as_string();
  if (v == nullptr) return std::unexpected(type_error(*node, "a string"));
  return std::string(v->get());
}

inline std::expected<std::string, ReadError> require_string(const toml::node* node, std::string_view field) {
  auto v = get_string(node);
  if (!v) return std::unexpected(v.error());
  // Two layers are checked: the first test was for a wrong type, this one for an absent key. An
  // empty string counts as present.
  if (!*v) return std::unexpected(missing(field));
  return std::move(**v);
}

// All or nothing: the first element that fails discards those already read. An empty array gives
// an empty vector, but a missing field is an error.
template <typename T, typename Fn>
std::expected<std::vector<T>, ReadError> read_list(const toml::node* node, std::string_view field, Fn each) {
  if (node == nullptr) return std::unexpected(missing(field));
  const auto* array = node->as_array();
  if (array == nullptr) return std::unexpected(type_error(*node, "a sequence"));
  std::vector<T> out;
  for (const auto& item : *array) {
    auto v = each(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

template <typename T, typename Fn>
std::expected<T, std::string> read_document(std::string_view text, Fn map) {
  try {
    toml::table root = toml::parse(text);
    // root stays alive while map runs, so node pointers are good inside it, but the result must
    // own its data.
    auto r = map(root);
    if (!r) return std::unexpected(r.error().text);
    return std::move(*r);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(std::string(e.description()) + " at line " + std::to_string(src.begin.line) +
                           " column " + std::to_string(src.begin.column));
  }
}

// Appends to out in call order and does no reordering, so the caller must write a table's own keys
// before the next header. After done() the text has been moved away and the writer is finished.
struct TomlWriter {
  std::string out;
  std::optional<std::string> error;

  static bool bare_key(std::string_view k) {
    // TOML has no empty bare key, so this case must be quoted.
    if (k.empty()) return false;
    for (char c : k) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
        return false;
      }
    }
    return true;
  }
  static std::string quote(std::string_view s) {
    std::string q = "\"";
    // The byte must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and be taken for control characters below.
    for (unsigned char c : s) {
      switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\t': q += "\\t"; break;
        case '\r': q += "\\r"; break;
        case '\b': q += "\\b"; break;
        case '\f': q += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            q += buf;
          } else {
            q.push_back(static_cast<char>(c));
          }
      }
    }
    q += "\"";
    return q;
  }
  static std::string key(std::string_view k) { return bare_key(k) ? std::string(k) : quote(k); }

  void string(std::string_view k, const std::optional<std::string>& v) {
    // An unset value writes no line at all, whereas an empty string is written as "".
    if (v) out += key(k) + " = " + quote(*v) + "\n";
  }
  void boolean(std::string_view k, const std::optional<bool>& v) {
    if (v) out += key(k) + " = " + (*v ? "true" : "false") + "\n";
  }
  void integer(std::string_view k, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    // A TOML integer ends at 9223372036854775807, so anything larger is refused instead of
    // wrapping to a negative number. Only the first such error is kept, and writing goes on until
    // done() reports it.
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (!error) error = "out-of-range value for " + std::string(k) + ": " + std::to_string(*v) +
                          " does not fit a TOML integer";
      return;
    }
    out += key(k) + " = " + std::to_string(*v) + "\n";
  }
  // The path is inserted as given, since its dots separate tables; a part that comes from data
  // must go through key() first. The blank line is left out at the start of the text.
  void header(std::string_view path) {
    if (!out.empty()) out += "\n";
    out += "[" + std::string(path) + "]\n";
  }
  void array_header(std::string_view path) {
    if (!out.empty()) out += "\n";
    out += "[[" + std::string(path) + "]]\n";
  }
  // An array of strings, one element per line (an empty one as "[]").
  void string_array(std::string_view k, const std::vector<std::string>& values) {
    if (values.empty()) {
      out += key(k) + " = []\n";
      return;
    }
    out += key(k) + " = [\n";
    // TOML allows the comma after the last element, so each line has the same form.
    for (const auto& v : values) out += "    " + quote(v) + ",\n";
    out += "]\n";
  }
  std::expected<std::string, std::string> done() {
    // The error wins over the text, so a partly written document is not handed out.
    if (error) return std::unexpected(*error);
    return std::move(out);
  }
};

}  // namespace toml_codec
}  // namespace kestrine::config
