#include "src/core/auth/response_redaction.h"

#include "src/core/auth/error_page.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumo::core::auth {
namespace {

struct RedactionCase {
  std::string name;
  std::string body;
  std::string expected;
};

class RedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, RedactsTokenValuesAndJwtRuns) { EXPECT_EQ(redact_response_body(GetParam().body), GetParam().expected); }

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLXNpZw";

INSTANTIATE_TEST_SUITE_P(
    Bodies, RedactionTest,
    ::testing::Values(
        RedactionCase{"json_field", R"({"access_token":"abc","x":1})", R"({"access_token":"[REDACTED]","x":1})"},
        RedactionCase{"json_spaces_and_escape", R"({"refresh_token" : "a\"b" })", R"({"refresh_token" : "[REDACTED]" })"},
        RedactionCase{"json_every_name",
                      R"({"provider_token":"p","provider_refresh_token":"q","id_token":"r"})",
                      R"({"provider_token":"[REDACTED]","provider_refresh_token":"[REDACTED]","id_token":"[REDACTED]"})"},
        RedactionCase{"json_unterminated", R"({"id_token":"abc)", R"({"id_token":"[REDACTED]")"},
        RedactionCase{"json_escape_at_end", "{\"id_token\":\"abc\\", R"({"id_token":"[REDACTED]")"},
        RedactionCase{"json_not_a_string", R"({"access_token":null})", R"({"access_token":null})"},
        // A longer name is no token field of the scan; as a secret-named field (it ends in
        // "token", or is the plural of a kind of token) the log redaction that follows masks it all
        // the same; a count of tokens keeps its value.
        RedactionCase{"json_other_name", R"({"xaccess_token":"abc","access_tokens":"n","max_tokens":"7"})",
                      R"({"xaccess_token":"[REDACTED]","access_tokens":"[REDACTED]","max_tokens":"7"})"},
        RedactionCase{"json_name_without_colon", R"(["access_token","abc"])", R"(["access_token","abc"])"},
        RedactionCase{"form_fields", "access_token=abc&refresh_token=def xyz",
                      "access_token=[REDACTED]&refresh_token=[REDACTED] xyz"},
        RedactionCase{"form_in_url", "see https://x.test/cb?provider_token=zzz\"", "see https://x.test/cb?provider_token=[REDACTED]\""},
        RedactionCase{"form_after_newline", "a\nid_token=q", "a\nid_token=[REDACTED]"},
        RedactionCase{"form_glued_name", "xaccess_token=abc&access_tokens=n&input_tokens=7",
                      "xaccess_token=[REDACTED]&access_tokens=[REDACTED]&input_tokens=7"},
        // What the scan leaves, the log redaction takes: a user-info, a header line, a key.
        RedactionCase{"log_redaction_after_the_scan",
                      "retry http://u:pw-77@h.example/x\nX-Auth-Token: t0k\nkey sk-ant-abc1",
                      "retry http://h.example/x\nX-Auth-Token: [REDACTED]\nkey [REDACTED:anthropic]"},
        // A user-info across the 600-byte cut: redacted whole before it.
        RedactionCase{"user_info_across_the_cut", std::string(580, 'a') + " http://u:pw-77@h.example/",
                      std::string(580, 'a') + " http://h.example"},
        RedactionCase{"jwt", "note " + kJwt + " end", "note [REDACTED] end"},
        RedactionCase{"jwt_after_short_segment", "abc.defghijkl.mnopqrst.uvwxyzab", "abc.[REDACTED]"},
        RedactionCase{"jwt_segment_too_short", "aaaaaaa.bbbbbbbb.cccccccc", "aaaaaaa.bbbbbbbb.cccccccc"},
        RedactionCase{"jwt_in_json_string", R"({"note":")" + kJwt + R"("})", R"({"note":"[REDACTED]"})"},
        RedactionCase{"plain", "{\"msg\":\"Password is too WEAK\"}", "{\"msg\":\"Password is too WEAK\"}"},
        RedactionCase{"cut_to_600", std::string(700, 'a'), std::string(600, 'a')},
        // The cut never splits a character: 599 bytes and a two-byte letter keep 599 bytes.
        RedactionCase{"cut_at_character", std::string(599, 'a') + "\xc3\xa9" + "zz", std::string(599, 'a')},
        // A token value longer than the result is still redacted, and what follows it shows.
        RedactionCase{"long_value_then_text", R"({"access_token":")" + std::string(5000, 'x') + R"(","msg":"tail"})",
                      R"({"access_token":"[REDACTED]","msg":"tail"})"}),
    [](const auto& info) { return info.param.name; });

