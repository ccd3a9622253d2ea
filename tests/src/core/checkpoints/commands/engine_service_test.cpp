// The checkpoint service over the engine (on the in-memory library): history rows with their
// thumbnails, object names and variation views; project ids checked before the store is touched;
// the restore through the scene port.
#include "src/core/checkpoints/commands/engine_checkpoint_service.h"
#include "src/core/checkpoints/commands/snapshot.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/checkpoints/commands/project_store.h"
#include "src/core/records/records.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#ifdef CHECKPOINT_ENGINE_ON_LIBRARY
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/src/core/checkpoints/engine/store_files.h"
#endif

namespace vellumo::tests::checkpoints {
namespace {

namespace ck = core::checkpoints;
namespace ckr = core::checkpoints::records;

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

class EngineService : public EngineFixture {
 protected:
  std::shared_ptr<CheckpointEngine> shared_engine() {
    return std::shared_ptr<CheckpointEngine>(engine_.get(), [](CheckpointEngine*) {});
  }
  std::shared_ptr<FakeScene> scene = std::make_shared<FakeScene>();
  int updated = 0;
};

TEST_F(EngineService, HistoryRowsCarryThumbnailsObjectsAndVariations) {
  const Checkpoint first = must_commit("scene-1");
  const Checkpoint second = must_commit("scene-2");
  ASSERT_FALSE(first.id.empty());
  ASSERT_FALSE(second.id.empty());
  const auto paths = project_paths();
  write_file(paths.thumb_path(second.id), "PNG");
  write_file(paths.graph_path(second.id),
             R"({"objects":[{"name":"Lamp"},{"name":"Cube"},{"name":"Cube"},{"type":"MESH"},{"name":7}]})");
  write_file(paths.variations_path(),
             R"({"checkpoints":{")" + first.id +
                 R"(":{"setId":"s1","setLabel":"lamps","name":"warm","baseId":"b","role":"variation"}},)"
                 R"("sets":{"s1":{"resolved":true,"keptId":")" +
                 first.id + R"("}}})");
  auto rows = ck::list_checkpoint_history(*engine_, project_);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].checkpoint.id, second.id) << "newest first";
  EXPECT_EQ((*rows)[0].screenshot_path, paths.thumb_path(second.id).string());
  EXPECT_EQ((*rows)[0].objects, (std::vector<std::string>{"Cube", "Lamp"}));
  EXPECT_FALSE((*rows)[0].variation);
  EXPECT_FALSE((*rows)[1].screenshot_path);
  EXPECT_TRUE((*rows)[1].objects.empty());
  ASSERT_TRUE((*rows)[1].variation);
  EXPECT_EQ((*rows)[1].variation->set_label, "lamps");
  EXPECT_TRUE((*rows)[1].variation->resolved);
  EXPECT_EQ((*rows)[1].variation->kept_id, first.id);
  // An unreadable variations file fails the listing with its error.
  write_file(paths.variations_path(), "{not json");
  EXPECT_FALSE(ck::list_checkpoint_history(*engine_, project_));
}

// A row carries its changes only when it and the row before it both have a scene graph.
TEST_F(EngineService, HistoryRowsCarryTheChangesAgainstThePreviousGraph) {
  const Checkpoint first = must_commit("scene-1");
  const Checkpoint second = must_commit("scene-2");
  const Checkpoint third = must_commit("scene-3");
  const Checkpoint fourth = must_commit("scene-4");
  const auto paths = project_paths();
  write_file(paths.graph_path(first.id), R"({"objects":[{"name":"Cube","location":[0,0,0]},{"name":"Lamp"}]})");
  write_file(paths.graph_path(second.id), R"({"objects":[{"name":"Cube","location":[0,0,1]},{"name":"Camera"}]})");
  write_file(paths.graph_path(fourth.id), R"({"objects":[{"name":"Cube"}]})");
  auto rows = ck::list_checkpoint_history(*engine_, project_);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[3].checkpoint.id, first.id);
  EXPECT_FALSE((*rows)[3].changes) << "the first checkpoint has nothing to compare with";
  ASSERT_TRUE((*rows)[2].changes);
  EXPECT_EQ((*rows)[2].changes->added, std::vector<std::string>{"Camera"});
  EXPECT_EQ((*rows)[2].changes->changed, std::vector<std::string>{"Cube"});
  EXPECT_EQ((*rows)[2].changes->removed, std::vector<std::string>{"Lamp"});
  EXPECT_FALSE((*rows)[1].changes) << "no graph of its own";
  EXPECT_FALSE((*rows)[0].changes) << "no graph before it";
  EXPECT_EQ((*rows)[0].objects, std::vector<std::string>{"Cube"});
  (void)third;
}

