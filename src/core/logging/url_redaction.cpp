#include "src/core/logging/url_redaction.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/text/character_reference.h"
#include "common/text/hex.h"
#include "common/url/url.h"

namespace vellumo::core::logging {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `scheme` and the text after its colon begin a URL: any scheme followed by "//" (or
// "\/", as JSON writes a slash), or a special one, which the reader takes without slashes too.
bool begins_url(std::string_view scheme, std::string_view after_colon) {
  if (after_colon.starts_with("//") || after_colon.starts_with("\\/")) return true;
  std::string lowered;
  for (char c : scheme) lowered += lower(c);
  return common::url::is_special_scheme(lowered);
}

using common::url::scheme_prefix_length;

bool is_space_or_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

// The run of backslashes an escaped quote was last looked for in, in the text a scan reads. Every
// byte of a run gives the same answer, so a scan that asks at each byte of a long run (forward or
// backward) reads the run once. Each scan of a text begins by forgetting it.
struct BackslashRun {
  const char* begin = nullptr;
  const char* end = nullptr;
};
thread_local BackslashRun last_run;

void forget_backslash_run() { last_run = {}; }

// Whether a quote escaped by the run of backslashes at `at` stands there (JSON's "\"", also
// escaped again, "\\\"", at any depth: a run of any length).
bool escaped_quote_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '\\') return false;
  const char* byte = text.data() + at;
  if (byte < last_run.begin || byte >= last_run.end) {
    std::size_t begin = at;
    while (begin > 0 && text[begin - 1] == '\\') --begin;
    std::size_t end = at;
    while (end < text.size() && text[end] == '\\') ++end;
    last_run = {text.data() + begin, text.data() + end};
  }
  const auto end = static_cast<std::size_t>(last_run.end - text.data());
  return end < text.size() && text[end] == '"';
}

// Where a URL inside a free text ends: white space, a control, a quote (also JSON's escaped one,
// at any level of escaping), an angle bracket or a back-tick.
bool ends_url(std::string_view text, std::size_t at) {
  const char c = text[at];
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\\') return escaped_quote_at(text, at);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t open_user_info = npos;  // a user-info the text's end parted from its "@"
};

// How many words after a blank, and how many bytes past the URL's end, a password holding raw
// blanks is looked for.
constexpr int kBlankPasswordWords = 8;
constexpr std::size_t kBlankPasswordReach = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A password holding a raw blank ("http://corp:pa ss@10.0.0.5:3128"), where the URL that ends at
// `end` (a blank) is a scheme and a user-info so far (a user, a ":" and a password that is no
// port; no "/", "?", "#" or "@" after the slashes) and a word after it (at most
// `kBlankPasswordWords` words apart by single blanks, within `kBlankPasswordReach` bytes, none
// holding "/", "?" or "#") holds the "@" before a host: where the URL ends then, after that word.
// Anything else ends the URL at its blank, as usual ("http://host:8080 and more"). When the
// text ends right after a blank before any "@" is seen (a cut after a blank inside a password:
// "… http://corp:pa "), the user-info is open: `user_info` is where it begins, and the URL runs
// to the text's end.
struct PastBlank {
  std::size_t end = 0;
  std::size_t user_info = npos;
};
PastBlank past_blank_password(std::string_view text, std::size_t colon, std::size_t url_end) {
  const std::size_t end = url_end;
  if (end >= text.size() || text[end] != ' ') return {end};
  std::size_t authority = colon + 1;
  while (authority < end && (text[authority] == '/' || text[authority] == '\\')) ++authority;
  const std::string_view user_info = text.substr(authority, end - authority);
  if (user_info.find_first_of("/?#@") != npos) return {end};
  const std::size_t separator = user_info.find(':');
  if (separator == npos || separator == 0) return {end};
  bool port = true;
  for (const char c : user_info.substr(separator + 1)) port = port && is_digit(c);
  if (port) return {end};
  std::size_t at = end;
  for (int word = 0; word < kBlankPasswordWords; ++word) {
    if (at >= text.size() || text[at] != ' ') return {end};
    if (++at == text.size()) return {text.size(), authority};
    std::size_t word_end = at;
    while (word_end < text.size() && word_end - end < kBlankPasswordReach && !ends_url(text, word_end)) {
      const char c = text[word_end];
      if (c == '/' || c == '?' || c == '#') return {end};
      if (c == '@') {
        if (word_end == at || word_end + 1 >= text.size()) return {end};
        const char host = text[word_end + 1];
        if (!is_letter(host) && !is_digit(host) && host != '[') return {end};
        std::size_t after = word_end + 1;
        while (after < text.size() && !ends_url(text, after)) ++after;
        return {after};
      }
      ++word_end;
    }
    if (word_end == at || word_end >= text.size() || text[word_end] != ' ') return {end};
    at = word_end;
  }
  return {end};
}

