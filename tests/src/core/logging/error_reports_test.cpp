#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/error_reports/diagnostic_reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/base64/base64.h"
#include "common/text/ascii.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"

namespace vellumo::core::logging::error_reports {
namespace {

using nlohmann::json;
using tests::fakes::FakeErrorReportSink;
using tests::fakes::ReceivedEnvelope;

// A started client aimed at a fresh loopback sink; shut down after each test.
class ErrorReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELLUMO_SENTRY_ENVIRONMENT");
    start();
  }
  void TearDown() override { shutdown_sentry(); }

  void start(std::size_t queue_limit = kDefaultQueueLimit) {
    init_sentry({.install_id = std::string("inst-1"),
                 .app_version = "2.1.25",
                 .vudod_version = std::string("0.159.2"),
                 .dsn_override = sink.dsn(),
                 .queue_limit = queue_limit});
  }

  // Sends what is queued and returns every envelope the sink parsed.
  std::vector<ReceivedEnvelope> delivered(std::size_t count) {
    EXPECT_TRUE(sink.wait_for(count));
    if (auto client = current_client()) client->flush(std::chrono::seconds(5));
    EXPECT_TRUE(sink.violations().empty()) << sink.violations().front();
    return sink.envelopes();
  }

  FakeErrorReportSink sink;
};

// The event without the parts that change from run to run.
json stable(json event) {
  event.erase("event_id");
  event.erase("timestamp");
  return event;
}

