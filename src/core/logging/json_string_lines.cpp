#include "src/core/logging/json_string_lines.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/text/escaped.h"
#include "common/text/hex.h"
#include "common/text/line_assembler.h"
#include "common/text/utf8.h"

namespace vellumo::core::logging {
namespace {

// The line and paragraph separators, as UTF-8.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

// The value of hex digits `text[from, from + count)`, or -1 where one is not a digit.
long hex_value(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return -1;
  long v = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const int digit = common::text::hex_digit_value(text[i]);
    if (digit < 0) return -1;
    v = v * 16 + digit;
  }
  return v;
}

// The text of the string whose opening quote (`"` or `'`) is at `open`, its escapes decoded, and
// just after its closing quote (`end`); none when the line leaves it open (`end` is then the
// line's end). The escapes are read as the programs that print strings write them, JSON's and
// those it has not: "\xHH", "\u{H…}", "\UHHHHHHHH", "\'", "\a", "\v", "\e", octal "\0"…"\377";
// one that none of them writes ("\q", a lone surrogate) stays as written.
std::optional<std::string> read_json_string(std::string_view text, std::size_t open, std::size_t& end) {
  const char quote = text[open];
  std::string value;
  std::size_t at = open + 1;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == quote) {
      end = at + 1;
      return value;
    }
    if (c == '\n' || c == '\r') break;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (at + 1 >= text.size()) {
      ++at;
      break;
    }
    const char e = text[at + 1];
    const auto code_point = [&](long v, std::size_t written) {
      common::text::append_utf8(value, static_cast<char32_t>(v));
      at += written;
    };
    switch (e) {
      case '"': case '\'': case '\\': case '/': value += e; ++at; break;
      case 'b': value += '\b'; ++at; break;
      case 'f': value += '\f'; ++at; break;
      case 'n': value += '\n'; ++at; break;
      case 'r': value += '\r'; ++at; break;
      case 't': value += '\t'; ++at; break;
      case 'a': value += '\a'; ++at; break;
      case 'v': value += '\v'; ++at; break;
      case 'e': value += '\x1b'; ++at; break;
      case 'x': {
        const long v = hex_value(text, at + 2, 2);
        if (v < 0) {
          value += c;  // as written
        } else {
          code_point(v, 3);
        }
        break;
      }
      case 'U': {
        const long v = hex_value(text, at + 2, 8);
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) {
          value += c;
        } else {
          code_point(v, 9);
        }
        break;
      }
      case 'u': {
        if (at + 2 < text.size() && text[at + 2] == '{') {
          const std::size_t close = text.find('}', at + 3);
          const std::size_t digits = close == std::string_view::npos ? 0 : close - at - 3;
          const long v = digits >= 1 && digits <= 6 ? hex_value(text, at + 3, digits) : -1;
          if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) {
            value += c;
          } else {
            code_point(v, digits + 3);
          }
          break;
        }
        const long high = hex_value(text, at + 2, 4);
        if (high < 0 || (high >= 0xDC00 && high < 0xE000)) {
          value += c;
          break;
        }
        if (high >= 0xD800 && high < 0xDC00) {
          const long low = text.substr(at + 6, 2) == "\\u" ? hex_value(text, at + 8, 4) : -1;
          if (low < 0xDC00 || low >= 0xE000) {
            value += c;
            break;
          }
          code_point(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), 11);
          break;
        }
        code_point(high, 5);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::size_t digits = 1;
          long v = e - '0';
          while (digits < 3 && at + 1 + digits < text.size() && text[at + 1 + digits] >= '0' &&
                 text[at + 1 + digits] <= '7' && v * 8 + (text[at + 1 + digits] - '0') <= 0xFF) {
            v = v * 8 + (text[at + 1 + digits] - '0');
            ++digits;
          }
          code_point(v, digits);
        } else {
          value += c;  // an escape no printer writes: as written
        }
    }
  }
  end = std::min(at, text.size());
  return std::nullopt;
}

// The longest line of a JSON string looked at for a value it leaves open, and the most bytes of
// a text's strings looked at so: the look at a line may take time of the square of its length.
constexpr std::size_t kOpenLineLook = 1024;
constexpr std::size_t kOpenLinesLook = 256 * 1024;

