#include "src/core/logging/field_redaction.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view kRedacted = "[REDACTED]";

// Key names in lower case without separators ("_", "-", "." and, in a quoted key, blanks). A key
// ending with one of them names a secret; `takes_colon`: written unquoted, it takes ":" as well
// as "=" (the names a sentence uses with a colon, "refresh token: timed out", "auth: failed", do
// not); `line_value`: written as a header, its value runs to the line's end; `scheme_value`: its
// value is a scheme word and its credentials.
constexpr SecretKeyEnding kSecretEndings[] = {
    {"password", true, false, false},      {"passwd", true, false, false},
    {"pwd", false, false, false},          {"passphrase", true, false, false},
    {"secret", true, false, false},        {"secretkey", true, false, false},
    {"token", false, false, false},        {"apikey", true, false, false},
    {"accesskey", true, false, false},     {"privatekey", true, false, false},
    {"authorization", true, false, true},  {"auth", false, false, false},
    {"credential", false, false, false},   {"cookie", true, true, false},
};
// The plural of an ending names a secret too ("passwords", "api_keys", "credentials",
// "cookies"), but for the token names, whose plural is also a count ("max_tokens",
// "input_tokens"): those name a secret alone or after a kind of token.
constexpr std::string_view kTokenKinds[] = {"", "access", "refresh", "auth", "api", "id", "session", "bearer", "bot"};
// A header's name (written with a "-", or standing at the start of a line) names a credential
// also when it ends with one of these ("X-Auth-Key", "X-Signing-Secret").
constexpr std::string_view kHeaderEndings[] = {"token", "key", "secret", "password", "passphrase"};
constexpr std::size_t kLongestName = 19;  // "proxyauthorizations"
// How far back a quoted key's opening quote is looked for.
constexpr std::size_t kLongestQuotedKey = 64;
// How deep the arrays and objects under a secret-named key are followed; deeper, the rest of the
// text is masked.
constexpr std::size_t kMaxValueDepth = 128;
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

struct KeyMatch {
  bool secret = false;
  bool takes_colon_unquoted = false;  // every name but the token names, and every header's name
  bool authorization = false;         // the value is a scheme word and its credentials
  bool line_value = false;            // written as a header line, the value runs to the line's end
};

// At most `kLongestName` bytes of the key's end, normalised: the key itself may be long.
std::string normalised_tail(std::string_view key) {
  std::string tail;
  for (std::size_t i = key.size(); i > 0 && tail.size() < kLongestName; --i) {
    if (!is_separator(key[i - 1]) && !is_blank(key[i - 1])) tail.insert(tail.begin(), lower(key[i - 1]));
  }
  return tail;
}

// Whether the normalised `name` ends with `ending` or its plural.
bool ends_with_form(std::string_view name, std::string_view ending) {
  if (name.ends_with(ending)) return true;
  if (!name.ends_with('s')) return false;
  const std::string_view singular = name.substr(0, name.size() - 1);
  if (!singular.ends_with(ending)) return false;
  if (ending != "token") return true;
  const std::string_view kind = singular.substr(0, singular.size() - ending.size());
  for (const auto known : kTokenKinds) {
    if (kind == known) return true;
  }
  return false;
}

