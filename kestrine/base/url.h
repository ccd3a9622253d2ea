// URLs of remotes, read the way web browsers read them (the WHATWG URL rules),
// in the subset the library meets, on top of Boost.URL's RFC 3986 grammar.
//
// What is kept of the browser rules: leading and trailing C0 controls and
// spaces are dropped and tabs and line breaks removed anywhere; the scheme is
// lower-cased; the special schemes (http, https, ws, wss, ftp, file) read "\"
// as "/", skip any number of slashes before the host, need a host (file
// excepted), lower-case and percent-decode it, read a host ending in a number
// as an IPv4 address (decimal, octal and hexadecimal parts), drop their
// default port and give an empty path "/"; other schemes keep their host's
// case (an opaque host); "." and ".." path segments are resolved; a port above
// 65535 or with a non-digit fails; an empty host counts as no host.
//
// Where the subset differs (it refuses or encodes more, never less): a host
// with non-ASCII characters is refused rather than converted to its ASCII
// form; the characters that RFC 3986 forbids in a host are refused; those it
// forbids elsewhere ("|", "^", "[", "]", "\", "{", "}", "`", a "%" not
// followed by two hexadecimal digits) are percent-encoded, also where a
// browser would keep them; user names and passwords are kept but never needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine::base {

// The longest URL text read; longer texts fail with UrlErrorKind::TooLong.
inline constexpr std::size_t MAX_URL_BYTES = 65536;

enum class UrlErrorKind {
  RelativeUrlWithoutBase,
  EmptyHost,
  InvalidDomainCharacter,
  InvalidInternationalDomainName,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidPortNumber,
  TooLong,
  Malformed,
};

// The parser's error; its text is what callers show as the error's source.
struct UrlError {
  UrlErrorKind kind = UrlErrorKind::Malformed;
  std::string to_string() const;
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

// A parsed URL: the serialised text and its parts. Every view points into the
// serialised text held by the object.
class Url {
 public:
  // The whole serialised URL.
  const std::string& as_string() const { return text_; }
  // Lower-case scheme, without ":".
  std::string_view scheme() const;
  // The host as serialised (a domain, "a.b.c.d", or "[v6]"); empty when none.
  std::string_view host() const;
  bool has_host() const { return host_len_ != 0; }
  // The port written in the URL, unless it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port written, else the special scheme's default port, else none.
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialised path (percent-encoded), possibly empty.
  std::string_view path() const;
  // Query and fragment without their "?" and "#"; none when absent.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // True for the special schemes (http, https, ws, wss, ftp, file).
  bool is_special() const;

 private:
  friend std::expected<Url, UrlError> parse_url(std::string_view text);
  std::string text_;
  std::size_t scheme_len_ = 0;
  std::size_t host_pos_ = 0, host_len_ = 0;
  std::size_t path_pos_ = 0, path_len_ = 0;
  std::size_t query_pos_ = std::string::npos, query_len_ = 0;
  std::size_t fragment_pos_ = std::string::npos, fragment_len_ = 0;
  std::optional<std::uint16_t> port_;
};

// Parses `text` as an absolute URL.
std::expected<Url, UrlError> parse_url(std::string_view text);

// The URL's host when it has one, otherwise the whole serialised URL; the
// parser's error when `text` is not a URL.
std::expected<std::string, UrlError> url_host_or_text(std::string_view text);

// The same with empty text in place of any parse error.
std::string remote_domain(std::string_view text);

}  // namespace kestrine::base
