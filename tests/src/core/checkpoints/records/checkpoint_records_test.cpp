#include "src/core/checkpoints/records/checkpoint_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::checkpoints::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

Checkpoint sample_checkpoint(std::optional<std::string> restored_target = std::nullopt) {
  return Checkpoint{"c1", 2, "t", "p", "turn", std::nullopt,
                    restored_target ? CheckpointKind::pre_restore : CheckpointKind::turn,
                    restored_target};
}

TEST(CheckpointRouteRecords, Requests) {
  auto empty = read_text<SnapshotHttpRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->chat_id);
  EXPECT_EQ(empty->prompt, "");
  EXPECT_TRUE(empty->executed_code.empty());
  auto full = read_text<SnapshotHttpRequest>(
      R"({"chatId":"c","turnId":null,"prompt":"p","executedCode":["a","b"],"label":"L"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->executed_code.size(), 2u);
  EXPECT_FALSE(full->turn_id);

  const std::vector<std::pair<std::string, std::string>> snapshot_errors = {
      {R"({"prompt":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"executedCode":[1]})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"chatId":"a","chatId":"b"})", "duplicate field `chatId` at line 1 column 22"},
      {R"([])", "<read>"},
      {R"("x")", "invalid type: string \"x\", expected struct SnapshotHttpRequest at line 1 column 3"},
  };
  for (const auto& [text, expected] : snapshot_errors) {
    EXPECT_EQ(error_text<SnapshotHttpRequest>(text), expected) << text;
  }
  EXPECT_EQ(error_text<BisectHttpRequest>(R"({"checkpointId":"c"})"),
            "missing field `question` at line 1 column 20");
  EXPECT_EQ(error_text<RestoreHttpRequest>(R"({"checkpointId":7})"),
            "invalid type: integer `7`, expected a string at line 1 column 17");
  auto variation = read_text<VariationHttpRequest>(R"({"setLabel":"L","variationName":"n","x":[1]})");
  ASSERT_TRUE(variation);
  EXPECT_EQ(variation->variation_name, "n");
  auto positional = read_text<BisectHttpRequest>(R"(["c","is it broken?"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->question, "is it broken?");
}

TEST(CheckpointRouteRecords, SnapshotResult) {
  EXPECT_EQ(to_compact(SnapshotResult{true, std::nullopt, std::nullopt, std::nullopt, false}),
            R"({"skipped":true})");
  EXPECT_EQ(to_compact(SnapshotResult{true, "unsaved", std::nullopt, std::nullopt, false}),
            R"({"skipped":true,"reason":"unsaved"})");
  EXPECT_EQ(to_compact(SnapshotResult{false, std::nullopt, sample_checkpoint(), "p1", false}),
            R"({"skipped":false,"checkpoint":{"id":"c1","seq":2,"timestamp":"t","prompt":"p","turn_id":"turn","chat_id":null,"kind":"turn"},"project_id":"p1"})");
  EXPECT_EQ(to_compact(SnapshotResult{false, std::nullopt, sample_checkpoint(), "p1", true}),
            R"({"skipped":false,"checkpoint":{"id":"c1","seq":2,"timestamp":"t","prompt":"p","turn_id":"turn","chat_id":null,"kind":"turn"},"project_id":"p1","deduped":true})");
}

TEST(CheckpointRouteRecords, Results) {
  RestoreResult restore{"p1", sample_checkpoint(), sample_checkpoint("c1"), "/s.blend", true,
                        std::nullopt, VerifyOutcome{true, false, false, std::nullopt}};
  EXPECT_EQ(to_compact(restore),
            R"({"project_id":"p1","restored":{"id":"c1","seq":2,"timestamp":"t","prompt":"p","turn_id":"turn","chat_id":null,"kind":"turn"},)"
            R"("pre_restore":{"id":"c1","seq":2,"timestamp":"t","prompt":"p","turn_id":"turn","chat_id":null,"kind":"pre_restore","restored_target":"c1"},)"
            R"("blend_path":"/s.blend","reverted":true,"missing_external_images":null,"health":{"ok":true,"healed":false,"unrecoverable":false,"detail":null}})");
  EXPECT_EQ(to_compact(VariationSwitchResult{"p", "s", "k"}),
            R"({"projectId":"p","safetyCheckpointId":"s","keptId":"k"})");
  EXPECT_EQ(to_compact(VariationHttpResponse{false, "set", "v", "red"}),
            R"({"skipped":false,"setId":"set","variationId":"v","name":"red"})");
  EXPECT_EQ(to_compact(ReclaimResult{"p", 1024, 3}), R"({"projectId":"p","reclaimedBytes":1024,"removed":3})");
  EXPECT_EQ(to_compact(StorageSummary{5, 2}), R"({"totalBytes":5,"projectCount":2})");
  EXPECT_EQ(to_compact(ProjectSummary{"p", "scene", "/s.blend", 3, 99, std::nullopt, std::nullopt}),
            R"({"project_id":"p","name":"scene","blend_path":"/s.blend","checkpoint_count":3,"size_bytes":99,"last_edited":null})");
  EXPECT_EQ(to_compact(ProjectSummary{"p", "scene", "/s.blend", 3, 99, "t", 10}),
            R"({"project_id":"p","name":"scene","blend_path":"/s.blend","checkpoint_count":3,"size_bytes":99,"last_edited":"t","retention_keep":10})");
}

TEST(CheckpointRouteRecords, HistoryEntries) {
  EXPECT_EQ(to_compact(CheckpointHistoryEntry{sample_checkpoint(), std::nullopt, std::nullopt, {}, std::nullopt}),
            R"({"id":"c1","seq":2,"timestamp":"t","prompt":"p","turn_id":"turn","chat_id":null,"kind":"turn","screenshot_path":null})");
  CheckpointHistoryEntry full{sample_checkpoint("c0"), "/shot.png", CheckpointChanges{}, {"Cube"},
                              VariationDto{"s", "Colors", "red", false, std::nullopt}};
  EXPECT_EQ(to_compact(full),
            R"({"id":"c1","seq":2,"timestamp":"t","prompt":"p","turn_id":"turn","chat_id":null,"kind":"pre_restore","restored_target":"c0",)"
            R"("screenshot_path":"/shot.png","changes":{"added":[],"changed":[],"removed":[]},"objects":["Cube"],)"
            R"("variation":{"setId":"s","setLabel":"Colors","name":"red","resolved":false,"keptId":null}})");
  EXPECT_EQ(to_compact(CheckpointHistoryItem{"c1", "t", "title", {}}), R"({"id":"c1","time":"t","title":"title"})");
  EXPECT_EQ(to_compact(CheckpointHistoryItem{"c1", "t", "title", {"A", "B"}}),
            R"({"id":"c1","time":"t","title":"title","objects":["A","B"]})");
}

TEST(CheckpointRouteRecords, PreviewEvent) {
  CheckpointPreviewEvent event;
  event.owner = CheckpointPreviewOwner{"m", "a", "g"};
  event.chat_id = "c";
  event.turn_id = "t";
  event.phase = CheckpointPreviewPhase::skipped;
  event.occurred_at = occurred_at_millis(1700000000000);
  event.reason = preview_reason_for_skip("scene_locked");
  EXPECT_EQ(to_compact(event),
            R"({"version":1,"owner":{"messageId":"m","attemptId":"a","generationId":"g"},"chatId":"c","turnId":"t","phase":"skipped","occurredAt":1700000000000})");
  event.phase = CheckpointPreviewPhase::preview_ready;
  event.image_data_url = "data:image/png;base64,AA==";
  event.checkpoint_id = "c1";
  event.image_path = "/p.png";
  event.ts = -5;
  event.reason = preview_reason_for_skip("unchanged");
  event.occurred_at = occurred_at_millis(-1);
  EXPECT_EQ(to_compact(event),
            R"({"version":1,"owner":{"messageId":"m","attemptId":"a","generationId":"g"},"chatId":"c","turnId":"t","phase":"preview-ready","occurredAt":0,)"
            R"("imageDataUrl":"data:image/png;base64,AA==","checkpointId":"c1","imagePath":"/p.png","ts":-5,"reason":"unchanged"})");
  EXPECT_EQ(preview_reason_for_skip("unsaved"), CheckpointPreviewReason::unsaved);
  EXPECT_EQ(to_compact(CheckpointPreviewReason::snapshot_failed), R"("snapshot_failed")");
}

}  // namespace
}  // namespace vellumo::core::checkpoints::records
