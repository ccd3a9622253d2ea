/*
 * Turns URL text into one canonical, percent-encoded string and records where its parts lie in it.
 * parse_url cleans the input, split_url cuts it into views, an authority parser reads credentials,
 * host and port, and serialise writes everything back out. Boost.URL then parses that result, and
 * its views become the offsets held by Url. Schemes in a small table get browser-style treatment
 * of slashes, hosts and default ports; others are kept closer to what was written. Failures travel
 * up as UrlError values, and the helpers share no mutable state.
 */
#include "kestrine/base/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kestrine::base {

namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The argument must already be a hexadecimal digit: there is no error value, and any other
// character yields a meaningless number.
constexpr int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct SchemePort {
  std::string_view scheme;
  std::optional<std::uint16_t> port;
};
// Being listed here makes a scheme special; the port is the one left out when a URL names it
// explicitly. "file" is special but has no port.
constexpr SchemePort SPECIAL_SCHEMES[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Compares exactly, so the scheme must already be lower-cased, as split_url does. The returned
// pointer refers to the constant table and stays valid; null means the scheme is not special.
const SchemePort* special_scheme(std::string_view scheme) {
  for (const auto& row : SPECIAL_SCHEMES) {
    if (row.scheme == scheme) {
      return &row;
    }
  }
  return nullptr;
}

std::unexpected<UrlError> fail(UrlErrorKind kind) { return std::unexpected(UrlError{kind}); }

// --------------------------------------------------------------------------
// Percent-encoding: a valid "%XX" escape is kept; every byte the part does not
// allow is written as "%XX" (upper-case hexadecimal).

enum class Part { Path, Query, SpecialQuery, Fragment, Userinfo };

constexpr bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// "%" is kept by no part, so a stray one is encoded as "%25"; append_encoded recognises valid
// escapes before asking here.
bool part_keeps(char c, Part part) {
  switch (part) {
    case Part::Userinfo:
      // In credentials ";" and "=" are encoded although they are sub-delimiters, and so are ":"
      // and "@", which separate the authority's own parts.
      return is_unreserved(c) || (is_sub_delim(c) && c != ';' && c != '=');
    case Part::Path:
      return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/';
    case Part::Query:
    case Part::Fragment:
      return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?';
    case Part::SpecialQuery:
      // The apostrophe is the only difference from an ordinary query: special schemes write it as
      // "%27".
      return c != '\'' && part_keeps(c, Part::Query);
  }
  return false;
}

// A "%" followed by two hexadecimal digits at `i`.
bool is_escape_at(std::string_view text, std::size_t i) {
  // `i` must be inside `text`. The length test precedes the digit reads, so a cut-off "%4" at the
  // end is not an escape.
  return text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
         is_hex_digit(text[i + 2]);
}

// For a path, "a b%20%zz" becomes "a%20b%20%25zz": the space is encoded, the valid escape is
// copied unchanged, and the stray "%" is escaped. Encoding the result again changes nothing.
void append_encoded(std::string& out, std::string_view text, Part part) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_escape_at(text, i)) {
      out.append(text.substr(i, 3));
      i += 2;
    } else if (part_keeps(c, part)) {
      out.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0xF]);
    }
  }
}

// Returns at least one part, so callers may use back() directly: empty text gives one empty part,
// and a trailing separator gives an empty last part. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// --------------------------------------------------------------------------
// Hosts.

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; values
// above 2^32 are kept as 2^32 + 1 (they fail every range check).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  // The prefix is stripped before the digits are read, so "0x" alone has none left and counts as
  // 0. A single "0" is too short for the octal branch and is read as decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t TOO_BIG = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (radix == 16 && is_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping after each digit keeps the next multiplication far below 64 bits, so a part of any
    // length cannot wrap round to a small, acceptable value.
    if (value > TOO_BIG) {
      value = TOO_BIG;
    }
  }
  return value;
}

