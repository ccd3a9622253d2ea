#include "src/core/logging/field_redaction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "common/text/character_reference.h"
#include "common/text/hex.h"
#include "common/text/invisible_spellings.h"
#include "common/text/secret_names.h"
#include "common/text/utf8.h"
#include "src/core/logging/json_string_lines.h"
#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view kRedacted = "[REDACTED]";

// How far back a quoted key's opening quote is looked for.
constexpr std::size_t kLongestQuotedKey = common::text::kLongestQuotedKeyName;
constexpr std::size_t kLongestRecordName = common::text::kLongestRecordName;
// How deep the arrays and objects under a secret-named key are followed; deeper, the rest of the
// text is masked.
constexpr std::size_t kMaxValueDepth = 128;
// How many walks of a structure under a secret key one chain holds (each begun inside a string
// of the one before it: `kMaxStructureWalks`), and how many bytes the walks after each chain's
// first may read, all chains of a text together, for each byte of the text (a structure nested
// in the strings of the one around it holds them all: each walk reads nearly the whole text).
constexpr std::size_t kMaxWalkChain = kMaxStructureWalks;
constexpr std::size_t kWalkChainBytesPerByte = kMaxStructureWalks;
// A credential after "Bearer" or "Basic" is at least this long.
constexpr std::size_t kShortestCredential = 6;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '.'; }
bool is_separator(char c) { return c == '_' || c == '-' || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space_or_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}
// The characters of an HTTP credential (token68), its padding aside.
bool is_credential_char(char c) {
  return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool equals_folded(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// The most white space read between the members of a record written over lines.
constexpr std::size_t kLongestMemberGap = 1024;
// Past the white space at `i`, line breaks included (JSON's between the members of a record or
// the items of an array written over lines, pretty-printed), at most `kLongestMemberGap` bytes.
std::size_t skip_white_space(std::string_view text, std::size_t i) {
  const std::size_t end = std::min(text.size(), i + kLongestMemberGap);
  while (i < end && (is_blank(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}
// Where the blanks before `i` on its line begin.
std::size_t skip_blanks_before(std::string_view text, std::size_t i) {
  while (i > 0 && is_blank(text[i - 1])) --i;
  return i;
}
// The same backwards: where the white space before `i` begins.
std::size_t white_space_before(std::string_view text, std::size_t i) {
  const std::size_t begin = i > kLongestMemberGap ? i - kLongestMemberGap : 0;
  while (i > begin && (is_blank(text[i - 1]) || text[i - 1] == '\n' || text[i - 1] == '\r')) --i;
  return i;
}

struct KeyMatch {
  bool secret = false;
  bool takes_colon_unquoted = false;  // every name but the token names, and every header's name
  bool authorization = false;         // the value is a scheme word and its credentials
  bool line_value = false;            // written as a header line, the value runs to the line's end
  bool runs_over_words = false;       // a password's bare value at a line's start: blanks inside it
};

std::string normalised_tail(std::string_view key) { return common::text::normalised_name_tail(key); }

// Whether a key names a password ("password", "DB_PASSWD", "passphrase", "pass").
bool names_password(std::string_view key) { return common::text::names_password_key(key); }

// `header`: the key is written as a header's name.
KeyMatch match_key(std::string_view key, bool header) {
  const common::text::SecretName name = common::text::match_secret_name(key, header);
  KeyMatch match;
  match.secret = name.secret;
  match.takes_colon_unquoted = name.takes_colon;
  match.authorization = name.scheme_value;
  match.line_value = name.line_value;
  return match;
}

// Whether a quote preceded by `run` backslashes closes a string opened at escape level `level`
// (0: a JSON string; 1: a JSON string written inside another one, `\"…\"`; 2: doubly escaped,
// `\\\"…\\\"`): the number of levels it ends, or nothing when it is a quote inside the string.
// Each level reads a pair of backslashes as one and a backslash before the quote as its escape.
std::optional<std::size_t> closing_levels(std::size_t run, std::size_t level) {
  for (std::size_t at = 0; at <= level; ++at) {
    if (run % 2 == 0) return at;
    run = (run - 1) / 2;
  }
  return std::nullopt;
}

// The escape level of a string opened by a quote after `run` backslashes (1 for `\"`, 2 for
// `\\\"`, 3 for seven backslashes).
std::size_t opening_level(std::size_t run) {
  std::size_t level = 0;
  while (run > 0 && run % 2 == 1) {
    ++level;
    run = (run - 1) / 2;
  }
  return level;
}

struct Quoted {
  std::size_t content_begin = 0;
  std::size_t content_end = 0;  // where the closing quote (with its backslashes) begins
  std::size_t after = 0;        // the first byte after it
};

// A string whose opening quote (after `run` backslashes) is at `quote`; its end is the text's
// when it is cut.
Quoted quoted_string(std::string_view text, std::size_t quote, std::size_t run) {
  const std::size_t level = opening_level(run);
  Quoted string{quote + 1, text.size(), text.size()};
  std::size_t backslashes = 0;
  for (std::size_t i = quote + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      if (const auto levels = closing_levels(backslashes, level)) {
        // The closing quote of level L is written with 2^L - 1 backslashes.
        const std::size_t written = (std::size_t{1} << *levels) - 1;
        string.content_end = i - written;
        string.after = i + 1;
        return string;
      }
    }
    backslashes = 0;
  }
  return string;
}

// A single-quoted string writes its quote doubled inside it ("'it''s'", as YAML and SQL do).
Quoted single_quoted_string(std::string_view text, std::size_t quote) {
  std::size_t close = text.find('\'', quote + 1);
  while (close != npos && close + 1 < text.size() && text[close + 1] == '\'') close = text.find('\'', close + 2);
  if (close == npos) return Quoted{quote + 1, text.size(), text.size()};
  return Quoted{quote + 1, close, close + 1};
}

// A string opening at `at` ("…", '…', or a quote after backslashes): its extent.
std::optional<Quoted> string_at(std::string_view text, std::size_t at) {
  if (text[at] == '"') return quoted_string(text, at, 0);
  if (text[at] == '\'') return single_quoted_string(text, at);
  if (text[at] != '\\') return std::nullopt;
  std::size_t quote = at;
  while (quote < text.size() && text[quote] == '\\') ++quote;
  if (quote == text.size() || text[quote] != '"') return std::nullopt;
  return quoted_string(text, quote, quote - at);
}

// Whether a key (at most `kLongestQuotedKey` key characters) followed by "=" or ":" begins at `at`.
bool key_begins_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && end - at < kLongestQuotedKey && is_key_char(text[end])) ++end;
  if (end == at) return false;
  end = skip_blanks(text, end);
  return end < text.size() && (text[end] == '=' || text[end] == ':');
}

// Whether the "&" at `at` begins the next field of a form body or a query (a name, at most
// `kLongestQuotedKey` of its characters, also written after markup's "&amp;", and "=" follow it),
// or markup's entity for a mark that ends a value ("&quot;", "&lt;", "&#34;").
bool begins_next_form_field(std::string_view text, std::size_t at) {
  constexpr std::string_view kEndingEntities[] = {"&quot;", "&lt;", "&gt;", "&#34;", "&#60;", "&#62;",
                                                  "&#x22;", "&#x3c;", "&#x3e;"};
  const std::string_view entity = text.substr(at, 6);
  for (const auto ending : kEndingEntities) {
    if (entity.size() >= ending.size() && equals_folded(entity.substr(0, ending.size()), ending)) return true;
  }
  std::size_t name = at + 1;
  if (text.substr(name, 4).size() == 4 && equals_folded(text.substr(name, 4), "amp;")) name += 4;
  std::size_t end = name;
  while (end < text.size() && end - name < kLongestQuotedKey &&
         (is_letter(text[end]) || is_digit(text[end]) || text[end] == '_' || text[end] == '.' || text[end] == '%' ||
          text[end] == '-')) {
    ++end;
  }
  return end > name && end < text.size() && text[end] == '=';
}

// Whether the backslash at `at` begins JSON's escape of a line feed or a carriage return ("\n",
// "\r"; the backslashes before it, when any, are pairs, each one a backslash of the text: "\\n"
// is a backslash and the letter). A value written bare inside a JSON string ends there, as it
// ends at the line break the escape stands for. (A tab's "\t" is a blank of a line, which a
// password's words run over: it stays in a value.)
bool is_json_break(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || (text[at + 1] != 'n' && text[at + 1] != 'r')) return false;
  std::size_t run = at + 1;
  while (run > 0 && text[run - 1] == '\\') --run;
  return (at + 1 - run) % 2 == 1;
}

// Where a bare value ends: white space, a control (also written as JSON's escape, "\n"), a double
// quote (also JSON's escaped one), an angle bracket, or an "&" that begins the next field
// ("token=x&next=/home"; one that does not is a character of the value: "token=ab&cd"). A ",",
// ";", "}", "]" or ")" ends it only where the value plainly stops there: at the text's end, before
// a blank, a control, another such mark or a quote, and for "," and ";" before the next field's
// key ("host=db;password=x;user=app"); anywhere else it is a character of the value
// ("password=ab,cd;ef", "{password=ab}cd}").
bool ends_bare_value(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '\\') return at + 1 < text.size() && (text[at + 1] == '"' || is_json_break(text, at));
  if (c == '&') return begins_next_form_field(text, at);
  if (is_space_or_control(c) || c == '"' || c == '<' || c == '>') return true;
  if (c != ',' && c != ';' && c != '}' && c != ']' && c != ')') return false;
  if (at + 1 >= text.size()) return true;
  const char next = text[at + 1];
  if (is_space_or_control(next) || next == ',' || next == ';' || next == '}' || next == ']' || next == ')' ||
      next == '&' || next == '"' || next == '\'' || next == '<' || next == '>' || next == '\\') {
    return true;
  }
  return (c == ',' || c == ';') && key_begins_at(text, at + 1);
}

// Where a header line's value inside a quoted string ends: a line break (also JSON's "\r" and
// "\n"), another control, a double quote (a JSON string's end) or an angle bracket (a page's markup). JSON's "\\" ends it
// where another escape follows ("\\n", "\\\"": doubly escaped JSON's line break or string end);
// before any other byte it is a backslash of the value (a password may hold one), and the scan
// steps over both bytes (`escaped_backslash_at`), so that the byte after them is read for itself.
bool escaped_backslash_at(std::string_view text, std::size_t at) {
  if (text[at] != '\\' || at + 2 >= text.size() || text[at + 1] != '\\') return false;
  const char after = text[at + 2];
  return after != 'n' && after != 'r' && after != 't' && after != '"' && after != '\\';
}
bool ends_line_value(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '\\') {
    if (at + 1 >= text.size()) return false;
    const char next = text[at + 1];
    return next == 'n' || next == 'r' || next == 't' || next == '"' || (next == '\\' && !escaped_backslash_at(text, at));
  }
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f || c == '"' || c == '<' || c == '>';
}

// A byte that ends a raw header value after a backslash (which takes any other along).
bool ends_raw_line_value(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// A label the redaction wrote ("[REDACTED]", "[REDACTED:jwt]", "[hash:0123456789ab]"), whole or
// without its "]" (a bare value ends before it), and nothing after it.
bool is_label(std::string_view value) {
  if (!value.starts_with("[hash:") && !value.starts_with("[REDACTED")) return false;
  const std::size_t end = value.ends_with(']') ? value.size() - 1 : value.size();
  for (std::size_t at = 1; at < end; ++at) {
    const char c = value[at];
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_kept_value(std::string_view value) {
  return value.empty() || value == "null" || value == "true" || value == "false" || is_label(value);
}

// A language's literal for no value or a truth value, written unquoted (`password = None`,
// `auth=("alice", nil)`): no secret.
bool is_unquoted_literal(std::string_view value) {
  constexpr std::string_view kLiterals[] = {"null", "NULL", "None", "nil", "Nil", "undefined",
                                            "true", "false", "True", "False", "TRUE", "FALSE"};
  return std::find(std::begin(kLiterals), std::end(kLiterals), value) != std::end(kLiterals);
}

// How far an index expression written as a value (`os.environ["PW"]`) is read for its "]".
constexpr std::size_t kLongestIndexExpression = 256;

// Where the index expression whose name ends at `name_end` ends (after its last "]": `ENV['PW']`,
// `cfg["db"]["pw"]`), or npos when no "[" follows the name or none closes on its line within
// `kLongestIndexExpression` bytes.
std::size_t index_expression_end(std::string_view text, std::size_t name_end) {
  const std::string_view window = text.substr(0, std::min(text.size(), name_end + kLongestIndexExpression));
  std::size_t at = name_end;
  std::size_t end = npos;
  while (at < window.size() && window[at] == '[') {
    std::size_t depth = 0;
    std::size_t close = npos;
    for (std::size_t c = at + 1; c < window.size() && close == npos;) {
      const char ch = window[c];
      if (ch == '\n' || ch == '\r') return end;
      if (ch == '"' || ch == '\'') {
        const auto string = string_at(window, c);
        if (!string || string->after > window.size()) return end;
        c = std::max(string->after, c + 1);
        continue;
      }
      if (ch == '[') ++depth;
      if (ch == ']' && depth-- == 0) close = c;
      ++c;
    }
    if (close == npos) return end;
    end = close + 1;
    at = end;
  }
  return end;
}

// An authorization's value whose credential the redaction masked already, its scheme word kept
// ("Bearer [REDACTED:bearer]").
bool is_scheme_and_label(std::string_view value) {
  std::size_t word = 0;
  while (word < value.size() && (is_letter(value[word]) || is_digit(value[word]) || value[word] == '-')) ++word;
  if (word == 0 || word >= value.size() || !is_blank(value[word])) return false;
  std::size_t label = word;
  while (label < value.size() && is_blank(value[label])) ++label;
  return label < value.size() && is_label(value.substr(label));
}

// Whether the text before `at` on its line holds nothing but blanks (a line begins at the text's
// start, after a line break, or after JSON's "\n" or "\r").
bool at_line_start(std::string_view text, std::size_t at) {
  const std::size_t word = at;
  while (at > 0 && is_blank(text[at - 1])) --at;
  // A YAML list item ("  - token: …") is a line of its own.
  if (at < word && at > 0 && text[at - 1] == '-') {
    --at;
    while (at > 0 && is_blank(text[at - 1])) --at;
  }
  if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return true;
  return at >= 2 && text[at - 2] == '\\' && (text[at - 1] == 'n' || text[at - 1] == 'r');
}

// A record's start: the tokens a writer puts on a line before the record's own text, read as a
// run from the line's start. A token is one of
//   - a tag in brackets ("[mcp-stderr:db]", "[2027-01-02 07:00:00.123]", "[app]", "[info]"), as a
//     reader of a child's output and a logger's default pattern write them;
//   - a time: a date ("2027-01-02", "2027/01/02") with or without a time after "T" or a blank, or
//     a time alone ("07:00:00", "07:00:00.123", "07:00:00,123"), its fraction and zone ("Z",
//     "+02:00", "-0500") optional;
//   - a level word in any case ("INFO", "warning", "Err"), with a colon after it ("INFO:"), or set
//     as a field ("level=info", "lvl=WARN", "severity=\"error\"");
//   - curl's verbose markers of a line sent, received or told ("> ", "< ", "* ");
//   - a header option of a command line with its opening quote ("-H '", "--header \"",
//     "--header='"), which the name follows at once.
// Each is bounded in length (`kLongestRecordToken`) and there are at most `kMostRecordTokens`
// of them; a time, a level word or a marker ends at a blank. Anything else before a name (a word
// of a sentence) makes it a name written within a sentence: no record's start.
constexpr int kMostRecordTokens = 6;
constexpr std::size_t kLongestRecordToken = kLongestQuotedKey + 2;
constexpr std::size_t kLongestRecordPrefix = kMostRecordTokens * (kLongestRecordToken + 8);

// The level words a logger writes, in lower case: the common ones and their short forms, syslog's
// ("notice", "crit", "emerg"), Java's ("fine", "finer", "finest", "config"), npm's ("http",
// "silly"), .NET's console ("trce", "dbug", "fail"), Serilog's ("vrb", "ftl"), zap's ("dpanic"),
// and "success" as some loggers add.
constexpr std::string_view kLevelWords[] = {
    "trace",  "trce",   "debug",    "dbug",  "dbg",     "verbose", "vrb",   "silly",  "fine",  "finer",
    "finest", "config", "http",     "info",  "inf",     "information", "notice", "success", "warn", "warning",
    "wrn",    "error",  "err",      "eror",  "fail",    "fatal",   "ftl",   "critical", "crit", "severe",
    "alert",  "emerg",  "emergency", "panic", "dpanic"};

std::size_t digits_end(std::string_view text, std::size_t at, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (at + i >= text.size() || !is_digit(text[at + i])) return npos;
  }
  return at + count;
}

// Where the time of day at `at` ends ("07:00:00", a fraction, a zone), or npos.
std::size_t time_of_day_end(std::string_view text, std::size_t at) {
  std::size_t i = digits_end(text, at, 2);
  for (int part = 0; part < 2 && i != npos; ++part) {
    i = i < text.size() && text[i] == ':' ? digits_end(text, i + 1, 2) : npos;
  }
  if (i == npos) return npos;
  if (i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && is_digit(text[i + 1])) {
    const std::size_t fraction = i + 1;
    for (++i; i < text.size() && is_digit(text[i]) && i - fraction < 9; ++i) {
    }
  }
  if (i < text.size() && text[i] == 'Z') return i + 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const std::size_t zone = digits_end(text, i + 1, 2);
    if (zone == npos) return i;
    if (zone < text.size() && text[zone] == ':') {
      const std::size_t minutes = digits_end(text, zone + 1, 2);
      return minutes == npos ? i : minutes;
    }
    const std::size_t minutes = digits_end(text, zone, 2);
    return minutes == npos ? zone : minutes;
  }
  return i;
}

// Where the time at `at` ends (a date, a date and a time, a time alone), or npos.
std::size_t timestamp_end(std::string_view text, std::size_t at) {
  if (const std::size_t year = digits_end(text, at, 4); year != npos && year < text.size() &&
                                                  (text[year] == '-' || text[year] == '/')) {
    const char separator = text[year];
    const std::size_t month = digits_end(text, year + 1, 2);
    if (month == npos || month >= text.size() || text[month] != separator) return npos;
    const std::size_t day = digits_end(text, month + 1, 2);
    if (day == npos) return npos;
    if (day + 1 < text.size() && (text[day] == 'T' || text[day] == ' ')) {
      if (const std::size_t time = time_of_day_end(text, day + 1); time != npos) return time;
    }
    return day;
  }
  return time_of_day_end(text, at);
}

// Where the level word at `at` ends (a colon after it its own), or npos.
std::size_t level_word_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && i - at <= 12 && is_letter(text[i])) ++i;
  const std::string_view word = text.substr(at, i - at);
  if (word.empty() || std::none_of(std::begin(kLevelWords), std::end(kLevelWords),
                                   [word](std::string_view level) { return equals_folded(word, level); })) {
    return npos;
  }
  return i < text.size() && text[i] == ':' ? i + 1 : i;
}

// Where the level set as a field at `at` ends ("level=info", "severity=\"error\""), or npos.
std::size_t level_field_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && i - at <= 8 && is_letter(text[i])) ++i;
  const std::string_view key = text.substr(at, i - at);
  if (!equals_folded(key, "level") && !equals_folded(key, "lvl") && !equals_folded(key, "severity")) return npos;
  if (i >= text.size() || text[i] != '=') return npos;
  ++i;
  const char quote = i < text.size() && (text[i] == '"' || text[i] == '\'') ? text[i] : 0;
  if (quote != 0) ++i;
  const std::size_t end = level_word_end(text, i);
  if (end == npos || (end > i && text[end - 1] == ':')) return npos;
  if (quote == 0) return end;
  return end < text.size() && text[end] == quote ? end + 1 : npos;
}

// Where the header option with its opening quote at `at` ends (just after the quote), or npos.
std::size_t header_option_end(std::string_view text, std::size_t at) {
  std::size_t i = npos;
  if (text.substr(at).starts_with("-H")) i = at + 2;
  if (text.substr(at).starts_with("--header")) i = at + 8;
  if (i == npos || i >= text.size()) return npos;
  if (text[i] == '=' && i - at == 8) {
    ++i;
  } else {
    const std::size_t option = i;
    while (i < text.size() && i - option < 8 && is_blank(text[i])) ++i;
    if (i == option) return npos;
  }
  return i < text.size() && (text[i] == '\'' || text[i] == '"') ? i + 1 : npos;
}

// Where the record-start token at `at` ends, or npos; `glued`: nothing needs to stand between it
// and what follows (a tag, a header option's quote).
std::size_t record_token_end(std::string_view text, std::size_t at, bool& glued) {
  const std::string_view window = text.substr(0, std::min(text.size(), at + kLongestRecordToken));
  glued = true;
  if (window[at] == '[') {
    for (std::size_t i = at + 1; i < window.size(); ++i) {
      if (window[i] == ']') return i + 1;
      if (window[i] == '[' || window[i] == '\n' || window[i] == '\r') return npos;
    }
    return npos;
  }
  if (window[at] == '-') return header_option_end(window, at);
  glued = false;
  if ((window[at] == '>' || window[at] == '<' || window[at] == '*') && at + 1 < window.size() && is_blank(window[at + 1])) {
    return at + 1;
  }
  if (is_digit(window[at])) return timestamp_end(window, at);
  if (!is_letter(window[at])) return npos;
  if (const std::size_t field = level_field_end(window, at); field != npos) return field;
  return level_word_end(window, at);
}

// Whether the text before `at` on its line is blanks, or a run of record-start tokens and blanks
// (above): a name at `at` begins its record's own text.
bool at_record_start(std::string_view text, std::size_t at) {
  if (at_line_start(text, at)) return true;
  // The line's start, looked for no further back than the longest run of tokens.
  std::size_t begin = at;
  while (begin > 0 && text[begin - 1] != '\n' && text[begin - 1] != '\r' &&
         !(begin >= 2 && text[begin - 2] == '\\' && (text[begin - 1] == 'n' || text[begin - 1] == 'r'))) {
    if (at - begin >= kLongestRecordPrefix) return false;
    --begin;
  }
  std::size_t i = begin;
  for (int tokens = 0; tokens < kMostRecordTokens; ++tokens) {
    while (i < at && is_blank(text[i])) ++i;
    if (i >= at) return i == at && tokens > 0;
    bool glued = false;
    const std::size_t end = record_token_end(text.substr(0, at), i, glued);
    if (end == npos || end > at) return false;
    if (end < at && !glued && !is_blank(text[end])) return false;
    // The name follows a header option's quote at once.
    if (text[i] == '-' && end != at) return false;
    i = end;
  }
  while (i < at && is_blank(text[i])) ++i;
  return i == at;
}

// A name that ends its line with its separator ("X-Api-Key:", "password=") leaves its value to
// the line below. Before such a name, the tokens a writer puts at a record's start are read by
// their shape rather than from a list of the writers known, since every tool writes its own
// (syslog's "Jan  2 07:00:00 host app[1]: ", Python's "2027-01-02 07:00:00,123 - name - INFO - "
// and "INFO:root:", glog's "I0102 07:00:00.123456 12 main.go:12] ", logfmt's "level=info msg=",
// compose's "app_1  | ", a shell trace's "+ ", a prompt's ">>> " or "$ ", valgrind's "==1234== ",
// Android's "W/Tag: ", "npm ERR! ", "remote: ", a command's "curl -H '"). The words before the
// name (apart at blanks; the last one may be glued to it) are each
//   - a sentence's word: letters alone (an inner "'" or "-" of its own: "don't", "well-known"),
//     perhaps after an opening "(" or quote and before a closing mark of a sentence (",", ".",
//     ";", "?", ")", a quote); a level word ("INFO", "warning") is none;
//   - a quote alone: a header option's opening quote after an option ("-H '"), else a sentence's;
//   - anything else: a record's token (digits and marks, a tag, "key=value", a level word, a
//     short identifier before ":", "]", "|", ">", "!", a date, an option "-H").
// The name begins its record's own text when the word right before it is a record's token and
// no two sentence's words stand side by side before it: a host's or a logger's name between
// tokens ("host", "name", "npm", "curl") is one word, a sentence ("please enter your",
// "INFO the", "the proxy dropped") puts two together or ends on one. A logger's name set between
// two marks of a field ("- my app -", "| request log |", as Python's logging writes one) may be
// of up to `kMostNameWords` words; and a line holding one word alone before the name ("requests
// X-Api-Key:") holds a logger's name, as a bare logger writes it. The look reaches back at
// most `kLongestShapedPrefix` bytes; a longer line is judged by its words within that reach (the
// word the reach halves aside), so that a line of any number of tokens is read in bounded time.
constexpr std::size_t kLongestShapedPrefix = 512;

constexpr std::size_t kMostNameWords = 4;
constexpr std::size_t kShortestLoggerName = 3;

enum class PrefixWord { kSentence, kQuote, kToken };

PrefixWord prefix_word_kind(std::string_view word) {
  if (word.size() == 1 && (word[0] == '\'' || word[0] == '"')) return PrefixWord::kQuote;
  std::size_t begin = 0;
  std::size_t end = word.size();
  if (begin < end && (word[begin] == '(' || word[begin] == '"' || word[begin] == '\'')) ++begin;
  while (end > begin && std::string_view(",.;?)\"'").find(word[end - 1]) != std::string_view::npos) --end;
  if (begin == end || !is_letter(word[begin]) || !is_letter(word[end - 1])) return PrefixWord::kToken;
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_letter(word[i]) && word[i] != '\'' && word[i] != '-') return PrefixWord::kToken;
  }
  const std::string_view letters = word.substr(begin, end - begin);
  if (std::any_of(std::begin(kLevelWords), std::end(kLevelWords),
                  [letters](std::string_view level) { return equals_folded(letters, level); })) {
    return PrefixWord::kToken;
  }
  return PrefixWord::kSentence;
}

