#include "src/core/checkpoints/records/store_records.h"

#include <gtest/gtest.h>

#include "common/digest/sha256.h"

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::checkpoints::records {
namespace {

using layer::read_text;
using layer::to_compact;
using layer::to_pretty;
using namespace layer::testing;

TEST(CheckpointStoreRecords, ProjectMeta) {
  auto meta = read_text<ProjectMeta>(
      R"({"project_id":"p","blend_path":"/s.blend","created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->blender_version);
  EXPECT_FALSE(meta->retention_keep);
  EXPECT_EQ(to_pretty(*meta),
            "{\n  \"project_id\": \"p\",\n  \"blend_path\": \"/s.blend\",\n  \"blender_version\": null,\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\",\n  \"retention_keep\": null\n}");
  expect_pretty_round_trip<ProjectMeta>(
      "{\n  \"project_id\": \"p\",\n  \"blend_path\": \"/s.blend\",\n  \"blender_version\": \"4.2\",\n"
      "  \"created_at\": \"t\",\n  \"retention_keep\": 5\n}");
  auto positional = read_text<ProjectMeta>(R"(["p","/s.blend",null,"t"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->created_at, "t");
  EXPECT_EQ(error_text<ProjectMeta>(R"(["p","/s.blend",null])"),
            "invalid length 3, expected struct ProjectMeta with 5 elements at line 1 column 21");
  EXPECT_EQ(error_text<ProjectMeta>(R"({"project_id":"p","blend_path":"b"})"),
            "missing field `created_at` at line 1 column 35");
  EXPECT_EQ(error_text<ProjectMeta>(R"({"project_id":"p","blend_path":"b","created_at":"t","retention_keep":-2})"),
            "invalid value: integer `-2`, expected u64 at line 1 column 71");
}

TEST(CheckpointStoreRecords, RetentionAndProjectIds) {
  EXPECT_EQ(stored_retention_keep(0), 1u);
  EXPECT_EQ(stored_retention_keep(1), 1u);
  EXPECT_EQ(stored_retention_keep(30), 30u);
  ProjectMeta meta;
  set_retention_keep(meta, 0);
  EXPECT_EQ(meta.retention_keep, 1u);
  EXPECT_EQ(project_id_for_path("/home/u/scene.blend"), "b44ab1d064854e39f3adbdb453cd5f62");
  EXPECT_EQ(project_id_for_path("/home/u/scene.blend").size(), 32u);
}

TEST(CheckpointStoreRecords, Variations) {
  auto empty = read_text<Variations>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_pretty(*empty), "{\n  \"checkpoints\": {},\n  \"sets\": {}\n}");
  auto record = read_text<VariationRecord>(
      R"({"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"internal"})");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->recipe.empty());
  EXPECT_EQ(error_text<VariationRecord>(R"({"setId":"s","setLabel":"L","name":"n","role":"variation"})"),
            "missing field `baseId` at line 1 column 58");
  EXPECT_EQ(error_text<VariationRecord>(R"({"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"Variation"})"),
            "unknown variant `Variation`, expected `variation` or `internal` at line 1 column 70");
  EXPECT_EQ(error_text<VariationRecord>(R"({"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"variation","recipe":null})"),
            "invalid type: null, expected a sequence at line 1 column 84");
  EXPECT_EQ(error_text<VariationSetState>(R"({"resolved":null})"),
            "invalid type: null, expected a boolean at line 1 column 16");

  Variations variations;
  variations.sets["zz"] = VariationSetState{true, "c2"};
  variations.sets["aa"] = VariationSetState{};
  variations.checkpoints["c9"] = VariationRecord{"zz", "Colors", "red", "c1", VariationRole::variation,
                                                 {layer::Value::parse(R"({"type":"execute_code","params":{"code":"x"}})")}};
  variations.checkpoints["c10"] = VariationRecord{"zz", "Colors", "blue", "c1", VariationRole::internal, {}};
  const std::string pretty = to_pretty(variations);
  EXPECT_EQ(pretty,
            "{\n  \"checkpoints\": {\n    \"c10\": {\n      \"setId\": \"zz\",\n      \"setLabel\": \"Colors\",\n"
            "      \"name\": \"blue\",\n      \"baseId\": \"c1\",\n      \"role\": \"internal\",\n      \"recipe\": []\n"
            "    },\n    \"c9\": {\n      \"setId\": \"zz\",\n      \"setLabel\": \"Colors\",\n      \"name\": \"red\",\n"
            "      \"baseId\": \"c1\",\n      \"role\": \"variation\",\n      \"recipe\": [\n        {\n"
            "          \"params\": {\n            \"code\": \"x\"\n          },\n"
            "          \"type\": \"execute_code\"\n        }\n      ]\n    }\n  },\n  \"sets\": {\n    \"aa\": {\n      \"resolved\": false,\n"
            "      \"keptId\": null\n    },\n    \"zz\": {\n      \"resolved\": true,\n      \"keptId\": \"c2\"\n    }\n  }\n}");
  auto back = read_text<Variations>(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, variations);
}

