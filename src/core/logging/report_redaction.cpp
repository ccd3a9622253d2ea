#include "src/core/logging/report_redaction.h"

#include <array>

#include "src/core/logging/field_redaction.h"

namespace vellumo::core::logging {
namespace {

constexpr std::array<std::string_view, 5> kTokenFields = {"access_token", "refresh_token", "provider_token",
                                                         "provider_refresh_token", "id_token"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_base64url(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_mailbox_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '-'; }
// A field value runs up to a quote, ",", "}", white space or an "&" that ends a value written bare
// (the field redaction's one rule: "access_token=ab&cd" is one value, "…=ab&next=1" is two).
bool ends_field_value(std::string_view text, std::size_t at) {
  const char c = text[at];
  return is_quote(c) || c == ',' || c == '}' || is_space(c) || (c == '&' && ends_value_at_ampersand(text, at));
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// `["']?name["']?\s*[:=]\s*["']?` at `from`, followed by at least one value byte: where the
// value starts, or 0. No name is a prefix of another, so at most one matches at a place.
std::size_t token_value_start(std::string_view text, std::size_t from) {
  std::size_t i = from;
  if (i < text.size() && is_quote(text[i])) ++i;
  std::size_t name_end = 0;
  for (const auto name : kTokenFields) {
    if (text.substr(i, name.size()) == name) {
      name_end = i + name.size();
      break;
    }
  }
  if (name_end == 0) return 0;
  i = name_end;
  if (i < text.size() && is_quote(text[i])) ++i;
  i = skip_spaces(text, i);
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return 0;
  i = skip_spaces(text, i + 1);
  if (i < text.size() && is_quote(text[i])) ++i;
  if (i >= text.size() || ends_field_value(text, i)) return 0;
  if (text[i] == '|' || text[i] == '>') {
    // A YAML block scalar's indicator alone on its line ("access_token: |"): the value is the
    // lines below, which the field redaction masks.
    std::size_t end = i + 1;
    while (end < text.size() && (text[end] == '-' || text[end] == '+' || is_digit(text[end]))) ++end;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end < text.size() && text[end] == '#') end = std::min(text.find_first_of("\r\n", end), text.size());
    if (end >= text.size() || text[end] == '\n' || text[end] == '\r') return 0;
  }
  return i;
}

std::size_t run_end(std::string_view text, std::size_t from, bool (*belongs)(char)) {
  while (from < text.size() && belongs(text[from])) ++from;
  return from;
}

// The end of an address whose domain run starts at `from` (after the "@"): the last dot with a
// non-empty part before it and at least two letters after it, plus those letters; or 0.
std::size_t email_domain_end(std::string_view text, std::size_t from) {
  const std::size_t domain_end = run_end(text, from, is_domain_char);
  std::size_t end = 0;
  for (std::size_t i = from + 1; i < domain_end; ++i) {
    if (text[i] != '.') continue;
    const std::size_t letters_end = run_end(text, i + 1, is_letter);
    if (letters_end - (i + 1) >= 2) end = letters_end;
  }
  return end;
}

}  // namespace

std::string redact_token_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t value = token_value_start(text, i); value != 0) {
      out.append(text.substr(i, value - i));
      out.append("[REDACTED]");
      i = value;
      while (i < text.size() && !ends_field_value(text, i)) ++i;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string redact_jwt_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 3) != "eyJ") {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // Each segment is a maximal run: a dot never belongs to one, so a shorter run cannot help.
    // Up to five of them are read: a signed token has three (none empty), an encrypted one five
    // (its second, the encrypted key, empty when the key is shared directly).
    constexpr std::size_t kMostSegments = 5;
    std::size_t ends[kMostSegments] = {};
    const std::size_t first = run_end(text, i + 3, is_base64url);
    ends[0] = first;
    std::size_t segments = 1;
    while (segments < kMostSegments && ends[segments - 1] < text.size() && text[ends[segments - 1]] == '.') {
      ends[segments] = run_end(text, ends[segments - 1] + 1, is_base64url);
      ++segments;
    }
    const auto filled = [&](std::size_t k) { return ends[k] > ends[k - 1] + 1; };
    std::size_t end = 0;
    if (first > i + 3) {
      if (segments == kMostSegments && filled(2) && filled(3) && filled(4)) {
        end = ends[4];
      } else if (segments >= 3 && filled(1) && filled(2)) {
        end = ends[2];
      }
    }
    if (end != 0) {
      out.append("[REDACTED]");
      i = end;
    } else {
      // A start inside the same first segment ends it at the same place and fails the same way.
      const std::size_t resume = first > i + 3 ? first : i + 1;
      out.append(text.substr(i, resume - i));
      i = resume;
    }
  }
  return out;
}

std::string redact_email_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_mailbox_char(text[i])) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // Every start inside one mailbox run reaches the same "@" and the same domain, so the
    // run's first byte decides for all of them.
    const std::size_t mailbox_end = run_end(text, i, is_mailbox_char);
    if (mailbox_end < text.size() && text[mailbox_end] == '@') {
      if (const std::size_t end = email_domain_end(text, mailbox_end + 1); end != 0) {
        out.append("[REDACTED:email]");
        i = end;
        continue;
      }
    }
    out.append(text.substr(i, mailbox_end - i));
    i = mailbox_end;
  }
  return out;
}

std::string redact_report_text(std::string_view text) {
  return redact_email_addresses(redact_jwt_runs(redact_token_fields(text)));
}

}  // namespace vellumo::core::logging