// The first words of a prompt for a secret ("Enter passphrase:", "Please enter your password:",
// "Confirm new password:", "New password:", "Current password:" as passwd asks), in lower case.
constexpr std::string_view kPromptWords[] = {"enter", "re-enter", "reenter", "retype", "type",    "confirm", "repeat",
                                             "verify", "input",  "provide", "choose", "please", "new",     "current",
                                             "old",    "your",   "set"};
constexpr std::size_t kMostPromptWords = 6;

// Whether the key at `at` ends a prompt: the words before it on its line, or in its string (a
// JSON record's message, "{\"msg\":\"Enter passphrase: …"), a record's tokens first perhaps, are a
// sentence's, at most `kMostPromptWords`, the first of them a prompt's.
bool closes_prompt(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && at - begin < kLongestShapedPrefix && text[begin - 1] != '\n' && text[begin - 1] != '\r' &&
         text[begin - 1] != '"' &&
         !(begin >= 2 && text[begin - 2] == '\\' && (text[begin - 1] == 'n' || text[begin - 1] == 'r'))) {
    --begin;
  }
  if (begin > 0 && at - begin >= kLongestShapedPrefix) return false;
  std::size_t words = 0;
  for (std::size_t i = skip_blanks(text, begin); i < at; i = skip_blanks(text, i)) {
    std::size_t end = i;
    while (end < at && !is_blank(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    const bool sentence = prefix_word_kind(word) == PrefixWord::kSentence;
    if (words == 0 && !sentence) {
      i = end;
      continue;  // a record's token before the prompt
    }
    if (!sentence || ++words > kMostPromptWords) return false;
    if (words == 1 && std::none_of(std::begin(kPromptWords), std::end(kPromptWords),
                                   [word](std::string_view prompt) { return equals_folded(word, prompt); })) {
      return false;
    }
    i = end;
  }
  return words > 0;
}

// Whether the words before `at` on its line read as a record's start by their shape (above).
bool behind_shaped_record_prefix(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  bool reached_line_start = false;
  while (begin > 0 && at - begin < kLongestShapedPrefix) {
    const char c = text[begin - 1];
    if (c == '\n' || c == '\r' || (begin >= 2 && text[begin - 2] == '\\' && (c == 'n' || c == 'r'))) {
      reached_line_start = true;
      break;
    }
    --begin;
  }
  if (begin == 0) reached_line_start = true;
  std::size_t i = begin;
  // A word the reach cut is no word of the line's own.
  if (!reached_line_start) {
    while (i < at && !is_blank(text[i])) ++i;
  }
  PrefixWord previous = PrefixWord::kToken;
  std::size_t words = 0;
  bool previous_option = false;
  bool previous_mark = false;  // the word before was a field's mark alone ("-", "|")
  bool run_after_mark = false;  // the run of sentence's words now read began after such a mark
  std::size_t run = 0;          // the sentence's words in that run
  while (true) {
    i = skip_blanks(text, i);
    if (i >= at) break;
    std::size_t end = i;
    while (end < at && !is_blank(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    PrefixWord kind = prefix_word_kind(word);
    if (kind == PrefixWord::kQuote) kind = previous_option ? PrefixWord::kToken : PrefixWord::kSentence;
    const bool mark = word == "-" || word == "|";
    if (kind == PrefixWord::kSentence) {
      if (previous != PrefixWord::kSentence) {
        run_after_mark = previous_mark;
        run = 0;
      }
      ++run;
      // Two side by side: a sentence's, unless a field's marks set them apart as a name.
      if (run > 1 && (!run_after_mark || run > kMostNameWords)) return false;
    } else if (previous == PrefixWord::kSentence && run > 1 && !mark) {
      return false;  // a name of words no mark closes
    }
    previous_option = text[i] == '-' && end > i + 1 && is_letter(text[i + 1]);
    previous_mark = mark;
    previous = kind;
    ++words;
    i = end;
  }
  if (words == 0) return false;
  if (previous == PrefixWord::kToken) return true;
  // A bare logger's name alone before the name, at the line's start (of `kShortestLoggerName`
  // letters or more: one letter is a writer's mark, "h ", which it puts before each line).
  const std::size_t first = skip_blanks(text, begin);
  return words == 1 && reached_line_start && previous == PrefixWord::kSentence && at - first > kShortestLoggerName;
}

// Whether only blanks stand between `at` and its line's end (a line break raw, or escaped as
// inside a JSON string): a separator there leaves its value to the line below.
bool ends_line_at(std::string_view text, std::size_t at) {
  at = skip_blanks(text, at);
  if (at >= text.size()) return false;
  if (text[at] == '\n' || text[at] == '\r') return true;
  return text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r');
}

// Whether a name at `at` whose separator ends just before `after_separator` begins its record's
// own text: after the known record-start tokens, or, when its value stands on the line below,
// after words of a record's start by their shape.
bool at_record_start_of_name(std::string_view text, std::size_t at, std::size_t after_separator) {
  if (at_record_start(text, at)) return true;
  return ends_line_at(text, after_separator) && behind_shaped_record_prefix(text, at);
}

struct Span {
  std::size_t begin = 0;  // what "[REDACTED]" replaces
  std::size_t end = 0;
};

// Every string inside the array or object opening at `open` (keys aside) goes into `spans`. The nesting is counted, not
// followed by recursion; past `kMaxValueDepth` the rest of the text is masked. Answers where the
// value ends (the text's end when it is cut).
// Every string it reads (keys included) goes into `read`, when given.
std::size_t mask_structure(std::string_view text, std::size_t open, std::vector<Span>& spans,
                           std::vector<Span>* read = nullptr) {
  std::size_t depth = 0;
  std::size_t i = open;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > kMaxValueDepth) {
        spans.push_back({i, text.size()});
        return text.size();
      }
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      ++i;
      if (--depth == 0) return i;
      continue;
    }
    if (auto string = string_at(text, i)) {
      const std::size_t next = skip_blanks(text, string->after);
      const bool key = next < text.size() && text[next] == ':';
      const std::string_view content = text.substr(string->content_begin, string->content_end - string->content_begin);
      if (!key && !is_kept_value(content)) spans.push_back({string->content_begin, string->content_end});
      if (read != nullptr) read->push_back({string->content_begin, string->content_end});
      i = std::max(string->after, i + 1);
      continue;
    }
    ++i;
  }
  return text.size();
}

// One walk of an array or object under a secret key: where it began and ended, and the strings
// it read (its keys included), in order.
struct Walk {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<Span> strings;
};

// How far a label the redaction wrote ("[REDACTED:password]") is looked for its "]".
constexpr std::size_t kLongestLabel = 64;

// The plain scalars of a YAML flow collection a walk read ("[k1, k2]", "{user: u, pin: p}"; its
// strings are the walk's): each that is no mapping's key ("user:")
// goes into `spans`, up to the mark that ends it (",", a bracket, a brace, a quote, which opens a
// string the walk read) or its line's end.
void mask_flow_plain_scalars(std::string_view text, const Walk& walk, std::vector<Span>& spans) {
  const std::size_t open = walk.begin;
  const std::size_t end = walk.end;
  if (is_label(text.substr(open, end - open))) return;  // "[REDACTED]": masked already
  // A string followed at once by a word: quotes the text does not pair as a flow's writer would
  // (JSON written into the text, cut or escaped): no flow's plain scalars to read.
  for (const Span& string : walk.strings) {
    std::size_t after = string.end;
    while (after < end && text[after] == '\\') ++after;
    if (after < end && (text[after] == '"' || text[after] == '\'')) ++after;
    if (after < end && !is_space_or_control(text[after]) && text[after] != ',' && text[after] != ']' &&
        text[after] != '}' && text[after] != ':') {
      return;
    }
  }
  const auto ends_scalar = [](char c) {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\n' || c == '\r' || c == '"' || c == '\'';
  };
  for (std::size_t i = open; i < end;) {
    const char c = text[i];
    if (c == '[' && (text.substr(i, 9) == "[REDACTED" || text.substr(i, 6) == "[hash:")) {
      // A label the redaction wrote ("[REDACTED]") is masked already.
      const std::size_t close = text.substr(0, std::min(end, i + kLongestLabel)).find(']', i);
      if (close != npos && is_label(text.substr(i, close + 1 - i))) {
        i = close + 1;
        continue;
      }
    }
    if (c == '"' || c == '\'') {
      const std::optional<Quoted> string = string_at(text, i);
      i = std::max(string->after, i + 1);
      continue;
    }
    if (ends_scalar(c) || is_space_or_control(c)) {
      ++i;
      continue;
    }
    std::size_t stop = i;
    while (stop < end && !ends_scalar(text[stop]) &&
           !(text[stop] == ':' && (stop + 1 >= end || is_space_or_control(text[stop + 1]) || ends_scalar(text[stop + 1])))) {
      ++stop;
    }
    std::size_t trimmed = stop;
    while (trimmed > i && is_blank(text[trimmed - 1])) --trimmed;
    const bool key = stop < end && text[stop] == ':';
    if (!key && !is_kept_value(text.substr(i, trimmed - i))) spans.push_back({i, trimmed});
    i = stop + 1;
  }
}

struct Scan {
  std::vector<Span> spans;          // in any order, possibly overlapping
  std::size_t structure_until = 0;  // the end of the last array or object walked from outside any other
  // The walks that one began (the first) and those each later one began inside a string of the
  // one before it: a structure opening inside a string a walk read is one that walk took for a
  // string's text (quotes the text does not pair as its writer meant), walked again on its own,
  // and so on, each walk reading the quotes apart from the one before. At most
  // `kMaxWalkChain` walks deep and `kWalkChainBytesPerByte` times the text's length (beyond the
  // first walks'); past either bound, everything from the string the structure opens in to the text's
  // end is masked.
  std::vector<Walk> walks;
  std::size_t chain_bytes = 0;
  // The last bare value read: [bare_begin, bare_end), and its last ":" or "=" (npos when none).
  // A bare value that begins inside it ends where it ends (its end depends on the byte there
  // only), so that reading the values inside one again costs nothing more.
  std::size_t bare_begin = 0;
  std::size_t bare_end = 0;
  std::size_t bare_last_separator = npos;
  // The last header line's value read: [line_begin, line_end), and its end before trailing
  // blanks. A header's value that begins inside it ends where it ends, so that reading the
  // headers inside one again costs nothing more.
  std::size_t line_begin = 0;
  std::size_t line_end = 0;
  std::size_t line_trimmed_end = 0;
  // The last single quote looked for: the first one at or after `quote_from` on its line is at
  // `quote_at` (or that is the line's end).
  std::size_t quote_from = npos;
  std::size_t quote_at = 0;
  // Whether the values read stand inside a quoted string (JSON's) or in raw text.
  QuotedStringReader quotes;
  // The YAML anchors of the text ("&name" before a node), in the text's order: read once, when
  // an alias under a secret key first asks for one. An anchor an alias under a secret key names
  // is `wanted`: its value is masked once the scan is over, in the text's order.
  struct Anchor {
    std::string_view name;
    std::size_t at = 0;  // where its "&" stands
    bool wanted = false;
  };
  bool anchors_read = false;
  std::vector<Anchor> anchors;
  std::vector<std::size_t> anchors_by_name;  // indices into `anchors`
  // The scan reads a password's value alone, to learn whether the command it begins with masks
  // any of its words (`reads_as_command_on_line`): a command's name among a password's words
  // inside it is taken for that command unread, so that no value is read again twice over.
  bool value_alone = false;
};

// Forgets the value ends a scan remembers (the last bare value, header line and single quote read),
// for a read of a part of the text: they were found in the text as a whole.
void forget_value_ends(Scan& scan) {
  scan.bare_begin = scan.bare_end = 0;
  scan.bare_last_separator = npos;
  scan.line_begin = scan.line_end = scan.line_trimmed_end = 0;
  scan.quote_from = npos;
  scan.quote_at = 0;
}

bool inside_quoted_string(std::string_view text, std::size_t at, Scan& scan) { return scan.quotes.inside(text, at); }

// Where a header line's value that begins at `i` ends, its trailing blanks aside. Inside a quoted
// string it ends as `ends_line_value` says; written raw, a backslash is no escape: it and the byte
// after it are the value's ("\n", "\"" end nothing there), unless that byte is a line break.
std::size_t line_value_end(std::string_view text, std::size_t i, Scan& scan) {
  if (i < scan.line_begin || i >= scan.line_end) {
    std::size_t end = i;
    if (inside_quoted_string(text, i, scan)) {
      while (end < text.size() && !ends_line_value(text, end)) end += escaped_backslash_at(text, end) ? 2 : 1;
    } else {
      while (end < text.size()) {
        if (text[end] == '\\') {
          end += end + 1 < text.size() && !ends_raw_line_value(text[end + 1]) ? 2 : 1;
        } else if (ends_line_value(text, end)) {
          break;
        } else {
          ++end;
        }
      }
    }
    scan.line_begin = i;
    scan.line_end = end;
    while (end > i && is_blank(text[end - 1])) --end;
    scan.line_trimmed_end = end;
  }
  return std::max(i, scan.line_trimmed_end);
}

// Where a bare value that begins at `i` ends (`ends_bare_value`); written raw, outside a quoted
// string, a backslash is no escape: it and the byte after it are the value's ("\n", "\r" end
// nothing there), unless that byte is white space or a control. A quote after a backslash still
// ends it: "\"" stands for JSON written into the text (a record's escaped key after the value),
// whose fields are read on their own.
std::size_t bare_value_end(std::string_view text, std::size_t i, Scan& scan) {
  if (i >= scan.bare_begin && i < scan.bare_end) return scan.bare_end;
  std::size_t end = i;
  scan.bare_last_separator = npos;
  const bool raw = !inside_quoted_string(text, i, scan);
  while (end < text.size()) {
    if (raw && text[end] == '\\' && !(end + 1 < text.size() && text[end + 1] == '"')) {
      end += end + 1 < text.size() && !is_space_or_control(text[end + 1]) ? 2 : 1;
      continue;
    }
    if (ends_bare_value(text, end)) break;
    if (text[end] == ':' || text[end] == '=') scan.bare_last_separator = end;
    ++end;
  }
  scan.bare_begin = i;
  scan.bare_end = end;
  return end;
}

// The credential that begins at `i`, when what stands there looks like one: long enough, and
// holding a digit, a symbol of its alphabet or a capital after its first letter ("expired",
// "failed" are words).
std::optional<Span> credential_at(std::string_view text, std::size_t i) {
  std::size_t end = i;
  bool marked = false;
  while (end < text.size() && is_credential_char(text[end])) {
    const char c = text[end];
    if (is_digit(c) || !is_letter(c) || (end > i && c >= 'A' && c <= 'Z')) marked = true;
    ++end;
  }
  const std::size_t body = end;
  while (end < text.size() && text[end] == '=') ++end;
  if (end > body) marked = true;
  // `realm="api"`: a parameter of a challenge, not a credential.
  if (end > body && end < text.size() && text[end] == '"') return std::nullopt;
  if (end - i < kShortestCredential || !marked) return std::nullopt;
  return Span{i, end};
}

bool begins_field_not_credential(std::string_view text, std::size_t at);

// Whether a bracket that opens a field's value and closes just before `close` opens a flow
// collection ("[k1, k2]", "{user: u}"): one that closes at the text's end, before blanks, a
// separator, a closing bracket or a mark that ends a field. A word written right after it
// ("{SSHA}W6ph…", "[x]Tr0ub4dor"), or words after it where the value holds its blanks
// (`holds_blanks`: "password: {a} my pass phrase" at a line's start, a header's line, an
// authorization's scheme and credentials), make the brackets part of a plain value.
bool reads_as_flow(std::string_view text, std::size_t close, bool holds_blanks) {
  if (close >= text.size()) return true;
  const char c = text[close];
  if (is_space_or_control(c)) {
    if (!holds_blanks) return true;
    const std::size_t next = skip_blanks(text, close);
    return next >= text.size() || is_space_or_control(text[next]) || text[next] == '#';
  }
  return std::string_view(",]}:;&)\"'\\<>").find(c) != std::string_view::npos;
}

// How far a flow collection's scalars are looked at for a credential.
constexpr std::size_t kLongestFlowLook = 4096;

// Whether what begins at `i` looks like a credential, also within quotes (`token: "T0k3n…"`,
// `token: \"T0k3n…\"`; not `token: "timed out"`).
bool credential_follows(std::string_view text, std::size_t i) {
  // A bracketed mark at the start of a plain value ("{SSHA}W6ph…", "[x]Tr0ub…"): the credential
  // is the text after it. A tuple ("auth: (\"alice\", \"T0k3n…\")") is read as a flow is.
  const bool tuple = i < text.size() && text[i] == '(';
  if (i < text.size() && (text[i] == '{' || text[i] == '[' || tuple)) {
    const char close = text[i] == '{' ? '}' : ']';
    std::size_t at = i + 1;
    while (at < text.size() && at - i <= kLongestLabel && text[at] != close && !is_space_or_control(text[at])) ++at;
    if (!tuple && at < text.size() && text[at] == close && at + 1 < text.size() &&
        !reads_as_flow(text, at + 1, false)) {
      return credential_at(text, at + 1).has_value();
    }
    // A flow collection ("[k1, k2]", "{user: u, pin: p}", on its line): any word of its scalars,
    // plain or quoted, that looks like one, up to the bracket that closes it (each look bounded:
    // a line of many flows is read in time linear in its length).
    const std::size_t feed = text.substr(i, kLongestFlowLook).find_first_of("\r\n");
    const std::size_t end = std::min(text.size(), feed == npos ? i + kLongestFlowLook : i + feed);
    bool item_start = true;
    std::size_t depth = 1;
    for (std::size_t j = i + 1; j < end; ++j) {
      const char c = text[j];
      const bool closes = c == ']' || c == '}' || (tuple && c == ')');
      const bool opens = c == '[' || c == '{' || (tuple && c == '(');
      if (closes && --depth == 0) break;
      if (opens) ++depth;
      // A tuple's strings are read wherever they stand (after a keyword's "=", a bytes' "b").
      if (opens || c == ',' || c == ':' || is_blank(c) || (tuple && c == '=')) {
        item_start = true;
      } else if (item_start || (tuple && (c == '"' || c == '\''))) {
        item_start = false;
        const auto string = string_at(text.substr(0, end), j);
        const std::size_t begin = string ? string->content_begin : j;
        if (credential_at(text.substr(0, string ? string->content_end : end), begin)) return true;
        if (string) j = std::max(j, string->after - 1);
      }
    }
    return false;
  }
  if (const auto string = string_at(text, i)) {
    const auto credential = credential_at(text.substr(0, string->content_end), string->content_begin);
    return credential.has_value();
  }
  return credential_at(text, i).has_value();
}

// Whether a key's name is written as an identifier: with a "_" or "." in it, or in camel case
// ("access_token", "db.token", "refreshToken"), not as a word of a sentence.
bool is_identifier_name(std::string_view name) {
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '_' || name[at] == '.') return true;
    if (at > 0 && name[at] >= 'A' && name[at] <= 'Z' && name[at - 1] >= 'a' && name[at - 1] <= 'z') return true;
  }
  return false;
}

// The end of an authorization's parameter list beginning at `i` ("username=\"u\", realm=r"): one
// or more `name=value` pairs (a value quoted, also as JSON escapes a quote, or bare) apart by ",";
// npos when no such pair begins there (a token68 credential, its "=" padding included).
std::size_t auth_params_end(std::string_view text, std::size_t i) {
  std::size_t end = npos;
  while (i < text.size()) {
    std::size_t name_end = i;
    while (name_end < text.size() && is_key_char(text[name_end])) ++name_end;
    if (name_end == i || name_end + 1 >= text.size() || text[name_end] != '=') break;
    const std::size_t value = name_end + 1;
    std::size_t value_end = value;
    if (auto string = string_at(text, value)) {
      value_end = string->after;
    } else {
      if (text[value] == '=') break;  // padding
      while (value_end < text.size() && !is_space_or_control(text[value_end]) && text[value_end] != ',' &&
             text[value_end] != '"' &&
             !(text[value_end] == '\\' && value_end + 1 < text.size() && text[value_end + 1] == '"') &&
             !(text[value_end] == '\\' && is_json_break(text, value_end))) {
        ++value_end;
      }
      if (value_end == value) break;
    }
    end = value_end;
    i = skip_blanks(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_blanks(text, i + 1);
  }
  return end;
}

// The first single quote at or after `i` on its line (the line's end when there is none), read
// once for a line: a quote found serves every value that begins before it.
std::size_t closing_single_quote(std::string_view text, std::size_t i, Scan& scan) {
  if (i < scan.quote_from || i > scan.quote_at) {
    std::size_t end = i;
    while (end < text.size() && text[end] != '\'' && text[end] != '\n' && text[end] != '\r') ++end;
    scan.quote_from = i;
    scan.quote_at = end;
  }
  return scan.quote_at < text.size() && text[scan.quote_at] == '\'' ? scan.quote_at : text.size();
}

// Where the unquoted value at `i` ends when it names a file rather than holding a secret: it begins with
// "./", "../", "~/" or a drive's letter and ":\" or ":/" (none of which a token's alphabet
// writes), or with "/" and holds one more "/" and a ".", or two more "/" ("/etc/app/auth.json",
// "/run/secrets/db"; not "/Zq8w/7e6r" nor "/Zq8w.7e6r", which a secret may be); it is made of a path's characters (letters, digits, "._-~", "/" and "\") and
// ends at white space, a quote, the text's end, a JSON escape ("\n") or a ":", ",", ";" or ")"
// before a blank ("/etc/app/auth.json: invalid JSON").
std::optional<std::size_t> path_end(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return std::nullopt;
  if (text[i] != '/' && text[i] != '.' && text[i] != '~' && text[i + 1] != ':') return std::nullopt;
  const auto starts = [&](std::string_view prefix) { return text.substr(i).starts_with(prefix); };
  std::size_t at = i;
  bool rooted = false;
  if (starts("./") || starts("~/")) {
    at += 2;
  } else if (starts("../")) {
    at += 3;
  } else if (i + 2 < text.size() && is_letter(text[i]) && text[i + 1] == ':' && (text[i + 2] == '\\' || text[i + 2] == '/')) {
    at += 3;
  } else if (starts("/") && !starts("//")) {
    at += 1;
    rooted = true;
  } else {
    return std::nullopt;
  }
  const std::size_t name = at;
  std::size_t separators = 0;
  bool dotted = false;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\\' && at + 1 < text.size() &&
        (text[at + 1] == 'n' || text[at + 1] == 'r' || text[at + 1] == 't' || text[at + 1] == '"')) {
      break;
    }
    if (c == '/' || c == '\\') {
      ++separators;
    } else if (c == '.') {
      dotted = true;
    } else if (!is_letter(c) && !is_digit(c) && c != '_' && c != '-' && c != '~') {
      break;
    }
    ++at;
  }
  if (at == name || (rooted && (separators < 1 || (!dotted && separators < 2)))) return std::nullopt;
  if (at == text.size() || text[at] == '\\') return at;
  const char c = text[at];
  if (is_space_or_control(c) || c == '"' || c == '\'') return at;
  if (c != ':' && c != ',' && c != ';' && c != ')') return std::nullopt;
  if (at + 1 == text.size() || is_space_or_control(text[at + 1])) return at;
  return std::nullopt;
}

bool is_command_word(std::string_view word);
std::optional<std::size_t> mask_tuple(std::string_view text, std::size_t open, bool quoted_call, Scan& scan,
                                      std::size_t* close = nullptr);
bool reads_as_command_on_line(std::string_view text, std::size_t at, std::size_t name_end);
std::size_t line_end_at(std::string_view text, std::size_t at);
// How many commands' names among one password's words are read alone, each with the rest of its
// line (the reading stays linear in the line's length).
constexpr std::size_t kMaxCommandReads = 16;

// The first JSON "\n" or "\r" (an odd run of backslashes before the letter) in [from, to), or npos.
std::size_t json_line_break_in(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to; ++at) {
    if (text[at] != '\\') continue;
    std::size_t run = at;
    while (run < to && text[run] == '\\') ++run;
    if ((run - at) % 2 == 1 && run < to && (text[run] == 'n' || text[run] == 'r')) return run - 1;
    at = run - 1;
  }
  return npos;
}

// Where a count written under a key whose last word is the plural "tokens" ends ("max_tokens":
// 1024, "tokens: 4096", "usage.tokens = 512", a model's usage report), or npos: the value is a
// decimal integer alone, with an optional sign and within quotes or not, up to where a bare value
// ends. A singular "token" takes no count: a numeric token is possible.
std::size_t token_count_end(std::string_view text, std::size_t i, std::string_view name) {
  if (!normalised_tail(name).ends_with("tokens")) return npos;
  std::size_t at = i;
  const char quote = at < text.size() && (text[at] == '"' || text[at] == '\'') ? text[at] : '\0';
  if (quote != '\0') ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t digits = at;
  while (at < text.size() && at - digits < kLongestQuotedKey && is_digit(text[at])) ++at;
  if (at == digits) return npos;
  if (quote != '\0') {
    if (at >= text.size() || text[at] != quote) return npos;
    ++at;
  }
  return at == text.size() || ends_bare_value(text, at) ? at : npos;
}

// Words that join a sentence's parts, after which a sentence goes on ("docs for details").
constexpr std::string_view kJoiningWords[] = {"for", "and", "or", "but", "then", "to", "in", "at", "on", "of",
                                             "with", "from", "is", "was", "are", "were", "be", "if", "when", "so"};

// Whether the word at `at` ends its line, or a mark or a joining word follows it: what follows
// is a sentence's rest rather than more words of one value.
bool sentence_goes_on_after_word(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && !is_space_or_control(text[end]) && text[end] != '"' && text[end] != ',' &&
         text[end] != ';' && text[end] != '.') {
    ++end;
  }
  if (end >= text.size() || text[end] == '"' || text[end] == ',' || text[end] == ';' || text[end] == '.') return true;
  const std::size_t next = skip_blanks(text, end);
  if (next >= text.size() || text[next] == '\r' || text[next] == '\n' || text[next] == '"' || text[next] == '\\') {
    return true;
  }
  std::size_t next_end = next;
  while (next_end < text.size() && is_letter(text[next_end])) ++next_end;
  const std::string_view word = text.substr(next, next_end - next);
  return std::any_of(std::begin(kJoiningWords), std::end(kJoiningWords),
                     [word](std::string_view joining) { return equals_folded(word, joining); });
}

