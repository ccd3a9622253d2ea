/*
 * Converts YAML text to JSON values and back by walking the tree with an explicit stack of steps
 * instead of recursion. Reading parses the text with yaml-cpp, then gives each step a pointer to
 * the JSON slot it must fill. Writing feeds a yaml-cpp emitter one step at a time. Both directions
 * depend on core_schema_scalar: the reader types plain scalars with it, and the writer asks it
 * which strings need quotes, so a change to its rules changes both sides together. Failures from
 * the parser, the emitter and the limits come back as error strings.
 */
#include "src/core/filesystem/yaml_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/text/utf8.h"

namespace vellumo::core::filesystem {

using nlohmann::json;

namespace {

constexpr std::string_view kTooDeep = "recursion limit exceeded";

// Empty text is refused, so a lone "-" or "0x", which has no digits left once its sign or prefix
// is cut off, falls through and ends up as a string.
bool all_of(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An integer in `digits` of `base`, signed by `negative`; a value beyond 64 bits is a float.
json integer_value(std::string_view digits, int base, bool negative) {
  // from_chars fails when the value does not fit 64 bits, and the code then falls through to the
  // double below. For example, 18446744073709551615 is kept exactly as unsigned, while
  // 18446744073709551616 becomes about 1.8447e19.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return json(static_cast<std::int64_t>(magnitude));
      }
      return json(magnitude);
    }
    // The negative range reaches one further than the positive one. For -9223372036854775808 the
    // magnitude is 2^63, 0 - 2^63 wraps to 2^63 in unsigned arithmetic, and the cast gives the
    // smallest int64.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return json(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  double value = 0;
  // Setting bit 0x20 lowers a letter's case, so both "F" and "f" give 15. Digits never reach that
  // branch.
  for (char c : digits) value = value * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return json(negative ? -value : value);
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t whole = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++whole;
  std::size_t fraction = 0;
  bool dot = false;
  if (i < text.size() && text[i] == '.') {
    dot = true;
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++fraction;
  }
  // At least one digit is needed before or after the dot: "5." and ".5" pass, "." and "-" do not.
  if (whole == 0 && (!dot || fraction == 0)) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over, as in "1.2.3" or "1e5x", makes the whole text a string.
  return i == text.size();
}

// True for text that would read back as something else, such as "12", "true", "~" or the empty
// string. "yes" is a string in the core schema, so it gets no forced quotes here and the emitter
// picks its style.
bool needs_quotes(std::string_view text) { return !core_schema_scalar(text).is_string(); }

}  // namespace