// Looks at the last label only, ignoring one trailing dot. A true result commits parse_domain to
// parse_ipv4, so "a.5" is an error rather than a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) {
    all_digits = all_digits && is_digit(c);
  }
  // The digit test is separate because "09" is no valid number yet must still lead to the IPv4
  // error instead of passing as a name.
  return all_digits || ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all bytes the others leave over. Parts 10
// and 258 give the bytes 10, 0, 1, 2: 258 spreads over the low three bytes as 0, 1, 2.
std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return fail(UrlErrorKind::InvalidIpv4Address);
  }
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) {
      return fail(UrlErrorKind::InvalidIpv4Address);
    }
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return fail(UrlErrorKind::InvalidIpv4Address);
    }
  }
  std::uint64_t last = numbers.back();
  // The limit depends on the number of parts: one part may use 32 bits, two leave 24 for the last,
  // three 16 and four 8. A clamped number exceeds even the largest limit.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail(UrlErrorKind::InvalidIpv4Address);
  }
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Leading parts occupy bytes from the top down. The earlier range checks ensure that they
    // cannot overlap the last part.
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// "[...]": read by Boost.URL, written in the browsers' compressed form (the
// first longest run of two or more zero pieces as "::", lower-case hex).
std::expected<std::string, UrlError> parse_ipv6(std::string_view host) {
  // Callers have seen the opening bracket; the size test keeps a lone "[" from giving a negative
  // length below.
  if (host.size() < 2 || host.back() != ']') {
    return fail(UrlErrorKind::InvalidIpv6Address);
  }
  auto parsed = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
  if (!parsed) {
    return fail(UrlErrorKind::InvalidIpv6Address);
  }
  auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Joins two network-order bytes into one 16-bit piece.
    pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  }
  // 8 means no run was found. Starting `best` at 1 demands a run of two or more, and the strict
  // comparison below keeps the first of equal runs.
  std::size_t compress = 8, best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && pieces[i + run] == 0) {
      ++run;
    }
    if (run > best) {
      best = run;
      compress = i;
    }
    // Jumps over the whole run, so its tail is not counted as a run of its own.
    i += run == 0 ? 1 : run;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  // Pieces 1,0,0,2,0,0,0,3 are written as 1:0:0:2::3: the longer run at index 4 is compressed, and
  // the shorter one is spelled out.
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) {
      continue;
    }
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its trailing colon is already in place, so one more completes "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (pieces[i] >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble is written regardless, so a zero
      // piece appears as "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(HEX[nibble]);
        started = true;
      }
    }
    if (i != 7) {
      out.push_back(':');
    }
  }
  out.push_back(']');
  return out;
}

// Characters a browser allows in a host but RFC 3986 does not: refused here.
constexpr bool rfc_refuses_in_host(char c) { return c == '"' || c == '`' || c == '{' || c == '}'; }

// A host of a special scheme: percent-decoded, ASCII only, lower-cased,
// checked, and read as an IPv4 address when it ends in a number.
std::expected<std::string, UrlError> parse_domain(std::string_view raw) {
  // A bracketed host is handed over before percent-decoding, so escapes inside the brackets are
  // not interpreted.
  if (!raw.empty() && raw.front() == '[') {
    return parse_ipv6(raw);
  }
  std::string domain;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Decoding comes before every check, so an escaped "%2F" is refused just like a plain "/", and
    // "%41" ends up as "a".
    if (is_escape_at(raw, i)) {
      domain.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      domain.push_back(raw[i]);
    }
  }
  for (char& c : domain) {
    auto byte = static_cast<unsigned char>(c);
    // Non-ASCII bytes, written directly or as escapes, are refused; no conversion of international
    // names takes place.
    if (byte >= 0x80) {
      return fail(UrlErrorKind::InvalidInternationalDomainName);
    }
    c = lower(c);
  }
  if (domain.empty()) {
    return fail(UrlErrorKind::EmptyHost);
  }
  for (char c : domain) {
    auto byte = static_cast<unsigned char>(c);
    // A "%" found here was a malformed escape or came from a doubled one: "%2541" decodes once to
    // "%41" and is refused, not decoded again.
    if (byte <= 0x20 || byte == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
        c == '|' || rfc_refuses_in_host(c)) {
      return fail(UrlErrorKind::InvalidDomainCharacter);
    }
  }
  // Must follow decoding and lower-casing, so that escaped digits and an upper-case "0X" prefix
  // are recognised too.
  if (ends_in_a_number(domain)) {
    return parse_ipv4(domain);
  }
  return domain;
}