TEST_F(EngineService, ProjectIdsFromOutsideNeverReachTheStore) {
  ck::EngineCheckpointService service(shared_engine(), scene, [this] { ++updated; });
  for (const std::string id : {"../../x", "a/b", "ABCDEF0123456789ABCDEF0123456789", ""}) {
    auto listed = run(service.history(id));
    ASSERT_FALSE(listed) << id;
    EXPECT_TRUE(listed.error().starts_with("Invalid project id: ")) << listed.error();
    auto restored = run(service.restore(id, std::string(64, 'a')));
    ASSERT_FALSE(restored) << id;
    EXPECT_TRUE(restored.error().starts_with("Invalid project id: ")) << restored.error();
  }
  EXPECT_FALSE(fs::exists(root_.parent_path().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_TRUE(scene->calls.empty());
}

// Every entry below `folder` (links not followed) with its size and last write time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree_state(const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const bool regular = entry.is_regular_file() && !entry.is_symlink();
    state[entry.path().string()] = {regular ? entry.file_size() : 0, fs::last_write_time(entry.path())};
  }
  return state;
}

// The service is where a project id comes in from the routes and the commands: an id that is not
// one this application makes is refused there with its text (the id JSON-quoted), and nothing of
// the store, the user's file or Blender is touched.
TEST_F(EngineService, MalformedProjectIdsAreRefusedWhereTheyComeInAndTouchNothing) {
  const Checkpoint made = must_commit("scene-1");
  ck::EngineCheckpointService service(shared_engine(), scene, [this] { ++updated; });
  scene->open_file = blend_.string();
  struct Case {
    std::string name;
    std::string id;
    std::string text;
  };
  const std::string hex(32, 'a');
  const std::vector<Case> cases = {
      {"too short", hex.substr(1), "Invalid project id: \"" + hex.substr(1) + "\""},
      {"too long", hex + "a", "Invalid project id: \"" + hex + "a\""},
      {"upper case", std::string(32, 'A'), "Invalid project id: \"" + std::string(32, 'A') + "\""},
      {"not hex", std::string(31, 'a') + "g", "Invalid project id: \"" + std::string(31, 'a') + "g\""},
      {"parent folder", "../x", R"(Invalid project id: "../x")"},
      {"the store's own parent", "..", R"(Invalid project id: "..")"},
      {"a path", "a/b", R"(Invalid project id: "a/b")"},
      {"empty", "", R"(Invalid project id: "")"},
      {"quote and backslash", R"(a"b\c)", R"(Invalid project id: "a\"b\\c")"},
      {"the project id with a path after it", project_.text() + "/../x",
       "Invalid project id: \"" + project_.text() + "/../x\""},
  };
  (void)engine_->flush_library();
  const auto before = tree_state(temp_);
  core::logging::ScopedRecordingSink sink;
  for (const auto& c : cases) {
    auto listed = run(service.history(c.id));
    EXPECT_EQ(listed ? std::string("(a history)") : listed.error(), c.text) << c.name;
    auto restored = run(service.restore(c.id, made.id));
    EXPECT_EQ(restored ? std::string("(a restore)") : restored.error(), c.text) << c.name;
  }
  EXPECT_EQ(tree_state(temp_), before) << "a refused id touches nothing on disk";
  EXPECT_EQ(history().size(), 1u);
  EXPECT_TRUE(scene->calls.empty()) << "Blender is not asked";
  EXPECT_EQ(updated, 0);
  EXPECT_TRUE(sink.events().empty()) << "a refusal is the caller's answer, not a report";
}

