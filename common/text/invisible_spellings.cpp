#include "common/text/invisible_spellings.h"

#include <optional>

#include "common/text/ascii.h"
#include "common/text/character_reference.h"
#include "common/text/hex.h"
#include "common/text/secret_names.h"
#include "common/text/utf8.h"

namespace vellumo::common::text {
namespace {

static_assert(kLongestInvisibleSpelling == kCharacterReferenceReach);

// Markup's names of the characters drawn as nothing (all of them format characters the
// predicate accepts: U+00AD, U+200B four times over, U+200C to U+200F, U+2060 to U+2063).
constexpr std::string_view kReferenceNames[] = {
    "shy",
    "ZeroWidthSpace", "NegativeVeryThinSpace", "NegativeThinSpace", "NegativeMediumSpace", "NegativeThickSpace",
    "zwnj", "zwj", "lrm", "rlm",
    "NoBreak", "ApplyFunction", "af", "InvisibleTimes", "it", "InvisibleComma", "ic",
};

std::size_t named_reference_length(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at + 1);
  for (const std::string_view name : kReferenceNames) {
    if (rest.size() < name.size() || !iequals(rest.substr(0, name.size()), name)) continue;
    if (rest.size() > name.size() && rest[name.size()] == ';') return name.size() + 2;
    if (name == "shy") return name.size() + 1;  // a name a browser reads without its ';' too
  }
  return 0;
}

// The value of `digits` hexadecimal digits at `from`, when all of them are.
std::optional<char32_t> hex_value(std::string_view text, std::size_t from, std::size_t digits) {
  if (from + digits > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = from; i < from + digits; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return value;
}

// A run of bytes each written as `mark` and two hexadecimal digits ("%C2%AD", "\xC2\xAD"), at
// `at`: the length of the one UTF-8 sequence of an invisible character they spell, or of the
// first alone when it is such a character by its own code ("%AD", "\xad"); 0 otherwise.
std::size_t escaped_bytes_length(std::string_view text, std::size_t at, std::string_view mark) {
  const std::size_t step = mark.size() + 2;
  std::string bytes;
  for (std::size_t k = 0; k < 4 && text.substr(at + k * step, mark.size()) == mark; ++k) {
    const auto byte = hex_value(text, at + k * step + mark.size(), 2);
    if (!byte) break;
    bytes += static_cast<char>(*byte);
  }
  if (bytes.empty()) return 0;
  for (std::size_t n = 2; n <= bytes.size(); ++n) {
    if (invisible_format_character_length(bytes.substr(0, n), 0) == n) return n * step;
  }
  return is_invisible_format_character(static_cast<unsigned char>(bytes[0])) ? step : 0;
}

std::size_t backslash_escape_length(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return 0;
  const char kind = text[at + 1];
  if (kind == 'x') return escaped_bytes_length(text, at, "\\x");
  if (kind == 'U') {
    const auto value = hex_value(text, at + 2, 8);
    return value && is_invisible_format_character(*value) ? 10 : 0;
  }
  if (kind != 'u') return 0;
  if (at + 2 < text.size() && text[at + 2] == '{') {
    // "\u{ad}": one to eight digits, then the closing brace.
    std::size_t end = at + 3;
    while (end < text.size() && end - (at + 3) < 8 && hex_digit_value(text[end]) >= 0) ++end;
    if (end == at + 3 || end >= text.size() || text[end] != '}') return 0;
    const auto value = hex_value(text, at + 3, end - (at + 3));
    return value && is_invisible_format_character(*value) ? end + 1 - at : 0;
  }
  const auto unit = hex_value(text, at + 2, 4);
  if (!unit) return 0;
  if (*unit >= 0xD800 && *unit <= 0xDBFF) {
    // A character past the first plane (a tag character), as JSON writes it: a surrogate pair.
    if (text.substr(at + 6, 2) != "\\u") return 0;
    const auto low = hex_value(text, at + 8, 4);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return 0;
    return is_invisible_format_character(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)) ? 12 : 0;
  }
  return is_invisible_format_character(*unit) ? 6 : 0;
}

constexpr std::size_t kBlanks = 8;

bool is_blank_at(std::string_view text, std::size_t at) { return text[at] == ' ' || text[at] == '\t'; }

// Whether the name ends at `at`, right before its separator (after a closing quote, also one
// escaped as a JSON string holding JSON writes it, "{\"password\": ", and blanks); or where a
// quoted name ends, before the next item or the end of its line (a record's name member's value:
// "\"name\": \"X-Api-Key\",").
bool separator_follows_at(std::string_view text, std::size_t at) {
  bool quoted = false;
  if (at + 1 < text.size() && text[at] == '\\' && (text[at + 1] == '"' || text[at + 1] == '\'')) {
    at += 2;
    quoted = true;
  } else if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    ++at;
    quoted = true;
  }
  for (std::size_t blanks = 0; at < text.size() && blanks < kBlanks && is_blank_at(text, at); ++blanks) ++at;
  if (at >= text.size()) return quoted;
  const char c = text[at];
  if (c == ':' || c == '=') return true;
  return quoted && (c == ',' || c == '}' || c == ']' || c == '\n' || c == '\r');
}

