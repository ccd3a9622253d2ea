// The engine under failures: a working copy left off its head, a scene that cannot be read out,
// lost store content, a restore temporary that cannot be flushed, a FIFO at the user's file, a
// quarantine whose move keeps failing, and failing library flushes.
#include <sys/stat.h>

#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>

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

// A working copy left on an older revision (as a restore killed between its syncs by an older
// build left it) hides nothing: the listing and the head come from the branch, a restore first
// comes back to the head and numbers its pre-restore checkpoint after it, and the next turn
// continues the history.
TEST_F(CheckpointEngineFaultTest, AWorkingCopyLeftOnAnOlderRevisionHidesNoCheckpoint) {
  std::vector<Checkpoint> made;
  for (const char* scene : {"scene-v1", "scene-v2", "scene-v3", "scene-v4"}) made.push_back(must_commit(scene));
  ASSERT_TRUE(engine_->sync_revision(project_, made[1].id));
  EXPECT_EQ(history().size(), 4u);
  write_file(blend_, "scene-user");
  auto restored = engine_->restore_checkpoint(project_, made[1].id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->pre_restore.seq, 5u);
  EXPECT_EQ(read_file(blend_), "scene-v2");
  const auto listed = history();
  ASSERT_EQ(listed.size(), 5u);
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(listed[i].id, made[i].id);
  // Every checkpoint still restores byte-exact.
  for (std::size_t i = 0; i < made.size(); ++i) {
    auto again = engine_->restore_checkpoint(project_, made[i].id);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(read_file(blend_), "scene-v" + std::to_string(i + 1));
  }
  ASSERT_TRUE(engine_->sync_revision(project_, made[0].id));
  const auto next = must_commit("scene-v5");
  EXPECT_EQ(next.seq, history().back().seq);
  EXPECT_EQ(history().size(), 10u);
}

// The library refuses a turn's commit because the branch head moved past the working copy: the
// engine brings the working copy back to the head, puts the turn's scene there again, stages and
// commits once more, so the turn is recorded. Refused twice, the turn fails with the library's
// error and records nothing; the next turn commits.
TEST_F(CheckpointEngineFaultTest, ACommitMeetingAnAdvancedBranchSyncsBackAndStagesOnceMore) {
  must_commit("scene-v1");
  const std::string advanced = "Branch has been advanced by another instance, sync and re-stage to commit";
  fake_fail("revision::commit", 41, advanced);
  auto before = fake_calls();
  const auto second = must_commit("scene-v2");
  auto after = fake_calls();
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(after["revision::commit"] - before["revision::commit"], 2);
  EXPECT_EQ(after["revision::sync"] - before["revision::sync"], 1);
  EXPECT_EQ(after["file::stage"] - before["file::stage"], 2);
  EXPECT_EQ(history().size(), 2u);
  write_file(blend_, "scene-user");
  auto restored = engine_->restore_checkpoint(project_, second.id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(read_file(blend_), "scene-v2");

  fake_fail("revision::commit", 41, advanced, 0, 2);
  auto refused = commit("scene-v3", {"pass"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(advanced), std::string::npos) << refused.error().text();
  EXPECT_EQ(history().size(), 3u);
  const auto third = must_commit("scene-v3");
  EXPECT_EQ(third.seq, 4u);
  EXPECT_EQ(history().size(), 4u);
}

// Reading the target's scene out fails: the pre-restore checkpoint stays, the user's file and
// the working copy are untouched, nothing is reported as a failed way back, and the next turn
// commits.
TEST_F(CheckpointEngineFaultTest, AFailedSceneReadLeavesTheUserFileAndTheHead) {
  const auto first = must_commit("scene-v1");
  write_file(blend_, "scene-user");
  ScopedRecordingSink sink;
  fake_fail("file::write", 9, "disk went away");
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "scene_copy");
  EXPECT_EQ(restored.error().text(), "io error: kestrine op `file::write` failed with code 9; details: [\"disk went away\"]");
  EXPECT_EQ(read_file(blend_), "scene-user");
  EXPECT_FALSE(fs::exists(fs::symlink_status(restore_temporary_of(blend_))));
  EXPECT_EQ(find_report(sink.events(), "restore_anchor_restore_failed"), nullptr);
  EXPECT_EQ(history().size(), 2u);
  const auto next = must_commit("scene-v2");
  EXPECT_EQ(next.seq, 3u);
}

// A checkpoint whose content the store lost: a full verify names it, twice in a row, and a
// restore of it says it is damaged.
TEST_F(CheckpointEngineFaultTest, LostContentIsNamedByVerifyAndARestoreSaysDamaged) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  fake_lose_content("scene-v1");
  for (bool repair : {true, true, false}) {
    auto verified = engine_->verify_checkpoint_store(project_, true, repair);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_FALSE(verified->intact);
    EXPECT_TRUE(verified->unrepaired);
    EXPECT_EQ(verified->damaged, std::vector<std::string>{first.id});
    EXPECT_NE(verified->message->find(first.id), std::string::npos) << *verified->message;
  }
  write_file(blend_, "scene-user");
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().text().find("checkpoint " + first.id + " is damaged"), std::string::npos)
      << restored.error().text();
  EXPECT_EQ(read_file(blend_), "scene-user");
}