TEST(CheckpointStoreRecords, CommitMessage) {
  const std::string message = build_checkpoint_commit_message(
      CheckpointKind::turn, "make it \"red\"\nand blue", "t1", std::nullopt, 1, "2026-05-01 10:00");
  EXPECT_EQ(message,
            "turn 1: \"make it \\\"red\\\"\\nand blue\"\n\n"
            "x-checkpoint-v1: {\"kind\":\"turn\",\"turn_id\":\"t1\",\"prompt\":\"make it \\\"red\\\"\\nand blue\","
            "\"ts\":\"2026-05-01 10:00\"}");
  auto parsed = parse_checkpoint_commit(message);
  EXPECT_EQ(parsed, (ParsedCheckpointCommit{CheckpointKind::turn, "make it \"red\"\nand blue", "t1",
                                            std::nullopt, std::nullopt}));
  const std::string restore = build_checkpoint_commit_message(
      CheckpointKind::pre_restore, "Before restoring to abc123", std::nullopt, std::nullopt, 18446744073709551615u, "ts");
  EXPECT_TRUE(restore.starts_with("pre-restore 18446744073709551615: \"Before restoring to abc123\"\n\n"));
  EXPECT_EQ(restore.substr(restore.find("x-checkpoint")),
            R"(x-checkpoint-v1: {"kind":"pre_restore","prompt":"Before restoring to abc123","ts":"ts"})");
  EXPECT_EQ(parse_checkpoint_commit(restore).restored_target, "abc123");
}

// The retention in force rides in the trailer; a trailer written before it was kept reads
// without it. The record of the setting reads with or without the number of the newest checkpoint
// and the repair note, each part of its check only when present (a record written before them
// keeps its check).
TEST(CheckpointStoreRecords, RetentionInTheTrailerAndItsRecord) {
  const std::string message =
      build_checkpoint_commit_message(CheckpointKind::turn, "p", std::nullopt, std::nullopt, 3, "ts", 12);
  EXPECT_EQ(message.substr(message.find("x-checkpoint")),
            R"(x-checkpoint-v1: {"kind":"turn","prompt":"p","ts":"ts","retention_keep":12})");
  auto trailer = parse_trailer(message);
  ASSERT_TRUE(trailer);
  EXPECT_EQ(trailer->retention_keep, 12u);
  auto older = parse_trailer("turn 3: \"p\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"prompt\":\"p\",\"ts\":\"ts\"}");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->retention_keep);

  auto plain = read_text<RetentionWitnessRecord>(R"({"project_id":"p","keep":4,"check":"c"})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->after);
  EXPECT_FALSE(plain->repaired);
  EXPECT_EQ(retention_witness_check(*plain), common::digest::sha256_hex("retention\np\n4"));
  RetentionWitnessRecord full = *plain;
  full.after = 7;
  EXPECT_NE(retention_witness_check(full), retention_witness_check(*plain));
  RetentionWitnessRecord noted = full;
  noted.repaired = "put back";
  EXPECT_NE(retention_witness_check(noted), retention_witness_check(full));
  auto back = read_text<RetentionWitnessRecord>(to_pretty(noted));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, noted);
}

// A record of the newest acknowledged turn written before repairs were named keeps its check; a
// repair named is checked with it and read back.
TEST(CheckpointStoreRecords, TheAcknowledgedTurnRecordNamesItsRepairUnderItsCheck) {
  auto plain = read_text<AcknowledgedTurnRecord>(
      R"({"project_id":"p","record":"2-20260101T000000-turn.py","number":2,"revision":"r","check":"c"})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->repaired);
  EXPECT_EQ(acknowledged_turn_check(*plain), common::digest::sha256_hex("p\n2-20260101T000000-turn.py\n2\nr"));
  EXPECT_EQ(to_pretty(*plain).find("repaired"), std::string::npos) << "an absent repair is written as none";
  AcknowledgedTurnRecord noted = *plain;
  noted.repaired = "the record names another project; written again";
  EXPECT_NE(acknowledged_turn_check(noted), acknowledged_turn_check(*plain));
  auto back = read_text<AcknowledgedTurnRecord>(to_pretty(noted));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, noted);
}

