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

// The length of the scheme, its colon and the slashes (or backslashes) after it when `text`
// begins with a URL's scheme: any scheme followed by "//" (or "\/", as JSON writes a slash), or a
// special one, which is read without slashes too ("http:u:p@h"). 0 otherwise.
std::size_t scheme_prefix_length(std::string_view text);

// The rule every outward text of both programs follows for a URL or a URL-like text (a remote
// written git-style, "alice:P/W@host:repo"): an "@" before the query or fragment ends a
// user-info, whatever a reader makes of the text, and nothing between the scheme's prefix and
// the last such "@" is kept ("kestrines://alice:P/W@host" → "kestrines://host"). A text without
// such an "@" is returned as it is.
std::string without_user_info(std::string_view text);

// A URL or URL-like text as every outward text of both programs shows it (a log line, a report,
// an error answer, a remote in a message): nothing up to the last "@" that may end a user-info
// (before the query or fragment, or past a "?" or "#" a password may hold: "alice:P?W@host"), the
// URL written from what our reader makes of the rest, every query and fragment value replaced by
// its hash ("[hash:" and the first 6 bytes of its SHA-256 in hex, "]"), parameter names kept. A
// text the reader refuses loses everything between its scheme and its last "@", and every value
// after its first "?" or "#". A text with nothing to hide (no "@", "?" or "#") is returned as it
// is; applying it again to its own result changes nothing, nor to a query a text's redaction
// labelled ("?user=[hash:…]&[REDACTED:password]").
std::string redacted_url(std::string_view url);
// The same for a text the reader is not asked about (a user-info written without a scheme,
// "corp:PW@10.0.0.5:3128"): its scheme and slashes as written, nothing up to its last "@", its
// path as written and its values hashed.
std::string redacted_unparsed_url(std::string_view text);

// A proxy setting read as a proxy: "[scheme://][user[:password]@]host[:port][/]". A text that
// names no scheme of its own ("host:3128", "user:pw@host:3128", "CORP\alice:pw@host:3128") is
// read as "http://" followed by the text; a special or SOCKS scheme may be followed by its colon
// and any slashes ("http:host:3128"). The user-info runs to the text's last "@", whatever it
// holds ("/", "#", "?", "\" of a `DOMAIN\user` name): the user name up to its first ":", the
// password after it, both percent-encoded (an existing "%" kept), so that the serialised URL hands
// them to the HTTP library whole. A scheme written without "://" ("http//", "https;//",
// "socks5//") is refused, never taken for a user or a host. What follows the host and port
// (from a "/", "\", "?" or "#") is no part of a proxy: the URL's path is "/".
std::expected<Url, std::string> parse_proxy_url(std::string_view text);

}  // namespace vellumo::common::url