// A record of damaged checkpoints that cannot be read: the restore's quick check reads every
// listed scene instead, names what it finds and writes the record anew.
TEST_F(CheckpointEngineFaultTest, AnUnreadableDamageRecordIsWrittenAnewFromEveryScene) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  fake_lose_content("scene-v1");
  write_file(project_paths().damaged_path(), "{not json");
  auto verified = engine_->verify_checkpoint_store(project_, false, true);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_FALSE(verified->intact);
  EXPECT_EQ(verified->damaged, std::vector<std::string>{first.id});
  auto recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(*recorded, std::set<std::string>{first.id});
}

// The state check finds a file of the head whose stored content is missing (a turn file, the
// library's "Stored content of turns/... is missing"): the full check and the restore's quick
// check name, by id, every checkpoint that holds that content, and put them on the damage record;
// a path no checkpoint holds (a name the check could not print, a file the head does not hold)
// leaves the library's answer as the failure, naming the file. The model: the turn file of turn k
// is held by checkpoint k and by every later one (the turns folder only grows).
TEST_F(CheckpointEngineFaultTest, AFileWhoseStoredContentIsMissingNamesEveryCheckpointThatHoldsIt) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "the library's state check cannot be made to fail here";
  constexpr int kTurns = 4;
  std::ostringstream matrix;
  // Which file the check names: turn k's, or one no checkpoint holds (0).
  for (int named = 0; named <= kTurns; ++named) {
    for (const bool full : {true, false}) {
      fake_reset();
      fs::remove_all(root_);
      fs::create_directories(root_);
      make_engine();
      std::vector<Checkpoint> made;
      for (int turn = 1; turn <= kTurns; ++turn) {
        made.push_back(must_commit("scene-v" + std::to_string(turn), {"x = " + std::to_string(turn)}));
      }
      std::string file = "turns/9-20260101T000000-never.py";
      for (const auto& entry : fs::directory_iterator(project_paths().turns_dir())) {
        const std::string name = entry.path().filename().string();
        if (named > 0 && name.starts_with(std::to_string(named) + "-")) file = "turns/" + name;
      }
      SCOPED_TRACE(file + (full ? ", full check" : ", quick check"));
      const std::string told = "Repository verification failed: Stored content of " + file + " is missing: " +
                               std::string(64, 'a') + " is not in the store";
      fake_fail("repository::verify_state", -1, told, 0, 2);
      std::vector<std::string> holders;
      for (const auto& checkpoint : made) {
        if (named > 0 && checkpoint.seq >= static_cast<std::uint64_t>(named)) holders.push_back(checkpoint.id);
      }
      auto verified = engine_->verify_checkpoint_store(project_, full, true);
      std::string cell;
      if (holders.empty()) {
        ASSERT_FALSE(verified) << "verify answered over a failed state check";
        EXPECT_NE(verified.error().text().find(file), std::string::npos) << verified.error().text();
        cell = "fails naming the file";
      } else {
        ASSERT_TRUE(verified) << verified.error().text();
        EXPECT_FALSE(verified->intact);
        EXPECT_EQ(verified->damaged, holders);
        for (const auto& id : holders) {
          EXPECT_NE(verified->message.value_or("").find(id), std::string::npos) << verified->message.value_or("");
        }
        EXPECT_NE(verified->message.value_or("").find(file), std::string::npos) << verified->message.value_or("");
        auto recorded = engine_->load_damaged(project_);
        ASSERT_TRUE(recorded) << recorded.error().text();
        EXPECT_EQ(*recorded, std::set<std::string>(holders.begin(), holders.end()));
        cell = "names " + std::to_string(verified->damaged.size());
      }
      matrix << std::left << std::setw(42) << file << std::setw(7) << (full ? "full" : "quick") << cell << "\n";
    }
  }
  std::cout << matrix.str();
}