TEST_F(ErrorReportsTest, HandledErrorArrivesAsTheGoldenEnvelope) {
  report_handled_error("Secret Store", "Init Failed!", "user a@b.co");
  const auto envelopes = delivered(1);
  ASSERT_EQ(envelopes.size(), 1u);
  const json expected = {
      {"level", "error"},
      {"logger", "handled_report"},
      {"message", {{"formatted", "handled error: secret_store.init_failed"}}},
      {"tags",
       {{"area", "secret_store"},
        {"failure", "init_failed"},
        {"handled", "true"},
        {"runtime", std::string(kRuntimeTag)},
        {"vudod_version", "0.159.2"}}},
      {"extra", {{"detail", "user [REDACTED:email]"}}},
      {"fingerprint", {"handled", "secret_store", "init_failed"}},
      {"platform", "native"},
      {"release", "vellumo@2.1.25"},
      {"environment", "production"},
      {"sdk", {{"name", "vellumo.error-reports"}, {"version", "1.0.0"}}},
      {"user", {{"id", "inst-1"}}},
  };
  EXPECT_EQ(stable(envelopes[0].event), expected) << envelopes[0].event.dump(2);
  EXPECT_EQ(envelopes[0].header["event_id"], envelopes[0].event["event_id"]);
  EXPECT_EQ(envelopes[0].event["event_id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(envelopes[0].attachments.empty());
}

TEST_F(ErrorReportsTest, IntegrityEventKeepsOnlyAllowListedTags) {
  add_report_breadcrumb("install", "before the failure");
  set_user_email("someone@example.com");
  report_handled_error_with_detail(
      "desktop_extension_integrity", "verify_installed", "path /home/someone/x",
      ReportMap{{"diagnostic_schema", "desktop_extension_integrity_v1"},
                {"reason", "not_a_known_reason"},
                {"action", "withhold"},
                {"repair_outcome", "failed"},
                {"proof", "none"},
                {"home_folder", "someone"}},
      ReportMap{{"expected_entry_count", 3}});
  const auto envelopes = delivered(1);
  ASSERT_EQ(envelopes.size(), 1u);
  const json& event = envelopes[0].event;
  const json tags = {{"diagnostic_schema", "desktop_extension_integrity_v1"},
                     {"area", "desktop_extension_integrity"},
                     {"package", "vudod_agent"},
                     {"handled", "true"},
                     {"failure", "verify_installed"},
                     {"action", "withhold"},
                     {"repair_outcome", "failed"},
                     {"proof", "none"}};
  EXPECT_EQ(event["tags"], tags);
  EXPECT_EQ(event["message"]["formatted"], "desktop extension integrity failure");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["fingerprint"], json::array());
  // Handled extras are texts, never the integer counts the schema keeps.
  for (const char* dropped : {"user", "breadcrumbs", "extra", "logger"}) EXPECT_FALSE(event.contains(dropped)) << dropped;
  EXPECT_EQ(event["release"], "vellumo@2.1.25");
}

TEST(ErrorReportsFilter, RebuildsTheFourSchemasAndRedactsTheRest) {
  const json base = {{"event_id", "e"}, {"timestamp", 1.5}, {"platform", "native"}, {"release", "vellumo@1"},
                     {"environment", "production"}, {"sdk", {{"name", "s"}}}, {"level", "warning"},
                     {"user", {{"id", "u"}}}, {"server_name", "host"}};
  struct Case {
    const char* name;
    json tags;
    json extra;
    json expected_tags;
    json expected_fingerprint;
    const char* expected_message;
    const char* expected_level;
  };
  const std::vector<Case> cases = {
      {"integrity succeeded keeps the counts below 65536",
       {{"diagnostic_schema", "desktop_extension_integrity_v1"}, {"failure", "unpack"}, {"reason", "io"},
        {"repair_outcome", "succeeded"}, {"exe_kind", "nowhere"}},
       {{"expected_entry_count", 7}, {"observed_entry_count", 70000}, {"promotion_attempt_count", -1}},
       {{"diagnostic_schema", "desktop_extension_integrity_v1"}, {"area", "desktop_extension_integrity"},
        {"package", "vudod_agent"}, {"handled", "true"}, {"failure", "unpack"}, {"reason", "io"},
        {"repair_outcome", "succeeded"}},
       {"desktop_extension_integrity_v1", "desktop_extension_integrity", "unpack", "io", "succeeded"},
       "desktop extension integrity repair succeeded", "warning"},
      {"route invariant",
       {{"diagnostic_schema", "vudod_route_invariant_v1"}, {"method_class", "turn_start"}, {"model_class", "gpt"}},
       {{"detail", "x"}},
       {{"diagnostic_schema", "vudod_route_invariant_v1"}, {"area", "vudod_route_invariant"}, {"failure", "rejected"},
        {"failure_stage", "pre_transport"}, {"transport_write", "false"}, {"handled", "true"},
        {"method_class", "turn_start"}},
       {"vudod_route_invariant_v1", "vudod_route_invariant", "rejected"}, "vudod route invariant rejected", "error"},
      {"destination loopback expected",
       {{"diagnostic_schema", "vudod_route_destination_v1"}, {"destination_class", "loopback_expected"}},
       json::object(),
       {{"diagnostic_schema", "vudod_route_destination_v1"}, {"area", "vudod_route_destination"}, {"handled", "true"},
        {"destination_class", "loopback_expected"}},
       {"vudod_route_destination_v1", "vudod_route_destination", "loopback_expected"},
       "vudod route destination classified", "info"},
      {"mint destination without a class",
       {{"diagnostic_schema", "vudod_mint_route_destination_v1"}, {"destination_class", "somewhere"}},
       json::object(),
       {{"diagnostic_schema", "vudod_mint_route_destination_v1"}, {"area", "vudod_mint_route_destination"},
        {"handled", "true"}},
       {"vudod_mint_route_destination_v1", "vudod_mint_route_destination", "unparseable"},
       "vudod mint route destination refused", "error"},
  };
  for (const auto& c : cases) {
    json event = base;
    event["tags"] = c.tags;
    event["extra"] = c.extra;
    event["message"] = {{"formatted", "incoming text a@b.co"}};
    const json out = filter_event_before_send(event);
    EXPECT_EQ(out["tags"], c.expected_tags) << c.name;
    EXPECT_EQ(out["fingerprint"], c.expected_fingerprint) << c.name;
    EXPECT_EQ(out["message"]["formatted"], c.expected_message) << c.name;
    EXPECT_EQ(out["level"], c.expected_level) << c.name;
    for (const char* kept : {"event_id", "timestamp", "platform", "release", "environment", "sdk"}) {
      EXPECT_EQ(out[kept], base[kept]) << c.name << " " << kept;
    }
    EXPECT_FALSE(out.contains("user")) << c.name;
    EXPECT_FALSE(out.contains("server_name")) << c.name;
    if (std::string(c.name).starts_with("integrity")) {
      EXPECT_EQ(out["extra"], (json{{"expected_entry_count", 7}})) << c.name;
    } else {
      EXPECT_FALSE(out.contains("extra")) << c.name;
    }
  }

  // A failed promotion and an ordinary event keep their shape and are redacted.
  for (const json& tags : {json{{"diagnostic_schema", "desktop_extension_integrity_v1"}, {"failure", "promote"},
                               {"who", "a@b.co"}},
                          json{{"who", "a@b.co"}}}) {
    json event = base;
    event["tags"] = tags;
    event["extra"] = {{"text", "pw password=hunter2"}, {"count", 3}};
    event["message"] = {{"formatted", "mail a@b.co"}};
    event["exception"] = {{"values", {{{"type", "E"}, {"value", "token sk-proj-abc"}}}}};
    event["breadcrumbs"] = {{"values",
                             {{{"message", "Authorization: Bearer abc"},
                               {"data", {{"url", "https://u:PW@h/f?sig=s1"},
                                         {"note", {"mail a@b.co", "token sk-proj-abc"}},
                                         {"api_key", "k3yV4lu3"},
                                         {"count", 3}}}}}}};
    const json out = filter_event_before_send(event);
    EXPECT_EQ(out["tags"]["who"], "[REDACTED:email]");
    EXPECT_EQ(out["extra"]["text"], "pw [REDACTED:password]");
    EXPECT_EQ(out["extra"]["count"], 3);
    EXPECT_EQ(out["message"]["formatted"], "mail [REDACTED:email]");
    EXPECT_EQ(out["exception"]["values"][0]["value"], "token [REDACTED:openai-project]");
    EXPECT_EQ(out["breadcrumbs"]["values"][0]["message"], "Authorization: Bearer [REDACTED:bearer]");
    const json& data = out["breadcrumbs"]["values"][0]["data"];
    EXPECT_EQ(data["url"].get<std::string>().find("PW"), std::string::npos) << data;
    EXPECT_EQ(data["url"].get<std::string>().find("s1"), std::string::npos) << data;
    EXPECT_EQ(data["note"], json({"mail [REDACTED:email]", "token [REDACTED:openai-project]"}));
    EXPECT_EQ(data["api_key"], "[REDACTED]");
    EXPECT_EQ(data["count"], 3);
    EXPECT_EQ(out["user"], base["user"]);
    EXPECT_EQ(out["server_name"], "host");
  }
}

TEST_F(ErrorReportsTest, NoneOfTheSecretFormsReachesTheSink) {
  const std::vector<std::string> secrets = {
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE KEY-----",
      "Authorization: Bearer abc.def.ghi",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
      "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
      "sk_test_4eC39HqLyjWDarjtT1zdp7dc",
      "rk_live_4eC39HqLyjWDarjtT1zdp7dc",
      "rk_test_4eC39HqLyjWDarjtT1zdp7dc",
      "whsec_4eC39HqLyjWDarjtT1zdp7dc",
      "sb_secret_4eC39Hq-LyjWD_arjtT1",
      "sk-ant-api03-4eC39HqLyjWDarjtT1",
      "sk-proj-4eC39HqLyjWDarjtT1zdp7",
      "sk-4eC39HqLyjWDarjtT1zdp7dcXYZ",
      "ghp_4eC39HqLyjWDarjtT1zdp7dc",
      "AKIA4EC39HQLYJWDARJT",
      "aws_secret_access_key = 4eC39HqLyjWD/arjtT1zdp7dc",
      "password: 4eC39HqLyjWDarjtT1",
      "someone.private@example.com",
      "someone.private%40example.com",
  };
  // The part of each form that must never arrive (the key material or the address).
  const std::vector<std::string> marks = {
      "MIIEow", "abc.def.ghi", "eyJzdWIiOiIxIn0", "4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc",
      "4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc", "4eC39Hq-LyjWD_arjtT1",
      "4eC39HqLyjWDarjtT1", "4eC39HqLyjWDarjtT1zdp7", "4eC39HqLyjWDarjtT1zdp7dcXYZ", "4eC39HqLyjWDarjtT1zdp7dc",
      "4EC39HQLYJWDARJT", "4eC39HqLyjWD/arjtT1zdp7dc", "4eC39HqLyjWDarjtT1", "someone.private",
      "someone.private"};
  // The token fields of an answer body stay redacted too, whatever their values look like.
  report_handled_error("area", "body", R"({"refresh_token":"plainvalue123","ok":true})");
  ASSERT_EQ(secrets.size(), 18u);
  ASSERT_EQ(marks.size(), secrets.size());
  const auto client = current_client();
  ASSERT_NE(client, nullptr);
  for (const auto& secret : secrets) {
    add_report_breadcrumb("test", "crumb " + secret);
    report_handled_error_with_detail("area", "failure", "detail " + secret, ReportMap{{"tag", "t " + secret}},
                                     ReportMap{{"value", "v " + secret}});
    client->capture_message("message " + secret, "warning");
  }
  const auto envelopes = delivered(secrets.size() * 2 + 1);
  ASSERT_EQ(envelopes.size(), secrets.size() * 2 + 1);
  EXPECT_EQ(envelopes[0].event.dump().find("plainvalue123"), std::string::npos);
  for (const auto& envelope : envelopes) {
    const std::string text = envelope.event.dump();
    for (std::size_t i = 0; i < marks.size(); ++i) {
      EXPECT_EQ(text.find(marks[i]), std::string::npos) << "form " << i << " in " << text;
    }
  }
}

TEST_F(ErrorReportsTest, ScopeCarriesTheLastHundredBreadcrumbsAndTheUser) {
  for (int i = 0; i < 150; ++i) add_report_breadcrumb("step", "crumb " + std::to_string(i), "warning");
  set_user_email("x@y.example");
  report_handled_warning("area", "kept");
  report_handled_error_unflagged("area", "cleared", std::nullopt);
  clear_user_email();
  report_handled_error("area", "no_email");
  const auto envelopes = delivered(3);
  ASSERT_EQ(envelopes.size(), 3u);
  const json& kept = envelopes[0].event;
  ASSERT_EQ(kept["breadcrumbs"]["values"].size(), kMaxBreadcrumbs);
  EXPECT_EQ(kept["breadcrumbs"]["values"].front()["message"], "crumb 50");
  EXPECT_EQ(kept["breadcrumbs"]["values"].back()["message"], "crumb 149");
  EXPECT_EQ(kept["breadcrumbs"]["values"].back()["level"], "warning");
  EXPECT_EQ(kept["level"], "warning");
  // The user record carries the address as set; only messages and texts are redacted.
  EXPECT_EQ(kept["user"], (json{{"id", "inst-1"}, {"email", "x@y.example"}}));
  const json& cleared = envelopes[1].event;
  for (const char* absent : {"user", "breadcrumbs"}) EXPECT_FALSE(cleared.contains(absent)) << absent;
  EXPECT_FALSE(cleared["tags"].contains("runtime"));
  EXPECT_EQ(envelopes[2].event["user"], (json{{"id", "inst-1"}}));
}

TEST_F(ErrorReportsTest, DiagnosticLogContextAttachesTheRedactedTailOrNamesTheStorageObjects) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "error_reports_log";
  std::filesystem::create_directories(folder);
  const auto log = folder / "app-2.1.25.log";
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << std::string(200000, 'x') << "\nlast line for a@b.co\n";
  }
  set_app_log_path(log);
  report_handled_error("area", "with_log");
  report_handled_error_unflagged("area", "without_log", std::nullopt);
  set_user_email("me@example.com");
  report_handled_error("area", "signed_in");
  const auto envelopes = delivered(3);
  ASSERT_EQ(envelopes.size(), 3u);

  ASSERT_EQ(envelopes[0].attachments.size(), 1u);
  const auto& attachment = envelopes[0].attachments[0];
  EXPECT_EQ(attachment.header["filename"], "app-2.1.25.log");
  EXPECT_EQ(attachment.header["content_type"], "text/plain");
  EXPECT_LE(attachment.bytes.size(), kLogContextBytes);
  EXPECT_TRUE(attachment.bytes.ends_with("last line for [REDACTED:email]\n"));
  EXPECT_EQ(envelopes[0].event["tags"]["diagnostic_logs"], "attached");
  EXPECT_EQ(envelopes[0].event["extra"]["diagnostic_log_files"], "app-2.1.25.log");

  EXPECT_TRUE(envelopes[1].attachments.empty());
  EXPECT_FALSE(envelopes[1].event["tags"].contains("diagnostic_logs"));

  EXPECT_TRUE(envelopes[2].attachments.empty());
  EXPECT_EQ(envelopes[2].event["tags"]["diagnostic_logs"], "storage");
  EXPECT_EQ(envelopes[2].event["extra"]["storage_log_bucket"], "user-logs");
  EXPECT_EQ(envelopes[2].event["extra"]["storage_log_objects"],
            json(storage_log_object_paths("me@example.com", "app-2.1.25")));
  std::filesystem::remove_all(folder);
}

