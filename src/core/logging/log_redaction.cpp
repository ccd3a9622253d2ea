#include "src/core/logging/log_redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <span>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64/base64.h"
#include "common/text/hex.h"
#include "common/text/line_assembler.h"
#include "common/text/secret_names.h"
#include "common/text/utf8.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/json_string_lines.h"
#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {

namespace {

struct Rule {
  const char* pattern;
  std::string_view label;
};

// What a value of the forms below never runs into: another field's key, or a markup tag, written
// with escapes that the field redaction reads decoded (an HTML entity, "%XX", JSON's "\u00XX",
// a full-width mark, a character drawn as a colon or an equals sign): a quoted key and its ":" or
// "=" ("&#34;api_key&#34;:", "%22token%22%3A"),
// or a tag ("&lt;Password&gt;"); nor a structure that opens with a `key=value` field
// ("{name=X-Api-Key&value=…"). Such a key stands for a raw quote, which ends the value: were it
// taken into the form's label, the field after it would lose its name and keep its secret.
#define VELLUMO_ESCAPED_QUOTE R"((?:&(?:quot|apos|#0*3[49]|#x0*2[27]);|%2[27]|\\++u002[27]|\x{FF02}|\x{FF07}))"
#define VELLUMO_ESCAPED_FIELD_AHEAD                                                                            \
  R"((?!)" VELLUMO_ESCAPED_QUOTE R"([^\s<>]{1,96}?)" VELLUMO_ESCAPED_QUOTE                                    \
  R"((?:\s|%20|\+)*(?:[:=]|&(?:colon|equals|#0*5[8]|#0*61|#x0*3[ad]);|%3[ad]|\\++u003[ad]|(?&drawn_separator)))" \
  R"(|(?:&(?:lt|#0*60|#x0*3c);|%3c|\\++u003c|\x{FF1C})/?[A-Za-z][^\s<>]{0,63}?)"                              \
  R"((?:&(?:gt|#0*62|#x0*3e);|%3e|\\++u003e|\x{FF1E})|[{(\[][A-Za-z0-9_.-]{1,64}=))"

// A run of backslashes inside a value written bare: a value ends before an escaped quote (a JSON
// string's end) and at JSON's escape of a line feed or a carriage return ("\n", "\r"), as it
// ends at the line break the escape stands for; the pairs before that escape are backslashes of
// the value ("\\\n" is a backslash, then the line's end).
// Written raw (outside a quoted string: the callout's answer), a backslash and the byte after it
// are the value's, but for a quote (JSON written into the text, whose fields the field redaction
// reads on their own).
#define VELLUMO_VALUE_BACKSLASHES R"((?:\\\\)++(?![\\"])|(?:\\\\)*+\\(?![\\"nr])|(?:\\\\)++(?=\\[nr])|(?C2)\\[^\s"])"
// A character of a credential written bare (a bearer token, an access key's secret): up to white
// space or a quote (also JSON's escaped one), and up to JSON's escape of a line break; written
// raw, a backslash and the letter or quote after it are the credential's.
// A line break as a JSON string escapes it ("\\n", "\\r", a tab's "\\t"), inside a quoted string
// (the callout's answer; written raw, a backslash is no escape). Behind more backslashes
// (a string written in one) or as "\\u2028" the field redaction masks the header's value whole.
#define VELLUMO_ESCAPED_LINE_BREAK R"((?C3)(?<!\\)\\[nrt])"
#define VELLUMO_BARE_CREDENTIAL_CHAR R"((?:[^\s"'\\]|\\\\|\\(?![nr"])|(?C2)\\[nr"]))"

// Whether the value of a password or secret key form (after its ":" or "=" and blanks) is a
// command's first word ("password: export PGPASSWORD …", "password: mysql -u root -p…"): the
// field redaction reads the command for the variable it sets or the flag that takes a password,
// which a label over its first word would hide.
bool value_begins_command(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view match = text.substr(begin, end - begin);
  std::size_t at = match.find_first_of(":=");
  if (at == std::string_view::npos) return false;
  ++at;
  while (at < match.size() && (match[at] == ' ' || match[at] == '\t' || match[at] == '\r' || match[at] == '\n')) ++at;
  const std::size_t word_end = match.find_first_of(" \t\r\n", at);
  if (!begins_command(match.substr(at, word_end == std::string_view::npos ? std::string_view::npos : word_end - at))) {
    return false;
  }
  // A value of one word, the command's name, leaves the command to the field redaction.
  if (word_end == std::string_view::npos) return true;
  // A form that runs over the words after it ("password: export PGPASSWORD …") holds the
  // command's other words too: they are left to the field redaction only where it reads them as
  // that command, with the rest of their line, and masks some of them ("export PGPASSWORD
  // S3cret", "unzip a.zip -P S3cret", whose flag ends the form's words); a passphrase that merely
  // begins with a command's name ("password: zip horse battery", "password: export Hunter2") is
  // masked whole, as the form masks it (and as the field redaction does).
  return value_reads_as_command(text, begin + at);
}

// Whether a Base64 run that decodes to a PEM block's BEGIN line (the run at [begin, end)) encodes
// something other than a private key (a certificate, a public key): its BEGIN line, whole within
// the first characters decoded, names no "PRIVATE KEY". One whose BEGIN line runs past them, or
// that does not decode, is taken for a key.
bool encodes_no_private_key(std::string_view text, std::size_t begin, std::size_t end) {
  constexpr std::size_t kHeaderCharacters = 96;  // 72 bytes: past the longest BEGIN line
  std::string_view run = text.substr(begin, end - begin);
  while (!run.empty() && run.back() == '=') run.remove_suffix(1);
  const std::size_t read = std::min(run.size(), kHeaderCharacters) / 4 * 4;
  const auto decoded =
      common::base64_decode(run.substr(0, read), common::Base64Alphabet::standard, common::Base64Padding::forbidden);
  if (!decoded) return false;
  const std::size_t close = decoded->find("-----", std::string_view("-----BEGIN ").size());
  if (close == std::string::npos) return false;
  return std::string_view(*decoded).substr(0, close).find("PRIVATE KEY") == std::string_view::npos;
}

// The first separator in a form's match, where it stands and its length: ":" or "=", or a
// character drawn as one (the full-width ones, those of the field redaction's look-alikes), as the
// patterns read one (`drawn_separator_group`); npos when it holds none.
std::pair<std::size_t, std::size_t> separator_in(std::string_view match) {
  for (std::size_t at = 0; at < match.size(); ++at) {
    const auto lead = static_cast<unsigned char>(match[at]);
    if (lead == ':' || lead == '=') return {at, 1};
    // (Every character drawn as a separator is written in two or three bytes.)
    const std::size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : 0;
    if (length == 0 || at + length > match.size()) continue;
    char32_t code_point = lead & (length == 2 ? 0x1F : 0x0F);
    bool formed = true;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(match[at + i]);
      formed = formed && (next & 0xC0) == 0x80;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (!formed) continue;
    if (code_point == 0xFF1A || code_point == 0xFF1D) return {at, length};
    for (const LookAlike& look : look_alike_characters()) {
      if (look.code_point == code_point && (look.ascii == ':' || look.ascii == '=')) return {at, length};
    }
  }
  return {std::string_view::npos, 0};
}

// Past the blanks at `at` (up to `end`): spaces and tabs, and the Unicode blanks a label's
// reader reads as them.
std::size_t past_blanks(std::string_view text, std::size_t at, std::size_t end) {
  while (at < end) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
    } else if (const std::size_t blank = common::text::label_blank_length(text.substr(0, end), at); blank > 0) {
      at += blank;
    } else {
      break;
    }
  }
  return at;
}

// Whether a password form is left to the field redaction: its value begins with a command's name
// (above), or, set at a line's start where its words run over its blanks, its words end before a
// command's name that is no command there, a word of a passphrase ("password: battery export
// Hunter2"), which the field redaction masks with the words before it.
bool words_left_to_fields(std::string_view text, std::size_t begin, std::size_t end) {
  if (value_begins_command(text, begin, end)) return true;
  // A database client's answer whether a password was sent ("(using password: YES)") is none.
  if (const std::size_t colon = text.substr(begin, end - begin).find(':'); colon != std::string_view::npos) {
    std::size_t value = begin + colon + 1;
    while (value < end && (text[value] == ' ' || text[value] == '\t')) ++value;
    if (answers_whether_password_used(text, begin, value)) return true;
  }
  // A value the field redaction masked whole ("password: [REDACTED]", a passphrase's words) stays
  // as it is, so that a second redaction changes nothing.
  const std::string_view match = text.substr(begin, end - begin);
  if (const auto [separator, length] = separator_in(match); separator != std::string_view::npos) {
    std::string_view value = match.substr(past_blanks(match, separator + length, match.size()));
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    if (value == common::text::kCutMask || is_no_value_literal(value)) return true;
  }
  if (!begins_record_line(text, begin)) return false;
  std::size_t next = end;
  while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
  if (next == end || next >= text.size()) return false;
  std::size_t name_end = next;
  while (name_end < text.size() && !std::isspace(static_cast<unsigned char>(text[name_end]))) ++name_end;
  return begins_command(text.substr(next, name_end - next)) && !value_reads_as_command(text, next);
}