// The words that follow a credential header's name in a sentence ("Authorization: failed for user
// alice", "Authorization: pending (waiting for approval)", "the X-Api-Key: header is required"):
// none is an authentication scheme, nor a key.
constexpr std::string_view kAuthorizationSentenceWords[] = {"failed", "pending", "required", "denied",
                                                           "missing", "expired", "invalid", "not",
                                                           "none", "granted", "revoked", "header"};

// Where such a word ends when one stands at `i`, written as it is (in lower case) and followed by a
// blank or its line's end, or npos.
std::size_t authorization_sentence_word_end(std::string_view text, std::size_t i) {
  std::size_t end = i;
  while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
  if (end < text.size() && !is_blank(text[end]) && text[end] != '\r' && text[end] != '\n') return npos;
  // A word after it that looks like a credential ("Authorization: none Zq8w7e6r5t4y") is one, in
  // quotes or brackets too ("X-Api-Key: failed 'Zq8w…'").
  std::size_t next = skip_blanks(text, end);
  if (next + 1 < text.size() && text[next] == '\\' && text[next + 1] == '"') {
    next += 2;
  } else if (next < text.size() && std::string_view("\"'(<[").find(text[next]) != std::string_view::npos) {
    ++next;
  }
  if (credential_at(text, skip_blanks(text, end)) || credential_at(text, next)) return npos;
  const std::string_view word = text.substr(i, end - i);
  for (const std::string_view known : kAuthorizationSentenceWords) {
    if (word == known) return end;
  }
  return npos;
}

std::optional<Span> credential_after_scheme(std::string_view text, std::size_t word_end);

// Whether a word is a scheme whose credentials the redaction reads wherever it stands ("Bearer",
// "Basic", in any letter case).
bool is_bare_scheme_word(std::string_view word) { return equals_folded(word, "bearer") || equals_folded(word, "basic"); }

// The credential at the start of the next line with text after a scheme word alone on its line
// (the word ends at `end`, blanks and a carriage return may follow it; inside a JSON string, where
// `i` stands, the line break is escaped: "Basic\\nS", "Basic\\r\\nS"), when what begins that
// line looks like one (not a field of its own); nothing otherwise.
std::optional<Span> credential_below_scheme(std::string_view text, std::size_t i, std::size_t end, Scan& scan) {
  std::size_t line_end = end;
  while (line_end < text.size() && (is_blank(text[line_end]) || text[line_end] == '\r')) ++line_end;
  std::size_t next = line_end < text.size() && text[line_end] == '\n' ? skip_white_space(text, line_end) : npos;
  if (next == npos && line_end < text.size() && text[line_end] == '\\' && scan.quotes.inside(text, i)) {
    std::size_t at = line_end;
    while (at < text.size() && text[at] == '\\' && is_json_break(text, at)) at = skip_blanks(text, at + 2);
    if (at > line_end) next = at;
  }
  if (next >= text.size() || begins_field_not_credential(text, next)) return std::nullopt;
  return credential_at(text, next);
}

// Whether a credential read at `span` is a word of its own: nothing but white space, a quote, an
// escape or a mark that ends a value stands right after it ("failed Zq8w7e6r5t4y,"; not
// "expired 2027-01-02T07:00:00Z", a time's first part).
bool ends_word_at(std::string_view text, std::size_t at) {
  if (at < text.size() && std::string_view("!?:>").find(text[at]) != std::string_view::npos) {
    // A sentence's mark, a colon or a closing angle bracket, then the line's end or a blank
    // ("failed Zq8w…!", "rejected Zq8w…: retrying"; not "Zq8w…:abc").
    ++at;
    return at >= text.size() || is_space_or_control(text[at]) || text[at] == '\\' || text[at] == '"';
  }
  return at >= text.size() || is_space_or_control(text[at]) ||
         std::string_view("\"'\\,;)]}").find(text[at]) != std::string_view::npos;
}

// Whether a word shaped as a credential reads as a name or a number written in prose: a
// version ("v1.2.3-beta4", "2.0.1"), a date ("2027-01-02"), a file's name with a short
// extension in small letters ("settings.json", "README.md", "src/auth/token.cpp"), a path of
// small letters ("vault/path/to/secret"), or a class's name in camel case, letters alone and few
// capitals, none next to another ("MyClassName", "TokenParser").
bool reads_as_name_in_prose(std::string_view word) {
  if (word.empty()) return false;
  // A version: digits, then "." and digits once or more, then a suffix after "-" or "+".
  std::size_t at = word[0] == 'v' || word[0] == 'V' ? 1 : 0;
  const std::size_t number = at;
  std::size_t dots = 0;
  while (at < word.size() && (is_digit(word[at]) || (word[at] == '.' && at > number && is_digit(word[at - 1])))) {
    dots += word[at] == '.' ? 1 : 0;
    ++at;
  }
  if (dots > 0 && at > number && is_digit(word[at - 1]) && (at == word.size() || word[at] == '-' || word[at] == '+')) {
    return true;
  }
  // A date.
  if (word.size() == 10 && word[4] == '-' && word[7] == '-' &&
      std::all_of(word.begin(), word.end(), [](char c) { return is_digit(c) || c == '-'; })) {
    return true;
  }
  // A file's name: a short extension of small letters after its last ".".
  if (const std::size_t dot = word.rfind('.'); dot != npos && dot > 0 && word.size() - dot - 1 >= 1 && word.size() - dot - 1 <= 4 &&
                                                std::all_of(word.begin() + dot + 1, word.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                                                is_letter(word[0])) {
    return true;
  }
  // A path of small letters.
  if (word.find('/') != npos && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '/' || c == '_' || c == '-' || c == '.';
      })) {
    return true;
  }
  // A class's name.
  std::size_t capitals = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (!is_letter(word[i])) return false;
    if (word[i] >= 'A' && word[i] <= 'Z') {
      if (i > 0 && word[i - 1] >= 'A' && word[i - 1] <= 'Z') return false;
      ++capitals;
    }
  }
  return capitals * 3 <= word.size();
}

// The credential a secret's bare value that begins at `i` runs on to past its first word: after
// a scheme word ("Bearer", "Basic"), its credential on its line or, the word alone on its line,
// at the next line's start (`below` is then set: the line break between them is kept); after a
// word of prose (letters only, reading as no credential itself: "failed", "foo") written after
// a colon (`colon`), a word on its line shaped as a credential ("Token: failed Zq8w7e6r5t4y").
// Nothing when the value is none of these.
std::optional<Span> credential_past_first_word(std::string_view text, std::size_t i, bool colon, Scan& scan,
                                               bool& below) {
  below = false;
  // (The word may stand in brackets of its own: "{a} Zq8w…", "[x] Zq8w…".)
  const char close = i < text.size() && text[i] == '{' ? '}' : i < text.size() && text[i] == '[' ? ']' : 0;
  const std::size_t begin = close != 0 ? i + 1 : i;
  std::size_t end = begin;
  while (end < text.size() && end - begin < kLongestQuotedKey && is_letter(text[end])) ++end;
  if (end == begin) return std::nullopt;
  if (close != 0) {
    if (end >= text.size() || text[end] != close) return std::nullopt;
    ++end;
  }
  const bool punctuated = close == 0 && end + 1 < text.size() && (text[end] == ',' || text[end] == ':') && is_blank(text[end + 1]);
  if (end < text.size() && !is_space_or_control(text[end]) && text[end] != '\\' && !punctuated) return std::nullopt;
  const std::string_view word = text.substr(begin, end - begin - (close != 0 ? 1 : 0));
  if (close == 0 && is_bare_scheme_word(word)) {
    if (auto credential = credential_after_scheme(text, end)) return credential;
    auto credential = credential_below_scheme(text, i, end, scan);
    below = credential.has_value();
    return credential;
  }
  // (A command's name, or a command's name or a flag after the word, is read as a command. A
  // comma or a colon may end the word: "failed, Zq8w…".)
  const std::size_t after_word = punctuated ? end + 1 : end;
  if (!colon || after_word >= text.size() || !is_blank(text[after_word]) ||
      common::text::reads_as_next_line_credential(word) || is_command_word(word)) {
    return std::nullopt;
  }
  std::size_t at = skip_blanks(text, after_word);
  // The credential may stand in quotes or brackets of its own ("failed \"Zq8w…\"", "(Zq8w…)",
  // "<Zq8w…>"; a quote escaped inside a JSON string too): they go with it.
  std::string_view closing;
  if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == '"') {
    closing = "\\\"";
  } else if (at < text.size()) {
    const std::size_t mark = std::string_view("\"'(<[").find(text[at]);
    if (mark != npos) closing = std::string_view("\"')>]").substr(mark, 1);
  }
  const std::size_t opening = at;
  if (!closing.empty()) at += closing.size();
  if (at >= text.size() || text[at] == '-' || begins_field_not_credential(text, at)) return std::nullopt;
  auto credential = credential_at(text, at);
  if (!credential) return std::nullopt;
  if (!closing.empty()) {
    if (text.substr(credential->end, closing.size()) != closing) return std::nullopt;
    credential->end += closing.size();
    // (A value already masked or hashed, "[REDACTED]", "[hash:…]", stays; a quoted key before its
    // separator, "'X-Api-Key':…", is a field read as any other.)
    if (is_kept_value(text.substr(opening, credential->end - opening))) return std::nullopt;
    if (const std::size_t separator = skip_blanks(text, credential->end);
        separator < text.size() && (text[separator] == ':' || text[separator] == '=')) {
      return std::nullopt;
    }
  }
  if (!ends_word_at(text, credential->end)) return std::nullopt;
  const std::string_view shaped = text.substr(at, credential->end - at - closing.size());
  if (!common::text::reads_as_next_line_credential(shaped) || is_command_word(shaped) || reads_as_name_in_prose(shaped)) {
    return std::nullopt;
  }
  return credential;
}

// Whether an authorization's scheme word and its credentials or parameters begin at `at`
// ("Digest username=alice, response=…", "Token Zq8w…"), as they may after a word of a sentence
// ("Authorization: failed Digest …").
bool scheme_and_credentials_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && end - at < kLongestQuotedKey && (is_letter(text[end]) || is_digit(text[end]) || text[end] == '-')) {
    ++end;
  }
  if (end == at || !is_letter(text[at]) || end >= text.size() || !is_blank(text[end])) return false;
  const std::size_t next = skip_blanks(text, end);
  if (auth_params_end(text, next) != npos) return true;
  return !begins_field_not_credential(text, next) && credential_at(text, next).has_value();
}

// Where the scan goes on after a field's value that begins at `i` (after it, or inside a string
// or structure); the parts of it to hide go into the scan's spans (none for a value kept as it
// is). `past_first_word` false reads the value as written, no credential after its first word
// looked for.
std::size_t mask_value(std::string_view text, std::size_t i, const KeyMatch& key, bool unquoted_colon, Scan& scan,
                       bool past_first_word = true) {
  std::vector<Span>& spans = scan.spans;
  // A scheme word, or a word of prose, that a credential follows (`credential_past_first_word`):
  // the credential is the value's, and so is the word ("api_key: Bearer" then the token on the
  // next line, "[app] Token: failed Zq8w…"). An authorization's own scheme words are read below,
  // but for a credential that marks stand before or around.
  if (past_first_word) {
    bool below = false;
    const auto credential = credential_past_first_word(text, i, unquoted_colon, scan, below);
    // (A header line's value, and a password's words at a line's start, run to the line's end all
    // the same: only a credential below them is read so, or one that marks stand before or
    // around, which such a value would end at: "X-Api-Key: failed 'Zq8w…'", "password: failed,
    // Zq8w…", "Authorization: failed, Zq8w…".)
    const bool header_line = key.line_value && unquoted_colon;
    // (The word's own brackets, "[x] Wq5…", are no such marks.)
    std::size_t marks_from = i;
    if (credential && i < text.size() && (text[i] == '{' || text[i] == '[')) {
      marks_from = std::min<std::size_t>(text.find_first_of("}]", i), credential->begin);
    }
    const bool marked = credential && !below &&
                        text.substr(marks_from, credential->end - marks_from).find_first_of(",:\"'(<[") != std::string_view::npos;
    if (credential && (marked || (!key.authorization && (below || (!header_line && !key.runs_over_words))))) {
      if (below) {
        std::size_t word_end = i;
        while (word_end < text.size() && is_letter(text[word_end])) ++word_end;  // the scheme word
        spans.push_back({i, word_end});
        spans.push_back(*credential);
      } else {
        spans.push_back({i, credential->end});
      }
      // A value that runs on past the marks all the same (a header line's, a password's words
      // after a prompt: "Enter passphrase: failed 'Zq8w…' and more") is masked as far as it runs
      // as well.
      if (marked && !below && (header_line || key.runs_over_words)) {
        return std::max(credential->end, mask_value(text, i, key, unquoted_colon, scan, false));
      }
      return credential->end;
    }
  }
  // Where a bracketed start of a plain value ends ("{SSHA}W6ph…", "[x]Tr0ub4dor"), or npos.
  std::size_t bracketed = npos;
  if ((text[i] == '{' || text[i] == '[') && i >= scan.structure_until) {
    // Its strings are masked; the scan then goes on inside it, for what is written there without
    // quotes. A structure inside one already masked is not walked again.
    Walk walk{i, 0, {}};
    std::vector<Span> strings;
    walk.end = mask_structure(text, i, strings, &walk.strings);
    // (A label the redaction wrote, "[REDACTED]", is read as before: masked already.)
    if (is_label(text.substr(i, walk.end - i)) ||
        reads_as_flow(text, walk.end, key.runs_over_words || key.authorization || (key.line_value && unquoted_colon))) {
      spans.insert(spans.end(), strings.begin(), strings.end());
      scan.walks.clear();
      scan.structure_until = walk.end;
      scan.walks.push_back(std::move(walk));
      return i + 1;
    }
    // A word after its closing bracket: the brackets are the value's own text (a hash's scheme,
    // a cipher's mark), which is read as a plain value from its first byte.
    bracketed = walk.end;
  }
  if (bracketed == npos && (text[i] == '{' || text[i] == '[')) {
    // The last walk that reaches this far: one that read the structure's bytes as a structure
    // masked its strings already; one that read them as a string's text leaves them to a walk
    // of its own. The walks at each depth of the chain do not overlap, and the scan goes left to
    // right: each depth costs one reading of the text.
    while (!scan.walks.empty() && scan.walks.back().end <= i) scan.walks.pop_back();
    if (scan.walks.empty()) return i + 1;
    const auto& strings = scan.walks.back().strings;
    const auto after = std::upper_bound(strings.begin(), strings.end(), i,
                                        [](std::size_t at, const Span& span) { return at < span.begin; });
    if (after == strings.begin() || std::prev(after)->end <= i) return i + 1;
    const std::size_t string_begin = std::prev(after)->begin;
    if (scan.walks.size() >= kMaxWalkChain || scan.chain_bytes > kWalkChainBytesPerByte * text.size()) {
      spans.push_back({string_begin, text.size()});
      return text.size();
    }
    Walk walk{i, 0, {}};
    walk.end = mask_structure(text, i, spans, &walk.strings);
    scan.chain_bytes += walk.end - i;
    scan.walks.push_back(std::move(walk));
    return i + 1;
  }
  if (auto string = string_at(text, i)) {
    const std::string_view content = text.substr(string->content_begin, string->content_end - string->content_begin);
    if (!is_kept_value(content)) spans.push_back({string->content_begin, string->content_end});
    // The scan goes on inside it: quotes the text does not pair as its writer meant (a value cut
    // before its closing quote) may have taken in another field, whose value runs on past it.
    return string->content_begin;
  }
  // A value that names a file ("secret: /home/alice/.config/app/secret.key not found") is no
  // secret: the path and what is said of it stay (the scan goes on after it: a path holds no
  // field, and its last word before the ":" of an error is no key).
  if (const auto path = path_end(text, i)) return *path;
  // A tuple, or a call and its arguments (`auth=("alice", "S3cret")`, `auth=HTTPBasicAuth('alice',
  // 'S3cret')`): its items after the first lose their text (`mask_tuple`); the call's name stays.
  // A password's words at a line's start, and a header line's value, go on after it up to the
  // line's end.
  std::size_t tuple_end = npos;
  std::optional<std::size_t> tuple_next;
  if (text[i] == '(') {
    tuple_next = mask_tuple(text, i, false, scan, &tuple_end);
  } else if (is_letter(text[i]) || text[i] == '_') {
    std::size_t callee_end = i;
    while (callee_end < text.size() && callee_end - i < kLongestQuotedKey && is_key_char(text[callee_end])) {
      ++callee_end;
    }
    if (callee_end < text.size() && text[callee_end] == '(') {
      tuple_next = mask_tuple(text, callee_end, true, scan, &tuple_end);
    } else if (callee_end < text.size() && text[callee_end] == '[') {
      // An index expression (`os.environ["PW"]`) is masked whole, never cut at its quote.
      // (One a word goes on after, "Tr0ub[4]dor", is a plain value.)
      const std::size_t index_end = index_expression_end(text, callee_end);
      if (index_end != npos && (index_end == text.size() || is_space_or_control(text[index_end]) ||
                                ends_bare_value(text, index_end))) {
        spans.push_back({i, index_end});
        return index_end;
      }
    }
  }
  if (tuple_next) {
    if ((key.runs_over_words || (key.line_value && unquoted_colon)) && tuple_end != npos) {
      const std::size_t words = skip_blanks(text, tuple_end);
      std::size_t words_end = line_end_at(text, words);
      while (words_end > words && is_blank(text[words_end - 1])) --words_end;
      if (words < words_end) spans.push_back({words, words_end});
    }
    return *tuple_next;
  }
  std::size_t end = i;
  if (key.line_value && unquoted_colon) {
    end = line_value_end(text, i, scan);
    const std::string_view line_value = text.substr(i, end - i);
    if (!is_kept_value(line_value) && !(key.authorization && is_scheme_and_label(line_value))) spans.push_back({i, end});
    // The scan goes on inside it: a header's value that ends at a quote the text does not pair
    // may have taken in another header or field ("X-Auth-Token: a Authorization: Digest
    // response="…""), whose value runs on past that quote.
    return i;
  }
  if (bracketed != npos) {
    end = bracketed < text.size() && !ends_bare_value(text, bracketed) ? bare_value_end(text, bracketed, scan) : bracketed;
    // An authorization's scheme written in brackets: its credentials are the word after it.
    if (key.authorization && end < text.size() && is_blank(text[end])) {
      const std::size_t next = skip_blanks(text, end);
      if (next < text.size() && !is_space_or_control(text[next])) end = bare_value_end(text, next, scan);
    }
  } else {
    end = bare_value_end(text, i, scan);
  }
  if (!(key.line_value && unquoted_colon)) {
    // A value holding a field of its own ("password: Authorization: Digest …", "password=
    // name=X-Api-Key&value=…", quotes the text does not pair): the scan goes on inside it.
    const bool holds_field = scan.bare_last_separator != npos && scan.bare_last_separator >= i &&
                             scan.bare_last_separator < end;
    // A password's words at a line's start that merely begin with a command's name ("password:
    // export Hunter2", "password: zip horse battery") are a passphrase, not that command: read
    // alone on its line, the command masks none of the words after its name, which go whole.
    bool passphrase = false;
    if (key.runs_over_words && !scan.value_alone && is_command_word(text.substr(i, end - i))) {
      passphrase = !reads_as_command_on_line(text, i, end);
    }
    // "Basic dXM6cHc=", "Bearer …": the scheme word and its credentials; a scheme that takes
    // parameters ("Digest username=\"u\", response=\"…\"", "AWS4-HMAC-SHA256 Credential=…,
    // Signature=…"): all of them.
    bool word = key.authorization && end > i && is_letter(text[i]);
    for (std::size_t at = i; word && at < end; ++at) word = is_letter(text[at]) || is_digit(text[at]) || text[at] == '-';
    // (Blanks alone may follow the word on its line.)
    const std::size_t after_word = skip_blanks(text, end);
    const bool alone = after_word >= text.size() || text[after_word] == '\r' || text[after_word] == '\n' ||
                       (text[after_word] == '\\' && is_json_break(text, after_word));
    if (word && (alone || !(end < text.size() && text[end] == ' '))) {
      // The scheme word alone on its line ("Authorization: Basic"): its credentials stand on the
      // next line with text, when what begins it looks like one (not a field of its own); each is
      // masked apart, the line break between them kept, and the scan goes on after the word (a
      // value folded over lines reads its next line in its turn).
      if (const auto credentials = credential_below_scheme(text, i, end, scan)) {
        if (!is_kept_value(text.substr(i, end - i))) spans.push_back({i, end});
        spans.push_back(*credentials);
        return end;
      }
    }
    if (word && end < text.size() && text[end] == ' ') {
      end = skip_blanks(text, end);
      if (const std::size_t params = auth_params_end(text, end); params != npos) {
        end = params;
      } else {
        const std::size_t second = end;
        end = bare_value_end(text, end, scan);
        // Written raw, a backslash and a quote are the credentials' too: no JSON string ends there.
        while (end + 1 < text.size() && text[end] == '\\' && text[end + 1] == '"' && !scan.quotes.inside(text, i)) {
          end = bare_value_end(text, end + 2, scan);
        }
        // A word of a sentence before the scheme ("Authorization: rejected Token Zq8w…",
        // "Authorization: failed AWS4-HMAC-SHA256 Credential=…, Signature=…"): the second word is
        // the scheme, and its credentials or parameters after it are the value's too.
        if (end < text.size() && is_blank(text[end]) && scheme_and_credentials_at(text, second) &&
            !credential_at(text, i).has_value()) {
          const std::size_t after = skip_blanks(text, end);
          if (const std::size_t params = auth_params_end(text, after); params != npos) {
            end = params;
          } else if (const auto credential = credential_at(text, after)) {
            end = credential->end;
          }
        }
      }
      // The scan goes on inside them: credentials written as a field of their own ("Bearer
      // 'api_key': '…'", "Bearer api_key: …") lose that field's value too, which runs on past
      // the word the scheme's credentials end at. A credential masked already keeps its scheme.
      const std::string_view credentials = text.substr(i, end - i);
      if (!is_kept_value(credentials) && !is_scheme_and_label(credentials)) spans.push_back({i, end});
      return i;
    } else if (holds_field || key_begins_at(text, i) || (is_command_word(text.substr(i, end - i)) && !passphrase)) {
      // Also a value that is a key of its own before its separator ("Authorization: api_key :
      // …"), or a command's first word ("token: setx API_KEY …"): the field or the command is
      // read as any other.
      if (!is_kept_value(text.substr(i, end - i))) spans.push_back({i, end});
      return i;
    } else if (key.runs_over_words) {
      std::size_t commands_read = 0;
      while (true) {
        // A comma or a semicolon among the words ("correct horse, battery staple") is the
        // passphrase's too, unless a field of its own follows it ("hunter2, user: bob").
        if (end + 1 < text.size() && (text[end] == ',' || text[end] == ';') && is_blank(text[end + 1])) {
          const std::size_t after = skip_blanks(text, end + 1);
          if (after < text.size() && !is_space_or_control(text[after]) && text[after] != '-' &&
              !ends_bare_value(text, after) && !key_begins_at(text, after)) {
            ++end;
          }
        }
        const std::size_t next = skip_blanks(text, end);
        if (next == end || next >= text.size() || is_space_or_control(text[next]) || text[next] == '-' ||
            ends_bare_value(text, next) || key_begins_at(text, next)) {
          break;
        }
        // A command among the words ("password= exec mysql -p…") is read as any other, where
        // it masks some of the words after its name; a command's name that masks none is a
        // word of the passphrase ("password: battery export Hunter2"). Each is read alone with
        // the rest of its line: past `kMaxCommandReads` of them, the rest of the line goes.
        std::size_t word_end = next;
        while (word_end < text.size() && !is_space_or_control(text[word_end])) ++word_end;
        if (is_command_word(text.substr(next, word_end - next))) {
          if (scan.value_alone) break;
          if (++commands_read > kMaxCommandReads) {
            end = line_end_at(text, next);
            break;
          }
          if (reads_as_command_on_line(text, next, word_end)) break;
        }
        end = bare_value_end(text, next, scan);
        // A JSON string's line break ends the line the words run over (the word before it stays
        // in the value).
        if (const std::size_t feed = json_line_break_in(text, next, end); feed != npos) {
          end = feed;
          break;
        }
      }
    }
  }
  if (!is_kept_value(text.substr(i, end - i)) && !is_unquoted_literal(text.substr(i, end - i))) spans.push_back({i, end});
  return end;
}

// Where the line break at `at` ends (after "\n", "\r\n" or "\r"), or npos when no line break
// stands there.
std::size_t after_line_break(std::string_view text, std::size_t at) {
  if (at >= text.size()) return npos;
  if (text[at] == '\n') return at + 1;
  if (text[at] != '\r') return npos;
  return at + 1 < text.size() && text[at + 1] == '\n' ? at + 2 : at + 1;
}

// Where a YAML block scalar's indicator that begins at `at` ends with its line ("|", ">", with a
// chomping and an indentation indicator in either order, "|-", ">+", "|2-", then blanks and a
// comment): at the line break, or npos when no such indicator stands there alone.
std::size_t block_indicator_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '|' && text[at] != '>')) return npos;
  std::size_t end = at + 1;
  bool chomping = false;
  bool indentation = false;
  while (end < text.size()) {
    if (!chomping && (text[end] == '-' || text[end] == '+')) {
      chomping = true;
    } else if (!indentation && text[end] >= '1' && text[end] <= '9') {
      indentation = true;
    } else {
      break;
    }
    ++end;
  }
  const std::size_t blanks = skip_blanks(text, end);
  if (blanks < text.size() && text[blanks] == '#' && blanks > end) {
    end = blanks;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  } else {
    end = blanks;
  }
  return end >= text.size() || text[end] == '\n' || text[end] == '\r' ? end : npos;
}