// A login file's entry written over lines, and a bearer header with its token on the next line,
// near the log's end: the attachment's tail cut at every byte of them (from before the form's first
// line to its secret's line) shows no piece of the secret, and the lines after the form stay.
TEST_F(ErrorReportsTest, TheAttachedTailCutInsideAFormOverLinesShowsNoPieceOfItsSecret) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "error_reports_spread_form";
  std::filesystem::create_directories(folder);
  const auto log = folder / "app-2.1.25.log";
  set_app_log_path(log);
  const std::string secret = "Zq8w7e6R5t4yUi3o";
  const std::vector<std::string> forms = {"machine api.example.com\n  login alice\n  password " + secret + "\n",
                                          "Authorization: Bearer\n\n  " + secret + "\n"};
  std::size_t reports = 0, sound = 0;
  for (const auto& form : forms) {
    const std::string entry = "server starting\n" + form + "listening on 8080\n";
    const std::size_t form_begin = entry.find('\n') + 1;
    const std::size_t secret_line = entry.rfind('\n', entry.find(secret)) + 1;
    for (std::size_t cut = form_begin - 1; cut <= secret_line; ++cut) {
      // The read keeps the last kLogContextBytes: `cut` bytes into the entry, after a long look-back.
      const std::string after = std::string(kLogContextBytes - (entry.size() - cut) - 1, 'z') + "\n";
      {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        out << std::string(80000, 'x') << "\n" << entry << after;
      }
      report_handled_error("area", "with_log");
      const auto envelopes = delivered(++reports);
      ASSERT_EQ(envelopes.size(), reports);
      ASSERT_EQ(envelopes.back().attachments.size(), 1u);
      const std::string& bytes = envelopes.back().attachments[0].bytes;
      bool clean = bytes.find("listening on 8080\n") != std::string::npos;
      for (std::size_t at = 0; at + 5 <= secret.size(); ++at) clean = clean && bytes.find(secret.substr(at, 5)) == std::string::npos;
      EXPECT_TRUE(clean) << "cut " << cut << " into " << testing::PrintToString(entry) << ": "
                         << testing::PrintToString(bytes.substr(0, 200));
      sound += clean ? 1 : 0;
    }
  }
  std::printf("attached tails cut inside a form over lines: %zu/%zu sound\n", sound, reports);
  std::filesystem::remove_all(folder);
}

