// The application token held in `AppState`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumo::core::state {

inline constexpr std::size_t kAppTokenLength = 32;
inline constexpr std::string_view kAppTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 32 characters drawn uniformly from A-Z, a-z, 0-9 by the system's secure generator
// (rejection sampling, no bias). Ends the process when the generator fails.
std::string generate_app_token();

}  // namespace vellumo::core::state