// What the look for an "@" past a quote already found in one text: from `from` on, none
// stands before the white space or double quote at `to`. The look from a later quote inside
// that run needs no second pass, so a text of many quoted URLs with no blank stays linear.
struct NoAtRun {
  std::size_t from = npos;
  std::size_t to = 0;
};

// The first URL of `text` at or after `from`. Each colon looks back only over the scheme
// characters before it, which hold no colon: the scan stays linear.
std::optional<Span> next_url(std::string_view text, std::size_t from, NoAtRun& no_at) {
  for (std::size_t colon = text.find(':', from); colon != npos; colon = text.find(':', colon + 1)) {
    std::size_t begin = colon;
    while (begin > from && is_scheme_char(text[begin - 1])) --begin;
    while (begin < colon && !is_letter(text[begin])) ++begin;  // a scheme begins with a letter
    if (begin == colon || !begins_url(text.substr(begin, colon - begin), text.substr(colon + 1))) continue;
    std::size_t end = colon + 1;
    while (true) {
      while (end < text.size() && !ends_url(text, end)) ++end;
      if (end == text.size() || is_space_or_control(text[end])) break;
      // A quote, an angle bracket or a back-tick may stand inside a user-info ("u:pa'ss@h"): when
      // an "@" follows it before the next white space or double quote, the URL runs on past that
      // "@". The run after the last "@" holds none, so no byte is looked at more than twice.
      std::size_t first = end;
      while (first < text.size() && text[first] == '\\') ++first;
      ++first;
      if (no_at.from != npos && first >= no_at.from && first <= no_at.to) break;
      std::size_t last_at = npos;
      std::size_t i = first;
      for (; i < text.size(); ++i) {
        if (is_space_or_control(text[i]) || text[i] == '"') break;
        if (text[i] == '@') last_at = i;
      }
      if (last_at == npos) {
        no_at = {first, i};
        break;
      }
      end = last_at + 1;
    }
    const PastBlank past = past_blank_password(text, colon, end);
    return Span{begin, past.end, past.user_info};
  }
  return std::nullopt;
}

// Where a word of a free text ends for a user-info without a scheme: white space, a control, a
// double quote, an angle bracket or a back-tick.
bool bounds_word(char c) { return is_space_or_control(c) || c == '"' || c == '<' || c == '>' || c == '`'; }
// The same at a byte of a text, where JSON's escaped quote ("\"", at any level of escaping)
// bounds a word too: a word that ends a JSON string keeps the backslashes of its closing quote.
bool bounds_word_at(std::string_view text, std::size_t at) {
  return bounds_word(text[at]) || (text[at] == '\\' && escaped_quote_at(text, at));
}

bool starts_mailto(std::string_view word) {
  constexpr std::string_view kMailto = "mailto:";
  if (word.size() < kMailto.size()) return false;
  for (std::size_t i = 0; i < kMailto.size(); ++i) {
    if (lower(word[i]) != kMailto[i]) return false;
  }
  return true;
}

bool is_user_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-' || c == '\\' || c == '%';
}

