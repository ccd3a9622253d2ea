#include "common/text/line_assembler.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/text/ascii.h"
#include "common/text/invisible_spellings.h"
#include "common/text/secret_names.h"
#include "common/text/utf8.h"

namespace vellumo::common::text {

namespace {

constexpr auto npos = std::string_view::npos;
// The smallest bound: a mask fits in any part.
constexpr std::size_t kSmallestBound = 16;

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// The largest position at or before `at` that is not inside a UTF-8 sequence (`at` itself when
// the text there is no UTF-8).
std::size_t character_boundary(std::string_view text, std::size_t at) {
  std::size_t cut = std::min(at, text.size());
  const std::size_t floor = cut > 3 ? cut - 3 : 0;
  while (cut > floor && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return at;  // not UTF-8
  return cut == 0 ? at : cut;
}

// Whether a line may stand within a private key's body: base64 characters only (an empty line
// too, as an armored block's header ends with one).
bool may_be_key_body(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

bool is_label_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }

struct KeyMarker {
  std::size_t begin = npos;
  std::size_t end = npos;  // just after it
};

// The last marker of a private key's `word` ("BEGIN" or "END") in `line`: PEM's
// "-----<word> <label>-----" whose label ends with "PRIVATE KEY" or "PRIVATE KEY BLOCK", or the
// SSH2 form's "---- <word> <label> ----" whose label ends with "PRIVATE KEY".
KeyMarker last_marker(std::string_view line, std::string_view word) {
  KeyMarker found;
  for (const bool ssh2 : {false, true}) {
    std::string open = ssh2 ? "---- " : "-----";
    (open += word) += ' ';
    for (std::size_t at = line.find(open); at != npos; at = line.find(open, at + 1)) {
      if (ssh2 && at > 0 && line[at - 1] == '-') continue;  // PEM's dashes
      std::size_t end = at + open.size();
      while (end < line.size() && is_label_char(line[end])) ++end;
      std::string_view label = line.substr(at + open.size(), end - at - open.size());
      if (ssh2) {
        if (!label.ends_with(' ') || !line.substr(end).starts_with("----")) continue;
        label.remove_suffix(1);
        if (!label.ends_with("PRIVATE KEY")) continue;
        end += 4;
      } else {
        if (!line.substr(end).starts_with("-----") || !(label.ends_with("PRIVATE KEY") || label.ends_with("PRIVATE KEY BLOCK"))) {
          continue;
        }
        end += 5;
      }
      if (found.begin == npos || at > found.begin) found = {at, end};
    }
  }
  return found;
}

std::size_t last_key_marker(std::string_view line, std::string_view word) { return last_marker(line, word).begin; }

// The BEGIN marker ([first, second)) of the private key `text` leaves open, or npos.
std::pair<std::size_t, std::size_t> open_key_marker(std::string_view text) {
  const KeyMarker begin = last_marker(text, "BEGIN");
  if (begin.begin == npos || last_key_marker(text.substr(begin.begin), "END") != npos) return {npos, npos};
  return {begin.begin, begin.end};
}

// Whether `line` is a PuTTY key file's "Private-Lines: N" line, the private key's body on the
// lines after it.
bool opens_private_lines(std::string_view line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == npos || line.substr(at, 14) != "Private-Lines:") return false;
  at = line.find_first_not_of(" \t", at + 14);
  if (at == npos || line[at] < '0' || line[at] > '9') return false;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  return line.find_first_not_of(" \t\r", at) == npos;
}

// The text with the word next to a cut masked: the word a cut began it in (`head`), or the word
// right after it when the cut fell at a blank; and the same before a cut that ends it (`tail`).
std::string masked_at_cuts(std::string_view text, bool head, bool tail) {
  std::size_t head_end = 0;
  if (head) {
    while (head_end < text.size() && is_blank(text[head_end])) ++head_end;
    while (head_end < text.size() && !is_blank(text[head_end])) ++head_end;
  }
  std::size_t tail_begin = text.size();
  if (tail) {
    while (tail_begin > 0 && is_blank(text[tail_begin - 1])) --tail_begin;
    tail_begin = word_start_before(text, tail_begin);
  }
  if (head_end == 0 && tail_begin == text.size()) return std::string(text);
  if (tail_begin <= head_end) return std::string(kCutMask);
  std::string out;
  if (head_end > 0) out += kCutMask;
  out.append(text.substr(head_end, tail_begin - head_end));
  if (tail_begin < text.size()) out += kCutMask;
  return out;
}

// Whether a redacted text ends with a redaction label: the redaction masked a value up to the
// text's end.
bool ends_with_label(std::string_view redacted) {
  if (!redacted.ends_with(']')) return false;
  const std::size_t open = redacted.rfind(kRedactionLabelOpen);
  if (open == npos) return false;
  for (std::size_t i = open; i < redacted.size(); ++i) {
    if (is_blank(redacted[i])) return false;
  }
  return true;
}

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

// Whether an element's or a key's name names a secret, as the field redaction reads a key (a
// namespace's prefix aside; also as a header's name, "X-Auth-Key"): held with the lines after it
// when its value may stand on them, so that its text is redacted as one.
bool names_secret_element(std::string_view name) {
  if (const std::size_t colon = name.rfind(':'); colon != npos) name.remove_prefix(colon + 1);
  return match_secret_name(name, true).secret;
}

// Whether a line holds nothing but blanks and carriage returns (blank lines, however they break).
bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

std::string element_name_at(std::string_view text, std::size_t at, std::size_t& end) {
  std::string name;
  end = at;
  while (end < text.size()) {
    if (is_name_char(text[end])) {
      name += text[end++];
      continue;
    }
    if (end == at) break;
    // A character drawn as nothing inside the name, or a run of them at its end (before the
    // tag's ">", "/" or a blank).
    std::size_t skipped = invisible_run_inside_name(text, end);
    if (skipped == 0) {
      std::size_t run_end = end;
      for (std::size_t count = 0; count < kLongestInvisibleRun; ++count) {
        const std::size_t n = invisible_spelling_length(text, run_end);
        if (n == 0) break;
        run_end += n;
      }
      const bool tag_goes_on = run_end == text.size() || text[run_end] == '>' || text[run_end] == '/' ||
                               is_blank(text[run_end]);
      if (run_end > end && tag_goes_on) skipped = run_end - end;
    }
    if (skipped == 0) break;
    end += skipped;
  }
  if (name.empty()) end = at;
  return name;
}

namespace {

// How many of the lines of `text` after its first are comment lines (`is_comment_line`).
std::size_t count_comment_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find('\n'); at != npos; at = text.find('\n', at + 1)) {
    const std::size_t end = std::min(text.find('\n', at + 1), text.size());
    if (is_comment_line(text.substr(at + 1, end - at - 1))) ++count;
  }
  return count;
}

// Whether `line` holds "</" and the element's name (in lower case) right after it, read as
// `element_name_at` reads it.
bool closes_element(std::string_view line, std::string_view name) {
  for (std::size_t at = line.find("</"); at != npos; at = line.find("</", at + 1)) {
    std::size_t end = 0;
    std::string closed = element_name_at(line, at + 2, end);
    for (char& c : closed) c = folded(c);
    if (closed == name) return true;
  }
  return false;
}

// How deep the flow collections a text goes on with stand open at its end, `depth` open before
// it: brackets and braces counted outside quoted strings (a closing one at depth 0 is none). A
// quote opens a string only where a scalar begins (at the text's start, after a bracket, a
// brace, a "," or a ":", blanks aside): one inside a word ("[user's key]") is the word's.
int flow_depth_after(std::string_view text, int depth) {
  char quote = 0;
  bool scalar_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote && quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if ((c == '"' || c == '\'') && scalar_start) {
      quote = c;
      scalar_start = false;
    } else if (c == '[' || c == '{') {
      ++depth;
      scalar_start = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      scalar_start = false;
    } else if (c == ',' || c == ':') {
      scalar_start = true;
    } else if (c != ' ' && c != '\t') {
      scalar_start = false;
    }
  }
  return depth;
}

// Where a value begins after the node properties at `at` (blanks, tags, anchors), or npos when
// the properties do not read as such; `anchored`: an anchor stands among them. `words_end`: where
// the words read as properties end (a separator within them is none: the callers look for the
// next key past it, so that a line is read in linear time).
std::size_t value_after_properties(std::string_view line, std::size_t at, bool& anchored, std::size_t& words_end) {
  const auto skip = [&line](std::size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
  };
  at = skip(at);
  words_end = at;
  for (int count = 0; count < 4 && at < line.size() && (line[at] == '!' || line[at] == '&'); ++count) {
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    words_end = end;
    if (!reads_as_node_property(line.substr(at, end - at))) return npos;
    if (line[at] == '&') anchored = true;
    at = skip(end);
  }
  return at;
}

