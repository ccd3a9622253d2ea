#include "common/text/secret_names.h"

#include "common/text/utf8.h"

#include <algorithm>

namespace vellumo::common::text {
namespace {

// `takes_colon`: written unquoted, the key takes ":" as well as "=" (the names a sentence uses with
// a colon, "refresh token: timed out", "auth: failed", do not); `line_value`: written as a header,
// its value runs to the line's end; `scheme_value`: its value is a scheme word and its credentials.
constexpr SecretKeyEnding kSecretEndings[] = {
    {"password", true, false, false},      {"passwd", true, false, false},
    {"pwd", false, false, false},          {"passphrase", true, false, false},
    {"secret", true, false, false},        {"secretkey", true, false, false},
    {"token", false, false, false},        {"apikey", true, false, false},
    {"accesskey", true, false, false},     {"privatekey", true, false, false},
    {"authorization", true, false, true},  {"auth", false, false, false},
    {"credential", false, false, false},   {"cookie", true, true, false},
    {"accountkey", true, false, false},    {"secretkeybase", true, false, false},
};
// The plural of an ending names a secret too ("passwords", "api_keys", "credentials",
// "cookies"), but for the token names, whose plural is also a count ("max_tokens",
// "input_tokens"): those name a secret alone or after a kind of token.
constexpr std::string_view kTokenKinds[] = {"", "access", "refresh", "auth", "api", "id", "session", "bearer", "bot"};
// A header's name (written with a "-", or standing at the start of a line) names a credential
// also when it ends with one of these ("X-Auth-Key", "X-Signing-Secret").
constexpr std::string_view kHeaderEndings[] = {"token", "key", "secret", "password", "passphrase"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_skipped(char c) { return c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t'; }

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

// "pass" written alone, or as the last word of a constant's name ("DB_PASS", "SMTP_PASS"), also
// as an object's member ("config.pass", "settings.DB_PASS"): a password (a key that merely ends
// with it, "bypass", "render_pass", is none).
bool names_bare_pass(std::string_view key) {
  if (const std::size_t dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
  if (key.size() == 4) return lower(key[0]) == 'p' && lower(key[1]) == 'a' && lower(key[2]) == 's' && lower(key[3]) == 's';
  if (key.size() <= 5 || !key.ends_with("_PASS")) return false;
  for (const char c : key) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Written as a header's name: letters, digits and "-" ("X-Api-Key"; not "access_token").
bool written_as_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// The credential headers whose name is one word (in lower case).
constexpr std::string_view kOneWordHeaders[] = {"authorization", "cookie", "apikey"};

}  // namespace

std::span<const SecretKeyEnding> secret_key_endings() { return kSecretEndings; }

std::span<const std::string_view> secret_header_endings() { return kHeaderEndings; }

std::string normalised_name_tail(std::string_view key) {
  std::string tail;
  for (std::size_t i = key.size(); i > 0 && tail.size() < kLongestSecretName; --i) {
    if (!is_skipped(key[i - 1])) tail.insert(tail.begin(), lower(key[i - 1]));
  }
  return tail;
}

namespace {

SecretName match_whole_name(std::string_view key, bool header) {
  const std::string tail = normalised_name_tail(key);
  const std::string_view name(tail);
  SecretName match;
  if (names_bare_pass(key)) match.secret = true;
  for (const auto& ending : kSecretEndings) {
    if (ends_with_form(name, ending.name)) {
      match.secret = true;
      if (ending.takes_colon) match.takes_colon = true;
      if (ending.scheme_value) match.scheme_value = true;
      if (ending.line_value) match.line_value = true;
    }
  }
  if (header) {
    for (const auto ending : kHeaderEndings) {
      if (name.ends_with(ending)) match.secret = true;
    }
    if (match.secret) {
      match.takes_colon = true;
      if (!match.scheme_value) match.line_value = true;
    }
  }
  return match;
}

}  // namespace

SecretName match_secret_name(std::string_view key, bool header) {
  const SecretName match = match_whole_name(key, header);
  // An object's member is also read alone ("config.access_tokens": a kind of token after its
  // object's name).
  const std::size_t dot = key.rfind('.');
  if (match.secret || dot == std::string_view::npos || dot + 1 >= key.size()) return match;
  return match_whole_name(key.substr(dot + 1), header);
}

bool names_credential_header(std::string_view name) {
  if (!written_as_header_name(name) || !match_secret_name(name, true).secret) return false;
  // Words joined by "-" ("X-Api-Key"), not a word set off by one ("-token", "token-").
  const std::size_t dash = name.find('-');
  if (dash != std::string_view::npos && dash > 0 && name.back() != '-') return true;
  if (dash != std::string_view::npos) return false;
  const std::string word = normalised_name_tail(name);
  for (const auto header : kOneWordHeaders) {
    if (word == header) return true;
  }
  return names_password_key(name) && !names_bare_pass(name);
}

bool names_header_value_member(std::string_view key) {
  const std::string member = normalised_name_tail(key);
  return member == "value" || member == "val";
}

bool names_record_name_member(std::string_view key) {
  const std::string member = normalised_name_tail(key);
  return member == "name" || member == "key" || member == "header";
}

bool names_secret_record(std::string_view name) {
  if (name.empty() || name.size() > kLongestRecordName) return false;
  for (const char c : name) {
    if (!is_key_name_char(c)) return false;
  }
  return match_secret_name(name, written_as_header_name(name)).secret;
}

bool names_password_key(std::string_view key) {
  if (names_bare_pass(key)) return true;
  const std::string tail = normalised_name_tail(key);
  std::string_view name(tail);
  if (name.ends_with('s')) name.remove_suffix(1);
  return name.ends_with("password") || name.ends_with("passwd") || name.ends_with("passphrase");
}

bool is_key_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string_view key_name_read(std::string_view text, std::size_t key_begin, std::size_t key_end, bool quoted,
                               bool colon) {
  const std::string_view key = text.substr(key_begin, key_end - key_begin);
  if (quoted) {
    // Back to its opening quote, over name characters and blanks ("pass phrase", "API Key").
    std::size_t open = key_begin;
    while (open > 0 && key_begin - open < kLongestQuotedKeyName &&
           (is_key_name_char(text[open - 1]) || text[open - 1] == ' ' || text[open - 1] == '\t')) {
      --open;
    }
    if (open < key_begin && open > 0 && (text[open - 1] == '"' || text[open - 1] == '\'')) {
      return text.substr(open, key_end - open);
    }
    return key;
  }
  if (!colon || match_secret_name(key, false).secret) return key;
  // A label of two words: the word before the key, after a single blank, begins with a capital.
  if (key_begin < 2 || text[key_begin - 1] != ' ') return key;
  std::size_t first = key_begin - 1;
  while (first > 0 && key_begin - first <= kLongestSecretName &&
         ((text[first - 1] >= 'a' && text[first - 1] <= 'z') || (text[first - 1] >= 'A' && text[first - 1] <= 'Z') ||
          (text[first - 1] >= '0' && text[first - 1] <= '9'))) {
    --first;
  }
  if (first == key_begin - 1 || !(text[first] >= 'A' && text[first] <= 'Z')) return key;
  if (first > 0 && is_key_name_char(text[first - 1])) return key;
  return text.substr(first, key_end - first);
}

bool indented_deeper(std::string_view line_indentation, std::string_view key_indentation) {
  if (key_indentation.find('\t') == std::string_view::npos && line_indentation.find('\t') != std::string_view::npos) {
    return true;
  }
  return line_indentation.size() > key_indentation.size();
}

bool is_comment_line(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at >= line.size() || line[at] != '#') return false;
  ++at;
  return at == line.size() || line[at] == ' ' || line[at] == '\t' || line[at] == '\r';
}

bool reads_as_node_property(std::string_view word) {
  if (word.empty() || (word[0] != '!' && word[0] != '&')) return false;
  if (word.size() > 2 && word[0] == '!' && word[1] == '<') return word.back() == '>';
  std::string_view name = word.substr(1);
  if (word[0] == '!' && name.starts_with("!")) name.remove_prefix(1);
  if (word[0] == '&' && name.empty()) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != '-' && c != '_' && c != '.' && c != ':' && c != '/' && c != '!') return false;
  }
  return true;
}

bool reads_as_next_line_credential(std::string_view word) {
  constexpr std::size_t kShortest = 8;
  if (word.size() < kShortest) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if ((c >= '0' && c <= '9') || (i > 0 && c >= 'A' && c <= 'Z')) return true;
    if (c == '+' || c == '/' || c == '=' || c == '_' || c == '-' || c == '.' || c == '~') return true;
  }
  return false;
}


namespace {

bool is_prompt_blank(char c) { return c == ' ' || c == '\t'; }

// The length of a blank at `at` as a prompt's or a label's words are read apart (a space, a tab,
// or a Unicode blank: `label_blank_length`), or 0.
std::size_t blank_length(std::string_view line, std::size_t at) {
  if (at >= line.size()) return 0;
  return is_prompt_blank(line[at]) ? 1 : label_blank_length(line, at);
}

// The characters drawn as a colon, besides ":" itself (the full-width one, U+FF1A, and those the
// field redaction reads as a colon: U+2236, U+A789, U+FE13, U+FE55, …), in UTF-8.
constexpr std::string_view kDrawnColons[] = {
    "\xef\xbc\x9a", "\xcb\xb8", "\xd6\x89", "\xd7\x83", "\xdc\x83", "\xdc\x84", "\xe1\x9b\xac", "\xe1\xa0\x84",
    "\xe2\x81\x9a", "\xe2\x88\xb6", "\xea\x93\xbd", "\xea\x9e\x89", "\xef\xb8\x93", "\xef\xb8\xb0", "\xef\xb9\x95"};

// The length of the colon that ends `item` (":", or one drawn as it), or 0.
std::size_t colon_length_before(std::string_view item) {
  if (item.ends_with(':')) return 1;
  for (const std::string_view colon : kDrawnColons) {
    if (item.ends_with(colon)) return colon.size();
  }
  return 0;
}
// The length of a colon at `at` in `line`, or 0.
std::size_t colon_length_at(std::string_view line, std::size_t at) {
  if (at >= line.size()) return 0;
  if (line[at] == ':') return 1;
  for (const std::string_view colon : kDrawnColons) {
    if (line.substr(at, colon.size()) == colon) return colon.size();
  }
  return 0;
}

char folded_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (folded_char(word[i]) != lower[i]) return false;
  }
  return true;
}