// A password holding raw blanks in a user-info written without a scheme ("corp:pa ss@10.0.0.5"),
// where the word at `word` holds the "@" and no ":": the words before it (at most
// `kBlankPasswordWords`, apart by single blanks, within `kBlankPasswordReach` bytes, none holding
// "@", "/", "?", "#" or "=") begin with a user (not a number: "at 10:30 mail bob@h" is a time),
// a ":" and the password's first part. Where that user begins, or npos.
std::size_t blank_password_start(std::string_view text, std::size_t from, std::size_t word) {
  std::size_t start = word;
  for (int count = 0; count < kBlankPasswordWords; ++count) {
    if (start < from + 2 || text[start - 1] != ' ' || word - start > kBlankPasswordReach) return npos;
    const std::size_t previous_end = start - 1;
    std::size_t previous = previous_end;
    while (previous > from && !bounds_word_at(text, previous - 1) && previous_end - previous <= kBlankPasswordReach) {
      --previous;
    }
    const std::string_view words = text.substr(previous, previous_end - previous);
    if (words.empty() || words.find_first_of("@/?#=") != npos) return npos;
    if (const std::size_t colon = words.find(':'); colon != npos) {
      std::size_t user = 0;
      while (user < colon && (words[user] == '\'' || words[user] == '(' || words[user] == '[' || words[user] == '{')) ++user;
      bool number = true;
      for (std::size_t at = user; at < colon; ++at) {
        if (!is_user_char(words[at])) return npos;
        number = number && is_digit(words[at]);
      }
      if (user == colon || number || colon + 1 == words.size()) return npos;
      // A quote or a closing bracket after the ":" ends an item written in quotes or brackets (a
      // redaction's own label, "'[REDACTED:bearer]' --data @body.json"): no password runs on past it.
      if (words.find_first_of("'\"])}", colon + 1) != npos) return npos;
      return previous + user;
    }
    start = previous;
  }
  return npos;
}

// The first user-info written without a scheme at or after `from` ("corp:PW@10.0.0.5:3128", as a
// proxy setting is written): a word whose part before its last "@" holds a ":" and does not begin
// with a URL's scheme (those are written by `url_for_log`) nor an address ("mailto:"). The span is the word from its
// start (after any opening "'", "(", "[" or "{"). Each word is looked at once: the scan stays
// linear.
std::optional<Span> next_bare_user_info(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('@', from); at != npos; at = text.find('@', from)) {
    std::size_t begin = at;
    while (begin > from && !bounds_word_at(text, begin - 1)) --begin;
    std::size_t end = at;
    while (end < text.size() && !bounds_word_at(text, end)) ++end;
    const std::size_t last_at = text.substr(0, end).rfind('@');
    while (begin < last_at && (text[begin] == '\'' || text[begin] == '(' || text[begin] == '[' || text[begin] == '{')) {
      ++begin;
    }
    const std::string_view user_info = text.substr(begin, last_at - begin);
    // A user-info whose scheme a cut took away ("://svc:PW@db", "//svc:PW@db") is one too.
    if (user_info.find(':') != npos && scheme_prefix_length(user_info) == 0 && !starts_mailto(user_info)) {
      return Span{begin, end};
    }
    if (user_info.find(':') == npos && user_info.find_first_of("/?#") == npos) {
      if (const std::size_t start = blank_password_start(text, from, begin); start != npos) return Span{start, end};
    }
    from = end;
  }
  return std::nullopt;
}

// Appends `piece` where the redaction rewrote or left out the bytes before it. Were a backslash
// at the end of `out` to meet a run of backslashes or a quote at the start of `piece`, they would
// read as one run, of another depth of escaping (the quote after it closing another level of JSON
// inside JSON, or escaped where it closed a string): a "[REDACTED]" keeps them apart. A URL or a
// user-info ends before such a run, so only a rewrite makes them meet.
void append_apart(std::string& out, std::string_view piece) {
  if (!out.empty() && out.back() == '\\' && !piece.empty() && (piece.front() == '\\' || piece.front() == '"')) {
    out += "[REDACTED]";
  }
  out.append(piece);
}

std::string drop_bare_user_infos(std::string text) {
  forget_backslash_run();
  auto found = next_bare_user_info(text, 0);
  if (!found) return text;
  const std::string_view all = text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (found) {
    // Written as a text the reader refuses: nothing up to its last "@", its values hashed.
    append_apart(out, all.substr(copied, found->begin - copied));
    append_apart(out, common::url::redacted_unparsed_url(all.substr(found->begin, found->end - found->begin)));
    copied = found->end;
    found = next_bare_user_info(text, copied);
  }
  append_apart(out, all.substr(copied));
  return out;
}

