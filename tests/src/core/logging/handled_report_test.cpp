#include "src/core/logging/handled_report.h"

#include <gtest/gtest.h>

#include <string>

#include "common/digest/sha256.h"

namespace vellumo::core::logging {
namespace {

struct LabelCase {
  std::string input;
  std::string expected;
};

class NormalizeLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(NormalizeLabelTest, Normalizes) { EXPECT_EQ(normalize_report_label(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Labels, NormalizeLabelTest,
    ::testing::Values(LabelCase{"Stage Name!", "stage_name"}, LabelCase{"!!!", "unknown"}, LabelCase{"", "unknown"},
                      LabelCase{"local_server", "local_server"}, LabelCase{"a--b__c", "a--b__c"},
                      LabelCase{"__x__", "x"}, LabelCase{"Ünïcode key", "n_code_key"},
                      LabelCase{"a  .  b", "a_b"},
                      // Cut to 64, then "_" stripped again.
                      LabelCase{std::string(63, 'a') + " b", std::string(63, 'a')},
                      LabelCase{std::string(70, 'z'), std::string(64, 'z')}));

TEST(ReportValueTextTest, RendersEveryJsonKind) {
  EXPECT_EQ(report_value_text(nullptr), "null");
  EXPECT_EQ(report_value_text(true), "true");
  EXPECT_EQ(report_value_text(42), "42");
  EXPECT_EQ(report_value_text(-1.5), "-1.5");
  EXPECT_EQ(report_value_text("plain"), "plain");
  EXPECT_EQ(report_value_text(nlohmann::json::array({1, "a"})), "[1,\"a\"]");
  EXPECT_EQ(report_value_text(nlohmann::json{{"k", "v"}}), "{\"k\":\"v\"}");
  // A report's text is redacted whole, which writes a byte that is no UTF-8 as U+FFFD.
  EXPECT_EQ(report_value_text(std::string("bad\xff")), "bad\xEF\xBF\xBD");
  EXPECT_EQ(report_value_text(nlohmann::json::array({std::string("bad\xff")})), "(unserializable)");
}

TEST(ReportValueTextTest, RedactsSecretsAndEmails) {
  const std::string text = report_value_text("user a.b@example.com sent access_token=abc123 and eyJhbGc.eyJzdWI.sig");
  EXPECT_EQ(text.find("a.b@example.com"), std::string::npos);
  EXPECT_NE(text.find("[REDACTED:email]"), std::string::npos);
  EXPECT_EQ(text.find("abc123"), std::string::npos);
  EXPECT_EQ(text.find("eyJhbGc"), std::string::npos);
}

TEST(TruncateTest, CutsOnCharacterBoundary) {
  EXPECT_EQ(truncate_report_text("short", 10), "short");
  std::string text(999, 'a');
  text += "\xc3\xa9";  // a two-byte character across the 1,000-byte line
  text += std::string(499, 'b');
  const std::string cut = truncate_report_text(text);
  EXPECT_EQ(cut, std::string(999, 'a') + "...[truncated]");
  EXPECT_EQ(truncate_report_text(std::string(1500, 'x')), std::string(1000, 'x') + "...[truncated]");
}

TEST(HandledReportTest, ErrorReportCarriesAreaFailureAndFingerprint) {
  ScopedRecordingSink recording;
  report_handled_error("Local Server", "bind_failed", "Address in use (os error 98)");
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, ReportLevel::error);
  EXPECT_EQ(e.message, "handled error: local_server.bind_failed");
  EXPECT_TRUE(e.keep_context);
  EXPECT_EQ(e.tags.at("handled"), "true");
  EXPECT_EQ(e.tags.at("area"), "local_server");
  EXPECT_EQ(e.tags.at("failure"), "bind_failed");
  EXPECT_EQ(e.extras.at("detail"), "Address in use (os error 98)");
  EXPECT_EQ(e.fingerprint, (std::vector<std::string>{"handled", "local_server", "bind_failed"}));
}

TEST(HandledReportTest, WarningWithDetailNormalisesTagsAndSkipsUnknownExtras) {
  ScopedRecordingSink recording;
  report_handled_warning_with_detail("desktop_secret_store", "init_failed", std::nullopt,
                                     ReportMap{{"Stage Name!", "Read File"}, {"count", 3}},
                                     ReportMap{{"???", "dropped"}, {"Path Kind", "file"}, {"n", nullptr}});
  const auto e = recording.events().at(0);
  EXPECT_EQ(e.level, ReportLevel::warning);
  EXPECT_EQ(e.message, "handled warning: desktop_secret_store.init_failed");
  EXPECT_EQ(e.tags.at("stage_name"), "read_file");
  EXPECT_EQ(e.tags.at("count"), "3");
  EXPECT_EQ(e.extras.count("detail"), 0u);
  EXPECT_EQ(e.extras.count("unknown"), 0u);
  EXPECT_EQ(e.extras.at("path_kind"), "file");
  EXPECT_EQ(e.extras.at("n"), "null");
}

TEST(HandledReportTest, UnflaggedFormsStartFromAnEmptyScope) {
  ScopedRecordingSink recording;
  report_handled_error_unflagged("a", "b", std::nullopt);
  report_handled_warning_unflagged("a", "b", std::nullopt);
  report_handled_warning("a", "b");
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0].keep_context);
  EXPECT_FALSE(events[1].keep_context);
  EXPECT_EQ(events[1].level, ReportLevel::warning);
  EXPECT_TRUE(events[2].keep_context);
}

TEST(HandledReportTest, LongDetailIsRedactedThenCut) {
  ScopedRecordingSink recording;
  std::string detail = "refresh_token=\"secretvalue\" ";
  detail += std::string(1500, 'd');
  report_handled_error("area", "failure", detail);
  const std::string got = recording.events().at(0).extras.at("detail");
  EXPECT_EQ(got.find("secretvalue"), std::string::npos);
  EXPECT_EQ(got.size(), 1000 + std::string("...[truncated]").size());
}

// A detail's secret-named fields lose their values, and a user-info without a scheme goes.
TEST(HandledReportTest, SecretFieldsAndUserInfosInADetailAreMasked) {
  ScopedRecordingSink recording;
  const std::string token(40, 'T');
  report_handled_error("area", "failure",
                       "retry token=" + token + R"( body {"api_key": "K1", "Password":"P'1"} via corp:PW2@10.0.0.5:3128)");
  const std::string detail = recording.events().at(0).extras.at("detail");
  EXPECT_EQ(detail, R"(retry token=[REDACTED] body {"api_key": "[REDACTED]", "Password":"[REDACTED]"} via 10.0.0.5:3128)");
}

// A detail longer than the redaction's window is cut at a word's end: a URL cut before its "@"
// would keep its user-info, and the redaction shrinks what stands before it into the kept part.
TEST(HandledReportTest, AWindowCutNeverHalvesAUserInfo) {
  for (std::size_t shift = 0; shift < 40; shift += 3) {
    ScopedRecordingSink recording;
    std::string detail = "GET http://h/?a=" + std::string(16 * 1024 - 30 - shift, 'a');
    detail += " http://u:PWSECRET@h/f and more";
    report_handled_error("area", "failure", detail);
    const std::string kept = recording.events().at(0).extras.at("detail");
    EXPECT_EQ(kept.find("u:PW"), std::string::npos) << shift << ": " << kept;
  }
}

// A URL's user-info goes whole, whatever the slashes and however the password ends the
// authority, before the e-mail pass can take "password@host" for an address and leave the rest.
TEST(HandledReportTest, UrlsInADetailLoseTheirUserInfoWhole) {
  ScopedRecordingSink recording;
  report_handled_error("area", "failure",
                       "GET https://alice:pw1@h.example/f?sig=S then http:alice:pw2@h.example/ and "
                       "http://carol:pa/ss@h.example/ mail a@b.example");
  EXPECT_EQ(recording.events().at(0).extras.at("detail"),
            "GET https://h.example/f?sig=[hash:" + common::digest::sha256_hex("S", 6) +
                "] then http://h.example and http://h.example mail [REDACTED:email]");
}

TEST(HandledReportTest, NoSinkDropsAndAThrowingSinkNeverReachesTheCaller) {
  auto previous = set_handled_report_sink(nullptr);
  report_handled_error("a", "b");  // nothing installed: dropped
  struct Throwing : HandledReportSink {
    void capture(const HandledReportEvent&) override { throw std::runtime_error("sink down"); }
  };
  set_handled_report_sink(std::make_shared<Throwing>());
  EXPECT_NO_THROW(report_handled_error("a", "b"));
  set_handled_report_sink(previous);
}

TEST(ReportHashTest, FirstThirtyTwoHexDigitsOfSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(report_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

TEST(ScopedReportTagsTest, FlaggedReportsKeepSurroundingTagsUnflaggedDoNot) {
  ScopedRecordingSink recording;
  {
    ScopedReportTags outer({{"zip_staging_error_kind", "NotFound"}, {"area", "ignored"}});
    ScopedReportTags inner({{"failure_stage", "source_read"}});
    report_handled_error("blender_extension_install", "zip_staging_failed", "detail");
    report_handled_error_unflagged("blender_extension_install", "zip_staging_failed", std::nullopt);
  }
  report_handled_error("a", "b");
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].tags.at("zip_staging_error_kind"), "NotFound");
  EXPECT_EQ(events[0].tags.at("failure_stage"), "source_read");
  EXPECT_EQ(events[0].tags.at("area"), "blender_extension_install");  // the report's own wins
  EXPECT_EQ(events[1].tags.count("zip_staging_error_kind"), 0u);
  EXPECT_EQ(events[2].tags.count("zip_staging_error_kind"), 0u);  // gone with the scope
}

TEST(CaptureReportEventTest, PassesPrebuiltEventsThrough) {
  ScopedRecordingSink recording;
  HandledReportEvent event;
  event.level = ReportLevel::warning;
  event.message = "External agent MCP setup failed";
  event.keep_context = false;
  event.tags = {{"handled", "true"}, {"area", "external_agents"}};
  capture_report_event(event);
  ASSERT_EQ(recording.events().size(), 1u);
  EXPECT_EQ(recording.events()[0].message, "External agent MCP setup failed");
}

}  // namespace
}  // namespace vellumo::core::logging
