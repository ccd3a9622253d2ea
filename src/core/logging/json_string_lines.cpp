#include "src/core/logging/json_string_lines.h"

#include <algorithm>
#include <optional>

#include "common/text/escaped.h"
#include "common/text/hex.h"
#include "common/text/line_assembler.h"
#include "common/text/utf8.h"

namespace vellumo::core::logging {
namespace {

// The line and paragraph separators, as UTF-8.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

// The text of the JSON string whose opening quote is at `open`, its escapes decoded, and just
// after its closing quote
// (`end`); none when the line leaves it open or it writes an escape JSON has not (`end` is then
// where to look on).
std::optional<std::string> read_json_string(std::string_view text, std::size_t open, std::size_t& end) {
  std::string value;
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      end = at + 1;
      return value;
    }
    if (c == '\n' || c == '\r') break;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++at >= text.size()) break;
    switch (text[at]) {
      case '"': value += '"'; break;
      case '\\': value += '\\'; break;
      case '/': value += '/'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'u': {
        const auto unit = [&](std::size_t from) -> int {
          if (from + 4 > text.size()) return -1;
          int v = 0;
          for (std::size_t i = from; i < from + 4; ++i) {
            const int digit = common::text::hex_digit_value(text[i]);
            if (digit < 0) return -1;
            v = v * 16 + digit;
          }
          return v;
        };
        const int high = unit(at + 1);
        if (high < 0 || (high >= 0xDC00 && high < 0xE000)) {
          end = at;
          return std::nullopt;
        }
        at += 4;
        char32_t code_point = static_cast<char32_t>(high);
        if (high >= 0xD800 && high < 0xDC00) {
          const int low = at + 2 < text.size() && text[at + 1] == '\\' && text[at + 2] == 'u' ? unit(at + 3) : -1;
          if (low < 0xDC00 || low >= 0xE000) {
            end = at;
            return std::nullopt;
          }
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
          at += 6;
        }
        common::text::append_utf8(value, code_point);
        break;
      }
      default:
        end = at;
        return std::nullopt;
    }
  }
  end = std::min(text.size(), open + 1);
  while (end < text.size() && text[end] != '\n') ++end;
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

// Whether `text` may write a line break as a JSON string's escape: "\n", "\r", "\u000a",
// "\u000d", "\u2028", "\u2029" (any case), or a line or paragraph separator raw.
bool writes_escaped_break(std::string_view text) {
  if (holds_line_separator(text)) return true;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos && at + 1 < text.size(); at = text.find('\\', at + 1)) {
    const char next = text[at + 1];
    if (next == 'n' || next == 'r') return true;
    if (next == 'u' && at + 5 < text.size()) {
      const std::string_view digits = text.substr(at + 2, 3);
      const char last = static_cast<char>(text[at + 5] | 0x20);
      if (digits == "000" && (last == 'a' || last == 'd')) return true;
      if (digits == "202" && (last == '8' || last == '9')) return true;
    }
  }
  return false;
}

// Whether the quote at `at` stands where a JSON string begins: after ":", ",", "{" or "[" (blanks
// between). Each blank is stepped over once by a scan that asks of every quote in turn.
bool opens_after_a_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at > 0 && (text[at - 1] == ':' || text[at - 1] == ',' || text[at - 1] == '{' || text[at - 1] == '[');
}

struct Reading {
  StringRedaction redact;
  RedactionTest may_need;
};

template <std::size_t Level>
std::string read_level(std::string text, const Reading& reading);

// One pass over `text`'s strings at `Level`: each quote after the last string read opens one,
// or, `at_boundaries`, only a quote `opens_after_a_boundary`. A string whose decoded text writes
// escaped breaks of its own has its strings read at the next level first (while there is one).
template <std::size_t Level>
std::string read_strings_once(std::string text, const Reading& reading, bool at_boundaries) {
  std::string out;
  std::size_t copied = 0;
  std::size_t looked = 0;
  const auto next_open = [&](std::size_t from) {
    std::size_t open = text.find('"', from);
    if (at_boundaries) {
      while (open != std::string::npos && !opens_after_a_boundary(text, open)) open = text.find('"', open + 1);
    }
    return open;
  };
  for (std::size_t open = next_open(0); open != std::string::npos;) {
    std::size_t end = open + 1;
    const std::optional<std::string> value = read_json_string(text, open, end);
    if (value) {
      // A string whose text holds strings of its own that write escaped breaks: those first, the
      // text around them then redacted as it would be read.
      bool deeper = false;
      std::string input;
      if constexpr (Level + 1 < kJsonStringLevels) {
        deeper = value->find('"') != std::string::npos && writes_escaped_break(*value);
        if (deeper) input = read_level<Level + 1>(*value, reading);
      }
      if (!deeper) input = *value;
      const bool inner_masked = input != *value;
      // The separators break the string's lines (its inner strings' read already where they
      // masked something).
      if (!inner_masked && holds_line_separator(input)) input = with_separators_as_line_feeds(input);
      if (inner_masked || (reading.may_need(input) && leaves_a_line_open(input, looked))) {
        std::string redacted = reading.redact(input);
        if (inner_masked || redacted != input) {
          out.append(text, copied, open + 1 - copied);
          out += common::text::json_string_text(redacted);
          out += '"';
          copied = end;
        }
      }
    }
    open = next_open(end);
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// The strings of a text at `Level`: the text itself in both passes, a deeper level's (decoded
// JSON) in the second only.
template <std::size_t Level>
std::string read_level(std::string text, const Reading& reading) {
  if (!writes_escaped_break(text)) return text;
  if constexpr (Level == 0) text = read_strings_once<Level>(std::move(text), reading, false);
  return read_strings_once<Level>(std::move(text), reading, true);
}

}  // namespace

bool holds_line_separator(std::string_view text) {
  return text.find(kLineSeparator) != std::string_view::npos || text.find(kParagraphSeparator) != std::string_view::npos;
}

std::string with_separators_as_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;  // within a double-quoted string begun on its line
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const std::string_view rest = text.substr(at, 3);
    if (!in_string && (rest == kLineSeparator || rest == kParagraphSeparator)) {
      out += '\n';
      at += 2;
      continue;
    }
    if (c == '\n' || c == '\r') {
      in_string = false;
    } else if (c == '\\' && in_string && at + 1 < text.size() && text.substr(at + 1, 3) != kLineSeparator &&
               text.substr(at + 1, 3) != kParagraphSeparator) {
      out += c;
      out += text[++at];
      continue;
    } else if (c == '"') {
      in_string = !in_string;
    }
    out += c;
  }
  return out;
}

std::string redact_json_string_lines(std::string text, StringRedaction redact, RedactionTest may_need) {
  return read_level<0>(std::move(text), Reading{redact, may_need});
}

}  // namespace vellumo::core::logging