// The first request target at or after `from` written without its scheme and host, as an error
// page or a server's log line quotes it ("/bucket/o.bin?X-Amz-Signature=…", "h.example/p?sig=…",
// "Request-URI=/p?code=…", "/://corp}?sig=…"): a word whose part before its "?" holds a "/" (a
// path) and no scheme's "://" (what follows a scheme is the URL reader's to take or refuse: a
// "://" after a scheme the URL scan takes, or after scheme characters that begin the word,
// "9://h?x=1"), and whose query is not empty, up to the word's end or a quote. Its values leave
// hashed as a URL's do. Each "?" looks back no further than the "?" before it: the scan stays
// linear.
bool follows_scheme(std::string_view path) {
  for (const std::string_view slashes : {std::string_view("://"), std::string_view(":\\/\\/")}) {
    for (std::size_t colon = path.find(slashes); colon != npos; colon = path.find(slashes, colon + 1)) {
      std::size_t begin = colon;
      bool letter = false;
      while (begin > 0 && is_scheme_char(path[begin - 1])) letter = is_letter(path[--begin]) || letter;
      if (begin < colon && (letter || begin == 0)) return true;
    }
  }
  return false;
}

std::optional<Span> next_request_target(std::string_view text, std::size_t from) {
  for (std::size_t question = text.find('?', from); question != npos; question = text.find('?', question + 1)) {
    std::size_t begin = question;
    while (begin > from && !bounds_word_at(text, begin - 1) && text[begin - 1] != '?') --begin;
    const std::string_view path = text.substr(begin, question - begin);
    if (path.find('/') == npos || follows_scheme(path)) continue;
    std::size_t end = question + 1;
    while (end < text.size() && !bounds_word_at(text, end) && text[end] != '\'') ++end;
    if (end == question + 1) continue;
    return Span{begin, end};
  }
  return std::nullopt;
}

std::string hash_request_targets(std::string text) {
  forget_backslash_run();
  auto found = next_request_target(text, 0);
  if (!found) return text;
  const std::string_view all = text;
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t copied = 0;
  while (found) {
    append_apart(out, all.substr(copied, found->begin - copied));
    append_apart(out, common::url::redacted_unparsed_url(all.substr(found->begin, found->end - found->begin)));
    copied = found->end;
    found = next_request_target(all, copied);
  }
  append_apart(out, all.substr(copied));
  return out;
}

// Whether an escape of `value` is read: a printable ASCII character other than the blank. A
// blank, a control or a byte of a longer character stays escaped in the decoded word (which so
// stays one word, and valid UTF-8 where the text is).
bool is_printable_mark(int value) { return value > 0x20 && value < 0x7f; }

// The character an escape at `at` stands for and the escape's length (0 for none): "%XX", or an
// HTML entity (numeric, "&#64;", "&#x2F;", or one of the named ones a URL's marks are written
// with), of a character `is_printable_mark` takes. `kEither` reads both.
struct Escape {
  char c = 0;
  std::size_t length = 0;
};
enum class Escaping { kPercent, kEntity, kEither };
Escape escape_at(std::string_view text, std::size_t at, Escaping escaping) {
  if (escaping == Escaping::kEither) {
    const Escape percent = escape_at(text, at, Escaping::kPercent);
    return percent.length > 0 ? percent : escape_at(text, at, Escaping::kEntity);
  }
  if (escaping == Escaping::kPercent) {
    if (text[at] != '%') return {};
    if (at + 2 >= text.size()) return {};
    const int high = common::text::hex_digit_value(text[at + 1]);
    const int low = common::text::hex_digit_value(text[at + 2]);
    if (high < 0 || low < 0 || !is_printable_mark(high * 16 + low)) return {};
    return {static_cast<char>(high * 16 + low), 3};
  }
  if (text[at] != '&') return {};
  constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&colon;", ':'}, {"&sol;", '/'},  {"&quest;", '?'}, {"&commat;", '@'}, {"&num;", '#'},   {"&percnt;", '%'},
      {"&equals;", '='}, {"&amp;", '&'}, {"&quot;", '"'},  {"&apos;", '\''},  {"&lt;", '<'}, {"&gt;", '>'}};
  const std::string_view rest = text.substr(at, common::text::kCharacterReferenceReach);
  for (const auto& [name, c] : kNamed) {
    if (rest.size() >= name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(rest[i]) == name[i];
      if (same) return {c, name.size()};
    }
  }
  const auto reference = common::text::ascii_character_reference(rest);
  if (!reference || !is_printable_mark(reference->value)) return {};
  return {static_cast<char>(reference->value), reference->length};
}

