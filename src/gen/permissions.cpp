/*
 * Decides whether a page in a given window may run a command, and builds the plugin settings with
 * the update endpoint and key. build_resolved_permissions turns constant table rows into grants
 * and scopes; check_command parses the page address, looks the command up and collects the grants
 * whose origin and window both fit. permission_check wraps that decision as a callback and puts
 * the scope ids in the request; command_scope joins the allow and deny lists of such ids.
 * Admissions and the callback point into the ResolvedPermissions object, so it must outlive them
 * unchanged.
 */
#include "src/gen/permissions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/webview/webview.h"

namespace vellumo::gen {
namespace {

constexpr std::string_view kPluginCommandPrefix = "plugin:";
// A page address longer than this is judged as no address at all (and so matches no grant).
constexpr std::size_t kMaxPageAddressBytes = 64 * 1024;
// The update-signing public key of the releases: base64 of a two-line minisign key text.
constexpr std::string_view kDefaultUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUFBODQyNEQ3QzZDNzc1NwpSV1JYZDJ4OFRVS29xaTRJUGcrdkxUZlh4TkI3T2"
    "FWUjJIbVBDK2dFQ0ZNOFZlSUJsWkoyVFB0VAo=";

// How a constant of the table that does not parse stops the start.
constexpr std::string_view kUnwrapFailure = "called `Result::unwrap()` on an `Err` value";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits hold the largest port, so "65536" passes here and is stopped by the range check
  // below. from_chars takes no sign or leading space, and the end comparison refuses trailing text
  // such as "80x".
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A '*' is refused, so a URL pattern has to name its scheme outright. The casts matter because
// isalpha and isalnum are undefined for negative char values.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::ranges::all_of(scheme, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Matches one bracket expression starting at pattern[at] == '['. Sets `next` past it. A '['
// without its closing ']' is an ordinary character.
bool bracket_match(std::string_view pattern, std::size_t at, char c, std::size_t& next) {
  std::size_t i = at + 1;
  bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  std::size_t first = i;
  bool matched = false;
  // A ']' directly after '[' or the negation sign is a member, not the end: "[]x]" matches ']' or
  // 'x'.
  while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
    char low = pattern[i];
    // A '-' makes a range only with a member after it; in "[a-]" it stands for itself. Bounds
    // compare as unsigned bytes, so values above 0x7f sort after ASCII.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      char high = pattern[i + 2];
      if (static_cast<unsigned char>(low) <= static_cast<unsigned char>(c) &&
          static_cast<unsigned char>(c) <= static_cast<unsigned char>(high)) {
        matched = true;
      }
      i += 3;
    } else {
      if (low == c) matched = true;
      ++i;
    }
  }
  if (i >= pattern.size()) {  // unclosed: a literal '['
    next = at + 1;
    return c == '[';
  }
  next = i + 1;
  // For "[!a-c]" and 'd', matched is false and negated true, so the result is true; for 'b' both
  // are true, so it is false.
  return matched != negated;
}

bool window_fits(const CommandGrant& grant, std::string_view window) {
  // One web view per window: the web view carries its window's label.
  auto matches = [&](const std::string& pattern) { return glob_match(pattern, window); };
  // Either list is enough, and a grant with both lists empty fits no window.
  return std::ranges::any_of(grant.webviews, matches) || std::ranges::any_of(grant.windows, matches);
}

bool loopback_development_origin(const PageAddress& page) {
  std::string origin = page.origin();
  // Compares whole origin texts, so a default port left out of the address is not filled in here,
  // unlike in remote_fits.
  return std::ranges::find(kLoopbackDevelopmentOrigins, origin) != std::end(kLoopbackDevelopmentOrigins);
}

bool remote_fits(const UrlPattern& pattern, const PageAddress& page) {
  if (page.scheme != pattern.scheme) return false;
  if (!glob_match(pattern.host, page.host)) return false;
  if (pattern.port) {
    // An address without a port counts as 443 for https and 80 for any other scheme. A pattern
    // without a port skips this test and takes any port.
    std::uint16_t port = page.port.value_or(page.scheme == "https" ? 443 : 80);
    if (port != *pattern.port) return false;
  }
  // The text compared includes query and fragment: "/app" does not fit "/app?x=1", while "/app*"
  // does.
  if (!glob_match(pattern.path, page.path_and_rest.empty() ? "/" : page.path_and_rest)) return false;
  // Only the loopback development servers are ever admitted as remote pages.
  return loopback_development_origin(page);
}