// Where a YAML flow collection opens after the node properties at `at`, or npos.
std::size_t flow_after_properties(std::string_view line, std::size_t at, bool& anchored, std::size_t& words_end) {
  at = value_after_properties(line, at, anchored, words_end);
  return at < line.size() && (line[at] == '[' || line[at] == '{') ? at : npos;
}

// Where the quoted scalar that opens at `open` (its quote) closes: just after its closing quote,
// or npos when the text leaves it open. In a double-quoted one a backslash escapes the byte after
// it; in a single-quoted one a doubled quote stands for one.
std::size_t quoted_scalar_end(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return npos;
}

// Where the key written as an index whose "]" ends `line[0, end)` ends (`config["password"]`,
// `ENV['API_TOKEN']`, `settings[:secret_key_base]`: before its closing quote, or the symbol's
// end), with `quoted` set for a quoted one; `end` when no index ends there.
std::size_t index_key_end(std::string_view line, std::size_t end, bool& quoted) {
  if (end == 0 || line[end - 1] != ']') return end;
  std::size_t key_end = end - 1;
  while (key_end > 0 && (line[key_end - 1] == ' ' || line[key_end - 1] == '\t')) --key_end;
  if (key_end > 0 && (line[key_end - 1] == '"' || line[key_end - 1] == '\'')) {
    quoted = true;
    --key_end;
    while (key_end > 0 && line[key_end - 1] == '\\') --key_end;  // a quote escaped inside a JSON string
    return key_end;
  }
  std::size_t start = key_end;
  while (start > 0 && key_end - start < kLongestQuotedKeyName && is_key_name_char(line[start - 1])) --start;
  return start >= 2 && start < key_end && line[start - 1] == ':' && line[start - 2] == '[' ? key_end : end;
}

// Whether the key that ends just before the separator at `colon` names a secret ("password",
// "\"api_key\"", "'Pass Phrase'", an index's `config["password"]`), read as the field redaction
// reads a key.
bool secret_key_before_as_written(std::string_view line, std::size_t colon) {
  std::size_t key_end = colon;
  while (key_end > 0 && (line[key_end - 1] == ' ' || line[key_end - 1] == '\t')) --key_end;
  bool quoted = false;
  if (const std::size_t index_end = index_key_end(line, key_end, quoted); index_end != key_end) {
    key_end = index_end;
  } else {
    quoted = key_end > 0 && (line[key_end - 1] == '"' || line[key_end - 1] == '\'');
    if (quoted) --key_end;
  }
  std::size_t start = key_end;
  while (start > 0 && is_key_name_char(line[start - 1])) --start;
  if (start == key_end) return false;
  const std::string_view read = key_name_read(line, start, key_end, quoted, line[colon] == ':');
  return names_secret_element(line.substr(start, key_end - start)) || match_secret_name(read, false).secret;
}

// `secret_key_before_as_written`, with a character drawn as nothing inside the key's name
// ("pass\u00ADword: [a,", "pass&shy;word: [a,") read without it, as the field redaction reads it:
// over the bytes a key is read back over at most.
bool secret_key_before(std::string_view line, std::size_t colon) {
  if (secret_key_before_as_written(line, colon)) return true;
  constexpr std::size_t kReach = 8 * kLongestQuotedKeyName;
  // The separator is read with the bytes before it: a run of them may end the name right before it.
  const std::size_t from = colon > kReach ? colon - kReach : 0;
  const std::string_view before = line.substr(from, colon + 1 - from);
  if (!holds_invisible_character_of_name(before)) return false;
  const std::string folded = without_invisible_characters_of_names(before);
  return secret_key_before_as_written(folded, folded.size() - 1);
}

// How deep a flow collection that `line` opens after a secret-named key and its separator
// ("api_keys: [k1,", "API_KEYS = [", "'api_keys' => [") or after an anchor ("common: &a {user: u,",
// "- &a [") stands open at its end; 0 when none does.
int open_secret_flow(std::string_view line) {
  for (std::size_t colon = line.find_first_of(":="); colon != npos; colon = line.find_first_of(":=", colon + 1)) {
    bool anchored = false;
    const std::size_t after = line[colon] == '=' && colon + 1 < line.size() && line[colon + 1] == '>' ? colon + 2 : colon + 1;
    std::size_t words_end = after;
    const std::size_t open = flow_after_properties(line, after, anchored, words_end);
    if (open == npos || (!anchored && !secret_key_before(line, colon))) {
      colon = std::max(colon, words_end > 0 ? words_end - 1 : 0);
      continue;
    }
    if (const int depth = flow_depth_after(line.substr(open), 0); depth > 0) return depth;
  }
  // An anchor at the line's start or after a list item's "-" ("&a [", "- &a {").
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at < line.size() && line[at] == '-' && at + 1 < line.size() && (line[at + 1] == ' ' || line[at + 1] == '\t')) ++at;
  bool anchored = false;
  std::size_t words_end = at;
  const std::size_t open = flow_after_properties(line, at, anchored, words_end);
  if (open == npos || !anchored) return 0;
  return flow_depth_after(line.substr(open), 0);
}

// The quote of a quoted scalar that `line` opens after a secret-named key and its separator (or
// after an anchor, whatever the key) and leaves open ("password: \"ab", "api_key = 'ab"): the
// scalar goes on over the lines below it up to its closing quote. 0 when the line leaves none
// open.
char open_secret_quote(std::string_view line) {
  for (std::size_t colon = line.find_first_of(":="); colon != npos; colon = line.find_first_of(":=", colon + 1)) {
    bool anchored = false;
    const std::size_t after = line[colon] == '=' && colon + 1 < line.size() && line[colon + 1] == '>' ? colon + 2 : colon + 1;
    std::size_t words_end = after;
    const std::size_t open = value_after_properties(line, after, anchored, words_end);
    if (open >= line.size() || (line[open] != '"' && line[open] != '\'')) {
      colon = std::max(colon, words_end > 0 ? words_end - 1 : 0);
      continue;
    }
    const std::size_t end = quoted_scalar_end(line, open);
    if (end == npos) return anchored || secret_key_before(line, colon) ? line[open] : 0;
    colon = end - 1;  // a key after the closed scalar is looked for past it, none within it
  }
  return 0;
}

// Where the quoted value that `line` begins with (blanks aside) opens, or npos.
std::size_t quoted_value_start(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return at != npos && (line[at] == '"' || line[at] == '\'') ? at : npos;
}

// Whether `line`, within a quoted scalar that `quote` opened on a line before it, closes it.
bool closes_quote(std::string_view line, char quote) {
  // The line read as if the scalar had opened just before it.
  std::string text(1, quote);
  text.append(line);
  return quoted_scalar_end(text, 0) != npos;
}

}  // namespace

bool closes_quoted_scalar(std::string_view line, char quote) { return closes_quote(line, quote); }

bool opens_putty_private_lines(std::string_view line) { return opens_private_lines(line); }

bool may_be_private_key_body(std::string_view line) { return may_be_key_body(line); }

std::string open_secret_element(std::string_view line) {
  std::string open;
  for (std::size_t at = line.find('<'); at != npos; at = line.find('<', at + 1)) {
    std::size_t end = 0;
    std::string name = element_name_at(line, at + 1, end);
    if (name.empty()) continue;
    const std::size_t close = line.find('>', end);
    if (close == npos || line.find('<', end) < close || line[close - 1] == '/') continue;
    if (!names_secret_element(name)) continue;
    for (char& c : name) c = folded(c);
    if (!closes_element(line.substr(close), name)) open = std::move(name);
  }
  return open;
}

std::size_t word_start_before(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && !is_blank(text[at - 1])) --at;
  return at;
}

bool opens_private_key_block(std::string_view line) {
  const std::size_t begin = last_key_marker(line, "BEGIN");
  return begin != npos && last_key_marker(line.substr(begin), "END") == npos;
}

bool holds_lines_below(std::string_view line) {
  return opens_private_key_block(line) || opens_private_lines(line) || !open_secret_element(line).empty() ||
         open_secret_flow(line) > 0 ||
         open_secret_quote(line) != 0 || leaves_value_to_next_line(line) || leaves_header_pair_to_next_line(line);
}