// A host of any other scheme: kept as written, non-ASCII and controls
// percent-encoded.
std::expected<std::string, UrlError> parse_opaque_host(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') {
    return parse_ipv6(raw);
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string host;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    auto byte = static_cast<unsigned char>(c);
    // These are refused outright, whereas the remaining control characters are encoded below: byte
    // 0x01 becomes "%01". Unlike in parse_domain, letter case is kept.
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
        c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
        c == ']' || c == '^' || c == '|' || rfc_refuses_in_host(c)) {
      return fail(UrlErrorKind::InvalidDomainCharacter);
    }
    // Valid escapes pass through undecoded, so a "%" must start one.
    if (c == '%' && !is_escape_at(raw, i)) {
      return fail(UrlErrorKind::InvalidDomainCharacter);
    }
    if (byte < 0x20 || byte >= 0x7F) {
      host.push_back('%');
      host.push_back(HEX[byte >> 4]);
      host.push_back(HEX[byte & 0xF]);
    } else {
      host.push_back(c);
    }
  }
  return host;
}

// A colon with nothing after it means no port rather than an error. Leading zeros are accepted:
// "0080" is 80.
std::expected<std::optional<std::uint16_t>, UrlError> parse_port(std::string_view raw) {
  if (raw.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : raw) {
    if (!is_digit(c)) {
      return fail(UrlErrorKind::InvalidPortNumber);
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit, so `value` stays at or below 65535 before each multiplication and cannot
    // overflow.
    if (value > 65535) {
      return fail(UrlErrorKind::InvalidPortNumber);
    }
  }
  return static_cast<std::uint16_t>(value);
}

// --------------------------------------------------------------------------
// Paths.

bool is_single_dot(std::string_view segment) {
  // An escaped dot counts as a dot, so "%2e" cannot carry a dot segment past path resolution.
  return segment == "." || segment == "%2e" || segment == "%2E";
}
bool is_double_dot(std::string_view segment) {
  // Only these lengths can match, which spares most other segments the lower-cased copy.
  if (segment.size() != 2 && segment.size() != 4 && segment.size() != 6) {
    return false;
  }
  std::string folded;
  for (char c : segment) {
    folded.push_back(lower(c));
  }
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// A hierarchical path: "." and ".." resolved, each segment encoded.
std::string serialise_path(std::string_view raw, bool special) {
  // The leading slash is removed because the output loop writes one before each segment. An empty
  // path stays empty for other schemes, but a special scheme goes on with one empty segment and
  // gets "/".
  if (!raw.empty() && raw.front() == '/') {
    raw.remove_prefix(1);
  } else if (raw.empty() && !special) {
    return {};
  }
  std::vector<std::string_view> kept;
  auto segments = split(raw, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    bool last = i + 1 == segments.size();
    if (is_double_dot(segments[i])) {
      if (!kept.empty()) {
        // ".." at the root has nothing to remove and is dropped, so a path cannot climb above its
        // start.
        kept.pop_back();
      }
      if (last) {
        // A final dot segment names a directory, so an empty segment keeps the closing slash:
        // "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c".
        kept.emplace_back();
      }
    } else if (is_single_dot(segments[i])) {
      if (last) {
        kept.emplace_back();
      }
    } else {
      kept.push_back(segments[i]);
    }
  }
  std::string out;
  for (std::string_view segment : kept) {
    out.push_back('/');
    append_encoded(out, segment, Part::Path);
  }
  return out;
}

// --------------------------------------------------------------------------
// The whole URL.

// Leading and trailing C0 controls and spaces go; tabs and line breaks go anywhere.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  text.reserve(input.size());
  // Because this runs before the split, a scheme broken by a line feed is joined again and
  // recognised.
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') {
      text.push_back(c);
    }
  }
  return text;
}