bool is_one_of(std::string_view word, std::span<const std::string_view> lowers) {
  for (const std::string_view lower : lowers) {
    if (equals_lower(word, lower)) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A sentence's word: letters, an inner "'" or "-" of its own ("don't", "re-enter").
bool is_sentence_word(std::string_view word) {
  if (word.empty() || !is_ascii_letter(word.front()) || !is_ascii_letter(word.back())) return false;
  for (const char c : word) {
    if (!is_ascii_letter(c) && c != '\'' && c != '-') return false;
  }
  return true;
}

// The words a prompt for a secret opens with, in lower case.
constexpr std::string_view kPromptOpenings[] = {
    "enter", "re-enter", "reenter", "retype", "type",   "confirm", "repeat", "verify",  "verifying", "input",
    "provide", "choose", "please",  "new",    "current", "old",    "your",   "set",     "give",      "supply"};
// The words that name what a prompt asks for.
constexpr std::string_view kPromptSecrets[] = {"password", "passwd", "passphrase", "passcode", "pin", "token", "secret", "otp"};
// The nouns a secret's name ends with after a word naming its kind ("API key", "verification
// code", "secret key"), and those kind words.
constexpr std::string_view kSecretNouns[] = {"key", "code"};
constexpr std::string_view kSecretNounKinds[] = {"api", "secret", "access", "private", "verification", "security",
                                                 "recovery", "authentication", "auth", "one-time", "backup", "2fa", "mfa"};
// The secret's words a word naming the secret's kind may stand before ("Vault password:").
constexpr std::string_view kPromptPasswords[] = {"password", "passwd", "passphrase"};
// The words that begin what a prompt's secret is for ("for bob", "to unlock …", "again").
constexpr std::string_view kPromptQualifiers[] = {"for", "of", "to", "again", "on", "at", "from"};
// A record's level words, which stand before a prompt as a record's tokens do.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info",  "notice", "warn",
                                            "warning", "error", "err", "fatal",  "critical"};

// The words that name a password's kind, which a prompt may ask with at once ("Vault password:",
// "SSH password:", "BECOME password[defaults to SSH password]:" as a playbook's run asks).
constexpr std::string_view kPasswordKinds[] = {
    "vault",  "ssh",     "become",  "sudo",   "root",       "admin",      "administrator", "database", "db",
    "login",  "account", "user",    "master", "keystore",   "truststore", "key",           "private",  "wallet",
    "import", "export",  "network", "wifi",   "wi-fi",      "smtp",       "imap",          "ldap",     "proxy",
    "device", "disk",    "volume",  "backup", "encryption", "decryption", "unlock"};

// A time or a date as a record's token ("2027-01-02", "10:00:00,123", "07:00:00Z"): digits and
// their marks, a digit first.
bool is_time_token(std::string_view item) {
  if (item.empty() || item[0] < '0' || item[0] > '9') return false;
  for (const char c : item) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == ',' || c == '/' || c == '+' || c == 'T' ||
          c == 'Z')) {
      return false;
    }
  }
  return true;
}