// The blanks a line that begins at `line` opens with.
std::size_t indentation_at(std::string_view text, std::size_t line) { return skip_blanks(text, line) - line; }

// Where the line that holds `at` begins.
std::size_t line_begin_before(std::string_view text, std::size_t at) {
  while (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') --at;
  return at;
}

// Where the line that begins at `line` ends (its line break, or the text's end).
std::size_t line_end_after(std::string_view text, std::size_t line) {
  const std::size_t end = text.find_first_of("\r\n", line);
  return end == npos ? text.size() : end;
}

// Whether the line content at `at` is a mapping's key and its colon with blanks or nothing after
// it ("user: app", "db:"): the start of a structure's entry, no scalar's text.
bool begins_mapping_entry(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_key_char(text[end])) ++end;
  if (end == at || end >= text.size() || text[end] != ':') return false;
  return end + 1 >= text.size() || is_space_or_control(text[end + 1]);
}

// Whether a mapping's entry with a quoted key begins at `at` ("\"user\": bob", "'id': 1"): the
// string closes on its line and a colon follows it, then a blank or the line's end.
bool begins_quoted_mapping_entry(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return false;
  const std::optional<Quoted> key = string_at(text, at);
  if (!key || key->content_end >= text.size()) return false;
  if (text.substr(at, key->content_end - at).find_first_of("\r\n") != std::string_view::npos) return false;
  const std::size_t colon = skip_blanks(text, key->after);
  if (colon >= text.size() || text[colon] != ':') return false;
  return colon + 1 >= text.size() || is_space_or_control(text[colon + 1]);
}

// The longest YAML node property (a tag or an anchor) read before a value, and how many stand
// there at most ("&a !!str"): past them a value is read as written.
constexpr std::size_t kLongestNodeProperty = 256;
constexpr std::size_t kMostNodeProperties = 4;

// Whether `c` ends a YAML anchor's or alias's name (a blank, a line break, a flow's mark).
bool ends_anchor_name(char c) { return is_space_or_control(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Where the YAML node property at `at` ends: a tag ("!!str", "!vault", "!e!local",
// "!<tag:yaml.org,2002:str>") or an anchor ("&name"), followed by a blank, a line break or the
// text's end; npos when none stands there.
std::size_t node_property_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '!' && text[at] != '&')) return npos;
  const std::size_t limit = std::min(text.size(), at + kLongestNodeProperty);
  std::size_t end = at + 1;
  if (text[at] == '!' && end < limit && text[end] == '<') {
    while (end < limit && text[end] != '>' && !is_space_or_control(text[end])) ++end;
    if (end >= limit || text[end] != '>') return npos;
    ++end;
  } else {
    while (end < limit && !ends_anchor_name(text[end])) ++end;
    if (text[at] == '&' && end == at + 1) return npos;
  }
  if (end < text.size() && !is_space_or_control(text[end])) return npos;
  return end;
}

// Where a value begins after the YAML node properties at `at` (and the blanks after each);
// `at` when none stands there.
std::size_t after_node_properties(std::string_view text, std::size_t at) {
  std::size_t value = at;
  for (std::size_t count = 0; count < kMostNodeProperties; ++count) {
    const std::size_t end = node_property_end(text, value);
    if (end == npos) break;
    value = skip_blanks(text, end);
  }
  return value;
}

// Whether a block indented deeper than the line that begins at `key_line` follows the line break
// at `at` (blank lines before it aside): the value of a key whose line ends there.
bool deeper_block_below(std::string_view text, std::size_t key_line, std::size_t at) {
  std::size_t line = after_line_break(text, at);
  while (line != npos) {
    const std::size_t content = skip_blanks(text, line);
    if (content >= text.size()) return false;
    if (text[content] != '\n' && text[content] != '\r') {
      return common::text::indented_deeper(text.substr(line, content - line),
                                           text.substr(key_line, indentation_at(text, key_line)));
    }
    line = after_line_break(text, content);
  }
  return false;
}

// The YAML node properties at [value, content) after a secret's key are its value's first word
// (masked) unless each reads as a tag or an anchor, and none is when neither a value on their
// line, nor a block's indicator, nor a block below follows them: then they are the value whole
// (a password that begins with "!" or "&"; masking a real tag along is harmless). The answer is
// whether they are the whole value.
bool mask_node_properties_read_as_value(std::string_view text, std::size_t key_begin, std::size_t value,
                                        std::size_t content, Scan& scan) {
  if (content <= value) return false;
  bool properties = true;
  bool local_tag = false;  // "!name": a tag of the document's own, or a secret that begins with "!"
  for (std::size_t at = value; at < content && properties;) {
    const std::size_t end = node_property_end(text, at);
    if (end == npos) break;
    const std::string_view word = text.substr(at, end - at);
    properties = common::text::reads_as_node_property(word);
    if (word.size() > 1 && word[0] == '!' && word[1] != '!' && word[1] != '<' && word.find('!', 1) == npos) local_tag = true;
    at = skip_blanks(text, end);
  }
  const bool comment = content < text.size() && text[content] == '#';
  const bool at_line_end = comment || content >= text.size() || text[content] == '\n' || text[content] == '\r';
  // Such a tag followed on its line by plain words, no block's indicator, quoted string, flow or
  // alias ("password: !Abcdef words"): the whole is the value.
  if (properties && local_tag && !at_line_end) {
    const char next = text[content];
    if (next != '|' && next != '>' && next != '"' && next != '\'' && next != '[' && next != '{' && next != '*') {
      properties = false;
    }
  }
  const bool below = at_line_end && deeper_block_below(text, line_begin_before(text, key_begin),
                                                       comment ? line_end_after(text, content) : content);
  const bool whole = at_line_end && !below;
  if (properties && !whole) return false;
  std::size_t end = content;
  while (end > value && is_blank(text[end - 1])) --end;
  scan.spans.push_back({value, end});
  return whole;
}

// Whether the line content at `at` is a block sequence's item ("- value", or "-" alone).
bool begins_sequence_item(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] == '-' && (at + 1 >= text.size() || is_space_or_control(text[at + 1]));
}

// Every line from `first` on that is indented deeper than `key_indentation` (blank lines among
// them; with `items`, also a sequence's item at that indentation) loses its text, up to the first
// line that is not: the value of a key whose line holds none. The answer is where the last of
// them ends.
std::size_t mask_deeper_lines(std::string_view text, std::size_t first, std::string_view key_indentation,
                              const KeyMatch& key, Scan& scan, bool items = false) {
  std::size_t at = first;
  for (std::size_t line = first; line < text.size();) {
    const std::size_t begin = skip_blanks(text, line);
    const std::size_t end = line_end_after(text, line);
    if (begin < end) {
      const std::string_view indentation = text.substr(line, begin - line);
      const bool item = items && indentation == key_indentation && begins_sequence_item(text, begin);
      if (!item && !common::text::indented_deeper(indentation, key_indentation)) break;
      std::size_t trimmed = end;
      while (trimmed > begin && is_blank(text[trimmed - 1])) --trimmed;
      const std::string_view part = text.substr(begin, trimmed - begin);
      if (!is_kept_value(part) && !(key.authorization && is_scheme_and_label(part))) scan.spans.push_back({begin, trimmed});
    }
    at = end;
    const std::size_t next = after_line_break(text, end);
    if (next == npos) break;
    line = next;
  }
  return at;
}

// Whether a key's name, written at its record's start before a colon, names a credential header
// (`names_credential_header`), its words joined by "-" or by "_" ("X-Api-Key", "x_api_key",
// "Set-Cookie", "PROXY_AUTHORIZATION").
bool names_header_line_key(std::string_view name) {
  if (name.empty() || name.size() > common::text::kLongestRecordName) return false;
  std::string dashed(name);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return common::text::names_credential_header(dashed);
}

// Whether a header's name is a cookie's ("Cookie", "Set-Cookie", "X-Session-Cookies").
bool names_cookie_header(std::string_view name) {
  const std::string tail = normalised_tail(name);
  return tail.ends_with("cookie") || tail.ends_with("cookies");
}

// Whether `word` reads as a cookie's pair ("sid=…", "sid=…;"): a key, "=", and a value.
bool reads_as_cookie_pair(std::string_view word) {
  const std::size_t equals = word.find('=');
  return equals != npos && equals > 0 && equals + 1 < word.size() && word[equals + 1] != ';' &&
         std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), is_key_char);
}

// Whether a cookie's pair stands after the blanks at `at`, on its line.
bool pair_follows(std::string_view text, std::size_t at) {
  const std::size_t begin = skip_blanks(text, at);
  std::size_t end = begin;
  while (end < text.size() && !is_blank(text[end]) && text[end] != '\r' && text[end] != '\n') ++end;
  return reads_as_cookie_pair(text.substr(begin, end - begin));
}

// Whether the word at `at` is a sentence's (`prefix_word_kind`).
bool sentence_word_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && end - at <= kLongestShapedPrefix && !is_space_or_control(text[end])) ++end;
  return end > at && prefix_word_kind(text.substr(at, end - at)) == PrefixWord::kSentence;
}

// Whether a word shaped as a credential (`reads_as_next_line_credential`; no name or number of
// prose, `reads_as_name_in_prose`) stands at `at` or after it on its line, in quotes or brackets
// or not ("rejected Token Zq8w…", "docs at 'Zq8w…'"). The line ends at a line break (raw, or
// escaped inside a JSON string) or at the end of the JSON string `at` stands in. The look reaches
// `kLongestShapedPrefix` bytes: a line that runs on past that reach is taken to hold one.
bool credential_shaped_word_on_line(std::string_view text, std::size_t at, Scan& scan) {
  constexpr std::string_view kOpening = "\"'(<[";
  constexpr std::string_view kClosing = ",;:.!?)]>'";
  const bool in_string = scan.quotes.inside(text, at);
  std::size_t i = at;
  while (true) {
    // The blanks and opening marks before a word (a quote escaped inside a JSON string too).
    while (i < text.size() && i - at <= kLongestShapedPrefix) {
      if (text[i] == '"' && in_string) return false;  // the string ends
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
        i += 2;
      } else if (is_blank(text[i]) || kOpening.find(text[i]) != npos) {
        ++i;
      } else {
        break;
      }
    }
    if (i >= text.size() || text[i] == '\n' || text[i] == '\r' || (text[i] == '\\' && is_json_break(text, i))) return false;
    if (i - at > kLongestShapedPrefix) return true;
    std::size_t end = i;
    while (end < text.size() && end - at <= kLongestShapedPrefix && !is_space_or_control(text[end]) && text[end] != '"' &&
           text[end] != '\\') {
      ++end;
    }
    if (end - at > kLongestShapedPrefix) return true;
    std::size_t trimmed = end;
    while (trimmed > i && kClosing.find(text[trimmed - 1]) != npos) --trimmed;
    const std::string_view word = text.substr(i, trimmed - i);
    if (!word.empty() && common::text::reads_as_next_line_credential(word) && !reads_as_name_in_prose(word)) return true;
    i = end > i ? end : i + 1;  // (a backslash of the text alone)
  }
}

// The value of a credential header written on the line below its name and no deeper ("X-Api-Key:"
// then "S3cr…", "Cookie:" then "sid=…; csrftoken=…", "Proxy-Authorization:" then "Digest
// username=…", as a program that wraps its lines writes a header): read as if written after the
// name when the line `content` begins reads as that header's value, and left as it stands when it
// reads as prose or as another header. A scheme's header takes a scheme word and a word after it
// that reads as a credential (`reads_as_next_line_credential`, as the bearer form reads its
// credential on the next line), or such a word alone; a cookie's header takes a cookie's pair first
// ("sid=…"); any other takes a line of one word that reads as a credential. Only that one line is
// read (the blank lines before it aside). A name written right after a command line's header option
// and its opening quote (`quote`: "-H 'X-Api-Key:", then "S3cr…' https://…") has its value end at
// the closing quote on that line, as the same option written on one line does: the rest of the
// command stays; with no closing quote on that line, the line's first word is read as the value's
// and the value runs as the one-line option's left open does. A name that ends a sentence ("please
// enter your X-Api-Key:", `in_sentence`) takes the line below only when it is one word that reads
// as a credential, whatever the header's kind, as a password's key there takes its echoed answer:
// a line of prose stays.
std::optional<std::size_t> mask_header_value_below(std::string_view text, std::size_t content, std::string_view name,
                                                   const KeyMatch& key, char quote, Scan& scan, bool in_sentence = false) {
  std::size_t end = line_end_after(text, content);
  std::size_t close = quote == 0 ? npos : text.substr(0, end).find(quote, content);
  if (close != npos) end = close;
  while (end > content && is_blank(text[end - 1])) --end;
  const std::string_view line = text.substr(content, end - content);
  const std::size_t blank = line.find_first_of(" \t");
  const std::string_view first = line.substr(0, blank);
  bool reads = false;
  const bool one_key = blank == npos && first.back() != ':' && common::text::reads_as_next_line_credential(first);
  if (in_sentence) {
    reads = one_key;
  } else if (key.authorization) {
    const bool scheme = !first.empty() && is_letter(first[0]) && std::all_of(first.begin(), first.end(), [](char c) {
      return is_letter(c) || is_digit(c) || c == '-';
    });
    if (scheme && blank != npos) {
      const std::string_view rest = line.substr(skip_blanks(line, blank));
      reads = common::text::reads_as_next_line_credential(rest.substr(0, rest.find_first_of(" \t")));
    }
    // A credential alone, no scheme before it (as it is taken below a sentence's name too).
    reads = reads || one_key;
  } else if (names_cookie_header(name)) {
    reads = reads_as_cookie_pair(first);
  } else {
    // (Within a header option whose quote the line leaves open, "-H 'X-Api-Key:" then "S3cr…
    // https://…", the first word is read: the rest of the command follows it.)
    reads = (blank == npos || (quote != 0 && close == npos)) && first.back() != ':' &&
            common::text::reads_as_next_line_credential(first);
  }
  if (!reads) return std::nullopt;
  if (close != npos) {
    // Read in the quoted argument alone, as the one-line option's value is.
    forget_value_ends(scan);
    const std::size_t value_end = mask_value(text.substr(0, close), content, key, true, scan);
    forget_value_ends(scan);
    return value_end;
  }
  return mask_value(text, content, key, true, scan);
}

// A field whose value stands on the lines after its key's: nothing but blanks follows the
// separator on the key's line (a YAML value written below its key, a header folded onto the next
// line, "X-Auth-Token:\n <token>", a JSON member broken after its colon, `"api_key" :\n "…"`), or
// a YAML block scalar's indicator ("password: |", "password: >-"). `value` is where the blanks
// after the separator end. Every line after the key's that is indented deeper than it (blank
// lines among them) is the value's: its text is masked line by line up to the first line that is
// not; a value that opens a quoted string, an array or an object (JSON, a YAML flow) is read as
// one written after its key. A plain value whose first line is a mapping's entry is a structure
// of its own, whose fields are read as any other, and so is one no deeper than its key (a
// sibling key, or JSON's value after a quoted key, which any indentation takes), but for a
// password's, whose next line is its value all the same (its key quoted or not), and for a
// credential header's written at its record's start (`header`, its name: empty for any other
// key; a quoted key's name too, whose line below is read so), whose value may stand on the line
// below it (`mask_header_value_below`). The answer is where the scan goes on; nothing when the
// value is not on the next lines.
std::optional<std::size_t> mask_next_line_value(std::string_view text, std::size_t key_begin, std::size_t value,
                                                const KeyMatch& key, bool quoted, bool sentence_name, bool password,
                                                Scan& scan, std::string_view header = {}, char header_quote = 0,
                                                bool header_in_sentence = false) {
  const std::size_t indicator = block_indicator_end(text, value);
  const bool block = indicator != npos;
  std::size_t line = after_line_break(text, block ? indicator : value);
  if (line == npos) return std::nullopt;
  std::size_t key_line = line_begin_before(text, key_begin);
  // Where the key's name as written begins: at its opening quote for a quoted one.
  std::size_t written_key = key_begin;
  if (quoted && key_line < key_begin && (text[key_begin - 1] == '"' || text[key_begin - 1] == '\'')) {
    written_key = key_begin - 1;
    key_line = line_begin_before(text, written_key);
  }
  const std::string_view key_indentation = text.substr(key_line, indentation_at(text, key_line));
  // Blank lines before the value's first are the value's too. A comment's line between the key's
  // line and the value's ("X-Api-Key:" then "# note" then the key, "password:" then "# rotated"
  // then the password; at most `kMostCommentLinesBetween` of them) is no part of the value and
  // stays, when a line with text follows it; one that ends the text is read as the value's line.
  std::size_t first = line;
  std::size_t comments = 0;
  while (first < text.size()) {
    const std::size_t content = skip_blanks(text, first);
    std::size_t next = after_line_break(text, content);
    if (next == npos && !block && comments < common::text::kMostCommentLinesBetween &&
        common::text::is_comment_line(text.substr(content, line_end_after(text, content) - content))) {
      next = after_line_break(text, line_end_after(text, content));
      if (next == npos || skip_blanks(text, next) >= text.size()) break;
      ++comments;
    }
    if (next == npos) break;
    first = next;
  }
  std::size_t content = skip_blanks(text, first);
  if (content >= text.size()) return std::nullopt;
  const bool deeper = common::text::indented_deeper(text.substr(first, content - first), key_indentation);
  // A writer that puts its prefix before every line of a record ("[app] ", compose's "app_1  | ",
  // curl's "> ") writes it before the value's line too: a header's or a password's value stands
  // after the same prefix as its key's line holds before the key.
  if (!block && !deeper && (password || !header.empty())) {
    std::string_view prefix = text.substr(key_line, written_key - key_line);
    while (!prefix.empty() && is_blank(prefix.back())) prefix.remove_suffix(1);
    // A prompt's words before a password's key are no prefix: the record's tokens before them are
    // ("[app] Enter passphrase:" then "[app] …").
    if (password && text.substr(first, prefix.size()) != prefix && closes_prompt(text, key_begin)) {
      std::size_t word = 0;
      while (word < prefix.size()) {
        word = skip_blanks(prefix, word);
        std::size_t end = word;
        while (end < prefix.size() && !is_blank(prefix[end])) ++end;
        if (end > word && prefix_word_kind(prefix.substr(word, end - word)) == PrefixWord::kSentence) break;
        word = end;
      }
      prefix = prefix.substr(0, std::min(word, prefix.size()));
      while (!prefix.empty() && is_blank(prefix.back())) prefix.remove_suffix(1);
    }
    // (A sequence's mark is no writer's prefix: "- password:" then "- …" is the next item.)
    const std::string_view own = prefix.substr(std::min(prefix.size(), key_indentation.size()));
    if (!own.empty() && own != "-" && text.substr(first, prefix.size()) == prefix) {
      const std::size_t after = skip_blanks(text, first + prefix.size());
      if (after < text.size() && text[after] != '\n' && text[after] != '\r') content = after;
    }
  }
  const char opening = text[content];
  const bool opens_structure = opening == '"' || opening == '\'' || opening == '{' || opening == '[';
  if (!block) {
    // A name a sentence uses with a colon ("refresh token:") takes the next line only for what
    // looks like a credential.
    if (sentence_name && !credential_follows(text, content)) return std::nullopt;
    if (opens_structure && (deeper || quoted)) return mask_value(text, content, key, false, scan);
    // A string opened right below its key, no deeper ("password:" then "\"S" then "T\""), is its
    // value, read as one written after the key: up to its closing quote, over its lines; unless it
    // is a mapping's quoted key ("\"user\": bob"). Below a password's key a flow opened so is too.
    if (opens_structure && (password || opening == '"' || opening == '\'') && !begins_quoted_mapping_entry(text, content)) {
      return mask_value(text, content, key, false, scan);
    }
    if (begins_mapping_entry(text, content)) return std::nullopt;
    // An authorization folded onto the next line: its scheme word and credentials, as on one line;
    // the lines deeper than the key's after that one are the value's too. A block sequence
    // indented below the key ("Authorization:" then "  - Token …") has no scheme word: its "-"
    // is an item's mark, and every line of it is the value's, as below.
    if (key.authorization && deeper && !begins_sequence_item(text, content)) {
      const std::size_t end = mask_value(text, content, key, false, scan);
      const std::size_t next = after_line_break(text, line_end_after(text, content));
      if (next == npos || end > next) return end;
      first = next;
    }
    // A block sequence written at its key's indentation ("api_keys:" then "- k1", "- k2"): every
    // item is the value's, and so is every line deeper than the key among them (an item at the
    // key's indentation after deeper lines too).
    if (!deeper && begins_sequence_item(text, content) && text.substr(first, content - first) == key_indentation) {
      return mask_deeper_lines(text, first, key_indentation, key, scan, true);
    }
    if (!deeper) {
      // A credential header's value on the line below its name, or a quoted key's ("\"api_key\":"
      // then the key), when that line reads as the value (blank lines between it and the name are
      // the value's, as above).
      if (!header.empty() && !password) return mask_header_value_below(text, content, header, key, header_quote, scan);
      // One that ends a sentence: a key alone on the line below (an echoed answer to a prompt).
      if (header_in_sentence && !password) {
        return mask_header_value_below(text, content, std::string_view(), key, 0, scan, true);
      }
      // A password's value on the line below its key, no deeper ("password:\nhunter2",
      // "\"password\":\nhunter2", as a prompt's answer is echoed): that line's text; not a prompt
      // for a secret again (a tool asking twice, the first answer not echoed).
      if (!password) return std::nullopt;
      std::size_t end = line_end_after(text, first);
      while (end > content && is_blank(text[end - 1])) --end;
      if (!is_kept_value(text.substr(content, end - content)) &&
          common::text::secret_prompt_end(text.substr(0, end), content) == npos) {
        scan.spans.push_back({content, end});
      }
      return end;
    }
  } else if (!deeper) {
    return std::nullopt;  // an empty block
  }
  // Past a block scalar's lines, a sequence's item at the key's indentation is none of its text.
  return mask_deeper_lines(text, first, key_indentation, key, scan, !block);
}

// The value under the YAML anchor at `at` ("&name", then perhaps a tag): one written on the
// anchor's line (a quoted string up to its closing quote, any other up to a comment or the
// line's end), or a block or a value on the lines below, as a key's is. The answer is where the
// value ends.
std::size_t mask_anchored_value(std::string_view text, std::size_t at, Scan& scan) {
  const std::size_t value = after_node_properties(text, at);
  if (value >= text.size()) return text.size();
  const char c = text[value];
  if (c == '\n' || c == '\r' || c == '|' || c == '>') {
    if (auto end = mask_next_line_value(text, at, value, KeyMatch{.secret = true}, false, false, false, scan)) return *end;
    // A structure below the anchor's line (a block mapping, "keys: &k" then "  user: …"): an alias
    // takes all of it, every line of it loses its text.
    const std::size_t line = after_line_break(text, value);
    if (line == npos || c == '|' || c == '>') return value;
    const std::size_t key_line = line_begin_before(text, at);
    return mask_deeper_lines(text, line, text.substr(key_line, indentation_at(text, key_line)), KeyMatch{.secret = true},
                             scan);
  }
  if (c == '[' || c == '{') {
    // A flow collection ("&k [k1, k2]", over lines or not): its strings and plain scalars.
    Walk walk{value, 0, {}};
    walk.end = mask_structure(text, value, scan.spans, &walk.strings);
    mask_flow_plain_scalars(text, walk, scan.spans);
    return walk.end;
  }
  const std::size_t line_end = line_end_after(text, value);
  std::size_t begin = value;
  std::size_t end = line_end;
  if (c == '"' || c == '\'') {
    begin = value + 1;
    end = begin;
    // A single-quoted string writes its quote doubled ("'it''s'"); a double-quoted one escapes it.
    while (end < line_end) {
      if (c == '\'' && text[end] == '\'' && end + 1 < line_end && text[end + 1] == '\'') {
        end += 2;
      } else if (text[end] == c) {
        break;
      } else {
        end += c == '"' && text[end] == '\\' && end + 1 < line_end ? 2 : 1;
      }
    }
    end = std::min(end, line_end);
  } else {
    for (std::size_t hash = value; hash < line_end; ++hash) {
      if (text[hash] == '#' && is_blank(text[hash - 1])) {
        end = hash;
        break;
      }
    }
    while (end > begin && is_blank(text[end - 1])) --end;
  }
  if (end > begin && !is_kept_value(text.substr(begin, end - begin))) scan.spans.push_back({begin, end});
  return line_end;
}

// The YAML anchors of the text, read once a scan: a "&" at a line's start, after a blank or a
// flow's mark, followed by its name and a blank.
void read_anchors(std::string_view text, Scan& scan) {
  if (scan.anchors_read) return;
  scan.anchors_read = true;
  for (std::size_t at = text.find('&'); at != npos; at = text.find('&', at + 1)) {
    if (at > 0 && !is_space_or_control(text[at - 1]) && text[at - 1] != '[' && text[at - 1] != '{' && text[at - 1] != ',') {
      continue;
    }
    const std::size_t name_end = node_property_end(text, at);
    if (name_end != npos) scan.anchors.push_back({text.substr(at + 1, name_end - at - 1), at});
  }
  scan.anchors_by_name.resize(scan.anchors.size());
  for (std::size_t i = 0; i < scan.anchors.size(); ++i) scan.anchors_by_name[i] = i;
  std::stable_sort(scan.anchors_by_name.begin(), scan.anchors_by_name.end(),
                   [&](std::size_t a, std::size_t b) { return scan.anchors[a].name < scan.anchors[b].name; });
}

// Where the name of the YAML alias at `star` ("*name") ends, or npos when none stands there.
std::size_t alias_end(std::string_view text, std::size_t star) {
  std::size_t end = star + 1;
  while (end < text.size() && end - star < kLongestNodeProperty && !ends_anchor_name(text[end])) ++end;
  if (end == star + 1 || (end < text.size() && !ends_anchor_name(text[end]))) return npos;
  return end;
}

