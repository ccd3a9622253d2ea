#include "src/core/logging/field_redaction.h"

#include <cstddef>
#include <optional>

#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view kRedacted = "[REDACTED]";

// Key names in lower case without separators. A key ending with one of them names a secret.
constexpr std::string_view kSecretEndings[] = {"password", "passwd", "secret", "secretkey", "token",
                                               "apikey",   "accesskey", "authorization"};
constexpr std::size_t kLongestName = 13;  // "authorization"

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'; }
bool is_separator(char c) { return c == '_' || c == '-' || c == '.'; }
bool is_space_or_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

struct KeyMatch {
  bool secret = false;
  bool takes_colon_unquoted = false;  // every name but the token names
  bool authorization = false;
};

// At most `kLongestName` bytes of the key's end, normalised: the key itself may be long.
KeyMatch match_key(std::string_view key) {
  std::string tail;
  for (std::size_t i = key.size(); i > 0 && tail.size() < kLongestName; --i) {
    if (!is_separator(key[i - 1])) tail.insert(tail.begin(), lower(key[i - 1]));
  }
  KeyMatch match;
  for (const auto name : kSecretEndings) {
    if (std::string_view(tail).ends_with(name)) {
      match.secret = true;
      if (name != "token") match.takes_colon_unquoted = true;
      if (name == "authorization") match.authorization = true;
    }
  }
  return match;
}

// The end of a JSON string whose opening quote is at `open`: the closing quote's position, or
// the text's end when it is cut.
std::size_t json_string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

// The same for a JSON string written inside another one, opened by `\"` at `open`: the outer
// escapes are read first ("\\" is a backslash, "\"" a quote of the inner string). The position of
// the closing `\"`, or the text's end.
std::size_t escaped_json_string_end(std::string_view text, std::size_t open) {
  bool inner_escape = false;
  for (std::size_t i = open + 2; i < text.size();) {
    char inner = text[i];
    std::size_t step = 1;
    if (inner == '\\' && i + 1 < text.size()) {
      inner = text[i + 1];
      step = 2;
      if (inner != '\\' && inner != '"') inner = 'x';  // "\n" and the like: a plain byte inside
    }
    if (inner_escape) {
      inner_escape = false;
    } else if (inner == '\\') {
      inner_escape = true;
    } else if (inner == '"') {
      return i;  // the inner string's end, or the outer one's (a bare quote): the value ends either way
    }
    i += step;
  }
  return text.size();
}

bool ends_bare_value(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '\\') return at + 1 < text.size() && text[at + 1] == '"';
  return is_space_or_control(c) || c == '&' || c == ',' || c == ';' || c == '"' || c == '}' || c == ']' ||
         c == ')' || c == '<' || c == '>';
}

bool is_kept_value(std::string_view value) {
  return value.empty() || value == "null" || value == "true" || value == "false" || value.starts_with("[hash:") ||
         value.starts_with("[REDACTED");
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

struct Value {
  std::size_t begin = 0;  // what "[REDACTED]" replaces
  std::size_t end = 0;
};

// The value of the field whose key is text[key_begin, key_end), when the key names a secret and
// is followed by its separator and a value to hide.
std::optional<Value> secret_value(std::string_view text, std::size_t key_begin, std::size_t key_end) {
  std::size_t i = key_end;
  bool quoted = false;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    quoted = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == '"') {
    quoted = true;
    i += 2;
  }
  i = skip_blanks(text, i);
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::nullopt;
  const bool colon = text[i] == ':';
  const KeyMatch key = match_key(text.substr(key_begin, key_end - key_begin));
  if (!key.secret || (colon && !quoted && !key.takes_colon_unquoted)) return std::nullopt;
  i = skip_blanks(text, i + 1);
  if (i >= text.size()) return std::nullopt;
  Value value;
  if (text[i] == '"') {
    value = {i + 1, json_string_end(text, i)};
  } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
    value = {i + 2, escaped_json_string_end(text, i)};
  } else if (text[i] == '\'') {
    const std::size_t close = text.find('\'', i + 1);
    value = {i + 1, close == npos ? text.size() : close};
  } else if (text[i] == '{' || text[i] == '[') {
    return std::nullopt;  // its own members are fields of their own
  } else {
    std::size_t end = i;
    while (end < text.size() && !ends_bare_value(text, end)) ++end;
    // "Basic dXM6cHc=", "Bearer …": the scheme word and its credentials.
    bool word = end > i;
    for (std::size_t at = i; at < end; ++at) word = word && is_letter(text[at]);
    if (key.authorization && word && end < text.size() && text[end] == ' ') {
      end = skip_blanks(text, end);
      while (end < text.size() && !ends_bare_value(text, end)) ++end;
    }
    value = {i, end};
  }
  if (is_kept_value(text.substr(value.begin, value.end - value.begin))) return std::nullopt;
  return value;
}

bool contains_folded(std::string_view text, std::string_view needle) {
  if (text.size() < needle.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

}  // namespace

std::string redact_secret_fields(std::string_view text) {
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_key_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t key_end = i;
    while (key_end < text.size() && is_key_char(text[key_end])) ++key_end;
    if (auto value = secret_value(text, i, key_end)) {
      if (!replaced) out.reserve(text.size());
      replaced = true;
      out.append(text, copied, value->begin - copied);
      out.append(kRedacted);
      copied = value->end;
      i = value->end;
    } else {
      i = key_end;
    }
  }
  if (!replaced) return std::string(text);
  out.append(text, copied, npos);
  return out;
}

bool names_secret(std::string_view key) {
  for (char c : key) {
    if (!is_key_char(c)) return false;
  }
  return match_key(key).secret;
}

bool may_hold_secret_field(std::string_view text) {
  if (text.find_first_of(":=") == npos) return false;
  for (const std::string_view needle : {"passw", "secret", "token", "key", "authorization"}) {
    if (contains_folded(text, needle)) return true;
  }
  return false;
}

std::string redact_outgoing_text(std::string_view text) { return redact_secret_fields(redact_urls(text)); }

bool may_need_redaction(std::string_view text) { return holds_url(text) || may_hold_secret_field(text); }

}  // namespace vellumo::core::logging