namespace {

// The quoted string that ends at `line`'s end (its closing quote the last byte): where its text
// begins, or npos. A double-quoted one's escaped quotes are of it.
std::size_t string_ending_line(std::string_view line) {
  if (line.empty() || (line.back() != '"' && line.back() != '\'')) return npos;
  const char quote = line.back();
  for (std::size_t at = line.size() - 1; at > 0; --at) {
    if (line[at - 1] != quote) continue;
    std::size_t slashes = 0;
    while (at - 1 > slashes && line[at - 2 - slashes] == '\\') ++slashes;
    if (quote == '"' && slashes % 2 == 1) continue;
    return at;
  }
  return npos;
}

// Takes from `line` the comma that ends it and the blanks around that comma; false (and `line`
// left as it was) where the line does not end with one.
bool without_trailing_comma(std::string_view& line) {
  std::string_view rest = line;
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  if (!rest.ends_with(',')) return false;
  rest.remove_suffix(1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  line = rest;
  return true;
}

// Whether the header pair's item `line` holds alone is its name, its array opened on the line
// before (`"Authorization",`).
bool holds_header_name_alone(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  if (!without_trailing_comma(line)) return false;
  const std::size_t text = string_ending_line(line);
  return text == 1 && names_credential_header(line.substr(1, line.size() - 2));
}

// Whether `line` is a member of a name/value record written as YAML's block mapping, its
// other members on the lines below (`- name: X-Api-Key`, `  name: DB_PASSWORD`, `- value: …`):
// a name member naming a secret (`names_secret_record`, its quotes aside), or a value member.
bool leaves_yaml_record_to_next_line(std::string_view line) {
  while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  if (at < line.size() && line[at] == '-' && at + 1 < line.size() && is_blank(line[at + 1])) {
    ++at;
    while (at < line.size() && is_blank(line[at])) ++at;
  }
  std::size_t end = at;
  while (end < line.size() && end - at <= 6 && is_key_name_char(line[end])) ++end;
  if (end == at || end + 1 >= line.size() || line[end] != ':' || !is_blank(line[end + 1])) return false;
  const std::string_view member = line.substr(at, end - at);
  std::string_view value = line.substr(end + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  if (value.empty()) return false;
  if (names_header_value_member(member)) return true;
  if (!names_record_name_member(member)) return false;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return names_secret_record(value);
}

bool leaves_header_pair_to_next_line_as_written(std::string_view line) {
  if (leaves_yaml_record_to_next_line(line)) return true;
  if (!without_trailing_comma(line)) return false;
  const std::size_t text = string_ending_line(line);
  if (text == npos) return false;
  const std::string_view name = line.substr(text, line.size() - 1 - text);
  // The header's name: the line's only item (a pair's first), or a record's name member's value
  // (`"name": "Cookie",`, `"name": "DB_PASSWORD",`).
  std::string_view before = line.substr(0, text - 1);
  while (!before.empty() && is_blank(before.back())) before.remove_suffix(1);
  if ((before.empty() || before.back() == '[' || before.back() == '(') && names_credential_header(name)) return true;
  if (before.empty() || before.back() != ':') return false;
  before.remove_suffix(1);
  while (!before.empty() && is_blank(before.back())) before.remove_suffix(1);
  const std::size_t key = string_ending_line(before);
  if (key == npos) return false;
  const std::string_view member = before.substr(key, before.size() - 1 - key);
  if (names_record_name_member(member) && names_secret_record(name)) return true;
  // A record's value member (`"value": "…",`), its name perhaps on the next line.
  std::string_view rest = before.substr(0, key - 1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  if (!rest.empty() && rest.back() != '{' && rest.back() != ',') return false;
  return names_header_value_member(member);
}

}  // namespace

bool leaves_header_pair_to_next_line(std::string_view line) {
  if (leaves_header_pair_to_next_line_as_written(line)) return true;
  // A header's name with a character drawn as nothing inside it ("X-Api&shy;-Key", raw, as a
  // reference or as an escape) reads as the name it shows, as the field redaction reads it.
  if (!holds_invisible_character_of_name(line)) return false;
  return leaves_header_pair_to_next_line_as_written(without_invisible_characters_of_names(line));
}

bool closes_private_key_block(std::string_view line) { return last_key_marker(line, "END") != npos; }

std::size_t private_key_body_start(std::string_view text) { return open_key_marker(text).second; }

bool continues_value(std::string_view key_line, std::string_view line) {
  const auto indentation = [](std::string_view text) {
    std::size_t blanks = 0;
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    return blanks;
  };
  const std::size_t blanks = indentation(line);
  if (blanks == line.size() || (blanks + 1 == line.size() && line.back() == '\r')) return true;  // a blank line
  const std::string_view key_indentation = key_line.substr(0, indentation(key_line));
  if (indented_deeper(line.substr(0, blanks), key_indentation)) return true;
  // A block sequence's item at the key's indentation ("api_keys:" then "- k1"), as YAML writes a
  // sequence under a key.
  return line.substr(0, blanks) == key_indentation && line[blanks] == '-' &&
         (blanks + 1 == line.size() || is_blank(line[blanks + 1]));
}

namespace {

bool leaves_value_to_next_line_as_written(std::string_view line, bool name_may_be_halved);
bool is_scheme_word(std::string_view word);

// Whether `line` ends with a secret key's separator and a scheme word alone ("api_key: Bearer",
// "X-Auth-Token: Basic", "authorizations: Digest"): "Bearer" or "Basic" after any secret key, any
// scheme word after an authorization's. The credential stands on the next line.
bool leaves_credential_to_next_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t blank = line.find_last_of(" \t:=");
  if (blank == npos || blank + 1 >= line.size()) return false;
  const std::string_view word = line.substr(blank + 1);
  std::string_view before = line.substr(0, line[blank] == ':' || line[blank] == '=' ? blank + 1 : blank);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
  if (before.empty() || (before.back() != ':' && before.back() != '=')) return false;
  if (!iequals(word, "bearer") && !iequals(word, "basic")) {
    if (!is_scheme_word(word)) return false;
    const std::string name = normalised_name_tail(before.substr(0, before.size() - 1));
    if (!name.ends_with("authorization") && !name.ends_with("authorizations")) return false;
  }
  return leaves_value_to_next_line_as_written(before, false);
}

// Whether `line` ends with a prompt for a secret that begins it, nothing but blanks after its colon.
bool ends_with_secret_prompt(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return !line.empty() && line.back() == ':' && secret_prompt_end(line, 0) == line.size();
}

}  // namespace

namespace {

bool leaves_value_to_next_line_as_shown(std::string_view line, bool name_may_be_halved) {
  if (leaves_value_to_next_line_as_written(line, name_may_be_halved)) return true;
  // A prompt for a secret that ends the line ("Enter password for bob:", "[sudo] password for
  // bob: "): its answer is the next line.
  if (ends_with_secret_prompt(line)) return true;
  if (leaves_credential_to_next_line(line)) return true;
  // A key's name with a character drawn as nothing inside it ("pass\u00ADword:", written raw, as
  // a reference or as an escape a program prints) reads as the name it shows, as the field
  // redaction reads it.
  if (!holds_invisible_character_of_name(line)) return false;
  const std::string shown = without_invisible_characters_of_names(line);
  return leaves_value_to_next_line_as_written(shown, name_may_be_halved) || leaves_credential_to_next_line(shown);
}

}  // namespace

bool leaves_value_to_next_line(std::string_view line, bool name_may_be_halved) {
  if (leaves_value_to_next_line_as_shown(line, name_may_be_halved)) return true;
  // A key's or a prompt's colon drawn as another character at the line's end ("Password\uff1a",
  // "Enter password\ufe55"), as the field redaction reads it, is read as ":".
  std::string_view written = line;
  while (!written.empty() && (written.back() == ' ' || written.back() == '\t' || written.back() == '\r')) written.remove_suffix(1);
  const std::size_t colon = drawn_colon_length_before(written);
  if (colon == 0) return false;
  std::string shown(written.substr(0, written.size() - colon));
  shown += ':';
  return leaves_value_to_next_line_as_shown(shown, name_may_be_halved);
}

namespace {

bool leaves_value_to_next_line_as_written(std::string_view line, bool name_may_be_halved) {
  const auto trim_blanks = [&line] {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  };
  trim_blanks();
  // A line that begins where a cut fell and holds nothing more: the key may end right before
  // the cut.
  if (name_may_be_halved && line.empty()) return true;
  // A comment after a YAML block's opener ("key: | # note") is no part of it.
  for (std::size_t hash = line.find('#'); hash != npos; hash = line.find('#', hash + 1)) {
    if (hash == 0 || (line[hash - 1] != ' ' && line[hash - 1] != '\t')) continue;
    std::string_view before = line.substr(0, hash);
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
    std::string_view indicator = before;
    while (!indicator.empty() && (indicator.back() == '-' || indicator.back() == '+' || (indicator.back() >= '0' && indicator.back() <= '9'))) {
      indicator.remove_suffix(1);
    }
    if (!indicator.empty() && (indicator.back() == '|' || indicator.back() == '>')) {
      line = before;
      break;
    }
    // Nor is one right after a key's colon or its tags and anchors ("password: # rotated"): the
    // value is on the lines below.
    const std::size_t last_blank = before.find_last_of(" \t");
    const char word = last_blank == npos || last_blank + 1 >= before.size() ? 0 : before[last_blank + 1];
    if (!before.empty() && (before.back() == ':' || word == '!' || word == '&')) {
      line = before;
      break;
    }
  }
  // YAML's tags and anchors before a value ("key: !!str |", "key: &a", "key: !vault") are no
  // part of it: at most four, each after a blank or right after the key's colon
  // ("password:!!binary |"). An anchor's value may be a secret's (an alias under a secret key,
  // "password: *a", on a later line the reader has not seen): the lines below it are held too.
  bool anchored = false;
  const auto drop_node_properties = [&line, &trim_blanks, &anchored] {
    for (int count = 0; count < 4; ++count) {
      const std::size_t blank = line.find_last_of(" \t");
      const std::size_t word = blank == npos ? 0 : blank + 1;
      if (word + 1 > line.size()) return;
      std::size_t mark = word;
      if (!reads_as_node_property(line.substr(word)) || blank == npos) {
        // A word that reads as no tag or anchor ("key: !Tr0ub4dor&3") is the value itself; one
        // glued to the key's colon is a tag or an anchor when what follows the colon reads as one.
        const std::size_t colon = line.find(':', word);
        if (colon == npos || colon + 1 >= line.size() || !reads_as_node_property(line.substr(colon + 1))) return;
        mark = colon + 1;
      }
      if (line[mark] == '&') anchored = true;
      line = line.substr(0, mark);
      trim_blanks();
    }
  };
  // A YAML block's opener ("key: |", "key: >-", "key: |2"): its value is the lines after it.
  std::string_view opener = line;
  while (!opener.empty() && (opener.back() == '-' || opener.back() == '+' || (opener.back() >= '0' && opener.back() <= '9'))) {
    opener.remove_suffix(1);
  }
  const bool block = !opener.empty() && (opener.back() == '|' || opener.back() == '>') && opener.size() >= 2 &&
                     (opener[opener.size() - 2] == ' ' || opener[opener.size() - 2] == '\t');
  if (block) {
    opener.remove_suffix(1);
    line = opener;
    trim_blanks();
  }
  drop_node_properties();
  // An anchor before a value below: as a list's item ("- &a", "- &a |"), or after any key
  // ("common: &a").
  if (anchored && (line.empty() || line == "-" || line.ends_with(" -") || line.ends_with("\t-"))) return true;
  if (block && !line.ends_with(':')) return false;
  if (line.empty() || (line.back() != ':' && line.back() != '=')) return false;
  const bool colon = line.back() == ':';
  if (anchored && colon) return true;
  line.remove_suffix(1);
  trim_blanks();
  bool quoted = false;
  if (const std::size_t index_end = index_key_end(line, line.size(), quoted); index_end != line.size()) {
    line = line.substr(0, index_end);
  } else {
    quoted = !line.empty() && (line.back() == '"' || line.back() == '\'');
    if (quoted) line.remove_suffix(1);
  }
  std::size_t start = line.size();
  while (start > 0 && is_key_name_char(line[start - 1])) --start;
  if (start == line.size() && !(name_may_be_halved && start == 0)) return false;
  if (names_secret_element(line.substr(start)) || (name_may_be_halved && start == 0)) return true;
  // The key as the field redaction reads it: a quoted one with its blanks ("\"pass phrase\":"),
  // a label of two words ("Pass Phrase:").
  const std::string_view read = key_name_read(line, start, line.size(), quoted, colon);
  return read.size() > line.size() - start && match_secret_name(read, false).secret;
}

bool ends_with_folded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && iequals(text.substr(text.size() - lower.size()), lower);
}

// The length of the gap between two words at `at` as the forms' patterns read one (white space,
// Unicode's too, or JSON's escape of a line feed, a tab or a carriage return: "\n", "\t", "\r"),
// or 0.
std::size_t gap_length(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = byte(at);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == '\\') return byte(at + 1) == 'n' || byte(at + 1) == 't' || byte(at + 1) == 'r' ? 2 : 0;
  if (c == 0xC2 && byte(at + 1) == 0xA0) return 2;                                       // U+00A0
  if (c == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;               // U+1680
  if (c == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;               // U+3000
  if (c == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) <= 0x8A || byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9 ||
                                            byte(at + 2) == 0xAF)) {
    return byte(at + 2) >= 0x80 ? 3 : 0;                                                 // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;               // U+205F
  return 0;
}

// Where a double-quoted word that opens at `open` closes on its line (just after its quote, a
// backslash escaping the byte after it), or npos.
std::size_t quoted_word_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size() && text[i] != '\n' && text[i] != '\r'; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// The secret forms of the outward redaction whose match runs over line breaks, read word by word
// as their patterns read them: a login file's entry ("machine <host>" or "default", then "login",
// "account" or "port" and their words in any order, then "password" and the password), a bearer
// header ("Authorization:", "Bearer", the credential) and a provider's answer quoting the key it
// refused ("API key provided:", the key). What a text leaves open at its end: the secret still to
// come on the lines below it. An entry may begin at any "machine" or "default" until one ends
// (its password read), also inside another that has not ended ("machine machine h password S"):
// the entry's states are a set, one for each beginning still alive.
struct OpenForms {
  enum Entry : unsigned {
    host = 1,                 // after "machine": the host
    keyword = 2,              // after the host or a word: "login", "account", "port" or "password"
    word = 4,                 // after "login", "account" or "port": its word
    password = 8,             // after "password": the password
    after_default = 16,       // after "default": "login", "account" or "port"
    after_line_default = 32,  // after "default" at a line's start: "password" too
  };
  enum class Header : unsigned char { none, scheme, credential };
  unsigned entry = 0;
  Header header = Header::none;
  bool bearer = false;  // the scheme word is "Bearer" (the header's pattern reads any word after
                        // it; after another, the field redaction reads one that looks like a
                        // credential)
  bool glued = false;   // the header's name and its scheme word were written as one word
  bool key = false;    // after "API key provided:": the key

  bool open() const { return entry != 0 || header != Header::none || key; }
};

bool is_entry_keyword(std::string_view word) {
  for (const std::string_view keyword : {"default", "machine", "login", "account", "password", "port"}) {
    if (iequals(word, keyword)) return true;
  }
  return false;
}

// Whether a word may be an authorization's scheme ("Bearer", "Basic", "AWS4-HMAC-SHA256"): a
// letter, then letters, digits and "-".
bool is_scheme_word(std::string_view word) {
  if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0]))) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

