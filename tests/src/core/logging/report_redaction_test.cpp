#include "src/core/logging/report_redaction.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace vellumo::core::logging {
namespace {

// The rules as regular expressions, for comparison on short texts only: a backtracking engine
// takes quadratic time or worse on long hostile texts, which is why the redactor scans instead.
std::string reference_redaction(const std::string& text) {
  static const std::regex email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  // A value runs over an "&" unless it begins the next field of a form ("&next=", also after
  // "&amp;") or is markup's entity for a quote or an angle bracket.
  static const std::regex token_field(
      R"re((["']?(?:access_token|refresh_token|provider_token|provider_refresh_token|id_token)["']?\s*[:=]\s*["']?)(?:[^"'&,\s}]|&(?!(?:[Qq][Uu][Oo][Tt];|[Ll][Tt];|[Gg][Tt];|#34;|#60;|#62;|#[Xx]22;|#[Xx]3[Cc];|#[Xx]3[Ee];)|(?:[Aa][Mm][Pp];)?[A-Za-z0-9_.%\-]{1,64}=))+)re");
  // An encrypted token's five segments (its second may be empty) before a signed one's three.
  static const std::regex jwt(
      R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)"
      R"(|eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)");
  std::string out = std::regex_replace(text, token_field, "$1[REDACTED]");
  out = std::regex_replace(out, jwt, "[REDACTED]");
  return std::regex_replace(out, email, "[REDACTED:email]");
}

TEST(ReportRedaction, Cases) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text", "plain text"},
      {R"({"access_token":"abc.def","x":1})", R"({"access_token":"[REDACTED]","x":1})"},
      {R"({"refresh_token" : 'v1'})", R"({"refresh_token" : '[REDACTED]'})"},
      {"grant=1&provider_refresh_token=zz9&b=2", "grant=1&provider_refresh_token=[REDACTED]&b=2"},
      {"access_token=ab&cd rest", "access_token=[REDACTED] rest"},
      {"access_token=ab&amp;next=1", "access_token=[REDACTED]&amp;next=1"},
      {"access_token=ab&quot;,x", "access_token=[REDACTED]&quot;,x"},
      {"id_token: tok}", "id_token: [REDACTED]}"},
      {R"({"access_token":""})", R"({"access_token":""})"},
      {"access_token", "access_token"},
      {"bearer eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl end", "bearer [REDACTED] end"},
      {"eyJonly.two", "eyJonly.two"},
      {"jwe eyJhZHI.a2V5.aXY.Y3Q.dGFn end", "jwe [REDACTED] end"},
      {"jwe eyJhZHI..aXY.Y3Q.dGFn end", "jwe [REDACTED] end"},
      {"four eyJa.b.c.d end", "four [REDACTED].d end"},
      {"six eyJa.b.c.d.e.f end", "six [REDACTED].f end"},
      {"empty eyJa..c.d end", "empty eyJa..c.d end"},
      {"mail me at jo.doe+x@example.co.uk today", "mail me at [REDACTED:email] today"},
      {"a@b@c.com", "a@[REDACTED:email]"},
      {"x@host.c", "x@host.c"},
      {"x@.ab", "x@.ab"},
      {"x@a.bc.d9", "[REDACTED:email].d9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_report_text(c.text), c.expected) << c.text;
    EXPECT_EQ(reference_redaction(c.text), c.expected) << "reference: " << c.text;
  }
}

TEST(ReportRedaction, AgreesWithTheRulesOnRandomTexts) {
  // Pieces that make the rules' edge cases likely: names, separators, quotes, dots, "@", "eyJ".
  const std::vector<std::string> pieces = {
      "access_token", "refresh_token", "provider_token", "provider_refresh_token", "id_token",
      "\"", "'", ":", "=", " ", "\t", "&", "&amp;", "&quot;", "&b=", ",", "}", ".", "@", "eyJ", "a", "Zb", "9", "-", "_", "%", "+",
      "co", "x.y", "\n"};
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 14);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    ASSERT_EQ(redact_report_text(text), reference_redaction(text)) << text;
  }
}

TEST(ReportRedaction, HostileTextsOfOneMebibyteAreHandled) {
  // Runs that make a backtracking matcher retry from every position: each would take minutes
  // there; here every pass reads each byte a bounded number of times.
  const std::size_t size = 1 << 20;
  const std::string letters(size, 'a');
  EXPECT_EQ(redact_report_text(letters), letters);
  std::string at_end = letters + "@";
  EXPECT_EQ(redact_report_text(at_end), at_end);
  std::string starts;
  while (starts.size() < size) starts += "eyJ";
  EXPECT_EQ(redact_report_text(starts), starts);
  std::string names;
  while (names.size() < size) names += "access_token ";
  EXPECT_EQ(redact_report_text(names), names);
  const std::string token_value = "access_token=" + letters;
  EXPECT_EQ(redact_report_text(token_value), "access_token=[REDACTED]");
}

}  // namespace
}  // namespace vellumo::core::logging
