// The claims of the JSON Web Tokens that identify a user to a remote server. A token is read,
// never verified (the remote server does that): its header must name a known signature
// algorithm, its payload must hold the claims below. Beside the reader: the converters to the
// user's token record and event, the audience check that keeps a token from being sent to a
// remote it does not name, the domain match it uses, and a short fingerprint of a token for logs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrine/api/json_reader.h"
#include "kestrine/api/records.h"
#include "kestrine/credential/token_store.h"

namespace kestrine::credential {

inline constexpr std::string_view JWT_LOG_TARGET = "kestrine_credential::jwt";
// A token longer than this is refused before it is decoded.
inline constexpr std::size_t JWT_TEXT_LIMIT = 1 << 20;

// The signature algorithms a token's header may name.
inline constexpr std::string_view JWT_ALGORITHMS[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                      "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

struct JwtHeader {
  std::string alg;
  std::optional<std::string> typ;
  std::optional<std::string> kid;
};

struct JWTUserInfo {
  std::string iss;
  std::string sub;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  std::optional<bool> is_service_account;
  std::uint64_t exp = 0;
  std::vector<std::string> aud;
  friend bool operator==(const JWTUserInfo&, const JWTUserInfo&) = default;
};

// A decoding failure; the text names what was wrong.
struct JwtError {
  std::string message;
  const std::string& to_string() const { return message; }
};

struct UserTokenInfo {
  std::string user_id;
  std::string name;
  std::string token;
  std::string preferred_username;
  std::uint64_t expires_at_ms = 0;
  bool is_service_account = false;
  friend bool operator==(const UserTokenInfo&, const UserTokenInfo&) = default;
};

// A list of texts from either one text or a list of texts.
api::ApiResult<std::vector<std::string>> read_one_or_many(const api::JsonValue& value);
// The claims object of a token's payload.
api::ApiResult<JWTUserInfo> read_jwt_user_info_map(const api::JsonValue& value);

// Splits the token at its last two ".", reads the header (its `alg` must be known) and the
// claims; nothing is verified.
std::expected<std::pair<JwtHeader, JWTUserInfo>, JwtError> decode_jwt_user_info(std::string_view token);
// The claims alone.
std::expected<JWTUserInfo, JwtError> read_token_claims(std::string_view token);

std::optional<UserTokenInfo> jwt_user_from_token(std::string_view token);
// The user-token event built from a token (the record takes over the token text); none when the
// token does not decode.
std::optional<api::KestrineAuthUserTokenEventData> user_token_event(std::string token);

// The issuer, then every audience entry.
std::vector<std::string> acceptable_jwt_domains(const JWTUserInfo& info);
inline std::vector<std::string> token_domains(const JWTUserInfo& info) { return acceptable_jwt_domains(info); }

// True when an entry (less one leading ".") equals the domain, or the domain ends in "." and the
// entry. Exact bytes, no case folding.
bool domain_matches_any(std::string_view domain, std::span<const std::string> entries);

// Ok when the token names the domain; otherwise "JWT 'aud' does not specify remote domain '{}'".
TracedResult<void> check_jwt_audience(const JWTUserInfo& info, std::string_view domain);

// The first 8 bytes of the text's SHA-256 as 16 hexadecimal digits; empty for the empty text.
std::string token_fingerprint(std::string_view token);

}  // namespace kestrine::credential