TEST_F(ErrorReportsTest, AStalledSinkBlocksNoCallerAndTheOldestWaitingReportIsDropped) {
  shutdown_sentry();
  start(4);
  sink.stall();
  // The first report is taken by the sender and waits on the stalled sink; the rest queue up.
  for (int i = 0; i < 50; ++i) report_handled_error("area", "stalled_" + std::to_string(i));
  auto client = current_client();
  ASSERT_TRUE(client);
  EXPECT_GE(client->dropped_count(), 45u);
  EXPECT_FALSE(client->flush(std::chrono::milliseconds(50)));
  sink.release();
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
  const auto envelopes = sink.envelopes();
  ASSERT_LE(envelopes.size(), 5u);
  ASSERT_GE(envelopes.size(), 4u);
  // The newest reports survive.
  EXPECT_EQ(envelopes.back().event["tags"]["failure"], "stalled_49");
  EXPECT_EQ(envelopes[envelopes.size() - 4].event["tags"]["failure"], "stalled_46");
}

TEST_F(ErrorReportsTest, ClosingWhileTheSinkHangsEndsAfterTheFlushLimit) {
  sink.stall();
  report_handled_error("area", "hung");
  auto client = current_client();
  ASSERT_TRUE(client);
  // Shut down with the send still hanging: the close gives up on it instead of waiting for the
  // send's own time-out.
  client->close(std::chrono::milliseconds(100));
  EXPECT_TRUE(sink.envelopes().empty());
  sink.release();
}