// `header`: the key is written as a header's name.
KeyMatch match_key(std::string_view key, bool header) {
  const std::string tail = normalised_tail(key);
  const std::string_view name(tail);
  KeyMatch match;
  for (const auto& ending : kSecretEndings) {
    if (ends_with_form(name, ending.name)) {
      match.secret = true;
      if (ending.takes_colon) match.takes_colon_unquoted = true;
      if (ending.scheme_value) match.authorization = true;
      if (ending.line_value) match.line_value = true;
    }
  }
  if (header) {
    for (const auto ending : kHeaderEndings) {
      if (name.ends_with(ending)) match.secret = true;
    }
    if (match.secret) {
      match.takes_colon_unquoted = true;
      if (!match.authorization) match.line_value = true;
    }
  }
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

Quoted single_quoted_string(std::string_view text, std::size_t quote) {
  const std::size_t close = text.find('\'', quote + 1);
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

bool ends_bare_value(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '\\') return at + 1 < text.size() && text[at + 1] == '"';
  return is_space_or_control(c) || c == '&' || c == ',' || c == ';' || c == '"' || c == '}' || c == ']' ||
         c == ')' || c == '<' || c == '>';
}

// Where a header line's value ends: a line break (also JSON's "\r" and "\n"), another control, a
// double quote (a JSON string's end) or an angle bracket (a page's markup).
bool ends_line_value(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '\\') {
    if (at + 1 >= text.size()) return false;
    const char next = text[at + 1];
    return next == 'n' || next == 'r' || next == 't' || next == '"' || next == '\\';
  }
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f || c == '"' || c == '<' || c == '>';
}

bool is_kept_value(std::string_view value) {
  return value.empty() || value == "null" || value == "true" || value == "false" || value.starts_with("[hash:") ||
         value.starts_with("[REDACTED");
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// Whether the text before `at` on its line holds nothing but blanks (a line begins at the text's
// start, after a line break, or after JSON's "\n" or "\r").
bool at_line_start(std::string_view text, std::size_t at) {
  while (at > 0 && is_blank(text[at - 1])) --at;
  if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return true;
  return at >= 2 && text[at - 2] == '\\' && (text[at - 1] == 'n' || text[at - 1] == 'r');
}

struct Span {
  std::size_t begin = 0;  // what "[REDACTED]" replaces
  std::size_t end = 0;
};

// Every string inside the array or object opening at `open` (keys aside) goes into `spans`. The nesting is counted, not
// followed by recursion; past `kMaxValueDepth` the rest of the text is masked. Answers where the
// value ends (the text's end when it is cut).
std::size_t mask_structure(std::string_view text, std::size_t open, std::vector<Span>& spans) {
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
      i = std::max(string->after, i + 1);
      continue;
    }
    ++i;
  }
  return text.size();
}

struct Scan {
  std::vector<Span> spans;          // in any order, possibly overlapping
  std::size_t structure_until = 0;  // the end of the last array or object walked
};

// Where the scan goes on after a field's value that begins at `i`; the parts of it to hide go
// into the scan's spans (none for a value kept as it is: the scan goes on after it all the same,
// so that no byte is read again).
std::size_t mask_value(std::string_view text, std::size_t i, const KeyMatch& key, bool unquoted_colon, Scan& scan) {
  std::vector<Span>& spans = scan.spans;
  if (text[i] == '{' || text[i] == '[') {
    // Its strings are masked; the scan then goes on inside it, for what is written there without
    // quotes. A structure inside one already masked is not walked again.
    if (i >= scan.structure_until) scan.structure_until = mask_structure(text, i, spans);
    return i + 1;
  }
  if (auto string = string_at(text, i)) {
    const std::string_view content = text.substr(string->content_begin, string->content_end - string->content_begin);
    if (!is_kept_value(content)) spans.push_back({string->content_begin, string->content_end});
    return string->content_end;
  }
  std::size_t end = i;
  if (key.line_value && unquoted_colon) {
    while (end < text.size() && !ends_line_value(text, end)) ++end;
    while (end > i && is_blank(text[end - 1])) --end;
  } else {
    while (end < text.size() && !ends_bare_value(text, end)) ++end;
    // "Basic dXM6cHc=", "Bearer …": the scheme word and its credentials.
    bool word = end > i;
    for (std::size_t at = i; at < end; ++at) word = word && is_letter(text[at]);
    if (key.authorization && word && end < text.size() && text[end] == ' ') {
      end = skip_blanks(text, end);
      while (end < text.size() && !ends_bare_value(text, end)) ++end;
    }
  }
  if (!is_kept_value(text.substr(i, end - i))) spans.push_back({i, end});
  return end;
}