// How far a word's escapes are read: level after level, every "%XX" and entity of a level read
// at the next (an entity's "%" or a "%XX"'s "&" begins an escape of the level after), until a
// level reads nothing more. A word still encoded past `kEncodingLevels` levels, a word read again
// after `kRewriteRounds` rewrites, and a word longer than `kLongestDecodedWord` whose escapes may
// write a URL's mark, are not read any further: they leave as "[REDACTED]", whole, since what
// they hold cannot be told.
constexpr std::size_t kEncodingLevels = 16;
constexpr std::size_t kRewriteRounds = 16;
constexpr std::size_t kLongestDecodedWord = std::size_t{1} << 20;

bool is_url_mark(char c) { return c == ':' || c == '/' || c == '?' || c == '#' || c == '@'; }

// Whether the escape at `at` may write a mark of a URL's structure (":", "/", "?", "#" or "@")
// once its word is read to the end: an escape of a mark, of a "%" (a mark encoded again,
// "%253A", "%25%33%41", "&#37;3A"), a "%XX" of an "&" (an entity encoded in turn,
// "%26%2364%3B"), or an entity of an "&" that begins an entity of a mark or a "%" after it
// ("&amp;#64;", "&amp;amp;colon;"). An entity of an "&" alone ("?a=1&amp;b=2") is no such escape.
bool escapes_url_mark(std::string_view text, std::size_t at, Escaping escaping) {
  const Escape escape = escape_at(text, at, escaping);
  if (escape.length == 0) return false;
  if (is_url_mark(escape.c) || escape.c == '%') return true;
  if (escape.c != '&') return false;
  if (text[at] == '%') return true;
  // "&amp;" written over and over ("&amp;amp;#64;") stands for one "&" a level deeper each time.
  std::size_t next_at = at + escape.length;
  while (text.substr(next_at, 4) == "amp;") next_at += 4;
  std::string after = "&";
  after.append(text.substr(next_at, common::text::kCharacterReferenceReach));
  const Escape next = escape_at(after, 0, Escaping::kEntity);
  return next.length > 0 && (is_url_mark(next.c) || next.c == '%');
}

// The first word at or after `from` that holds an escape `escapes_url_mark` takes (a URL
// percent-encoded whole as another field's value, "redirect=https%3A%2F%2Fuser%3A…%40host", a
// query, "o.bin%3FX-Amz-Signature%3D…", a page's "user&#58;…&#64;host"). Each word is looked at
// once.
std::optional<Span> next_encoded_word(std::string_view text, std::size_t from, Escaping escaping) {
  const char opens = escaping == Escaping::kPercent ? '%' : '&';
  for (std::size_t at = text.find(opens, from); at != npos; at = text.find(opens, at + 1)) {
    if (!escapes_url_mark(text, at, escaping)) continue;
    std::size_t begin = at;
    while (begin > from && !bounds_word_at(text, begin - 1)) --begin;
    std::size_t end = at;
    while (end < text.size() && !bounds_word_at(text, end)) ++end;
    return Span{begin, end};
  }
  return std::nullopt;
}

std::string redact_plain_urls(std::string_view text);

// What reading one encoded word gave: nothing to change, the word rewritten, or the word masked.
enum class WordReading { kKept, kRewritten, kMasked };

// The buffers a word is read with, kept across the words of a text. An origin is where a byte of
// a level stands in the word (4 bytes each: a word read is at most `kLongestDecodedWord` long).
struct WordBuffers {
  std::string level_text;
  std::string decoded;
  std::string redacted;
  std::vector<std::uint32_t> origin;
  std::vector<std::uint32_t> level_origin;
};