// The keys of a record's own fields, glued to their values ("ts=…", "level=info", "msg=").
constexpr std::string_view kRecordFieldKeys[] = {"msg", "message", "log", "level", "lvl", "severity", "ts", "time"};

// A level's or a logger's name glued to what follows by its colon ("INFO:", "root:"): a letter,
// then letters, digits, "_" and "."; or a record's own field's key and "=" ("msg=", "level=").
bool is_glued_record_name(std::string_view item) {
  if (item.size() < 2 || !is_ascii_letter(item[0])) return false;
  if (item.back() == '=') return is_one_of(item.substr(0, item.size() - 1), kRecordFieldKeys);
  for (std::size_t i = 1; i + 1 < item.size(); ++i) {
    const char c = item[i];
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.') return false;
  }
  return true;
}

// A record's own field written whole as a token ("ts=2027-01-02T10:00:00Z", "level=info"): its
// key, "=" and a value of letters, digits and a time's marks.
bool is_record_field_token(std::string_view item) {
  const std::size_t equals = item.find('=');
  if (equals == std::string_view::npos || equals + 1 >= item.size()) return false;
  if (!is_one_of(item.substr(0, equals), kRecordFieldKeys)) return false;
  const std::string_view value = item.substr(equals + 1);
  return is_time_token(value) || is_sentence_word(value);
}

