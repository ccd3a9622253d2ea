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

namespace vellumo::core::downloads {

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

}  // namespace vellumo::core::downloads