// One word that holds a URL, a user-info or a query written with escapes, decoded a level at a
// time (the first level with the pass's own escapes, the later ones with both), up to the first
// level whose plain redaction changes it (where its secret appears): the bytes of the word from
// the first to the last changed character, as they stand encoded, become what the plain
// redaction wrote there (a user-info left out, the query's values hashed; the word keeps its
// encoding around them), in `rewritten`. A word still encoded where the levels end is masked.
WordReading read_encoded_word(std::string_view word, Escaping escaping, WordBuffers& buffers, std::string& rewritten) {
  if (word.size() > kLongestDecodedWord) return WordReading::kMasked;
  auto& [level_text, decoded, redacted, origin, level_origin] = buffers;
  level_text.assign(word);
  origin.resize(word.size() + 1);
  for (std::size_t i = 0; i <= word.size(); ++i) origin[i] = static_cast<std::uint32_t>(i);
  bool changed = false;
  std::size_t level = 0;
  for (; level < kEncodingLevels; ++level) {
    const Escaping read = level == 0 ? escaping : Escaping::kEither;
    decoded.clear();
    level_origin.clear();
    for (std::size_t i = 0; i < level_text.size();) {
      level_origin.push_back(origin[i]);
      const Escape escape = escape_at(level_text, i, read);
      decoded += escape.length > 0 ? escape.c : level_text[i];
      i += escape.length > 0 ? escape.length : 1;
    }
    level_origin.push_back(origin[level_text.size()]);
    if (decoded == level_text) return WordReading::kKept;
    redacted = redact_plain_urls(decoded);
    origin.swap(level_origin);
    changed = redacted != decoded;
    if (changed) break;
    level_text.swap(decoded);
  }
  if (!changed) {
    // The levels ran out: a word that still holds an escape of a mark (or of what begins one)
    // keeps a secret of a deeper level.
    for (std::size_t i = 0; i < level_text.size(); ++i) {
      if (escapes_url_mark(level_text, i, Escaping::kEither)) return WordReading::kMasked;
    }
    return WordReading::kKept;
  }
  std::size_t same_start = 0;
  const std::size_t shorter = std::min(decoded.size(), redacted.size());
  while (same_start < shorter && decoded[same_start] == redacted[same_start]) ++same_start;
  std::size_t same_end = 0;
  while (same_end < shorter - same_start &&
         decoded[decoded.size() - 1 - same_end] == redacted[redacted.size() - 1 - same_end]) {
    ++same_end;
  }
  const std::size_t rewritten_begin = origin[same_start];
  const std::size_t rewritten_end = origin[decoded.size() - same_end];
  rewritten.clear();
  append_apart(rewritten, word.substr(0, rewritten_begin));
  // A "?" or "#" a page wrote as an entity stays one: read raw, the URLs' reading after this pass
  // would take the rest of the word for a request target's query or a fragment.
  const std::string_view replaced = word.substr(rewritten_begin, rewritten_end - rewritten_begin);
  const bool raw_question = replaced.find('?') != npos;
  const bool raw_hash = replaced.find('#') != npos;
  std::string written;
  for (const char c : std::string_view(redacted).substr(same_start, redacted.size() - same_end - same_start)) {
    // The marks that would part the field the word is the value of stay encoded.
    if (escaping == Escaping::kPercent && (c == '&' || c == '=' || c == '?' || c == '#')) {
      written += c == '&' ? "%26" : c == '=' ? "%3D" : c == '?' ? "%3F" : "%23";
    } else if (escaping == Escaping::kEntity && ((c == '?' && !raw_question) || (c == '#' && !raw_hash))) {
      written += c == '?' ? "&#63;" : "&#35;";
    } else {
      written += c;
    }
  }
  append_apart(rewritten, written);
  append_apart(rewritten, word.substr(rewritten_end));
  return WordReading::kRewritten;
}

// Every word of the text that holds a URL, a user-info or a query written with escapes, read
// to its end: rewritten where its plain redaction changes it, then read again (a word encoded
// over several levels may hold a secret at a level deeper than the one a rewrite hid: a query
// hashed at the first, a user-info at the second) until a reading changes nothing. A second
// redaction changes nothing.
std::string redact_encoded_words(std::string text, Escaping escaping) {
  forget_backslash_run();
  auto found = next_encoded_word(text, 0, escaping);
  if (!found) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  WordBuffers buffers;
  std::string word;
  std::string rewritten;
  while (found) {
    word.assign(std::string_view(text).substr(found->begin, found->end - found->begin));
    bool changed = false;
    WordReading reading = WordReading::kKept;
    for (std::size_t round = 0; round <= kRewriteRounds; ++round) {
      reading = round == kRewriteRounds ? WordReading::kMasked : read_encoded_word(word, escaping, buffers, rewritten);
      if (reading != WordReading::kRewritten) break;
      word.swap(rewritten);
      changed = true;
    }
    if (changed || reading == WordReading::kMasked) {
      append_apart(out, std::string_view(text).substr(copied, found->begin - copied));
      append_apart(out, reading == WordReading::kMasked ? std::string_view("[REDACTED]") : std::string_view(word));
      copied = found->end;
    }
    found = next_encoded_word(text, found->end, escaping);
  }
  append_apart(out, std::string_view(text).substr(copied));
  return out;
}

}  // namespace

