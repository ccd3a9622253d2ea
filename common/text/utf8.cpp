/*
 * Validates, repairs, decodes and writes UTF-8, and finds or strips characters drawn as nothing.
 * Reading rests on `sequence_length`, whose 0 tells each caller that no well-formed sequence
 * starts there; `code_point_at` checks nothing itself, so it runs only on a length obtained that
 * way. Writing a code point goes through `append_utf8`, on which the UTF-16 decoder relies for its
 * replacement of lone surrogates. No state is kept between calls.
 */
#include "common/text/utf8.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace vellumo::common::text {
namespace {

// The length of the well-formed sequence that starts at `at`, or 0 when none starts there.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
  const unsigned char c = byte(0);
  // The lead byte alone fixes the length. 0xC0 and 0xC1 could only begin overlong forms and leads
  // above 0xF4 only values past U+10FFFF, so they give 0, as does a continuation byte.
  const std::size_t n = c < 0x80                       ? 1
                        : (c >> 5) == 6 && c >= 0xC2   ? 2
                        : (c >> 4) == 14               ? 3
                        : (c >> 3) == 30 && c <= 0xF4  ? 4
                                                       : 0;
  // Must come before the loop: a sequence cut off by the end of the text would otherwise be read
  // past it.
  if (n == 0 || at + n > bytes.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  // The second byte is enough to decide: 0xE0 with less than 0xA0 encodes a value below U+0800,
  // and 0xED with 0xA0 or more lands in U+D800 to U+DFFF.
  if (n == 3 && ((c == 0xE0 && byte(1) < 0xA0) || (c == 0xED && byte(1) >= 0xA0))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && byte(1) < 0x90) || (c == 0xF4 && byte(1) >= 0x90))) return 0;  // overlong, too large
  return n;
}

// The code point of the well-formed sequence of `n` bytes at `at`.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t n) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // ASCII is taken whole, since 0x7F >> 1 would turn 0x41 into 0x01.
  char32_t code_point = n == 1 ? lead : lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return code_point;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t n = sequence_length(bytes, i); n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Steps one byte, not a guessed length, so a good character after a broken one survives: E2
      // 82 41 gives two U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

bool for_each_code_point(std::string_view text, const std::function<bool(char32_t)>& visit) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    // Values before an ill-formed sequence have already been visited when false is returned, and
    // false does not tell the two causes apart.
    if (!visit(code_point_at(text, i, n))) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string utf16_to_utf8_lossy(std::string_view bytes, Utf16Order order) {
  std::string out;
  // Three bytes a unit is the upper bound: a lone unit takes at most three, a surrogate pair four
  // for its two units.
  out.reserve(bytes.size() / 2 * 3);
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return order == Utf16Order::LittleEndian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra `++k` below consumes the low half; when no low half follows, the next unit is read
        // on its own.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    append_utf8(out, u);  // an unpaired surrogate becomes U+FFFD
  }
  return out;
}

bool is_invisible_format_character(char32_t code_point) {
  // Unicode's default-ignorable characters, but for the Hangul fillers (letters of their script).
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  static_assert(std::is_sorted(std::begin(kRanges), std::end(kRanges)));  // the search stops at the first range past it
  for (const auto& [first, last] : kRanges) {
    if (code_point < first) return false;
    if (code_point <= last) return true;
  }
  return false;
}

std::size_t invisible_format_character_length(std::string_view text, std::size_t at) {
  // ASCII and continuation bytes leave here, so a scan that advances byte by byte cannot match
  // inside a longer sequence.
  if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0xC2) return 0;
  const std::size_t n = sequence_length(text, at);
  if (n < 2) return 0;
  return is_invisible_format_character(code_point_at(text, at, n)) ? n : 0;
}

bool holds_invisible_format_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (invisible_format_character_length(text, at) != 0) return true;
  }
  return false;
}

std::string without_invisible_format_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t n = invisible_format_character_length(text, at); n != 0) {
      at += n;
    } else {
      // Ill-formed bytes are copied too, so the result is valid UTF-8 only if the input was.
      out += text[at++];
    }
  }
  return out;
}

}  // namespace vellumo::common::text