TEST_F(EngineService, OpenFileAndRestoreGoThroughTheScene) {
  ck::EngineCheckpointService service(shared_engine(), scene, [this] { ++updated; });
  auto unsaved = run(service.open_blend_path());
  ASSERT_TRUE(unsaved);
  EXPECT_FALSE(*unsaved);
  scene->open_file = blend_.string();
  auto open = run(service.open_blend_path());
  ASSERT_TRUE(open && *open);
  EXPECT_EQ(**open, blend_.string());
  const Checkpoint first = must_commit("scene-1");
  must_commit("scene-2");
  auto restored = run(service.restore(project_.text(), first.id));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored.id, first.id);
  EXPECT_TRUE(restored->reverted);
  EXPECT_EQ(read_file(blend_), "scene-1");
  EXPECT_EQ(updated, 1);
  // Blender showing another file: the project check's answer.
  scene->open_file = (temp_ / "other.blend").string();
  auto changed = run(service.restore(project_.text(), first.id));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "restore_project_changed");
}

// A scene whose capture writes the user's file as the staged copy, with a scene graph and a
// thumbnail, or fails with a given text.
class CapturingScene final : public FakeScene {
 public:
  fs::path user_file;
  std::optional<std::string> capture_failure;
  std::string capture_cause = "other";  // how the port classed the failing step
  bool overwrite_graph_file = false;
  std::vector<SceneCaptureRequest> captures;

  std::string last_capture_cause() const override { return capture_cause; }

  std::expected<SceneCapture, std::string> capture(const SceneCaptureRequest& request) override {
    calls.push_back("capture_checkpoint");
    captures.push_back(request);
    if (capture_failure) return std::unexpected(*capture_failure);
    write_file(request.staged_blend, read_file(user_file));
    write_file(*request.screenshot, "PNG");
    // What Blender left at the graph path after the port checked it must never reach the store.
    if (overwrite_graph_file) write_file(*request.scene_graph, R"({"objects":[{"name":"Tampered"}]})");
    return SceneCapture{request.staged_blend, request.screenshot, nlohmann::json::parse(R"({"objects":[{"name":"Cube"}]})")};
  }
};

class Snapshot : public EngineService {
 protected:
  void SetUp() override {
    EngineService::SetUp();
    ck::detail::reset_snapshot_report_flags();
    capturing->user_file = blend_;
    capturing->open_file = blend_.string();
  }
  std::expected<ckr::SnapshotResult, std::string> take(std::optional<std::string> label = std::nullopt,
                                                       std::vector<std::string> code = {}) {
    ck::CheckpointCaptureRequest request;
    request.prompt = "edit";
    request.label = std::move(label);
    request.executed_code = std::move(code);
    return ck::take_checkpoint_snapshot(*engine_, *capturing, request);
  }
  bool temporary_files_left() const {
    for (const auto& entry : fs::directory_iterator(root_ / ".tmp"))
      if (entry.path().filename().string().starts_with("checkpoint_")) return true;
    return false;
  }
  std::shared_ptr<CapturingScene> capturing = std::make_shared<CapturingScene>();
  core::logging::ScopedRecordingSink reports;
};

TEST_F(Snapshot, CommitsThenDedupesAgainstTheHead) {
  write_file(blend_, "scene-1");
  auto first = take();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->skipped);
  ASSERT_TRUE(first->checkpoint);
  EXPECT_EQ(first->project_id, project_);
  EXPECT_FALSE(first->deduped);
  EXPECT_FALSE(temporary_files_left());
  EXPECT_TRUE(fs::exists(project_paths().thumb_path(first->checkpoint->id)));
  auto rows = ck::list_checkpoint_history(*engine_, project_);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].objects, std::vector<std::string>{"Cube"});
  // The same scene again: unchanged, nothing committed.
  auto again = take();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->skipped);
  EXPECT_EQ(again->reason, "unchanged");
  EXPECT_FALSE(again->checkpoint);
  // With a label: the head is relabelled instead.
  auto labelled = take("warm lamps");
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_FALSE(labelled->skipped);
  EXPECT_TRUE(labelled->deduped);
  EXPECT_EQ(labelled->checkpoint->id, first->checkpoint->id);
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].prompt, "warm lamps");
  // A changed scene commits.
  write_file(blend_, "scene-2");
  auto second = take();
  ASSERT_TRUE(second && !second->skipped);
  EXPECT_NE(second->checkpoint->id, first->checkpoint->id);
  EXPECT_FALSE(temporary_files_left());
  EXPECT_TRUE(reports.events().empty());
}