// Whether a password form's match is left to the field redaction: as `words_left_to_fields`
// leaves it, or when its value stands on a line below its key (the break raw, or escaped as inside
// a JSON string) and more words follow the value on that line ("password:" then "correct horse
// battery staple", a passphrase echoed below its prompt), or the key ends a prompt on its line:
// the field redaction masks that line whole, where the form would take its first word alone; or
// when a credential follows the value's first word (`value_runs_to_credential`).
bool password_left(std::string_view text, std::size_t begin, std::size_t end) {
  if (words_left_to_fields(text, begin, end)) return true;
  const std::string_view match = text.substr(begin, end - begin);
  // A label's behind a record's tokens, where the answer runs on past the match ("INFO Password:
  // 12 34 S", "Password: one, two; S", "Password: say \"x\" now", "Password\uff1a 12 34 S"): the
  // field redaction masks the answer whole.
  const std::size_t answer_end = password_label_answer_end(text, begin);
  if (answer_end != std::string_view::npos && answer_end > end) return true;
  const auto [separator, separator_length] = separator_in(match);
  if (separator == std::string_view::npos) return false;
  // A value whose first word a credential follows ("password: failed Zq8w…", "password: Bearer"
  // then the token below): the field redaction masks the word with the credential, where the
  // form would take the word alone.
  const std::size_t value = past_blanks(text, begin + separator + separator_length, end);
  if (value < end && value_runs_to_credential(text, value)) return true;
  // A key that ends a prompt ("Please enter your password: correct horse battery staple"): so it
  // does the answer after it.
  const bool colon = match[separator] == ':' ||
                     common::text::drawn_colon_length_before(match.substr(0, separator + separator_length)) > 0;
  if (colon && key_closes_prompt(text, begin)) return true;
  // Only blanks and line breaks between the separator and the value, one break at least.
  bool below = false;
  for (std::size_t at = separator + separator_length; at < match.size();) {
    if (match[at] == ' ' || match[at] == '\t') {
      ++at;
    } else if (match[at] == '\r' || match[at] == '\n') {
      below = true;
      ++at;
    } else if (match[at] == '\\' && at + 1 < match.size() && (match[at + 1] == 'n' || match[at + 1] == 'r')) {
      below = true;
      at += 2;
    } else {
      break;
    }
  }
  if (!below) return false;
  std::size_t next = end;
  while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
  if (next == end || next >= text.size() || text[next] == '\r' || text[next] == '\n') return false;
  return !(text[next] == '\\' && next + 1 < text.size() && (text[next + 1] == 'n' || text[next + 1] == 'r'));
}

// Whether the credential of a bearer header form (the match's last word) is left to the field
// redaction, which reads the header's value as it reads any other: a command's first word
// ("Authorization: Bearer mysql -p…"), or a field of its own, a key and ":" or "=" ("Bearer
// api_key: '…'", "Bearer api_key= …", "Bearer user=alice"; not a credential's "=" padding).
bool credential_left_to_fields(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view match = text.substr(begin, end - begin);
  const std::size_t blank = match.find_last_of(" \t\r\n");
  const std::string_view credential = blank == std::string_view::npos ? match : match.substr(blank + 1);
  if (begins_command(credential)) return true;
  const std::size_t separator = credential.find_first_of(":=");
  if (separator == 0 || separator == std::string_view::npos) return false;
  if (credential[separator] == ':' || names_secret(credential.substr(0, separator))) return true;
  return credential.find_first_not_of('=', separator) != std::string_view::npos;
}

// Whether a credential form's match on the line after its header or its words (the break raw,
// or escaped as inside a JSON string) reads as a word of prose rather than as the credential
// (`reads_as_next_line_credential`, which the line reader reads a held line's next line by too):
// "Authorization: Bearer" then "The next line is prose", "API key provided:" then "(see the
// dashboard)". A match on the line of its header is none.
bool prose_on_next_line(std::string_view text, std::size_t begin, std::size_t end) {
  bool next_line = false;
  std::size_t at = begin;
  while (at > 0) {
    const char c = text[at - 1];
    if (c == ' ' || c == '\t') {
      --at;
    } else if (c == '\n' || c == '\r') {
      next_line = true;
      --at;
    } else if (at >= 2 && text[at - 2] == '\\' && (c == 'n' || c == 'r' || c == 't')) {
      next_line = next_line || c != 't';
      at -= 2;
    } else {
      break;
    }
  }
  return next_line && !common::text::reads_as_next_line_credential(text.substr(begin, end - begin));
}

