#include "common/url/url.h"

#include <array>
#include <vector>

#include "common/digest/sha256.h"

namespace vellumo::common::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Bytes a user-info keeps percent-encoded (besides controls, space and non-ASCII).
constexpr std::string_view kUserInfoEncoded = "\"#<>?`{}/:;=@[\\]^|";

// Bytes that may not appear in a host (besides controls and space).
bool is_forbidden_host_byte(char c) {
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F || kForbidden.find(c) != std::string_view::npos;
}

// Percent-encodes controls, space, non-ASCII and the bytes in `extra`; an existing "%" is kept.
std::string encode(std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || extra.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty host"));
  if (text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    std::string host = "[";
    for (char c : text.substr(1, text.size() - 2)) {
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) {
        return std::unexpected(std::string("invalid IPv6 address"));
      }
      host += lower(c);
    }
    return host + "]";
  }
  std::string host;
  for (char c : text) {
    if (is_forbidden_host_byte(c)) return std::unexpected(std::string("invalid domain character"));
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(std::string("invalid domain character"));
    host += lower(c);
  }
  return host;
}

// Reads the host and the port of an authority that has lost its user-info into `url` (whose
// scheme is set): the port after the last ':' that is not inside an IPv6 literal's brackets, left
// out when it is the scheme's default.
std::expected<void, std::string> read_host_and_port(std::string_view authority, Url& url) {
  std::string_view host_text = authority;
  std::string_view port_text;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  return {};
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view input) {
  if (input.size() > kMaxUrlBytes) return std::unexpected(std::string("URL too long"));
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view rest = text;
  if (rest.empty() || !is_alpha(rest.front())) return std::unexpected(std::string("relative URL without a base"));
  std::size_t colon = 0;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') return std::unexpected(std::string("relative URL without a base"));
  Url url;
  for (char c : rest.substr(0, colon)) url.scheme += lower(c);
  rest.remove_prefix(colon + 1);
  const bool special = is_special_scheme(url.scheme);
  std::string slashed;
  if (special) {
    for (char c : rest) slashed += c == '\\' ? '/' : c;
    rest = slashed;
    // Any number of slashes may stand before the authority of a special URL.
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::unexpected(std::string("URL without a host"));
    rest.remove_prefix(2);
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto split = credentials.find(':');
    url.username = encode(credentials.substr(0, split), kUserInfoEncoded);
    if (split != std::string_view::npos) url.password = encode(credentials.substr(split + 1), kUserInfoEncoded);
  }
  if (auto read = read_host_and_port(authority, url); !read) return std::unexpected(read.error());
  const auto fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    url.fragment = encode(rest.substr(fragment_at + 1), "\"<>`");
    rest = rest.substr(0, fragment_at);
  }
  const auto query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    url.query = encode(rest.substr(query_at + 1), special ? "\"#<>'" : "\"#<>");
    rest = rest.substr(0, query_at);
  }
  // Dot segments are resolved: "." goes, ".." removes the segment before it.
  std::string path;
  std::string_view segments = rest;
  if (!segments.empty() && segments.front() == '/') segments.remove_prefix(1);
  std::vector<std::string> kept;
  bool trailing = rest.empty();
  while (true) {
    const auto slash = segments.find('/');
    std::string_view segment = segments.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    std::string lowered;
    for (char c : segment) lowered += lower(c);
    if (segment == "." || lowered == "%2e") {
      trailing = last;
    } else if (segment == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
      if (!kept.empty()) kept.pop_back();
      trailing = last;
    } else {
      kept.push_back(encode(segment, "\"#<>?`{}"));
      trailing = false;
    }
    if (last) break;
    segments.remove_prefix(slash + 1);
  }
  for (const auto& segment : kept) path += "/" + segment;
  if (path.empty() || trailing) path += "/";
  url.path = std::move(path);
  return url;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