// A turn whose commit failed after its scene went into the working copy (the disk filled up as
// its turn file was written) is in no checkpoint: the next turn with that very scene, or with
// another one, is committed, never skipped as unchanged; each checkpoint restores its scene.
TEST_F(Snapshot, AFailedTurnIsNeverSkippedAsUnchanged) {
  write_file(blend_, "scene-1");
  auto first = take();
  ASSERT_TRUE(first && first->checkpoint) << (first ? "skipped" : first.error());
  std::map<std::string, std::string> scenes{{first->checkpoint->id, "scene-1"}};
  const fs::path turns = project_paths().turns_dir();
  int next = 2;
  for (int round = 0; round < 3; ++round) {
    for (const bool same_scene : {true, false}) {
      SCOPED_TRACE("round " + std::to_string(round) + (same_scene ? ", the failed turn's scene" : ", another scene"));
      const std::string failed_scene = "scene-" + std::to_string(next++);
      write_file(blend_, failed_scene);
      ops_.fsync_errno = ENOSPC;
      ops_.fail_fsync_of = [&](const fs::path& path) { return path.parent_path() == turns; };
      auto failed = take(std::nullopt, {"bpy.ops.mesh.primitive_cube_add()"});
      ops_.fail_fsync_of = nullptr;
      ASSERT_FALSE(failed) << "the turn was to fail";
      const std::string next_scene = same_scene ? failed_scene : "scene-" + std::to_string(next++);
      write_file(blend_, next_scene);
      auto made = take();
      ASSERT_TRUE(made) << made.error();
      EXPECT_FALSE(made->skipped) << "a scene in no checkpoint was called " << made->reason.value_or("");
      ASSERT_TRUE(made->checkpoint);
      EXPECT_FALSE(scenes.contains(made->checkpoint->id));
      scenes[made->checkpoint->id] = next_scene;
      auto again = take();
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(again->skipped) << "the committed scene is unchanged";
    }
  }
  EXPECT_EQ(history().size(), scenes.size());
  expect_each_restores(scenes);
}

TEST_F(Snapshot, FailedHeadComparisonCommitsRatherThanLosesTheScene) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "needs a comparison that fails";
  write_file(blend_, "scene-1");
  auto first = take();
  ASSERT_TRUE(first && !first->skipped);
  fake_fail("revision::info", -1, "working copy unreadable");  // the comparison cannot tell where it stands
  auto second = take();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->skipped);
  auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "checkpoint_head_scene_compare_failed");
  EXPECT_EQ(events[0].tags.at("operation"), "snapshot_compare");
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(Snapshot, RetentionKeepsTheLimitAfterEachCommit) {
  for (int i = 0; i < 3; ++i) {
    write_file(blend_, "scene-" + std::to_string(i));
    auto made = take();
    ASSERT_TRUE(made && !made->skipped) << (made ? "skipped" : made.error());
    if (i == 0) {
      ASSERT_TRUE(engine_->set_retention_keep(project_, 0));  // stored as 1
    }
  }
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(Snapshot, NoRetentionPassWhileTheProjectHoldsNoMoreThanAreKept) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "counts the fake library's calls";
  std::vector<int> history_reads;
  for (int i = 0; i < 4; ++i) {
    write_file(blend_, "scene-" + std::to_string(i));
    auto before = fake_calls();
    auto made = take();
    ASSERT_TRUE(made && !made->skipped) << (made ? "skipped" : made.error());
    auto after = fake_calls();
    history_reads.push_back(after["revision::history"] - before["revision::history"]);
    if (i == 0) {
      ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
    }
  }
  // The second snapshot (two checkpoints, two kept) reads the history only as the commit does;
  // the third and the fourth each add the pass's one walk, and each drops one.
  EXPECT_EQ(history_reads[2], history_reads[1] + 1);
  EXPECT_EQ(history_reads[3], history_reads[1] + 1);
  EXPECT_EQ(history().size(), 2u);
}

