// The rule for front-end event names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vellumo::app {

// True when the name holds only ASCII letters, digits and '-', '/', ':', '_'.
bool is_valid_event_name(std::string_view name);

// The error of an emit whose event name breaks the rule.
std::string invalid_event_name_text(std::string_view name);

// Checks the name; the error is `invalid_event_name_text(name)`.
std::expected<void, std::string> check_event_name(std::string_view name);

}  // namespace vellumo::app
