#include "src/core/updater/records/updater_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::updater::records {
namespace {

using layer::read_text;
using layer::to_compact;
using layer::to_pretty;
using namespace layer::testing;

const std::string kMinimalAttempt =
    R"({"attemptId":"a1","targetVersion":"1.2.0","currentVersion":"1.1.0","forceUpdate":false,"startedAt":"s",)"
    R"("stage":"downloading","stageUpdatedAt":"u","exeAtAttempt":{"kind":"other_absolute"},"launchChecks":0})";

TEST(UpdaterRecords, DiagnosticStore) {
  for (const char* text : {"{}", R"({"lastAttempt":null})"}) {
    auto store = read_text<DiagnosticStore>(text);
    ASSERT_TRUE(store) << text;
    EXPECT_FALSE(store->last_attempt);
    EXPECT_EQ(to_pretty(*store), "{\n  \"lastAttempt\": null\n}");
  }
  auto attempt = read_text<PendingUpdateAttempt>(kMinimalAttempt);
  ASSERT_TRUE(attempt) << attempt.error().text();
  EXPECT_EQ(to_compact(*attempt),
            R"({"attemptId":"a1","targetVersion":"1.2.0","currentVersion":"1.1.0","forceUpdate":false,"startedAt":"s",)"
            R"("stage":"downloading","stageUpdatedAt":"u","updateUrl":null,"exeAtAttempt":{"kind":"other_absolute","basename":null,"hash12":null,"redacted":null},)"
            R"("blender":null,"totalBytes":null,"downloadedBytes":null,"failureKind":null,"failureHash12":null,)"
            R"("mismatchReportedAt":null,"mismatchReportedCurrentVersion":null,"launchChecks":0})");
  DiagnosticStore store{*attempt};
  store.last_attempt->blender = BlenderAttemptSnapshot{{"4.2"}, {}, std::nullopt, 1, 0, false, false};
  store.last_attempt->update_url = UpdateUrlSnapshot{"dl.example", "app.tar.gz", "tarball"};
  store.last_attempt->failure_hash12 = layer::hash12("disk full");
  const std::string pretty = to_pretty(store);
  auto back = read_text<DiagnosticStore>(pretty);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, store);
  EXPECT_EQ(to_pretty(*back), pretty);
}

TEST(UpdaterRecords, ReadErrors) {
  auto with = [](const std::string& replace_from, const std::string& replace_to) {
    std::string text = kMinimalAttempt;
    text.replace(text.find(replace_from), replace_from.size(), replace_to);
    return text;
  };
  EXPECT_EQ(error_text<PendingUpdateAttempt>(with(R"(,"launchChecks":0)", "")),
            "missing field `launchChecks` at line 1 column 187");
  EXPECT_EQ(error_text<PendingUpdateAttempt>(with(R"("launchChecks":0)", R"("launchChecks":4294967296)")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 212");
  EXPECT_EQ(error_text<PendingUpdateAttempt>(with(R"("launchChecks":0)", R"("launchChecks":-1)")),
            "invalid value: integer `-1`, expected u32 at line 1 column 204");
  EXPECT_EQ(error_text<PendingUpdateAttempt>(with(R"("launchChecks":0)", R"("launchChecks":0,"totalBytes":1.5)")),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 220");
  EXPECT_EQ(error_text<DiagnosticStore>(R"({"lastAttempt":{"attemptId":"a"}})"),
            "missing field `targetVersion` at line 1 column 32");
  EXPECT_TRUE(read_text<PathSnapshot>(R"({"kind":"temp"})"));
  EXPECT_EQ(error_text<PathSnapshot>(R"({"basename":"x"})"), "missing field `kind` at line 1 column 16");
  EXPECT_EQ(error_text<PathSnapshot>(R"(["temp"])"),
            "invalid length 1, expected struct PathSnapshot with 4 elements at line 1 column 8");
  EXPECT_EQ(error_text<DiagnosticStore>("[]"),
            "invalid length 0, expected struct DiagnosticStore with 1 element at line 1 column 2");
  EXPECT_EQ(error_text<UpdateInfo>(R"(["1.0"])"),
            "invalid length 1, expected struct UpdateInfo with 7 elements at line 1 column 7");
  EXPECT_EQ(error_text<BlenderAttemptSnapshot>("5"),
            "invalid type: integer `5`, expected struct BlenderAttemptSnapshot at line 1 column 1");
}

TEST(UpdaterRecords, ManifestAndInputs) {
  auto info = read_text<UpdateInfo>(
      R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"},"darwin":{}},"force_update":true,"extra":1})");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->force_update, true);
  EXPECT_EQ(layer::write_compact(layer::Json(*info->platforms)),
            R"({"darwin":{},"linux-x86_64":{"signature":"s","url":"u"}})");
  auto stage = layer::read_value<UpdaterStageInput>(
      layer::Json::parse(R"({"stage":"installing","targetVersion":"1.2.0","downloadedBytes":10})"));
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->downloaded_bytes, 10u);
  EXPECT_EQ(value_error_text<UpdaterStageInput>(R"({"stage":"s"})"), "missing field `targetVersion`");
}

TEST(UpdaterRecords, Writers) {
  EXPECT_EQ(to_compact(UpdaterDiagnosticResponse{std::nullopt, "2", "1", true, PathSnapshot{"temp", "a", std::nullopt, "%TEMP%/a"}, 0, "none"}),
            R"({"attemptId":null,"targetVersion":"2","currentVersion":"1","forceUpdate":true,)"
            R"("exe":{"kind":"temp","basename":"a","hash12":null,"redacted":"%TEMP%/a"},"registryCandidateCount":0,"diagnosisGuess":"none"})");
  UpdaterRegistryCandidate candidate;
  candidate.source = "user";
  candidate.key_hash12 = layer::hash12("key");
  candidate.key_tail = "Vellumo";
  EXPECT_EQ(to_compact(candidate),
            R"({"source":"user","keyHash12":"2c70e12b7a06","keyTail":"Vellumo","displayName":null,"displayVersion":null,)"
            R"("publisherMatch":false,"productMatch":false,"installLocation":null,"exePath":null,"uninstallKind":null})");
  EXPECT_EQ(to_compact(UpdaterInstallerEvent{std::nullopt, "info", std::nullopt, true, "h", "p"}),
            R"({"eventId":null,"level":"info","date":null,"productMatch":true,"messageHash12":"h","messagePreview":"p"})");
}

}  // namespace
}  // namespace vellumo::core::updater::records