// A level's word as a channel's record writes it after the channel's name and a dot
// ("local.INFO:", "production.ERROR:"): the levels above and those of its own.
constexpr std::string_view kChannelLevelNames[] = {"alert", "emergency"};

// A channel's name, a dot and a level's word, glued to its colon ("local.INFO:", "app.debug:").
bool is_channel_level_token(std::string_view item) {
  if (item.size() < 4 || item.back() != ':') return false;
  const std::size_t dot = item.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !is_ascii_letter(item[0])) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    const char c = item[i];
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  const std::string_view level = item.substr(dot + 1, item.size() - dot - 2);
  return is_one_of(level, kLevelNames) || is_one_of(level, kChannelLevelNames);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits that begin `text` at `at` (at most `most` of them): how many.
std::size_t digits_at(std::string_view text, std::size_t at, std::size_t most) {
  std::size_t count = 0;
  while (at + count < text.size() && count < most && is_digit(text[at + count])) ++count;
  return count;
}

// The head of a record a C++ logging library writes, its severity's letter and the date
// ("I0102", "E20270102"; then the time, the thread's number and the source's position).
bool is_severity_date_token(std::string_view item) {
  if (item.size() != 5 && item.size() != 9) return false;
  if (item[0] != 'I' && item[0] != 'W' && item[0] != 'E' && item[0] != 'F') return false;
  return digits_at(item, 1, 8) == item.size() - 1;
}

// A source file's position as a record or a compiler writes it before its text: a file's name
// with its extension (its folders before it), ":", the line's number, perhaps ":" and the
// column's, then ":" or "]" ("app.py:12:", "src/x.cc:12:5:", "main.cc:12]").
bool is_source_position_token(std::string_view item) {
  if (item.size() < 5 || (item.back() != ':' && item.back() != ']')) return false;
  const std::string_view position = item.substr(0, item.size() - 1);
  std::size_t end = position.size();
  std::size_t numbers = 0;
  while (numbers < 2) {
    std::size_t digits = 0;
    while (digits < end && digits < 9 && is_digit(position[end - 1 - digits])) ++digits;
    if (digits == 0 || digits == end || position[end - 1 - digits] != ':') break;
    end -= digits + 1;
    ++numbers;
  }
  if (numbers == 0) return false;
  std::string_view file = position.substr(0, end);
  // A Windows path's drive ("C:\\x\\y.py:12:", "C:/x/y.py:12:").
  if (file.size() > 3 && is_ascii_letter(file[0]) && file[1] == ':' && (file[2] == '\\' || file[2] == '/')) {
    file.remove_prefix(2);
  }
  const std::size_t slash = file.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (!is_ascii_letter(name[i]) && !is_digit(name[i])) return false;
  }
  for (const char c : file) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '-' && c != '.' && c != '/' && c != '\\' && c != '+') {
      return false;
    }
  }
  return true;
}

// Whether the record's token that ends at `end` is a thread's name as a C++ logging library
// writes it after the time, before the source's position ("I0102 10:00:00.123456 worker-3
// main.cc:12]"): a name of letters, digits and "-_." at most 32 long, then blanks and that
// position, closed by "]".
bool is_thread_before_source_position(std::string_view line, std::size_t end, std::size_t limit, std::string_view item) {
  if (item.empty() || item.size() > 32) return false;
  for (const char c : item) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '-' && c != '_' && c != '.') return false;
  }
  std::size_t next = end;
  while (next < limit && is_prompt_blank(line[next])) ++next;
  if (next == end) return false;
  std::size_t next_end = next;
  while (next_end < limit && next_end - next < kLongestSecretPrompt && !is_prompt_blank(line[next_end])) ++next_end;
  const std::string_view position = line.substr(next, next_end - next);
  return position.ends_with(']') && is_source_position_token(position);
}

// A program's tag as a system log writes it before its text: its name, its process's number in
// brackets, and a colon ("sshd[1234]:", "app[12]:").
bool is_program_tag_token(std::string_view item) {
  if (item.size() < 5 || !item.ends_with("]:")) return false;
  const std::size_t open = item.find('[');
  if (open == std::string_view::npos || open == 0 || open + 3 > item.size()) return false;
  if (digits_at(item, open + 1, 10) != item.size() - open - 3) return false;
  for (std::size_t i = 0; i < open; ++i) {
    const char c = item[i];
    if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '-' && c != '.' && c != '/') return false;
  }
  return true;
}

// The months a system log's time stamp names.
constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};

constexpr std::size_t kLongestSyslogField = 64;

// The end of the run of bytes at `at` that holds no blank (at most `most` of them), or `at`.
std::size_t field_end(std::string_view line, std::size_t at, std::size_t limit, std::size_t most) {
  std::size_t end = at;
  while (end < limit && end - at < most && blank_length(line, end) == 0) ++end;
  return end < limit && blank_length(line, end) == 0 ? at : end;
}