// Every anchor of the name of the alias at [star, end) is wanted (its value loses its text once
// the scan is over); false when the text holds no such anchor.
bool want_anchors(std::string_view text, std::size_t star, std::size_t end, Scan& scan) {
  read_anchors(text, scan);
  const std::string_view name = text.substr(star + 1, end - star - 1);
  const auto first = std::lower_bound(scan.anchors_by_name.begin(), scan.anchors_by_name.end(), name,
                                      [&](std::size_t anchor, std::string_view n) { return scan.anchors[anchor].name < n; });
  if (first == scan.anchors_by_name.end() || scan.anchors[*first].name != name) return false;
  // Every anchor of a name is wanted at once: a later alias of it finds the first one wanted.
  if (!scan.anchors[*first].wanted) {
    for (auto at = first; at != scan.anchors_by_name.end() && scan.anchors[*at].name == name; ++at) {
      scan.anchors[*at].wanted = true;
    }
  }
  return true;
}

// The YAML alias at `star` ("*name") under a secret key: the anchors of its name are wanted, the
// alias stays; nothing when the text holds no such anchor (the alias's word is then read as the
// value).
std::optional<std::size_t> mask_aliased_value(std::string_view text, std::size_t star, Scan& scan) {
  const std::size_t end = alias_end(text, star);
  if (end == npos || !want_anchors(text, star, end, scan)) return std::nullopt;
  return end;
}

// How far back from an alias its key is read ("password: *a", "'api_key' : *a").
constexpr std::size_t kLongestAliasKey = 128;

// The aliases under secret keys that the scan of the fields passed by (inside a value or a
// structure masked whole, whose fields it does not read): each "*name" after a key's ":" and
// blanks, the key naming a secret, wants its anchors too.
void want_aliased_anchors(std::string_view text, Scan& scan) {
  if (text.find('&') == npos) return;
  for (std::size_t star = text.find('*'); star != npos; star = text.find('*', star + 1)) {
    const std::size_t end = alias_end(text, star);
    if (end == npos) continue;
    std::size_t colon = star;
    while (colon > 0 && star - colon < kLongestAliasKey && is_blank(text[colon - 1])) --colon;
    if (colon == star || colon == 0 || text[colon - 1] != ':') continue;
    std::size_t key_end = colon - 1;
    while (key_end > 0 && is_blank(text[key_end - 1])) --key_end;
    if (key_end > 0 && (text[key_end - 1] == '"' || text[key_end - 1] == '\'')) --key_end;
    std::size_t key_begin = key_end;
    while (key_begin > 0 && key_end - key_begin < kLongestAliasKey && (is_key_char(text[key_begin - 1]) || is_blank(text[key_begin - 1]))) {
      --key_begin;
    }
    while (key_begin < key_end && is_blank(text[key_begin])) ++key_begin;
    if (key_begin < key_end && names_secret(text.substr(key_begin, key_end - key_begin))) {
      (void)want_anchors(text, star, end, scan);
    }
  }
}

// The values of the wanted anchors, in the text's order: one that stands inside the value of
// one before it (masked already whole) is not read again, so that the text is read once.
void mask_wanted_anchors(std::string_view text, Scan& scan) {
  want_aliased_anchors(text, scan);
  std::size_t masked_until = 0;
  for (const auto& anchor : scan.anchors) {
    if (!anchor.wanted || anchor.at < masked_until) continue;
    masked_until = std::max(masked_until, mask_anchored_value(text, anchor.at, scan));
  }
}

// Whether the anchor at `at` ("&name") stands where YAML writes one before a node: at its line's
// start, after a flow's "[", "{" or ",", or after a blank that follows a mapping's key and its
// colon or a list item's "-" that begins its line; tags may stand before it ("!!str &name"). Its
// name is read as any node property's ("&db:pw", "&db/pw"); "cd x && make" holds none.
bool stands_as_yaml_anchor(std::string_view text, std::size_t at) {
  const std::size_t end = node_property_end(text, at);
  if (end == npos || text[at] != '&') return false;
  const std::size_t line = line_begin_before(text, at);
  // Where the node's properties begin: back over the tags before the anchor.
  std::size_t node = at;
  for (std::size_t count = 1; count < kMostNodeProperties; ++count) {
    std::size_t before = node;
    while (before > line && is_blank(text[before - 1])) --before;
    if (before == node) break;
    std::size_t word = before;
    while (word > line && !is_space_or_control(text[word - 1])) --word;
    if (text[word] != '!' || node_property_end(text, word) != before) break;
    node = word;
  }
  std::size_t before = node;
  while (before > line && is_blank(text[before - 1])) --before;
  if (before == line) return true;
  if (text[before - 1] == '[' || text[before - 1] == '{' || text[before - 1] == ',') return true;
  if (before == node) return false;
  if (text[before - 1] == ':') return before - 1 > line && !is_blank(text[before - 2]);
  return text[before - 1] == '-' && skip_blanks(text, line) == before - 1;
}

// How far back an index's opening bracket is looked for before its key's quote or ":" (blanks and
// the backslashes of an escaped quote between them).
constexpr std::size_t kLongestIndexOpening = 16;

// Whether the key at [key_begin, key_end) is written as an index between brackets (its "]" after
// the key's closing quote or the key itself): in quotes (`config["password"]`, `ENV['API_TOKEN']`,
// `config[\"password\"]` inside a JSON string, `os.environ[ "OPENAI_API_KEY" ]`) or as a symbol
// (`settings[:secret_key_base]`, `settings[:"api-key"]`). Its separator and value follow the "]".
bool indexes_key(std::string_view text, std::size_t key_begin, std::size_t key_end, bool quoted, char quote,
                 char closing) {
  std::size_t open = key_begin;
  if (closing == '}' && !quoted) {
    // A hash's element in Perl's braces, its key bare (`$ENV{API_TOKEN}`).
  } else if (quoted) {
    // Back to its opening quote, as the key's name is read ("pass phrase").
    const std::string_view read = common::text::key_name_read(text, key_begin, key_end, true, false);
    open = static_cast<std::size_t>(read.data() - text.data());
    if (open == 0 || text[open - 1] != quote) return false;
    --open;
    while (open > 0 && text[open - 1] == '\\') --open;
    if (open > 0 && text[open - 1] == ':') --open;  // a quoted symbol (`settings[:"api-key"]`)
  } else if (open == 0 || text[open - 1] != ':') {
    return false;
  } else {
    --open;
  }
  const std::size_t quote_at = open;
  while (open > 0 && quote_at - open < kLongestIndexOpening && is_blank(text[open - 1])) --open;
  if (closing == '}') return open > 1 && text[open - 1] == '{' && is_key_char(text[open - 2]);
  return open > 0 && text[open - 1] == '[';
}

// How far a tuple's items (or a call's arguments) are read for its closing ")".
constexpr std::size_t kLongestTuple = 2048;

// The text of one item of a tuple, [begin, end) with its blanks and line breaks aside: a quoted
// string within its quotes, a keyword's or a hash's entry its value (`password="…"`, `user:
// "…"`, the name kept), any other whole (`b'…'`, a word, a nested list).
void mask_tuple_item(std::string_view text, std::size_t begin, std::size_t end, Scan& scan) {
  const std::string_view item = text.substr(0, end);
  // Past the names of a keyword's or a hash's entry ("password=", "user: ", "'k' => "), each
  // followed by its separator.
  while (begin < end) {
    std::size_t name_end = begin;
    while (name_end < end && name_end - begin < kLongestQuotedKey && is_key_char(text[name_end])) ++name_end;
    const std::size_t separator = skip_blanks(item, name_end);
    if (name_end == begin || separator >= end || (text[separator] != '=' && text[separator] != ':') ||
        (separator + 1 < end && text[separator + 1] == text[separator])) {
      break;
    }
    std::size_t value = separator + 1;
    if (text[separator] == '=' && value < end && text[value] == '>') ++value;
    begin = skip_white_space(item, value);
  }
  if (begin >= end) return;
  if (auto string = string_at(item, begin); string && string->after == end) {
    const std::string_view content = text.substr(string->content_begin, string->content_end - string->content_begin);
    if (!is_kept_value(content)) scan.spans.push_back({string->content_begin, string->content_end});
    return;
  }
  const std::string_view written = text.substr(begin, end - begin);
  if (!is_kept_value(written) && !is_unquoted_literal(written)) scan.spans.push_back({begin, end});
}

// The tuple or the call's arguments that open at the "(" at `open`, under a secret key or after a
// secret-named call's name (`auth=("alice", "S3cret")`, `HTTPBasicAuth('alice', 'S3cret')`,
// `auth=make_auth("alice", "S3cret")`): every item loses its text (`mask_tuple_item`) but the
// first of two or more when it is written as a string, a user's name, kept as "curl -u
// alice:…" keeps one (a first item written otherwise, "(alice, S3cret)", may be a password's
// own text and goes too). The items are apart by the commas outside strings and nested brackets,
// read up to the ")" that closes it (over lines too), within `kLongestTuple` bytes: a tuple the
// text's end cuts ends there; one still open past them loses the rest of its line after its first
// item. Nothing when what opens there is no tuple: one item that is no string ("(see docs)",
// "()"), read as a plain value is; with `quoted_call` (a call written as a key's value, whose name
// might be a password's text, "Tr0ub(4,dor)"), any whose first item is no string. The answer is
// where the scan goes on: inside it (a string the text does not pair as its writer meant may hold
// a field of its own).
// The words a variable's name ends with when it names the secret it holds ("password",
// "api_key", "self.apiKey"), in lower case.
constexpr std::string_view kSecretVariableWords[] = {"password",   "passwords", "passwd", "pwd",         "pass",
                                                     "passphrase", "secret",    "secrets", "token",      "tokens",
                                                     "key",        "keys",      "apikey", "credential", "credentials"};

// Whether a name of letters, "_" and "." names a secret as a variable's name does: its last word
// (after the last "_" or ".", or where a capital follows a small letter) is one of those words,
// written in small letters or in capitals, or capitalised after another word ("password",
// "PASSWORD", "self.api_key", "apiKey", "DB_PASS"). A word that merely ends with one
// ("supersecret", "adminpassword") or a lone capitalised one ("Password") reads as a value.
bool names_secret_variable(std::string_view name) {
  // (A trailing "_" or ".", "password_", is none of the word.)
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == '_' || name[end - 1] == '.')) --end;
  std::size_t begin = end;
  while (begin > 0 && name[begin - 1] != '_' && name[begin - 1] != '.') {
    --begin;
    if (begin > 0 && name[begin] >= 'A' && name[begin] <= 'Z' && name[begin - 1] >= 'a' && name[begin - 1] <= 'z') break;
  }
  if (begin == end) return false;
  const std::string_view word = name.substr(begin, end - begin);
  const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  const bool small = std::none_of(word.begin(), word.end(), capital);
  const bool capitals = std::all_of(word.begin(), word.end(), capital);
  const bool capitalised = begin > 0 && capital(word[0]) && std::none_of(word.begin() + 1, word.end(), capital);
  if (!small && !capitals && !capitalised) return false;
  for (const std::string_view known : kSecretVariableWords) {
    if (equals_folded(word, known)) return true;
  }
  return false;
}

std::optional<std::size_t> mask_tuple(std::string_view text, std::size_t open, bool quoted_call, Scan& scan,
                                      std::size_t* close) {
  // A call's first argument opens a string at once.
  if (quoted_call) {
    const std::size_t first = skip_blanks(text, open + 1);
    if (first >= text.size() || (text[first] != '"' && text[first] != '\'' && text[first] != '\\')) return std::nullopt;
  }
  const std::string_view window = text.substr(0, std::min(text.size(), open + kLongestTuple));
  std::vector<Span> items;
  std::size_t item_begin = open + 1;
  std::size_t depth = 0;
  std::size_t at = open + 1;
  bool closed = false;
  while (at < window.size()) {
    const char c = window[at];
    if (c == '"' || c == '\'' || c == '\\') {
      if (auto string = string_at(window, at)) {
        at = std::max(string->after, at + 1);
        continue;
      }
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) {
        closed = true;
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back({item_begin, at});
      item_begin = at + 1;
    }
    ++at;
  }
  const std::size_t end = std::min(at, window.size());
  items.push_back({item_begin, end});
  // Each item without the white space around it; an empty one (after a trailing comma) is none.
  std::vector<Span> written;
  for (Span item : items) {
    item.begin = skip_white_space(text.substr(0, item.end), item.begin);
    while (item.end > item.begin && is_space_or_control(text[item.end - 1])) --item.end;
    if (item.end > item.begin) written.push_back(item);
  }
  if (written.empty()) return std::nullopt;
  // The first item written as a string, whole ("'alice'", not "alice" nor "'a' + b").
  const auto first_string = string_at(text.substr(0, written.front().end), written.front().begin);
  const bool quoted_first = first_string && first_string->after == written.front().end;
  if (!quoted_first && (items.size() < 2 || quoted_call)) return std::nullopt;
  if (!closed && end < text.size()) {
    // Still open past the bound: the rest of its line after its first item goes.
    const std::size_t from = items.size() >= 2 && quoted_first ? items.front().end + 1 : open + 1;
    const std::size_t line_end = line_end_after(text, end);
    scan.spans.push_back({from, line_end});
    return line_end;
  }
  // A tuple of variables' names, its last naming the secret it holds (`auth=(user, password)`,
  // `auth=(self.user, self.api_key)`): names written in code, no values (letters, "_" and "."
  // only: "hunter2" is none), kept as written. The last one's own word is a secret's name alone
  // (`names_secret_variable`): "supersecret", "Password", "adminpassword" are values.
  const auto names_variable = [&text](const Span& item) {
    if (!is_letter(text[item.begin]) && text[item.begin] != '_') return false;
    for (std::size_t at = item.begin; at < item.end; ++at) {
      if (!is_letter(text[at]) && text[at] != '_' && text[at] != '.') return false;
    }
    return true;
  };
  const std::string_view last = text.substr(written.back().begin, written.back().end - written.back().begin);
  if (closed && written.size() >= 2 && std::all_of(written.begin(), written.end(), names_variable) &&
      match_key(last, false).secret && names_secret_variable(last)) {
    if (close != nullptr) *close = end + 1;
    return end + 1;
  }
  for (std::size_t item = written.size() >= 2 && quoted_first ? 1 : 0; item < written.size(); ++item) {
    mask_tuple_item(text, written[item].begin, written[item].end, scan);
  }
  if (close != nullptr) *close = closed ? end + 1 : end;
  return open + 1;
}

// The field whose key is text[key_begin, key_end), when the key names a secret and is followed
// by its separator and a value: its masked parts go into the scan's spans, and the answer is where
// the scan goes on.
std::optional<std::size_t> mask_field(std::string_view text, std::size_t key_begin, std::size_t key_end,
                                      Scan& scan) {
  // A header's name glued to an arrow ("X-Auth-Token->…"): the word's last "-" is the arrow's.
  const bool glued_arrow = key_end > key_begin + 1 && text[key_end - 1] == '-' && key_end < text.size() && text[key_end] == '>';
  if (glued_arrow) --key_end;
  std::size_t i = key_end;
  bool quoted = false;
  char quote_kind = 0;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == '`')) {
    quoted = true;
    quote_kind = text[i];
    ++i;
  } else if (i < text.size() && text[i] == '\\') {
    std::size_t quote = i;
    while (quote < text.size() && text[quote] == '\\') ++quote;
    if (quote < text.size() && text[quote] == '"') {
      quoted = true;
      quote_kind = '"';
      i = quote + 1;
    }
  }
  i = skip_blanks(text, i);
  // A key written as an index (`config["password"] = …`, `ENV['API_TOKEN'] = …`,
  // `settings[:secret_key_base] = …`): its separator follows the "]". Such a key is an
  // identifier's, never a sentence's word.
  // In Perl, also a hash's element in braces (`$ENV{API_TOKEN} = …`, `$ENV{'API_TOKEN'} = …`).
  const bool indexed = i < text.size() && (text[i] == ']' || text[i] == '}') &&
                       indexes_key(text, key_begin, key_end, quoted, quote_kind, text[i]);
  if (indexed) i = skip_blanks(text, i + 1);
  // A key in backticks is read only as an index (`` config[`password`] ``): elsewhere they mark
  // a word of a sentence as code.
  if (quote_kind == '`' && !indexed) return std::nullopt;
  // An assignment that sets a value only where none is set, or at once (`password ||= …`, Make's
  // `API_TOKEN ?= …` and `API_TOKEN := …`, Go's `password := …`): its "=" is the separator.
  if (i + 2 < text.size() && text[i] == '|' && text[i + 1] == '|' && text[i + 2] == '=') {
    i += 2;
  } else if (i + 1 < text.size() && (text[i] == '?' || text[i] == ':') && text[i + 1] == '=') {
    i += 1;
  }
  // An arrow after blanks ("X-Auth-Token -> …", as a header's mapping is printed), glued to the
  // name ("X-Auth-Token->…") or after a quoted name ("\"X-Auth-Token\" -> \"…\"") separates a
  // header's name from its value; it is looked at only after a word read as a key, and taken only
  // after a name written as a header's (below), so a sentence's arrow stays one.
  const bool arrow = (quoted || glued_arrow || i > key_end) && i + 1 < text.size() && text[i] == '-' && text[i + 1] == '>';
  if (i >= text.size() || (text[i] != ':' && text[i] != '=' && !arrow)) return std::nullopt;
  const bool colon = text[i] == ':';
  // A hash's arrow (`:password=>"…"`, `'password' => '…'`) is the separator whole.
  if (!colon && i + 1 < text.size() && text[i + 1] == '>') ++i;
  std::string_view name = text.substr(key_begin, key_end - key_begin);
  // A quoted key is read whole, its blanks aside ("API Key"): back to its opening quote (the one
  // reader of a key's name the line reader reads too).
  if (quoted) name = common::text::key_name_read(text, key_begin, key_end, true, colon);
  // Written as a header's name: with a colon, one holding a "-" or standing at its line's start;
  // with "=", one of letters, digits and "-" holding a "-" ("X-Auth-Key=…", as a header passed
  // as a setting is written).
  // (An object's member is read after its last ".": `config.X-Auth-Key=…`.)
  const std::string_view member = quoted ? name : name.substr(name.rfind('.') + 1);
  const bool header_shaped = member.find('-') != npos && std::all_of(member.begin(), member.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '-';
  });
  if (arrow && !header_shaped) return std::nullopt;
  // A credential header's name of one word ("Apikey", "Cookie") is one behind its record's
  // prefix as well ("[app] Apikey: …"), and so is one spelled with "_" for "-" whose value
  // stands on the line below; one spelled so that names no secret as a field's key
  // ("X_Signing_Key") is a header's wherever it stands (a field's key that does, "[app] api_key:
  // …", is read as a field's); within a sentence before its words ("see the x_cache_key: docs for
  // details") it takes the word after it as a header's name does there, the words after it kept.
  const auto header_behind_prefix = [&] {
    if (!names_header_line_key(name)) return false;
    if (name.find('_') != npos && !match_key(name, false).secret) return true;
    return (name.find('_') == npos || ends_line_at(text, i + 1)) && at_record_start_of_name(text, key_begin, i + 1);
  };
  const bool header =
      !quoted && (colon ? name.find('-') != npos || at_line_start(text, key_begin) || header_behind_prefix() : header_shaped);
  KeyMatch key = match_key(name, header || (quoted && name.find('-') != npos));
  if (!key.secret && !quoted && colon) {
    // A label of two words before its colon reads as one name ("API Key: …", "Secret Key: …")
    // when the first is capitalised and the second alone names no secret.
    const std::string_view label = common::text::key_name_read(text, key_begin, key_end, false, true);
    if (label.size() > name.size()) {
      name = label;
      key = match_key(name, false);
    }
  }
  if (!key.secret) return std::nullopt;
  std::size_t value = skip_blanks(text, i + 1);
  if (value >= text.size()) return std::nullopt;
  if (answers_whether_password_used(text, key_begin, value)) return value;
  const bool sentence_name = colon && !quoted && !indexed && !key.takes_colon_unquoted && !is_identifier_name(name);
  // A YAML tag or anchor before the value ("password: !!str |", "token: &t >-", "secret: !vault
  // |", "api_key: &a !!str hunter2"; after a colon, as YAML writes a key) is no part of it: the
  // value is what follows them. An alias
  // ("password: *t") stands for the value its anchor names elsewhere in the text.
  const std::size_t content = colon ? after_node_properties(text, value) : value;
  if (colon && mask_node_properties_read_as_value(text, key_begin, value, content, scan)) {
    return content < text.size() && text[content] == '#' ? line_end_after(text, content) : content;
  }
  if (content < text.size() && text[content] == '*') {
    if (auto next = mask_aliased_value(text, content, scan)) return next;
  }
  // A credential header's name at its record's start, whose value may stand on the line below it.
  const bool header_line =
      colon && !quoted && !indexed && at_record_start_of_name(text, key_begin, i + 1) && names_header_line_key(name);
  // A quoted key's value may stand on the line below it as well, read as a header's is (a quoted
  // key is an identifier's, no sentence's word).
  const std::string_view header_name = header_line || quoted ? name : std::string_view();
  // One written within a sentence, ending its line ("please enter your X-Api-Key:").
  const bool header_in_sentence = colon && !quoted && !indexed && !header_line && names_header_line_key(name);
  // The opening quote of a command line's header option right before the name ("-H 'X-Api-Key:").
  const char header_quote =
      header_line && key_begin > 0 && (text[key_begin - 1] == '\'' || text[key_begin - 1] == '"') ? text[key_begin - 1] : 0;
  if (content < text.size() &&
      (text[content] == '\n' || text[content] == '\r' || text[content] == '|' || text[content] == '>')) {
    if (auto next = mask_next_line_value(text, key_begin, content, key, quoted, sentence_name, names_password(name), scan,
                                         header_name, header_quote, header_in_sentence)) {
      return next;
    }
  }
  // A YAML comment after the key ("password: # rotated", also after tags) leaves the value to
  // the lines below it, as a line break does; the comment is masked as well (a value that begins
  // with "#" reads the same).
  if (colon && !quoted && content < text.size() && text[content] == '#' && content > i + 1 && is_blank(text[content - 1])) {
    if (const std::size_t comment_end = line_end_after(text, content); comment_end < text.size()) {
      mask_next_line_value(text, key_begin, comment_end, key, quoted, sentence_name, names_password(name), scan,
                           header_name, header_quote);
    }
  }
  // A value on the key's line after its tags: the tags stay.
  if (content > value && content < text.size() && !is_space_or_control(text[content])) value = content;
  // A name a sentence uses with a colon ("refresh token: timed out") takes one all the same when
  // it is written as an identifier ("access_token:", "refreshToken:") or when what follows looks
  // like a credential ("token: T0k3nV4lu3").
  if (sentence_name && !credential_follows(text, value)) {
    bool below = false;
    if (!credential_past_first_word(text, value, true, scan, below)) return std::nullopt;
  }
  // A credential header's name within a sentence, after a sentence's words, before words of it
  // ("see the X-Api-Key: docs for details"): the word after the name is taken as its value all the
  // same, as a key of letters alone ("opensesame") reads as a word, and the words after it stay,
  // unless what follows reads as a credential or a cookie's pair after a cookie's name. An
  // authorization's value is a scheme and a credential, two words: its line is read as a header's.
  // (Nor when a word shaped as a credential stands anywhere after the name on its line, "see the
  // X-Api-Key: failed Zq8w… for details", "… rejected Token Zq8w…": the line is read as a
  // header's.) The sentence goes on after the word only where a word that joins a sentence's
  // parts, or a mark, follows it ("docs for details", "docs, then retry"); a value of words that
  // runs on ("horse battery staple") is the value whole, to the line's end.
  if (header && colon && !quoted && !indexed && !key.authorization && sentence_word_at(text, value) &&
      !at_record_start(text, key_begin) && !behind_shaped_record_prefix(text, key_begin) &&
      !credential_follows(text, value) && !(names_cookie_header(name) && pair_follows(text, value)) &&
      !credential_shaped_word_on_line(text, value, scan) && sentence_goes_on_after_word(text, value)) {
    key.line_value = false;
  }
  // A password written at a line's start with a colon or with blanks after its "=" (`password: my
  // pass phrase`, `DB_PASSWORD= a b c d`) holds its blanks: its value runs over the words after it
  // up to the line's end, the next field or a flag. One written `NAME=value` ends at its first
  // blank, as a variable set before a command does (`PGPASSWORD=S psql -h db`). So does one that
  // ends a prompt ("Enter passphrase: correct horse battery staple"): what follows is the answer
  // echoed, whole, as it is on the line below the prompt.
  const bool spaced = colon || (i + 1 < text.size() && is_blank(text[i + 1]));
  key.runs_over_words = !quoted && spaced && names_password(name) &&
                        (at_record_start(text, key_begin) || (colon && closes_prompt(text, key_begin)));
  if (key.runs_over_words) key.line_value = false;
  // A header written as one quoted argument of a command line (`curl -H 'X-Api-Key: …' https://…`)
  // ends at its closing quote: the rest of the command stays.
  if (!quoted && colon && key_begin > 0 && text[key_begin - 1] == '\'') {
    // (A value that itself begins with the quote is read as any other.)
    const std::size_t close = text[value] == '\'' ? text.size() : closing_single_quote(text, value, scan);
    if (close < text.size()) {
      // The value is read in the argument alone: the ends remembered from reads of the whole text
      // do not hold in it, nor do the ones read in it hold in the whole text.
      forget_value_ends(scan);
      const std::size_t end = mask_value(text.substr(0, close), value, key, true, scan);
      forget_value_ends(scan);
      return end;
    }
  }
  // A count of tokens is kept as it stands.
  if (const std::size_t count_end = token_count_end(text, value, name); count_end != npos) return count_end;
  // A sentence after a credential header's name keeps its words; the scan goes on after the first.
  // A cookie's pair after the word is the header's value all the same ("Cookie: none sid=…").
  if ((key.authorization || (names_header_line_key(name) && !names_password(name))) && colon && !quoted) {
    if (const std::size_t word_end = authorization_sentence_word_end(text, value);
        word_end != npos && !(names_cookie_header(name) && pair_follows(text, word_end))) {
      // An authorization's scheme and its credentials or parameters after the word are its value
      // all the same ("Authorization: failed Digest username=alice, response=…").
      if (const std::size_t scheme = skip_blanks(text, word_end); key.authorization && scheme_and_credentials_at(text, scheme)) {
        return mask_value(text, scheme, key, true, scan);
      }
      return word_end;
    }
  }
  // A key written inside a string that the string ends right after (`{"x":"password:","y":1}`):
  // its value is empty, and the quote and what follows it belong to the record around the string.
  if (!quoted && text[value] == '"' && (value + 1 == text.size() || text[value + 1] == ',' || text[value + 1] == '}' ||
                                        text[value + 1] == ']') &&
      inside_quoted_string(text, key_begin, scan)) {
    return value + 1;
  }
  const std::size_t next = mask_value(text, value, key, colon && !quoted && !indexed, scan);
  // A flow collection after a key written without quotes (YAML's "api_keys: [k1, k2]",
  // "password: {user: u, pin: p}"): its plain scalars are values too, not only its strings.
  if (!quoted && (text[value] == '[' || text[value] == '{') && !scan.walks.empty() && scan.walks.front().begin == value) {
    mask_flow_plain_scalars(text, scan.walks.front(), scan.spans);
  }
  return next;
}

