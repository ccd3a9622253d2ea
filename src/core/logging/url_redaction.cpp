#include "src/core/logging/url_redaction.h"

#include <cstddef>

#include "common/digest/sha256.h"

namespace vellumo::core::logging {

namespace {

constexpr std::string_view kHashOpen = "[hash:";
constexpr std::size_t kHashBytes = 6;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL inside a free text ends.
bool ends_url(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool is_hashed(std::string_view value) {
  if (value.size() != kHashOpen.size() + 2 * kHashBytes + 1 || !value.starts_with(kHashOpen) || value.back() != ']')
    return false;
  for (char c : value.substr(kHashOpen.size(), 2 * kHashBytes)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void append_value(std::string& out, std::string_view value) {
  if (value.empty() || is_hashed(value)) {
    out.append(value);
    return;
  }
  out.append(kHashOpen);
  out.append(common::digest::sha256_hex(value, kHashBytes));
  out.push_back(']');
}

// "a=1&b&c=" with each value hashed; a part without "=" is all value.
void append_parameters(std::string& out, std::string_view parameters) {
  while (true) {
    const std::size_t amp = parameters.find('&');
    const std::string_view part = parameters.substr(0, amp);
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      append_value(out, part);
    } else {
      out.append(part.substr(0, equals + 1));
      append_value(out, part.substr(equals + 1));
    }
    if (amp == std::string_view::npos) return;
    out.push_back('&');
    parameters.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string url_for_log(std::string_view url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size() + 32);
  out.append(url.substr(0, marker + 3));
  std::string_view rest = url.substr(marker + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::size_t at = authority.rfind('@');
  out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (authority_end == std::string_view::npos) return out;
  rest.remove_prefix(authority_end);
  const std::size_t hash = rest.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
  std::string_view before_fragment = rest.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  out.append(before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    out.push_back('?');
    append_parameters(out, before_fragment.substr(question + 1));
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    append_parameters(out, fragment);
  }
  return out;
}

std::string redact_urls(std::string_view text) {
  std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t copied = 0;
  while (marker != std::string_view::npos) {
    std::size_t start = marker;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < marker && !is_letter(text[start])) ++start;  // a scheme begins with a letter
    std::size_t end = marker + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (start == marker) {
      // No scheme before "://": not a URL, but what follows is still looked at.
      out.append(text.substr(copied, marker + 3 - copied));
      copied = marker + 3;
    } else {
      out.append(text.substr(copied, start - copied));
      out.append(url_for_log(text.substr(start, end - start)));
      copied = end;
    }
    marker = text.find("://", copied);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace vellumo::core::logging