std::size_t blanks_end(std::string_view line, std::size_t at, std::size_t limit) {
  for (std::size_t blank = blank_length(line, at); at < limit && blank > 0; blank = blank_length(line, at)) at += blank;
  return at;
}

// Where the host's name and the program's tag after a system log's time stamp end, just past
// the tag's colon ("host app[12]:", "host sshd:"), or npos. The tag is a name, perhaps with its
// process's number in brackets.
std::size_t syslog_host_and_tag_end(std::string_view line, std::size_t at, std::size_t limit) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t host_end = field_end(line, at, limit, kLongestSyslogField);
  if (host_end == at) return npos;
  // (A name, an IPv4 address, or an IPv6 one, "2001:db8::1", bare or in brackets.)
  for (std::size_t i = at; i < host_end; ++i) {
    const char c = line[i];
    const bool bracket = (i == at && c == '[') || (i + 1 == host_end && c == ']' && line[at] == '[');
    if (!is_ascii_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != ':' && !bracket) return npos;
  }
  if (line[at] == '[' && line[host_end - 1] != ']') return npos;
  const std::size_t tag = blanks_end(line, host_end, limit);
  if (tag == host_end) return npos;
  const std::size_t tag_end = field_end(line, tag, limit, kLongestSyslogField);
  if (tag_end == tag) return npos;
  const std::string_view item = line.substr(tag, tag_end - tag);
  if (is_program_tag_token(item)) return tag_end;
  // ("10:00:00 INFO Password:" holds a level and the label: no host, no tag.)
  if (is_one_of(item.substr(0, item.size() - 1), kPromptSecrets)) return npos;
  if (item.size() < 2 || item.back() != ':' || !is_ascii_letter(item[0])) return npos;
  for (const char c : item.substr(0, item.size() - 1)) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '-' && c != '.' && c != '/') return npos;
  }
  return tag_end;
}

// Where a system log's record header that begins at `at` ends, or npos: its priority in angle
// brackets perhaps ("<13>"), then either the classic header, a time stamp ("Jan  2 10:00:00"),
// the host's name and the program's tag ("host app[12]:"); or, after the priority, the newer
// one: its version, time stamp, host, program, process and message's names ("-" for none) and
// its structured data, "-" or elements in brackets ("<165>1 2027-01-02T10:00:00Z host app 12 - -").
std::size_t syslog_header_end(std::string_view line, std::size_t at, std::size_t limit) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t pos = at;
  bool priority = false;
  if (pos < limit && line[pos] == '<') {
    const std::size_t digits = digits_at(line.substr(0, limit), pos + 1, 3);
    if (digits == 0 || pos + 1 + digits >= limit || line[pos + 1 + digits] != '>') return npos;
    pos += digits + 2;
    priority = true;
  }
  if (priority && pos < limit && is_digit(line[pos])) {
    const std::size_t version = digits_at(line.substr(0, limit), pos, 2);
    pos += version;
    for (int field = 0; field < 5; ++field) {
      const std::size_t from = blanks_end(line, pos, limit);
      if (from == pos) return npos;
      pos = field_end(line, from, limit, kLongestSyslogField);
      if (pos == from) return npos;
      for (std::size_t i = from; i < pos; ++i) {
        if (line[i] == '"' || line[i] == '[' || line[i] == ']') return npos;
      }
    }
    const std::size_t data = blanks_end(line, pos, limit);
    if (data == pos || data >= limit) return npos;
    if (line[data] == '-') {
      pos = data + 1;
    } else {
      // Elements in brackets, glued: "[id k=\"v\"][id2 k=\"w\"]"; a quoted value may hold "]",
      // and a backslash escapes the byte after it (the value's own quote or "]"; the quotes a JSON
      // string escapes around the value).
      pos = data;
      while (pos < limit && line[pos] == '[') {
        bool quoted = false;
        bool escaped_quotes = false;  // the values' quotes are escaped (a JSON string's "k=\\"v\\"")
        for (++pos; pos < limit && (quoted || line[pos] != ']'); ++pos) {
          if (line[pos] == '\\' && pos + 1 < limit && line[pos + 1] == '"' && (!quoted || escaped_quotes)) {
            quoted = !quoted;
            escaped_quotes = true;
            ++pos;
          } else if (line[pos] == '\\') {
            ++pos;
          } else if (line[pos] == '"') {
            quoted = !quoted;
            escaped_quotes = false;
          }
        }
        if (pos >= limit) return npos;
        ++pos;
      }
      if (pos == data) return npos;
    }
    return pos == limit || blank_length(line, pos) > 0 ? pos : npos;
  }
  const std::size_t month_end = field_end(line, pos, limit, 3);
  if (month_end != pos + 3 || !is_one_of(line.substr(pos, 3), kMonthNames)) return npos;
  const std::size_t day = blanks_end(line, month_end, limit);
  const std::size_t day_digits = digits_at(line.substr(0, limit), day, 2);
  if (day == month_end || day_digits == 0) return npos;
  const std::size_t time = blanks_end(line, day + day_digits, limit);
  if (time == day + day_digits) return npos;
  const std::size_t time_end = field_end(line, time, limit, kLongestSyslogField);
  if (time_end == time || !is_time_token(line.substr(time, time_end - time))) return npos;
  const std::size_t host = blanks_end(line, time_end, limit);
  if (host == time_end) return npos;
  return syslog_host_and_tag_end(line, host, limit);
}