// Whether a line of `text` before its last leaves a secret's value open to the lines below it
// (past the looks' bounds, taken to: the string is then read decoded, which takes linear time).
bool leaves_a_line_open(std::string_view text, std::size_t& looked) {
  for (std::size_t feed = text.find_first_of("\r\n"); feed != std::string_view::npos;) {
    if (feed > kOpenLineLook || looked + feed > kOpenLinesLook) return true;
    looked += feed;
    if (common::text::holds_lines_below(text.substr(0, feed))) return true;
    const std::size_t next = feed + (text.substr(feed, 2) == "\r\n" ? 2 : 1);
    text.remove_prefix(next);
    feed = text.find_first_of("\r\n");
  }
  return false;
}

// The length of the line break escaped at the backslash at `at` ("\n", "\r", "\u000a", "\u000d",
// "\u2028", "\u2029", "\x0a", "\x0d", "\u{a}", "\u{2028}"…, any case, octal "\012", "\015"; its
// backslash included),
// 0 where none is.
std::size_t escaped_break_length(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return 0;
  const char next = text[at + 1];
  if (next == 'n' || next == 'r') return 2;
  if (next == '0' && (text.substr(at + 2, 2) == "12" || text.substr(at + 2, 2) == "15")) return 4;
  const auto is_break = [](long v) { return v == 0x0A || v == 0x0D || v == 0x2028 || v == 0x2029; };
  if (next == 'x' && is_break(hex_value(text, at + 2, 2))) return 4;
  if (next != 'u') return 0;
  if (is_break(hex_value(text, at + 2, 4))) return 6;
  if (at + 2 < text.size() && text[at + 2] == '{') {
    const std::size_t close = text.find('}', at + 3);
    if (close != std::string_view::npos && close - at - 3 >= 1 && close - at - 3 <= 6 &&
        is_break(hex_value(text, at + 3, close - at - 3))) {
      return close - at + 1;
    }
  }
  return 0;
}

// Whether `text` may write a line break as a string's escape (`escaped_break_length`), or a line
// or paragraph separator raw.
bool writes_escaped_break(std::string_view text) {
  if (holds_line_separator(text)) return true;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 1)) {
    if (escaped_break_length(text, at) > 0) return true;
  }
  return false;
}

// Whether the quote at `at` stands where a string begins: at the text's or a line's start, or
// after ":", ",", "{", "[", "=", "(" or a blank, a letter or two of a prefix between ("b'…'",
// "r\"…\"").
bool opens_after_a_boundary(std::string_view text, std::size_t at) {
  const auto is_prefix = [](char c) {
    return c == 'b' || c == 'B' || c == 'r' || c == 'R' || c == 'u' || c == 'U' || c == 'f' || c == 'F';
  };
  for (int letters = 0; letters < 2 && at > 0 && is_prefix(text[at - 1]); ++letters) --at;
  if (at == 0) return true;
  const char c = text[at - 1];
  return c == ':' || c == ',' || c == '{' || c == '[' || c == '=' || c == '(' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r';
}

// The offset in `text` (a string's text, its deeper strings' escapes not decoded) where the
// first line that leaves a secret's value to the lines below it begins (the line may hold the
// value's start: a quote opened after its key), each escaped break read as a line break
// whatever the backslashes before it; none when no line does. A line past the looks' bounds is
// taken to.
std::optional<std::size_t> first_open_line(std::string_view text, RedactionTest may_need) {
  std::string line;
  std::string flat;  // the whole text so read, for the cheap test
  std::vector<std::pair<std::size_t, std::string>> lines;  // a line's start, the line (a break after it)
  std::size_t line_start = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    std::size_t run = 0;
    while (at + run < text.size() && text[at + run] == '\\') ++run;
    if (run > 0) {
      length = escaped_break_length(text, at + run - 1);
      if (length > 0) length += run - 1;
    } else if (text[at] == '\n' || text[at] == '\r') {
      length = 1;
    } else if (const std::string_view three = text.substr(at, 3); three == kLineSeparator || three == kParagraphSeparator) {
      length = 3;
    }
    if (length > 0) {
      lines.emplace_back(line_start, std::exchange(line, std::string()));
      flat += '\n';
      at += length;
      line_start = at;
      if (lines.size() > kOpenLinesLook / 64) break;
      continue;
    }
    if (run > 0) {
      at += run;  // the backslashes of an escape of another character
      continue;
    }
    line += text[at];
    flat += text[at];
    ++at;
  }
  if (lines.empty() || !may_need(flat)) return std::nullopt;
  std::size_t looked = 0;
  for (const auto& [offset, before] : lines) {
    looked += before.size();
    if (before.size() > kOpenLineLook || looked > kOpenLinesLook) return offset;
    if (common::text::holds_lines_below(before)) return offset;
  }
  return std::nullopt;
}