// Tests run from the fixed words to integers, then floats, and whatever matches none is a string.
// Integers must come before floats, because is_core_float also accepts plain digits and would turn
// "12" into 12.0. The empty check comes first because the code below calls front().
json core_schema_scalar(std::string_view plain) {
  if (plain.empty() || plain == "~" || plain == "null" || plain == "Null" || plain == "NULL") return json(nullptr);
  if (plain == "true" || plain == "True" || plain == "TRUE") return json(true);
  if (plain == "false" || plain == "False" || plain == "FALSE") return json(false);
  {
    std::string_view digits = plain;
    bool negative = false;
    if (digits.front() == '-' || digits.front() == '+') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Leading zeros do not mean octal: "010" is ten. Octal needs the "0o" prefix, so "0o10" is
    // eight.
    if (all_of(digits, is_digit)) return integer_value(digits, 10, negative);
  }
  // The prefix tests look at the unsigned spelling only, so "-0x1f" stays a string.
  if (plain.starts_with("0o") && all_of(plain.substr(2), is_octal)) return integer_value(plain.substr(2), 8, false);
  if (plain.starts_with("0x") && all_of(plain.substr(2), is_hex)) return integer_value(plain.substr(2), 16, false);
  {
    std::string_view rest = plain;
    bool negative = false;
    if (rest.front() == '-' || rest.front() == '+') {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
      return json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
  }
  if (plain == ".nan" || plain == ".NaN" || plain == ".NAN") return json(std::numeric_limits<double>::quiet_NaN());
  if (is_core_float(plain)) {
    double value = 0;
    // from_chars does not accept a leading plus sign, so it is skipped. A minus sign is left for
    // from_chars to handle.
    auto [end, error] = std::from_chars(plain.data() + (plain.front() == '+' ? 1 : 0), plain.data() + plain.size(), value);
    if (error == std::errc() && end == plain.data() + plain.size()) return json(value);
    if (error == std::errc::result_out_of_range) {
      return json(plain.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
  }
  return json(std::string(plain));
}

std::expected<json, std::string> yaml_to_json(std::string_view text) {
  if (!common::text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  YAML::Node document;
  try {
    document = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // The steps hold pointers into this value, so it must stay where it is until the stack is empty.
  json result;
  struct Step {
    YAML::Node node;
    json* target;
    std::size_t depth;
  };
  std::vector<Step> pending;
  pending.push_back({document, &result, 0});
  std::size_t visited = 0;
  try {
    while (!pending.empty()) {
      // The step is moved out before its children are pushed, since a push may reallocate the
      // vector. The last child is visited first, which does not matter because each one writes
      // through its own pointer.
      Step step = std::move(pending.back());
      pending.pop_back();
      // An alias is expanded wherever it is reached, so this counts visits rather than distinct
      // nodes. The millionth visit is still allowed.
      if (++visited > kMaxYamlNodes) return std::unexpected(std::string("document has too many nodes"));
      if (step.depth > kMaxYamlDepth) return std::unexpected(std::string(kTooDeep));
      const YAML::Node& node = step.node;
      switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
          *step.target = nullptr;
          break;
        // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!". That is how
        // true becomes a boolean while "true" in quotes stays a string.
        case YAML::NodeType::Scalar:
          *step.target = node.Tag() == "?" ? core_schema_scalar(node.Scalar()) : json(node.Scalar());
          break;
        case YAML::NodeType::Sequence: {
          // Every element is placed first, so the pointers handed out stay valid.
          *step.target = json::array();
          for (std::size_t i = 0; i < node.size(); ++i) step.target->push_back(nullptr);
          std::size_t index = 0;
          for (const auto& element : node) {
            pending.push_back({element, &(*step.target)[index++], step.depth + 1});
          }
          break;
        }
        case YAML::NodeType::Map: {
          *step.target = json::object();
          for (const auto& entry : node) {
            if (!entry.first.IsScalar()) return std::unexpected(std::string("mapping key is not a scalar"));
            const std::string& key = entry.first.Scalar();
            // Keys are compared by their text, so 1 and "1" in the same mapping collide. The check
            // must precede operator[] below, which creates the entry. Adding entries to a json
            // object does not move existing ones, so pointers handed out earlier stay valid.
            if (step.target->contains(key)) return std::unexpected(fmt::format("duplicate key {}", key));
            pending.push_back({entry.second, &(*step.target)[key], step.depth + 1});
          }
          break;
        }
      }
    }
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return result;
}

std::expected<std::string, std::string> json_to_yaml(const json& value) {
  YAML::Emitter out;
  // Each step either opens a value or closes a container; closing comes after its children.
  struct Step {
    const json* value;
    const std::string* key;  // the key to write first (inside a mapping)
    std::size_t depth;
    bool close;
  };
  // Steps point into the caller's value and copy nothing, so it must not change during the walk.
  std::vector<Step> pending;
  pending.push_back({&value, nullptr, 0, false});
  while (!pending.empty()) {
    Step step = pending.back();
    pending.pop_back();
    if (step.close) {
      out << (step.value->is_object() ? YAML::EndMap : YAML::EndSeq);
      continue;
    }
    if (step.depth > kMaxYamlDepth) return std::unexpected(std::string(kTooDeep));
    // Only members of a mapping carry a key; the root and array elements have none.
    if (step.key != nullptr) {
      out << YAML::Key;
      if (needs_quotes(*step.key)) out << YAML::DoubleQuoted;
      out << *step.key << YAML::Value;
    }
    const json& current = *step.value;
    switch (current.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
        out << YAML::Null;
        break;
      case json::value_t::boolean:
        out << current.get<bool>();
        break;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        // dump() writes infinities and NaN as null, so they are spelled out in the forms that
        // core_schema_scalar recognises.
        if (current.is_number_float() && !std::isfinite(current.get<double>())) {
          const double number = current.get<double>();
          out << (std::isnan(number) ? ".nan" : (number < 0 ? "-.inf" : ".inf"));
        } else {
          // dump() keeps the number's type visible: the float 1.0 is written as "1.0" and not "1",
          // so it reads back as a float.
          out << current.dump();
        }
        break;
      case json::value_t::string: {
        const auto& text = current.get_ref<const std::string&>();
        if (needs_quotes(text)) out << YAML::DoubleQuoted;
        out << text;
        break;
      }
      case json::value_t::binary:
        return std::unexpected(std::string("binary values cannot be written as YAML"));
      case json::value_t::array:
      case json::value_t::object: {
        const bool object = current.is_object();
        // Block style has no way to show an empty container, so it is written as {} or [].
        if (current.empty()) out << YAML::Flow;
        out << (object ? YAML::BeginMap : YAML::BeginSeq);
        // The closing step goes on the stack before the children and so comes off after them. For
        // [1, 2] the pushes are close, 2, 1, and the output order is 1, 2, close.
        pending.push_back({&current, nullptr, step.depth, true});
        // Children are pushed in reverse, so they are written in order.
        if (object) {
          std::vector<std::pair<const std::string*, const json*>> members;
          for (auto it = current.begin(); it != current.end(); ++it) members.emplace_back(&it.key(), &it.value());
          for (auto it = members.rbegin(); it != members.rend(); ++it) {
            pending.push_back({it->second, it->first, step.depth + 1, false});
          }
        } else {
          for (auto it = current.rbegin(); it != current.rend(); ++it) {
            pending.push_back({&*it, nullptr, step.depth + 1, false});
          }
        }
        break;
      }
    }
    if (!out.good()) return std::unexpected(out.GetLastError());
  }
  // Closing steps skip the check inside the loop, so errors from the last of them are caught here.
  if (!out.good()) return std::unexpected(out.GetLastError());
  std::string text(out.c_str(), out.size());
  text.push_back('\n');
  return text;
}

}  // namespace vellumo::core::filesystem