constexpr std::size_t kMostPromptWordsToSecret = 6;
constexpr std::size_t kMostQualifierItems = 8;
constexpr std::size_t kMostRecordTokens = 8;

}  // namespace

namespace {

// A prompt's end (above), or with `label` the end of a password's label behind the record's
// tokens (below).
std::size_t prompt_or_label_end(std::string_view line, std::size_t begin, bool label) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t limit = std::min(line.size(), begin + kLongestSecretPrompt);
  enum class Phase { kRecordTokens, kToSecret, kQualifier };
  Phase phase = Phase::kRecordTokens;
  std::size_t tokens = 0;
  std::size_t words = 0;
  std::size_t qualifiers = 0;
  bool opened = false;      // a prompt's word came first
  bool possessive = false;  // the record's token right before the words ends with "'s" ("bob@host's")
  bool pass = false;        // the word before was "pass" ("pass phrase")
  bool named = false;       // a word naming the password's kind came first ("Vault password:", "SSH password:")
  bool kind = false;        // the word before names a secret's kind ("API key", "verification code")
  bool after_level = false; // the record's token before is a level's name ("INFO")
  bool last_secret = false; // the item before was the secret's word ("secret key")
  bool after_time = false;   // the record's token before is a time ("10:00:00")
  for (std::size_t at = begin;;) {
    for (std::size_t blank = blank_length(line, at); at < limit && blank > 0; blank = blank_length(line, at)) at += blank;
    if (at >= limit) return npos;
    // Before a label or a prompt, a system log's header read whole ("<13>Jan  2 10:00:00 host
    // app[12]:"), or the host's name and the program's tag after a time ("2027-01-02T10:00:00Z
    // host app[12]:").
    if (phase == Phase::kRecordTokens) {
      std::size_t header_end = syslog_header_end(line, at, limit);
      if (header_end == npos && after_time) header_end = syslog_host_and_tag_end(line, at, limit);
      if (header_end != npos) {
        if (++tokens > kMostRecordTokens) return npos;
        possessive = false;
        after_level = false;
        after_time = false;
        at = header_end;
        continue;
      }
    }
    // The item: a word up to a blank, or a part in brackets or quotes (blanks and all) and what is
    // glued after its closing mark ("'/home/u/.ssh/id_ed25519':", "(empty for no passphrase):").
    const char open = line[at];
    const char close = open == '(' ? ')' : open == '[' ? ']' : open == '<' ? '>' : open == '\'' || open == '"' ? open : 0;
    std::size_t end = at;
    std::size_t glued = npos;  // where the word glued after a record's token begins
    if (close != 0) {
      end = line.find(close, at + 1);
      if (end == npos || end >= limit) return npos;
      ++end;
    }
    while (end < limit && blank_length(line, end) == 0) {
      // A password's label glued to its answer ends at its colon: "Password:S", "Password:1234",
      // a string's escaped tab after it ("Password:\\tS"), a full-width colon ("Password\uff1aS").
      if (const std::size_t colon = colon_length_before(line.substr(at, end - at));
          label && phase == Phase::kRecordTokens && close == 0 && colon > 0 && end > at + colon &&
          is_one_of(line.substr(at, end - colon - at), kPromptPasswords)) {
        return end;
      }
      // A record's token glued to the words after it by its mark: a level's and a logger's name
      // ("INFO:root:Enter …"), a field's key ("msg=Enter …"). (A quoted value, "msg=\"Enter …\"",
      // is read from its string's start, where its answer ends at the closing quote.)
      if (phase == Phase::kRecordTokens && close == 0 && end > at + 1 && (line[end - 1] == ':' || line[end - 1] == '=') &&
          (is_ascii_letter(line[end]) || line[end] == '[' || line[end] == '(')) {
        glued = end;
        break;
      }
      // A quote inside a word belongs to no prompt (a record's text around it, a string's end).
      if (line[end] == '"') return npos;
      // A note in brackets glued to a prompt's word begins an item of its own ("BECOME
      // password[defaults to SSH password]:"); a record's token keeps its brackets ("sudo[12]:").
      if (close == 0 && end > at && phase != Phase::kRecordTokens && is_ascii_letter(line[end - 1]) &&
          (line[end] == '[' || line[end] == '(')) {
        break;
      }
      ++end;
    }
    if (end == limit && limit < line.size()) return npos;
    if (glued != npos) {
      if (++tokens > kMostRecordTokens) return npos;
      if (label && !is_glued_record_name(line.substr(at, glued - at))) return npos;
      possessive = false;
      after_level = false;
      after_time = false;
      at = glued;
      continue;
    }
    const std::string_view item = line.substr(at, end - at);
    const std::size_t item_colon = colon_length_before(item);
    bool colon = item_colon > 0 && item.size() > item_colon;
    // A colon set off by blanks ends the word before it ("Enter password : ", "Password\u00a0:").
    if (!colon && item_colon != item.size()) {
      std::size_t next = end;
      for (std::size_t blank = blank_length(line, next); next < limit && blank > 0; blank = blank_length(line, next)) {
        next += blank;
      }
      if (const std::size_t length = colon_length_at(line, next); next > end && next + length <= limit && length > 0 &&
                                                                  (next + length == line.size() || blank_length(line, next + length) > 0)) {
        colon = true;
        end = next + length;
      }
    }
    const std::string_view word = item_colon > 0 && item.size() > item_colon ? item.substr(0, item.size() - item_colon) : item;
    at = end;
    if (phase == Phase::kRecordTokens) {
      // (A thread's name after a time, before a C++ logging library's source position, is a token.)
      const bool thread = after_time && close == 0 && !colon && is_thread_before_source_position(line, end, limit, item);
      const bool sentence = close == 0 && is_sentence_word(word) && !is_one_of(word, kLevelNames) && !thread;
      // A logger's name: before a dash set off by blanks ("myapp - Enter …"), or right after a
      // level ("INFO myapp Enter …") when it is none of a prompt's own words.
      std::size_t next = end;
      for (std::size_t blank = blank_length(line, next); next < limit && blank > 0; blank = blank_length(line, next)) {
        next += blank;
      }
      const bool before_dash = next > end && next + 1 < limit && line[next] == '-' && blank_length(line, next + 1) > 0;
      const bool logger = sentence && !colon && (before_dash || after_level) && !is_one_of(word, kPromptOpenings) &&
                          !is_one_of(word, kPromptSecrets) && !is_one_of(word, kPasswordKinds) &&
                          !is_one_of(word, kSecretNounKinds) && !equals_lower(word, "pass") &&
                          !(word.size() > 2 && word[word.size() - 2] == '\'');
      after_level = close == 0 && !colon && is_one_of(word, kLevelNames);
      if (sentence && !logger && !(colon && !is_one_of(word, kPromptSecrets))) {
        phase = Phase::kToSecret;
      } else {
        // A record's token: a time, a tag, a level, a logger's or a tool's name before its colon
        // ("remote:", "sudo:"); a record's text in braces or quotes is none.
        if (item.find_first_of("{}\"") != npos || ++tokens > kMostRecordTokens) return npos;
        // Before a label, only the tokens a record's writer puts there: a time, a tag, a level,
        // a record's own field ("level=info"), a logger's name, a field's mark ("session.get(url,"
        // is code, "Authorization:" a header's name).
        if (label && !(is_time_token(item) || is_record_field_token(item) || (close == ']' && item.back() == ']') ||
                       is_one_of(word, kLevelNames) || is_severity_date_token(item) || is_source_position_token(item) ||
                       is_program_tag_token(item) || is_channel_level_token(item) || thread ||
                       (is_sentence_word(word) && logger) || item == "-" || item == "|")) {
          return npos;
        }
        // A user's account in brackets names whose password is asked as a possessive does
        // ("(bob@host) Password:", as a keyboard-interactive login asks).
        after_time = close == 0 && is_time_token(item);
        possessive = (item.size() > 2 && item[item.size() - 2] == '\'' && folded_char(item.back()) == 's') ||
                     (close == ')' && item.back() == ')' && item.find('@') != npos);
        continue;
      }
    }
    if (phase == Phase::kToSecret) {
      if (item == "-") continue;  // "Verifying - Enter PEM pass phrase:"
      if (close != 0 || !is_sentence_word(word) || ++words > kMostPromptWordsToSecret) return npos;
      // A label: the password's word alone, right after the record's tokens, then its colon (behind
      // a user's possessive, "bob@host's Password:", it ends a prompt).
      if (label) return colon && !possessive && is_one_of(word, kPromptPasswords) ? end : npos;
      const bool secret = is_one_of(word, kPromptSecrets) || (pass && equals_lower(word, "phrase")) ||
                          (kind && is_one_of(word, kSecretNouns));
      kind = is_one_of(word, kSecretNounKinds);
      if (words == 1) {
        opened = is_one_of(word, kPromptOpenings);
        // A user's possessive ("bob's password:", "host's password:" as "bob@host's" reads
        // once an address is masked).
        if (!opened && !secret && word.size() > 2 && word[word.size() - 2] == '\'' && folded_char(word.back()) == 's') {
          possessive = true;
          continue;
        }
        if (!opened && !secret && !equals_lower(word, "pass")) {
          // One word naming the password's kind before it ("Vault password:", "SSH password
          // (dev):", "BECOME password[defaults to SSH password]:").
          if (colon || !is_one_of(word, kPasswordKinds)) return npos;
          named = true;
          continue;
        }
      } else if (named) {
        // After the kind's word, a password's own word at once, then its colon or a note in
        // brackets ("(dev)", "[defaults to SSH password]").
        if (words != 2 || !is_one_of(word, kPromptPasswords)) return npos;
        if (colon) return end;
        phase = Phase::kQualifier;
        continue;
      }
      pass = equals_lower(word, "pass");
      if (!secret) {
        if (colon) return npos;
        continue;
      }
      // The secret's word right before the colon: a prompt when a prompt's word or a user's
      // possessive ("bob@host's password:") stands before it; alone, it is a key's label.
      if (colon) return opened || possessive ? end : npos;
      phase = Phase::kQualifier;
      last_secret = true;
      continue;
    }
    // The noun the secret's word names a kind of ("secret key:"), under the same rule.
    if (last_secret && qualifiers == 0 && close == 0 && is_one_of(word, kSecretNouns)) {
      last_secret = false;
      if (colon) return opened || possessive ? end : npos;
      continue;
    }
    last_secret = false;
    // What the secret is for: a word that says so, what the prompt asks besides ("… and press
    // enter:") or a note in brackets ("(will be hidden)").
    if (qualifiers++ == 0 && !(close == ')' || (named && close == ']') ||
                               (close == 0 && !named && is_one_of(word, kPromptQualifiers)) ||
                               (close == 0 && opened && equals_lower(word, "and")))) {
      return npos;
    }
    if (qualifiers > kMostQualifierItems) return npos;
    if (colon) return end;
  }
}

}  // namespace

