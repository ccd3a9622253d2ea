/*
 * Turns the text of a JSON Web Token into typed claims and answers questions about them.
 * decode_jwt_user_info cuts the token apart, then decodes, parses and reads the header before the
 * payload, and the small readers turn JSON values into fields or into errors that say what was
 * expected. read_token_claims drops the header, and both the user record and the event are built
 * from its result. The audience check works on claims already decoded. No function keeps state
 * between calls.
 */
#include "kestrine/credential/jwt.h"

#include <openssl/sha.h>

#include <algorithm>

#include "common/base64/base64.h"
#include "kestrine/base/log.h"
#include "kestrine/base/types.h"

namespace kestrine::credential {

namespace {

using api::ApiResult;
using api::JsonValue;

// Returns the bare unexpected rather than an ApiResult, so readers of any result type can return
// it directly.
std::unexpected<api::ApiError> wrong_type(const JsonValue& value, std::string_view expected) {
  return std::unexpected(api::invalid_type(value.describe(), expected));
}

ApiResult<std::string> read_string(const JsonValue& value) {
  if (const auto* text = value.as_string()) return *text;
  return wrong_type(value, "a string");
}

// An optional claim: absent or null is none.
template <class T, class Read>
ApiResult<std::optional<T>> read_optional(const JsonValue* value, Read read) {
  // A null pointer is how members() reports an absent key. A value of the wrong type is still an
  // error: a numeric "name" fails the whole read instead of counting as none.
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read_value = read(*value);
  if (!read_value) return std::unexpected(read_value.error());
  return std::optional<T>{std::move(*read_value)};
}

ApiResult<bool> read_bool(const JsonValue& value) {
  if (const auto* flag = value.as_bool()) return *flag;
  return wrong_type(value, "a boolean");
}

// A negative integer has the right type but the wrong range, so it gets a value error: -5 is
// reported as an invalid value for u64. Every kind other than the two integer ones is reported as
// a wrong type.
ApiResult<std::uint64_t> read_u64(const JsonValue& value) {
  if (const auto* number = value.as_number()) {
    if (number->kind == api::JsonNumber::Kind::PosInt) return number->u;
    if (number->kind == api::JsonNumber::Kind::NegInt) {
      return std::unexpected(api::invalid_value(api::describe_integer(number->i), "u64"));
    }
  }
  return wrong_type(value, "u64");
}

// The members of an object by name, refusing a repeated one among `known`.
template <std::size_t N>
ApiResult<std::array<const JsonValue*, N>> members(const JsonValue& value, const std::array<std::string_view, N>& known,
                                                   std::string_view record) {
  // The result holds pointers into `value`, which must outlive them. Slot i belongs to known[i]
  // and stays null when the key is absent; keys outside `known` are skipped, so extra claims do no
  // harm.
  const auto* object = value.as_object();
  if (object == nullptr) return wrong_type(value, "struct " + std::string(record));
  std::array<const JsonValue*, N> found{};
  for (const auto& [key, member] : *object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != known[i]) continue;
      if (found[i] != nullptr) return std::unexpected(api::duplicate_field(key));
      found[i] = &member;
    }
  }
  return found;
}

// The order is a contract with read_jwt_user_info_map, which picks claims by index: m[0] is "iss"
// and m[6] is "aud". Moving a key here without moving its index there would swap claims.
constexpr std::array<std::string_view, 7> CLAIM_KEYS = {"iss", "sub", "name", "preferred_username",
                                                        "is_service_account", "exp", "aud"};
// read_header relies on this order in the same way.
constexpr std::array<std::string_view, 3> HEADER_KEYS = {"alg", "typ", "kid"};

ApiResult<JsonValue> parse_document(std::string_view text) {
  api::JsonReader reader(text);
  auto value = reader.parse_value();
  if (!value) return std::unexpected(value.error());
  // A parsed value is not enough: the reader must also accept the end of the text.
  if (auto end = reader.end_document(); !end) return std::unexpected(end.error());
  return value;
}

std::unexpected<JwtError> jwt_failure(std::string message) { return std::unexpected(JwtError{std::move(message)}); }