// The most members read between a name/value record's name and its value
// (`{"name": "X-Api-Key", "in": "header", "value": "…"}`).
constexpr std::size_t kMostMembersBetween = 8;

// Whether the string or bare word whose first byte is at `at` (after its quote, `open`; "=" for a
// bare one) is the value of a record's name member (`"name": "…"`, `name=…`, `'key': '…'`,
// `\"header\": \"…\"`).
bool follows_record_name_member(std::string_view text, std::size_t at, char open) {
  std::size_t i = at - 1;
  if (open != '=') {
    while (i > 0 && text[i - 1] == '\\') --i;
    i = white_space_before(text, i);
    if (i == 0 || (text[i - 1] != ':' && text[i - 1] != '=')) return false;
    --i;
  }
  i = white_space_before(text, i);
  bool quoted = false;
  if (i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'')) {
    quoted = true;
    --i;
    while (i > 0 && text[i - 1] == '\\') --i;
  }
  const std::size_t name_end = i;
  while (i > 0 && name_end - i < kLongestQuotedKey && is_key_char(text[i - 1])) --i;
  if (i == name_end || !names_record_name_member(text.substr(i, name_end - i))) return false;
  if (!quoted) return i == 0 || !is_key_char(text[i - 1]);
  return i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'');
}

// The member of a record that begins at `at` (its name quoted, also escaped, or bare): where its
// name is and where its separator's value begins, or nothing when no member stands there.
struct Member {
  std::size_t name_begin = 0;
  std::size_t name_end = 0;
  std::size_t value = 0;
};
std::optional<Member> member_at(std::string_view text, std::size_t at, bool bare) {
  const auto skip = [&](std::size_t from) { return bare ? skip_blanks(text, from) : skip_white_space(text, from); };
  std::size_t name_begin = at;
  bool quoted = false;
  if (text[name_begin] == '"' || text[name_begin] == '\'') {
    ++name_begin;
    quoted = true;
  } else if (text[name_begin] == '\\') {
    while (name_begin < text.size() && text[name_begin] == '\\') ++name_begin;
    if (name_begin >= text.size() || text[name_begin] != '"') return std::nullopt;
    ++name_begin;
    quoted = true;
  }
  std::size_t name_end = name_begin;
  while (name_end < text.size() && name_end - name_begin < kLongestQuotedKey && is_key_char(text[name_end])) ++name_end;
  if (name_end == name_begin) return std::nullopt;
  std::size_t i = name_end;
  if (quoted) {
    while (i < text.size() && text[i] == '\\') ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
    ++i;
  }
  i = skip(i);
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::nullopt;
  i = skip(i + 1);
  if (i >= text.size()) return std::nullopt;
  return Member{name_begin, name_end, i};
}

// Past the value of a record's member that begins at `at` and the "," (or, bare, "&" or ";")
// after it: where the next member begins, or nothing when the value is no string or plain word
// (a structure) or no such mark follows it.
std::optional<std::size_t> after_member_value(std::string_view text, std::size_t at, bool bare) {
  const auto skip = [&](std::size_t from) { return bare ? skip_blanks(text, from) : skip_white_space(text, from); };
  std::size_t after = at;
  if (text[at] == '"' || text[at] == '\'' || text[at] == '\\') {
    // A string that closes within the gap a member's value is read over (a record's other
    // members are short: `"in": "header"`).
    const std::string_view window = text.substr(at, kLongestMemberGap);
    const std::size_t open = window.find_first_of("\"'");
    if (open == npos || window.find_first_of("\"'", open + 1) == npos) return std::nullopt;
    const auto string = string_at(text, at);
    if (!string || string->content_end >= text.size() || string->after - at > kLongestMemberGap) return std::nullopt;
    after = string->after;
  } else {
    while (after < text.size() && after - at < kLongestMemberGap && !is_space_or_control(text[after]) &&
           text[after] != ',' && text[after] != '&' && text[after] != ';' && text[after] != '{' && text[after] != '[' &&
           text[after] != '}' && text[after] != ']' && text[after] != '"') {
      ++after;
    }
    if (after == at) return std::nullopt;
  }
  after = skip(after);
  if (after >= text.size() || (text[after] != ',' && !(bare && (text[after] == '&' || text[after] == ';')))) {
    return std::nullopt;
  }
  after = skip(after + 1);
  if (after >= text.size()) return std::nullopt;
  return after;
}

// The value of a credential header whose name is written as a string of its own beside it: a
// pair or a tuple (`["X-Api-Key", "k3y"]`, `('Authorization', 'Token k3y')`) or a name/value
// record (`{"name": "Cookie", "value": "…"}`, `name=X-Api-Key&value=…`), and of a secret-named
// variable in such a record (`{"name": "DB_PASSWORD", "value": "…"}`, a container's environment).
// The word at [key_begin, key_end) is the name: a pair's first item when it names a credential
// header (`names_credential_header`: `["token", "refresh"]` is a list of words); a record's
// name member's value ("name", "key", "header") when it names a secret (`names_secret_record`),
// its value member ("value", "val") the next or after other members (`"in": "header"`). The
// answer is where the scan goes on.
std::optional<std::size_t> mask_header_pair(std::string_view text, std::size_t key_begin, std::size_t key_end,
                                            Scan& scan) {
  if (key_begin == 0) return std::nullopt;
  const char open = text[key_begin - 1];
  std::size_t after = key_end;
  const bool bare = open == '=';
  if (open == '"' || open == '\'') {
    std::size_t quote = key_end;
    if (open == '"') {
      while (quote < text.size() && text[quote] == '\\') ++quote;
    }
    if (quote >= text.size() || text[quote] != open) return std::nullopt;
    after = quote + 1;
  } else if (!bare) {
    return std::nullopt;
  }
  const std::string_view name = text.substr(key_begin, key_end - key_begin);
  const bool pair_name = !bare && names_credential_header(name);
  // A call's first argument written as a string that names a secret as a key does
  // (`os.getenv("API_TOKEN", "…")`, `props.setProperty("db.password", "…")`): the next argument is
  // its value.
  const bool argument_name = !bare && match_key(name, false).secret;
  if (!pair_name && !argument_name && !names_secret_record(name)) return std::nullopt;
  // A quoted record's members and a pair's items may stand on lines of their own (pretty-printed
  // JSON, an HTTP archive's "headers").
  const auto skip = [&](std::size_t at) { return bare ? skip_blanks(text, at) : skip_white_space(text, at); };
  std::size_t i = skip(after);
  if (i >= text.size() || (text[i] != ',' && !(bare && (text[i] == '&' || text[i] == ';')))) return std::nullopt;
  i = skip(i + 1);
  if (i >= text.size()) return std::nullopt;
  if (pair_name) {
    // A pair: the name opens an array or a tuple, the value is the next string.
    std::size_t before = key_begin - 1;
    while (before > 0 && text[before - 1] == '\\') --before;
    before = white_space_before(text, before);
    if (before > 0 && (text[before - 1] == '[' || text[before - 1] == '(')) {
      if (auto string = string_at(text, i)) {
        const std::string_view content = text.substr(string->content_begin, string->content_end - string->content_begin);
        if (!is_kept_value(content)) scan.spans.push_back({string->content_begin, string->content_end});
        return string->content_begin;
      }
    }
  }
  if (argument_name) {
    std::size_t before = key_begin - 1;
    while (before > 0 && text[before - 1] == '\\') --before;
    before = skip_blanks_before(text, before);
    if (before > 1 && text[before - 1] == '(' && is_key_char(text[before - 2])) {
      if (auto string = string_at(text, i)) {
        const std::string_view content = text.substr(string->content_begin, string->content_end - string->content_begin);
        if (!is_kept_value(content)) scan.spans.push_back({string->content_begin, string->content_end});
        return string->content_begin;
      }
    }
  }
  // A record: its name member's value is the name, its value member ("value", "val") the value.
  if (!names_secret_record(name) || !follows_record_name_member(text, key_begin, open)) return std::nullopt;
  const KeyMatch key = match_key(name, name.find_first_of("_.") == npos);
  for (std::size_t members = 0; members <= kMostMembersBetween; ++members) {
    const auto member = member_at(text, i, bare);
    if (!member) return std::nullopt;
    if (names_header_value_member(text.substr(member->name_begin, member->name_end - member->name_begin))) {
      const std::size_t next = mask_value(text, member->value, key, false, scan);
      // With members read past, the scan goes on after the name: those members are read as any.
      return members == 0 ? next : key_end;
    }
    const auto next_member = after_member_value(text, member->value, bare);
    if (!next_member) return std::nullopt;
    i = *next_member;
  }
  return std::nullopt;
}

// A name/value record written with its value first (`{"value": "…", "name": "Cookie"}`,
// `value=…&name=X-Api-Key`): the word at [key_begin, key_end) is its "value" (or "val") member;
// when its name member ("name", "key", "header"; the next, or after other members) names a
// secret (`names_secret_record`: a credential header, "DB_PASSWORD"), the value is masked. The
// answer is where the scan goes on (inside the value).
[[gnu::noinline]] std::optional<std::size_t> mask_value_before_name(std::string_view text, std::size_t key_begin,
                                                                   std::size_t key_end, Scan& scan) {
  const std::string_view word = text.substr(key_begin, key_end - key_begin);
  if (!equals_folded(word, "value") && !equals_folded(word, "val")) return std::nullopt;
  // The closing quote of a quoted member's name (after the backslashes an escaped one has).
  const auto past_closing_quote = [&](std::size_t at, bool quoted) -> std::optional<std::size_t> {
    if (!quoted) return at;
    while (at < text.size() && text[at] == '\\') ++at;
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    return at + 1;
  };
  const bool quoted = key_begin > 0 && (text[key_begin - 1] == '"' || text[key_begin - 1] == '\'');
  // A quoted record's members may stand on lines of their own (pretty-printed JSON).
  const auto skip = [&](std::size_t at) { return quoted ? skip_white_space(text, at) : skip_blanks(text, at); };
  auto at = past_closing_quote(key_end, quoted);
  if (!at) return std::nullopt;
  std::size_t i = skip(*at);
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::nullopt;
  i = skip(i + 1);
  if (i >= text.size()) return std::nullopt;
  Span value{i, i};
  std::size_t after = i;
  if (auto string = string_at(text, i)) {
    value = {string->content_begin, string->content_end};
    after = string->after;
  } else {
    if (text[i] == '{' || text[i] == '[') return std::nullopt;
    after = bare_value_end(text, i, scan);
    value = {i, after};
  }
  i = skip(after);
  if (i >= text.size() || (text[i] != ',' && text[i] != '&' && text[i] != ';')) return std::nullopt;
  i = skip(i + 1);
  const bool bare = !quoted;
  for (std::size_t members = 0; members <= kMostMembersBetween; ++members) {
    if (i >= text.size()) return std::nullopt;
    const auto member = member_at(text, i, bare);
    if (!member) return std::nullopt;
    if (!names_record_name_member(text.substr(member->name_begin, member->name_end - member->name_begin))) {
      const auto next_member = after_member_value(text, member->value, bare);
      if (!next_member) return std::nullopt;
      i = *next_member;
      continue;
    }
    // The name, quoted (also escaped) or bare, and nothing more.
    std::size_t name = member->value;
    while (name < text.size() && text[name] == '\\') ++name;
    const bool name_quoted = name < text.size() && (text[name] == '"' || text[name] == '\'');
    if (name_quoted) {
      ++name;
    } else if (name != member->value) {
      return std::nullopt;
    }
    std::size_t name_end = name;
    while (name_end < text.size() && name_end - name <= kLongestRecordName && is_key_char(text[name_end])) ++name_end;
    if (name_quoted) {
      std::size_t quote = name_end;
      while (quote < text.size() && text[quote] == '\\') ++quote;
      if (quote >= text.size() || (text[quote] != '"' && text[quote] != '\'')) return std::nullopt;
    } else if (name_end < text.size() && !is_space_or_control(text[name_end]) && text[name_end] != '&' &&
               text[name_end] != ';' && text[name_end] != ',' && text[name_end] != '}' && text[name_end] != ']') {
      return std::nullopt;
    }
    if (!names_secret_record(text.substr(name, name_end - name))) return std::nullopt;
    if (!is_kept_value(text.substr(value.begin, value.end - value.begin))) scan.spans.push_back(value);
    return value.begin;
  }
  return std::nullopt;
}

// A name/value record written as YAML's block mapping, each member on a line of its own at one
// indentation (a sequence's item: `- name: X-Api-Key` and `  value: …` below it, as an HTTP
// archive's or an API description's headers and a container's environment are written; the
// value first, or other members between them, `in: header`): the word at [key_begin, key_end)
// is a member's key at its line's start (after a sequence item's "- "), its name member's
// ("name", "key", "header") or its value member's ("value", "val"). When the name member names a
// secret (`names_secret_record`: "X-Api-Key", "DB_PASSWORD"), the value member's value goes: its
// line's text after the colon, or the lines below it indented deeper (a block scalar, "value:
// |"). At most `kMostMembersBetween` other members are read between them. The answer is where
// the scan goes on (after the word), nothing when no such record stands there.
std::optional<std::size_t> mask_yaml_record(std::string_view text, std::size_t key_begin, std::size_t key_end,
                                            Scan& scan) {
  if (key_end >= text.size() || text[key_end] != ':' || (key_end + 1 < text.size() && !is_space_or_control(text[key_end + 1]))) {
    return std::nullopt;
  }
  const std::string_view word = text.substr(key_begin, key_end - key_begin);
  const bool name_first = names_record_name_member(word);
  if (!name_first && !names_header_value_member(word)) return std::nullopt;
  // The member's line: blanks, or a sequence item's "-" and blanks, before its key (read back
  // over them alone: a long line's words are not each read back to its start).
  std::size_t line = key_begin;
  while (line > 0 && is_blank(text[line - 1])) --line;
  if (line > 0 && text[line - 1] == '-' && line < key_begin) {
    --line;
    while (line > 0 && is_blank(text[line - 1])) --line;
  }
  if (line > 0 && text[line - 1] != '\n' && text[line - 1] != '\r') return std::nullopt;
  const std::size_t column = key_begin - line;
  // A member's value on its line: [begin, end), its trailing blanks and a comment aside.
  struct Entry {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t line_end = 0;
  };
  const auto entry_after = [&](std::size_t colon) {
    Entry entry;
    entry.line_end = line_end_after(text, colon);
    entry.begin = skip_blanks(text, colon + 1);
    entry.end = entry.line_end;
    for (std::size_t hash = entry.begin; hash < entry.line_end; ++hash) {
      if (text[hash] == '#' && hash > entry.begin && is_blank(text[hash - 1])) {
        entry.end = hash;
        break;
      }
    }
    while (entry.end > entry.begin && is_blank(text[entry.end - 1])) --entry.end;
    return entry;
  };
  // The name a name member's value holds, its quotes aside.
  const auto names_secret = [&](const Entry& entry) {
    std::size_t begin = entry.begin, end = entry.end;
    if (end - begin >= 2 && (text[begin] == '"' || text[begin] == '\'') && text[end - 1] == text[begin]) {
      ++begin;
      --end;
    }
    return names_secret_record(text.substr(begin, end - begin));
  };
  const Entry first = entry_after(key_end);
  std::optional<Entry> name;
  std::optional<Entry> value;
  std::size_t value_key = 0;  // where the value member's line begins
  (name_first ? name : value) = first;
  if (!name_first) value_key = line;
  if (name && !names_secret(*name)) return std::nullopt;
  // The members on the lines below, at the same indentation.
  std::size_t end = first.line_end;
  for (std::size_t members = 0; members <= kMostMembersBetween && !(name && value); ++members) {
    const std::size_t next = after_line_break(text, end);
    if (next == npos) return std::nullopt;
    const std::size_t member = next + column;
    if (member >= text.size() || indentation_at(text, next) != column) return std::nullopt;
    std::size_t member_end = member;
    while (member_end < text.size() && member_end - member < kLongestQuotedKey && is_key_char(text[member_end])) ++member_end;
    if (member_end == member || member_end >= text.size() || text[member_end] != ':' ||
        (member_end + 1 < text.size() && !is_space_or_control(text[member_end + 1]))) {
      return std::nullopt;
    }
    const std::string_view member_name = text.substr(member, member_end - member);
    const Entry entry = entry_after(member_end);
    if (!name && names_record_name_member(member_name)) {
      if (!names_secret(entry)) return std::nullopt;
      name = entry;
    } else if (!value && names_header_value_member(member_name)) {
      value = entry;
      value_key = next;
    }
    end = entry.line_end;
  }
  if (!name || !value) return std::nullopt;
  std::size_t name_begin = name->begin, name_end = name->end;
  if (text[name_begin] == '"' || text[name_begin] == '\'') {
    ++name_begin;
    --name_end;
  }
  const std::string_view secret = text.substr(name_begin, name_end - name_begin);
  KeyMatch key = match_key(secret, secret.find_first_of("_.") == npos);
  if (value->begin >= value->end || block_indicator_end(text, value->begin) != npos) {
    // Its value on the lines below it, indented deeper.
    const std::size_t below = after_line_break(text, value->line_end);
    if (below != npos) mask_deeper_lines(text, below, text.substr(value_key, column), key, scan);
    return key_end;
  }
  // A plain value runs to its line's end (blanks and all), as a header's does.
  key.line_value = true;
  key.runs_over_words = false;
  mask_value(text, value->begin, key, true, scan);
  return key_end;
}

// How far a markup tag is looked at for its end.
constexpr std::size_t kLongestTag = 4096;

// Markup that opens at the word [key_begin, key_end) after a "<": an element whose name names a
// secret (`<Password>…</Password>`) loses its text; a tag with an attribute naming a secret field
// (`name="api_key"`, `id="password"`, `type="password"`, `autocomplete="current-password"`) loses
// its `value` or `content`, also when the text's end cut the tag (as an input's value does
// there, whatever its attributes that the cut took away). The scan goes on after the
// word all the same (inside the tag, for what its attributes hold).
void mask_markup(std::string_view text, std::size_t key_begin, std::size_t key_end, Scan& scan) {
  if (key_begin == 0 || text[key_begin - 1] != '<') return;
  std::size_t end = key_end;
  while (end < text.size() && end - key_end < kLongestTag && text[end] != '>' && text[end] != '<') ++end;
  if (end < text.size() && text[end] != '>') return;
  const std::string_view name = text.substr(key_begin, key_end - key_begin);
  if (end < text.size() && text[end - 1] != '/' && match_key(name, name.find('-') != npos).secret) {
    // Its text ends at the next "<" (or, when none follows, at the line's end).
    const std::size_t content = end + 1;
    std::size_t close = text.find('<', content);
    if (close == npos) close = std::min(text.find_first_of("\r\n", content), text.size());
    std::size_t first = content;
    while (first < close && is_space_or_control(text[first])) ++first;
    if (first < close && !is_kept_value(text.substr(content, close - content))) scan.spans.push_back({content, close});
    return;
  }
  // The attributes: `name=value`, the value quoted or bare.
  bool secret = false;
  bool keyed = false;  // a `key` or `name` attribute names the secret: its text may be the value
  std::optional<Span> value;
  std::size_t at = key_end;
  while (at < end) {
    if (!is_key_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t attribute_end = at;
    while (attribute_end < end && is_key_char(text[attribute_end])) ++attribute_end;
    const std::string attribute = normalised_tail(text.substr(at, attribute_end - at));
    std::size_t v = skip_blanks(text, attribute_end);
    if (v >= end || text[v] != '=') {
      at = attribute_end;
      continue;
    }
    v = skip_blanks(text, v + 1);
    Span content{v, v};
    if (v < end && (text[v] == '"' || text[v] == '\'')) {
      std::size_t close = text.substr(0, end).find(text[v], v + 1);
      if (close == npos && end < text.size()) break;
      if (close == npos) close = end;  // cut by the text's end
      content = {v + 1, close};
      at = close + 1;
    } else {
      std::size_t bare_end = v;
      while (bare_end < end && !is_space_or_control(text[bare_end]) && text[bare_end] != '/') ++bare_end;
      content = {v, bare_end};
      at = std::max(bare_end, v + 1);
    }
    const std::string_view written = text.substr(content.begin, content.end - content.begin);
    if (attribute == "value" || attribute == "content") {
      value = content;
    } else if ((attribute == "name" || attribute == "id" || attribute == "type" || attribute == "autocomplete" ||
                attribute == "property" || attribute == "key") &&
               !written.empty() && names_secret(written)) {
      secret = true;
      if (attribute == "key" || attribute == "name") keyed = true;
    }
  }
  // A keyed element without a value holds it as its text (`<entry key="db.password">…</entry>`),
  // up to the next "<"; a form's input or a page's meta has no text of its own.
  if (keyed && !value && end < text.size() && text[end - 1] != '/' && !equals_folded(name, "input") &&
      !equals_folded(name, "meta") && !equals_folded(name, "link") && !equals_folded(name, "param")) {
    const std::size_t content = end + 1;
    std::size_t close = text.find('<', content);
    if (close == npos) close = std::min(text.find_first_of("\r\n", content), text.size());
    if (close > content && !is_kept_value(text.substr(content, close - content))) scan.spans.push_back({content, close});
    return;
  }
  // A form input the text's end cut may have lost the attribute that names its field
  // (`<input value="…" type="password">` cut after its value): its value goes too.
  if (end == text.size() && equals_folded(name, "input")) secret = true;
  if (secret && value && value->end > value->begin &&
      !is_kept_value(text.substr(value->begin, value->end - value->begin))) {
    scan.spans.push_back(*value);
  }
}

// A command-line flag whose name names a secret, followed by a blank and its value ("--api-key
// k3y", "--token 't0k'"): the value is masked, unless it is another flag.
std::optional<std::size_t> mask_flag_value(std::string_view text, std::size_t key_begin, std::size_t key_end,
                                           Scan& scan) {
  const std::string_view word = text.substr(key_begin, key_end - key_begin);
  if (word.size() <= 2 || !word.starts_with("--") || word[2] == '-') return std::nullopt;
  if (key_begin > 0 && !is_space_or_control(text[key_begin - 1]) && text[key_begin - 1] != '"' &&
      text[key_begin - 1] != '\'') {
    return std::nullopt;
  }
  if (key_end >= text.size() || !is_blank(text[key_end])) return std::nullopt;
  const std::size_t value = skip_blanks(text, key_end);
  if (value >= text.size() || text[value] == '-' || ends_bare_value(text, value)) {
    if (value >= text.size() || (text[value] != '"' && text[value] != '\'')) return std::nullopt;
  }
  const KeyMatch key = match_key(word.substr(2), false);
  if (!key.secret) return std::nullopt;
  return mask_value(text, value, key, false, scan);
}


// Whether what begins at `at` after a scheme word is a field rather than a credential: a key and
// ":" (a credential never holds one), a key, "=" and a value ("key=v", "key='v'"), or a key that
// names a secret before its "=" ("api_key= v"); a credential's "=" padding is none ("dXM6cHc=").
bool begins_field_not_credential(std::string_view text, std::size_t at) {
  std::size_t name_end = at;
  while (name_end < text.size() && name_end - at < kLongestQuotedKey && is_key_char(text[name_end])) ++name_end;
  if (name_end == at) return false;
  std::size_t separator = skip_blanks(text, name_end);
  if (separator >= text.size()) return false;
  if (text[separator] == ':') return true;
  if (text[separator] != '=') return false;
  const std::string_view name = text.substr(at, name_end - at);
  if (match_key(name, name.find('-') != npos).secret) return true;
  while (separator < text.size() && text[separator] == '=') ++separator;
  return separator < text.size() && !is_space_or_control(text[separator]) && text[separator] != ',' &&
         text[separator] != ';';
}

// After the word "Bearer" or "Basic" at [word_begin, word_end): the credential that follows it,
// when what follows looks like one (long enough, and holding a digit, a symbol of its alphabet or
// a capital after its first letter: "Bearer token expired" keeps its words).
// A field after the word is no credential ("Bearer api_key: …", "Bearer token='…'", "Bearer
// api_key= …", "Bearer key=v"; not a credential's "=" padding, "Basic dXM6cHc="): the field is
// read as any other.
std::optional<Span> credential_after_scheme(std::string_view text, std::size_t word_end) {
  if (word_end >= text.size() || !is_blank(text[word_end])) return std::nullopt;
  const std::size_t at = skip_blanks(text, word_end);
  if (begins_field_not_credential(text, at)) return std::nullopt;
  return credential_at(text, at);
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

// Whether `needle` (lower case letters) stands in `text` in any letter case, with any separators
// or blanks between its letters.
bool contains_folded_skipping_separators(std::string_view text, std::string_view needle) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != needle[0]) continue;
    std::size_t j = 1;
    std::size_t at = i + 1;
    while (j < needle.size() && at < text.size()) {
      if (is_separator(text[at]) || is_blank(text[at])) {
        ++at;
        continue;
      }
      if (lower(text[at]) != needle[j]) break;
      ++j;
      ++at;
    }
    if (j == needle.size()) return true;
  }
  return false;
}

}  // namespace