bool is_pair_keyword(std::string_view word) {
  return iequals(word, "login") || iequals(word, "account") || iequals(word, "port");
}

// Whether "provided:" at `at` follows "api key " (also "apikey", "api_key", "api-key"), "api" at
// a word's start.
bool follows_api_key(std::string_view text, std::size_t at) {
  if (at < 7 || text[at - 1] != ' ' || !iequals(text.substr(at - 4, 3), "key")) return false;
  std::size_t api = at - 4;
  if (api > 0 && (text[api - 1] == ' ' || text[api - 1] == '_' || text[api - 1] == '-')) --api;
  if (api < 3 || !iequals(text.substr(api - 3, 3), "api")) return false;
  api -= 3;
  return api == 0 || !(std::isalnum(static_cast<unsigned char>(text[api - 1])) || text[api - 1] == '_');
}

// Whether a word ends with `name` as a form's opening word: "machine" at a word's start (no
// letter, digit or "_" before it), "default" with no letter, digit, "_", "." or "-" before it.
bool opens_with(std::string_view word, std::string_view name, std::string_view not_before) {
  if (!ends_with_folded(word, name)) return false;
  if (word.size() == name.size()) return true;
  const char before = word[word.size() - name.size() - 1];
  return !std::isalnum(static_cast<unsigned char>(before)) && not_before.find(before) == npos;
}

