// RFC 3339 date-times as milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellumo::app {

// Milliseconds since the Unix epoch of an RFC 3339 date-time with its offset; none when the text
// does not parse or anything follows the date-time.
std::optional<std::int64_t> rfc3339_to_epoch_ms(std::string_view text);

}  // namespace vellumo::app