ApiResult<JwtHeader> read_header(const JsonValue& value) {
  auto found = members(value, HEADER_KEYS, "Header");
  if (!found) return std::unexpected(found.error());
  const auto& m = *found;
  // This covers an absent key only. An explicit null gets past it and fails in read_string as a
  // wrong type.
  if (m[0] == nullptr) return std::unexpected(api::missing_field("alg"));
  auto alg = read_string(*m[0]);
  if (!alg) return std::unexpected(alg.error());
  // The comparison is exact, so "hs256" is refused, and so is "none", which is not in the list.
  if (std::find(std::begin(JWT_ALGORITHMS), std::end(JWT_ALGORITHMS), *alg) == std::end(JWT_ALGORITHMS)) {
    return std::unexpected(api::unknown_variant(*alg, JWT_ALGORITHMS, std::size(JWT_ALGORITHMS)));
  }
  JwtHeader header;
  header.alg = std::move(*alg);
  auto typ = read_optional<std::string>(m[1], read_string);
  if (!typ) return std::unexpected(typ.error());
  auto kid = read_optional<std::string>(m[2], read_string);
  if (!kid) return std::unexpected(kid.error());
  header.typ = std::move(*typ);
  header.kid = std::move(*kid);
  return header;
}

}  // namespace

ApiResult<std::vector<std::string>> read_one_or_many(const JsonValue& value) {
  // The single text is tried first and its error is kept, because a value that fits neither form
  // is reported with both reasons.
  auto one = read_string(value);
  if (one) return std::vector<std::string>{std::move(*one)};
  std::string many_error;
  if (const auto* array = value.as_array()) {
    std::vector<std::string> out;
    for (const auto& element : *array) {
      auto text = read_string(element);
      if (!text) {
        // many_error also serves as the failure mark for the loop. For ["a", 5] the loop stops at
        // 5 and the "a" already read is dropped with `out`; an empty array leaves the mark unset
        // and gives an empty list.
        many_error = text.error().text();
        break;
      }
      out.push_back(std::move(*text));
    }
    if (many_error.empty()) return out;
  } else {
    many_error = api::invalid_type(value.describe(), "a sequence").text();
  }
  return std::unexpected(api::ApiError("OneOrMany could not deserialize any variant:\n  One: " + one.error().text() +
                                       "\n  Many: " + many_error));
}

ApiResult<JWTUserInfo> read_jwt_user_info_map(const JsonValue& value) {
  auto found = members(value, CLAIM_KEYS, "JWTUserInfo");
  if (!found) return std::unexpected(found.error());
  const auto& m = *found;
  JWTUserInfo info;
  // Required claims in field order.
  if (m[0] == nullptr) return std::unexpected(api::missing_field("iss"));
  // The first bad claim in this order decides the error: with "sub" missing and "exp" negative,
  // the caller hears about "sub". A repeated claim comes before all of these, since members() has
  // already refused it.
  auto iss = read_string(*m[0]);
  if (!iss) return std::unexpected(iss.error());
  if (m[1] == nullptr) return std::unexpected(api::missing_field("sub"));
  auto sub = read_string(*m[1]);
  if (!sub) return std::unexpected(sub.error());
  auto name = read_optional<std::string>(m[2], read_string);
  if (!name) return std::unexpected(name.error());
  auto username = read_optional<std::string>(m[3], read_string);
  if (!username) return std::unexpected(username.error());
  auto service = read_optional<bool>(m[4], read_bool);
  if (!service) return std::unexpected(service.error());
  if (m[5] == nullptr) return std::unexpected(api::missing_field("exp"));
  auto exp = read_u64(*m[5]);
  if (!exp) return std::unexpected(exp.error());
  if (m[6] == nullptr) return std::unexpected(api::missing_field("aud"));
  auto aud = read_one_or_many(*m[6]);
  if (!aud) return std::unexpected(aud.error());
  // The fields are filled once every claim has been read, so no partly filled record is returned.
  info.iss = std::move(*iss);
  info.sub = std::move(*sub);
  info.name = std::move(*name);
  info.preferred_username = std::move(*username);
  // An absent flag stays none here; the record and the event turn it into false later.
  info.is_service_account = *service;
  info.exp = *exp;
  info.aud = std::move(*aud);
  return info;
}