OpenForms open_forms_after(std::string_view text) {
  using Header = OpenForms::Header;
  OpenForms forms;
  bool line_start = true;
  bool indented = false;       // blanks stand before the word on its line
  bool header_broken = false;  // a line break stands after the header's name
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t gap = gap_length(text, at); gap > 0) {
      const char c = text[at];
      if (c == '\n' || c == '\r' || (c == '\\' && text[at + 1] != 't')) {
        line_start = true;
        indented = false;
        header_broken = true;
      } else if (c == ' ' || c == '\t') {
        indented = line_start;
      } else {
        line_start = false;
      }
      at += gap;
      continue;
    }
    std::size_t end = npos;
    if (text[at] == '"' && (forms.entry & (OpenForms::word | OpenForms::password)) != 0) {
      // A word or a password in double quotes, blanks inside it; a password's quote the line
      // leaves open runs to the line's end.
      end = quoted_word_end(text, at);
      if (end == npos && (forms.entry & OpenForms::password) != 0) end = std::min(text.find_first_of("\r\n", at), text.size());
    }
    if (end == npos || end == at) {
      end = at;
      while (end < text.size() && gap_length(text, end) == 0) ++end;
    }
    const std::string_view word = text.substr(at, end - at);
    const bool first_on_line = line_start;
    line_start = false;
    at = end;

    // The bearer header: its name ("Proxy-Authorization:" too), its scheme word, the credential.
    bool taken = false;
    // The word is a bearer's credential, masked before an entry is read (unless it reads as a
    // field, which the field redaction reads after them).
    bool masked = false;
    if (forms.header == Header::credential) {
      forms.header = Header::none;
      // On a line below the scheme word, a word of prose is no credential (as the pattern reads it).
      masked = forms.bearer && word.find_first_of(":=") == npos && (!first_on_line || reads_as_next_line_credential(word));
    } else if (forms.header == Header::scheme) {
      // "Bearer" may stand on a later line (the header's pattern reads any white space before it);
      // another scheme word is the header's value on its line, or on a line indented below it
      // (folded).
      forms.bearer = iequals(word, "bearer");
      const bool scheme = forms.bearer || (is_scheme_word(word) && (!header_broken || (first_on_line && indented)));
      forms.header = scheme ? Header::credential : Header::none;
      taken = scheme;
    }
    forms.glued = false;
    if (!taken) {
      // The header's name ends the word, or its scheme word is written right after its colon.
      for (std::size_t name = 0; name + 14 <= word.size(); ++name) {
        if (!iequals(word.substr(name, 14), "authorization:")) continue;
        const std::string_view scheme = word.substr(name + 14);
        if (scheme.empty()) {
          forms.header = Header::scheme;
          header_broken = false;
        } else if (is_scheme_word(scheme)) {
          forms.header = Header::credential;
          forms.bearer = iequals(scheme, "bearer");
          forms.glued = true;
        }
        break;
      }
    }

    // The refused key.
    if (forms.key) {
      forms.key = false;
    } else if (iequals(word, "provided:") && follows_api_key(text, static_cast<std::size_t>(word.data() - text.data()))) {
      forms.key = true;
    }

    // The login file's entry, each beginning still alive taking the word.
    unsigned next = 0;
    bool ended = false;
    const bool pair = is_pair_keyword(word);
    const bool password_word = iequals(word, "password");
    if ((forms.entry & OpenForms::host) != 0) next |= OpenForms::keyword;
    if ((forms.entry & (OpenForms::keyword | OpenForms::after_default | OpenForms::after_line_default)) != 0 && pair) {
      next |= OpenForms::word;
    }
    if ((forms.entry & (OpenForms::keyword | OpenForms::after_line_default)) != 0 && password_word) {
      next |= OpenForms::password;
    }
    if ((forms.entry & OpenForms::word) != 0 && !is_entry_keyword(word)) next |= OpenForms::keyword;
    if ((forms.entry & OpenForms::password) != 0) ended = true;
    if (ended) {
      // The entry ends with its password: the pattern reads on after it.
      next = 0;
    } else if (masked) {
      // A bearer's credential is masked before the entries are read: it opens none.
    } else if (opens_with(word, "machine", "_")) {
      next |= OpenForms::host;
    } else if (opens_with(word, "default", "_.-")) {
      next |= word.size() == 7 && first_on_line ? OpenForms::after_line_default : OpenForms::after_default;
    }
    forms.entry = next;
  }
  return forms;
}

// `open_forms_after`, a word with a character drawn as nothing inside it ("Author&shy;ization:",
// raw, as a reference or as an escape) read as the word it shows, as the field redaction reads a
// header's name.
OpenForms open_forms_as_shown(std::string_view text) {
  OpenForms forms = open_forms_after(text);
  if (forms.open() || !holds_invisible_character_of_name(text)) return forms;
  return open_forms_after(without_invisible_characters_of_names(text));
}

}  // namespace

bool leaves_form_open(std::string_view text) { return open_forms_as_shown(text).open(); }

namespace {

// Whether the reader holds `line` for a kind of its own that a secret form's lines do not take
// in: a flow collection or a quoted scalar under a secret key, a header's pair.
bool opens_own_hold(std::string_view line) {
  return open_secret_flow(line) > 0 || open_secret_quote(line) != 0 || leaves_header_pair_to_next_line(line);
}

}  // namespace

std::string open_form_context(std::string_view text) {
  using Header = OpenForms::Header;
  const OpenForms forms = open_forms_as_shown(text);
  // The entry's beginnings alive: one besides "keyword" at most (the word it ends with names it),
  // and "keyword" beside it only where a "machine" before that word took it for its host. An
  // authorization's scheme word may be that word too ("Authorization: machine"): the header's
  // name then stands right before it.
  const unsigned other = forms.entry & ~static_cast<unsigned>(OpenForms::keyword);
  const bool keyword = (forms.entry & OpenForms::keyword) != 0;
  const std::string hosted = keyword ? "machine machine " : "machine h ";
  const std::string scheme_of =
      forms.header == Header::credential ? (forms.glued ? "Authorization:" : "Authorization: ") : std::string();
  switch (other) {
    case OpenForms::host:
      if (!scheme_of.empty()) return scheme_of + "machine";
      return keyword ? "machine machine" : "machine";
    case OpenForms::word: return (scheme_of.empty() ? hosted : "machine " + scheme_of) + "login";
    case OpenForms::password: return (scheme_of.empty() ? hosted : "machine " + scheme_of) + "password";
    case OpenForms::after_default:
      if (!scheme_of.empty()) return scheme_of + "default";
      return keyword ? "machine default" : "x default";
    case OpenForms::after_line_default: return keyword ? "machine\\ndefault" : "default";
    default: break;
  }
  std::string header;
  if (forms.header == Header::scheme) header = "Authorization:";
  if (forms.header == Header::credential) header = scheme_of + (forms.bearer ? "Bearer" : "Basic");
  if (keyword) return header.empty() ? "machine h" : "machine " + header;
  if (!header.empty()) return header;
  return forms.key ? "API key provided:" : std::string();
}

LineAssembler::LineAssembler(Redact redact, std::size_t bound)
    : redact_(std::move(redact)), bound_(std::max(bound, kSmallestBound)), window_(2 * bound_) {}

void LineAssembler::feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const std::size_t feed_at = bytes.find('\n');
    std::string_view part = bytes.substr(0, feed_at);
    if (!masking_) {
      // Carried up to the window; past it a cut ends the window, at a character boundary, what
      // follows the cut carried on.
      while (!masking_ && carried_.size() + part.size() > window_) {
        const std::size_t room = window_ - carried_.size();
        carried_.append(part.substr(0, room));
        part.remove_prefix(room);
        cut_window(emit);
      }
      if (!masking_) carried_.append(part);
    }
    if (feed_at == npos) return;
    end_line(emit);
    bytes.remove_prefix(feed_at + 1);
  }
}

void LineAssembler::finish(const Emit& emit, bool cut) {
  if (block_masking_ && !masking_ && !carried_.empty() && mask_block_line(carried_, emit)) {
    carried_.clear();
    halved_ = false;
  }
  if (cut && !carried_.empty() && !masking_) {
    // A line the cut ends right after a held key's line, or within a secret form left open, is
    // read behind the key's line (or the form's context), as the whole text reads it.
    const bool after_key = !halved_ && (held_value_ || value_form_);
    const std::string key_line = after_key ? value_key_line() : std::string();
    release_open_block(emit);
    const std::string carried = std::exchange(carried_, std::string());
    if (std::exchange(halved_, false)) {
      emit_after_cut(carried, true, emit);
    } else if (!hold_opened_block(carried, emit)) {
      const std::string redacted = after_key ? redacted_behind(key_line, carried) : redact_(carried);
      emit_redacted(ends_with_label(redacted) ? redacted : masked_at_cuts(redacted, false, true), emit);
    }
  } else if (!carried_.empty() || masking_) {
    end_line(emit);
  } else {
    halved_ = false;
  }
  context_.clear();
  cut_value_key_.clear();
  release_open_block(emit);
  block_masking_ = false;
  masked_flow_ = 0;
  masked_quote_ = 0;
  masked_quote_lines_ = 0;
  masked_element_.clear();
  line_element_.clear();
  line_quote_ = 0;
}

void LineAssembler::lapse_open_form(const Emit& emit) {
  if (holding_open_form()) release_open_form(emit);
}

std::string LineAssembler::open_form() const {
  if (held_value_ && held_form_) return open_form_context(held_);
  return value_form_ ? value_key_ : std::string();
}

void LineAssembler::release_open_form(const Emit& emit) {
  std::string context = value_key_line();
  release_open_block(emit);
  value_key_ = std::move(context);
  value_form_ = true;
  awaiting_value_ = true;
}

void LineAssembler::lapse_held_quote(const Emit& emit) {
  if (held_quote_ == 0 && masked_quote_ == 0) return;
  if (held_quote_ != 0) release_open_block(emit);
  masked_quote_ = 0;
  masked_quote_lines_ = 0;
  block_masking_ = masked_flow_ > 0 || !masked_element_.empty();
}

bool LineAssembler::pass_blank_before_value(std::string_view blank, const Emit& emit) {
  if (!(held_value_ || awaiting_value_) || !is_blank_line(blank)) return false;
  std::string key_line = value_key_line();
  const bool form = held_value_ ? held_form_ : value_form_;
  release_open_block(emit);
  emit_redacted(blank, emit);
  value_key_ = std::move(key_line);
  value_form_ = form;
  awaiting_value_ = true;
  return true;
}