TEST_F(ErrorReportsTest, DiagnosticReportsAreSentOnceInTheirFixedShapes) {
  detail::reset_extension_integrity_reports();
  EXPECT_TRUE(report_vudod_route_destination("loopback_expected"));
  EXPECT_FALSE(report_vudod_route_destination("loopback_expected"));
  EXPECT_TRUE(report_vudod_route_destination("non_loopback"));
  ExtensionIntegrityEvent integrity{.failure = "unpack",
                                    .reason = "io",
                                    .repair_outcome = "succeeded",
                                    .action = "quarantine_and_repair",
                                    .proof = true,
                                    .marker_state = "current",
                                    .trust_root_stage = "archive_file",
                                    .expected_entry_count = 12,
                                    .observed_entry_count = 11};
  EXPECT_TRUE(report_extension_integrity(integrity));
  integrity.action = "withhold";  // the same triple: not again
  EXPECT_FALSE(report_extension_integrity(integrity));
  const auto envelopes = delivered(3);
  ASSERT_EQ(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[0].event["level"], "info");
  EXPECT_EQ(envelopes[0].event["message"]["formatted"], "vudod route destination classified");
  EXPECT_EQ(envelopes[1].event["level"], "error");
  EXPECT_EQ(envelopes[1].event["fingerprint"],
            (json{"vudod_route_destination_v1", "vudod_route_destination", "non_loopback"}));
  const json& rebuilt = envelopes[2].event;
  EXPECT_EQ(rebuilt["level"], "warning");
  EXPECT_EQ(rebuilt["message"]["formatted"], "desktop extension integrity repair succeeded");
  EXPECT_EQ(rebuilt["tags"]["proof"], "exact_manifest");
  EXPECT_EQ(rebuilt["extra"], (json{{"expected_entry_count", 12}, {"observed_entry_count", 11}}));
  EXPECT_EQ(rebuilt["fingerprint"],
            (json{"desktop_extension_integrity_v1", "desktop_extension_integrity", "unpack", "io", "succeeded"}));
  // The set of reported triples is bounded: at most 64 ever.
  int reported = 1;
  for (int i = 0; i < 100; ++i) {
    ExtensionIntegrityEvent other = integrity;
    other.reason = "r" + std::to_string(i);
    reported += report_extension_integrity(other) ? 1 : 0;
  }
  EXPECT_EQ(reported, 64);
}

