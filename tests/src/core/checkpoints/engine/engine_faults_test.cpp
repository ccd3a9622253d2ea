// The engine under failures: a restore that cannot come back to its anchor, a restore temporary
// that cannot be flushed, a quarantine whose move keeps failing, and failing library flushes.
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::vellumo::core::logging::ScopedRecordingSink;

const core::logging::HandledReportEvent* find_report(const std::vector<core::logging::HandledReportEvent>& events,
                                                     const std::string& failure) {
  for (const auto& event : events) {
    if (event.failure == failure) return &event;
  }
  return nullptr;
}

using CheckpointEngineFaultTest = EngineFixture;

TEST_F(CheckpointEngineFaultTest, AnchorSyncFailureThenTheNextTurnStillCommits) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  write_file(blend_, "scene-user");
  ScopedRecordingSink sink;
  // The first sync (to the target) succeeds, the second (back to the anchor) fails.
  fake_fail("revision::sync", -1, "disk went away", 1);
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "anchor_sync");
  EXPECT_EQ(restored.error().text(), "io error: kestrine op `revision::sync` failed with code -1; details: [\"disk went away\"]");
  EXPECT_EQ(read_file(blend_), "scene-user") << "the user's file is untouched";
  EXPECT_FALSE(fs::exists(blend_.string() + ".restore-tmp"));
  const auto events = sink.events();
  const auto* report = find_report(events, "restore_anchor_restore_failed");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->extras.at("operation"), "restore");
  EXPECT_EQ(report->extras.at("target-id"), first.id);
  // The working copy was left on the target; the next turn first comes back to the head.
  EXPECT_EQ(read_file(project_paths().repo_scene_path()), "scene-v1");
  const auto next = must_commit("scene-v3");
  EXPECT_EQ(next.seq, 4u);
  EXPECT_EQ(history().size(), 4u);
}

TEST_F(CheckpointEngineFaultTest, CopyAndAnchorBothFailing) {
  const auto first = must_commit("scene-v1");
  write_file(blend_, "scene-user");
  ScopedRecordingSink sink;
  // The copy out fails (a folder sits at the temporary's name) and the sync back fails too.
  fs::create_directories(blend_.string() + ".restore-tmp/blocker");
  fake_fail("revision::sync", 7, "anchor lost", 1);
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "operation_and_anchor_sync");
  EXPECT_TRUE(restored.error().text().starts_with("io error: operation failed: ")) << restored.error().text();
  EXPECT_TRUE(restored.error().text().ends_with("; restoring the original revision also failed: kestrine op "
                                                "`revision::sync` failed with code 7; details: [\"anchor lost\"]"))
      << restored.error().text();
  EXPECT_NE(find_report(sink.events(), "restore_anchor_restore_failed"), nullptr);
  EXPECT_EQ(read_file(blend_), "scene-user");
}

TEST_F(CheckpointEngineFaultTest, CopyFailureWithTheAnchorRestoredSendsNoReport) {
  const auto first = must_commit("scene-v1");
  write_file(blend_, "scene-user");
  ScopedRecordingSink sink;
  fs::create_directories(blend_.string() + ".restore-tmp/blocker");
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "scene_copy");
  EXPECT_EQ(find_report(sink.events(), "restore_anchor_restore_failed"), nullptr);
  const auto next = must_commit("scene-v2");
  EXPECT_EQ(next.seq, 3u);
}

TEST_F(CheckpointEngineFaultTest, FailingFsyncOfTheRestoreTemporaryLeavesTheUserFile) {
  const auto first = must_commit("scene-v1");
  write_file(blend_, "scene-user");
  ops_.fail_fsync_of = [](const fs::path& path) { return path.string().ends_with(".restore-tmp"); };
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "scene_fsync");
  EXPECT_EQ(read_file(blend_), "scene-user");
  EXPECT_FALSE(fs::exists(blend_.string() + ".restore-tmp"));
  // The pre-restore checkpoint stays.
  const auto listed = history();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].kind, CheckpointKind::pre_restore);
}

TEST_F(CheckpointEngineFaultTest, FailingRenameOfTheRestoreTemporary) {
  const auto first = must_commit("scene-v1");
  write_file(blend_, "scene-user");
  ops_.fail_rename = [&](const fs::path& from, const fs::path&) { return from.string().ends_with(".restore-tmp"); };
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "scene_rename");
  EXPECT_EQ(read_file(blend_), "scene-user");
  EXPECT_FALSE(fs::exists(blend_.string() + ".restore-tmp"));
}

TEST_F(CheckpointEngineFaultTest, QuarantineMoveFailsSevenTimes) {
  must_commit("scene-v1");
  write_file(project_paths().project_meta_path(), "[]");
  ops_.fail_rename = [&](const fs::path& from, const fs::path&) { return from == project_paths().project_dir(); };
  ScopedRecordingSink sink;
  const auto sleeps_before = clock_.sleeps().size();
  auto made = commit("scene-v2");
  ASSERT_FALSE(made);
  EXPECT_EQ(ops_.failed_renames, 7);
  const auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size() - sleeps_before, 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sleeps[sleeps_before + i], std::chrono::milliseconds(50 * (i + 1)));
  }
  const auto events = sink.events();
  const auto* report = find_report(events, "project_quarantine_failed");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(read_file(project_paths().project_meta_path()), "[]") << "the project stays where it was";
  EXPECT_FALSE(fs::exists(root_ / ".quarantine" / project_));
}

TEST_F(CheckpointEngineFaultTest, FailingFlushStopsTheQuarantineButNotTheDeletion) {
  must_commit("scene-v1");
  write_file(project_paths().project_meta_path(), "{bad");
  ScopedRecordingSink sink;
  fake_fail("repository::flush", 5, "flush failed");
  auto made = commit("scene-v2");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "io error: kestrine op `repository::flush` failed with code 5; details: [\"flush failed\"]");
  EXPECT_TRUE(fs::exists(project_paths().project_meta_path())) << "nothing was moved";
  EXPECT_FALSE(fs::exists(root_ / ".quarantine"));
  const auto events = sink.events();
  const auto* flush_report = find_report(events, "quarantine_flush_failed");
  ASSERT_NE(flush_report, nullptr);
  EXPECT_EQ(flush_report->extras.at("kestrine-code"), "5");
  EXPECT_EQ(flush_report->extras.at("kestrine-version"), "v0.10.0");

  fake_fail("repository::flush", 6, "flush failed again");
  ASSERT_TRUE(engine_->delete_project(project_));
  EXPECT_FALSE(fs::exists(project_paths().project_dir()));
  const auto later = sink.events();
  const auto* delete_report = find_report(later, "delete_project_flush_failed");
  ASSERT_NE(delete_report, nullptr);
  EXPECT_EQ(delete_report->extras.at("kestrine-code"), "6");
}

TEST_F(CheckpointEngineFaultTest, DeletionRetriesAndThenGivesUp) {
  must_commit("scene-v1");
  int attempts = 0;
  EngineOptions options;
  options.operations = fake_operations();
  options.file_ops = &ops_;
  options.clock = &clock_;
  options.remove_tree = [&](const fs::path&) {
    ++attempts;
    return std::error_code(EBUSY, std::generic_category());
  };
  CheckpointEngine engine(root_, std::move(options));
  auto deleted = engine.delete_project(project_);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(attempts, 7);
  EXPECT_TRUE(deleted.error().text().starts_with("io error: ")) << deleted.error().text();
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