TEST(CheckpointStoreRecords, TrailerLookup) {
  const std::string good = R"({"kind":"turn","prompt":"p1","ts":"t"})";
  const std::string later = R"({"kind":"turn","prompt":"p2","ts":"t"})";
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> prompt;  // nothing: the message has no trailer
  };
  const std::vector<Case> cases = {
      {"plain", "turn t: \"p1\"\n\nx-checkpoint-v1: " + good, "p1"},
      {"crlf", "turn t: \"p1\"\r\n\r\nx-checkpoint-v1: " + good + "\r\n", "p1"},
      {"two trailers", "x-checkpoint-v1: " + good + "\nx-checkpoint-v1: " + later, "p2"},
      {"leading space", "title\n\n x-checkpoint-v1: " + good, std::nullopt},
      {"later broken", "x-checkpoint-v1: " + good + "\nx-checkpoint-v1: {broken", std::nullopt},
      {"later wrong type", "x-checkpoint-v1: " + good + "\nx-checkpoint-v1: {\"kind\":1}", std::nullopt},
      {"no space after colon", "x-checkpoint-v1:" + good, std::nullopt},
      {"prefix case", "X-Checkpoint-V1: " + good, std::nullopt},
      {"none", "just a title", std::nullopt},
  };
  for (const auto& c : cases) {
    auto trailer = parse_trailer(c.message);
    if (c.prompt) {
      ASSERT_TRUE(trailer) << c.name;
      EXPECT_EQ(trailer->prompt, *c.prompt) << c.name;
    } else {
      EXPECT_FALSE(trailer) << c.name;
    }
  }
  EXPECT_EQ(find_trailer("a\nx-checkpoint-v1: rest"), "rest");
  auto fallback = parse_checkpoint_commit("first line\r\nsecond\n\nx-checkpoint-v1: {bad");
  EXPECT_EQ(fallback, (ParsedCheckpointCommit{CheckpointKind::turn, "first line", std::nullopt,
                                              std::nullopt, std::nullopt}));
}

TEST(CheckpointStoreRecords, TrailerToCheckpoint) {
  auto without_ids = read_text<ParsedCommitTrailer>(R"({"kind":"turn","prompt":"p","ts":"t"})");
  ASSERT_TRUE(without_ids);
  EXPECT_FALSE(without_ids->turn_id);
  EXPECT_EQ(to_compact(*without_ids), R"({"kind":"turn","prompt":"p","ts":"t"})");
  auto nulls = read_text<ParsedCommitTrailer>(R"({"kind":"turn","turn_id":null,"prompt":"p","ts":"t"})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->turn_id);

  auto message = [](const std::string& kind, const std::string& prompt) {
    return "x\n\nx-checkpoint-v1: " + std::string(R"({"kind":")") + kind + R"(","prompt":")" + prompt +
           R"(","ts":"t"})";
  };
  EXPECT_EQ(parse_checkpoint_commit(message("pre_restore", "Before restoring to c42")).restored_target, "c42");
  EXPECT_EQ(parse_checkpoint_commit(message("pre_restore", "Before restoring to ")).restored_target,
            std::nullopt);
  EXPECT_EQ(parse_checkpoint_commit(message("pre_restore", "Something else")).restored_target, std::nullopt);
  EXPECT_EQ(parse_checkpoint_commit(message("manual", "Before restoring to c42")).kind, CheckpointKind::turn);
  EXPECT_EQ(parse_checkpoint_commit(message("manual", "Before restoring to c42")).restored_target,
            std::nullopt);

  Checkpoint checkpoint{"c1", 3, "t", "p", std::nullopt, std::nullopt, CheckpointKind::turn, std::nullopt};
  EXPECT_EQ(to_compact(checkpoint),
            R"({"id":"c1","seq":3,"timestamp":"t","prompt":"p","turn_id":null,"chat_id":null,"kind":"turn"})");
  checkpoint.kind = CheckpointKind::pre_restore;
  checkpoint.restored_target = "c0";
  EXPECT_EQ(to_compact(checkpoint),
            R"({"id":"c1","seq":3,"timestamp":"t","prompt":"p","turn_id":null,"chat_id":null,"kind":"pre_restore","restored_target":"c0"})");
  EXPECT_EQ(to_compact(VerifyOutcome{true, false, false, std::nullopt}),
            R"({"ok":true,"healed":false,"unrecoverable":false,"detail":null})");
}

}  // namespace
}  // namespace vellumo::core::checkpoints::records
