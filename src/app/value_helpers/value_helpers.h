// Small value helpers that several subsystems share: bounded counts and claim texts read
// from JSON, URL-safe Base64 of 32-byte values, the POST test of the local server and the
// trim rule of the Blender installer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumo::app {

// Largest count that `bounded_count` accepts.
inline constexpr std::uint64_t kMaxBoundedCount = 100'000;

// A non-negative integer JSON number of at most 100,000; nothing for any other value.
std::optional<std::uint64_t> bounded_count(const nlohmann::json* value);

// A JSON string unchanged, or a non-negative integer as its decimal text; nothing otherwise.
std::optional<std::string> claim_text(const nlohmann::json* value);

// URL-safe Base64 (RFC 4648, "-" and "_") without padding: always 43 characters.
std::string base64url_32(const std::array<std::uint8_t, 32>& bytes);

// True for every HTTP method except exactly "POST" (case-sensitive).
bool is_not_post(std::string_view method);

// True for Unicode White_Space characters and for ':', '\'' and '"'.
bool is_trim_char(char32_t character);

// Removes characters for which `is_trim_char` holds from both ends of a UTF-8 text.
std::string trim_trim_chars(std::string_view text);

}  // namespace vellumo::app
