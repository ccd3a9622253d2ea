/*
 * Checks how identity tokens are taken apart and how their claims are used. Tokens are built from
 * plain JSON by a small helper, then decoded into claims, turned into a user record or an event,
 * or compared with a remote domain. A table covers the decoder's accepted forms and its exact
 * error texts, and a second one the domain matching on which the audience check depends. Log
 * output is watched where a refusal must also leave a record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "kestrine/credential/jwt.h"
#include "tests/kestrine/credential/harness.h"

namespace kestrine::credential {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Header and payload are encoded without padding, but the signature is appended as given, so a row
// can pass text that is not base64 there.
std::string jwt(std::string_view header, std::string_view payload, std::string_view signature = "c2ln") {
  return vellumo::common::base64url_encode(header) + "." + vellumo::common::base64url_encode(payload) + "." +
         std::string(signature);
}
const std::string HS256 = R"({"alg":"HS256","typ":"JWT"})";

struct ClaimsCase {
  const char* name;
  std::string token;
  // Set when the token must decode, and empty when it must be refused. An empty `failure` beside
  // empty claims means that the wording is not checked.
  std::optional<JWTUserInfo> claims;
  std::string failure;  // exact text of a failure
};

std::vector<ClaimsCase> claims_cases() {
  JWTUserInfo full{"https://issuer.example", "user-1", "Ann", "ann", true, 1700000000, {"a.example", "b.example"}};
  // Shared by the rows that spell the same claims differently: one audience text equals a list of
  // one, and a null name equals an absent one.
  JWTUserInfo bare{"iss", "sub", std::nullopt, std::nullopt, std::nullopt, 5, {"aud"}};
  // The signature part is not decoded here, so garbage in it changes nothing. Unknown claims are
  // ignored, but a repeated known one is an error. A negative `exp` is reported as an invalid
  // value because it is still an integer, whereas text and fractions are invalid types. The
  // audience may take two forms, so its error lists why each of them failed. Padding characters in
  // the payload are refused.
  return {
      {"all claims", jwt(HS256, R"({"iss":"https://issuer.example","sub":"user-1","name":"Ann",)"
                                R"("preferred_username":"ann","is_service_account":true,"exp":1700000000,)"
                                R"("aud":["a.example","b.example"],"other":{"x":[1,2]}})"),
       full, ""},
      {"garbage signature", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":5,"aud":"aud"})", "%%not-base64%%"), bare,
       ""},
      {"aud as one text", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":5,"aud":"aud"})"), bare, ""},
      {"aud as list of one", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":5,"aud":["aud"]})"), bare, ""},
      {"null optionals", jwt(HS256, R"({"iss":"iss","sub":"sub","name":null,"exp":5,"aud":"aud"})"), bare, ""},
      {"every algorithm of the list", jwt(R"({"alg":"EdDSA"})", R"({"iss":"iss","sub":"sub","exp":5,"aud":"aud"})"),
       bare, ""},
      {"no exp", jwt(HS256, R"({"iss":"iss","sub":"sub","aud":"aud"})"), std::nullopt,
       "invalid claims: missing field `exp`"},
      {"exp as text", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":"5","aud":"aud"})"), std::nullopt,
       "invalid claims: invalid type: string \"5\", expected u64"},
      {"exp as fraction", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":1.5,"aud":"aud"})"), std::nullopt,
       "invalid claims: invalid type: floating point `1.5`, expected u64"},
      {"exp negative", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":-1,"aud":"aud"})"), std::nullopt,
       "invalid claims: invalid value: integer `-1`, expected u64"},
      {"no iss", jwt(HS256, R"({"sub":"sub","exp":5,"aud":"aud"})"), std::nullopt,
       "invalid claims: missing field `iss`"},
      {"no aud", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":5})"), std::nullopt,
       "invalid claims: missing field `aud`"},
      {"aud a number", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":5,"aud":5})"), std::nullopt,
       "invalid claims: OneOrMany could not deserialize any variant:\n  One: invalid type: integer `5`, expected a "
       "string\n  Many: invalid type: integer `5`, expected a sequence"},
      {"aud a list holding a number", jwt(HS256, R"({"iss":"iss","sub":"sub","exp":5,"aud":["a",1]})"), std::nullopt,
       "invalid claims: OneOrMany could not deserialize any variant:\n  One: invalid type: sequence, expected a "
       "string\n  Many: invalid type: integer `1`, expected a string"},
      {"repeated claim", jwt(HS256, R"({"iss":"a","iss":"b","sub":"sub","exp":5,"aud":"x"})"), std::nullopt,
       "invalid claims: duplicate field `iss`"},
      {"unknown algorithm", jwt(R"({"alg":"none"})", R"({"iss":"iss","sub":"sub","exp":5,"aud":"aud"})"),
       std::nullopt, ""},
      {"no algorithm", jwt(R"({"typ":"JWT"})", R"({"iss":"iss","sub":"sub","exp":5,"aud":"aud"})"), std::nullopt,
       "invalid header: missing field `alg`"},
      {"one dot", "abc.def", std::nullopt, "invalid token"},
      {"padded payload", vellumo::common::base64url_encode(HS256) + "." +
                             vellumo::common::base64_encode(R"({"iss":"i","sub":"s","exp":5,"aud":"a"})",
                                                            vellumo::common::Base64Alphabet::url_safe, true) +
                             "=.sig",
       std::nullopt, "invalid base64 in the token's payload"},
      {"payload not JSON", jwt(HS256, "{\"iss\":"), std::nullopt, ""},
  };
}

TEST(JwtClaims, DecodeTable) {
  for (const auto& c : claims_cases()) {
    // The assertions below end the whole test at the first row with the wrong outcome, and the
    // trace tells which row that was.
    SCOPED_TRACE(c.name);
    auto decoded = read_token_claims(c.token);
    if (c.claims) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(*decoded, *c.claims);
    } else {
      ASSERT_FALSE(decoded.has_value());
      // Rows without a text leave the wording open and ask only for a refusal.
      if (!c.failure.empty()) {
        EXPECT_EQ(decoded.error().message, c.failure);
      }
    }
  }
}

TEST(JwtClaims, HeaderIsReturnedWithTheClaims) {
  auto decoded = decode_jwt_user_info(jwt(R"({"alg":"RS256","kid":"k1"})", R"({"iss":"i","sub":"s","exp":1,"aud":"a"})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->first.alg, "RS256");
  EXPECT_EQ(decoded->first.kid, "k1");
}

TEST(JwtConverters, UserInfoAndEventFromOneToken) {
  std::string token = jwt(HS256, R"({"iss":"i","sub":"user-7","exp":1000,"aud":"a"})");
  auto info = jwt_user_from_token(token);
  ASSERT_TRUE(info.has_value());
  // The `exp` claim counts seconds and the record milliseconds, so 1000 becomes 1000000. Absent
  // names turn into empty strings, and the whole token is carried along.
  EXPECT_EQ(*info, (UserTokenInfo{"user-7", "", token, "", 1000000, false}));
  auto event = user_token_event(token);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->id.view(), "user-7");
  EXPECT_EQ(event->name.view(), "");
  // An absent name must reach the event as an empty text, which is not the same as a null one.
  EXPECT_FALSE(event->name.is_null());
  EXPECT_EQ(event->preferredUsername.view(), "");
  EXPECT_EQ(event->token.view(), token);
  EXPECT_EQ(event->expires, 1000000u);
  EXPECT_FALSE(event->flagServiceAccount);
  // The event's texts are released by hand, so this has to stay after the last look at their
  // views.
  api::kestrine_release(*event);
  // One audience text gives two domains: the issuer, then that text.
  EXPECT_EQ(token_domains(*read_token_claims(token)), (std::vector<std::string>{"i", "a"}));
  EXPECT_FALSE(jwt_user_from_token("not.a.token").has_value());
  EXPECT_FALSE(user_token_event("x").has_value());
}

TEST(JwtDomains, MatchTable) {
  struct Row {
    const char* domain;
    std::vector<std::string> entries;
    bool matches;
  };
  // An entry matches the same domain or a longer one that ends with it at a dot: `x.d.e` fits
  // `d.e`, but `xd.e` does not. A leading dot in the entry makes no difference. The match runs one
  // way, so `e` does not fit `d.e`. Case and trailing spaces count, and an empty list matches
  // nothing.
  std::vector<Row> rows = {
      {"d.e", {"d.e"}, true},        {"x.d.e", {"d.e"}, true},   {"d.e", {".d.e"}, true},
      {"x.d.e", {".d.e"}, true},     {"xd.e", {"d.e"}, false},   {"d.e", {"D.e"}, false},
      {"d.e", {}, false},            {"d.e", {"a.b", "e"}, true}, {"d.e ", {"d.e"}, false},
      {"e", {"d.e"}, false},         {".d.e", {"d.e"}, true},    {"", {""}, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(domain_matches_any(row.domain, row.entries), row.matches) << row.domain;
  }
}

TEST(JwtAudience, IssuerCountsAndMismatchIsRefusedWithItsText) {
  JWTUserInfo info{"auth.example.com", "s", {}, {}, {}, 1, {"api.example.org", ".other.net"}};
  // The issuer comes first, then the audiences in their order, with a leading dot kept as written.
  EXPECT_EQ(acceptable_jwt_domains(info),
            (std::vector<std::string>{"auth.example.com", "api.example.org", ".other.net"}));
  EXPECT_TRUE(check_jwt_audience(info, "auth.example.com").has_value());
  EXPECT_TRUE(check_jwt_audience(info, "x.other.net").has_value());
  // Installed after the accepted checks, so it holds just what the refusal logs.
  LogRecorder logs;
  auto refused = check_jwt_audience(info, "evil.example");
  ASSERT_FALSE(refused.has_value());
  // The returned error names only the refused domain; the full list of acceptable ones goes to the
  // log.
  EXPECT_EQ(error_set::display(refused.error()), "JWT 'aud' does not specify remote domain 'evil.example'");
  EXPECT_TRUE(logs.contains(2, "JWT acceptable domains '[\"auth.example.com\", \"api.example.org\", \".other.net\"]' "
                               "does not contain 'evil.example' - forbidding JWT leak"));
  EXPECT_EQ(logs.records().back().target, "kestrine_credential::jwt");
}

TEST(JwtFingerprint, SixteenDigitsOrEmpty) {
  EXPECT_EQ(token_fingerprint(""), "");
  // These are the first 8 bytes of the SHA-256 digest in hex. An empty token gives empty text
  // instead of the digest of no bytes.
  EXPECT_EQ(token_fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(token_fingerprint("x").size(), 16u);
}

}  // namespace
}  // namespace kestrine::credential
