#include "src/core/logging/url_redaction.h"

#include <cstddef>
#include <optional>

#include "common/digest/sha256.h"
#include "common/url/url.h"

namespace vellumo::core::logging {

namespace {

constexpr std::string_view kHashOpen = "[hash:";
constexpr std::size_t kHashBytes = 6;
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

// The length of the scheme, its colon and the slashes after it when `text` begins with a URL's
// scheme; 0 otherwise.
std::size_t scheme_prefix_length(std::string_view text) {
  std::size_t colon = 0;
  while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
  if (colon == 0 || colon == text.size() || text[colon] != ':' || !is_letter(text[0]) ||
      !begins_url(text.substr(0, colon), text.substr(colon + 1))) {
    return 0;
  }
  std::size_t end = colon + 1;
  while (end < text.size() && (text[end] == '/' || text[end] == '\\')) ++end;
  return end;
}

// Where a URL inside a free text ends: white space, a control, a quote (also JSON's escaped one),
// an angle bracket or a back-tick.
bool ends_url(std::string_view text, std::size_t at) {
  const char c = text[at];
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\\') return at + 1 < text.size() && text[at + 1] == '"';
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first URL of `text` at or after `from`. Each colon looks back only over the scheme
// characters before it, which hold no colon: the scan stays linear.
std::optional<Span> next_url(std::string_view text, std::size_t from) {
  for (std::size_t colon = text.find(':', from); colon != npos; colon = text.find(':', colon + 1)) {
    std::size_t begin = colon;
    while (begin > from && is_scheme_char(text[begin - 1])) --begin;
    while (begin < colon && !is_letter(text[begin])) ++begin;  // a scheme begins with a letter
    if (begin == colon || !begins_url(text.substr(begin, colon - begin), text.substr(colon + 1))) continue;
    std::size_t end = colon + 1;
    while (end < text.size() && !ends_url(text, end)) ++end;
    return Span{begin, end};
  }
  return std::nullopt;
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
    if (equals == npos) {
      append_value(out, part);
    } else {
      out.append(part.substr(0, equals + 1));
      append_value(out, part.substr(equals + 1));
    }
    if (amp == npos) return;
    out.push_back('&');
    parameters.remove_prefix(amp + 1);
  }
}

std::string hashed_parameters(std::string_view parameters) {
  std::string out;
  append_parameters(out, parameters);
  return out;
}

// A URL the reader took: written again without its user-info, its query and fragment values
// hashed, and without the root path when nothing follows it ("http://proxy:3128").
std::string parsed_for_log(common::url::Url url) {
  url.username.clear();
  url.password.clear();
  if (url.query) url.query = hashed_parameters(*url.query);
  if (url.fragment) url.fragment = hashed_parameters(*url.fragment);
  std::string out = common::url::serialize_url(url);
  if (url.path == "/" && !url.query && !url.fragment) out.pop_back();
  return out;
}

// A text the reader refused: its scheme and slashes as written, nothing up to its last "@", its
// path as written, and every value after its first "?" or "#" hashed. When the last "@" lies
// after the first "?" or "#", all that is left is taken for values.
std::string unparsed_for_log(std::string_view text) {
  const std::size_t prefix = scheme_prefix_length(text);
  std::string out(text.substr(0, prefix));
  std::string_view rest = text.substr(prefix);
  const std::size_t values = rest.find_first_of("?#");
  const std::size_t at = rest.rfind('@');
  if (at != npos) {
    rest.remove_prefix(at + 1);
    if (values != npos && values < at) {
      append_parameters(out, rest);
      return out;
    }
  }
  const std::size_t hash = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  out.append(before_fragment.substr(0, question));
  if (question != npos) {
    out.push_back('?');
    append_parameters(out, before_fragment.substr(question + 1));
  }
  if (hash != npos) {
    out.push_back('#');
    append_parameters(out, rest.substr(hash + 1));
  }
  return out;
}

}  // namespace

std::string url_for_log(std::string_view url) {
  if (url.find_first_of("@?#") == npos) return std::string(url);
  auto parsed = common::url::parse_url(url);
  if (parsed) return parsed_for_log(std::move(*parsed));
  return unparsed_for_log(url);
}

std::string redact_urls(std::string_view text) {
  auto url = next_url(text, 0);
  if (!url) return std::string(text);
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t copied = 0;
  while (url) {
    out.append(text.substr(copied, url->begin - copied));
    out.append(url_for_log(text.substr(url->begin, url->end - url->begin)));
    copied = url->end;
    url = next_url(text, copied);
  }
  out.append(text.substr(copied));
  return out;
}

bool holds_url(std::string_view text) { return next_url(text, 0).has_value(); }

}  // namespace vellumo::core::logging