// `text` with each line or paragraph separator written as a line feed.
std::string every_separator_as_a_line_feed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::string_view three = text.substr(at, 3);
    if (three == kLineSeparator || three == kParagraphSeparator) {
      out += '\n';
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

// Whether the last line of `text` with words on it leaves a secret's value to the lines below it.
bool ends_leaving_a_value_open(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return false;
  text = text.substr(0, last + 1);
  const std::size_t feed = text.find_last_of("\r\n");
  std::string_view line = feed == std::string_view::npos ? text : text.substr(feed + 1);
  // A key that leaves its value open stands at the line's end: a long line is looked at there.
  if (line.size() > kOpenLineLook) line.remove_prefix(line.size() - kOpenLineLook);
  return common::text::holds_lines_below(line);
}

struct Reading {
  StringRedaction redact;
  RedactionTest may_need;
};

// `text` (a string's decoded text) written again as the text of a string in `quote`s.
std::string quoted_text(std::string_view text, char quote) {
  std::string out = common::text::json_string_text(text);
  if (quote != '\'') return out;
  std::string single;
  for (const char c : out) c == '\'' ? single += "\\'" : single += c;
  return single;
}

// The bytes of the text's strings that lines left open are looked through for a value they
// leave open: a look at each quote that opens one would take time of the square of the line's.
constexpr std::size_t kOpenStringsLook = 256 * 1024;

template <std::size_t Level>
std::string read_level(std::string text, const Reading& reading);

// One pass over `text`'s strings at `Level`: each double quote after the last string read opens
// one, or, `at_boundaries`, only a quote (double or single) `opens_after_a_boundary`. A string
// whose decoded text writes escaped breaks of its own has its strings read at the next level
// first; at the last level, or where the deeper read masked nothing, its text after the first
// line that leaves a value open (its escaped breaks read as breaks at any level) is masked. A
// string its line leaves open has its text so masked too. A closing quote that stands where a
// string may open is looked at again as an opening one.
template <std::size_t Level>
std::string read_strings_once(std::string text, const Reading& reading, bool at_boundaries) {
  std::string out;
  std::size_t copied = 0;
  std::size_t looked = 0;
  std::size_t open_looked = 0;
  const auto next_open = [&](std::size_t from) {
    if (!at_boundaries) return text.find('"', from);
    std::size_t open = text.find_first_of("\"'", from);
    while (open != std::string::npos && !opens_after_a_boundary(text, open)) open = text.find_first_of("\"'", open + 1);
    return open;
  };
  for (std::size_t open = next_open(0); open != std::string::npos;) {
    std::size_t end = open + 1;
    const std::optional<std::string> value = read_json_string(text, open, end);
    if (!value) {
      // Left open by its line: what it writes up to the line's end may still leave a secret's
      // value to the lines its escapes write. In a string's text (a deeper level) the lines
      // after are the string's text too, a line break in it a separator read as one: what
      // it writes up to the text's end.
      const std::size_t stop = Level == 0 ? end : text.size();
      const std::string_view rest = std::string_view(text).substr(open + 1, stop - open - 1);
      if (open_looked <= kOpenStringsLook) {
        open_looked += rest.size();
        if (const auto open_line = first_open_line(rest, reading.may_need)) {
          out.append(text, copied, open + 1 + *open_line - copied);
          (out += ' ') += common::text::kCutMask;
          copied = stop;
          end = stop;
        } else if (at_boundaries) {
          end = open + 1;  // the quotes after it may open strings of their own
        }
      }
      open = next_open(end);
      continue;
    }
    // The separators break the string's lines, those inside its own strings too: a quote its
    // text leaves unpaired must not hold the lines after it together, nor pair with a quote on
    // a line after it.
    std::string decoded = holds_line_separator(*value) ? every_separator_as_a_line_feed(*value) : *value;
    // A string whose text holds strings of its own that write escaped breaks: those first, the
    // text around them then redacted as it would be read.
    const bool holds_strings = decoded.find_first_of("\"'") != std::string::npos && writes_escaped_break(*value);
    std::string input;
    if constexpr (Level + 1 < kJsonStringLevels) {
      input = holds_strings ? read_level<Level + 1>(decoded, reading) : decoded;
    } else {
      input = decoded;
    }
    bool masked = input != decoded;
    if (masked || (reading.may_need(input) && leaves_a_line_open(input, looked))) {
      std::string redacted = reading.redact(input);
      masked = masked || redacted != input;
      input = std::move(redacted);
    }
    if (holds_strings && (Level + 1 == kJsonStringLevels || !masked)) {
      // Deeper than the levels read, or read deeper with nothing masked (a quote left unpaired
      // in it may have paired its strings wrongly): the text after the first line that leaves a
      // value open, whatever level its escapes write it at, is masked from its start; the text
      // before it redacted.
      if (const auto open_line = first_open_line(decoded, reading.may_need)) {
        input = reading.redact(decoded.substr(0, *open_line));
        (input += ' ') += common::text::kCutMask;
        masked = true;
      }
    }
    if (reading.may_need(decoded) && ends_leaving_a_value_open(decoded)) {
      // Its text ends with a line that leaves a secret's value to the lines below it: the value
      // goes on past the closing quote (the quote may be none of the string's: a quote left
      // unpaired before it paired it wrongly), and what follows it on the line (in a deeper
      // level's text, up to the text's end) is masked.
      out.append(text, copied, open + 1 - copied);
      out += masked ? quoted_text(input, text[open]) : text.substr(open + 1, end - 2 - open);
      out += text[end - 1];
      const std::size_t stop = Level == 0 ? std::min(text.find_first_of("\r\n", end), text.size()) : text.size();
      if (stop > end) (out += ' ') += common::text::kCutMask;
      copied = stop;
      open = next_open(stop);
      continue;
    }
    if (masked) {
      out.append(text, copied, open + 1 - copied);
      out += quoted_text(input, text[open]);
      copied = end - 1;  // the closing quote is copied on
    }
    // Its closing quote may stand where a string opens ("5\" wide (\"password: |\n…\""): the
    // string read may have been none, and that one the string.
    if (opens_after_a_boundary(text, end - 1)) end -= 1;
    open = next_open(end);
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// The strings of a text at `Level`, in both passes.
template <std::size_t Level>
std::string read_level(std::string text, const Reading& reading) {
  // (A deeper level's line breaks may be separators read as breaks.)
  if (!writes_escaped_break(text) && (Level == 0 || text.find_first_of("\r\n") == std::string::npos)) return text;
  text = read_strings_once<Level>(std::move(text), reading, false);
  return read_strings_once<Level>(std::move(text), reading, true);
}

}  // namespace

bool holds_line_separator(std::string_view text) {
  return text.find(kLineSeparator) != std::string_view::npos || text.find(kParagraphSeparator) != std::string_view::npos;
}

std::string with_separators_as_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;  // of the string begun on its line the text is within
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const std::string_view rest = text.substr(at, 3);
    if (quote == 0 && (rest == kLineSeparator || rest == kParagraphSeparator)) {
      out += '\n';
      at += 2;
      continue;
    }
    if (c == '\n' || c == '\r') {
      quote = 0;
    } else if (c == '\\' && quote != 0 && at + 1 < text.size() && text.substr(at + 1, 3) != kLineSeparator &&
               text.substr(at + 1, 3) != kParagraphSeparator) {
      out += c;
      out += text[++at];
      continue;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '"' || (c == '\'' && opens_after_a_boundary(text, at)))) {
      quote = c;
    }
    out += c;
  }
  return out;
}

std::string redact_json_string_lines(std::string text, StringRedaction redact, RedactionTest may_need) {
  return read_level<0>(std::move(text), Reading{redact, may_need});
}

}  // namespace vellumo::core::logging
