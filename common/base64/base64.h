// The one Base64 codec (RFC 4648), standard and URL-safe alphabets. Decoding is strict: a
// character outside the alphabet, padding that is wrong or not allowed, a length no encoding
// gives, or non-zero bits after the last whole byte are refused, so every byte string has exactly
// one accepted text for each alphabet and padding choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumo::common {

enum class Base64Alphabet {
  standard,  // "+" and "/"
  url_safe,  // "-" and "_"
};

enum class Base64Padding {
  required,   // the text is padded with "=" to a multiple of four characters
  forbidden,  // no "=" at all
  optional,   // either unpadded or correctly padded
};

/// `bytes` in Base64; padded with "=" when `padded`.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          bool padded = true);

/// The bytes `text` encodes, or nullopt when it is not strictly valid for `alphabet` and `padding`.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                         Base64Padding padding = Base64Padding::required);

/// Shorthands for the URL-safe alphabet without padding (tokens, JWT segments, PKCE values).
inline std::string base64url_encode(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::url_safe, false);
}
inline std::optional<std::string> base64url_decode(std::string_view text,
                                                   Base64Padding padding = Base64Padding::forbidden) {
  return base64_decode(text, Base64Alphabet::url_safe, padding);
}

}  // namespace vellumo::common