std::expected<std::pair<JwtHeader, JWTUserInfo>, JwtError> decode_jwt_user_info(std::string_view token) {
  // A token of exactly 1048576 bytes still passes.
  if (token.size() > JWT_TEXT_LIMIT) return jwt_failure("token is too long");
  auto last = token.rfind('.');
  // With last == 0 the next search would start at last - 1, which wraps to the largest size and
  // would search the whole token.
  if (last == std::string_view::npos || last == 0) return jwt_failure("invalid token");
  auto middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return jwt_failure("invalid token");
  // For "aa.bb.cc", last is 5 and middle is 2, so the header is "aa" and the payload is the 5 - 2
  // - 1 = 2 bytes from offset 3, "bb". What follows the last dot is not looked at.
  std::string_view header_text = token.substr(0, middle);
  std::string_view payload_text = token.substr(middle + 1, last - middle - 1);

  auto header_json = vellumo::common::base64url_decode(header_text);
  if (!header_json) return jwt_failure("invalid base64 in the token's header");
  auto header_value = parse_document(*header_json);
  if (!header_value) return jwt_failure("invalid header: " + header_value.error().text());
  auto header = read_header(*header_value);
  if (!header) return jwt_failure("invalid header: " + header.error().text());

  auto payload_json = vellumo::common::base64url_decode(payload_text);
  if (!payload_json) return jwt_failure("invalid base64 in the token's payload");
  auto payload_value = parse_document(*payload_json);
  if (!payload_value) return jwt_failure("invalid claims: " + payload_value.error().text());
  auto claims = read_jwt_user_info_map(*payload_value);
  if (!claims) return jwt_failure("invalid claims: " + claims.error().text());
  return std::pair{std::move(*header), std::move(*claims)};
}

std::expected<JWTUserInfo, JwtError> read_token_claims(std::string_view token) {
  auto decoded = decode_jwt_user_info(token);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->second);
}

// Every decoding failure becomes none, so a caller that needs the reason must use
// read_token_claims. The expiry is copied and not compared with the clock.
std::optional<UserTokenInfo> jwt_user_from_token(std::string_view token) {
  auto claims = read_token_claims(token);
  if (!claims) return std::nullopt;
  return UserTokenInfo{claims->sub,
                       claims->name.value_or(""),
                       std::string(token),
                       claims->preferred_username.value_or(""),
                       claims->exp * 1000,
                       claims->is_service_account.value_or(false)};
}

std::optional<api::KestrineAuthUserTokenEventData> user_token_event(std::string token) {
  auto claims = read_token_claims(token);
  if (!claims) return std::nullopt;
  api::KestrineAuthUserTokenEventData event;
  event.id = base::KestrineString::make(claims->sub);
  event.name = base::KestrineString::make(claims->name.value_or(""));
  // The token is moved from here, which is possible because the claims were read earlier and own
  // their strings.
  event.token = base::string_into_kestrine(std::move(token));
  event.preferredUsername = base::KestrineString::make(claims->preferred_username.value_or(""));
  event.flagServiceAccount = claims->is_service_account.value_or(false);
  event.expires = claims->exp * 1000;
  return event;
}

// The issuer counts as an acceptable domain even when "aud" does not list it. Repeated entries are
// kept.
std::vector<std::string> acceptable_jwt_domains(const JWTUserInfo& info) {
  std::vector<std::string> domains;
  domains.reserve(info.aud.size() + 1);
  domains.push_back(info.iss);
  domains.insert(domains.end(), info.aud.begin(), info.aud.end());
  return domains;
}

bool domain_matches_any(std::string_view domain, std::span<const std::string> entries) {
  for (std::string_view entry : entries) {
    // With ".example.com" the entry becomes "example.com", 11 bytes. The 15-byte domain
    // "api.example.com" ends with it and has a dot at 15 - 11 - 1 = 3, so it matches;
    // "badexample.com" has "d" at that place and does not. The size test comes first to keep that
    // index from wrapping.
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (domain == entry) return true;
    if (domain.size() > entry.size() && domain.ends_with(entry) && domain[domain.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Entries are compared as whole texts, so an issuer written as a URL does not match a bare host
// name.
TracedResult<void> check_jwt_audience(const JWTUserInfo& info, std::string_view domain) {
  auto domains = acceptable_jwt_domains(info);
  if (domain_matches_any(domain, domains)) return {};
  // The list is put together by hand before the log call, so the level is tested first to spare
  // that work. Two entries give ["a", "b"].
  if (base::log_enabled(base::LogLevel::Debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < domains.size(); ++i) list += (i == 0 ? "\"" : ", \"") + domains[i] + "\"";
    list += "]";
    base::kestrine_log(base::LogLevel::Debug, JWT_LOG_TARGET,
                       "JWT acceptable domains '{}' does not contain '{}' - forbidding JWT leak", list, domain);
  }
  return std::unexpected(
      error_set::traced_error_owned("JWT 'aud' does not specify remote domain '" + std::string(domain) + "'"));
}

std::string token_fingerprint(std::string_view token) {
  // Without this test the empty text would get a fingerprint of its own and look like a real
  // token.
  if (token.empty()) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // Equal tokens give equal fingerprints, but with 8 of the 32 digest bytes kept the result suits
  // matching log lines, not proving that two tokens are the same.
  return base::fmt_hex(std::span<const std::uint8_t>(digest, 8));
}

}  // namespace kestrine::credential