// Whether a bearer or basic header's credential (the match) is left: to the field redaction
// (`credential_left_to_fields`), or as prose on the next line (`prose_on_next_line`).
bool bearer_credential_left(std::string_view text, std::size_t begin, std::size_t end) {
  return credential_left_to_fields(text, begin, end) || prose_on_next_line(text, begin, end);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Whether a token's random part holds no digit and letters of one case only.
bool run_lacks_random_mix(std::string_view run) {
  bool upper = false;
  bool lower = false;
  for (const char c : run) {
    if (is_ascii_digit(c)) return false;
    upper = upper || is_ascii_upper(c);
    lower = lower || is_ascii_lower(c);
  }
  return !(upper && lower);
}

// Whether a vendor's token (a fixed prefix up to its first "_", "-" or ".", then the random part)
// is none: a vendor draws the random part from letters of both cases and digits, so a run of that
// length without a digit, its letters all of one case, is a word ("sk-learn-intelex-compat-layer",
// "hf_abcdefghijklmnopqrstuvwxyzabcdefgh" as a name), left as it stands. A real token of the
// shortest length taken is so with a chance below one in ten million.
bool lacks_random_mix(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view match = text.substr(begin, end - begin);
  const std::size_t prefix_end = match.find_first_of("_-.");
  return run_lacks_random_mix(prefix_end == std::string_view::npos ? match : match.substr(prefix_end + 1));
}

// `lacks_random_mix` of a token whose fixed prefix, the match's first `kPrefix` bytes, holds a
// "_", "/" or a digit itself ("api_org_", "1//0"): the random part is what follows the prefix.
template <std::size_t kPrefix>
bool lacks_random_mix_after(std::string_view text, std::size_t begin, std::size_t end) {
  return end - begin < kPrefix || run_lacks_random_mix(text.substr(begin + kPrefix, end - begin - kPrefix));
}

// Whether a session cookie's value (the match is the value alone) is plainly no session's id,
// left as it stands: shorter than any framework's (they write 16 characters or more: Django 32,
// PHP 26 or more, a servlet container 32 hex digits, Express a signed id), or a word or words
// of letters joined by "_", "-" or "." with no digit and no run of letters longer than a word's
// ("deleted", "expired", "invalid_or_expired", "not-set"). A random id of its length always
// holds a digit or a longer run of letters.
bool plainly_no_session_id(std::string_view text, std::size_t begin, std::size_t end) {
  constexpr std::size_t kShortestId = 8;
  constexpr std::size_t kLongestWord = 12;
  const std::string_view value = text.substr(begin, end - begin);
  if (value.size() < kShortestId) return true;
  std::size_t letters = 0;
  for (const char c : value) {
    if (is_ascii_upper(c) || is_ascii_lower(c)) {
      if (++letters > kLongestWord) return false;
    } else if (c == '_' || c == '-' || c == '.') {
      letters = 0;
    } else {
      return false;
    }
  }
  return true;
}

// A password's value in the patterns below, which open its named group `value` where it begins:
// a value that names a file (`file_name_end`) is kept. An "&" ends it where it ends a field's
// value (`ends_value_at_ampersand`, asked through the pattern's callout: before the next field of
// a form body or a query, and before markup's entity for a mark that ends it, "&quot;"); any
// other is of the value ("password=ab&cd"). A "," ends it as it ends a field's value: where it
// plainly ends it (before a blank, another such mark, a quote or the text's end) and before the
// next field's key. A run of "}", ")" and "]" ends it only where the whole run plainly ends it
// (before a blank, a "," or another mark, a quote or the text's end: "{password=ab})", "(using
// password: xyz)"); elsewhere the run is of the value ("password=ab,cd", "{password=ab}cd}",
// "password=ab))cd"). A value that is a header's
// name or a label of two words ("Authorization: …", "API Key: …") or a field of its own
// ("name=X-Api-Key&value=…") is left to the field redaction, and so is an escaped field's key or
// tag ahead (above), and a YAML block scalar's indicator alone on its line ("password: |",
// "password: >-", also behind tags and anchors: "password: !!str |", "password: &a >"), whose
// value is the lines below it, and so are YAML's tags or anchors alone on their line
// ("password: !vault", whose value is on the lines below) and an alias ("password: *a", whose
// value stands under its anchor elsewhere), and a YAML comment after the key with a line below it
// ("password: # rotated", whose value is that line), or on the lines between the key's and the
// value's ("password:" then "# rotated" then the value; at most four comment lines, each "#" and
// a blank or nothing, blank lines among them or after them, as the field redaction skips them; a
// line of "#" run into a word is the value's: "#S3cr3t"), and a YAML flow collection ("password: [a, b]",
// "password: {user: u, pin: p}"), whose strings and plain scalars the field redaction masks, and
// a tuple or a call's arguments ("password=(\"alice\", \"S3cret\")", "password=getpass(…)"), whose
// items the field redaction reads, and an index expression ("password = os.environ[\"PW\"]"),
// which it masks whole.
#define PASSWORD_AMPERSAND R"((?C1)&)"
// YAML's node properties before a value, each followed by blanks: tags ("!!str", "!vault",
// "!<tag:…>") and anchors ("&name"), at most four.
#define YAML_NODE_PROPERTIES R"((?:(?:!\S*+|&\S++)[ \t]++){0,4}+)"
#define PASSWORD_VALUE                                                                                          \
  R"((?<value>)(?!\{|\(|[A-Za-z_][A-Za-z0-9_.-]{0,63}[(\[]|\[(?!REDACTED|hash:))(?![A-Za-z0-9_.-]{1,64}(?::(?:\s|$)|=)|(?-i:[A-Z])[A-Za-z0-9_.-]{0,63}[ \t]+[A-Za-z0-9_.-]{1,64}[ \t]*:))" \
  R"((?!)" YAML_NODE_PROPERTIES R"([|>][-+1-9]{0,2}[ \t]*(?:#[^\r\n]*)?(?:[\r\n]|\z)))"                                \
  R"((?!(?:!\S*+|&\S++|\*[^\s,\[\]{}]++)[ \t]*+(?:#[^\r\n]*+)?(?:[\r\n]|\z)))"                                   \
  R"((?!)" YAML_NODE_PROPERTIES R"((?:!\S*+|&\S++)[ \t]*+(?:[\r\n]|\z)))"                                                \
  R"((?!(?:(?<=[ \t])#[^\r\n]*+|(?<=[\r\n])#(?:[ \t][^\r\n]*+)?(?![^\r\n])))"                                       \
  R"((?:(?:(?:\r\n?+|\n)[ \t]*+)++#(?:[ \t][^\r\n]*+)?(?![^\r\n])){0,3}+(?:(?:\r\n?+|\n)[ \t]*+)++(?:[^\s#]|#\S)))"   \
  VELLUMO_ESCAPED_FIELD_AHEAD R"((?:[^\s,"'})<>\\&]|)" VELLUMO_VALUE_BACKSLASHES R"(|)" PASSWORD_AMPERSAND         \
  R"()(?:)" VELLUMO_ESCAPED_FIELD_AHEAD R"((?:[^\s,"'})<>\\&]|)" VELLUMO_VALUE_BACKSLASHES R"(|)" PASSWORD_AMPERSAND \
  R"(|,(?![\s,;&"'}\])<>\\]|[A-Za-z0-9_.-]{1,64}[ \t]*[=:]|$)|[})\]]++(?![\s,;&"'<>\\]|$)))*)"
// A blank around a password's separator: a space, a tab, or any character drawn as a blank (the
// field redaction's look-alikes: the no-break and typographic spaces, the line and paragraph
// separators).
#define SEPARATOR_BLANK R"([\h\x{2028}\x{2029}])"
// What follows a line's start in the patterns of a password that holds its blanks (also as a YAML
// list item, "- password: …", and after a log record's tags, at most four: "[mcp-stderr:db] [time]
// [info] "). The words stop
// at a command among them ("password: p exec curl --user …") and at a label of two words
// ("password: p API Key: …"), which the field redaction reads; where a command's name they stop
// at is no command there, the whole is left to the field redaction (`words_left_to_fields`).
#define LINE_START_PASSWORD                                                                                       \
  R"([ \t]*(?:-[ \t]+)?(?:\[[^\]\[\r\n]{1,64}\][ \t]*){0,4}+\Kpassword(?:)" SEPARATOR_BLANK R"(*(?::(?!=)|(?&drawn_colon))|)" SEPARATOR_BLANK \
  R"(*(?:=|(?&drawn_equals))>?(?=)" SEPARATOR_BLANK R"()))" SEPARATOR_BLANK R"(*)" PASSWORD_VALUE       \
  R"((?:[ \t]+(?![A-Za-z0-9_.-]{1,64}[ \t]*[=:]|-|(?&command)|(?-i:[A-Z])[A-Za-z0-9_.-]{0,63}[ \t]+[A-Za-z0-9_.-]{1,64}[ \t]*:))" \
  VELLUMO_ESCAPED_FIELD_AHEAD R"((?:[^\s"'<>\\]|(?:\\\\)++(?![\\"])|(?:\\\\)*+\\(?![\\"nr]))+)+)"

// Applied in this order; a later pattern sees the labels of the earlier ones. Each form names the
// fixed parts one of which every match holds (the cheap test looks for them) and a text it masks.
constexpr SecretForm kSecretForms[] = {
    // A private key in each format a tool writes one in: PEM's "-----BEGIN … PRIVATE KEY-----" up
    // to its END line, the SSH2 form's "---- BEGIN … PRIVATE KEY ----" up to its END line, and the
    // body of a PuTTY key file (the base64 lines after its "Private-Lines:" count). A key the text
    // leaves open (its END line missing) keeps its BEGIN line and loses the rest of the text, unless
    // that is a mask already.
    {R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----.*?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)"
     R"(|---- BEGIN [A-Z0-9 ]*PRIVATE KEY ----.*?---- END [A-Z0-9 ]*PRIVATE KEY ----)"
     R"(|(?:-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|---- BEGIN [A-Z0-9 ]*PRIVATE KEY ----)[ \t]*+(?:\r?\n)?+\K)"
     R"((?![ \t\r\n]*+\[REDACTED[^\]]*+\][ \t\r\n]*+\z)(?=[ \t\r\n]*+\S).+)"
     R"(|Private-Lines:[ \t]*[0-9]+(?:\r?\n[A-Za-z0-9+/=]+)+)",
     "[REDACTED:private-key]", "PRIVATE KEY|Private-Lines:", false,
     "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH PRIVATE KEY-----",
     "b3BlbnNzaC1rZXktdjE"},
    // A PEM private key written in Base64 whole (a kubeconfig's "client-key-data:", a secret's
    // "tls.key:"): the Base64 of "-----BEGIN " always begins so. One that encodes a certificate
    // or a public key stays.
    {R"(\bLS0tLS1CRUdJTi[A-Za-z0-9+/]*+={0,2})", "[REDACTED:private-key]", "LS0tLS1CRUdJTi", false,
     "client-key-data: LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQpNSUlFcEFJQkFBS0NBUUVBenE4dzdlNnI1dDR5Ci0tLS0tRU5EIFJTQSBQ"
     "UklWQVRFIEtFWS0tLS0tCg==",
     "cEFJQkFBS0NBUUVBenE4dzdlNnI1dDR5", &encodes_no_private_key},
    // A bearer header keeps its name and its scheme word: only the credential after them is
    // masked ("Authorization: Bearer [REDACTED:bearer]"). A credential that is a field of its own
    // ("Bearer 'api_key': '…'", "Bearer api_key : …") is left to the field redaction, which keeps
    // the header's name and masks that field's value.
    // The credential may stand on the next line, its break raw or escaped as a JSON string
    // escapes it ("Authorization: Bearer\\nS" inside a "log" string); a word on the next line that
    // reads as no credential ("Bearer\nThe next line is prose") is left. Comment lines may stand
    // between the name's line and the scheme word's ("Authorization:" then "# note" then "Bearer
    // …"), at most four, as the field redaction reads a value past them.
    {R"((?i)authorization:\s*(?:#(?:[ \t][^\r\n]*+)?(?:\r\n?+|\n)\s*){0,4}+bearer(?:\s|)" VELLUMO_ESCAPED_LINE_BREAK R"()+\K(?:)" VELLUMO_ESCAPED_FIELD_AHEAD VELLUMO_BARE_CREDENTIAL_CHAR R"()++(?![ \t]*[:=]))",
     "[REDACTED:bearer]", "bearer", true,
     "Authorization: Bearer 9f8e7d6c5b4a3928", "9f8e7d6c5b4a3928", &bearer_credential_left},
    // A basic header's credentials on the next line behind an escaped break: the field redaction
    // reads a raw one ("Authorization: [REDACTED]\n[REDACTED]"), and this masks the escaped one so.
    {R"((?i)authorization:[ \t]*+basic[ \t]*+(?:)" VELLUMO_ESCAPED_LINE_BREAK R"([ \t]*+)++\K(?:)" VELLUMO_ESCAPED_FIELD_AHEAD VELLUMO_BARE_CREDENTIAL_CHAR R"()++(?![ \t]*[:=]))",
     "[REDACTED]", "basic", true,
     R"({"log":"Authorization: Basic\ndXNlcjpaOHc3ZTZyNXQ0"})", "dXNlcjpaOHc3ZTZyNXQ0", &bearer_credential_left},
    // An encrypted token (JWE, compact form): its header, then the encrypted key (empty for a
    // directly shared key), the vector, the ciphertext and the tag. Before the signed form, which
    // takes three parts only when the second is a header too.
    {R"(\beyJ[A-Za-z0-9_-]++\.[A-Za-z0-9_-]*+\.[A-Za-z0-9_-]++\.[A-Za-z0-9_-]++\.[A-Za-z0-9_-]++)", "[REDACTED:jwe]", "eyJ",
     false, "token eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ.Kq2Zt9Lm4Np7Rs1V.Iv3u2i1o0pAb.Ct9Zq8w7e6r5t4y3u2i.Tg8w7e6r5t4y",
     "Ct9Zq8w7e6r5t4y3u2i"},
    {R"(\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "[REDACTED:jwt]", "eyJ", false,
     "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJlX3Y", "c2lnbmF0dXJlX3Y"},
    {R"(\bsk_live_[A-Za-z0-9]+)", "[REDACTED:stripe-secret-live]", "sk_live_", false, "key sk_live_51Hx9Zq8w7e6",
     "51Hx9Zq8w7e6"},
    {R"(\bsk_test_[A-Za-z0-9]+)", "[REDACTED:stripe-secret-test]", "sk_test_", false, "key sk_test_51Hx9Zq8w7e6",
     "51Hx9Zq8w7e6"},
    {R"(\brk_live_[A-Za-z0-9]+)", "[REDACTED:stripe-restricted-live]", "rk_live_", false,
     "key rk_live_51Hx9Zq8w7e6", "51Hx9Zq8w7e6"},
    {R"(\brk_test_[A-Za-z0-9]+)", "[REDACTED:stripe-restricted-test]", "rk_test_", false,
     "key rk_test_51Hx9Zq8w7e6", "51Hx9Zq8w7e6"},
    {R"(\bwhsec_[A-Za-z0-9]+)", "[REDACTED:stripe-webhook]", "whsec_", false, "signing whsec_Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    {R"(\bsb_secret_[A-Za-z0-9_-]+)", "[REDACTED:supabase-service]", "sb_secret_", false,
     "key sb_secret_Zq8w7e6r5t4y", "Zq8w7e6r5t4y"},
    {R"(\bsk-ant-[A-Za-z0-9_-]+)", "[REDACTED:anthropic]", "sk-ant-", false, "key sk-ant-api03-Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    {R"(\bsk-proj-[A-Za-z0-9_-]+)", "[REDACTED:openai-project]", "sk-proj-", false, "key sk-proj-Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    // A key of the first form (and of the services that copy it): 20 characters or more of a
    // random mix after "sk-" (the shortest real one has 32), so that a name holding "sk-"
    // ("sk-learn", "task-sk-1234") keeps its words.
    {R"(\bsk-[A-Za-z0-9_-]{20,}+)", "[REDACTED:openai-legacy]", "sk-", false, "key sk-Zq8w7e6r5t4y3u2i1o0pXc9v",
     "Zq8w7e6r5t4y", &lacks_random_mix},
    // Other vendors' tokens, each in the shape its vendor writes (its prefix, then a random mix of
    // letters and digits of the vendor's length or more), so that a name beginning with the prefix
    // ("hf_model", "self.hf_hub_cache", "xai-sdk") is none: a GitLab personal token (20
    // characters, a newer one with dotted parts after them), a Hugging Face token (34 letters),
    // a Groq key (52), an xAI key (80; taken from 50), a Google OAuth access token (long; taken
    // from 30, dotted parts after it too).
    {R"(\bglpat-[A-Za-z0-9_-]{20,}+(?:\.[A-Za-z0-9_-]++)*+)", "[REDACTED:gitlab]", "glpat-", false,
     "push refused for glpat-Zq8w7e6r5t4yX3u2i1o0", "Zq8w7e6r5t4yX3u2i1o0", &lacks_random_mix},
    {R"(\bhf_[A-Za-z0-9]{34,}+)", "[REDACTED:huggingface]", "hf_", false,
     "401 for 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", "ZqWeRtYuIoPaSdFgHjKl", &lacks_random_mix},
    {R"(\bgsk_[A-Za-z0-9]{52,}+)", "[REDACTED:groq]", "gsk_", false,
     "key gsk_Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Zq8w7e6r5t4yX3",
     "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1", &lacks_random_mix},
    {R"(\bxai-[A-Za-z0-9]{50,}+)", "[REDACTED:xai]", "xai-", false,
     "key xai-Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1M0",
     "A9s8d7f6g5h4j3k2l1Zq8w7e6r5t4yX3", &lacks_random_mix},
    {R"(\bya29\.[A-Za-z0-9_-]{30,}+(?:\.[A-Za-z0-9_-]++)*+)", "[REDACTED:google-oauth]", "ya29.", false,
     "Google answered 401 for ya29.a0AfB_byZq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1 (expired)",
     "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6", &lacks_random_mix},
    {R"(\b(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]+|github_pat_[A-Za-z0-9_]+))", "[REDACTED:github]",
     "ghp_|gho_|ghu_|ghs_|ghr_|github_pat_", false, "Bad credentials: github_pat_11ABCD0_Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{12,})", "[REDACTED:aws-access]", "AKIA|ASIA", false, "signing with ASIAZ3XAMPLEK3Y1D9Q7",
     "Z3XAMPLEK3Y1D9Q7"},
    {R"((?i)aws_secret_access_key\s*=\s*(?:)" VELLUMO_ESCAPED_FIELD_AHEAD VELLUMO_BARE_CREDENTIAL_CHAR R"()+)", "[REDACTED:aws-secret]", "aws_secret_access_key", true,
     "AWS_SECRET_ACCESS_KEY = Zq8w7e6r/5t4y+u3", "Zq8w7e6r/5t4y+u3", &value_begins_command},
    {R"(\b(?:xox[abposr]|xapp)-[A-Za-z0-9-]+)", "[REDACTED:slack]", "xox|xapp-", false,
     "invalid_auth for xoxb-1234567890-Zq8w7e6r5t4y", "Zq8w7e6r5t4y"},
    {R"(\bAIza[0-9A-Za-z_-]{30,})", "[REDACTED:google-api]", "AIza", false,
     "API key not valid: AIzaSyZq8w7e6r5t4y3u2i1o0pZq8w7e6r5t4y3", "Zq8w7e6r5t4y3u2i1o0p"},
    // A bot's token (its number, a colon and its secret), also in a URL's path ("/bot<token>/").
    {R"(\b(?:bot)?[0-9]{6,12}:AA[A-Za-z0-9_-]{20,})", "[REDACTED:telegram]", ":AA", false,
     "GET https://api.telegram.org/bot7312456789:AAHZq8w7e6r5t4y3u2i1o0p/getMe", "HZq8w7e6r5t4y3u2i1o0p"},
    // An incoming webhook's address holds its secret in its path: what follows the host's fixed part.
    {R"((?i)(?:(?<=hooks\.slack\.com/)(?:services|workflows|triggers)|(?<=discord\.com/api/webhooks)|)"
     R"((?<=discordapp\.com/api/webhooks)|(?<=webhook\.office\.com/webhookb2)|(?<=hooks\.zapier\.com/hooks/catch))/)"
     R"([A-Za-z0-9_@./-]+)",
     "[REDACTED:webhook]", "hooks.slack.com|/api/webhooks|webhook.office.com|hooks.zapier.com", true,
     "POST https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/Zq8w7e6r5t4y3u2i 404", "Zq8w7e6r5t4y3u2i"},
    // An Azure shared access signature written in a connection string
    // ("…;SharedAccessSignature=sv=…&se=…&sig=…;…") or as a header's scheme and its fields
    // ("SharedAccessSignature sr=…&sig=…&se=…"): its signature, up to the next field; the fields
    // that say what it grants and until when stay. The fields walked before "sig=" are each a
    // short name, "=" and a value holding no "=" but its padding's, so that no walk crosses the
    // start of another ("SharedAccessSignature=" repeated is read once, not once per start).
    {R"((?i)\bSharedAccessSignature(?:[ \t]*+=[ \t]*+|[ \t]++)(?:[A-Za-z]{1,16}+=[^&;=\s"'<>\\]*+=*+&)*?sig=\K[^&;\s"'<>\\]++)",
     "[REDACTED:azure-sas]", "sharedaccesssignature", true,
     "BlobEndpoint=https://acct.blob.core.windows.net/;SharedAccessSignature=sv=2022-11-02&ss=b&srt=sco&sp=rl"
     "&se=2027-01-01T00:00:00Z&sig=Zq8w7e6r5t4yX3u2i1o0pA%2Bs8d7f6%3D;EndpointSuffix=core.windows.net",
     "Zq8w7e6r5t4yX3u2i1o0pA"},
    // A session cookie's value outside a cookie header (a traceback printing a cookie jar, a
    // client's trace of the cookies it keeps: "sessionid=…", "Added cookie JSESSIONID=\"…\"", a
    // cookie file's tab between name and value, a setting or a record: "sessionid: …",
    // "\"sessionid\": \"…\"", "sessionid = …"): the name stays. The names are the frameworks'
    // own (Django's, a servlet's, PHP's, Express's, ASP.NET's, Laravel's, Rails's, Rack's,
    // CodeIgniter's; not "session_id" alone, an ordinary id in many logs); Flask's plain
    // "session" only where it is plainly a cookie: a cookie jar's "<Cookie session=…" and a cookie
    // file's line (its expiry, then the name and the value apart by tabs). A value that is plainly
    // no session's id ("sessionid=deleted", "sessionid=") is left as it stands.
    {R"((?i)(?:(?:(?<![A-Za-z0-9_.%-])|(?<=\\[nrt])))"
     R"((?:sessionid|jsessionid|phpsessid|connect\.sid|asp\.net_sessionid|laravel_session|_session_id|rack\.session|ci_session))"
     R"((?:"?+[ \t]*+[=:][ \t]*+"?+|\t)|<Cookie[ \t]++session=|\t[0-9]++\tsession\t))"
     R"(\K(?:[A-Za-z0-9_~:%+/=!*@$-]|\.(?=[A-Za-z0-9_~:%+/=!*@$-]))++)",
     "[REDACTED:session-cookie]", "session|phpsessid|connect.sid", true,
     "Traceback: <Cookie sessionid=zq8w7e6r5t4yx3u2i1o0pa9s8d7f6g5h for example.com/>", "zq8w7e6r5t4yx3u2i1o0p",
     &plainly_no_session_id},
    // A login file's entry (".netrc": "machine <host>" or "default", then "login", "account" or
    // "port" and their words in any order, then "password" and the password; over one line or
    // several; "default password <password>" at a line's start too, also after a log record's
    // tag, "[mcp-stderr:db] "). A gap between words is
    // blanks or line breaks, also as a JSON string writes them ("\n", "\t", "\r"). A word is
    // read as the file's reader reads it: up to the next gap (quotes and marks inside it are its
    // own, "Zq8w'7e6r"), or a double-quoted one up to its closing quote (blanks and backslash
    // escapes inside it, "\"a b\\\"c\""; one the line leaves open runs to the line's end), also
    // with its quotes escaped as a JSON string writes them ("\\\"a b\\\""). A double quote that
    // ends a JSON string or a quoted text around the entry (before a blank, a mark that closes a
    // structure, a backslash or the text's end) is none of the password's. A keyword is never an
    // entry's word ("default login default login …" opens no entry at each "default" that runs
    // over the rest of the text). "password" after any other words is no entry ("the machine
    // itself password protected", "the default password policy"), and neither is "default
    // password" at a line's start before a word of prose ("policy", "is", "must", "expired", …:
    // "default password policy applies").
    {R"((?i)(?:(?:\b|(?<=\\[ntr]))machine(?:\s|\\[ntr])++(?:[^\s\\]|\\(?![ntr]))++)"
     R"(|(?:(?<![A-Za-z0-9_.-])|(?<=\\[ntr]))default(?=(?:\s|\\[ntr])++(?:login|account|port)(?:\s|\\[ntr])))"
     R"(|(?:(?m:^)[ \t]*+(?:\[[^\]\[\r\n]{1,64}\][ \t]*+)?|(?<=\\[nr]))default(?=(?:\s|\\[ntr])++password(?:\s|\\[ntr])))"
     R"((?!(?:\s|\\[ntr])++password(?:\s|\\[ntr])++)"
     R"((?:policy|is|was|has|must|for|length|expired|changed)(?:\s|\\[ntr"]|[".,;:!?)]|\z))))"
     R"((?:(?:\s|\\[ntr])++(?:login|account|port)(?:\s|\\[ntr])++)"
     R"((?!(?:default|machine|login|account|password|port)(?:\s|\\[ntr]|\z)))"
     R"((?:"(?:[^"\\\r\n]|\\.)*+"|(?:[^\s\\]|\\(?![ntr]))++))*+(?:\s|\\[ntr])++password(?:\s|\\[ntr])++\K)"
     R"((?:"(?:[^"\\\r\n]|\\.)*+"?|\\"(?:[^"\\\r\n]|\\[^"\r\nnr])*+(?:\\")?)"
     R"(|(?:[^\s"\\]|\\(?![nrt"\\])|\\\\|"(?![\s,;}\])\\]|\z))++))",
     "[REDACTED:password]", "machine|default", true, "machine api.example.com login alice password Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    // A provider's answer that quotes the key it refused ("Incorrect API key provided: …."): the
    // key, up to a blank, a quote or the sentence's full stop; a quote before it (also escaped, as
    // in a JSON string, or escaped again, as in a JSON string inside one) stays, the key after it
    // masked ("provided: 'sk-…'").
    {R"((?i)\bapi[ _-]?key provided:(?:\s|(?<!\\)\\[nrt])*+(?:['"]|(?:\\\\)*+\\")?+\K(?:[^\s"'.\\]|(?:\\\\)++(?!\\?")|\\(?![nrt"\\])|\.(?=[^\s"']))+)", "[REDACTED:api-key]", "key provided:", true,
     "Incorrect API key provided: Zq8w7e6r5t4y. You can find your key", "Zq8w7e6r5t4y", &prose_on_next_line},
    // A password written at a line's start with a colon or with blanks after its "=" (a settings
    // file, `password: my pass phrase`; also as a YAML list item, "- password: …", and after a log
    // record's tag, "[mcp-stderr:db] "; the
    // separator and the blanks around it also as characters drawn as them, which the field
    // redaction reads as the ASCII ones) holds
    // its blanks: its value runs over the words after it up to the line's end, the next key or a
    // flag. `password=value` ends at its first blank, as the form below reads it. A quote escaped
    // by backslashes (at any level of JSON inside JSON) ends a word: its backslashes stay. A
    // JSON string's "\n" begins a line as a line feed does, and ends the words after the value.
    // (Two patterns, one anchored at a line's start, one beginning at the backslash of JSON's
    // line break: the matcher looks for where each may begin instead of trying every position.)
    {R"((?im)^)" LINE_START_PASSWORD, "[REDACTED:password]", "password", true,
     "\npassword: Zq8w7e6r first w0rdTwo w0rdThree\n", "w0rdThree", &password_left},
    {R"((?i)\\[nr])" LINE_START_PASSWORD, "[REDACTED:password]", "password", true,
     R"({"log":"x\npassword: Zq8w7e6r first w0rdTwo w0rdThree"})", "w0rdThree", &password_left},
    // A password after a blank, a mark or a line's start (a name that ends with it, `PGPASSWORD`,
    // `DB_PASSWORD`, is a field's key: the field redaction keeps that name and masks the value).
    // A "," or "}" inside the value ("password=ab,cd", "{password=ab}cd}") is of the value; one
    // before a blank, a mark that ends a value, the next field's key or the text's end is not. A
    // value that is a header's name ("password: Authorization: Digest …", also a label of two
    // words, "password: API Key: …") or a field of its own ("password: name=X-Api-Key&value=…")
    // is left to the field redaction, which masks that header's or field's value too, and so is a
    // command's first word ("password: export PGPASSWORD …"); an angle bracket ends it (markup), and so
    // does an "&" before the next field of a form body or a query ("password=x&next=/home"); one
    // that names a file ("password: /home/alice/pw.txt not found") is kept, as a field's is. A
    // value on an indented line below its key (YAML's), or a sequence's items below it ("- …"),
    // is left to the field redaction, which keeps the key and masks every line of the value.
    {R"((?i)(?:(?<![A-Za-z0-9_.-])|(?<=\\[nrt]))password\s*(?::=|:(?!=)|=|(?&drawn_separator))(?![ \t]*+(?:(?>\r\n|\r|\n)[ \t]*+)+(?:(?<=[ \t])|-(?![^ \t\r\n])))\s*)" PASSWORD_VALUE,
     "[REDACTED:password]", "password", true, "PassWord: hunter2Zq8w, next", "hunter2Zq8w", &password_left},
    // More vendors' tokens in their own shapes: GitLab's deploy and runner tokens (as its
    // personal one), a Hugging Face organisation's token (34 letters after "api_org_"; taken from
    // 30, so that "api_org_name" is a name), a Google OAuth refresh token ("1//0", then a hundred
    // or so characters; taken from 41, not behind a name, a path's "/" or a dot, so that "1//2"
    // and a URL's "//" are none).
    {R"(\bgldt-[A-Za-z0-9_-]{20,}+(?:\.[A-Za-z0-9_-]++)*+)", "[REDACTED:gitlab-deploy]", "gldt-", false,
     "clone refused for gldt-Zq8w7e6r5t4yX3u2i1o0", "Zq8w7e6r5t4yX3u2i1o0", &lacks_random_mix},
    {R"(\bglrt-[A-Za-z0-9_-]{20,}+(?:\.[A-Za-z0-9_-]++)*+)", "[REDACTED:gitlab-runner]", "glrt-", false,
     "runner registered with glrt-Zq8w7e6r5t4yX3u2i1o0", "Zq8w7e6r5t4yX3u2i1o0", &lacks_random_mix},
    {R"(\bapi_org_[A-Za-z0-9]{30,}+)", "[REDACTED:huggingface-org]", "api_org_", false,
     "401 for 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", "ZqWeRtYuIoPaSdFgHjKl", &lacks_random_mix_after<8>},
    {R"((?<![A-Za-z0-9_/.-])1//0[A-Za-z0-9_-]{41,}+)", "[REDACTED:google-oauth-refresh]", "1//0", false,
     "refresh_with 1//0gZq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Mq-Wn_Bv failed",
     "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6", &lacks_random_mix_after<4>},
    // An unsigned token (its algorithm "none"): a header and claims, then the empty signature's
    // dot. A header names its algorithm at least ("{\"alg\":\"none\"}", 19 characters in Base64),
    // and the claims hold one member at least (10): shorter runs are words ("eyJ" in prose).
    {R"(\beyJ[A-Za-z0-9_-]{16,}+\.eyJ[A-Za-z0-9_-]{7,}+\.(?![A-Za-z0-9_-]))", "[REDACTED:jwt]", "eyJ", false,
     "token eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZG1pbiIsImV4cCI6MTl9. accepted", "eyJzdWIiOiJhZG1pbiIsImV4cCI6MTl9"},
    // An Azure shared access signature written as a bare query (a tool printing the token it
    // made, an SDK's trace): its signature (an HMAC-SHA256 in Base64, 44 characters, its "+",
    // "/" and "=" percent-encoded or not), with the service version's field ("sv=" and a date)
    // before or after it among the query's fields; the other fields stay. The fields walked
    // between the two are each a short name, "=" and a value, neither of the two, at most 16, so
    // that no walk crosses the start of another. A sentence's marks after the query ("…&sig=….",
    // "(…)", "…, then") end it as a blank does.
    {R"((?<![A-Za-z0-9_.%-])(?:sv=[0-9]{4}-[0-9]{2}-[0-9]{2}(?:&(?!sv=|sig=)[A-Za-z]{1,16}+=[^&;=\s"'<>\\]*+){0,16}+&sig=\K)"
     R"((?:[A-Za-z0-9+/]|%2[BbFf]){40,}+(?:=|%3[Dd]){0,2}+(?=[.,:!?)\]}]*+(?![^&;\s"'<>\\])))"
     R"(|sig=\K(?:[A-Za-z0-9+/]|%2[BbFf]){40,}+(?:=|%3[Dd]){0,2}+(?![^&;\s"'<>\\]))"
     R"((?=(?:&(?!sv=|sig=)[A-Za-z]{1,16}+=[^&;=\s"'<>\\]*+){0,16}+&sv=[0-9]{4}-[0-9]{2}-[0-9]{2}(?=[.,:!?)\]}]*+(?![^&;\s"'<>\\])))))",
     "[REDACTED:azure-sas]", "sig=", false,
     "SAS: sv=2021-08-06&ss=b&srt=sco&sp=rwdlac&se=2027-01-01T00:00:00Z&sig=Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Mq%2BWn%3D",
     "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1"},
};
#undef LINE_START_PASSWORD
#undef SEPARATOR_BLANK
#undef PASSWORD_VALUE
#undef PASSWORD_AMPERSAND
#undef YAML_NODE_PROPERTIES