namespace {

// The programs whose flags take a password on their command line, and how each flag takes it:
// in the flag's own word ("mysql -pS3cret", "7z a -pS3cret"), in its word or the next one
// ("sshpass -p S3cret", "docker login -p S3cret", "ldapsearch -w S3cret", "unzip -P S3cret"), or
// as the part of a user's argument after its ":" ("curl -u alice:S3cret", "--user alice:S3cret")
// or "%" ("smbclient -U alice%S3cret"). `after`: the word that stands right before the program's
// ("login" is a registry login only after "docker" and its kind). A program's flags stand together.
constexpr PasswordFlag kPasswordFlags[] = {
    {"mysql", "", "-p", FlagValue::kSameWord},           {"mysqldump", "", "-p", FlagValue::kSameWord},
    {"mysqladmin", "", "-p", FlagValue::kSameWord},      {"mysqlimport", "", "-p", FlagValue::kSameWord},
    {"mariadb", "", "-p", FlagValue::kSameWord},         {"mariadb-dump", "", "-p", FlagValue::kSameWord},
    {"mariadb-admin", "", "-p", FlagValue::kSameWord},   {"7z", "", "-p", FlagValue::kSameWord},
    {"7za", "", "-p", FlagValue::kSameWord},             {"7zr", "", "-p", FlagValue::kSameWord},
    {"sshpass", "", "-p", FlagValue::kSameOrNextWord, true},   {"unzip", "", "-P", FlagValue::kSameOrNextWord},
    {"zip", "", "-P", FlagValue::kSameOrNextWord},       {"login", "docker", "-p", FlagValue::kSameOrNextWord},
    {"login", "podman", "-p", FlagValue::kSameOrNextWord}, {"login", "nerdctl", "-p", FlagValue::kSameOrNextWord},
    {"login", "buildah", "-p", FlagValue::kSameOrNextWord}, {"login", "skopeo", "-p", FlagValue::kSameOrNextWord},
    {"login", "registry", "-p", FlagValue::kSameOrNextWord},
    {"ldapsearch", "", "-w", FlagValue::kSameOrNextWord}, {"ldapmodify", "", "-w", FlagValue::kSameOrNextWord},
    {"ldapadd", "", "-w", FlagValue::kSameOrNextWord},    {"ldapdelete", "", "-w", FlagValue::kSameOrNextWord},
    {"ldapmodrdn", "", "-w", FlagValue::kSameOrNextWord}, {"ldapcompare", "", "-w", FlagValue::kSameOrNextWord},
    {"ldapwhoami", "", "-w", FlagValue::kSameOrNextWord}, {"ldapexop", "", "-w", FlagValue::kSameOrNextWord},
    {"ldappasswd", "", "-w", FlagValue::kSameOrNextWord}, {"ldappasswd", "", "-s", FlagValue::kSameOrNextWord},
    {"ldappasswd", "", "-a", FlagValue::kSameOrNextWord},
    {"curl", "", "-u", FlagValue::kUserColonPassword},   {"curl", "", "--user", FlagValue::kUserColonPassword},
    {"curl", "", "-U", FlagValue::kUserColonPassword},   {"curl", "", "--proxy-user", FlagValue::kUserColonPassword},
    {"smbclient", "", "-U", FlagValue::kUserPercentPassword}, {"smbclient", "", "--user", FlagValue::kUserPercentPassword},
    {"rpcclient", "", "-U", FlagValue::kUserPercentPassword}, {"rpcclient", "", "--user", FlagValue::kUserPercentPassword},
    {"smbcacls", "", "-U", FlagValue::kUserPercentPassword}, {"smbcacls", "", "--user", FlagValue::kUserPercentPassword},
};
constexpr std::size_t kLongestProgram = 13;  // "mariadb-admin"

// A program's name without its ".exe" (in any letter case).
std::string_view without_exe(std::string_view word) {
  if (word.size() > 4 && word[word.size() - 4] == '.' && equals_folded(word.substr(word.size() - 4), ".exe")) {
    word.remove_suffix(4);
  }
  return word;
}

// The first of the flags of the program written as `word` (its ".exe" aside) after the word
// `before`, or nothing when it is none of them.
std::optional<std::size_t> password_flag_program(std::string_view word, std::string_view before) {
  word = without_exe(word);
  if (word.size() > kLongestProgram || word.size() < 2) return std::nullopt;
  for (std::size_t at = 0; at < std::size(kPasswordFlags); ++at) {
    const PasswordFlag& flag = kPasswordFlags[at];
    if (equals_folded(word, flag.program) && (flag.after.empty() || equals_folded(without_exe(before), flag.after))) {
      return at;
    }
  }
  return std::nullopt;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The argument of the program's flag `flag` when the word [key_begin, key_end) is that flag (in
// its word, "-pS3cret", "--user=alice:S3cret", or before the next one, "-p S3cret", also as an
// argv list writes it, `"-u", "alice:S3cret"`): the part of it that is the password.
std::optional<Span> password_flag_argument(std::string_view text, std::size_t key_begin, std::size_t key_end,
                                           const PasswordFlag& flag,
                                           QuotedStringReader& quotes) {
  const std::string_view word = text.substr(key_begin, key_end - key_begin);
  // Compared by hand: the flags are a few bytes long, and the scan asks this of every flag's word.
  const auto begins_with = [](std::string_view a, std::string_view prefix) {
    if (a.size() < prefix.size()) return false;
    for (std::size_t at = 0; at < prefix.size(); ++at) {
      if (a[at] != prefix[at]) return false;
    }
    return true;
  };
  if (!begins_with(word, flag.flag)) return std::nullopt;
  if (key_begin == 0 || (!is_blank(text[key_begin - 1]) && !is_quote(text[key_begin - 1]))) return std::nullopt;
  const char opened = is_quote(text[key_begin - 1]) ? text[key_begin - 1] : '\0';
  const bool long_flag = flag.flag.size() > 2 && flag.flag[1] == '-';
  Span argument{npos, npos};
  if (!long_flag && word.size() > flag.flag.size()) {
    argument.begin = key_begin + flag.flag.size();
  } else if (word.size() == flag.flag.size() && key_end < text.size()) {
    std::size_t at = key_end;
    if (long_flag && text[at] == '=') {
      argument.begin = at + 1;
    } else if (flag.value != FlagValue::kSameWord) {
      if (opened != '\0' && text[at] == opened) ++at;
      at = skip_blanks(text, at);
      if (opened != '\0' && at < text.size() && text[at] == ',') at = skip_blanks(text, at + 1);
      if (at == key_end) return std::nullopt;
      argument.begin = at;
    }
  }
  if (argument.begin == npos || argument.begin >= text.size() || text[argument.begin] == '-') return std::nullopt;
  if (auto string = string_at(text, argument.begin)) {
    argument = {string->content_begin, string->content_end};
  } else {
    std::size_t end = argument.begin;
    // Written raw, a backslash and the byte after it are the argument's (as a bare value's).
    const bool raw = !quotes.inside(text, argument.begin);
    while (end < text.size() && text[end] != opened) {
      if (raw && text[end] == '\\' && !(end + 1 < text.size() && text[end + 1] == '"')) {
        end += end + 1 < text.size() && !is_space_or_control(text[end + 1]) ? 2 : 1;
        continue;
      }
      if (ends_bare_value(text, end)) break;
      ++end;
    }
    argument.end = end;
  }
  if (flag.value == FlagValue::kUserColonPassword || flag.value == FlagValue::kUserPercentPassword) {
    const char mark = flag.value == FlagValue::kUserColonPassword ? ':' : '%';
    const std::size_t at = text.substr(0, argument.end).find(mark, argument.begin);
    if (at == npos) return std::nullopt;
    argument.begin = at + 1;
  }
  if (argument.end <= argument.begin || is_kept_value(text.substr(argument.begin, argument.end - argument.begin))) {
    return std::nullopt;
  }
  return argument;
}

// The commands that set a variable from their next two words ("setx API_KEY S3cret", "setenv
// PGPASSWORD S3cret", "export PGPASSWORD S3cret"): a variable written in capitals whose name
// names a secret loses its value. The command is written in any letter case, also with ".exe";
// the name may stand in double quotes (`setx "API_KEY" S3cret`) and after the command's switches
// ("/M", "-m"). A switch of "setx" that names a remote machine or account ("/S host", "/U user")
// takes the next word along, and the account's password ("/P S3cret") is masked as the variable's
// value is.
constexpr std::string_view kVariableSetters[] = {"setx", "setenv", "export"};
// The letters of the switches of "setx" that take the next word: the machine, the user and the
// user's password.
constexpr std::string_view kSetterArgumentSwitches = "sup";

// The letter (in lower case) of the switch ("/M", "-m", "/P") that stands as a word at `at`.
std::optional<char> setter_switch_at(std::string_view text, std::size_t at) {
  if (at + 2 > text.size() || (text[at] != '/' && text[at] != '-') || !is_letter(text[at + 1])) return std::nullopt;
  if (at + 2 < text.size() && !is_blank(text[at + 2])) return std::nullopt;
  return lower(text[at + 1]);
}

std::optional<std::size_t> mask_set_variable(std::string_view text, std::string_view setter, std::size_t key_end,
                                             Scan& scan) {
  const bool takes_arguments = equals_folded(without_exe(setter), "setx");
  if (key_end >= text.size() || !is_blank(text[key_end])) return std::nullopt;
  std::size_t name_begin = skip_blanks(text, key_end);
  // The switches before the name; a password's argument goes.
  while (const auto letter = setter_switch_at(text, name_begin)) {
    const std::size_t argument = skip_blanks(text, name_begin + 2);
    if (argument == name_begin + 2 || argument >= text.size()) return std::nullopt;
    name_begin = argument;
    if (!takes_arguments || kSetterArgumentSwitches.find(*letter) == npos) continue;
    Span value{argument, argument};
    std::size_t end = argument;
    if (const auto string = string_at(text, argument)) {
      value = {string->content_begin, string->content_end};
      end = string->after;
    } else {
      while (end < text.size() && !is_space_or_control(text[end])) ++end;
      value = {argument, end};
    }
    if (*letter == 'p' && !is_kept_value(text.substr(value.begin, value.end - value.begin))) scan.spans.push_back(value);
    name_begin = skip_blanks(text, end);
  }
  const bool quoted_name = name_begin < text.size() && text[name_begin] == '"';
  if (quoted_name) ++name_begin;
  std::size_t name_end = name_begin;
  while (name_end < text.size() && is_key_char(text[name_end])) {
    if (text[name_end] >= 'a' && text[name_end] <= 'z') return std::nullopt;
    ++name_end;
  }
  std::size_t after_name = name_end;
  if (quoted_name) {
    if (after_name >= text.size() || text[after_name] != '"') return std::nullopt;
    ++after_name;
  }
  if (name_end == name_begin || after_name >= text.size() || !is_blank(text[after_name])) return std::nullopt;
  const KeyMatch key = match_key(text.substr(name_begin, name_end - name_begin), false);
  if (!key.secret) return std::nullopt;
  const std::size_t value = skip_blanks(text, after_name);
  if (value >= text.size() || ends_bare_value(text, value)) {
    if (value >= text.size() || !is_quote(text[value])) return std::nullopt;
  }
  return mask_value(text, value, key, false, scan);
}

bool is_variable_setter(std::string_view word) {
  word = without_exe(word);
  for (const auto setter : kVariableSetters) {
    if (equals_folded(word, setter)) return true;
  }
  return false;
}

// The first letter (in lower case) and the length of each program's name (its ".exe" aside), and
// of the words before them and the commands above: a word of another letter and length is none
// of them, told at once.
struct CommandShapes {
  std::array<std::array<bool, kLongestProgram + 1>, 256> programs{};
  std::array<std::array<bool, kLongestProgram + 1>, 256> commands{};  // and the words before them, the setters
};
constexpr CommandShapes kCommandShapes = [] {
  CommandShapes shapes;
  const auto mark = [](auto& table, std::string_view word) {
    const char c = word[0] >= 'A' && word[0] <= 'Z' ? static_cast<char>(word[0] - 'A' + 'a') : word[0];
    table[static_cast<unsigned char>(c)][word.size()] = true;
  };
  for (const auto& flag : kPasswordFlags) {
    mark(shapes.programs, flag.program);
    mark(shapes.commands, flag.program);
    if (!flag.after.empty()) mark(shapes.commands, flag.after);
  }
  for (const auto setter : kVariableSetters) mark(shapes.commands, setter);
  return shapes;
}();

bool has_shape(const std::array<std::array<bool, kLongestProgram + 1>, 256>& table, std::string_view word) {
  word = without_exe(word);
  return word.size() >= 2 && word.size() <= kLongestProgram && table[static_cast<unsigned char>(lower(word[0]))][word.size()];
}

// Whether a word begins a command that the scan reads for its flags or its variable.
bool is_command_word(std::string_view word) {
  if (!has_shape(kCommandShapes.commands, word)) return false;
  if (is_variable_setter(word) || password_flag_program(word, "")) return true;
  for (const auto& flag : kPasswordFlags) {
    if (!flag.after.empty() && equals_folded(without_exe(word), flag.after)) return true;
  }
  return false;
}

// A Dockerfile's `ENV NAME value` (its older form: the name and the value apart by blanks, the
// instruction at its line's start) whose name names a secret: the rest of the line is the value.
std::optional<std::size_t> mask_dockerfile_env(std::string_view text, std::size_t key_begin, std::size_t key_end,
                                               Scan& scan) {
  if (text.substr(key_begin, key_end - key_begin) != "ENV" || !at_record_start(text, key_begin)) return std::nullopt;
  const std::size_t name = skip_blanks(text, key_end);
  if (name == key_end) return std::nullopt;
  std::size_t name_end = name;
  while (name_end < text.size() && name_end - name < kLongestQuotedKey && is_key_char(text[name_end])) ++name_end;
  if (name_end == name || name_end >= text.size() || !is_blank(text[name_end])) return std::nullopt;
  const std::string_view written = text.substr(name, name_end - name);
  if (!match_key(written, written.find('-') != npos).secret) return std::nullopt;
  const std::size_t value = skip_blanks(text, name_end);
  // A quoted value loses what its quotes hold.
  if (auto string = string_at(text, value)) {
    const std::string_view content = text.substr(string->content_begin, string->content_end - string->content_begin);
    if (!is_kept_value(content)) scan.spans.push_back({string->content_begin, string->content_end});
    return string->content_begin;
  }
  const std::size_t end = line_value_end(text, value, scan);
  if (end <= value || is_kept_value(text.substr(value, end - value))) return std::nullopt;
  scan.spans.push_back({value, end});
  return end;
}

// Every field of the text, left to right, into the scan's spans.
void scan_fields(std::string_view text, Scan& scan) {
  std::size_t i = 0;
  // The end of the last command seen of a program whose flags take a password, and the first of
  // its flags.
  std::size_t client_line_end = 0;
  std::size_t client = 0;
  std::size_t client_end = 0;  // after its last flag
  bool client_runs_command = false;  // its flags end at the command it runs
  // The word before this one (a program's name may follow another: "docker login").
  std::string_view previous_word;
  while (i < text.size()) {
    if (!is_key_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t key_begin = i;
    // A word right after JSON's "\n", "\r" or "\t" begins after that letter.
    if (i > 0 && text[i - 1] == '\\' && (text[i] == 'n' || text[i] == 'r' || text[i] == 't') && i + 1 < text.size() &&
        is_key_char(text[i + 1])) {
      ++key_begin;
    }
    std::size_t key_end = key_begin;
    while (key_end < text.size() && is_key_char(text[key_end])) ++key_end;
    // A YAML record's member first: its "key:" is no header's name.
    if (const std::size_t length = key_end - key_begin; length >= 3 && length <= 6) {
      if (auto next = mask_yaml_record(text, key_begin, key_end, scan)) {
        i = std::max(*next, key_end);
        continue;
      }
    }
    if (auto next = mask_field(text, key_begin, key_end, scan)) {
      i = std::max(*next, key_end);
      continue;
    }
    const std::string_view word = text.substr(key_begin, key_end - key_begin);
    const std::string_view before = previous_word;
    previous_word = word;
    // A call whose name names a secret ("HTTPBasicAuth('alice', 'S3cret')", "set_password(\"…\")"):
    // its arguments are a tuple under that name.
    if (key_end < text.size() && text[key_end] == '(' && match_key(word, false).secret) {
      if (auto next = mask_tuple(text, key_end, false, scan)) {
        i = std::max(*next, key_end);
        continue;
      }
    }
    if (auto next = mask_flag_value(text, key_begin, key_end, scan)) {
      i = std::max(*next, key_end);
      continue;
    }
    if (auto next = mask_dockerfile_env(text, key_begin, key_end, scan)) {
      i = std::max(*next, key_end);
      continue;
    }
    if (equals_folded(word, "bearer") || equals_folded(word, "basic")) {
      if (auto credential = credential_after_scheme(text, key_end)) {
        scan.spans.push_back(*credential);
        i = credential->end;
        continue;
      }
    }
    const bool command_shape = has_shape(kCommandShapes.commands, word);
    const bool program_shape = command_shape && has_shape(kCommandShapes.programs, word);
    if (const auto program = program_shape ? password_flag_program(word, before) : std::nullopt) {
      // Its command ends with the line or at the next ";", "|" or "&"; looked for once a command
      // (a command holding many such words is not read again for each).
      client = *program;
      client_end = client + 1;
      while (client_end < std::size(kPasswordFlags) && kPasswordFlags[client_end].program == kPasswordFlags[client].program &&
             kPasswordFlags[client_end].after == kPasswordFlags[client].after) {
        ++client_end;
      }
      client_runs_command = kPasswordFlags[client].runs_command;
      if (key_end > client_line_end) client_line_end = std::min(text.find_first_of("\n;|&", key_end), text.size());
      // A program's name is no header's, even one ending like a secret's ("ldappasswd").
      i = key_end;
      continue;
    } else if (key_begin < client_line_end && word[0] != '-' && client_runs_command) {
      // A password feeder's own flags end at the command it runs ("sshpass -p S ssh -p 2222 h":
      // the second "-p" is ssh's port).
      client_line_end = key_begin;
    } else if (key_begin < client_line_end && word.size() >= 2 && word[0] == '-') {
      std::optional<Span> argument;
      for (std::size_t at = client; !argument && at < client_end; ++at) {
        argument = password_flag_argument(text, key_begin, key_end, kPasswordFlags[at], scan.quotes);
      }
      if (argument) {
        scan.spans.push_back(*argument);
        i = std::max(argument->end, key_end);
        continue;
      }
    } else if (command_shape && is_variable_setter(word)) {
      if (auto next = mask_set_variable(text, word, key_end, scan)) {
        i = std::max(*next, key_end);
        continue;
      }
    }
    if (auto next = mask_header_pair(text, key_begin, key_end, scan)) {
      i = std::max(*next, key_end);
      continue;
    }
    if (const std::size_t length = key_end - key_begin; (length != 5 && length != 3) || lower(text[key_begin]) != 'v') {
      // Not a record's "value" member.
    } else if (auto next = mask_value_before_name(text, key_begin, key_end, scan)) {
      i = std::max(*next, key_end);
      continue;
    }
    i = key_end;
  }
  // Markup, wherever a tag opens (also inside a value masked already, whose quotes the text may
  // not pair as the page's author did). Each tag is looked at up to the next "<": the scan stays
  // linear.
  for (std::size_t open = text.find('<'); open != npos; open = text.find('<', open + 1)) {
    // An element's name may carry a namespace's prefix ("<ns:Password>").
    std::size_t name_end = open + 1;
    while (name_end < text.size() && (is_key_char(text[name_end]) || text[name_end] == ':')) ++name_end;
    // A name that goes on past a character drawn as nothing ("<pass&shy;port>") is the one the
    // text shows, read where the text is read decoded: its head alone names no element.
    if (name_end < text.size() && (common::text::invisible_format_character_length(text, name_end) != 0 ||
                                   common::text::invisible_run_inside_name(text, name_end) != 0)) {
      continue;
    }
    if (name_end > open + 1) mask_markup(text, open + 1, name_end, scan);
  }
  mask_wanted_anchors(text, scan);
}


// The printable ASCII character an escape at `at` stands for, and the escape's length: "%XX", a
// JSON "\u00XX", a full-width form (U+FF01 to U+FF5E), or a character drawn as a blank, a colon
// or an equals sign (`kLookAlikes`); or a character drawn as nothing (a soft hyphen, a zero-width
// space, raw or as JSON's "\uXXXX"; inside a name also as a reference, percent-encoded or in
// another escape: `invisible_run_inside_name`), which a name reads without (`c` 0:
// "pass\u00ADword" and "pass&shy;word" read "password").
struct Decoded {
  char c = 0;
  std::size_t length = 0;
};
// An HTML entity standing for a printable ASCII character: a named one of markup's own
// ("&quot;", "&apos;", "&amp;", "&lt;", "&gt;") or a numeric one ("&#34;", "&#x22;").
Decoded decoded_entity(std::string_view text, std::size_t at) {
  constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  // A numeric one is looked for as far as any reader of references looks (its leading zeros
  // included): a shorter look would read "pass&#00000119;ord" as "passw;ord".
  const std::string_view rest = text.substr(at, common::text::kCharacterReferenceReach);
  for (const auto& [name, c] : kNamed) {
    if (rest.size() >= name.size() && equals_folded(rest.substr(0, name.size()), name)) return {c, name.size()};
  }
  const auto reference = common::text::ascii_character_reference(rest);
  if (!reference || reference->value < 0x20 || reference->value >= 0x7f) return {};
  return {static_cast<char>(reference->value), reference->length};
}

// The characters drawn as a blank, a colon or an equals sign, by code point.
constexpr LookAlike kLookAlikes[] = {
    {0x00A0, ' '}, {0x02F8, ':'}, {0x0589, ':'}, {0x05C3, ':'}, {0x0703, ':'}, {0x0704, ':'}, {0x1400, '='},
    {0x1680, ' '}, {0x16EC, ':'}, {0x1804, ':'}, {0x2000, ' '}, {0x2001, ' '}, {0x2002, ' '}, {0x2003, ' '},
    {0x2004, ' '}, {0x2005, ' '}, {0x2006, ' '}, {0x2007, ' '}, {0x2008, ' '}, {0x2009, ' '}, {0x200A, ' '},
    {0x2028, ' '}, {0x2029, ' '}, {0x202F, ' '}, {0x205A, ':'}, {0x205F, ' '}, {0x207C, '='}, {0x208C, '='},
    {0x2236, ':'}, {0x2E40, '='}, {0x3000, ' '}, {0x30A0, '='}, {0xA4FD, ':'}, {0xA789, ':'}, {0xA78A, '='},
    {0xFE13, ':'}, {0xFE30, ':'}, {0xFE55, ':'}, {0xFE66, '='},
};
static_assert(std::is_sorted(std::begin(kLookAlikes), std::end(kLookAlikes),
                             [](const LookAlike& a, const LookAlike& b) { return a.code_point < b.code_point; }));

// The code point of the UTF-8 sequence of two to four bytes at `at`, and its length; none for
// any other byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || lead >= 0xF5 || at + length > text.size()) return {0, 0};
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return {value, length};
}

Decoded decoded_at(std::string_view text, std::size_t at) {
  const auto printable = [](int byte) { return byte >= 0x20 && byte < 0x7f; };
  const char c = text[at];
  // Inside a name, a character drawn as nothing in any spelling ("pass&shy;word",
  // "api%E2%80%8B_key", "pass\xadword"), and a run of them, reads as nothing too.
  if (c == '&' || c == '%' || c == '\\' || static_cast<unsigned char>(c) >= 0xC2) {
    if (const std::size_t run = common::text::invisible_run_inside_name(text, at); run != 0) return {0, run};
  }
  if (c == '%' && at + 2 < text.size()) {
    const int high = common::text::hex_digit_value(text[at + 1]);
    const int low = common::text::hex_digit_value(text[at + 2]);
    if (high >= 0 && low >= 0 && printable(high * 16 + low)) return {static_cast<char>(high * 16 + low), 3};
    return {};
  }
  if (c == '\\' && at + 5 < text.size() && text[at + 1] == 'u') {
    const auto unit_at = [&text](std::size_t from) -> std::optional<char32_t> {
      char32_t value = 0;
      for (std::size_t i = from + 2; i < from + 6; ++i) {
        const int digit = common::text::hex_digit_value(text[i]);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<char32_t>(digit);
      }
      return value;
    };
    const std::optional<char32_t> value = unit_at(at);
    if (!value) return {};
    if (*value < 0x80) return printable(static_cast<int>(*value)) ? Decoded{static_cast<char>(*value), 6} : Decoded{};
    // A character past the first plane (a tag character) is written as a surrogate pair.
    if (*value >= 0xD800 && *value <= 0xDBFF && at + 11 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
      const std::optional<char32_t> low = unit_at(at + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF &&
          common::text::is_invisible_format_character(0x10000 + ((*value - 0xD800) << 10) + (*low - 0xDC00))) {
        return {0, 12};
      }
      return {};
    }
    if (common::text::is_invisible_format_character(*value)) return {0, 6};
    // A full-width form or a character drawn as a blank, a colon or an equals sign, escaped
    // ("Password\uff1a", "Enter password\ufe55"), reads as it does raw (below).
    if (*value >= 0xFF01 && *value <= 0xFF5E) return {static_cast<char>(0x21 + (*value - 0xFF01)), 6};
    const auto* found = std::lower_bound(std::begin(kLookAlikes), std::end(kLookAlikes), *value,
                                         [](const LookAlike& a, char32_t cp) { return a.code_point < cp; });
    if (found != std::end(kLookAlikes) && found->code_point == *value) return {found->ascii, 6};
    return {};
  }
  if (c == '&') return decoded_entity(text, at);
  if (static_cast<unsigned char>(c) < 0xC2) return {};
  const auto [code_point, length] = code_point_at(text, at);
  if (length == 0) return {};
  if (common::text::is_invisible_format_character(code_point)) return {0, length};
  if (code_point >= 0xFF01 && code_point <= 0xFF5E) return {static_cast<char>(0x21 + (code_point - 0xFF01)), length};
  const auto* found = std::lower_bound(std::begin(kLookAlikes), std::end(kLookAlikes), code_point,
                                       [](const LookAlike& a, char32_t cp) { return a.code_point < cp; });
  if (found != std::end(kLookAlikes) && found->code_point == code_point) return {found->ascii, length};
  return {};
}

bool holds_encoded_form(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte == '%' || byte == '&' || byte == '\\' || byte >= 0xC2) && decoded_at(text, at).length > 0) return true;
  }
  return false;
}

