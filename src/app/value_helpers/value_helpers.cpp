#include "src/app/value_helpers/value_helpers.h"

#include <string_view>

namespace vellumo::app {

bool is_trim_char(char32_t c) {
  switch (c) {
    case U':':
    case U'\'':
    case U'"':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

namespace {

// Decodes the UTF-8 character starting at `pos`; returns it and its length. Invalid bytes
// decode as U+FFFD of length 1, which is never a trim character.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (pos + length > text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Start offset of the UTF-8 character that ends at `end` (exclusive).
std::size_t start_of_last(std::string_view text, std::size_t end) {
  std::size_t pos = end - 1;
  std::size_t steps = 0;
  while (pos > 0 && steps < 3 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
    --pos;
    ++steps;
  }
  return pos;
}

}  // namespace

std::string trim_trim_chars(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [character, length] = decode_at(text, begin);
    if (!is_trim_char(character)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_of_last(text, end);
    const auto [character, length] = decode_at(text, start);
    if (start + length != end || !is_trim_char(character)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace vellumo::app