namespace {

bool is_scheme_byte(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

bool is_proxy_scheme(std::string_view scheme) {
  return is_special_scheme(scheme) || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
         scheme == "socks5h";
}

}  // namespace

std::expected<Url, std::string> parse_proxy_url(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return std::unexpected(std::string("URL too long"));
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::size_t colon = 0;
  while (colon < text.size() && is_scheme_byte(text[colon])) ++colon;
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme += lower(c);
  std::string_view rest;
  Url url;
  const bool names_scheme = colon > 0 && is_alpha(text.front()) && colon < text.size() && text[colon] == ':' &&
                            (text.substr(colon + 1).starts_with("//") || is_proxy_scheme(scheme));
  if (names_scheme) {
    url.scheme = std::move(scheme);
    rest = text.substr(colon + 1);
    if (is_special_scheme(url.scheme)) {
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else {
      if (!rest.starts_with("//")) return std::unexpected(std::string("URL without a host"));
      rest.remove_prefix(2);
    }
  } else {
    // No scheme of its own: "http://" and the text. A "//" in it is a scheme written without its
    // colon ("http//", "https;//"), whose name would otherwise be taken for a user or a host.
    if (text.find("//") != std::string_view::npos) {
      return std::unexpected(std::string("scheme not followed by \"://\""));
    }
    url.scheme = "http";
    rest = text;
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto split = credentials.find(':');
    url.username = encode(credentials.substr(0, split), kUserInfoEncoded);
    if (split != std::string_view::npos) url.password = encode(credentials.substr(split + 1), kUserInfoEncoded);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto read = read_host_and_port(authority, url); !read) return std::unexpected(read.error());
  url.path = "/";
  return url;
}

std::string serialize_url(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool is_scheme_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::size_t scheme_prefix_length(std::string_view text) {
  std::size_t colon = 0;
  while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
  if (colon == 0 || colon == text.size() || text[colon] != ':' || !is_scheme_letter(text[0])) return 0;
  const std::string_view after = text.substr(colon + 1);
  if (!after.starts_with("//") && !after.starts_with("\\/")) {
    std::string lowered;
    for (char c : text.substr(0, colon)) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!is_special_scheme(lowered)) return 0;
  }
  std::size_t end = colon + 1;
  while (end < text.size() && (text[end] == '/' || text[end] == '\\')) ++end;
  return end;
}

std::string without_user_info(std::string_view text) {
  const std::size_t prefix = scheme_prefix_length(text);
  const std::string_view rest = text.substr(prefix);
  const std::size_t at = rest.substr(0, rest.find_first_of("?#")).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string kept(text.substr(0, prefix));
  kept.append(rest.substr(at + 1));
  return kept;
}

namespace {

constexpr std::string_view kHashOpen = "[hash:";
constexpr std::size_t kHashBytes = 6;
constexpr auto npos = std::string_view::npos;

bool is_letter(char c) { return is_alpha(c); }

bool is_hashed(std::string_view value) {
  if (value.size() != kHashOpen.size() + 2 * kHashBytes + 1 || !value.starts_with(kHashOpen) || value.back() != ']')
    return false;
  for (char c : value.substr(kHashOpen.size(), 2 * kHashBytes)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A label the redaction of a text writes ("[REDACTED]", "[REDACTED:password]"), also after the
// start of a parameter's name that the label took the rest of ("db_[REDACTED:password]").
bool is_redacted_label(std::string_view value) {
  const std::size_t open = value.find('[');
  if (open == npos) return false;
  for (char c : value.substr(0, open)) {
    if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')) return false;
  }
  value.remove_prefix(open);
  if (value == "[REDACTED]") return true;
  constexpr std::string_view kLabelOpen = "[REDACTED:";
  if (value.size() <= kLabelOpen.size() + 1 || !value.starts_with(kLabelOpen) || value.back() != ']') return false;
  for (char c : value.substr(kLabelOpen.size(), value.size() - kLabelOpen.size() - 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void append_value(std::string& out, std::string_view value) {
  // A value hashed or redacted already keeps its label.
  if (value.empty() || is_hashed(value) || is_redacted_label(value)) {
    out.append(value);
    return;
  }
  out.append(kHashOpen);
  out.append(digest::sha256_hex(value, kHashBytes));
  out.push_back(']');
}

// A parameter name that is kept as written: letters, digits and "_-.~%[]" ("X-Amz-Signature",
// "a[]"). Any other (an "@", a ":" or a "/" of a URL or user-info written unencoded into a query)
// makes its whole part a value.
bool is_plain_name(std::string_view name) {
  for (char c : name) {
    if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '~' || c == '%' ||
          c == '[' || c == ']')) {
      return false;
    }
  }
  return true;
}

// "a=1&b&c=" with each value hashed; a part without "=", or whose name is not plain, is all value.
void append_parameters(std::string& out, std::string_view parameters) {
  while (true) {
    const std::size_t amp = parameters.find('&');
    const std::string_view part = parameters.substr(0, amp);
    const std::size_t equals = part.find('=');
    if (equals == npos || !is_plain_name(part.substr(0, equals))) {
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
std::string parsed_for_log(Url url) {
  url.username.clear();
  url.password.clear();
  if (url.query) url.query = hashed_parameters(*url.query);
  if (url.fragment) url.fragment = hashed_parameters(*url.fragment);
  std::string out = serialize_url(url);
  if (url.path == "/" && !url.query && !url.fragment) out.pop_back();
  return out;
}

// A text the reader refused: its scheme and slashes as written, nothing up to its last "@", its
// path as written, and every value after its first "?" or "#" hashed. When the last "@" lies
// after the first "?" or "#", all that is left is taken for values.
std::string unparsed_for_log_body(std::string_view text) {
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

// Whether an "@" after the first "?" or "#" of `rest` (the text after the scheme and its slashes)
// may end a user-info whose password holds that "?" or "#": the part before it holds a backslash,
// a ":" in its authority that begins no port, or a ":" in its path ("http://CORP\alice:pa?ss@h/"
// is host "corp" and path "/alice:pa" to the reader; "https://h:8443/p?email=a@b.c" is no such
// text). A password of digits only before its "?" ("http://u:12?ss@h/") reads as a port.
bool user_info_may_hold_values(std::string_view rest) {
  const std::size_t values = rest.find_first_of("?#");
  if (values == npos || rest.find('@', values) == npos) return false;
  const std::string_view head = rest.substr(0, values);
  if (head.find('\\') != npos) return true;
  const std::size_t authority_end = head.find('/');
  if (authority_end != npos && head.find(':', authority_end) != npos) return true;  // a URL in the path
  const std::string_view authority = head.substr(0, authority_end);
  const std::size_t colon = authority.find(':');
  if (colon == npos) return false;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return true;  // no port
  }
  return false;
}

}  // namespace

std::string redacted_url(std::string_view url) {
  if (url.find_first_of("@?#") == npos) return std::string(url);
  // An "@" before the query ends a user-info, whatever the reader makes of the text
  // ("http://carol:12/ss@h/" is host "carol", port 12 to it): nothing up to the last such "@" is
  // kept, and what follows it is written as read.
  const std::size_t prefix = scheme_prefix_length(url);
  const std::string kept = without_user_info(url);
  const bool had_user_info = kept.size() != url.size();
  if (had_user_info) url = kept;
  if (!had_user_info && user_info_may_hold_values(url.substr(prefix))) return unparsed_for_log_body(url);
  auto parsed = parse_url(url);
  if (parsed) return parsed_for_log(std::move(*parsed));
  return unparsed_for_log_body(url);
}

std::string redacted_unparsed_url(std::string_view text) { return unparsed_for_log_body(text); }

}  // namespace vellumo::common::url
