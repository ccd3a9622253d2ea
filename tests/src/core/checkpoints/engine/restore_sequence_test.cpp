// The restore as the user asks for it, over a fake scene: the open-project checks, the kept
// thumbnail, the reload and its outcomes.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>

#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::vellumo::core::logging::ScopedRecordingSink;

int count_reports(const ScopedRecordingSink& sink, const std::string& failure) {
  int count = 0;
  for (const auto& event : sink.events()) count += event.failure == failure ? 1 : 0;
  return count;
}

using RestoreSequenceTest = EngineFixture;

TEST_F(RestoreSequenceTest, RestoresReloadsAndVerifies) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  FakeScene scene;
  scene.open_file = "  " + blend_.string() + "\n";
  scene.missing_images = 3;
  int updates = 0;
  ScopedRecordingSink sink;
  auto result = restore_checkpoint_with_reload(*engine_, scene, project_, first.id, [&] { ++updates; });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->restored.id, first.id);
  EXPECT_EQ(result->pre_restore.kind, CheckpointKind::pre_restore);
  EXPECT_TRUE(result->reverted);
  EXPECT_EQ(result->missing_external_images, 3u);
  EXPECT_TRUE(result->health.ok);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(read_file(blend_), "scene-v1");
  EXPECT_EQ(read_file(project_paths().thumb_path(result->pre_restore.id)), "PNG-before-restore");
  EXPECT_EQ(scene.calls, (std::vector<std::string>{"get_blender_info", "get_scene_thumbnail", "get_blender_info",
                                                   "get_blender_info", "revert_mainfile_if_project"}));
  EXPECT_EQ(count_reports(sink, "missing_external_images"), 1);
}