// The parts of a URL before each is read; the views point into the cleaned input.
struct Pieces {
  std::string scheme;  // lower-cased
  bool has_authority = false;
  // Set for a path without a leading slash in a non-special URL without authority, such as
  // "mailto:x"; its dot segments are not resolved.
  bool opaque_path = false;
  std::string_view authority;
  std::string_view path;
  // For query and fragment, none differs from empty: a bare trailing "?" is an empty query and is
  // written back.
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Splits the cleaned input `text`; for a special scheme, a backslash before the query
// is rewritten as "/" in place.
std::expected<Pieces, UrlError> split_url(std::string& text) {
  // Scheme: a letter, then letters, digits, "+", "-", "."; then ":".
  std::size_t colon = 0;
  // Captures `colon` by reference, so the first character must be a letter while later ones may
  // also be digits or "+", "-", ".".
  auto in_scheme = [&](char c) {
    return is_alpha(c) || (colon > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'));
  };
  while (colon < text.size() && in_scheme(text[colon])) {
    ++colon;
  }
  // Also catches empty text and text that ends before any colon, both of which count as relative.
  if (colon == 0 || colon >= text.size() || text[colon] != ':') {
    return fail(UrlErrorKind::RelativeUrlWithoutBase);
  }
  Pieces pieces;
  for (char c : std::string_view(text).substr(0, colon)) {
    pieces.scheme.push_back(lower(c));
  }
  const bool special = special_scheme(pieces.scheme) != nullptr;
  const bool is_file = pieces.scheme == "file";

  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The fragment is cut off first, since a "?" after "#" belongs to the fragment and must not
  // start a query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    pieces.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    pieces.query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (special) {
    auto first = text.begin() + static_cast<std::ptrdiff_t>(colon + 1);
    // `rest` now ends before the query, so backslashes in query and fragment survive. The
    // replacement keeps the length, so the views already taken into `text` stay valid.
    std::replace(first, first + static_cast<std::ptrdiff_t>(rest.size()), '\\', '/');
  }
  std::string_view hier = rest;
  auto take_authority = [&] {
    pieces.has_authority = true;
    // Without a slash the authority takes everything left and the path is empty.
    std::size_t end = hier.find('/');
    pieces.authority = hier.substr(0, end);
    pieces.path = end == std::string_view::npos ? std::string_view() : hier.substr(end);
  };
  if (special && !is_file) {
    // Any number of slashes before the host.
    while (!hier.empty() && hier.front() == '/') {
      hier.remove_prefix(1);
    }
    take_authority();
  } else if (hier.starts_with("//")) {
    hier.remove_prefix(2);
    take_authority();
  } else if (is_file) {
    // A file URL without "//" has an empty host.
    pieces.has_authority = true;
    pieces.path = hier;
  } else {
    // Without "//" there is no authority, and the first character decides whether the path is
    // hierarchical.
    pieces.opaque_path = !hier.starts_with("/");
    pieces.path = hier;
  }
  return pieces;
}

struct Authority {
  std::string credentials;  // "user:password@" encoded, or empty
  std::string host;         // serialised; empty for none
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
};

std::expected<Authority, UrlError> parse_authority(std::string_view authority,
                                                   const SchemePort* special) {
  Authority out;
  std::string_view host_port = authority;
  // The last "@" ends the credentials, so in "a@b@h" the user is "a@b", written as "a%40b".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    // The first colon separates user and password; any later one belongs to the password and is
    // encoded.
    std::size_t split_at = userinfo.find(':');
    std::string_view user = userinfo.substr(0, split_at);
    std::string_view password =
        split_at == std::string_view::npos ? std::string_view() : userinfo.substr(split_at + 1);
    // Empty credentials, as in "@h" or ":@h", vanish from the result.
    if (!user.empty() || !password.empty()) {
      append_encoded(out.credentials, user, Part::Userinfo);
      if (!password.empty()) {
        out.credentials.push_back(':');
        append_encoded(out.credentials, password, Part::Userinfo);
      }
      out.credentials.push_back('@');
    }
  }
  std::size_t port_at = std::string_view::npos;
  // Colons inside brackets belong to the IPv6 address, so only one directly after "]" starts a
  // port. Other text after the bracket stays with the host and makes parse_ipv6 fail.
  if (!host_port.empty() && host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close != std::string_view::npos && close + 1 < host_port.size() &&
        host_port[close + 1] == ':') {
      port_at = close + 1;
    }
  } else {
    port_at = host_port.find(':');
  }
  std::string_view raw_host = host_port.substr(0, port_at);
  // The port is read before the host, so its error is reported first when both are bad.
  if (port_at != std::string_view::npos) {
    auto port = parse_port(host_port.substr(port_at + 1));
    if (!port) {
      return std::unexpected(port.error());
    }
    out.port = *port;
  }
  if (raw_host.empty()) {
    // Only a bare "//" may go without a host, and only for other schemes.
    if (special || port_at != std::string_view::npos || !out.credentials.empty()) {
      return fail(UrlErrorKind::EmptyHost);
    }
    return out;
  }
  auto host = special ? parse_domain(raw_host) : parse_opaque_host(raw_host);
  if (!host) {
    return std::unexpected(host.error());
  }
  out.host = std::move(*host);
  // Dropping the default port gives URLs with and without it the same text; port_or_known_default
  // recovers the number from the table.
  if (special && out.port == special->port) {
    out.port.reset();
  }
  return out;
}