std::string url_for_log(std::string_view url) { return common::url::redacted_url(url); }

namespace {

// A URL of a free text whose user-info runs past a quote (raw, or escaped by a run of
// backslashes: a password holding a quote, or a string of JSON inside JSON that closes there and
// an "@" after it): written from its parts, its quotes would go, or its backslashes turn into
// slashes, and every string around it would close at another place. Each quote stays with the
// run before it as written; the scheme as written and, after the last quote, what follows the
// last "@" (its values hashed) stay; every other byte is "[REDACTED]".
std::string url_across_quotes(std::string_view url) {
  std::string out;
  std::size_t piece = 0;
  for (std::size_t at = 0; at < url.size();) {
    std::size_t end = at;
    while (end < url.size() && url[end] == '\\') ++end;
    if (end == url.size() || url[end] != '"') {
      at = end == at ? at + 1 : end;
      continue;
    }
    std::string_view before = url.substr(piece, at - piece);
    if (piece == 0) {
      const std::size_t scheme = before.find(':') + 1;
      out.append(before.substr(0, scheme));
      before.remove_prefix(scheme);
    }
    if (!before.empty()) out += "[REDACTED]";
    out.append(url.substr(at, end + 1 - at));
    piece = at = end + 1;
  }
  std::string_view last = url.substr(piece);
  if (piece == 0) return url_for_log(url);
  if (!last.empty()) out += common::url::redacted_unparsed_url(last);
  return out;
}

}  // namespace

std::string proxy_for_log(std::string_view proxy) {
  if (auto parsed = common::url::parse_proxy_url(proxy)) {
    std::string out = parsed->scheme + "://" + parsed->host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    return out;
  }
  // Refused: its scheme as written, nothing up to its last "@", nothing from a "/", "\", "?" or
  // "#" after it; a control byte written as "%XX".
  std::string_view rest = proxy;
  std::size_t prefix = 0;
  while (prefix < rest.size() && static_cast<unsigned char>(rest[prefix]) <= 0x20) ++prefix;
  rest.remove_prefix(prefix);
  const std::size_t scheme = scheme_prefix_length(rest);
  std::string out(rest.substr(0, scheme));
  rest.remove_prefix(scheme);
  if (const std::size_t at = rest.rfind('@'); at != npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("/\\?#"));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The URLs, the user-infos written without a scheme and the request targets of a text as it is
// written.
std::string redact_plain_urls(std::string_view text) {
  forget_backslash_run();
  NoAtRun no_at;
  auto url = next_url(text, 0, no_at);
  if (!url) return hash_request_targets(drop_bare_user_infos(std::string(text)));
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t copied = 0;
  while (url) {
    append_apart(out, text.substr(copied, url->begin - copied));
    if (url->open_user_info != npos) {
      // Nothing of a user-info whose "@" is gone is kept.
      out.append(text.substr(url->begin, url->open_user_info - url->begin));
      out.append("[REDACTED]");
    } else {
      const std::string_view found = text.substr(url->begin, url->end - url->begin);
      append_apart(out, found.find('"') == npos ? url_for_log(found) : url_across_quotes(found));
    }
    copied = url->end;
    url = next_url(text, copied, no_at);
  }
  append_apart(out, text.substr(copied));
  return hash_request_targets(drop_bare_user_infos(std::move(out)));
}

}  // namespace

// A mark written as an HTML entity is read before the URLs are ("https://u:PW&#64;h": the
// plain reading would take "#64;h" for a fragment), one percent-encoded after them (a plain URL's
// query values, which may be encoded URLs, leave hashed as they are). Each pass reads a word to
// its end, whatever the escapes its levels alternate.
std::string redact_urls(std::string_view text) {
  return redact_encoded_words(redact_plain_urls(redact_encoded_words(std::string(text), Escaping::kEntity)),
                              Escaping::kPercent);
}

bool holds_url(std::string_view text) {
  forget_backslash_run();
  NoAtRun no_at;
  if (next_url(text, 0, no_at).has_value() || next_bare_user_info(text, 0).has_value()) return true;
  forget_backslash_run();
  if (next_request_target(text, 0).has_value()) return true;
  forget_backslash_run();
  if (next_encoded_word(text, 0, Escaping::kPercent).has_value()) return true;
  forget_backslash_run();
  return next_encoded_word(text, 0, Escaping::kEntity).has_value();
}

}  // namespace vellumo::core::logging