#undef VELLUMO_ESCAPED_FIELD_AHEAD
#undef VELLUMO_ESCAPED_LINE_BREAK
#undef VELLUMO_VALUE_BACKSLASHES
#undef VELLUMO_BARE_CREDENTIAL_CHAR
#undef VELLUMO_ESCAPED_QUOTE

constexpr Rule kEmailRules[] = {
    {R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "[REDACTED:email]"},
    {R"(\b[A-Za-z0-9._%+-]+%40[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "[REDACTED:email]"},
};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Compiled {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::string_view label;
  bool (*leaves)(std::string_view text, std::size_t begin, std::size_t end) = nullptr;
  // A byte other than a letter that every match holds (after its first), or -1: where the text
  // holds it no more, no match follows. The matcher makes the same test itself, but not on a
  // long text, where it would then try every position of it.
  int needed = -1;
  // The number of the pattern's group `value` (where a password's value begins), or 0: a match
  // whose value names a file is no secret.
  std::uint32_t value_group = 0;
};

// What a pattern's "(?&command)" stands for: a command's first word that the field redaction reads
// for its flags or the variable it sets ("mysql", "curl", "docker" before "login", "export"; also
// with ".exe"), followed by a blank or the line's end.
std::string command_group() {
  std::string words;
  const auto add = [&](std::string_view word) {
    if (word.empty()) return;
    if (!words.empty()) words += '|';
    for (const char c : word) {
      if (!std::isalnum(static_cast<unsigned char>(c))) words += '\\';
      words += c;
    }
  };
  for (const PasswordFlag& flag : password_flags()) {
    add(flag.program);
    add(flag.after);
  }
  for (const std::string_view setter : variable_setters()) add(setter);
  return "(?(DEFINE)(?<command>(?:" + words + ")(?:\\.exe)?(?=[ \\t]|$)))";
}

// What a pattern's "(?&drawn_separator)" stands for: a character drawn as a colon or an equals
// sign (the full-width ones, and those of the field redaction's look-alikes), which the field
// redaction reads as the ASCII one; "(?&drawn_colon)" and "(?&drawn_equals)" are the one or the
// other.
std::string drawn_separator_group() {
  std::string colons = "\\x{FF1A}";
  std::string equals = "\\x{FF1D}";
  for (const LookAlike& look : look_alike_characters()) {
    if (look.ascii != ':' && look.ascii != '=') continue;
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\x{%X}", static_cast<unsigned>(look.code_point));
    (look.ascii == ':' ? colons : equals) += escape;
  }
  return "(?(DEFINE)(?<drawn_separator>[" + colons + equals + "])(?<drawn_colon>[" + colons + "])(?<drawn_equals>[" +
         equals + "]))";
}

template <class Form>
std::vector<Compiled> compile(std::span<const Form> rules) {
  std::vector<Compiled> compiled;
  for (const Form& rule : rules) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::string pattern = rule.pattern;
    if (pattern.find("(?&command)") != std::string::npos) pattern += command_group();
    if (pattern.find("(?&drawn_") != std::string::npos) pattern += drawn_separator_group();
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error(std::string("redaction pattern does not compile: ") + rule.pattern);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
    std::uint32_t has_last = 0;
    std::uint32_t last = 0;
    int needed = -1;
    if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &has_last) == 0 && has_last == 1 &&
        pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &last) == 0 && last < 0x80 &&
        !(last >= 'A' && last <= 'Z') && !(last >= 'a' && last <= 'z')) {
      needed = static_cast<int>(last);  // no letter: no other case to look for
    }
    bool (*leaves)(std::string_view, std::size_t, std::size_t) = nullptr;
    if constexpr (requires { rule.leaves; }) leaves = rule.leaves;
    const int value_group = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>("value"));
    compiled.push_back({std::unique_ptr<pcre2_code, CodeDeleter>(code), rule.label, leaves, needed,
                        value_group > 0 ? static_cast<std::uint32_t>(value_group) : 0});
  }
  return compiled;
}

