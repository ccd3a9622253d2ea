/*
 * Turns scope entries into URL patterns, tests an address against them and works out where a
 * redirect leads. convert_http_scope yields the kind of lists http_scope_allows takes, and
 * url_fits judges one pattern at a time. resolve_redirect checks no scope, so its result must pass
 * http_scope_allows before it is requested.
 */
#include "src/app/http_scope.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text/ascii.h"

namespace vellumo::app {

namespace {

bool url_fits(const gen::UrlPattern& pattern, const gen::PageAddress& address) {
  if (address.scheme != pattern.scheme) return false;
  if (!gen::glob_match(pattern.host, address.host)) return false;
  // A pattern without a port fits any port. Otherwise a missing port counts as the scheme's
  // default: pattern port 443 fits an https address that names none, but not an http one, which
  // counts as 80.
  if (pattern.port) {
    const std::uint16_t port = address.port.value_or(address.scheme == "https" ? 443 : 80);
    if (port != *pattern.port) return false;
  }
  return gen::glob_match(pattern.path, address.path_and_rest.empty() ? "/" : address.path_and_rest);
}

}  // namespace

std::expected<std::vector<gen::UrlPattern>, std::string> convert_http_scope(std::span<const gen::ScopeValue> entries) {
  std::vector<gen::UrlPattern> patterns;
  for (const auto& entry : entries) {
    if (!entry.is_object() || entry.size() != 1 || !entry.contains("url") || !entry["url"].is_string()) {
      return std::unexpected(fmt::format("invalid http scope entry: {}", entry.dump()));
    }
    auto pattern = gen::parse_url_pattern(entry["url"].get<std::string>());
    // One bad entry fails the whole scope; no partial list is returned.
    if (!pattern) return std::unexpected(pattern.error());
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

bool http_scope_allows(std::span<const gen::UrlPattern> allow, std::span<const gen::UrlPattern> deny,
                       std::string_view url) {
  auto address = gen::parse_page_address(url);
  if (!address || (address->scheme != "http" && address->scheme != "https")) return false;
  const auto fits = [&](const gen::UrlPattern& pattern) { return url_fits(pattern, *address); };
  // A denied match outweighs any allowed one, and an empty allow list permits nothing.
  return std::ranges::any_of(allow, fits) && std::ranges::none_of(deny, fits);
}

std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  location = common::text::trim(location);
  if (location.empty()) return std::nullopt;
  const auto scheme_end = location.find("://");
  const auto first_special = location.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && (first_special == std::string_view::npos || scheme_end < first_special)) {
    return std::string(location);
  }
  auto address = gen::parse_page_address(base);
  if (!address) return std::nullopt;
  if (location.starts_with("//")) return address->scheme + ":" + std::string(location);
  const std::string origin = address->origin();
  if (location.starts_with('/')) return origin + std::string(location);
  // Relative to the folder of the base's path (its query and fragment dropped).
  std::string_view path = address->path_and_rest;
  // Cut first, so that a slash inside the query cannot pass for a folder: "/a/b?x=/c" becomes
  // "/a/b", and location "d" then gives "/a/d".
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  if (location.starts_with('?')) return origin + std::string(path.empty() ? "/" : path) + std::string(location);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return origin + folder + std::string(location);
}

}  // namespace vellumo::app