// The field whose key is text[key_begin, key_end), when the key names a secret and is followed
// by its separator and a value: its masked parts go into the scan's spans, and the answer is where
// the scan goes on.
std::optional<std::size_t> mask_field(std::string_view text, std::size_t key_begin, std::size_t key_end,
                                      Scan& scan) {
  std::size_t i = key_end;
  bool quoted = false;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    quoted = true;
    ++i;
  } else if (i < text.size() && text[i] == '\\') {
    std::size_t quote = i;
    while (quote < text.size() && text[quote] == '\\') ++quote;
    if (quote < text.size() && text[quote] == '"') {
      quoted = true;
      i = quote + 1;
    }
  }
  i = skip_blanks(text, i);
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::nullopt;
  const bool colon = text[i] == ':';
  std::string_view name = text.substr(key_begin, key_end - key_begin);
  if (quoted) {
    // A quoted key is read whole, its blanks aside ("API Key"): back to its opening quote.
    std::size_t open = key_begin;
    while (open > 0 && key_begin - open < kLongestQuotedKey && (is_key_char(text[open - 1]) || is_blank(text[open - 1]))) {
      --open;
    }
    if (open < key_begin && open > 0 && (text[open - 1] == '"' || text[open - 1] == '\'')) {
      name = text.substr(open, key_end - open);
    }
  }
  const bool header = !quoted && colon && (name.find('-') != npos || at_line_start(text, key_begin));
  const KeyMatch key = match_key(name, header || (quoted && name.find('-') != npos));
  if (!key.secret || (colon && !quoted && !key.takes_colon_unquoted)) return std::nullopt;
  i = skip_blanks(text, i + 1);
  if (i >= text.size()) return std::nullopt;
  return mask_value(text, i, key, colon && !quoted, scan);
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

bool equals_folded(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// After the word "Bearer" or "Basic" at [word_begin, word_end): the credential that follows it,
// when what follows looks like one (long enough, and holding a digit, a symbol of its alphabet or
// a capital after its first letter: "Bearer token expired" keeps its words).
std::optional<Span> credential_after_scheme(std::string_view text, std::size_t word_end) {
  std::size_t i = word_end;
  if (i >= text.size() || !is_blank(text[i])) return std::nullopt;
  i = skip_blanks(text, i);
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

std::string redact_secret_fields(std::string_view text) {
  Scan scan;
  std::size_t i = 0;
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
    if (auto next = mask_field(text, key_begin, key_end, scan)) {
      i = std::max(*next, key_end);
      continue;
    }
    const std::string_view word = text.substr(key_begin, key_end - key_begin);
    if (auto next = mask_flag_value(text, key_begin, key_end, scan)) {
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
    i = key_end;
  }
  if (scan.spans.empty()) return std::string(text);
  std::sort(scan.spans.begin(), scan.spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& span : scan.spans) {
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

bool names_secret(std::string_view key) {
  for (char c : key) {
    if (!is_key_char(c) && !is_blank(c)) return false;
  }
  return match_key(key, key.find('-') != npos).secret;
}

std::span<const SecretKeyEnding> secret_key_endings() { return kSecretEndings; }

std::span<const std::string_view> secret_header_endings() { return kHeaderEndings; }

bool may_hold_secret_field(std::string_view text) {
  if (contains_folded(text, "bearer") || contains_folded(text, "basic")) return true;
  if (text.find_first_of(":=") == npos && text.find("--") == npos) return false;
  // The endings themselves, looked for as the redaction reads a key: in any letter case, its
  // separators and blanks skipped ("DB_PASS_WORD", "API Key").
  for (const auto& ending : kSecretEndings) {
    if (contains_folded_skipping_separators(text, ending.name)) return true;
  }
  for (const auto ending : kHeaderEndings) {
    if (contains_folded_skipping_separators(text, ending)) return true;
  }
  return false;
}

std::string redact_outgoing_text(std::string_view text) { return redact_secret_fields(redact_urls(text)); }

bool may_need_redaction(std::string_view text) { return holds_url(text) || may_hold_secret_field(text); }

}  // namespace vellumo::core::logging
