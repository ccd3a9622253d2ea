// The addresses the HTTP plug-in may reach: its scope entries' URL patterns, the check of one
// address against them, and where a redirect leads. Plain functions of their input.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/gen/permissions.h"

namespace vellumo::app {

// The URL patterns of an HTTP scope entry ({"url": pattern}); another form is an error.
std::expected<std::vector<gen::UrlPattern>, std::string> convert_http_scope(std::span<const gen::ScopeValue> entries);

// True when `url` is an http or https address that matches an allowed pattern and no denied one.
bool http_scope_allows(std::span<const gen::UrlPattern> allow, std::span<const gen::UrlPattern> deny,
                       std::string_view url);

// The address a redirect's `location` names, from the address that answered with it; none when
// it cannot be read as one.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location);

}  // namespace vellumo::app