// The promotion data a finding carries, and what the rebuilt event keeps of it.
TEST_F(ErrorReportsTest, IntegrityPromotionDataTravelsOnlyWhenPresent) {
  detail::reset_extension_integrity_reports();
  struct Case {
    const char* failure;
    std::optional<IntegrityPromotion> promotion;
    json tag;  // promotion_error_kind, or null
    json extra;
  };
  const std::vector<Case> cases = {
      {"quarantine", std::nullopt, nullptr, {{"expected_entry_count", 4}, {"observed_entry_count", 0}}},
      {"unpack",
       IntegrityPromotion{"access_denied", 4, 13},
       "access_denied",
       {{"expected_entry_count", 4}, {"observed_entry_count", 0}, {"promotion_attempt_count", 4},
        {"promotion_os_error_code", 13}}},
      {"staging_validation",
       IntegrityPromotion{"already_exists", 1, std::nullopt},
       "already_exists",
       {{"expected_entry_count", 4}, {"observed_entry_count", 0}, {"promotion_attempt_count", 1}}},
      // A promotion's report keeps negative codes (it is not rebuilt from the allow-list).
      {"promote",
       IntegrityPromotion{"sharing_violation", 2, -5},
       "sharing_violation",
       {{"expected_entry_count", 4}, {"observed_entry_count", 0}, {"promotion_attempt_count", 2},
        {"promotion_os_error_code", -5}}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(report_extension_integrity({.failure = c.failure,
                                            .reason = "io",
                                            .repair_outcome = "failed",
                                            .action = "withhold",
                                            .marker_state = "current",
                                            .trust_root_stage = "not_applicable",
                                            .expected_entry_count = 4,
                                            .promotion = c.promotion}))
        << c.failure;
  }
  const auto envelopes = delivered(cases.size());
  ASSERT_EQ(envelopes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& event = envelopes[i].event;
    SCOPED_TRACE(cases[i].failure);
    EXPECT_EQ(event["tags"]["failure"], cases[i].failure);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["message"]["formatted"], "desktop extension integrity failure");
    if (cases[i].tag.is_null()) {
      EXPECT_FALSE(event["tags"].contains("promotion_error_kind"));
    } else {
      EXPECT_EQ(event["tags"]["promotion_error_kind"], cases[i].tag);
    }
    json extra = event["extra"];
    extra.erase("diagnostic_log_files");  // what the promotion's log context may add
    extra.erase("storage_log_objects");
    extra.erase("storage_log_bucket");
    EXPECT_EQ(extra, cases[i].extra) << event.dump(2);
  }
}