void LineAssembler::cut_window(const Emit& emit) {
  if (!halved_ && pass_blank_before_value(carried_, emit)) {
    carried_.clear();
    return;
  }
  // A line past the window after a key's line: the key's line goes on alone, and the window is
  // redacted behind it (as the whole text reads the value's line), its share handed on; the
  // parts after the cut are redacted behind the key's line too.
  const bool after_key = held_value_ || !value_key_.empty();
  const std::string key_line = after_key ? value_key_line() : std::string();
  if (after_key) release_open_block(emit);
  if (!held_.empty() || block_masking_) {
    // A line past the window within a private key: masked whole (the block's lines after it too).
    release_open_block(emit);
    block_masking_ = true;
    if (mask_block_line(carried_, emit)) {
      masking_ = true;
      carried_.clear();
      halved_ = false;
      return;
    }
  }
  const std::size_t cut = character_boundary(carried_, window_);
  std::string rest = carried_.substr(cut);
  carried_.resize(cut);
  note_element(halved_ ? std::string_view(context_) : std::string_view(), carried_, !halved_ && after_key);
  if (halved_) {
    const std::string part = std::exchange(carried_, std::string());
    if (emit_after_cut(part, true, emit)) {
      carried_ = std::move(rest);
    } else {
      // The rest of the line stands within a value or a private key's block: masked.
      masking_ = true;
      halved_ = false;
    }
    return;
  }
  std::string window = std::exchange(carried_, std::string());
  bool head = after_key;  // the window's first word is masked
  if (const std::size_t at = after_key ? quoted_value_start(window) : npos; at != npos) {
    // A quoted value after a key's line: masked whole, the rest of the line with it when the
    // scalar goes on past the cut.
    const std::size_t end = quoted_scalar_end(window, at);
    std::string value(window.substr(0, at));
    value += kCutMask;
    emit_redacted(value, emit);
    if (end == npos) {
      masking_ = true;
      halved_ = false;
      return;
    }
    window.erase(0, end);
    head = false;
  }
  if (hold_opened_block(window, emit)) {
    // The rest of the line stands within the block: masked.
    masking_ = true;
    carried_.clear();
    halved_ = false;
    return;
  }
  std::string redacted;
  if (head) {
    redacted = redacted_behind(key_line, window);
    head = false;
    go_on_with_value(key_line, window);
    // The parts after the cut are read behind the key's line and the line's indentation.
    cut_value_key_ = key_line + "\n" + window.substr(0, window.find_first_not_of(" \t"));
  } else {
    redacted = redact_(window);
  }
  if (ends_with_label(redacted)) {
    // The value the redaction masked goes on past the cut: the rest of the line is masked.
    emit_redacted(redacted, emit);
    emit(kCutMask);
    masking_ = true;
    carried_.clear();
    halved_ = false;
    return;
  }
  emit_redacted(masked_at_cuts(redacted, head, true), emit);
  keep_context(window);
  carried_ = std::move(rest);
  halved_ = true;
}

std::string LineAssembler::value_key_line() const {
  if (!held_value_) return value_key_;
  // A secret form's held lines stand for its context: the line after them reads as after it.
  return held_form_ ? open_form_context(held_) : held_.substr(0, held_.find('\n'));
}

std::string LineAssembler::redacted_behind(std::string_view key_line, std::string_view line) {
  std::string text(key_line);
  text += '\n';
  text.append(line);
  const std::string redacted = redact_(text);
  const std::size_t feed = redacted.find('\n');
  // The redaction took the line break along (a label over the key and the value): nothing of
  // the line is shown.
  if (feed == npos) return std::string(kCutMask);
  return redacted.substr(feed + 1);
}

void LineAssembler::go_on_with_value(std::string_view key_line, std::string_view line) {
  if (!continues_value(key_line, line)) {
    end_value();
    return;
  }
  // The lines after it that go on with the value are redacted after the key's line and (the
  // start of) this one.
  value_key_ = std::string(key_line);
  value_previous_ = std::string(line.substr(0, word_start_before(line, std::min(line.size(), bound_))));
  value_blank_ = false;
  awaiting_value_ = false;
  value_form_ = false;
}

bool LineAssembler::emit_after_cut(std::string_view part, bool at_cut, const Emit& emit) {
  const std::string context = cut_value_key_ + std::exchange(context_, std::string());
  std::string whole = context;
  whole.append(part);
  const auto [begin, body] = open_key_marker(whole);
  if (begin != npos && body > context.size()) {
    // The part opens a private key (or ends a BEGIN marker the cut halved): the part is masked,
    // and the block is held from the marker on, as one a whole line opens.
    emit(kCutMask);
    std::string marker = whole.substr(begin, body - begin);
    if (body < whole.size()) (marker += ' ') += kCutMask;
    if (marker.size() > bound_) {
      block_masking_ = true;
    } else {
      held_ = std::move(marker);
    }
    return !at_cut;
  }
  if (hold_opened_block(masked_at_cuts(part, true, false), emit)) return !at_cut;
  // The redaction sees the part behind what stood before the cut; what it made of the context
  // alone is the start of what it makes of both, or the part's share cannot be told: masked.
  const std::string before = redact_(context);
  const std::string both = redact_(whole);
  if (!std::string_view(both).starts_with(before)) {
    emit(kCutMask);
    return false;
  }
  const std::string_view own = std::string_view(both).substr(before.size());
  if (at_cut && ends_with_label(both)) {
    // The value the redaction masked goes on past the cut.
    emit_redacted(masked_at_cuts(own, true, false), emit);
    emit(kCutMask);
    return false;
  }
  emit_redacted(masked_at_cuts(own, true, at_cut), emit);
  if (at_cut) keep_context(std::string_view(whole).substr(cut_value_key_.size()));
  return true;
}

void LineAssembler::keep_context(std::string_view text) {
  std::size_t from = text.size() > bound_ ? text.size() - bound_ : 0;
  if (from > 0) {
    // From a word's start where the look-behind holds a blank.
    while (from < text.size() && !is_blank(text[from - 1])) ++from;
    if (from == text.size()) from = text.size() - bound_;
  }
  context_ = text.substr(from);
}

void LineAssembler::note_element(std::string_view context, std::string_view part, bool value_first) {
  const std::string text = std::string(context) + std::string(part);
  if (!line_element_.empty() && closes_element(text, line_element_)) line_element_.clear();
  if (std::string element = open_secret_element(text); !element.empty()) line_element_ = std::move(element);
  // A quoted scalar under a secret key that a part leaves open: the context was read before.
  if (line_quote_ != 0) {
    if (closes_quote(part, line_quote_)) line_quote_ = 0;
    return;
  }
  line_quote_ = open_secret_quote(text);
  if (line_quote_ == 0 && value_first) {
    // The line is a key's value (its key on the line before): one that opens with a quote.
    if (const std::size_t at = quoted_value_start(part); at != npos && quoted_scalar_end(part, at) == npos) {
      line_quote_ = part[at];
    }
  }
}

void LineAssembler::end_line(const Emit& emit) {
  end_line_parts(emit);
  cut_value_key_.clear();
  if (!line_element_.empty()) {
    // A line handed on in parts left a secret element open: its lines up to its closing tag's
    // are masked.
    masked_element_ = std::exchange(line_element_, std::string());
    block_masking_ = true;
  }
  if (line_quote_ != 0) {
    // A line handed on in parts left a quoted scalar open under a secret key: its lines up to
    // the one that closes it are masked (the rest of the line may have been masked unread: a
    // quote in it is not seen).
    masked_quote_ = std::exchange(line_quote_, 0);
    masked_quote_lines_ = 1;
    block_masking_ = true;
  }
}

