// The texts of the engine's two error types.
#include <gtest/gtest.h>

#include "src/core/checkpoints/records/engine_errors.h"

namespace vellumo::core::checkpoints::records {
namespace {

TEST(CheckpointEngineErrors, Texts) {
  const auto op = CheckpointEngineError::op("revision::commit", 3, {"a \"b\"", "c\\d\n"});
  const auto io = CheckpointEngineError::io(std::error_code(ENOENT, std::generic_category()));
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {op.text(), "kestrine op `revision::commit` failed with code 3; details: [\"a \\\"b\\\"\", \"c\\\\d\\n\"]"},
      {CheckpointEngineError::op("file::stage", -1, {}).text(), "kestrine op `file::stage` failed with code -1; details: []"},
      {CheckpointEngineError::no_result("file::stage").text(), "kestrine op `file::stage` produced no result event"},
      {io.text(), "No such file or directory (os error 2)"},
      {CheckpointEngineError::message("Kestrine revision number overflow").text(), "Kestrine revision number overflow"},
      {CheckpointEngineError::json("expected value at line 1 column 2").text(), "expected value at line 1 column 2"},
      {CheckpointEngineError::rollback_failed(op, io).text(),
       "operation failed: " + op.text() + "; restoring the original revision also failed: " + io.text()},
      {CheckpointStoreError::from_engine(io).text(), "io error: No such file or directory (os error 2)"},
      {CheckpointStoreError::from_engine(op).text(), "io error: " + op.text()},
      {CheckpointStoreError::from_engine(CheckpointEngineError::json("bad")).text(), "serialization error: bad"},
      {CheckpointStoreError::project_not_found("p1").text(), "project not found: p1"},
      {CheckpointStoreError::checkpoint_not_found("c1").text(), "checkpoint not found: c1"},
      {CheckpointStoreError::source_blend_missing("/a.blend").text(), "source .blend does not exist: /a.blend"},
      {CheckpointStoreError::invalid_project_id("..").text(), "Invalid project id: .."},
      {CheckpointStoreError::staged(io, "scene_fsync").text(), "io error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  const auto staged = CheckpointStoreError::staged(op, "anchor_sync");
  EXPECT_EQ(staged.stage(), "anchor_sync");
  ASSERT_NE(staged.staged_source(), nullptr);
  EXPECT_EQ(staged.staged_source()->code(), 3);
  EXPECT_FALSE(CheckpointStoreError::staged(CheckpointEngineError::json("x"), "history").stage());
}

}  // namespace
}  // namespace vellumo::core::checkpoints::records