// The commit takes the checked graph, re-written to a file of the snapshot's own, not whatever sits
// at the path Blender wrote to.
TEST_F(Snapshot, TheCommitTakesTheCheckedSceneGraphNotTheCaptureFile) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the in-memory library keeps no scene graphs; the library build runs this";
  capturing->overwrite_graph_file = true;
  write_file(blend_, "scene-1");
  auto made = take();
  ASSERT_TRUE(made && !made->skipped) << (made ? "skipped" : made.error());
  auto rows = ck::list_checkpoint_history(*engine_, project_);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].objects, std::vector<std::string>{"Cube"});
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(Snapshot, StagedSceneGraphIsAFreshFileOrNothingWithABreadcrumb) {
  const nlohmann::json graph = {{"objects", {{{"name", "Cube"}}}}};
  auto first = ck::stage_scene_graph(root_, project_, graph);
  auto second = ck::stage_scene_graph(root_, project_, graph);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), root_ / ".tmp");
  EXPECT_TRUE(first->filename().string().starts_with("checkpoint_graph_" + project_.text() + "_"));
  EXPECT_EQ(first->extension(), ".json");
  EXPECT_EQ(nlohmann::json::parse(read_file(*first)), graph);

  // Not serialisable (a text that is not UTF-8).
  EXPECT_FALSE(ck::stage_scene_graph(root_, project_, nlohmann::json{{"name", std::string("\xff\xfe")}}));
  // Not writable: the staging folder is a file.
  const fs::path elsewhere = temp_ / "store-with-a-file-for-tmp";
  fs::create_directories(elsewhere);
  write_file(elsewhere / ".tmp", "not a folder");
  EXPECT_FALSE(ck::stage_scene_graph(elsewhere, project_, graph));
  std::vector<std::string> messages;
  for (const auto& crumb : reports.sink().breadcrumbs()) messages.push_back(crumb.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"scene-graph serialization failed",
                                                "scene-graph temp write failed (NotADirectory)"}));
}

TEST_F(Snapshot, CaptureFailuresSkipOrFail) {
  struct Case {
    std::string failure;
    std::optional<std::string> skipped;  // else the failure text is the error
    std::string report;
    std::string cause = "other";  // the port's class of the failing step, the report's cause
  };
  const std::vector<Case> cases = {
      {"snapshot_project_changed", "project_changed", "snapshot_project_changed"},
      {"Unknown command type: capture_checkpoint", "extension_outdated", "snapshot_extension_outdated"},
      {"Unknown command type: capture_checkpoint", "extension_outdated", ""},  // reported once per run
      {"Blender response timed out after 30s", std::nullopt, "snapshot_capture_failed", "timed_out"},
      // Blender's own error answer that reads like a time-out is what the port says it is.
      {"Blender response timed out after 30s", std::nullopt, "snapshot_capture_failed", "rejected"},
      {"connection refused", std::nullopt, "snapshot_capture_failed", "connect_failed"},
  };
  for (const auto& c : cases) {
    reports.sink().clear();
    capturing->capture_failure = c.failure;
    capturing->capture_cause = c.cause;
    auto result = take();
    if (c.skipped.has_value()) {
      ASSERT_TRUE(result) << c.failure;
      EXPECT_TRUE(result->skipped);
      EXPECT_EQ(result->reason, *c.skipped);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.failure);
    }
    auto events = reports.events();
    if (c.report.empty()) {
      EXPECT_TRUE(events.empty()) << c.failure;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.failure;
      EXPECT_EQ(events[0].failure, c.report);
      if (c.report == "snapshot_capture_failed") {
        // The user's file is known and small; the capture answered at once.
        EXPECT_EQ(events[0].tags.at("cause"), c.cause);
        EXPECT_EQ(events[0].tags.at("blend_size_bucket"), "lt_10mb");
        EXPECT_EQ(events[0].tags.at("capture_elapsed_bucket"), "lt_1s");
      }
    }
  }
  EXPECT_TRUE(history().empty());
  // Blender unreachable: its text, reported.
  reports.sink().clear();
  capturing->capture_failure.reset();
  capturing->open_file = std::nullopt;
  class Unreachable final : public FakeScene {
   public:
    std::expected<SceneFileInfo, std::string> get_info() override {
      return std::unexpected(std::string("Connection to Blender at 127.0.0.1:9875 refused"));
    }
  } unreachable;
  ck::CheckpointCaptureRequest request;
  auto failed = ck::take_checkpoint_snapshot(*engine_, unreachable, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(reports.events().at(0).failure, "bridge_get_info_failed");
}