void LineAssembler::end_line_parts(const Emit& emit) {
  if (masking_) {
    masking_ = false;
    carried_.clear();
    return;
  }
  if (!carried_.empty() && carried_.back() == '\r') carried_.pop_back();
  const std::string line = std::move(carried_);
  carried_.clear();
  const bool halved = std::exchange(halved_, false);
  if (!halved && line.size() <= bound_) {
    emit_whole_line(line, emit);
    return;
  }
  if (halved && line.empty()) {  // the cut fell right before a carriage return
    context_.clear();
    return;
  }
  note_element(halved ? std::string_view(context_) : std::string_view(), line,
               !halved && (held_value_ || !value_key_.empty()));
  if (!halved && pass_blank_before_value(line, emit)) return;
  if ((held_value_ || !value_key_.empty()) && !halved) {
    // A line longer than the bound after a key's line: the key's line goes on alone, and this
    // line is redacted behind it (as the whole text reads the value's line), or the whole of a
    // quoted value masked.
    const std::string key_line = value_key_line();
    release_open_block(emit);
    if (std::size_t at = quoted_value_start(line); at != npos) {
      std::size_t end = quoted_scalar_end(line, at);
      // A quoted member name first (`"value": "…"`, a record's value beside its name on the line
      // before): the value is what follows its colon, quoted or not.
      if (const std::size_t colon = end == npos ? npos : line.find_first_not_of(" \t", end);
          colon != npos && line[colon] == ':') {
        const std::size_t value = line.find_first_not_of(" \t", colon + 1);
        const bool quoted = value != npos && (line[value] == '"' || line[value] == '\'');
        at = value == npos ? line.size() : value;
        end = quoted ? quoted_scalar_end(line, value) : npos;
      }
      std::string out(line.substr(0, at));
      out += kCutMask;
      if (end != npos) out += redact_(line.substr(end));
      emit_redacted(out, emit);
      end_value();
      return;
    }
    emit_redacted(redacted_behind(key_line, line), emit);
    go_on_with_value(key_line, line);
    return;
  }
  if (!held_.empty()) {
    // A line longer than the bound within a private key.
    release_open_block(emit);
    block_masking_ = true;
  }
  if (block_masking_ && mask_block_line(line, emit)) return;
  if (halved) {
    std::string tail = context_;
    tail += line;
    emit_after_cut(line, false, emit);
    await_value_below(tail);
    return;
  }
  if (hold_opened_block(line, emit)) return;
  emit_redacted(redact_(line), emit);
  await_value_below(line);
}

void LineAssembler::await_value_below(std::string_view line) {
  // What stands before the key on its line is read from its last bound's worth (from a word's
  // start), as a key's line within the bound is read whole.
  std::size_t from = line.size() > bound_ ? line.size() - bound_ : 0;
  if (from > 0) {
    while (from < line.size() && !is_blank(line[from - 1])) ++from;
    if (from == line.size()) return;
  }
  const std::string_view tail = line.substr(from);
  if (!leaves_value_to_next_line(tail)) return;
  end_value();
  value_key_ = std::string(tail);
  value_form_ = false;
  awaiting_value_ = true;
}

bool LineAssembler::hold_opened_block(std::string_view text, const Emit& emit) {
  const auto [begin, body] = open_key_marker(text);
  if (begin == npos) return false;
  if (begin > 0) emit_redacted(redact_(text.substr(0, begin)), emit);
  std::string marker(text.substr(begin, body - begin));
  if (body < text.size()) (marker += ' ') += kCutMask;
  if (marker.size() > bound_) {
    // No room to hold it: handed on in parts, the lines after it masked as those of a block that
    // outgrew the bound.
    emit_redacted(redact_(marker), emit);
    block_masking_ = true;
  } else {
    held_ = std::move(marker);
  }
  return true;
}

bool LineAssembler::mask_block_line(std::string_view line, const Emit& emit) {
  if (masked_flow_ > 0) {
    // Within a flow collection that outgrew the bound: masked up to the line that closes it
    // (however many lines it goes on over: past the bound nothing tells its items from other
    // lines).
    emit(kCutMask);
    masked_flow_ = flow_depth_after(line, masked_flow_);
    if (masked_flow_ == 0) end_masked_kind(line);
    return true;
  }
  if (masked_quote_ != 0) {
    if (masked_quote_lines_ >= kFlowLineBound) {
      // A quote left open over as many lines as a scalar is held over: the lapse. Its lines so
      // far stay masked; this one and those after it are read as new lines (a server that logs
      // a token without its closing quote keeps its log).
      masked_quote_ = 0;
      masked_quote_lines_ = 0;
      if (masked_element_.empty()) {
        block_masking_ = false;
        return false;
      }
    } else {
      // Within a quoted scalar that outgrew the bound: masked up to the line that closes it.
      emit(kCutMask);
      ++masked_quote_lines_;
      if (closes_quote(line, masked_quote_)) {
        masked_quote_ = 0;
        masked_quote_lines_ = 0;
        end_masked_kind(line);
      }
      return true;
    }
  }
  if (!masked_element_.empty()) {
    // Within an element that outgrew the bound: masked up to its closing tag's line.
    emit(kCutMask);
    if (closes_element(line, masked_element_)) {
      masked_element_.clear();
      end_masked_kind(line);
    }
    return true;
  }
  if (closes_private_key_block(line)) {
    emit(kCutMask);
    block_masking_ = false;
    return true;
  }
  if (may_be_key_body(line)) {
    emit(kCutMask);
    return true;
  }
  block_masking_ = false;
  return false;
}

void LineAssembler::end_masked_kind(std::string_view line) {
  // The other kinds still open go on being masked; an element whose closing tag the same line
  // holds ends too.
  if (!masked_element_.empty() && closes_element(line, masked_element_)) masked_element_.clear();
  block_masking_ = masked_flow_ > 0 || masked_quote_ != 0 || !masked_element_.empty();
}

void LineAssembler::emit_whole_line(std::string_view line, const Emit& emit) {
  if (!value_key_.empty()) {
    if (awaiting_value_) {
      // Blank lines after the key's: the value's first line is the next one with text, whatever
      // its indentation (a password's answer echoed below a blank line), unless it holds a key
      // or a block of its own.
      if (is_blank_line(line)) {
        emit(line);
        return;
      }
      awaiting_value_ = false;
      if (!leaves_value_to_next_line(line) && !opens_private_key_block(line) && !opens_private_lines(line) &&
          open_secret_element(line).empty() && !(value_form_ && opens_own_hold(line))) {
        if (value_form_) {
          // After a secret form's lines handed on before its secret came (its hold outgrew the
          // bound, or the stream went quiet): the line is redacted behind the form's context, and
          // so is the next while the form stays open.
          const std::string context = value_key_;
          emit_value_line(line, emit);
          std::string next = open_form_context(context + "\n" + std::string(line));
          end_value();
          if (!next.empty()) {
            value_key_ = std::move(next);
            value_form_ = true;
            awaiting_value_ = true;
          }
          return;
        }
        const bool goes_on = continues_value(value_key_, line);
        emit_value_line(line, emit);
        if (!goes_on) {
          mask_open_quoted_value(line);
          end_value();
        }
        return;
      }
    } else if (continues_value(value_key_, line)) {
      emit_value_line(line, emit);
      return;
    }
    end_value();
  }
  if (held_value_) {
    // A comment's line between the key's line and its value ("X-Api-Key:" then "# note"), as
    // many as the whole text's redaction reads past: held as a blank line is (after a secret
    // form's lines only when they are a key's line: "Authorization:").
    const bool comment = is_comment_line(line) && held_comment_lines() < kMostCommentLinesBetween &&
                         (!held_form_ || leaves_value_to_next_line(std::string_view(held_).substr(0, held_.find('\n'))));
    if (is_blank_line(line) || comment) {
      if (held_.size() + 1 + line.size() <= bound_) {
        // A blank line between the key's line and its value: held with them, so that the value
        // is redacted behind the key's line and the blank lines as in the whole text.
        held_ += '\n';
        held_.append(line);
        return;
      }
      // More blank lines than the bound holds: they go on with the key's line, and the value's
      // first line, when it comes, is redacted after the key's line alone (a secret form's after
      // its context).
      std::string key_line = value_key_line();
      const bool form = held_form_;
      release_open_block(emit);
      emit(line);
      value_key_ = std::move(key_line);
      value_form_ = form;
      awaiting_value_ = true;
      return;
    }
    // A line that opens a kind of its own (a private key, a secret element; after a form's lines,
    // a flow collection, a quoted scalar or a header's pair too) ends what is held: it is held in
    // its turn below.
    const bool other_block = opens_private_key_block(line) || opens_private_lines(line) ||
                             !open_secret_element(line).empty() || (held_form_ && opens_own_hold(line));
    if (!other_block) {
      std::string run = held_;
      run += '\n';
      run.append(line);
      if (leaves_form_open(run)) {
        // A secret form whose secret is still to come ("machine h", then "  login alice"): the
        // line is held on with the lines before it, up to the bound; past it they are handed on,
        // redacted as one, and the lines after them are redacted behind the form's context.
        const bool fits = run.size() <= bound_ && held_lines_ < kOpenFormLineBound;
        held_ = std::move(run);
        held_form_ = true;
        ++held_lines_;
        if (!fits) release_open_form(emit);
        return;
      }
    }
    if (other_block || leaves_value_to_next_line(line)) {
      // Not a value: the key's line goes on alone, this one is held in its turn below.
      release_open_block(emit);
    } else {
      emit_held_value(line, emit);
      return;
    }
  }
  if (block_masking_ && mask_block_line(line, emit)) return;
  if (!held_.empty() && (held_flow_ > 0 || held_quote_ != 0) && held_lines_ >= kFlowLineBound) {
    // A flow collection or a quoted scalar that has not closed over as many lines as one is
    // held over: what was held is masked. A flow's every line from here on is masked, up to the
    // one that closes it; a quote's hold has lapsed: this line is read as a new one.
    release_open_block(emit);
    if (mask_block_line(line, emit)) return;
  }
  if (!held_.empty()) {
    if (held_.size() + 1 + line.size() > bound_) {
      // The block outgrows the bound: what was held is masked, and so is every line of the block
      // from here on (its body's lines, its END line; an element's lines up to its closing tag).
      std::string element = held_element_;
      release_open_block(emit);
      block_masking_ = true;
      masked_element_ = std::move(element);
      if (mask_block_line(line, emit)) return;
    } else {
      held_ += '\n';
      held_.append(line);
      if (held_flow_ > 0 || held_quote_ != 0) {
        // A flow collection or a quoted scalar under a secret key or an anchor: held up to the
        // line that closes it, then redacted as one.
        ++held_lines_;
        if (held_flow_ > 0) {
          held_flow_ = flow_depth_after(line, held_flow_);
          if (held_flow_ > 0) return;
        } else {
          if (!closes_quote(line, held_quote_)) return;
          held_quote_ = 0;
        }
        emit_by_lines(redact_(std::exchange(held_, std::string())), emit);
        return;
      }
      const bool element = !held_element_.empty();
      if (element ? !closes_element(line, held_element_) : !closes_private_key_block(line)) return;
      held_element_.clear();
      const std::string block = std::exchange(held_, std::string());
      const std::string redacted = redact_(block);
      if (!element && last_key_marker(redacted, "BEGIN") != npos) {
        // Not masked whole by the redaction: handed on as an open block.
        held_ = block;
        release_open_block(emit);
        return;
      }
      emit_by_lines(redacted, emit);
      return;
    }
  }
  if (opens_private_key_block(line)) {
    held_ = line;
    return;
  }
  if (opens_private_lines(line)) {
    // A PuTTY key file's private body follows: its lines are masked while they may be of it
    // (base64 characters only), up to the next line that is not ("Private-MAC: …").
    emit(line);
    block_masking_ = true;
    return;
  }
  if (std::string element = open_secret_element(line); !element.empty()) {
    held_ = line;
    held_element_ = std::move(element);
    return;
  }
  if (const int depth = open_secret_flow(line); depth > 0) {
    held_ = line;
    held_flow_ = depth;
    held_lines_ = 1;
    return;
  }
  if (const char quote = open_secret_quote(line); quote != 0) {
    held_ = line;
    held_quote_ = quote;
    held_lines_ = 1;
    return;
  }
  const bool form = leaves_form_open(line);
  if (form || leaves_value_to_next_line(line) || leaves_header_pair_to_next_line(line)) {
    held_ = line;
    held_value_ = true;
    held_form_ = form;
    held_lines_ = 1;
    return;
  }
  emit(line);
}