const std::vector<Compiled>& secret_patterns() {
  static const std::vector<Compiled> compiled = compile(std::span<const SecretForm>(kSecretForms));
  return compiled;
}

const std::vector<Compiled>& email_patterns() {
  static const std::vector<Compiled> compiled = compile(std::span<const Rule>(kEmailRules));
  return compiled;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// A pattern's "(?C1)" before an "&": the match goes on over the "&" only where it does not end
// the value (`ends_value_at_ampersand`), so that the patterns and the field redaction split a
// value at the same "&".
// A pattern's "(?C2)" before a backslash: the match goes on over it only where the text is raw,
// the match begun outside a quoted string (`inside_quoted_string`), where a backslash is no escape.
// A pattern's "(?C3)": the match goes on only where it began inside a quoted string.
// (`quotes` reads the one text of an `apply`, whose matches begin left to right.)
int value_callout(pcre2_callout_block* block, void* quotes) {
  const std::string_view subject(reinterpret_cast<const char*>(block->subject), block->subject_length);
  if (block->callout_number == 2) {
    return static_cast<QuotedStringReader*>(quotes)->inside(subject, block->start_match) ? 1 : 0;
  }
  if (block->callout_number == 3) {
    return static_cast<QuotedStringReader*>(quotes)->inside(subject, block->start_match) ? 0 : 1;
  }
  if (block->callout_number != 1) return 0;
  return ends_value_at_ampersand(subject, block->current_position) ? 1 : 0;
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// A match context holding the callout, for the matches of one text (`quotes` reads it).
std::unique_ptr<pcre2_match_context, MatchContextDeleter> match_context(QuotedStringReader& quotes) {
  pcre2_match_context* made = pcre2_match_context_create(nullptr);
  if (made == nullptr) throw std::bad_alloc();
  pcre2_set_callout(made, &value_callout, &quotes);
  return std::unique_ptr<pcre2_match_context, MatchContextDeleter>(made);
}

// Replaces every non-overlapping match, leftmost first, by the literal label (`matched`, when
// given, tells whether there was one). `look_ahead`: stop where the text holds the rule's needed
// byte no more (the same output).
std::string apply(const Compiled& rule, std::string text, bool* matched = nullptr, bool look_ahead = true) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(rule.code.get(), nullptr));
  QuotedStringReader quotes;
  const auto context = match_context(quotes);
  std::string out;
  std::size_t start = 0;
  bool replaced = false;
  std::size_t needed_at = 0;  // where the needed byte stands next, once looked for
  bool looked = false;
  while (start <= text.size()) {
    if (look_ahead && rule.needed >= 0) {
      if (!looked || (needed_at != std::string::npos && needed_at < start)) {
        needed_at = text.find(static_cast<char>(rule.needed), start);
        looked = true;
      }
      if (needed_at == std::string::npos) break;
    }
    const int found = pcre2_match(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                                  PCRE2_NO_UTF_CHECK, match.get(), context.get());
    if (found == PCRE2_ERROR_NOMATCH) break;
    if (found < 0) {
      // The search could not finish (a limit of the matcher): what it had not read yet may hold the
      // form, so it is masked rather than let through.
      out.append(rule.label);
      replaced = true;
      start = text.size() + 1;
      break;
    }
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
    if (rule.leaves != nullptr && rule.leaves(text, range[0], range[1])) {
      // Left as it stands: the search goes on after the match's first character. A vendor's
      // token left for want of a random mix is passed whole: a later match inside it ends where
      // it ends, its run a part of this one's, which lacks the mix too ("sk-sk-sk-…" is read once).
      std::size_t next = rule.leaves == &lacks_random_mix ? range[1] : range[0] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text, start, next - start);
      start = next;
      continue;
    }
    if (rule.value_group != 0 && range[2 * rule.value_group] != PCRE2_UNSET) {
      // A value that names a file ("password: /home/alice/pw.txt not found") stays, and so does
      // what stands before it: the search goes on after the path.
      if (const auto path = file_name_end(text, range[2 * rule.value_group]); path && *path > start) {
        out.append(text, start, *path - start);
        start = *path;
        continue;
      }
    }
    out.append(text, start, range[0] - start);
    out.append(rule.label);
    replaced = true;
    if (range[1] == range[0]) {
      // An empty match (none of the patterns gives one) moves on by one character.
      if (range[1] >= text.size()) {
        start = text.size() + 1;
        break;
      }
      std::size_t next = range[1] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text, range[1], next - range[1]);
      start = next;
    } else {
      start = range[1];
    }
  }
  if (matched != nullptr) *matched = replaced;
  if (!replaced) return text;
  if (start < text.size()) out.append(text, start, std::string::npos);
  return out;
}

