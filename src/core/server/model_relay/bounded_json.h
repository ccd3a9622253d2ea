// The relay's own reads of bodies it forwards (diagnostics only, never what is sent): one JSON
// text parsed with its nesting bounded, so that a hostile body cannot exhaust the stack. A text
// nested deeper than the bound counts as not JSON; it is still forwarded unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumo::core::server::model_relay {

inline constexpr std::size_t kMaxDiagnosticJsonDepth = 128;

// The value of `text` when it is exactly one JSON value nested at most 128 deep.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text);

}  // namespace vellumo::core::server::model_relay