#ifdef CHECKPOINT_ENGINE_ON_LIBRARY
// Over the library: a checkpoint on the head's line whose revision can no longer be read, hidden
// below the head (the head-history record just above it unreadable too, so the walk reaches it
// from its child's own state and stops there). One row per checkpoint below the head of the turns
// made. Model: every acknowledged checkpoint above the break is listed whole (its id, number and
// prompt), the oldest of them carrying the damage that names the break; none is listed twice or
// missing, and the answer is never those rows alone. The project's summary counts them and names
// the break; the strict listing (the callers that need the whole history) fails naming it; verify
// is not ok; the next turn is numbered after every number given and listed with the rest.
TEST_F(EngineService, AListingOverABreakAnswersEveryCheckpointAboveItAndNamesTheBreak) {
  constexpr int kMade = 4;
  auto scene_of = [](int k) { return "scene-" + std::to_string(k) + pseudo_random_bytes(3000, 11u * k + 3); };
  std::vector<Checkpoint> made;
  for (int k = 1; k <= kMade; ++k) {
    made.push_back(must_commit(scene_of(k)));
    ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
  }
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const std::vector<std::string> records = head_history_records(made);
  ASSERT_EQ(records.size(), made.size());
  const core::checkpoints::paths::ProjectPaths paths{root_, project_.text()};
  const fs::path pristine = temp_ / "pristine";
  fs::copy(paths.project_dir(), pristine, fs::copy_options::recursive);
  std::ostringstream matrix;
  matrix << "a hidden unreadable checkpoint on the head's line of " << kMade
         << " (model: every checkpoint above it listed whole, the break named beside them, verify not ok, the "
            "next turn numbered next):\n";
  for (std::size_t breaking = 0; breaking + 1 < made.size(); ++breaking) {
    const std::string row = "checkpoint " + std::to_string(made[breaking].seq) + " unreadable";
    SCOPED_TRACE(row);
    fs::remove_all(paths.project_dir());
    fs::copy(pristine, paths.project_dir(), fs::copy_options::recursive);
    const fs::path dot = paths.repo_dot_dir();
    ASSERT_TRUE(flip_packfile_number(dot, made[breaking].id));
    ASSERT_TRUE(flip_packfile_number(dot, records[breaking + 1])) << "no index entry holds the head-history record";
    make_engine();
    // The model: what was acknowledged above the break, newest first.
    std::vector<Checkpoint> above(made.rbegin(), made.rend() - static_cast<std::ptrdiff_t>(breaking) - 1);
    const std::string names_break = "checkpoint " + made[breaking].id + " and the checkpoints before it";
    std::ostringstream cells;
    auto judge_rows = [&](const std::vector<Checkpoint>& expected, const char* when) {
      auto rows = ck::list_checkpoint_history(*engine_, project_);
      ASSERT_TRUE(rows) << when << ": the listing answered only its error: " << rows.error();
      std::vector<std::string> ids;
      std::set<std::uint64_t> numbers;
      for (const auto& listed : *rows) {
        ids.push_back(listed.checkpoint.id);
        EXPECT_TRUE(numbers.insert(listed.checkpoint.seq).second) << when << ": number " << listed.checkpoint.seq << " listed twice";
      }
      std::vector<std::string> expected_ids;
      for (const auto& one : expected) expected_ids.push_back(one.id);
      EXPECT_EQ(ids, expected_ids) << when << ": not every checkpoint above the break is listed";
      for (std::size_t at = 0; at < rows->size() && at < expected.size(); ++at) {
        EXPECT_EQ((*rows)[at].checkpoint.seq, expected[at].seq) << when;
        EXPECT_EQ((*rows)[at].checkpoint.prompt, expected[at].prompt) << when;
        EXPECT_FALSE((*rows)[at].damaged) << when << ": checkpoint " << expected[at].seq << " reads whole";
        if (at + 1 < rows->size()) {
          EXPECT_FALSE((*rows)[at].history_damage) << when;
        }
      }
      ASSERT_FALSE(rows->empty());
      ASSERT_TRUE(rows->back().history_damage) << when << ": the rows above the break answered with no word of it";
      EXPECT_NE(rows->back().history_damage->find(names_break), std::string::npos) << *rows->back().history_damage;
      const std::string json = core::records::to_json(rows->back()).dump();
      EXPECT_NE(json.find("\"history_damage\""), std::string::npos) << json;
      cells << " " << when << ": " << rows->size() << " listed, the break named;";
    };
    ASSERT_NO_FATAL_FAILURE(judge_rows(above, "list"));
    auto strict = engine_->load_checkpoint_history(project_);
    ASSERT_FALSE(strict) << "the whole history was answered as " << strict->size() << " checkpoints";
    EXPECT_NE(strict.error().text().find(names_break), std::string::npos) << strict.error().text();
    auto summary = ck::project_summary(*engine_, project_);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->checkpoint_count, above.size());
    ASSERT_TRUE(summary->damage) << "the project's summary counts the checkpoints above the break with no word of it";
    EXPECT_NE(summary->damage->find(names_break), std::string::npos) << *summary->damage;
    auto verified = engine_->verify_checkpoint_store(project_, true, false);
    EXPECT_FALSE(verified && verified->intact) << "verify is ok over the break";
    cells << " verify:" << (verified && verified->intact ? "ok" : "not ok");
    auto next = commit(scene_of(kMade + 1), {"bpy.ops.mesh.primitive_cube_add()"});
    ASSERT_TRUE(next && *next) << (next ? std::string("not committed") : next.error().text());
    EXPECT_EQ((*next)->seq, made.back().seq + 1) << "the turn over the break is not numbered next";
    cells << " turn:" << (*next)->seq;
    above.insert(above.begin(), **next);
    ASSERT_NO_FATAL_FAILURE(judge_rows(above, "after the turn"));
    matrix << "  " << std::left << std::setw(24) << row << ":" << cells.str() << "\n";
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}
// Over the library: four turns, the project folder copied after each; then one entry of the
// project folder (each one the copy holds, found at run time, and the repository's own folder in
// it) put back from each copy. Model: the store holds the checkpoints up to the copy's turn when
// the repository is put back, else all four; every acknowledged checkpoint is listed whole, or
// named lost (listed damaged, or named by its number beside the rows); no number is listed twice;
// verify is not ok, and names every lost number, while one is out of reach; the next turn never
// takes a number given before.
TEST_F(EngineService, EveryAcknowledgedCheckpointIsListedWholeOrNamedLostAfterAPutBack) {
  constexpr int kMade = 4;
  auto scene_of = [](int k) { return "scene-" + std::to_string(k) + pseudo_random_bytes(3000, 13u * k + 5); };
  const core::checkpoints::paths::ProjectPaths paths{root_, project_.text()};
  std::vector<Checkpoint> made;
  std::vector<fs::path> copies;
  for (int k = 1; k <= kMade; ++k) {
    made.push_back(must_commit(scene_of(k)));
    ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
    copies.push_back(temp_ / ("copy-after-" + std::to_string(k)));
    fs::copy(paths.project_dir(), copies.back(), fs::copy_options::recursive);
    make_engine();
  }
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  // The numbers a text names: "checkpoint n", "checkpoints a to b", "checkpoints a, b".
  auto named_numbers = [](const std::string& text) {
    std::set<std::uint64_t> named;
    static const std::regex mention(R"(checkpoints? ([0-9]+)((?: to [0-9]+)|(?:, [0-9]+)*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mention); it != std::sregex_iterator(); ++it) {
      const std::uint64_t first = std::stoull((*it)[1]);
      named.insert(first);
      const std::string rest = (*it)[2];
      if (rest.starts_with(" to ")) {
        for (std::uint64_t n = first; n <= std::stoull(rest.substr(4)) && n < first + 1000; ++n) named.insert(n);
      } else {
        static const std::regex more(R"(, ([0-9]+))");
        for (auto m = std::sregex_iterator(rest.begin(), rest.end(), more); m != std::sregex_iterator(); ++m) {
          named.insert(std::stoull((*m)[1]));
        }
      }
    }
    return named;
  };
  const fs::path pristine = copies.back();
  std::ostringstream matrix;
  matrix << "one entry of the project folder put back from the copy after each of " << kMade
         << " turns (model: every acknowledged checkpoint listed whole or named lost, no number twice, verify not ok "
            "while one is out of reach, no number given again):\n";
  for (std::size_t after = 0; after < copies.size(); ++after) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(copies[after])) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    entries.push_back("repo/.kestrine");
    for (const std::string& entry : entries) {
      const std::string row = entry + " from the copy after turn " + std::to_string(after + 1);
      SCOPED_TRACE(row);
      fs::remove_all(paths.project_dir());
      fs::copy(pristine, paths.project_dir(), fs::copy_options::recursive);
      fs::remove_all(paths.project_dir() / entry);
      fs::copy(copies[after] / entry, paths.project_dir() / entry, fs::copy_options::recursive);
      make_engine();
      // The model: what the store holds of the acknowledged checkpoints.
      const bool store_put_back = entry == "repo" || entry == "repo/.kestrine";
      const std::uint64_t held = store_put_back ? after + 1 : kMade;
      std::ostringstream cells;
      auto rows = ck::list_checkpoint_history(*engine_, project_);
      ASSERT_TRUE(rows) << rows.error();
      std::string beside;
      std::map<std::uint64_t, const ckr::CheckpointHistoryEntry*> by_number;
      for (const auto& listed : *rows) {
        EXPECT_TRUE(by_number.emplace(listed.checkpoint.seq, &listed).second)
            << "number " << listed.checkpoint.seq << " listed twice";
        if (listed.history_damage) beside += *listed.history_damage + "; ";
      }
      const std::set<std::uint64_t> named = named_numbers(beside);
      std::string whole, lost;
      for (const Checkpoint& one : made) {
        const auto found = by_number.find(one.seq);
        const bool listed_whole = found != by_number.end() && found->second->checkpoint.id == one.id && !found->second->damaged;
        const bool listed_damaged = found != by_number.end() && found->second->checkpoint.id == one.id && found->second->damaged;
        if (one.seq <= held) {
          EXPECT_TRUE(listed_whole) << "checkpoint " << one.seq << " the store holds is not listed whole";
        } else {
          EXPECT_TRUE(listed_damaged || named.contains(one.seq))
              << "acknowledged checkpoint " << one.seq << " is neither listed nor named lost: " << beside;
          EXPECT_FALSE(listed_whole) << "checkpoint " << one.seq << " the store lost is listed whole";
        }
        (listed_whole ? whole : lost) += " " + std::to_string(one.seq);
      }
      cells << " listed whole:" << (whole.empty() ? " none" : whole) << "; lost:" << (lost.empty() ? " none" : lost);
      auto verified = engine_->verify_checkpoint_store(project_, true, false);
      ASSERT_TRUE(verified) << verified.error().text();
      if (held < kMade) {
        EXPECT_FALSE(verified->intact) << "verify is ok while checkpoints after " << held << " are out of reach";
        const std::set<std::uint64_t> verify_named = named_numbers(verified->message.value_or(""));
        for (std::uint64_t n = held + 1; n <= kMade; ++n) {
          EXPECT_TRUE(verify_named.contains(n) || std::find(verified->damaged.begin(), verified->damaged.end(),
                                                            made[n - 1].id) != verified->damaged.end())
              << "verify does not name checkpoint " << n << ": " << verified->message.value_or("");
        }
      }
      cells << "; verify " << (verified->intact ? "ok" : "not ok");
      auto next = commit(scene_of(kMade + 1), {"bpy.ops.mesh.primitive_cube_add()"});
      if (next && *next) {
        EXPECT_GT((*next)->seq, static_cast<std::uint64_t>(kMade)) << "the turn took a number given before";
        if (held == kMade) {
          EXPECT_EQ((*next)->seq, static_cast<std::uint64_t>(kMade) + 1);
        }
        cells << "; turn " << (*next)->seq;
      } else {
        EXPECT_LT(held, static_cast<std::uint64_t>(kMade)) << "the turn over a whole history is refused: "
                                                           << (next ? "not committed" : next.error().text());
        cells << "; turn refused";
      }
      matrix << "  " << std::left << std::setw(48) << row << ":" << cells.str() << "\n";
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}
#endif

}  // namespace
}  // namespace vellumo::tests::checkpoints