// Whether the name goes on at `at` after a run inside it, or ends there before its separator.
bool name_goes_on_at(std::string_view text, std::size_t at) {
  if (at < text.size() && is_key_name_char(text[at])) return true;
  return separator_follows_at(text, at);
}

// Whether blanks right before `at` follow a name ("password &shy;: "): a run there that the
// separator follows is the name's end as a page shows it.
bool blanks_after_name_before(std::string_view text, std::size_t at) {
  std::size_t from = at;
  while (from > 0 && at - from < kBlanks && is_blank_at(text, from - 1)) --from;
  return from < at && from > 0 && is_key_name_char(text[from - 1]);
}

}  // namespace

std::size_t invisible_spelling_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  switch (text[at]) {
    case '&': {
      if (const std::size_t named = named_reference_length(text, at); named != 0) return named;
      const auto reference = numeric_character_reference(text.substr(at));
      return reference && is_invisible_format_character(static_cast<char32_t>(reference->value)) ? reference->length : 0;
    }
    case '%': return escaped_bytes_length(text, at, "%");
    case '\\': return backslash_escape_length(text, at);
    default: return invisible_format_character_length(text, at);
  }
}

namespace {

// Whether an escape ends right before `end`: a spelling of such a character, or any byte or
// character written escaped ("%C2" before "%AD", "&#65" before "&shy;"), whose last byte (a digit,
// a letter) is then no name's.
bool escape_ends_at(std::string_view text, std::size_t end) {
  for (std::size_t from = end; from > 0 && end - from < kLongestInvisibleSpelling; --from) {
    const std::size_t at = from - 1;
    const std::size_t length = end - at;
    const char c = text[at];
    if (c != '&' && c != '%' && c != '\\') continue;
    if (invisible_spelling_length(text, at) == length) return true;
    if (c == '&') {
      const auto reference = numeric_character_reference(text.substr(at));
      if (reference && reference->length == length) return true;
    } else if (c == '%') {
      if (length == 3 && hex_value(text, at + 1, 2)) return true;
    } else if (length > 2) {
      const char kind = text[at + 1];
      const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
      if (digits != 0 && length == digits + 2 && hex_value(text, at + 2, digits)) return true;
    }
  }
  return false;
}

}  // namespace

std::size_t invisible_run_inside_name(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return 0;
  const bool after_name = is_key_name_char(text[at - 1]);
  if (!after_name && !blanks_after_name_before(text, at)) return 0;
  if (invisible_spelling_length(text, at) == 0 || escape_ends_at(text, at)) return 0;
  std::size_t end = at;
  for (std::size_t count = 0; count < kLongestInvisibleRun; ++count) {
    const std::size_t n = invisible_spelling_length(text, end);
    if (n == 0) break;
    end += n;
  }
  if (end == at) return 0;
  // After blanks, only right before the separator: a run there before a word joins no words.
  return (after_name ? name_goes_on_at(text, end) : separator_follows_at(text, end)) ? end - at : 0;
}

namespace {

// Whether a spelling other than the raw character may start with the byte.
bool may_start_spelling(char c) { return c == '&' || c == '%' || c == '\\'; }

}  // namespace

bool holds_invisible_character_of_name(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (invisible_format_character_length(text, at) != 0) return true;
    if (may_start_spelling(text[at]) && invisible_run_inside_name(text, at) != 0) return true;
  }
  return false;
}

std::string without_invisible_characters_of_names(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t raw = invisible_format_character_length(text, at);
    const std::size_t run = raw != 0 || may_start_spelling(text[at]) ? invisible_run_inside_name(text, at) : 0;
    if (run != 0 || raw != 0) {
      at += run != 0 ? run : raw;
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace vellumo::common::text
