// The operating system and architecture as this program names them in every text it sends to a
// service or writes to a log: one place, so that no part of the program says otherwise.
#pragma once

#include <string_view>

namespace vellumo::common::text {

inline constexpr std::string_view kOsText = "linux";
inline constexpr std::string_view kArchText = "x86_64";

}  // namespace vellumo::common::text