// A restore that finds its checkpoint's content lost puts it on record: every later restore's
// own check names it in its health (the quick check alone would find nothing: the lost piece is
// no part of the state it checks), reported each time, until retention drops it from the listing.
TEST_F(RestoreSequenceTest, ADamagedCheckpointIsNamedInEveryLaterHealthUntilItIsNoLongerListed) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "loses content in the fake; the library build flips stored bytes elsewhere";
  const auto first = must_commit("scene-v1");
  const auto second = must_commit("scene-v2");
  must_commit("scene-v3");
  fake_lose_content("scene-v1");
  FakeScene scene;
  scene.open_file = blend_.string();
  ScopedRecordingSink sink;
  auto failed = restore_checkpoint_with_reload(*engine_, scene, project_, first.id, [] {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("checkpoint " + first.id + " is damaged"), std::string::npos) << failed.error();
  for (int restore = 1; restore <= 2; ++restore) {
    auto result = restore_checkpoint_with_reload(*engine_, scene, project_, second.id, [] {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(blend_), "scene-v2");
    EXPECT_FALSE(result->health.ok) << restore;
    EXPECT_FALSE(result->health.unrecoverable) << restore;
    ASSERT_TRUE(result->health.detail) << restore;
    EXPECT_NE(result->health.detail->find("damaged checkpoints: " + first.id), std::string::npos)
        << *result->health.detail;
    EXPECT_EQ(count_reports(sink, "restore_verify_failed"), restore);
  }
  // Retention keeps the newest turn only: the damaged one leaves the listing, and the health with it.
  ASSERT_TRUE(engine_->prune_checkpoints(project_, 1));
  for (const auto& listed : history()) ASSERT_NE(listed.id, first.id);
  auto head = history().back();
  auto result = restore_checkpoint_with_reload(*engine_, scene, project_, head.id, [] {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->health.ok) << result->health.detail.value_or("");
  EXPECT_EQ(count_reports(sink, "restore_verify_failed"), 2);
}

// A verify after the restore that could not run says nothing about the store: the result is not
// ok, not unrecoverable, carries the error in its detail, and no "restore_verify_failed" is sent.
TEST_F(RestoreSequenceTest, AVerifyThatCouldNotRunIsNotCalledUnrecoverable) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "makes the fake library's state check fail";
  const auto first = must_commit("scene-v1");
  FakeScene scene;
  scene.open_file = blend_.string();
  ScopedRecordingSink sink;
  fake_fail("repository::verify_state", 5, "state unreadable");
  auto result = restore_checkpoint_with_reload(*engine_, scene, project_, first.id, [] {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->health.ok);
  EXPECT_FALSE(result->health.unrecoverable);
  ASSERT_TRUE(result->health.detail);
  EXPECT_NE(result->health.detail->find("state unreadable"), std::string::npos) << *result->health.detail;
  EXPECT_EQ(count_reports(sink, "restore_verify_failed"), 0);
  EXPECT_EQ(read_file(blend_), "scene-v1");
}

// Every bucket file of the store's index that the last two turns changed, put back as its copy
// from before them (what a backup or sync tool does), before any full check: the restore's own
// check tells it in its health. The oracle: a file holding other bytes than the store's own is
// not the file the store wrote last (the entries it lacks may be a checkpoint's), so the health
// is not ok and names the file, or the checkpoints whose content the entries it lacks held;
// with no file put back it is ok.
TEST_F(RestoreSequenceTest, AnOlderCopyOfAnIndexFileIsNamedInTheRestoresHealth) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no index files";
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  ASSERT_TRUE(engine_->flush_library());
  const fs::path dot_dir = project_paths().repo_dot_dir();
  const fs::path index = dot_dir / "immutable" / "index";
  const fs::path older = temp_ / "older-index";
  fs::copy(index, older, fs::copy_options::recursive);
  must_commit("scene-v3");
  must_commit("scene-v4");
  ASSERT_TRUE(engine_->flush_library());
  std::vector<fs::path> changed;  // relative to the index folder
  const std::regex bucket_file(R"(^[0-9a-f]{2}/index_[0-9a-f]{2}$)");
  for (const auto& entry : fs::recursive_directory_iterator(index)) {
    const fs::path relative = entry.path().lexically_relative(index);
    if (!entry.is_regular_file() || !std::regex_match(relative.string(), bucket_file)) continue;
    if (fs::is_regular_file(older / relative) && read_file(older / relative) != read_file(entry.path())) {
      changed.push_back(relative);
    }
  }
  std::sort(changed.begin(), changed.end());
  ASSERT_FALSE(changed.empty());
  const fs::path project = project_paths().repo_dir().parent_path();
  engine_.reset();
  const fs::path saved = temp_ / "saved-project";
  fs::copy(project, saved, fs::copy_options::recursive);
  const std::string scene_before = read_file(blend_);
  std::ostringstream matrix;
  matrix << "index file put back as its copy from turn 2: the restore's health\n";
  auto restore_row = [&](const std::optional<fs::path>& put_back) {
    const std::string row = put_back ? put_back->string() : std::string("(none)");
    SCOPED_TRACE(row);
    engine_.reset();
    fs::remove_all(project);
    fs::copy(saved, project, fs::copy_options::recursive);
    write_file(blend_, scene_before);
    if (put_back) write_file(index / *put_back, read_file(older / *put_back));
    make_engine();
    FakeScene scene;
    scene.open_file = blend_.string();
    auto result = restore_checkpoint_with_reload(*engine_, scene, project_, first.id, [] {});
    const std::string named = (fs::path("immutable") / "index" / put_back.value_or(fs::path())).string();
    std::string cell;
    if (!result) {
      cell = "refused: " + result.error();
      EXPECT_TRUE(put_back && result.error().find(named) != std::string::npos) << result.error();
    } else if (result->health.ok) {
      cell = "ok";
      EXPECT_FALSE(put_back) << "the health is ok over an older copy of " << row;
    } else {
      const std::string detail = result->health.detail.value_or("");
      const bool names_file = detail.find(named) != std::string::npos;
      const bool names_checkpoint = detail.find("damaged checkpoints: ") != std::string::npos;
      cell = !put_back ? "not ok: " + detail : names_file ? "names it" : names_checkpoint ? "names checkpoints" : "not ok: " + detail;
      EXPECT_TRUE(put_back && (names_file || names_checkpoint)) << detail;
    }
    matrix << "  " << std::left << std::setw(18) << row << " " << cell << "\n";
  };
  restore_row(std::nullopt);
  for (const fs::path& file : changed) restore_row(file);
  std::cout << matrix.str();
}

TEST_F(RestoreSequenceTest, OutcomesAroundTheRestore) {
  struct Case {
    std::string name;
    std::optional<std::string> open;  // the file Blender has open; nullopt: none
    int switch_after = -1;          // info requests before Blender switches to another file
    bool reload_ok = true;
    bool thumbnail_ok = true;
    std::string error;              // empty: a result
    bool reverted = true;
    std::vector<std::string> reports;
  };
  const std::string other = (temp_ / "other.blend").string();
  const std::vector<Case> cases = {
      {"no saved file", std::nullopt, -1, true, true, "restore_project_unavailable", false,
       {"restore_project_unavailable"}},
      {"another project open", other, -1, true, true, "restore_project_changed", false, {"restore_project_changed"}},
      {"switched before the restore", "", 1, true, true, "restore_project_changed", false,
       {"restore_project_changed"}},
      {"switched before the reload", "", 2, true, true, "", false, {"restore_project_changed"}},
      {"reload refused", "", -1, false, true, "", false, {"bridge_revert_failed"}},
      {"thumbnail failed", "", -1, true, false, "", true, {}},
  };
  for (const auto& c : cases) {
    const auto target = must_commit("scene-" + c.name);
    const auto before = history().size();
    FakeScene scene;
    scene.open_file = c.open ? (c.open->empty() ? blend_.string() : *c.open) : std::optional<std::string>{};
    scene.switch_after_infos = c.switch_after;
    scene.switch_to = other;
    scene.reload_ok = c.reload_ok;
    scene.thumbnail_ok = c.thumbnail_ok;
    int updates = 0;
    ScopedRecordingSink sink;
    auto result = restore_checkpoint_with_reload(*engine_, scene, project_, target.id, [&] { ++updates; });
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_EQ(history().size(), before) << c.name << ": nothing was restored";
      EXPECT_EQ(updates, 0) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->reverted, c.reverted) << c.name;
      EXPECT_EQ(updates, 1) << c.name;
      EXPECT_EQ(fs::exists(project_paths().thumb_path(result->pre_restore.id)), c.thumbnail_ok) << c.name;
    }
    for (const auto& code : {"restore_project_unavailable", "restore_project_changed", "bridge_revert_failed"}) {
      const bool expected = std::find(c.reports.begin(), c.reports.end(), code) != c.reports.end();
      EXPECT_EQ(count_reports(sink, code), expected ? 1 : 0) << c.name << " " << code;
    }
  }
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