std::size_t label_blank_length(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = byte(at);
  if (c == 0xC2 && byte(at + 1) == 0xA0) return 2;                          // U+00A0
  if (c == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;  // U+3000
  if (c == 0xE2 && byte(at + 1) == 0x80 && ((byte(at + 2) >= 0x80 && byte(at + 2) <= 0x8A) || byte(at + 2) == 0xAF)) {
    return 3;                                                               // U+2000-200A, U+202F
  }
  if (c == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;  // U+205F
  return 0;
}

std::size_t drawn_colon_length_before(std::string_view text) { return text.ends_with(':') ? 0 : colon_length_before(text); }

namespace {

std::size_t label_end_as_shown(std::string_view line, std::size_t begin) {
  const std::size_t end = prompt_or_label_end(line, begin, true);
  // A label glued to what follows ("password:'s password:") that reads as a prompt from the same
  // start is that prompt's.
  if (end != std::string_view::npos && end < line.size() && blank_length(line, end) == 0 &&
      prompt_or_label_end(line, begin, false) != std::string_view::npos) {
    return std::string_view::npos;
  }
  return end;
}

// A prompt's or a label's end read by `read` as the line from `begin` shows: without the
// characters drawn as nothing (a zero-width space, a byte order mark, a word joiner, …) that may
// stand between a label's letters, before it or around its colon ("Pass\u200bword:",
// "\ufeffPassword:", "Password\u2060:"). The line is read as written when it holds none within
// the reach; else its shown text within the reach (and a few bytes past it) is read, and the end
// found there is mapped back to where it stands in the line: just past the colon's last byte (a
// label then within the reach in the line's bytes as well).
template <typename Read>
std::size_t end_as_shown(std::string_view line, std::size_t begin, Read read) {
  constexpr std::size_t kShownReach = kLongestSecretPrompt + 8;
  std::string shown;
  std::size_t at = begin;
  bool folded = false;
  while (at < line.size() && shown.size() < kShownReach) {
    const std::size_t invisible =
        static_cast<unsigned char>(line[at]) >= 0xC2 ? invisible_format_character_length(line, at) : 0;
    if (invisible > 0) {
      folded = true;
      at += invisible;
    } else {
      shown += line[at++];
    }
  }
  if (!folded) return read(line, begin);
  // (A line that goes on past the shown reach goes on past it as shown too.)
  if (at < line.size()) shown += ' ';
  const std::size_t end = read(std::string_view(shown), 0);
  if (end == std::string_view::npos || end == 0) return end;
  // Past the end's last shown byte in the line.
  std::size_t kept = 0;
  for (at = begin; at < line.size();) {
    const std::size_t invisible =
        static_cast<unsigned char>(line[at]) >= 0xC2 ? invisible_format_character_length(line, at) : 0;
    if (invisible > 0) {
      at += invisible;
      continue;
    }
    ++at;
    // (Within the reach in the line's own bytes too.)
    if (++kept == end) return at - begin <= kLongestSecretPrompt ? at : std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t secret_prompt_end(std::string_view line, std::size_t begin) {
  return end_as_shown(line, begin, [](std::string_view text, std::size_t from) { return prompt_or_label_end(text, from, false); });
}

std::size_t password_label_end(std::string_view line, std::size_t begin) {
  return end_as_shown(line, begin, [](std::string_view text, std::size_t from) { return label_end_as_shown(text, from); });
}

}  // namespace vellumo::common::text