std::string apply_all(const std::vector<Compiled>& rules, std::string text, bool look_ahead = true) {
  for (const Compiled& rule : rules) text = apply(rule, std::move(text), nullptr, look_ahead);
  return text;
}

// The text with ASCII letters in lower case and the two other letters a caseless pattern takes
// for ASCII ones ("\u017F" for "s", "\u212A" for "k") written as those: the text in which a
// form's folded fixed parts are looked for.
std::string folded_text(std::string_view text) {
  std::string folded(text.size(), '\0');
  std::size_t out = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xC5' && text.substr(at, 2) == "\xC5\xBF") {
      c = 's';
      at += 1;
    } else if (c == '\xE2' && text.substr(at, 3) == "\xE2\x84\xAA") {
      c = 'k';
      at += 2;
    }
    folded[out++] = c;
  }
  folded.resize(out);
  return folded;
}

// The forms' fixed parts ordered by their first two bytes, and which pairs of bytes begin one,
// for the two texts they are looked for in (the text itself, its folded copy); a part of one
// byte is looked for alone.
struct NeedleIndex {
  struct Part {
    std::uint16_t head;
    std::string_view needle;
    std::size_t form;
  };
  std::vector<Part> parts[2];  // [folded]
  std::bitset<65536> heads[2];
  std::vector<Part> bytes[2];
};

std::uint16_t head_of(std::string_view text, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(text[at]) << 8 | static_cast<unsigned char>(text[at + 1]));
}

const NeedleIndex& needle_index() {
  static const NeedleIndex index = [] {
    NeedleIndex built;
    for (std::size_t form = 0; form < std::size(kSecretForms); ++form) {
      std::string_view needles = kSecretForms[form].needles;
      while (!needles.empty()) {
        const std::size_t bar = needles.find('|');
        const std::string_view needle = needles.substr(0, bar);
        const int folded = kSecretForms[form].folded ? 1 : 0;
        if (needle.size() == 1) {
          built.bytes[folded].push_back({0, needle, form});
        } else if (!needle.empty()) {
          built.parts[folded].push_back({head_of(needle, 0), needle, form});
          built.heads[folded].set(head_of(needle, 0));
        }
        needles = bar == std::string_view::npos ? std::string_view() : needles.substr(bar + 1);
      }
    }
    for (auto& parts : built.parts) {
      std::sort(parts.begin(), parts.end(), [](const NeedleIndex::Part& a, const NeedleIndex::Part& b) {
        return a.head < b.head;
      });
    }
    return built;
  }();
  return index;
}

using FormSet = std::bitset<std::size(kSecretForms)>;

// The forms from `first` on one of whose fixed parts the text holds (`folded`: the text as
// `folded_text` writes it, for the forms whose parts stand in any letter case), in one pass over
// each of the two texts.
FormSet forms_held(std::string_view text, std::string_view folded, std::size_t first = 0) {
  const NeedleIndex& index = needle_index();
  FormSet held;
  for (int f = 0; f < 2; ++f) {
    const std::string_view haystack = f == 1 ? folded : text;
    for (const NeedleIndex::Part& part : index.bytes[f]) {
      if (part.form >= first && haystack.find(part.needle) != std::string_view::npos) held.set(part.form);
    }
    const std::vector<NeedleIndex::Part>& parts = index.parts[f];
    for (std::size_t at = 0; at + 1 < haystack.size(); ++at) {
      const std::uint16_t head = head_of(haystack, at);
      if (!index.heads[f].test(head)) continue;
      auto part = std::lower_bound(parts.begin(), parts.end(), head,
                                   [](const NeedleIndex::Part& p, std::uint16_t h) { return p.head < h; });
      for (; part != parts.end() && part->head == head; ++part) {
        if (part->form >= first && !held.test(part->form) && haystack.substr(at).starts_with(part->needle)) {
          held.set(part->form);
        }
      }
    }
  }
  return held;
}

// The secret forms in their order, each tried only on a text that holds one of its fixed parts
// (as the text stands when its turn comes: an earlier form's label is part of it). Every match
// holds one, so the output is the one of trying every form; but a form whose match may begin
// anywhere (its pattern opens with a look-behind) is otherwise tried at every position, and so
// is, on a long text, a form every match of which needs some character: past a length the
// matcher no longer looks ahead for that character before it tries each position.
std::string apply_secret_forms(std::string text) {
  const std::vector<Compiled>& rules = secret_patterns();
  FormSet held = forms_held(text, folded_text(text));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!held.test(i)) continue;
    bool matched = false;
    text = apply(rules[i], std::move(text), &matched);
    if (matched && i + 1 < rules.size()) held = forms_held(text, folded_text(text), i + 1);
  }
  return text;
}

// The patterns work on valid UTF-8; any invalid sequence becomes U+FFFD first.
std::string valid_text(std::string_view text) {
  return common::text::is_valid_utf8(text) ? std::string(text) : common::text::to_valid_utf8(text);
}

std::string redact_secrets_quickly(std::string text) {
  return redact_secret_fields(apply_secret_forms(redact_urls(std::move(text))));
}

std::string redact_secrets_slowly(std::string text) {
  return redact_secret_fields(apply_all(secret_patterns(), redact_urls(std::move(text)), false));
}

}  // namespace

// The JSON strings' lines first (read with their escapes decoded, before the forms below relabel
// a key whose value they hold), then URLs and user-infos (whole, before the e-mail forms could
// take a "password@host" for an address), the secret forms (with their own labels), then the
// values of secret-named fields.
std::string redact_secrets(std::string_view text) {
  return redact_secrets_quickly(redact_json_string_lines(valid_text(text), &redact_secrets_quickly, &may_need_secret_redaction));
}

std::string redact_secrets_in_part(std::string_view text) { return mask_anchored_values(redact_secrets(text)); }

