/*
 * Tests event names against a fixed ASCII character set and words the error for a refused name.
 */
#include "src/app/events/event_name.h"

#include <fmt/format.h>

namespace vellumo::app {

bool is_valid_event_name(std::string_view name) {
  for (const char c : name) {
    // Bytes of a non-ASCII UTF-8 character match no range, so such names are refused.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  // An empty name also passes, as the loop never runs.
  return true;
}

std::string invalid_event_name_text(std::string_view name) {
  return fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name);
}

std::expected<void, std::string> check_event_name(std::string_view name) {
  if (!is_valid_event_name(name)) return std::unexpected(invalid_event_name_text(name));
  return {};
}

}  // namespace vellumo::app