std::string environment_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable set to empty text counts as unset.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one remembered star: linear space, no recursion.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // A star first stands for nothing; it can later grow over any byte, '/' included.
      star = p++;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      if (pattern[p] == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pattern[p] == '[') {
        std::size_t next = 0;
        if (bracket_match(pattern, p, text[t], next)) {
          p = next;
          ++t;
          continue;
        }
      } else if (pattern[p] == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // On a mismatch the last star takes one more byte and matching resumes after it. For "*ab" on
    // "aab", 'b' fails against the second 'a', so p and t both return to 1, and "ab" then matches.
    // Earlier stars need no second try, as the last one can absorb whatever they could.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid URL pattern {:?}: {}", text, why));
  };
  auto separator = text.find("://");
  if (separator == std::string_view::npos) return fail("no scheme");
  UrlPattern pattern;
  pattern.text = std::string(text);
  pattern.scheme = lowered(text.substr(0, separator));
  if (!valid_scheme(pattern.scheme)) return fail("invalid scheme");
  std::string_view rest = text.substr(separator + 3);
  if (rest.find_first_of("?#@") != std::string_view::npos) return fail("search, hash and user parts are not supported");
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size()) : std::string_view();
  std::string_view host = authority;
  // No port, an empty one and "*" all leave pattern.port unset, which remote_fits reads as any
  // port.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port != "*" && !port.empty()) {
      auto number = parse_port(port);
      if (!number) return fail("invalid port");
      pattern.port = number;
    }
  }
  if (host.empty()) return fail("empty host");
  pattern.host = lowered(host);
  // A bare host admits every path; a longer path keeps its case, unlike scheme and host.
  pattern.path = path.empty() || path == "/" ? "*" : std::string(path);
  return pattern;
}

std::string PageAddress::origin() const {
  return port ? fmt::format("{}://{}:{}", scheme, host, *port) : fmt::format("{}://{}", scheme, host);
}

std::optional<PageAddress> parse_page_address(std::string_view url) {
  if (url.size() > kMaxPageAddressBytes) return std::nullopt;
  // The cast keeps bytes above 0x7f from counting as negative and being refused with the control
  // characters.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  PageAddress page;
  page.scheme = lowered(url.substr(0, separator));
  if (!valid_scheme(page.scheme)) return std::nullopt;
  std::string_view rest = url.substr(separator + 3);
  std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  page.path_and_rest = std::string(rest.substr(authority_end));
  // With these refused, the authority can only be a host and an optional port. An '@' in the path
  // or query is still accepted.
  if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so its port is looked for only after the ']'; the
  // brackets stay in the host.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // A bare trailing colon counts as no port, but a port text that does not parse voids the whole
  // address, as with "1:2" from "host:1:2".
  if (!port.empty()) {
    page.port = parse_port(port);
    if (!page.port) return std::nullopt;
  }
  page.host = lowered(host);
  return page;
}

// ---------------------------------------------------------------------------------------------

std::expected<ResolvedPermissions, std::string> build_resolved_permissions() {
  ResolvedPermissions permissions;
  for (const detail::KeyRow& row : detail::permission_key_rows()) {
    std::vector<CommandGrant> grants;
    grants.reserve(row.grants.size());
    for (const detail::GrantRow& grant_row : row.grants) {
      CommandGrant grant;
      if (grant_row.origin == detail::GrantOrigin::kRemote) {
        auto pattern = parse_url_pattern(grant_row.pattern);
        if (!pattern) return std::unexpected(fmt::format("{}: {}", kUnwrapFailure, pattern.error()));
        grant.origin = CommandGrant::Origin::kRemote;
        grant.remote = std::move(*pattern);
      }
      grant.windows.emplace_back(grant_row.window);
      grant.scope_id = grant_row.scope_id;
      grants.push_back(std::move(grant));
    }
    permissions.allowed.emplace_hint(permissions.allowed.end(), std::string(row.key), std::move(grants));
  }
  auto convert = [](const detail::ScopeRow& row) {
    CommandScope scope;
    for (std::string_view text : row.allow) scope.allow.push_back(ScopeValue::parse(text));
    for (std::string_view text : row.deny) scope.deny.push_back(ScopeValue::parse(text));
    return scope;
  };
  for (const detail::ScopeRow& row : detail::command_scope_rows()) {
    // A repeated id replaces the earlier scope rather than adding to it.
    permissions.command_scopes.insert_or_assign(row.id, convert(row));
  }
  for (const detail::ScopeRow& row : detail::global_scope_rows()) {
    permissions.global_scopes.insert_or_assign(std::string(row.plugin), convert(row));
  }
  // With this off, check_command lets non-plugin commands from the app's own pages through without
  // consulting the table.
  permissions.check_app_commands = false;
  return permissions;
}

std::string update_manifest_host() {
  std::string host = environment_or("VELLUMO_UPDATE_MANIFEST_HOST", kDefaultUpdateManifestHost);
  while (host.ends_with('/')) host.pop_back();
  return host;
}

std::string update_public_key() { return environment_or("VELLUMO_UPDATE_PUBLIC_KEY", kDefaultUpdatePublicKey); }