// A file URL's host: no credentials, no port; "localhost" is no host.
std::expected<Authority, UrlError> parse_file_authority(std::string_view authority) {
  Authority out;
  if (authority.empty()) {
    return out;
  }
  // Nothing is split off first, so an "@" or ":" outside brackets reaches the domain check and is
  // refused there.
  auto host = parse_domain(authority);
  if (!host) {
    return std::unexpected(host.error());
  }
  // parse_domain has already lower-cased the name, so any spelling of it matches.
  if (*host != "localhost") {
    out.host = std::move(*host);
  }
  return out;
}

// Writes the canonical text, encoding path, query and fragment on the way; credentials and host
// arrive already encoded.
std::string serialise(const Pieces& pieces, const Authority& authority, bool special) {
  std::string out = pieces.scheme;
  out.push_back(':');
  if (pieces.has_authority) {
    out += "//";
    out += authority.credentials;
    out += authority.host;
    if (authority.port) {
      out.push_back(':');
      out += std::to_string(*authority.port);
    }
  }
  if (pieces.opaque_path) {
    append_encoded(out, pieces.path, Part::Path);
  } else {
    std::string path = serialise_path(pieces.path, special);
    // A path starting "//" without a host would read as a host.
    if (!pieces.has_authority && path.starts_with("//")) {
      // For "x:/..//a" the resolved path is "//a"; the prefix makes it "x:/.//a", so "a" is not
      // taken for a host.
      out += "/.";
    }
    out += path;
  }
  if (pieces.query) {
    out.push_back('?');
    append_encoded(out, *pieces.query, special ? Part::SpecialQuery : Part::Query);
  }
  if (pieces.fragment) {
    out.push_back('#');
    append_encoded(out, *pieces.fragment, Part::Fragment);
  }
  return out;
}

}  // namespace

std::string UrlError::to_string() const {
  switch (kind) {
    case UrlErrorKind::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlErrorKind::EmptyHost:
      return "empty host";
    case UrlErrorKind::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlErrorKind::InvalidInternationalDomainName:
      return "invalid international domain name";
    case UrlErrorKind::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlErrorKind::InvalidPortNumber:
      return "invalid port number";
    case UrlErrorKind::TooLong:
      return "URL is longer than " + std::to_string(MAX_URL_BYTES) + " bytes";
    case UrlErrorKind::Malformed:
      break;
  }
  return "invalid URL";
}

