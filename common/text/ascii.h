// ASCII text helpers shared by the application and the version-control library: case-blind
// comparison and trimming. Bytes of 0x80 and above are never changed, never white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellumo::common::text {

/// Space, tab, line feed, carriage return, form feed, vertical tab.
constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Equal when compared with ASCII letters lower-cased.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

/// `text` without ASCII white space (`is_ascii_space`) at either end.
constexpr std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

/// `text` without any of `characters` at either end (e.g. " \t" for HTTP's optional white space).
constexpr std::string_view trim(std::string_view text, std::string_view characters) noexcept {
  while (!text.empty() && characters.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

/// True when `text` holds a byte other than an ASCII letter, digit, "-", ".", ":" or "_" (false
/// for the empty text: callers check the length themselves).
constexpr bool has_non_identifier_char(std::string_view text) noexcept {
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != ':' && c != '_') return true;
  }
  return false;
}

/// True when `text` holds a control byte (0-31), a space or DEL; bytes of 0x80 and above are
/// ordinary.
constexpr bool has_space_or_control(std::string_view text) noexcept {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127) return true;
  }
  return false;
}

}  // namespace vellumo::common::text