std::string redact_secrets_trying_every_form(std::string_view text) {
  return redact_secrets_slowly(redact_json_string_lines(valid_text(text), &redact_secrets_slowly, &may_need_secret_redaction));
}

std::string redact_text(std::string_view text) { return apply_all(email_patterns(), redact_secrets(text)); }

namespace {

// Whether one of the secret forms may match: each form's fixed parts are looked for.
bool may_hold_secret_form(std::string_view text) {
  return forms_held(text, folded_text(text)).any();
}

}  // namespace

std::span<const SecretForm> secret_forms() { return kSecretForms; }

bool may_need_secret_redaction(std::string_view text) { return may_need_redaction(text) || may_hold_secret_form(text); }

CharTail tail_at_char_boundary(std::string_view text, std::size_t n) {
  std::size_t start = text.size() > n ? text.size() - n : 0;
  while (start != 0 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return CharTail{text.substr(start), start != 0};
}

std::string_view tail_at_line_start(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  const std::size_t start = text.size() - n;
  if (text[start - 1] == '\n') return text.substr(start);
  const std::size_t feed = text.find('\n', start);
  return feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
}

namespace {

// A tail that begins inside a private key written over several lines (an END marker with no
// BEGIN before it) begins after that END line; a block the text leaves open (a BEGIN line with no
// END after it) keeps its BEGIN line and loses every line after it.
std::string_view without_halved_key_blocks(std::string_view tail, std::string& masked) {
  std::size_t start = 0;
  bool opened = false;  // a BEGIN line was seen
  bool open = false;
  std::size_t open_line_end = 0;
  std::size_t line_start = 0;
  for (std::size_t at = 0; at <= tail.size(); ++at) {
    if (at < tail.size() && tail[at] != '\n') continue;
    const std::string_view line = tail.substr(line_start, at - line_start);
    line_start = at + 1;
    if (common::text::opens_private_key_block(line)) {
      opened = open = true;
      open_line_end = at;
    } else if (common::text::closes_private_key_block(line)) {
      if (!opened && line.find("-----BEGIN ") == std::string_view::npos && line.find("---- BEGIN ") == std::string_view::npos) {
        start = std::min(at + 1, tail.size());
      }
      open = false;
    }
  }
  if (!open) return tail.substr(start);
  masked.assign(tail.substr(start, open_line_end - start));
  masked += "\n[REDACTED]";
  return masked;
}

// A tail that begins inside a secret element written over several lines (its closing tag,
// "</Password>", with no opening tag before it) begins at that closing tag: the element's text
// the cut halved is not shown. Names are read as the line reader reads them
// (`element_name_at`: "</Api&shy;Key>" closes "<ApiKey>"), in one pass over the tags.
std::string_view without_halved_elements(std::string_view tail) {
  std::size_t start = 0;
  std::set<std::string, std::less<>> opened;  // in lower case, as the tail is read on
  for (std::size_t at = tail.find('<'); at != std::string_view::npos; at = tail.find('<', at + 1)) {
    const bool closing = at + 1 < tail.size() && tail[at + 1] == '/';
    std::size_t end = 0;
    std::string name = common::text::element_name_at(tail, at + (closing ? 2 : 1), end);
    if (name.empty()) continue;
    for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!closing) {
      if (end < tail.size() && (tail[end] == '>' || tail[end] == ' ' || tail[end] == '\t')) {
        opened.insert(std::move(name));
      }
      continue;
    }
    const std::size_t colon = name.rfind(':');
    const std::string_view local = std::string_view(name).substr(colon == std::string::npos ? 0 : colon + 1);
    if (local.empty() || !names_secret(local)) continue;
    if (!opened.contains(name)) start = at;
  }
  return tail.substr(start);
}

}  // namespace

namespace {

// What the line a tail's cut falls in leaves open, the lines before it (up to the line bound, from
// a whole line) read as the line reader reads them: the quote of a quoted scalar under a secret
// key (opened on the key's line, or on the line below a key that leaves its value there) that the
// line is inside of, and the context of a secret form written over lines whose secret is still
// to come (`open_form_context`: the cut fell in a login file's entry before its password's line,
// in a bearer header before its credential's). `tail` is the end of `whole`, its first line feed
// at `feed`.
struct OpenAtCut {
  char quote = 0;    // 0 when none is open
  std::string form;  // empty when none is open
};
OpenAtCut open_at_cut(std::string_view whole, std::string_view tail, std::size_t feed) {
  const std::size_t end = static_cast<std::size_t>(tail.data() - whole.data()) + feed + 1;
  std::size_t begin = end > 2 * common::text::kLineAssemblyBound ? end - 2 * common::text::kLineAssemblyBound : 0;
  if (begin > 0) {
    const std::size_t line = whole.find('\n', begin - 1);
    if (line == std::string_view::npos || line + 1 >= end) return {};
    begin = line + 1;
  }
  common::text::LineAssembler lines([](std::string_view part) { return std::string(part); });
  lines.feed(whole.substr(begin, end - begin), [](std::string_view) {});
  return {lines.open_quote(), lines.open_form()};
}

// `text` redacted as the lines after `context` (one line): what the redaction of both makes of
// `text`'s share; its first line masked when the redaction took the line break between them along.
std::string redacted_after_context(std::string_view context, std::string_view text) {
  std::string both(context);
  both += '\n';
  both.append(text);
  const std::string redacted = redact_text(both);
  const std::size_t feed = redacted.find('\n');
  if (feed != std::string::npos) return redacted.substr(feed + 1);
  std::string masked(common::text::kCutMask);
  if (const std::size_t line_end = text.find('\n'); line_end != std::string_view::npos) masked.append(text.substr(line_end));
  return masked;
}

// Whether the line a tail's cut falls in (`tail` is the end of `whole`) stands within a PuTTY key
// file's private body: it and the lines before it, back to a "Private-Lines:" line (up to the
// line bound), may all be of the key's body.
bool within_private_lines(std::string_view whole, std::string_view tail) {
  const std::size_t start = static_cast<std::size_t>(tail.data() - whole.data());
  const std::size_t floor = start > common::text::kLineAssemblyBound ? start - common::text::kLineAssemblyBound : 0;
  std::size_t end = whole.find('\n', start);
  if (end == std::string_view::npos) end = whole.size();
  while (true) {
    std::size_t begin = end;
    while (begin > floor && whole[begin - 1] != '\n') --begin;
    if (begin == floor && floor != 0) return false;  // a line the bound halves
    std::string_view line = whole.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (common::text::opens_putty_private_lines(line)) return true;
    if (line.empty() || !common::text::may_be_private_key_body(line) || begin == 0) return false;
    end = begin - 1;
  }
}

}  // namespace

