#include "src/core/logging/log_redaction.h"

#include <string>

#include <gtest/gtest.h>

namespace vellumo::core::logging {
namespace {

TEST(LogRedaction, ReplacesEachFormByItsLabel) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"mail bob.smith+x@example.co.uk today", "mail [REDACTED:email] today"},
      {"url ?u=bob%40example.com&x=1", "url ?u=[REDACTED:email]&x=1"},
      {"Authorization: Bearer eyJhbGciOi.eyJzdWIiOi.c2ln rest", "[REDACTED:bearer] rest"},
      {"token eyJhbGciOi.eyJzdWIiOi.c2ln", "token [REDACTED:jwt]"},
      {"k=sk-ant-api03-abc_DEF", "k=[REDACTED:anthropic]"},
      {"k=sk-proj-abc123", "k=[REDACTED:openai-project]"},
      {"k=sk-abc123", "k=[REDACTED:openai-legacy]"},
      {"sk_live_abc123 sk_test_x rk_live_y rk_test_z whsec_w",
       "[REDACTED:stripe-secret-live] [REDACTED:stripe-secret-test] [REDACTED:stripe-restricted-live] "
       "[REDACTED:stripe-restricted-test] [REDACTED:stripe-webhook]"},
      {"sb_secret_ab-c_d", "[REDACTED:supabase-service]"},
      {"ghp_abc gho_x ghu_y ghs_z ghr_w", "[REDACTED:github] [REDACTED:github] [REDACTED:github] [REDACTED:github] "
                                          "[REDACTED:github]"},
      {"AKIAABCDEFGHIJKL and AKIASHORT", "[REDACTED:aws-access] and AKIASHORT"},
      {"AWS_SECRET_ACCESS_KEY = abc/def+g", "[REDACTED:aws-secret]"},
      {"PassWord: hunter2, next", "[REDACTED:password], next"},
      {"plain text stays", "plain text stays"},
      {"xsk-abc stays", "xsk-abc stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.expected) << c.text;
}

TEST(LogRedaction, PrivateKeyBlocksAreLazy) {
  const std::string block =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIB\nabc\n-----END RSA PRIVATE KEY-----";
  EXPECT_EQ(redact_text("a\n" + block + "\nmid\n" + block + "\nz"),
            "a\n[REDACTED:private-key]\nmid\n[REDACTED:private-key]\nz");
}

TEST(LogRedaction, SecretsOnlyKeepsAddresses) {
  EXPECT_EQ(redact_secrets("bob@example.com sk-abc"), "bob@example.com [REDACTED:openai-legacy]");
}

TEST(Tails, StartOnACharacterBoundary) {
  const std::string three = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte characters
  auto tail = tail_at_char_boundary(three, 3);
  EXPECT_EQ(tail.text, "\xC3\xA9");
  EXPECT_TRUE(tail.cut);
  tail = tail_at_char_boundary("short", 10);
  EXPECT_EQ(tail.text, "short");
  EXPECT_FALSE(tail.cut);

  EXPECT_EQ(redacted_tail(std::nullopt, 10), std::nullopt);
  // The label is longer than the address it replaced: the result is cut again to the limit.
  auto redacted = redacted_tail(std::string("x a@b.io"), 10);
  ASSERT_TRUE(redacted);
  EXPECT_EQ(*redacted, "TED:email]");
  // A cut tail begins after its first line feed, so that no line the cut halved is shown (an
  // address, a user-info, a field whose name the cut took away): one without any is empty.
  EXPECT_EQ(*redacted_tail(std::string("see me at bob@example.com"), 10), "");
  EXPECT_EQ(*redacted_tail(std::string("GET http://u:PWSECRET@h/f failed"), 19), "");
  EXPECT_EQ(*redacted_tail(std::string("GET http://u:PWSECRET@h/f failed\nnext"), 12), "next");
  // Also when the text is itself the end of a longer one.
  EXPECT_EQ(*redacted_tail(std::string("ey\": \"k3yV4lu3\"\nnext"), 100, true), "next");
  EXPECT_EQ(*redacted_tail(std::string("ey\": \"k3yV4lu3\"\nnext"), 100, false), "ey\": \"k3yV4lu3\"\nnext");
  // A private key the cut halved loses its body; one the text leaves open too.
  EXPECT_EQ(*redacted_tail(std::string("a\nMIIEvQIB\nAQEFAASC\n-----END PRIVATE KEY-----\nafter"), 100, true), "after");
  EXPECT_EQ(*redacted_tail(std::string("x\n-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIB\nAQEFAASC"), 100),
            "x\n-----BEGIN RSA PRIVATE KEY-----\n[REDACTED]");
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

// A JSON-lines record: every text and number under a secret-named key goes, arrays and objects
// included; other texts pass the secret forms; keys, null and booleans stay.
TEST(LogRedaction, JsonRecordsLoseEverythingUnderASecretNamedKey) {
  const std::string line =
      R"({"headers":{"Authorization":["Bearer t1",{"v":"t2","n":7}],"X-Api-Key":"k1","Accept":"json"},)"
      R"("password":null,"note":"key sk-abc","token":[true]})";
  EXPECT_EQ(redact_jsonl_line(line),
            R"({"headers":{"Accept":"json","Authorization":["[REDACTED]",{"n":"[REDACTED]","v":"[REDACTED]"}],)"
            R"("X-Api-Key":"[REDACTED]"},"note":"key [REDACTED:openai-legacy]","password":null,"token":[true]})");
}

}  // namespace
}  // namespace vellumo::core::logging