// Like the other part accessors, returns a view into text_, which must not outlive or survive a
// change of this Url.
std::string_view Url::scheme() const { return std::string_view(text_).substr(0, scheme_len_); }

std::string_view Url::host() const { return std::string_view(text_).substr(host_pos_, host_len_); }

std::string_view Url::path() const { return std::string_view(text_).substr(path_pos_, path_len_); }

std::optional<std::string_view> Url::query() const {
  // npos marks an absent query; an empty one has a real position and length 0.
  if (query_pos_ == std::string::npos) {
    return std::nullopt;
  }
  return std::string_view(text_).substr(query_pos_, query_len_);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_pos_ == std::string::npos) {
    return std::nullopt;
  }
  return std::string_view(text_).substr(fragment_pos_, fragment_len_);
}

bool Url::is_special() const { return special_scheme(scheme()) != nullptr; }

// An explicitly written default port was dropped during parsing, so it comes from the table here.
// Without a stored port, "file" and schemes outside the table give none.
std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) {
    return port_;
  }
  const SchemePort* row = special_scheme(scheme());
  return row ? row->port : std::nullopt;
}

std::expected<Url, UrlError> parse_url(std::string_view input) {
  // The limit applies to the raw input, before trimming; the canonical text may be longer, because
  // encoding turns one byte into three.
  if (input.size() > MAX_URL_BYTES) {
    return fail(UrlErrorKind::TooLong);
  }
  // `pieces` holds views into this string, so it must stay alive and keep its length until
  // serialise has run.
  std::string text = clean_input(input);
  auto pieces = split_url(text);
  if (!pieces) {
    return std::unexpected(pieces.error());
  }
  const SchemePort* special = special_scheme(pieces->scheme);
  Authority authority;
  if (pieces->has_authority) {
    auto parsed = special && pieces->scheme == "file" ? parse_file_authority(pieces->authority)
                                                      : parse_authority(pieces->authority, special);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    authority = std::move(*parsed);
  }
  std::string out = serialise(*pieces, authority, special != nullptr);

  // Boost.URL reads the serialised text by RFC 3986 and locates its parts.
  auto view = boost::urls::parse_uri(out);
  if (!view) {
    return fail(UrlErrorKind::Malformed);
  }
  Url url;
  // Stores positions instead of pointers, because the text is moved into the Url afterwards and
  // its characters may then live elsewhere.
  auto offset = [&](boost::core::string_view part) {
    return static_cast<std::size_t>(part.data() - view->buffer().data());
  };
  url.scheme_len_ = view->scheme().size();
  if (view->has_authority()) {
    // The serialised host, brackets of an IPv6 address included.
    url.host_pos_ = offset(view->encoded_host());
    url.host_len_ = view->encoded_host().size();
  }
  url.path_pos_ = offset(view->encoded_path());
  url.path_len_ = view->encoded_path().size();
  if (view->has_query()) {
    url.query_pos_ = offset(view->encoded_query());
    url.query_len_ = view->encoded_query().size();
  }
  if (view->has_fragment()) {
    url.fragment_pos_ = offset(view->encoded_fragment());
    url.fragment_len_ = view->encoded_fragment().size();
  }
  // Must come after the last use of `view`, which refers to the characters of `out`.
  url.text_ = std::move(out);
  url.port_ = authority.port;
  return url;
}

// Falls back to the whole canonical text for a URL without a host, so callers get something to
// identify it by; parse errors are passed on.
std::expected<std::string, UrlError> url_host_or_text(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    return std::unexpected(url.error());
  }
  if (url->has_host()) {
    return std::string(url->host());
  }
  return url->as_string();
}

// Discards the error: text that does not parse gives an empty string. A URL without a host still
// gives its canonical text.
std::string remote_domain(std::string_view text) {
  auto host = url_host_or_text(text);
  return host ? std::move(*host) : std::string();
}

}  // namespace kestrine::base