std::optional<std::string> redacted_tail(const std::optional<std::string>& text, std::size_t n, bool cut) {
  if (!text) return std::nullopt;
  CharTail tail = tail_at_char_boundary(*text, n);
  bool value_follows = false;
  std::string_view key_line;  // when it does: the line of its key
  bool value_to_come = false;  // and only blank lines stood between the key's line and the cut
  char quote = 0;  // the quote of a quoted scalar under a secret key the cut falls in, left open
  bool private_lines = false;  // the cut falls in a PuTTY key file's private body
  std::string form;  // the context of a secret form the cut falls in, its secret still to come
  if (tail.cut || cut) {
    // A tail that begins inside a line may begin after a field's name, a URL's scheme or a
    // user-info's ":" (what marks the secret that follows): it begins after its first line feed,
    // and a tail without one is empty.
    // When the line the cut fell in ends with a key and its separator, its value stands on the
    // next line, which is masked too. The line is read whole from the text before the cut (up to
    // the line bound; a name the look-back or the text's own cut halved counts whatever it is).
    // A cut that falls in the lines of such a value (indented deeper than its key's line, a
    // YAML block's) masks the rest of them: the key is looked for over the lines before the cut
    // (up to the line bound), each blank or deeper than it.
    const std::size_t feed = tail.text.find('\n');
    if (feed != std::string_view::npos) {
      const std::string_view whole = *text;
      const std::size_t start = static_cast<std::size_t>(tail.text.data() - whole.data());
      const std::size_t floor = start > common::text::kLineAssemblyBound ? start - common::text::kLineAssemblyBound : 0;
      std::size_t line_begin = start;
      while (line_begin > floor && whole[line_begin - 1] != '\n') --line_begin;
      const bool whole_line = line_begin == 0 ? !cut : whole[line_begin - 1] == '\n';
      const std::string_view cut_line = whole.substr(line_begin, start + feed - line_begin);
      value_follows = common::text::leaves_value_to_next_line(cut_line, !whole_line);
      if (value_follows) {
        key_line = cut_line;
      } else if (whole_line) {
        // The lines before the cut one, back to a key whose value they all go on with.
        std::size_t end = line_begin;  // just after the previous line's feed
        std::size_t comments_back = 0;
        while (end > floor + 1) {
          std::size_t begin = end - 1;
          while (begin > floor && whole[begin - 1] != '\n') --begin;
          if (begin == floor && floor != 0) break;  // a line the bound halves
          std::string_view line = whole.substr(begin, end - 1 - begin);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (common::text::leaves_value_to_next_line(line)) {
            // Comment lines between the key's line and its value's stand for blank ones (as the
            // whole text's redaction reads past them), at most as many as it reads past.
            std::size_t comments = 0;
            const auto comment = [&comments](std::string_view between) {
              return common::text::is_comment_line(between) && ++comments <= common::text::kMostCommentLinesBetween;
            };
            bool continues = true;
            const bool cut_comment = comment(cut_line);
            bool blank = cut_comment || cut_line.find_first_not_of(" \t\r") == std::string_view::npos;
            for (std::size_t at = end; continues && at < line_begin;) {
              const std::size_t next = whole.find('\n', at);
              const std::string_view between = whole.substr(at, next - at);
              const bool skipped = comment(between);
              continues = skipped || common::text::continues_value(line, between);
              if (!skipped && between.find_first_not_of(" \t\r") != std::string_view::npos) blank = false;
              at = next + 1;
            }
            if (continues && (cut_comment || common::text::continues_value(line, cut_line))) {
              value_follows = true;
              key_line = line;
              // Only blank lines since the key's: the value's first line is still to come.
              value_to_come = blank;
            }
            break;
          }
          const std::size_t content = line.find_first_not_of(" \t");
          // No deeper than any key: the value's lines end here (a comment's line aside, which
          // may stand between a key and its value).
          if (content == 0 && !(common::text::is_comment_line(line) && ++comments_back <= common::text::kMostCommentLinesBetween)) {
            break;
          }
          end = begin;
        }
      }
    }
    if (feed != std::string_view::npos) {
      OpenAtCut open = open_at_cut(*text, tail.text, feed);
      form = std::move(open.form);
      if (!value_follows) {
        quote = open.quote;
        private_lines = within_private_lines(*text, tail.text);
      }
    }
    tail.text = feed == std::string_view::npos ? std::string_view() : tail.text.substr(feed + 1);
  }
  // The cut fell in the key's line (the value's first line is the tail's first).
  const bool cut_in_key_line = value_follows && key_line.data() + key_line.size() == tail.text.data() - 1;
  std::string formed;
  if (!form.empty() && !tail.text.empty()) {
    // The cut fell within a secret form written over lines, before its secret's line: the tail is
    // read behind the form's context, so that its secret is masked as in the whole text.
    formed = redacted_after_context(form, tail.text);
    tail.text = formed;
  }
  std::string valued;
  if (private_lines) {
    // The tail's lines that may be of the key's body are masked, up to the first that is not.
    std::size_t end = 0;
    while (end != std::string_view::npos && end < tail.text.size()) {
      const std::size_t next = tail.text.find('\n', end);
      std::string_view line = tail.text.substr(end, next == std::string_view::npos ? std::string_view::npos : next - end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty() || !common::text::may_be_private_key_body(line)) break;
      end = next == std::string_view::npos ? next : next + 1;
    }
    if (end != 0) {
      valued = "[REDACTED]";
      if (end != std::string_view::npos && end < tail.text.size()) (valued += '\n').append(tail.text.substr(end));
      tail.text = valued;
    }
  }
  if (quote != 0 && !tail.text.empty()) {
    // The cut fell in a quoted scalar left open under a secret key (on the key's line or on the
    // line below it): the tail's lines up to the one that closes it are the value's, masked (at
    // most as many as the line reader holds such a scalar over).
    std::size_t end = 0;
    for (std::size_t lines = 0; end != std::string_view::npos && lines < common::text::kFlowLineBound; ++lines) {
      const std::size_t next = tail.text.find('\n', end);
      const bool closes = common::text::closes_quoted_scalar(tail.text.substr(end, next - end), quote);
      end = next == std::string_view::npos ? next : next + 1;
      if (closes) break;
    }
    valued = "[REDACTED]";
    if (end != std::string_view::npos) (valued += '\n').append(tail.text.substr(end));
    tail.text = valued;
  }
  if (value_follows && !tail.text.empty()) {
    // The line after the key's (the value's first, whatever its indentation), and each after the
    // cut that goes on with the value.
    constexpr auto npos = std::string_view::npos;
    // The cut fell in the key's line, or in the blank lines after it.
    bool masks = cut_in_key_line || value_to_come;
    std::size_t masked_end = masks ? tail.text.find('\n') : 0;  // where the masked lines end
    if (masks) {
      // Blank lines before the value's first line are the value's too: masked up to the first
      // line with text, as the whole text's redaction reads a value below blank lines; so are
      // comment lines there (at most as many as it reads past).
      std::size_t comments = 0;
      for (std::size_t line = 0; masked_end != npos;) {
        const std::string_view first = tail.text.substr(line, masked_end - line);
        const bool comment = common::text::is_comment_line(first) && ++comments <= common::text::kMostCommentLinesBetween;
        if (!comment && first.find_first_not_of(" \t\r") != npos) break;
        line = masked_end + 1;
        masked_end = tail.text.find('\n', line);
      }
    }
    std::size_t begin = masks ? (masked_end == npos ? npos : masked_end + 1) : 0;
    while (begin != npos && begin < tail.text.size()) {
      const std::size_t next = tail.text.find('\n', begin);
      if (!common::text::continues_value(key_line, tail.text.substr(begin, next == npos ? npos : next - begin))) break;
      masks = true;
      masked_end = next;
      begin = next == npos ? npos : next + 1;
    }
    if (masks) {
      valued = "[REDACTED]";
      if (masked_end != npos) valued.append(tail.text.substr(masked_end));
      tail.text = valued;
    }
  }
  std::string masked;
  std::string redacted = redact_text(without_halved_key_blocks(without_halved_elements(tail.text), masked));
  // A label may make the tail longer than `n`: it is cut again from the redacted text, at a line's
  // start, so that no line the cut halves is shown.
  if (redacted.size() > n) redacted = std::string(tail_at_line_start(redacted, n));
  return redacted;
}

namespace {

constexpr std::size_t kJsonLineMaxDepth = 128;

// The deepest nesting of arrays and objects in `line`, outside strings (a cheap check before
// parsing, so that no parse or write of a hostile line goes deeper than the limit).
std::size_t nesting_depth(std::string_view line) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

namespace {

bool is_kept_secret_text(const nlohmann::json& value) {
  const auto& text = value.get_ref<const std::string&>();
  return text.empty() || text.starts_with("[REDACTED");
}

}  // namespace

void redact_json_value(nlohmann::json& value) { redact_json_value_with(value, &redact_secrets); }

void redact_json_value_with(nlohmann::json& value, std::string (*redact)(std::string_view)) {
  // (value, under a secret-named key): every text and number under such a key goes whole.
  std::vector<std::pair<nlohmann::json*, bool>> pending{{&value, false}};
  std::vector<std::pair<std::string, std::string>> renamed;
  while (!pending.empty()) {
    auto [current, secret] = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      if (!secret) {
        const std::string& text = current->get_ref<const std::string&>();
        std::string redacted;
        if (holds_line_separator(text)) {
          // A string's line and paragraph separators break its lines: where the text read so
          // loses something, it goes so (the separators written as line breaks).
          std::string lines = with_separators_as_line_feeds(text);
          if (std::string read = redact(lines); read != lines) redacted = std::move(read);
        }
        *current = redacted.empty() ? redact(text) : std::move(redacted);
      } else if (!is_kept_secret_text(*current)) {
        *current = "[REDACTED]";
      }
    } else if (current->is_number()) {
      if (secret) *current = "[REDACTED]";
    } else if (current->is_object()) {
      // A key is a text too (one may hold a record written as JSON, secrets and all): redacted as
      // a value is, its member kept under the redacted key; whether it names a secret is read
      // from the key as written.
      renamed.clear();
      for (const auto& [key, child] : current->items()) {
        if (!may_need_secret_redaction(key)) continue;
        std::string redacted = redact(key);
        if (redacted != key) renamed.emplace_back(key, std::move(redacted));
      }
      std::vector<std::string> secret_keys;
      for (auto& [key, redacted] : renamed) {
        nlohmann::json child = std::move((*current)[key]);
        current->erase(key);
        if (names_secret(key)) secret_keys.push_back(redacted);
        (*current)[redacted] = std::move(child);
      }
      // A name/value record of a credential header or a secret-named variable (`{"name":
      // "X-Api-Key", "value": "…"}`, `{"name": "DB_PASSWORD", "value": "…"}`, its members in any
      // order, others between them): its value member is the secret. Only its name member
      // ("name", "key", "header") says so; a word its value or another member holds does not.
      bool header_record = false;
      for (const auto& [key, child] : current->items()) {
        if (child.is_string() && names_record_name_member(key) &&
            names_secret_record(child.get_ref<const std::string&>())) {
          header_record = true;
        }
      }
      for (auto& [key, child] : current->items()) {
        const bool named = std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end();
        const bool header_value = header_record && names_header_value_member(key);
        pending.emplace_back(&child, secret || named || header_value || names_secret(key));
      }
    } else if (current->is_array()) {
      // A pair or a tuple whose first string names a credential header (`["X-Api-Key", "…"]`):
      // the one after it is the header's value.
      const bool header_pair = current->size() >= 2 && (*current)[0].is_string() &&
                               names_credential_header((*current)[0].get_ref<const std::string&>());
      for (std::size_t i = 0; i < current->size(); ++i) pending.emplace_back(&(*current)[i], secret || (header_pair && i == 1));
    }
  }
}

namespace {

// A line that parses as JSON, redacted and written compactly; nothing for any other.
std::optional<std::string> redacted_json_line(std::string_view line) {
  if (nesting_depth(line) > kJsonLineMaxDepth) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  redact_json_value(value);
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string redact_jsonl_line(std::string_view line) {
  if (auto redacted = redacted_json_line(line)) return std::move(*redacted);
  return redact_secrets(line);
}

std::optional<std::string> redacted_jsonl_tail(const std::optional<std::string>& text, std::size_t n,
                                               bool drop_first_line) {
  if (!text) return std::nullopt;
  const CharTail tail = tail_at_char_boundary(*text, n);
  std::string_view t = tail.text;
  if (drop_first_line || tail.cut) {
    const auto feed = t.find('\n');
    if (feed == std::string_view::npos) return std::nullopt;
    t.remove_prefix(feed + 1);
  }
  if (t.empty()) return std::nullopt;
  // A run of lines that are no JSON records (a record pretty-printed over lines, text between
  // records) is redacted as one text, so that a value its lines leave to the next is masked as in
  // the whole text.
  std::string joined;
  std::string other_lines;
  bool in_run = false;
  const auto end_run = [&] {
    if (!in_run) return;
    joined += redact_secrets(other_lines);
    other_lines.clear();
    in_run = false;
  };
  std::string_view rest = t;
  bool first = true;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only an object or an array is a record: a bare string or number on a line of its own is a
    // member or an item of a record written over lines (`  "…"` below `"value":`), part of the run.
    const std::size_t opens = line.find_first_not_of(" \t");
    const bool structured = opens != std::string_view::npos && (line[opens] == '{' || line[opens] == '[');
    auto record = structured ? redacted_json_line(line) : std::nullopt;
    if (record) end_run();
    if (!first) (in_run ? other_lines : joined) += '\n';
    first = false;
    if (record) {
      joined += *record;
    } else {
      other_lines.append(line);
      in_run = true;
    }
  }
  end_run();
  if (!joined.empty() && t.ends_with('\n')) joined += '\n';
  if (joined.empty()) return std::nullopt;
  const CharTail again = tail_at_char_boundary(joined, n);
  std::string_view u = again.text;
  if (again.cut) {
    const auto feed = u.find('\n');
    if (feed == std::string_view::npos) return std::nullopt;
    u.remove_prefix(feed + 1);
  }
  if (u.empty()) return std::nullopt;
  return std::string(u);
}

}  // namespace vellumo::core::logging