TEST(ErrorReportsOff, WithoutADsnNothingIsSentAndCallsSucceed) {
  FakeErrorReportSink sink;
  init_sentry({.install_id = std::string("inst-1"), .app_version = "1", .dsn_override = std::string()});
  EXPECT_FALSE(capture_enabled());
  EXPECT_EQ(current_client(), nullptr);
  report_handled_error("area", "failure", "detail");
  add_report_breadcrumb("c", "m");
  set_user_email("a@b.co");
  EXPECT_EQ(sentry_user_email(), std::nullopt);
  EXPECT_EQ(sentry_install_id(), std::nullopt);
  EXPECT_FALSE(sink.wait_for(1, std::chrono::milliseconds(200)));
  shutdown_sentry();
}

TEST(ErrorReportsConfig, DsnAndEnvironment) {
  struct DsnCase {
    const char* text;
    const char* envelope_url;  // nullptr: refused
  };
  const std::vector<DsnCase> cases = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4501", "https://o1.ingest.example.io/api/4501/envelope/"},
      {"http://key@127.0.0.1:5000/42", "http://127.0.0.1:5000/api/42/envelope/"},
      {"https://key@host.example/prefix/7/", "https://host.example/prefix/api/7/envelope/"},
      {"https://key:secret@host.example/7", "https://host.example/api/7/envelope/"},
      {"https://host.example/7", nullptr},
      {"ftp://key@host.example/7", nullptr},
      {"https://key@host.example/notanumber", nullptr},
      {"https://key@host.example", nullptr},
      {"https://k%y@host.example/7", nullptr},
      {"https://key@ho st/7", nullptr},
  };
  for (const auto& c : cases) {
    const auto dsn = parse_dsn(c.text);
    if (c.envelope_url == nullptr) {
      EXPECT_FALSE(dsn) << c.text;
    } else {
      ASSERT_TRUE(dsn) << c.text;
      EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.text;
    }
  }

  ::setenv("VELLUMO_SENTRY_DSN", "  http://key@127.0.0.1:1/2 \n", 1);
  EXPECT_EQ(sentry_dsn(), "http://key@127.0.0.1:1/2");
  ::setenv("VELLUMO_SENTRY_DSN", " \t ", 1);
  // White space only: the built-in setting (empty in test builds) is used.
  const std::string built_in(common::text::trim(built_in_dsn()));
  EXPECT_EQ(sentry_dsn(), built_in.empty() ? std::nullopt : std::optional<std::string>(built_in));
  ::unsetenv("VELLUMO_SENTRY_DSN");

  ::unsetenv("VELLUMO_SENTRY_ENVIRONMENT");
  EXPECT_EQ(sentry_environment(), "production");
  ::setenv("VELLUMO_SENTRY_ENVIRONMENT", " staging ", 1);
  EXPECT_EQ(sentry_environment(), "staging");
  ::unsetenv("VELLUMO_SENTRY_ENVIRONMENT");
  EXPECT_EQ(sentry_release("2.1.25"), "vellumo@2.1.25");
}

