// The one redactor for response bodies that end up in an error text: the values of
// access_token, refresh_token, provider_token, provider_refresh_token and id_token (JSON or
// form-encoded) and every JWT-shaped run (an encrypted token's five segments too) become
// "[REDACTED]"; the result (at most its first `kResponseScanLimit` bytes, ended at a word's end)
// then passes the log redaction whole (URLs without user-info or query values, the secret forms,
// secret-named fields), and only then is it cut to 600 bytes (at a character boundary). No NUL
// of the body reaches the result. The scan is a single left-to-right pass whose time is linear
// in the body's length, whatever the body holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumo::core::auth {

inline constexpr std::size_t kRedactedBodyLimit = 600;
// How much of a scanned body is redacted before the cut: every byte of the answer comes from
// within it, whatever the redaction takes out or adds.
inline constexpr std::size_t kResponseScanLimit = 4096;

std::string redact_response_body(std::string_view body);

namespace detail {
// The same, adding to `*examined` (when given) the number of byte looks it took.
std::string redact_response_body_counted(std::string_view body, std::size_t* examined);
}  // namespace detail

}  // namespace vellumo::core::auth