// The text with its escapes decoded (a field written percent-encoded, `pass%77ord=`, a JSON key
// written with escapes, `"pass\u0077ord"`, full-width letters), and where each of its bytes
// stands in the text (`origin`, one more entry for the end). Decoded at most three times over, for
// a text encoded twice or more ("%2526").
struct DecodedView {
  std::string text;
  std::vector<std::size_t> origin;
};
constexpr int kDecodingLevels = 3;
DecodedView decoded_view_once(std::string_view text) {
  DecodedView view;
  view.origin.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const Decoded decoded = decoded_at(text, i);
    if (decoded.length > 0 && decoded.c == 0) {
      i += decoded.length;  // drawn as nothing: read without it
      continue;
    }
    view.origin.push_back(i);
    if (decoded.length > 0) {
      view.text += decoded.c;
      i += decoded.length;
    } else {
      view.text += text[i];
      ++i;
    }
  }
  view.origin.push_back(text.size());
  return view;
}
DecodedView decoded_view(std::string_view text) {
  DecodedView view = decoded_view_once(text);
  for (int level = 1; level < kDecodingLevels && holds_encoded_form(view.text); ++level) {
    DecodedView again = decoded_view_once(view.text);
    for (auto& at : again.origin) at = view.origin[at];
    view = std::move(again);
  }
  return view;
}

// The text with each span (in any order, overlapping ones merged) written "[REDACTED]".
std::string with_spans_masked(std::string_view text, std::vector<Span>& spans) {
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& span : spans) {
    if (span.begin < copied) {
      copied = std::max(copied, span.end);  // overlapping a part masked already: it grows
      continue;
    }
    out.append(text, copied, span.begin - copied);
    out.append(kRedacted);
    copied = span.end;
  }
  out.append(text, copied, npos);
  return out;
}

// Whether a field of its own begins at `at`: a name and a colon that ends it, then a blank or the
// line's end ("Content-Type: text/plain", "user:"), as a record's next line holds one.
bool begins_labelled_field(std::string_view line, std::size_t at) {
  std::size_t name_end = at;
  while (name_end < line.size() && name_end - at < kLongestQuotedKey && is_key_char(line[name_end])) ++name_end;
  if (name_end == at || name_end >= line.size() || line[name_end] != ':') return false;
  return name_end + 1 == line.size() || is_blank(line[name_end + 1]);
}

// The answers to prompts for a secret (`common::text::secret_prompt_end`: "Enter password for
// bob: hunter2 now", "[sudo] password for bob:", "Enter passphrase (empty for no passphrase):"),
// masked whole: a prompt's answer is echoed as typed, any words and marks ("correct horse, battery
// staple"), up to its line's end; one the prompt ends its line before stands on the line below
// (past blank lines), unless that line is a prompt again (a tool asking twice, the answers not
// echoed). A prompt begins a line, or a string (after a quote, or a string's escaped line break
// "\n"): there its answer ends at the string's end or at its next escaped line break, so that
// the record around the string keeps its shape. A password's label standing where a prompt does
// ("INFO Password: 12 34 S") has its answer on its line masked whole as well (`label_answer`).
// Where the line that begins at `begin` ends, and where the next one begins (npos: none), as a
// prompt's answer is read on it: `in_string`, the line begins a string (after a quote, or a
// string's escaped line break), which ends at its closing quote or its next escaped line break;
// `in_quoted`, the string is itself quoted inside a string ("msg=\"…\"" in a JSON record's text),
// and ends at its escaped closing quote.
std::pair<std::size_t, std::size_t> prompt_line_at(std::string_view text, std::size_t begin, bool in_string,
                                                   bool in_quoted) {
  // (Read forward to the first end, so that the lines of a text are read in time linear in it.)
  std::size_t end = begin;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') {
    if (in_string && text[end] == '"') break;
    if (in_string && text[end] == '\\') {
      std::size_t run = end;
      while (run < text.size() && text[run] == '\\') ++run;
      if ((run - end) % 2 == 1 && run < text.size() && (text[run] == 'n' || text[run] == 'r')) {
        end = run - 1;
        break;
      }
      // (Its own escaped quotes are escaped twice over: "\\\"".)
      if (in_quoted && (run - end) % 4 == 1 && run < text.size() && text[run] == '"') return {run - 1, npos};
      // An escaped quote is the string's text ("say \"hi\"").
      end = (run - end) % 2 == 1 && run < text.size() && text[run] == '"' ? run + 1 : run;
      continue;
    }
    ++end;
  }
  if (end == text.size()) return {end, npos};
  if (text[end] == '\r' || text[end] == '\n') {
    return {end, end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1)};
  }
  if (text[end] != '\\') return {end, npos};  // the string's end
  std::size_t next = end + 2;
  if (text[end + 1] == 'r' && text.substr(next).starts_with("\\n")) next += 2;
  return {end, next};
}

// Whether a field of its own begins at `at` in a label's answer: a key and ":" with a blank or the
// answer's end after it ("user: bob"), or a key of letters first and "=" with a value after it
// ("user=bob"; not a word's Base64 padding, "dGVzdA==").
bool begins_field_in_answer(std::string_view answer, std::size_t at) {
  std::size_t end = at;
  while (end < answer.size() && end - at < kLongestQuotedKey && is_key_char(answer[end])) ++end;
  if (end == at || end >= answer.size()) return false;
  if (answer[end] == ':') return end + 1 == answer.size() || is_blank(answer[end + 1]);
  return answer[end] == '=' && is_letter(answer[at]) && end + 1 < answer.size() && answer[end + 1] != '=' &&
         !is_space_or_control(answer[end + 1]);
}

// The answer after a password's label that the line (or the string) beginning at `begin`, up to
// `line_end`, holds behind its record's tokens ("2027-01-02 10:00:00 INFO Password: 12 34 S",
// "{\"msg\":\"Password: one, two; S\"}"), and where the label's colon ends: the answer is the
// rest of the line as typed, its words, commas, semicolons and quotes, up to the line's (the
// string's) end, or up to a field of its own after it ("S, user: bob"), a flag ("S -h db"), the
// next field of a form body ("S&next=/home") or a command among its words. An answer the field's
// own rules read (a quoted string, a file's path, a structure, a YAML block, tag, anchor, alias
// or comment, a command, a literal or a mask) is left to them: nothing.
struct LabelAnswer {
  std::size_t label_end;
  Span answer;
};
std::optional<LabelAnswer> label_answer(std::string_view text, std::size_t begin, std::size_t line_end,
                                        bool in_string) {
  const std::string_view line = text.substr(0, line_end);
  const std::size_t label_end = common::text::password_label_end(line, begin);
  if (label_end == npos) return std::nullopt;
  // The blanks after the colon stay, a Unicode blank among them ("Password:\u00a0S"); in a
  // string, a tab is written as its escape ("Password:\tS").
  std::size_t from = label_end;
  for (std::size_t before = npos; before != from;) {
    before = from;
    from = skip_blanks(line, from);
    if (in_string && line.substr(from).starts_with("\\t")) from += 2;
    from += common::text::label_blank_length(line, from);
  }
  if (from >= line_end) return std::nullopt;
  std::size_t end = from;
  std::size_t commands_read = 0;
  for (; end < line_end; ++end) {
    const char c = line[end];
    if (c == '&' && begins_next_form_field(line, end)) break;
    if (c != ',' && c != ';' && !is_blank(c)) continue;
    const std::size_t next = skip_blanks(line, end + 1);
    if (next >= line_end || (!is_blank(c) && next == end + 1)) continue;
    if (begins_field_in_answer(line, next)) break;
    if (!is_blank(c)) continue;
    // A flag ("-h db", "--host db") or a command that reads as one on the rest of the line
    // ("exec mysql -p…") ends the words, as a password's words at a line's start end there: the
    // command's own reading masks what it takes.
    if (line[next] == '-' && next + 1 < line_end && (is_letter(line[next + 1]) || line[next + 1] == '-')) break;
    if (commands_read < kMaxCommandReads) {
      std::size_t word_end = next;
      while (word_end < line_end && !is_space_or_control(line[word_end])) ++word_end;
      if (is_command_word(line.substr(next, word_end - next))) {
        ++commands_read;
        if (value_reads_as_command(line, next)) break;
      }
    }
  }
  while (end > from && (is_blank(line[end - 1]) || line[end - 1] == '\\')) --end;
  if (end <= from) return std::nullopt;
  const std::string_view answer = line.substr(from, end - from);
  // (An answer that opens with a quote is the quoted string, whose end is plain: "\"S\" not found".)
  if (answer.starts_with("\\\"")) return std::nullopt;
  if (is_kept_value(answer) || is_unquoted_literal(answer) || path_end(line, from) ||
      std::string_view("{[(|>!&*#\"'").find(answer.front()) != std::string_view::npos ||
      value_reads_as_command(line, from)) {
    // (A mask's brackets, "[REDACTED:jwt] x", are no structure: the answer goes whole.)
    if (!(answer.front() == '[' && is_label(answer.substr(0, answer.find(']') + 1)))) return std::nullopt;
  }
  return LabelAnswer{label_end, {from, end}};
}

// The start of the line or the string that holds `at` (after a line break, a quote or a string's
// escaped line break), looked for no further back than the longest prompt; npos past that.
std::size_t prompt_line_start(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && text[begin - 1] != '\n' && text[begin - 1] != '\r' && text[begin - 1] != '"' &&
         !(begin >= 2 && text[begin - 2] == '\\' && (text[begin - 1] == 'n' || text[begin - 1] == 'r'))) {
    if (at - begin >= common::text::kLongestSecretPrompt) return npos;
    --begin;
  }
  return begin;
}

// Whether `begin` starts a string in the text rather than a line, and whether that string is
// itself quoted inside one (an odd run of backslashes before its quote).
std::pair<bool, bool> string_start_at(std::string_view text, std::size_t begin) {
  const bool line_start = begin == 0 || text[begin - 1] == '\n' || text[begin - 1] == '\r';
  const bool string_start = !line_start && (text[begin - 1] == '"' ||
                                            (begin >= 2 && text[begin - 2] == '\\' &&
                                             (text[begin - 1] == 'n' || text[begin - 1] == 'r') &&
                                             json_line_break_in(text, begin - 2, begin) != npos));
  std::size_t escapes = 0;
  while (string_start && text[begin - 1] == '"' && escapes + 2 <= begin && text[begin - 2 - escapes] == '\\') ++escapes;
  return {string_start, escapes % 2 == 1};
}

void mask_prompt_answers(std::string_view text, std::vector<Span>& spans) {
  constexpr std::size_t kMostBlankLinesBelow = 4;
  const auto line_at = [&](std::size_t begin, bool in_string, bool in_quoted = false) {
    return prompt_line_at(text, begin, in_string, in_quoted);
  };
  // The line's text without the blanks around it (and the escapes a string's line ends with).
  const auto trimmed = [&](std::size_t begin, std::size_t end) -> Span {
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && (is_blank(text[end - 1]) || text[end - 1] == '\\')) --end;
    return {begin, end};
  };
  for (std::size_t begin = 0; begin < text.size(); ++begin) {
    const bool line_start = begin == 0 || text[begin - 1] == '\n' || text[begin - 1] == '\r';
    // After an escaped quote (an odd run of backslashes before it), a string quoted inside one.
    const auto [string_start, in_quoted] = string_start_at(text, begin);
    if (!line_start && !string_start) continue;
    const auto [line_end, next_line] = line_at(begin, string_start, in_quoted);
    const std::size_t prompt_end = common::text::secret_prompt_end(text.substr(0, line_end), begin);
    if (prompt_end == npos) {
      // A password's label behind the record's tokens: its answer is the rest of the line.
      if (const auto label = label_answer(text, begin, line_end, string_start)) spans.push_back(label->answer);
      continue;
    }
    if (const Span answer = trimmed(prompt_end, line_end); answer.begin < answer.end) {
      spans.push_back(answer);
      continue;
    }
    // The answer on a line below, after the record's prefix the prompt's line has (its tokens
    // before the prompt's words, "[app] ", written again before the answer).
    std::size_t words = begin;
    for (std::size_t at = skip_blanks(text, begin); at < prompt_end;) {
      std::size_t word_end = at;
      while (word_end < prompt_end && !is_blank(text[word_end])) ++word_end;
      if (prefix_word_kind(text.substr(at, word_end - at)) == PrefixWord::kSentence) break;
      at = skip_blanks(text, word_end);
      if (at >= prompt_end || common::text::secret_prompt_end(text.substr(0, line_end), at) != prompt_end) break;
      words = at;
    }
    const std::string_view record_prefix = text.substr(begin, words - begin);
    std::size_t below = next_line;
    for (std::size_t blank = 0; below != npos && blank <= kMostBlankLinesBelow; ++blank) {
      const auto [end, after] = line_at(below, string_start);
      if (Span answer = trimmed(below, end); answer.begin < answer.end) {
        if (!record_prefix.empty() && text.substr(below, end - below).starts_with(record_prefix)) {
          answer = trimmed(below + record_prefix.size(), end);
          if (answer.begin >= answer.end) break;
        }
        if (common::text::secret_prompt_end(text.substr(0, end), below) == npos &&
            !begins_labelled_field(text.substr(0, end), answer.begin)) {
          spans.push_back(answer);
        }
        break;
      }
      below = after;
    }
  }
}

// The fields of the text masked; `value_alone` for a password's value read on its own.
std::string fields_masked(std::string_view text, bool value_alone) {
  Scan scan;
  scan.value_alone = value_alone;
  scan_fields(text, scan);
  mask_prompt_answers(text, scan.spans);
  if (holds_encoded_form(text)) {
    // The fields as they read decoded, masked where their bytes stand in the text.
    const DecodedView view = decoded_view(text);
    Scan decoded;
    decoded.value_alone = value_alone;
    scan_fields(view.text, decoded);
    for (const Span& span : decoded.spans) scan.spans.push_back({view.origin[span.begin], view.origin[span.end]});
  }
  return with_spans_masked(text, scan.spans);
}

// Where the line that holds `at` ends: at a line break, also JSON's "\n" or "\r".
std::size_t line_end_at(std::string_view text, std::size_t at) {
  const std::size_t line_end = std::min(text.find_first_of("\r\n", at), text.size());
  return std::min(line_end, json_line_break_in(text, at, line_end));
}

// Whether a value that begins at `at` with a command's name (up to `name_end`) is read as that
// command: read alone with the rest of its line, the command masks some of the words after its
// name.
bool reads_as_command_on_line(std::string_view text, std::size_t at, std::size_t name_end) {
  const std::size_t line_end = line_end_at(text, at);
  if (name_end >= line_end) return true;
  const std::string_view value = text.substr(at, line_end - at);
  return !fields_masked(value, true).ends_with(value.substr(name_end - at));
}

}  // namespace

std::string redact_secret_fields(std::string_view text) { return fields_masked(text, false); }

bool begins_record_line(std::string_view text, std::size_t at) { return at_record_start(text, at); }

bool value_runs_to_credential(std::string_view text, std::size_t at) {
  Scan scan;
  bool below = false;
  return credential_past_first_word(text, at, true, scan, below).has_value();
}

bool value_reads_as_command(std::string_view text, std::size_t at) {
  std::size_t name_end = at;
  while (name_end < text.size() && !is_space_or_control(text[name_end])) ++name_end;
  return is_command_word(text.substr(at, name_end - at)) && reads_as_command_on_line(text, at, name_end);
}

std::string mask_anchored_values(std::string_view text) {
  if (text.find('&') == npos) return std::string(text);
  Scan scan;
  read_anchors(text, scan);
  // In the text's order: a value inside the value of an anchor before it is masked already.
  std::size_t masked_until = 0;
  for (const auto& anchor : scan.anchors) {
    if (anchor.at < masked_until || !stands_as_yaml_anchor(text, anchor.at)) continue;
    masked_until = std::max(masked_until, mask_anchored_value(text, anchor.at, scan));
  }
  return with_spans_masked(text, scan.spans);
}

bool names_secret(std::string_view written) {
  // A key written with escapes or in full-width letters ("pass%77ord", "ｐａｓｓｗｏｒｄ") as it reads.
  const std::string decoded = holds_encoded_form(written) ? decoded_view(written).text : std::string();
  const std::string_view key = decoded.empty() ? written : std::string_view(decoded);
  for (char c : key) {
    if (!is_key_char(c) && !is_blank(c)) return false;
  }
  return match_key(key, key.find('-') != npos).secret;
}

bool names_credential_header(std::string_view name) { return common::text::names_credential_header(name); }

bool is_no_value_literal(std::string_view value) { return is_unquoted_literal(value); }

bool key_closes_prompt(std::string_view text, std::size_t key_begin) {
  if (closes_prompt(text, key_begin)) return true;
  // A prompt read from its line's (or its string's) start that the key's colon ends ("bob@host's
  // password:", "[sudo] password:").
  std::size_t begin = key_begin;
  while (begin > 0 && key_begin - begin < common::text::kLongestSecretPrompt && text[begin - 1] != '\n' &&
         text[begin - 1] != '\r' && text[begin - 1] != '"' &&
         !(begin >= 2 && text[begin - 2] == '\\' && (text[begin - 1] == 'n' || text[begin - 1] == 'r'))) {
    --begin;
  }
  std::size_t colon = key_begin;
  while (colon < text.size() && colon - key_begin < kLongestQuotedKey && is_key_char(text[colon])) ++colon;
  colon = skip_blanks(text, colon);
  // Its colon ":", or one drawn as it ("Enter password\uff1a", "Enter password\ufe55").
  std::size_t colon_end = colon + 1;
  if (colon < text.size() && text[colon] != ':') {
    colon_end = colon;
    for (const std::size_t length : {std::size_t{2}, std::size_t{3}}) {
      if (colon + length <= text.size() && common::text::drawn_colon_length_before(text.substr(colon, length)) == length) {
        colon_end = colon + length;
      }
    }
  }
  if (colon >= text.size() || colon_end == colon) return false;
  if (colon_end < text.size() && !is_space_or_control(text[colon_end]) && text[colon_end] != '"' && text[colon_end] != '\\' &&
      common::text::label_blank_length(text, colon_end) == 0 && common::text::invisible_format_character_length(text, colon_end) == 0) {
    return false;
  }
  return common::text::secret_prompt_end(text.substr(0, colon_end), begin) == colon_end;
}

std::size_t password_label_answer_end(std::string_view text, std::size_t key_begin) {
  // (The label's own key: its colon within the longest spelling of it, "passphrase :".)
  constexpr std::size_t kLongestLabel = 16;
  // The answer's end when a label read from `begin` holds the key, npos when it holds none.
  const auto answer_end_from = [&](std::size_t begin) -> std::size_t {
    const auto [string_start, in_quoted] = string_start_at(text, begin);
    // The label looked for within its reach first (a line of many keys is read once for the
    // label's own), then the answer to the line's end.
    const std::string_view reach = text.substr(0, std::min(text.size(), begin + common::text::kLongestSecretPrompt + 1));
    const std::size_t label_end =
        common::text::password_label_end(reach.substr(0, prompt_line_at(reach, begin, string_start, in_quoted).first), begin);
    if (label_end == npos || label_end <= key_begin || label_end - key_begin > kLongestLabel) return npos;
    const auto label = label_answer(text, begin, prompt_line_at(text, begin, string_start, in_quoted).first, string_start);
    return label ? label->answer.end : npos;
  };
  // Read from the nearest start of a line or a string before the key.
  const std::size_t nearest = prompt_line_start(text, key_begin);
  if (nearest == npos) return npos;
  if (const std::size_t end = answer_end_from(nearest); end != npos || nearest == 0 || text[nearest - 1] != '"') return end;
  // Behind a quote, the record's prefix may hold quotes of its own (a system log's structured
  // data, "<165>1 … [id k=\"v\"] Password: …"): read from the string's own start, past the
  // escaped quotes before the key ("{\"msg\":\"<165>1 … [id k=\\\"v\\\"] Password: …"), and
  // from the line's start, past every quote; each within the longest prompt's reach.
  const auto escaped_quote = [&](std::size_t quote) {
    std::size_t backslashes = 0;
    while (backslashes < quote && text[quote - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
  };
  std::size_t string_begin = nearest;
  while (string_begin != npos && string_begin > 0 && text[string_begin - 1] == '"' && escaped_quote(string_begin - 1)) {
    string_begin = prompt_line_start(text, string_begin - 1);
    if (string_begin != npos && key_begin - string_begin > common::text::kLongestSecretPrompt) string_begin = npos;
  }
  if (string_begin != npos && string_begin != nearest && string_begin > 0 && text[string_begin - 1] == '"') {
    if (const std::size_t end = answer_end_from(string_begin); end != npos) return end;
  }
  std::size_t line_begin = nearest - 1;
  while (line_begin > 0 && text[line_begin - 1] != '\n' && text[line_begin - 1] != '\r' &&
         !(line_begin >= 2 && text[line_begin - 2] == '\\' && (text[line_begin - 1] == 'n' || text[line_begin - 1] == 'r'))) {
    if (key_begin - line_begin >= common::text::kLongestSecretPrompt) return npos;
    --line_begin;
  }
  return answer_end_from(line_begin);
}

bool answers_whether_password_used(std::string_view text, std::size_t key_begin, std::size_t value) {
  constexpr std::string_view kBefore = "(using ";
  if (key_begin < kBefore.size() || text.substr(key_begin - kBefore.size(), kBefore.size()) != kBefore) return false;
  if (value < key_begin) return false;
  const std::string_view key_and_separator = text.substr(key_begin, value - key_begin);
  if (!key_and_separator.starts_with("password:") || key_and_separator.find_first_not_of(" \t", 9) != npos) return false;
  const std::string_view answer = text.substr(value);
  return answer.starts_with("YES)") || answer.starts_with("NO)");
}

bool names_header_value_member(std::string_view key) { return common::text::names_header_value_member(key); }

bool names_record_name_member(std::string_view key) { return common::text::names_record_name_member(key); }

bool names_secret_record(std::string_view name) { return common::text::names_secret_record(name); }

std::optional<std::size_t> file_name_end(std::string_view text, std::size_t at) { return path_end(text, at); }

bool QuotedStringReader::inside(std::string_view text, std::size_t at) {
  if (at_ == npos || at < at_) {
    at_ = at;
    while (at_ > 0 && text[at_ - 1] != '\n' && text[at_ - 1] != '\r') --at_;
    odd_ = false;
    escaped_ = false;
  }
  for (; at_ < at; ++at_) {
    const char c = text[at_];
    if (c == '"') {
      odd_ = !odd_;
      if (at_ > 0 && text[at_ - 1] == '\\') escaped_ = true;
    } else if (c == '\n' || c == '\r') {
      odd_ = false;
      escaped_ = false;
    }
  }
  return odd_ || escaped_;
}

bool ends_value_at_ampersand(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] == '&' && begins_next_form_field(text, at);
}

std::span<const SecretKeyEnding> secret_key_endings() { return common::text::secret_key_endings(); }

std::span<const LookAlike> look_alike_characters() { return kLookAlikes; }

std::span<const std::string_view> secret_header_endings() { return common::text::secret_header_endings(); }

std::span<const PasswordFlag> password_flags() { return kPasswordFlags; }
std::span<const std::string_view> variable_setters() { return kVariableSetters; }

namespace {

// Whether a program whose flags take a password, or a command that sets a variable, may stand in
// the text: one pass over its words.
bool may_hold_password_flag(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!is_key_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_key_char(text[end])) ++end;
    if (is_command_word(text.substr(at, end - at))) return true;
    at = end;
  }
  return false;
}

bool may_hold_plain_secret_field(std::string_view text) {
  if (contains_folded(text, "bearer") || contains_folded(text, "basic")) return true;
  if (may_hold_password_flag(text)) return true;
  // A field's separator, a pair's comma, a markup tag, a call's arguments, a flag, a Dockerfile's
  // variable.
  if (text.find_first_of(":=,<(") == npos && text.find("--") == npos && text.find("ENV") == npos) return false;
  // The endings themselves, looked for as the redaction reads a key: in any letter case, its
  // separators and blanks skipped ("DB_PASS_WORD", "API Key").
  for (const auto& ending : common::text::secret_key_endings()) {
    if (contains_folded_skipping_separators(text, ending.name)) return true;
  }
  for (const auto ending : common::text::secret_header_endings()) {
    if (contains_folded_skipping_separators(text, ending)) return true;
  }
  // A prompt for a PIN, a one-time password, a code ("Enter your PIN:", "Enter OTP:", "Enter
  // verification code:").
  return contains_folded(text, "pass") || contains_folded(text, "pin") || contains_folded(text, "otp") ||
         contains_folded(text, "code");
}

}  // namespace

bool may_hold_secret_field(std::string_view text) {
  if (may_hold_plain_secret_field(text)) return true;
  return holds_encoded_form(text) && may_hold_plain_secret_field(decoded_view(text).text);
}

bool begins_command(std::string_view word) { return is_command_word(word); }

namespace {

std::string redact_outgoing_once(std::string text) { return redact_secret_fields(redact_urls(text)); }

}  // namespace

// A JSON string's lines first (read with their escapes decoded), then the text whole.
std::string redact_outgoing_text(std::string_view text) {
  return redact_outgoing_once(redact_json_string_lines(std::string(text), &redact_outgoing_once, &may_need_redaction));
}

bool may_need_redaction(std::string_view text) { return holds_url(text) || may_hold_secret_field(text); }

}  // namespace vellumo::core::logging