TEST(ErrorReportsConfig, EmailClaimOfAnAccessToken) {
  auto token = [](std::string_view claims) {
    return "eyJhbGciOiJub25lIn0." + common::base64url_encode(claims) + ".sig";
  };
  struct Case {
    std::string token;
    std::optional<std::string> email;
  };
  const std::vector<Case> cases = {
      {token(R"({"email":" me@example.com "})"), "me@example.com"},
      {token(R"({"email":"me@example.com","sub":"1"})") + "==", "me@example.com"},
      {token(R"({"email":"   "})"), std::nullopt},
      {token(R"({"email":5})"), std::nullopt},
      {token(R"(["email"])"), std::nullopt},
      {token("not json"), std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"a.!!!.c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(email_from_access_token(c.token), c.email) << c.token;
  EXPECT_EQ(version_from_package_manifest(R"({"name":"x","version":"0.159.2"})"), "0.159.2");
  EXPECT_EQ(version_from_package_manifest(R"({"version":1})"), std::nullopt);
  EXPECT_EQ(version_from_package_manifest("{"), std::nullopt);
}

TEST(ErrorReportsConfig, StorageLogObjectPaths) {
  EXPECT_EQ(storage_log_object_paths("me@example.com", app_log_stem("2.1.25")),
            (std::vector<std::string>{"user-logs/me@example.com/app-2.1.25.log", "user-logs/me@example.com/openai-sdk.log",
                                      "user-logs/me@example.com/blender-extension.log",
                                      "user-logs/me@example.com/vudod-rollout.jsonl",
                                      "user-logs/me@example.com/2.1.25.vudod-rollout.jsonl",
                                      "user-logs/me@example.com/2.1.25.thread-map-corrupt.json"}));
  EXPECT_EQ(app_log_stem(""), "app");
  EXPECT_EQ(storage_log_object_paths("e", "app").back(), "user-logs/e/app.thread-map-corrupt.json");
}

}  // namespace
}  // namespace vellumo::core::logging::error_reports