// Hostile bodies of 1 MiB: every one completes, is redacted, and is scanned with a bounded
// number of byte looks per byte (a scan that backtracks would need about a million per byte).
struct HostileCase {
  std::string name;
  std::string body;
  std::string result_prefix;
};

std::string repeated(std::string_view unit, std::size_t total) {
  std::string out;
  out.reserve(total + unit.size());
  while (out.size() < total) out.append(unit);
  return out;
}

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kLooksPerByte = 16;

TEST(RedactionScaleTest, HostileBodiesTakeLinearWork) {
  const std::vector<HostileCase> cases = {
      // A body without a blank or a double quote is one word the scan's cut halves: masked.
      {"letters", std::string(kMiB, 'a'), "[REDACTED]"},
      {"json_token_value", R"({"access_token":")" + std::string(kMiB, 'k') + R"(","msg":"tail"})",
       R"({"access_token":"[REDACTED]","msg":"tail"})"},
      {"json_escaped_token_value", R"({"refresh_token":")" + repeated("\\\"", kMiB) + R"("})",
       R"({"refresh_token":"[REDACTED]"})"},
      {"form_token_value", "refresh_token=" + std::string(kMiB, 'v') + "&x=1", "refresh_token=[REDACTED]&x=1"},
      {"jwt_token_value", std::string(kMiB / 2, 'h') + "." + std::string(kMiB / 4, 'p') + "." + std::string(kMiB / 4, 's') + " end",
       "[REDACTED] end"},
      {"near_jwts", repeated("aaaaaaaa.bbbbbbb.", kMiB), "[REDACTED]"},
      {"names_without_colon", repeated("\"access_token\"          ", kMiB), "\"access_token\"          \"access_token\""},
      {"names_without_equals", repeated("&access_toke", kMiB), "[REDACTED]"},
      {"quotes", std::string(kMiB, '"'), std::string(600, '"')},
      {"dots", std::string(kMiB, '.'), "[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t examined = 0;
    const auto result = detail::redact_response_body_counted(c.body, &examined);
    EXPECT_LE(examined, kLooksPerByte * c.body.size());
    EXPECT_LE(result.size(), kRedactedBodyLimit);
    EXPECT_EQ(result.substr(0, c.result_prefix.size()), c.result_prefix);
    EXPECT_EQ(redact_response_body(c.body), result);
  }
}

// Many token values in a row: every one is redacted, and each redaction is paid once.
TEST(RedactionScaleTest, ManyTokenValuesAreEachRedacted) {
  const std::string unit = R"({"access_token":"secret-value-1234"},)";
  const std::string body = repeated(unit, kMiB);
  std::size_t examined = 0;
  const auto result = detail::redact_response_body_counted(body, &examined);
  EXPECT_LE(examined, kLooksPerByte * body.size());
  EXPECT_EQ(result.find("secret-value"), std::string::npos);
  EXPECT_EQ(result.substr(0, 32), R"({"access_token":"[REDACTED]"},{")");
}

// An error page longer than the part looked at is cut at a word's end: a URL cut before its "@"
// would keep its user-info, and the redaction shrinks what stands before it into the kept part.
TEST(ErrorPage, ACutNeverHalvesAUserInfo) {
  for (std::size_t shift = 0; shift < 40; shift += 3) {
    std::string page = R"({"a":"http://h/?x=)" + std::string(kErrorPageScanLimit - 30 - shift, 'x');
    page += R"(","b":"http://u:PWSECRET@h/"})";
    const std::string kept = redact_error_page(page);
    EXPECT_EQ(kept.find("u:PW"), std::string::npos) << shift << ": " << kept;
  }
}

}  // namespace
}  // namespace vellumo::core::auth
