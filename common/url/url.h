// Our URL reader for download and proxy addresses: the WHATWG rules for absolute URLs with a
// host (scheme, credentials, host, port, path, query, fragment), without IDNA mapping and
// without relative references. Serialising a parsed URL and parsing it again gives the same URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::common::url {

inline constexpr std::size_t kMaxUrlBytes = 8192;

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::string host;  // domains in lower case, IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path;  // begins with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  friend bool operator==(const Url&, const Url&) = default;
};

// The URL, or the reason it is none ("empty host", "invalid port number", ...).
std::expected<Url, std::string> parse_url(std::string_view text);
std::string serialize_url(const Url& url);

// http, https, ws, wss and ftp (given in lower case): the schemes read with any number of
// slashes (or backslashes) before the authority, none included.
bool is_special_scheme(std::string_view scheme);

// A proxy setting as it is read: a text that names no scheme of its own ("host:3128",
// "user:pw@host:3128") is "http://" followed by the text. A text names a scheme when it starts
// with one followed by "//", or with a special scheme or a SOCKS one ("socks5:...").
std::string proxy_url_text(std::string_view text);
// `parse_url` of `proxy_url_text`.
std::expected<Url, std::string> parse_proxy_url(std::string_view text);

}  // namespace vellumo::common::url