// The user's file keeps its mode (and its owner, the process's own here) through a restore.
TEST_F(CheckpointEngineFaultTest, ARestoreKeepsTheUserFilesMode) {
  const auto first = must_commit("scene-v1");
  write_file(blend_, "scene-user");
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755)}) {
    fs::permissions(blend_, mode, fs::perm_options::replace);
    auto restored = engine_->restore_checkpoint(project_, first.id);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(fs::status(blend_).permissions() & fs::perms::all, mode);
  }
}

// A project.json whose Blender file is not the project's own never leads a restore or a
// variation reset onto that file; the answer names the project file.
TEST_F(CheckpointEngineFaultTest, AProjectJsonNamingAnotherFileIsRefused) {
  const auto first = must_commit("scene-v1");
  const fs::path other = temp_ / "other.blend";
  write_file(other, "someone else's scene");
  auto meta = engine_->read_project_meta(project_);
  ASSERT_TRUE(meta);
  meta->blend_path = other.string();
  ASSERT_TRUE(engine_->write_project_meta(project_, *meta));
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().text().find(project_paths().project_meta_path().string() + " names another project"),
            std::string::npos)
      << restored.error().text();
  auto reset = engine_->reset_to_variation(project_, first.id);
  ASSERT_FALSE(reset);
  EXPECT_EQ(read_file(other), "someone else's scene");
  EXPECT_EQ(history().size(), 1u);
}

// A FIFO at the user's file never holds the engine: the restore fails at once at its copy, and
// a call for another project goes through after it.
TEST_F(CheckpointEngineFaultTest, AFifoAtTheUserFileFailsAtOnceAndFreesTheEngine) {
  const auto first = must_commit("scene-v1");
  fs::remove(blend_);
  ASSERT_EQ(::mkfifo(blend_.c_str(), 0600), 0);
  auto restored = std::async(std::launch::async, [&] { return engine_->restore_checkpoint(project_, first.id); });
  ASSERT_EQ(restored.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the restore blocked on the FIFO";
  const auto outcome = restored.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage(), "pre_restore_copy");
  // A commit whose staged scene is a FIFO fails the same way.
  const fs::path staged = temp_ / "staged.blend";
  ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
  CommitRequest request;
  request.blend_path = blend_.string();
  request.prompt = "fifo";
  auto committed = std::async(std::launch::async, [&] { return engine_->commit_checkpoint(request, staged); });
  ASSERT_EQ(committed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the commit blocked on the FIFO";
  EXPECT_FALSE(committed.get());
  const fs::path other_blend = temp_ / "another.blend";
  write_file(other_blend, "another scene");
  CommitRequest other;
  other.blend_path = other_blend.string();
  other.prompt = "another project";
  other.executed_code = {"pass"};
  auto made = engine_->commit_checkpoint(other, other_blend);
  ASSERT_TRUE(made && *made) << (made ? "" : made.error().text());
}

TEST_F(CheckpointEngineFaultTest, FailingFsyncOfTheRestoreTemporaryLeavesTheUserFile) {
  const auto first = must_commit("scene-v1");
  write_file(blend_, "scene-user");
  ops_.fail_fsync_of = [](const fs::path& path) { return path.string().ends_with(".restore-tmp"); };
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "scene_fsync");
  EXPECT_EQ(read_file(blend_), "scene-user");
  EXPECT_FALSE(fs::exists(fs::symlink_status(restore_temporary_of(blend_))));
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(restore_temporary_of(blend_))));
}

TEST_F(CheckpointEngineFaultTest, AFailingFlushDoesNotStopTheDeletion) {
  must_commit("scene-v1");
  ScopedRecordingSink sink;
  fake_fail("repository::flush", 6, "flush failed");
  ASSERT_TRUE(engine_->delete_project(project_));
  EXPECT_FALSE(fs::exists(project_paths().project_dir()));
  const auto events = sink.events();
  const auto* delete_report = find_report(events, "delete_project_flush_failed");
  ASSERT_NE(delete_report, nullptr);
  EXPECT_EQ(delete_report->extras.at("kestrine-code"), "6");
  EXPECT_EQ(delete_report->extras.at("kestrine-version"), "v0.10.0");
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
  const auto sleeps_before = clock_.sleeps().size();
  auto deleted = engine.delete_project(project_);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(attempts, 7);
  // Between the attempts: 50 ms more each time.
  const auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size() - sleeps_before, 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sleeps[sleeps_before + i], std::chrono::milliseconds(50 * (i + 1)));
  }
  EXPECT_TRUE(deleted.error().text().starts_with("io error: ")) << deleted.error().text();
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