std::size_t LineAssembler::held_comment_lines() const { return count_comment_lines(held_); }

void LineAssembler::emit_held_value(std::string_view line, const Emit& emit) {
  // The key's line (with the blank lines held after it) and the next one redacted as one text
  // (each at most the bound), handed on by their lines.
  held_value_ = false;
  held_form_ = false;
  held_lines_ = 0;
  std::string pair = std::exchange(held_, std::string());
  // The lines after it indented deeper than the key's (a YAML block's, a header's folded ones)
  // are the value's too: each is redacted after the key's line and the value's line before it
  // in its turn.
  const std::string_view key_line = std::string_view(pair).substr(0, pair.find('\n'));
  if (continues_value(key_line, line)) {
    value_key_ = key_line;
    value_previous_ = line;
  } else {
    mask_open_quoted_value(line);
  }
  const bool name_alone = holds_header_name_alone(key_line);
  pair += '\n';
  pair.append(line);
  if (name_alone) {
    // A pair's first item alone on its line: read behind the "[" its array opened with.
    std::string redacted = redact_("[" + pair);
    if (redacted.starts_with('[')) {
      emit_by_lines(std::string_view(redacted).substr(1), emit);
      return;
    }
  }
  emit_by_lines(redact_(pair), emit);
}

void LineAssembler::mask_open_quoted_value(std::string_view line) {
  // The value's lines after this one are read as any (no deeper than the key's), but a quoted
  // scalar goes on up to its closing quote whatever their indentation: they are masked up to it.
  if (const std::size_t at = quoted_value_start(line); at != npos && quoted_scalar_end(line, at) == npos) {
    masked_quote_ = line[at];
    masked_quote_lines_ = 1;
    block_masking_ = true;
  }
}

void LineAssembler::emit_value_line(std::string_view line, const Emit& emit) {
  // Behind the key's line and the value's line before this one (with a blank line between them
  // where the value had any: how many does not change what the redaction makes of the line), as
  // the whole text's redaction reads the line: a header's folded value ends after its first line.
  std::string text = value_key_;
  std::size_t breaks = 1;
  if (value_previous_) {
    (text += '\n') += *value_previous_;
    ++breaks;
    if (value_blank_) {
      text += '\n';
      ++breaks;
    }
  }
  text += '\n';
  text.append(line);
  if (!is_blank_line(line)) {
    value_previous_ = std::string(line);
    value_blank_ = false;
  } else if (value_previous_) {
    value_blank_ = true;
  }
  const std::string redacted = redact_(text);
  std::size_t feed = npos;
  for (std::size_t at = 0; breaks > 0; --breaks, ++at) {
    feed = redacted.find('\n', at);
    if (feed == npos) break;
    at = feed;
  }
  if (feed == npos) {
    emit(kCutMask);  // the redaction took a line break along: nothing of the line is shown
    return;
  }
  for (std::string_view rest = std::string_view(redacted).substr(feed + 1);;) {
    const std::size_t next = rest.find('\n');
    emit_redacted(rest.substr(0, next), emit);
    if (next == npos) break;
    rest.remove_prefix(next + 1);
  }
}

void LineAssembler::end_value() {
  value_form_ = false;
  value_key_.clear();
  value_previous_.reset();
  value_blank_ = false;
  awaiting_value_ = false;
}


void LineAssembler::release_open_block(const Emit& emit) {
  held_element_.clear();
  if (const char quote = std::exchange(held_quote_, 0); quote != 0) {
    // A quoted scalar handed on before it closed: the same, up to the line that closes it (or
    // as many lines, with those held, as one is held over).
    masked_quote_ = quote;
    masked_quote_lines_ = std::exchange(held_lines_, 0);
    block_masking_ = true;
  }
  if (const int flow = std::exchange(held_flow_, 0); flow > 0) {
    // A flow collection handed on before it closed: its lines after the first are masked, and
    // so is every line up to the one that closes it.
    masked_flow_ = flow;
    block_masking_ = true;
  }
  const bool key_line = std::exchange(held_value_, false);
  const bool form = std::exchange(held_form_, false);
  end_value();
  if (held_.empty()) return;
  const std::string block = std::exchange(held_, std::string());
  if (form) {
    // A secret form's lines, its secret still to come: redacted as one (a line of them may end
    // one entry and open the next).
    held_lines_ = 0;
    emit_by_lines(redact_(block), emit);
    return;
  }
  if (key_line) {
    held_lines_ = 0;
    // A key's line and comment lines after it: redacted as one, as the whole text reads them (a
    // comment's line that ends the text is read as the value's).
    if (count_comment_lines(block) > 0) {
      emit_by_lines(redact_(block), emit);
      return;
    }
    // A key's line and the blank lines after it: nothing of a value among them.
    for (std::string_view rest = block;;) {
      const std::size_t feed = rest.find('\n');
      emit(rest.substr(0, feed));
      if (feed == npos) return;
      rest.remove_prefix(feed + 1);
    }
  }
  const std::size_t first = block.find('\n');
  emit(std::string_view(block).substr(0, first));
  // Every line after the BEGIN line.
  for (std::size_t at = first; at != npos; at = block.find('\n', at + 1)) emit(kCutMask);
}

void LineAssembler::emit_by_lines(std::string_view redacted, const Emit& emit) {
  for (std::string_view rest = redacted;;) {
    const std::size_t feed = rest.find('\n');
    emit_redacted(rest.substr(0, feed), emit);
    if (feed == npos) return;
    rest.remove_prefix(feed + 1);
  }
}

void LineAssembler::emit_redacted(std::string_view text, const Emit& emit) {
  while (text.size() > bound_) {
    std::size_t cut = character_boundary(text, bound_);
    const std::size_t blank = word_start_before(text, cut);
    if (blank > bound_ / 2) cut = blank;
    emit(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  emit(text);
}

std::string redacted_head(std::string_view text, std::size_t bound, const LineAssembler::Redact& redact) {
  if (text.size() <= bound) return redact(text);
  // No line of the head is longer than the assembler's bound: each is handed on whole.
  LineAssembler lines(redact, bound);
  std::string out;
  bool first = true;
  const auto add = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += redact(line);
  };
  lines.feed(text.substr(0, character_boundary(text, bound)), add);
  lines.finish(add, true);
  return out;
}

}  // namespace vellumo::common::text