PluginSettings build_plugin_settings() {
  PluginSettings settings;
  for (const detail::SettingRow& row : detail::plugin_setting_rows()) {
    // json::parse throws on malformed text, so a bad row leaves by exception, whereas a bad URL
    // pattern in build_resolved_permissions comes back as an error value.
    settings.insert_or_assign(std::string(row.plugin), nlohmann::json::parse(row.json));
  }
  // Runs after the rows, so the two values below replace any the updater row holds while its other
  // members stay. Without such a row the new entry is null and becomes an object on the first
  // assignment.
  nlohmann::json& updater = settings["updater"];
  updater["endpoints"] = nlohmann::json::array({update_manifest_host() + std::string(kUpdateManifestPath)});
  updater["pubkey"] = update_public_key();
  return settings;
}

std::vector<std::string> update_endpoints(const PluginSettings& settings) {
  std::vector<std::string> endpoints;
  auto updater = settings.find("updater");
  // A missing or wrongly typed setting gives an empty list, not an error.
  if (updater == settings.end() || !updater->second.is_object()) return endpoints;
  auto list = updater->second.find("endpoints");
  if (list == updater->second.end() || !list->is_array()) return endpoints;
  for (const auto& member : *list) {
    if (member.is_string()) endpoints.push_back(member.get<std::string>());
  }
  return endpoints;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint64_t> Admission::scope_ids() const {
  std::vector<std::uint64_t> ids;
  for (const CommandGrant* grant : grants) {
    // An id shared by two grants appears twice, and command_scope then joins its entries twice.
    if (grant->scope_id) ids.push_back(*grant->scope_id);
  }
  return ids;
}

bool is_local_page(std::string_view page_url) {
  auto page = parse_page_address(page_url);
  return page && page->origin() == platform::webview::kAppOrigin;
}

std::string not_allowed_message(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::expected<Admission, std::string> check_command(const ResolvedPermissions& permissions, std::string_view command,
                                                    std::string_view window, std::string_view page_url) {
  auto page = parse_page_address(page_url);
  const bool local = page && page->origin() == platform::webview::kAppOrigin;
  const bool plugin_command = command.starts_with(kPluginCommandPrefix);
  Admission admission;
  // consulted stays false on this path, which tells it apart from an admission backed by grants.
  if (!plugin_command && local && !permissions.check_app_commands) return admission;
  admission.consulted = true;
  // Denial comes first and looks at the command alone, so no grant can outweigh it for some window
  // or origin.
  if (permissions.denied.contains(command)) return std::unexpected(not_allowed_message(command));
  auto entry = permissions.allowed.find(command);
  if (entry == permissions.allowed.end()) return std::unexpected(not_allowed_message(command));
  for (const CommandGrant& grant : entry->second) {
    // Local grants serve only local pages and remote grants only remote ones; an address that does
    // not parse is neither, so it gets no grant.
    bool origin_fits = grant.origin == CommandGrant::Origin::kLocal
                           ? local
                           : (!local && page && grant.remote && remote_fits(*grant.remote, *page));
    // Collects every fitting grant instead of stopping at the first, because each may carry its
    // own scope id.
    if (origin_fits && window_fits(grant, window)) admission.grants.push_back(&grant);
  }
  if (admission.grants.empty()) return std::unexpected(not_allowed_message(command));
  return admission;
}

platform::webview::PermissionCheck permission_check(const ResolvedPermissions& permissions) {
  return [&permissions](platform::webview::CommandRequest& request) -> std::optional<platform::webview::Json> {
    std::string_view page = request.page_url.empty() ? std::string_view(request.origin) : request.page_url;
    auto admission = check_command(permissions, request.command, request.window_label, page);
    // A returned value is the refusal text, nullopt an admission. A refused request keeps the
    // scope_ids it came with.
    if (!admission) return platform::webview::Json(admission.error());
    request.scope_ids = admission->scope_ids();
    return std::nullopt;
  };
}

std::expected<CommandScope, std::string> command_scope(const ResolvedPermissions& permissions,
                                                       std::span<const std::uint64_t> scope_ids) {
  CommandScope joined;
  for (std::uint64_t id : scope_ids) {
    auto entry = permissions.command_scopes.find(id);
    // An unknown id fails the whole join; skipping it could lose deny entries and widen the scope.
    // build_resolved_permissions does not compare grant ids with scope rows, so a mismatch first
    // shows here.
    if (entry == permissions.command_scopes.end()) {
      return std::unexpected(fmt::format("missing command scope for key {}", id));
    }
    joined.allow.insert(joined.allow.end(), entry->second.allow.begin(), entry->second.allow.end());
    joined.deny.insert(joined.deny.end(), entry->second.deny.begin(), entry->second.deny.end());
  }
  return joined;
}

}  // namespace vellumo::gen
