// The front end's checkpoint store commands and the variations over the engine and a scene that
// behaves like Blender: retention, reclaim with its event, verify, projects and their sizes,
// deletion, hostile project ids across every command, and recording and keeping variations.
#include "src/core/checkpoints/commands/store_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iomanip>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/folder_size/folder_tree_size.h"
#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/checkpoints/commands/engine_checkpoint_service.h"
#include "src/core/checkpoints/commands/project_store.h"
#include "src/core/checkpoints/commands/snapshot.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#ifdef CHECKPOINT_ENGINE_ON_LIBRARY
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

// Blender as the variations see it: the open scene is a text; an "execute_code" command appends
// its code, a save writes the scene to the user's file, a capture copies the scene out and a
// revert reads the user's file back.
class BlenderLikeScene final : public ScenePort {
 public:
  fs::path user_file;
  std::string scene;
  std::vector<std::string> calls;
  std::vector<std::string> ran_code;
  std::optional<std::string> fail_command;  // code whose command fails

  std::expected<SceneFileInfo, std::string> get_info() override {
    calls.push_back("get_blender_info");
    SceneFileInfo info;
    info.filepath = user_file.string();
    return info;
  }
  std::expected<void, std::string> save() override {
    calls.push_back("save_mainfile");
    write_file(user_file, scene);
    return {};
  }
  std::expected<SceneCapture, std::string> capture(const SceneCaptureRequest& request) override {
    calls.push_back("capture_checkpoint");
    write_file(request.staged_blend, scene);
    std::optional<nlohmann::json> graph;
    if (request.scene_graph) graph = nlohmann::json::parse(R"({"objects":[{"name":"Lamp"}]})");
    return SceneCapture{request.staged_blend, std::nullopt, graph};
  }
  std::optional<fs::path> capture_thumbnail(const fs::path&, const std::string&) override { return std::nullopt; }
  std::expected<std::optional<std::uint64_t>, std::string> reload_project_file(const fs::path& expected) override {
    calls.push_back("revert_mainfile_if_project");
    if (expected != user_file) return std::unexpected(std::string("restore_reload_failed"));
    scene = read_file(user_file);
    return std::optional<std::uint64_t>();
  }
  std::expected<void, std::string> run_command(const std::string& type, const nlohmann::json& params) override {
    calls.push_back(type);
    const std::string code = params.value("code", "");
    if (fail_command && code == *fail_command) return std::unexpected(std::string("NameError: boom"));
    ran_code.push_back(code);
    scene += "|" + code;
    return {};
  }
};

class StoreCommands : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ck::detail::reset_snapshot_report_flags();
    scene->user_file = blend_;
    scene->scene = "scene-v0";
  }
  std::shared_ptr<CheckpointEngine> shared_engine() {
    return std::shared_ptr<CheckpointEngine>(engine_.get(), [](CheckpointEngine*) {});
  }
  ck::CheckpointStoreCommands commands() {
    return ck::CheckpointStoreCommands(shared_engine(), scene, [this] { ++updated; });
  }
  // Every name below the test folder, for "the store was not touched"; the inside of the
  // existing project's repository is left out (the library tidies it in the background).
  std::set<std::string> store_listing() const {
    std::set<std::string> names;
    const fs::path repository = engine_->project_paths(project_).repo_dir();
    for (auto it = fs::recursive_directory_iterator(temp_); it != fs::recursive_directory_iterator(); ++it) {
      names.insert(it->path().string());
      if (it->path() == repository) it.disable_recursion_pending();
    }
    return names;
  }
  std::shared_ptr<BlenderLikeScene> scene = std::make_shared<BlenderLikeScene>();
  core::logging::ScopedRecordingSink reports;
  int updated = 0;
};

TEST_F(StoreCommands, RetentionZeroIsStoredAsOneAndReclaimPrunesToItWithTheEvent) {
  for (int i = 1; i <= 3; ++i) must_commit("scene-" + std::to_string(i));
  auto store = commands();
  auto set = run(store.set_retention(project_.text(), 0));
  ASSERT_TRUE(set) << set.error();
  auto meta = engine_->read_project_meta(project_);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->retention_keep, 1u);
  EXPECT_EQ(updated, 0) << "a retention write alone tells the front end nothing";
  auto reclaimed = run(store.reclaim(project_.text()));
  ASSERT_TRUE(reclaimed) << reclaimed.error();
  EXPECT_EQ(reclaimed->project_id, project_);
  EXPECT_EQ(reclaimed->removed, 2u);
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(history().size(), 1u);
  EXPECT_TRUE(reports.events().empty());
}

TEST_F(StoreCommands, ReclaimWithoutAStoredLimitKeepsThirty) {
  for (int i = 1; i <= 32; ++i) must_commit("scene-" + std::to_string(i));
  auto store = commands();
  auto reclaimed = run(store.reclaim(project_.text()));
  ASSERT_TRUE(reclaimed) << reclaimed.error();
  EXPECT_EQ(reclaimed->removed, 2u);
  EXPECT_EQ(history().size(), 30u);
}

TEST_F(StoreCommands, AFailedReclaimOrDeleteIsReportedAndEmitsNothing) {
  must_commit("scene-1");
  write_file(project_paths().project_meta_path(), "{not json");
  auto store = commands();
  auto reclaimed = run(store.reclaim(project_.text()));
  ASSERT_FALSE(reclaimed);
  // A deletion the file system refuses.
  EngineOptions options;
  options.operations = engine_operations();
  options.clock = &clock_;
  options.remove_tree = [](const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  auto refusing = std::make_shared<CheckpointEngine>(root_, std::move(options));
  ck::CheckpointStoreCommands refused(refusing, scene, [this] { ++updated; });
  auto deleted = run(refused.delete_project(project_.text()));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(updated, 0);
  EXPECT_TRUE(fs::exists(project_paths().project_dir()));
  auto events = reports.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].failure, "retention_read_failed");
  EXPECT_EQ(events[1].failure, "delete_project_failed");
  for (const auto& event : events) EXPECT_EQ(event.tags.at("project-hash"), project_);
}

TEST_F(StoreCommands, DeleteRemovesTheProjectAndTellsTheFrontEnd) {
  must_commit("scene-1");
  ASSERT_TRUE(fs::exists(project_paths().project_dir()));
  auto store = commands();
  auto deleted = run(store.delete_project(project_.text()));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(project_paths().project_dir()));
  EXPECT_EQ(updated, 1);
  EXPECT_TRUE(run(store.projects()).value().empty());
}

TEST_F(StoreCommands, VerifyAnswersTheOutcomeAndFailsOnlyOnARefusedId) {
  must_commit("scene-1");
  auto store = commands();
  auto verified = run(store.verify(project_.text()));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->ok);
  EXPECT_FALSE(verified->unrecoverable);
  // A project without a repository: the failure rides in the outcome, reported once.
  const std::string other = ckr::project_id_for_path((temp_ / "art" / "other.blend").string());
  auto missing = run(store.verify(other));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->ok);
  EXPECT_FALSE(missing->healed);
  ASSERT_TRUE(missing->detail);
  auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "verify_failed");
  // "a/b": the invalid-id text, and nothing of the store is read or written.
  const auto before = store_listing();
  auto refused = run(store.verify("a/b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(Invalid project id: "a/b")");
  EXPECT_EQ(store_listing(), before);
  EXPECT_EQ(reports.events().size(), 1u);
}

// One damaged checkpoint beside whole ones: verify names it, the same way every time, reports
// it, and moves nothing; the listing keeps every checkpoint and marks the damaged one.
TEST_F(StoreCommands, ADamagedCheckpointIsNamedByVerifyAndTheProjectStaysInPlace) {
  constexpr std::size_t kRegion = 300'000;
  std::string content = pseudo_random_bytes(4 * kRegion, 31);
  std::vector<std::string> ids;
  std::string first_region;
  for (std::size_t turn = 1; turn <= 3; ++turn) {
    // The region turn 2 changes, as the first scene holds it, belongs to that scene only.
    if (turn == 2) first_region = content.substr(2 * kRegion - 32, 64);
    content[turn * kRegion] = static_cast<char>(content[turn * kRegion] ^ 0x11);
    ids.push_back(must_commit(kOnFakeLibrary ? "scene-" + std::to_string(turn) : content).id);
  }
  if (kOnFakeLibrary) {
    fake_damage_fragments(1, false);  // the oldest content, the first a check meets
  } else {
    ASSERT_TRUE(engine_->flush_library());
    ASSERT_EQ(flip_stored_window(project_paths().repo_dot_dir(), first_region), 1);
  }
  auto store = commands();
  std::optional<ckr::VerifyOutcome> first_answer;
  for (int ask = 0; ask < 2; ++ask) {
    auto verified = run(store.verify(project_.text()));
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_FALSE(verified->ok);
    EXPECT_FALSE(verified->unrecoverable);
    ASSERT_TRUE(verified->detail);
    EXPECT_NE(verified->detail->find("damaged checkpoints: " + ids[0]), std::string::npos) << *verified->detail;
    EXPECT_EQ(verified->detail->find(ids[1]), std::string::npos) << *verified->detail;
    if (first_answer) { EXPECT_EQ(*verified, *first_answer) << "the same answer every time it is asked"; }
    first_answer = *verified;
  }
  EXPECT_FALSE(fs::exists(root_ / ".quarantine"));
  const auto events = reports.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& event) { return event.failure == "verify_damaged"; }), 2);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& event) { return event.failure == "verify_unrecoverable"; }),
            0);
  ck::EngineCheckpointService service(shared_engine(), scene, [] {});
  auto rows = run(service.history(project_.text()));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u) << "every checkpoint stays listed";
  for (const auto& row : *rows) {
    EXPECT_EQ(row.damaged, row.checkpoint.id == ids[0]) << row.checkpoint.seq;
    EXPECT_EQ(core::records::to_json(row).contains("damaged"), row.damaged) << "a whole checkpoint's row is as before";
  }
}

#ifdef CHECKPOINT_ENGINE_ON_LIBRARY
// Over the library: lost content beside a head put back to its copy after the second of three
// turns (nothing left proving the third acknowledged): the state of the first checkpoint, which
// the head reaches, of the third, which it no longer reaches, or of both. The verify command
// answers as the engine does: an outcome that is not ok and names every lost state (the store's
// own check reads them all), reported as damage, never as a verify that could not run; the
// listing keeps both checkpoints the head reaches and marks the lost one. The restore that follows
// checks quickly (no payload read): its health names what the full check found, the same
// checkpoints. On the same damage with the store then put back whole, the verify command finds it
// healed and the restore's health after it is ok.
TEST_F(StoreCommands, LostContentReachedOrNotIsAnsweredAsDamageByTheVerifyCommand) {
  const auto paths = project_paths();
  const fs::path copy = temp_ / "copy-2";
  std::vector<std::string> ids;
  for (int turn = 1; turn <= 3; ++turn) {
    ids.push_back(must_commit("scene-" + std::to_string(turn) + pseudo_random_bytes(2000, 40 + turn)).id);
    if (turn == 2) {
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
      fs::copy(paths.project_dir(), copy, fs::copy_options::recursive);
      make_engine();
    }
  }
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path pristine = temp_ / "pristine";
  fs::copy(paths.project_dir(), pristine, fs::copy_options::recursive);
  std::ostringstream matrix;
  matrix << "verify command over lost content (model: names / answer):\n";
  for (const bool reached_lost : {false, true}) {
    for (const bool unreached_lost : {false, true}) {
     for (const bool healed : {false, true}) {
      const std::string row = std::string(reached_lost ? "1 lost" : "1 whole") + (unreached_lost ? ", 3 lost" : ", 3 whole") +
                              (healed ? ", healed" : "");
      SCOPED_TRACE(row);
      fs::remove_all(paths.project_dir());
      fs::copy(pristine, paths.project_dir(), fs::copy_options::recursive);
      const fs::path dot = paths.repo_dot_dir();
      fs::remove_all(dot / "mutable");
      fs::copy(copy / "repo" / ".kestrine" / "mutable", dot / "mutable", fs::copy_options::recursive);
      for (const fs::path& file : {paths.newest_checkpoint_path(), paths.head_scene_path()}) {
        fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
      }
      fs::remove(paths.acknowledged_turn_path());
      if (reached_lost) {
        ASSERT_TRUE(flip_packfile_number(dot, ids[0]));
      }
      if (unreached_lost) {
        ASSERT_TRUE(flip_packfile_number(dot, ids[2]));
      }
      make_engine();
      reports.sink().clear();
      // The model.
      std::set<std::string> lost;
      if (reached_lost) lost.insert(ids[0]);
      if (unreached_lost) lost.insert(ids[2]);

      if (healed) {
        // The damage found and put on record, then the store put back as it was before it.
        auto found = run(commands().verify(project_.text()));
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->ok, lost.empty()) << found->detail.value_or("");
        ASSERT_TRUE(engine_->flush_library());
        engine_.reset();
        fs::remove_all(dot);
        fs::copy(pristine / "repo" / ".kestrine", dot, fs::copy_options::recursive);
        fs::remove_all(dot / "mutable");
        fs::copy(copy / "repo" / ".kestrine" / "mutable", dot / "mutable", fs::copy_options::recursive);
        make_engine();
        reports.sink().clear();
        lost.clear();
      }
      auto store = commands();
      auto verified = run(store.verify(project_.text()));
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(verified->ok, lost.empty()) << verified->detail.value_or("");
      EXPECT_FALSE(verified->unrecoverable);
      const std::string detail = verified->detail.value_or("");
      for (const auto& id : ids) {
        EXPECT_EQ(detail.find(id) != std::string::npos, lost.contains(id)) << id << " in: " << detail;
      }
      const auto events = reports.events();
      auto count = [&](std::string_view failure) {
        return std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.failure == failure; });
      };
      EXPECT_EQ(count("verify_failed"), 0) << "damage told as a verify that could not run";
      EXPECT_EQ(count("verify_damaged"), lost.empty() ? 0 : 1);

      ck::EngineCheckpointService service(shared_engine(), scene, [] {});
      auto rows = run(service.history(project_.text()));
      ASSERT_TRUE(rows) << rows.error();
      ASSERT_EQ(rows->size(), 2u);
      for (const auto& listed : *rows) {
        EXPECT_EQ(listed.damaged, !healed && reached_lost && listed.checkpoint.id == ids[0]) << listed.checkpoint.seq;
      }
      // The restore's own check, quick, after the full one.
      auto restored = run(service.restore(project_.text(), ids[1]));
      ASSERT_TRUE(restored) << restored.error();
      const std::string health = restored->health.detail.value_or("");
      EXPECT_EQ(restored->health.ok, lost.empty()) << health;
      std::size_t restore_named = 0;
      for (const auto& id : ids) {
        const bool named = health.find(id) != std::string::npos;
        EXPECT_EQ(named, lost.contains(id)) << id << " in the restore's health: " << health;
        restore_named += named ? 1 : 0;
      }
      matrix << "  " << std::left << std::setw(26) << row << ": verify " << (verified->ok ? "ok" : "not ok") << ", "
             << lost.size() << " named, " << count("verify_damaged") << " damage report; restore's health "
             << (restored->health.ok ? "ok" : "not ok") << ", " << restore_named << " named\n";
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
     }
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}
#endif

// A project of which nothing reads (its branch head's history fails to load): named as such, and
// left where it is (starting again is the user's own act), reported once.
TEST_F(StoreCommands, AProjectWithNothingReadableIsNamedAndStaysWhereItIs) {
  must_commit(pseudo_random_bytes(100'000, 5));
  if (kOnFakeLibrary) {
    fake_fail("revision::history", 12, "Failed deserializing state", 0, 2);
  } else {
    ASSERT_TRUE(engine_->flush_library());
    for (const auto& entry : fs::recursive_directory_iterator(project_paths().repo_dot_dir())) {
      if (!entry.is_regular_file() || entry.path().string().find("pack") == std::string::npos) continue;
      std::string bytes = read_file(entry.path());
      for (char& byte : bytes) byte = static_cast<char>(byte ^ 0xa5);
      write_file(entry.path(), bytes);
    }
  }
  auto store = commands();
  auto verified = run(store.verify(project_.text()));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_FALSE(verified->ok);
  EXPECT_TRUE(verified->unrecoverable);
  ASSERT_TRUE(verified->detail);
  EXPECT_NE(verified->detail->find("Checkpoint history cannot be read"), std::string::npos) << *verified->detail;
  const auto events = reports.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& event) { return event.failure == "verify_unrecoverable"; }),
            1);
  EXPECT_FALSE(fs::exists(root_ / ".quarantine"));
  EXPECT_TRUE(fs::exists(project_paths().repo_dot_dir())) << "the project stays where it is";
}

TEST_F(StoreCommands, ProjectsAndStorageSizes) {
  {
    // No store root yet: nothing listed, nothing summed.
    fs::remove_all(root_);
    auto bare = commands();
    EXPECT_TRUE(run(bare.projects()).value().empty());
    EXPECT_EQ(run(bare.storage_summary()).value().project_count, 0u);
  }
  fs::create_directories(root_);
  auto store = commands();
  must_commit("scene-1");
  must_commit("scene-2");
  // A second project with a checkpoint made later, one without checkpoints, and entries that are
  // not projects: a working folder and a folder without project.json.
  const fs::path later_blend = temp_ / "art" / "later.blend";
  const ProjectId later = checked_id(ckr::project_id_for_path(later_blend.string()));
  ASSERT_TRUE(engine_->ensure_repo(later, later_blend.string(), std::nullopt));
  const fs::path empty_blend = temp_ / "art" / "empty.blend";
  const ProjectId empty = checked_id(ckr::project_id_for_path(empty_blend.string()));
  ASSERT_TRUE(engine_->ensure_repo(empty, empty_blend.string(), std::nullopt));
  {
    const fs::path saved = blend_;
    blend_ = later_blend;
    project_ = later;
    must_commit("later-1");
    blend_ = saved;
    project_ = checked_id(ckr::project_id_for_path(blend_.string()));
  }
  write_file(root_ / ".tmp" / "junk.bin", std::string(4096, 'x'));
  fs::create_directories(root_ / "0123456789abcdef0123456789abcdef");
  // The sizes are compared with the folders once the library's write-outs have ended.
  (void)engine_->flush_library();
  auto listed = run(store.projects());
  ASSERT_TRUE(listed) << listed.error();
  auto& projects = *listed;
  ASSERT_EQ(projects.size(), 3u);
  // Most recently edited first; a project without checkpoints comes last.
  ASSERT_TRUE(projects[0].last_edited && projects[1].last_edited);
  EXPECT_GE(*projects[0].last_edited, *projects[1].last_edited);
  EXPECT_EQ(projects[2].project_id, empty);
  EXPECT_FALSE(projects[2].last_edited);
  EXPECT_EQ(projects[2].checkpoint_count, 0u);
  std::map<std::string, ckr::ProjectSummary> by_id;
  for (const auto& project : projects) by_id[project.project_id] = project;
  EXPECT_EQ(by_id.at(later.text()).name, "later");
  EXPECT_EQ(by_id.at(later.text()).checkpoint_count, 1u);
  EXPECT_EQ(by_id.at(project_.text()).name, "ship");
  EXPECT_EQ(by_id.at(project_.text()).checkpoint_count, 2u);
  EXPECT_EQ(by_id.at(project_.text()).blend_path, blend_.string());
  std::uint64_t total = 0;
  for (const auto& project : projects) {
    EXPECT_EQ(project.size_bytes, common::folder_tree_size(engine_->project_paths(checked_id(project.project_id)).project_dir()));
    EXPECT_GT(project.size_bytes, 0u);
    total += project.size_bytes;
  }
  const auto summed = run(store.storage_summary());
  ASSERT_TRUE(summed) << summed.error();
  const auto& summary = *summed;
  EXPECT_EQ(summary.project_count, 3u);
  EXPECT_EQ(summary.total_bytes, total) << "the working folder is not counted";
  // Blender's open file is the first project; an unsaved scene has none.
  auto current = run(store.current_project());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->project_id, project_);
  scene->user_file = temp_ / "art" / "never-checkpointed.blend";
  EXPECT_FALSE(run(store.current_project()));
}

// project.json damaged in every way the shared kinds give, put back as another project's file or
// as an older copy of itself, with the engine's copy of it whole or lost, and Blender open on the
// project's file or on another one. The project never leaves the panel: listed with its two
// checkpoints, its file written again from the copy (or, for the current project, from Blender's
// open file), or named damaged when nothing is left to write it from. A FIFO, a socket or a file
// one has no right to read in its place reads as no file (never waited on) and is written over.
// The store root in every state it can be found in: a folder, not there yet, and each thing that
// is there but cannot be listed (a file, a link to nothing, a link to itself, a link to a file).
// Model: a folder lists its project; no root is an empty store; anything else is the error naming
// the root, for the projects and the storage summary alike, never an ok with a shorter list.
TEST_F(StoreCommands, AStoreRootThatCannotBeListedIsTheErrorNeverAShorterList) {
  must_commit("scene-1");
  (void)engine_->flush_library();
  const fs::path kept = temp_ / "root-set-aside";
  fs::rename(root_, kept);
  struct State {
    const char* name;
    std::function<void()> make;
    bool listable;
    bool absent;
  };
  const std::vector<State> states{
      {"a folder", [&] { fs::rename(kept, root_); }, true, false},
      {"not there", [] {}, false, true},
      {"a file", [&] { write_file(root_, "not a folder"); }, false, false},
      {"a link to nothing", [&] { fs::create_symlink(temp_ / "nowhere", root_); }, false, false},
      {"a link to itself", [&] { fs::create_symlink(root_, root_); }, false, false},
      {"a link to a file", [&] {
         write_file(temp_ / "a-file", "x");
         fs::create_symlink(temp_ / "a-file", root_);
       }, false, false},
  };
  std::ostringstream matrix;
  matrix << "the store root (projects; storage summary: got (model)):\n";
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    if (fs::exists(fs::symlink_status(root_)) && fs::symlink_status(root_).type() != fs::file_type::directory) {
      fs::remove(root_);
    }
    if (fs::is_directory(fs::symlink_status(root_))) fs::rename(root_, kept);
    state.make();
    auto store = commands();
    auto projects = run(store.projects());
    auto summed = run(store.storage_summary());
    const std::string model = state.listable ? "1 project" : state.absent ? "none" : "error";
    auto told = [&](const auto& answer, const std::string& whole) {
      if (!answer) return std::string("error");
      return whole;
    };
    const std::string got = told(projects, projects ? std::to_string(projects->size()) + " project" : "");
    const std::string got_sum = told(summed, summed ? std::to_string(summed->project_count) + " project" : "");
    matrix << "  " << std::left << std::setw(20) << state.name << got << "; " << got_sum << " (" << model << ")\n";
    if (state.listable || state.absent) {
      ASSERT_TRUE(projects) << projects.error();
      ASSERT_TRUE(summed) << summed.error();
      EXPECT_EQ(projects->size(), state.listable ? 1u : 0u);
      EXPECT_EQ(summed->project_count, state.listable ? 1u : 0u);
      continue;
    }
    EXPECT_FALSE(projects) << "an ok with " << projects->size() << " projects over a root that cannot be listed";
    EXPECT_FALSE(summed) << "an ok storage summary over a root that cannot be listed";
    if (!projects) {
      EXPECT_NE(projects.error().find(root_.string()), std::string::npos) << projects.error();
    }
    if (!summed) {
      EXPECT_NE(summed.error().find(root_.string()), std::string::npos) << summed.error();
    }
  }
  if (!fs::is_directory(fs::symlink_status(root_))) {
    fs::remove(root_);
    fs::rename(kept, root_);
  }
  std::cout << matrix.str() << std::flush;
}

TEST_F(StoreCommands, ADamagedProjectJsonNeverTakesTheProjectOutOfThePanel) {
  using kestrine::storage::testing::damage_file;
  using kestrine::storage::testing::damage_name;
  using kestrine::storage::testing::FileDamage;
  using kestrine::storage::testing::kFileDamages;
  using kestrine::storage::testing::kNotAFileDamages;
  std::vector<FileDamage> kinds(std::begin(kFileDamages), std::end(kFileDamages));
  kinds.insert(kinds.end(), std::begin(kNotAFileDamages), std::end(kNotAFileDamages));
  std::vector<std::string> damages;
  for (const FileDamage kind : kinds) damages.push_back(damage_name(kind));
  damages.push_back("another project's file");
  damages.push_back("an older copy");
  // A link to a copy outside names a copy in the test's own folder, never below the working folder.
  kestrine::storage::testing::DamageSources sources;
  sources.outside = temp_ / "outside";
  // The model: whether the bytes at `file` read as this project's record (a plain file this
  // process may read).
  auto reads_as_project = [&](const fs::path& file) {
    if (!fs::is_regular_file(fs::symlink_status(file))) return false;
    if (::access(file.c_str(), R_OK) != 0) return false;
    const auto parsed = nlohmann::json::parse(read_file(file), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    const auto id = parsed.find("project_id");
    const auto path = parsed.find("blend_path");
    const auto created = parsed.find("created_at");
    return id != parsed.end() && id->is_string() && *id == project_.text() && path != parsed.end() &&
           path->is_string() && ckr::project_id_for_path(path->get<std::string>()) == project_.text() &&
           created != parsed.end() && created->is_string();
  };
  int row_number = 0;
  std::ostringstream matrix;
  matrix << std::left << std::setw(24) << "project.json" << std::setw(7) << "copy" << std::setw(9) << "blender"
         << std::setw(10) << "projects" << "current\n";
  for (const bool copy_lost : {false, true}) {
    for (const bool blender_on_project : {true, false}) {
      for (const std::string& damage : damages) {
        SCOPED_TRACE(damage + (copy_lost ? ", copy lost" : ", copy whole") +
                     (blender_on_project ? ", Blender on the project" : ", Blender elsewhere"));
        const auto not_a_file = std::find_if(std::begin(kNotAFileDamages), std::end(kNotAFileDamages),
                                             [&](FileDamage kind) { return damage == damage_name(kind); });
        if (not_a_file != std::end(kNotAFileDamages)) {
          if (auto reason = kestrine::storage::testing::not_applicable("{}", *not_a_file)) {
            matrix << std::left << std::setw(24) << damage << std::setw(7) << (copy_lost ? "lost" : "whole")
                   << std::setw(9) << (blender_on_project ? "project" : "other") << "n/a: " << *reason << "\n";
            continue;
          }
        }
        // A store of its own for each row: the library's work on the last one's ends first.
        (void)engine_->flush_library();
        root_ = temp_ / ("row-" + std::to_string(++row_number)) / "kestrine-checkpoints";
        fs::create_directories(root_);
        make_engine();
        scene->user_file = blend_;
        must_commit("scene-1");
        const auto paths = engine_->project_paths(project_);
        const std::string older = read_file(paths.project_meta_path());
        ASSERT_TRUE(engine_->set_retention_keep(project_, 7));
        must_commit("scene-2");
        const std::string whole = read_file(paths.project_meta_path());
        const fs::path file = paths.project_meta_path();
        if (damage == "another project's file") {
          std::string other = whole;
          other.replace(other.find("ship.blend"), 4, "boat");
          write_file(file, other);
        } else if (damage == "an older copy") {
          write_file(file, older);
        } else {
          for (const FileDamage kind : kinds) {
            if (damage == damage_name(kind)) damage_file(file, whole, kind, sources);
          }
        }
        if (copy_lost) fs::remove(paths.project_meta_copy_path());
        const bool folder = fs::is_directory(fs::symlink_status(file));
        const bool settles_alone = reads_as_project(file) || (!copy_lost && !folder);
        if (!blender_on_project) scene->user_file = temp_ / "art" / "elsewhere.blend";
        auto store = commands();

        // The current project first (it has Blender's file to write project.json from), then the list.
        auto current = run(store.current_project());
        std::string told_current = "none";
        if (blender_on_project) {
          ASSERT_TRUE(current) << "the current project left the panel";
          EXPECT_EQ(current->checkpoint_count, 2u);
          if (folder) {
            ASSERT_TRUE(current->damage);
            EXPECT_NE(current->damage->find(file.string()), std::string::npos) << *current->damage;
            told_current = "damaged";
          } else {
            EXPECT_FALSE(current->damage) << *current->damage;
            EXPECT_EQ(current->blend_path, blend_.string());
            EXPECT_TRUE(reads_as_project(file)) << "not written again";
            told_current = "whole";
          }
        } else {
          EXPECT_FALSE(current);
        }
        const bool whole_now = settles_alone || (blender_on_project && !folder);
        auto answered = run(store.projects());
        ASSERT_TRUE(answered) << answered.error();
        auto& projects = *answered;
        ASSERT_EQ(projects.size(), 1u) << "the project left the panel";
        const auto& listed = projects.front();
        EXPECT_EQ(listed.project_id, project_.text());
        EXPECT_EQ(listed.checkpoint_count, 2u) << "checkpoints missing from the panel";
        EXPECT_TRUE(listed.last_edited);
        EXPECT_EQ(static_cast<bool>(listed.damage), !whole_now) << listed.damage.value_or("");
        if (listed.damage) {
          EXPECT_NE(listed.damage->find(file.string()), std::string::npos) << *listed.damage;
          EXPECT_EQ(listed.name, project_.text());
        } else {
          EXPECT_EQ(listed.blend_path, blend_.string());
          EXPECT_EQ(listed.name, "ship");
          EXPECT_TRUE(reads_as_project(file));
          EXPECT_EQ(read_file(paths.project_meta_copy_path()), read_file(file));
        }
        matrix << std::left << std::setw(24) << damage << std::setw(7) << (copy_lost ? "lost" : "whole") << std::setw(9)
               << (blender_on_project ? "project" : "other") << std::setw(10) << (listed.damage ? "damaged" : "whole")
               << told_current << "\n";
        // A user's file is never gone after an answer: the checkpoints still restore.
        write_file(blend_, "scene-user");
        if (!listed.damage) {
          auto restored = engine_->restore_checkpoint(project_, history().front().id);
          ASSERT_TRUE(restored) << restored.error().text();
          EXPECT_EQ(read_file(blend_), "scene-1");
        }
      }
    }
  }
  std::cout << matrix.str();
}

#ifdef CHECKPOINT_ENGINE_ON_LIBRARY
// Four turns, then the repository's store put back from a copy taken after each turn: the
// acknowledged checkpoints after the copy's turn are lost. Model: the projects command's summary
// of the project names damage exactly when one is lost, and names it as the listing does.
TEST_F(StoreCommands, AnAcknowledgedCheckpointTheStoreLostIsNamedByTheProjectsSummary) {
  constexpr int kMade = 4;
  const fs::path store_folder = project_paths().repo_dot_dir();
  std::vector<fs::path> copies;
  for (int k = 1; k <= kMade; ++k) {
    must_commit("scene-" + std::to_string(k) + pseudo_random_bytes(3000, 11u * k + 3));
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
    copies.push_back(temp_ / ("store-after-" + std::to_string(k)));
    fs::copy(store_folder, copies.back(), fs::copy_options::recursive);
    make_engine();
  }
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  std::ostringstream matrix;
  matrix << "the store put back from the copy after turn k of " << kMade
         << " (summary's damage: got (model: named iff an acknowledged checkpoint is lost)):\n";
  for (int k = kMade; k >= 1; --k) {
    SCOPED_TRACE("the store from after turn " + std::to_string(k));
    fs::remove_all(store_folder);
    fs::copy(copies[static_cast<std::size_t>(k - 1)], store_folder, fs::copy_options::recursive);
    make_engine();
    const bool lost = k < kMade;
    auto listing = engine_->load_checkpoint_listing(project_);
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(listing->lost.has_value(), lost) << listing->lost.value_or("");
    auto store = commands();
    auto listed = run(store.projects());
    ASSERT_TRUE(listed) << listed.error();
    auto& projects = *listed;
    const auto mine = std::find_if(projects.begin(), projects.end(),
                                   [&](const ckr::ProjectSummary& one) { return one.project_id == project_.text(); });
    ASSERT_NE(mine, projects.end()) << "the project is not listed";
    EXPECT_EQ(mine->damage.has_value(), lost) << mine->damage.value_or("");
    if (lost && mine->damage && listing->lost) {
      EXPECT_NE(mine->damage->find(*listing->lost), std::string::npos) << *mine->damage;
    }
    matrix << "  k=" << k << ": " << (mine->damage ? "named" : "none") << " (" << (lost ? "named" : "none") << ")"
           << (mine->damage ? ": " + *mine->damage : std::string()) << "\n";
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The newest checkpoint's revision state lost (its index entry points into another packfile): it
// is listed damaged, and its time comes from what still tells it, taken away in every combination:
// the record of the newest checkpoint (the commit's own time), the turn's record in the turns
// folder (that time to the second), the thumbnail (its file's time). With none left the row says
// why it has no time; the project's last edit is the newest time a checkpoint still tells, never "".
TEST_F(StoreCommands, ACheckpointWhoseNewestStateIsLostKeepsTheTimeWhateverStillTellsIt) {
  enum Source { record = 1, turn_file = 2, thumbnail = 4 };
  std::ostringstream matrix;
  matrix << std::left << std::setw(38) << "taken away" << std::setw(38) << "time listed" << "last edited\n";
  for (int taken = 0; taken < 8; ++taken) {
    std::string name;
    for (const auto& [source, text] :
         {std::pair{record, "record's time"}, std::pair{turn_file, "turn file"}, std::pair{thumbnail, "thumbnail"}}) {
      if ((taken & source) != 0) name += (name.empty() ? "" : ", ") + std::string(text);
    }
    if (name.empty()) name = "nothing";
    SCOPED_TRACE(name);
    (void)engine_->flush_library();
    root_ = temp_ / ("lost-" + std::to_string(taken)) / "kestrine-checkpoints";
    fs::create_directories(root_);
    make_engine();
    std::vector<Checkpoint> made;
    for (int turn = 1; turn <= 3; ++turn) {
      // Each turn a minute and a quarter of a second later: the turn file's time (to the second)
      // is not the commit's own.
      clock_.set_wall(std::chrono::floor<std::chrono::seconds>(clock_.wall_now()) + std::chrono::milliseconds(61'250));
      const std::string content = "scene-" + std::to_string(turn) + pseudo_random_bytes(4000, 40 + turn);
      write_file(blend_, content);
      const fs::path staged = root_ / ".tmp" / "staged.blend";
      write_file(staged, content);
      CommitRequest request;
      request.blend_path = blend_.string();
      request.prompt = "turn " + std::to_string(turn);
      request.executed_code = {"x = " + std::to_string(turn)};
      request.screenshot_path = root_ / ".tmp" / "shot.png";
      write_file(*request.screenshot_path, "PNG " + std::to_string(turn));
      auto committed = engine_->commit_checkpoint(request, staged);
      ASSERT_TRUE(committed && *committed) << (committed ? "not committed" : committed.error().text());
      made.push_back(**committed);
    }
    ASSERT_TRUE(engine_->flush_library());
    const auto paths = engine_->project_paths(project_);
    const Checkpoint& newest = made.back();
    ASSERT_TRUE(flip_packfile_number(paths.repo_dot_dir(), newest.id));
    if ((taken & record) != 0) {
      auto read = core::records::read_text<ckr::NewestCheckpointRecord>(read_file(paths.newest_checkpoint_path()));
      ASSERT_TRUE(read && read->revision == newest.id);
      read->timestamp.reset();
      read->check = ckr::newest_checkpoint_check(*read);
      write_file(paths.newest_checkpoint_path(), core::records::to_pretty(*read));
    }
    if ((taken & turn_file) != 0) {
      for (const auto& entry : fs::directory_iterator(paths.turns_dir())) {
        if (entry.path().filename().string().starts_with(std::to_string(newest.seq) + "-")) fs::remove(entry.path());
      }
    }
    if ((taken & thumbnail) != 0) fs::remove(paths.thumb_path(newest.id));
    // The model: the first source left, in that order.
    std::string expected;
    ASSERT_EQ(newest.timestamp.size(), 29u) << newest.timestamp;
    if ((taken & record) == 0) {
      expected = newest.timestamp;
    } else if ((taken & turn_file) == 0) {
      expected = newest.timestamp.substr(0, 19) + "+00:00";
    } else if ((taken & thumbnail) == 0) {
      struct ::stat st {};
      ASSERT_EQ(::lstat(paths.thumb_path(newest.id).c_str(), &st), 0);
      expected = format_rfc3339_utc(common::WallTime(std::chrono::duration_cast<common::WallTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    }
    make_engine();

    auto rows = ck::list_checkpoint_history(*engine_, project_);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), made.size()) << "a checkpoint left the listing";
    const auto& row = rows->front();
    ASSERT_EQ(row.checkpoint.id, newest.id);
    EXPECT_TRUE(row.damaged) << "the lost newest checkpoint is not named damaged";
    EXPECT_EQ(row.checkpoint.timestamp, expected);
    EXPECT_EQ(row.timestamp_unknown.has_value(), expected.empty()) << row.timestamp_unknown.value_or("");
    for (std::size_t at = 1; at < rows->size(); ++at) EXPECT_FALSE((*rows)[at].checkpoint.timestamp.empty()) << at;
    auto summary = ck::project_summary(*engine_, project_);
    ASSERT_TRUE(summary);
    ASSERT_TRUE(summary->last_edited) << "no last edit while two checkpoints tell their time";
    EXPECT_EQ(*summary->last_edited, expected.empty() ? made[1].timestamp : expected);
    matrix << std::left << std::setw(38) << name << std::setw(38) << (expected.empty() ? "none, said why" : expected)
           << *summary->last_edited << "\n";
  }
  std::cout << matrix.str();
}
#endif

TEST_F(StoreCommands, HostileProjectIdsNeverReachTheStoreOrBlender) {
  must_commit("scene-1");
  auto store = commands();
  ck::EngineCheckpointService service(shared_engine(), scene, [this] { ++updated; });
  const auto before = store_listing();
  scene->calls.clear();
  const std::vector<std::string> hostile = {"../../x",
                                            "a/b",
                                            "a\\b",
                                            "..",
                                            "",
                                            "0123456789ABCDEF0123456789ABCDEF",
                                            "0123456789abcdef0123456789abcde",
                                            "0123456789abcdef0123456789abcdef0",
                                            "0123456789abcdef0123456789abcde\n",
                                            std::string("0123456789abcdef\0" "123456789abcdef", 32)};
  for (const auto& id : hostile) {
    std::vector<std::pair<std::string, std::string>> errors;
    auto note = [&](const char* command, const auto& answer) {
      errors.emplace_back(command, answer ? std::string("(accepted)") : answer.error());
    };
    note("verify", run(store.verify(id)));
    note("reclaim", run(store.reclaim(id)));
    note("set_retention", run(store.set_retention(id, 5)));
    note("delete_project", run(store.delete_project(id)));
    note("keep_variation", run(store.keep_variation(id, "s", std::string(64, 'a'))));
    note("history", run(service.history(id)));
    note("restore", run(service.restore(id, std::string(64, 'a'))));
    for (const auto& [command, error] : errors)
      EXPECT_TRUE(error.starts_with("Invalid project id: ")) << command << " with " << nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << ": " << error;
  }
  EXPECT_EQ(store_listing(), before);
  EXPECT_TRUE(scene->calls.empty());
  EXPECT_EQ(updated, 0);
  EXPECT_TRUE(reports.events().empty());
}

TEST_F(StoreCommands, ARelativeBlendPathIsCheckpointedUnderItsAbsoluteForm) {
  scene->user_file = "scenes/relative.blend";
  ck::CheckpointCaptureRequest request;
  request.prompt = "relative";
  auto taken = ck::take_checkpoint_snapshot(*engine_, *scene, request);
  ASSERT_TRUE(taken) << taken.error();
  const std::string absolute = (fs::current_path() / "scenes/relative.blend").string();
  EXPECT_EQ(taken->project_id, ckr::project_id_for_path(absolute));
}

// --- variations ------------------------------------------------------------------------------------

class Variations : public StoreCommands {
 protected:
  void SetUp() override {
    StoreCommands::SetUp();
    if (kOnFakeLibrary) GTEST_SKIP() << "the in-memory library writes no scene out; the library build runs this";
  }
  // What the agent's Blender route does: run the code and log the command.
  void execute_code(const std::string& code) {
    nlohmann::json params = {{"code", code}};
    ASSERT_TRUE(scene->run_command("execute_code", params));
    recipe_log.push_back({{"type", "execute_code"}, {"params", params}});
  }
  ck::EngineCheckpointService service() {
    return ck::EngineCheckpointService(shared_engine(), scene, [this] { ++updated; }, [this] {
      std::vector<nlohmann::json> taken;
      taken.swap(recipe_log);
      return taken;
    });
  }
  // The user's starting point, checkpointed the way a turn does.
  std::string base_checkpoint() {
    scene->scene = "base";
    scene->save();
    ck::CheckpointCaptureRequest request;
    request.prompt = "start";
    auto taken = ck::take_checkpoint_snapshot(*engine_, *scene, request);
    EXPECT_TRUE(taken && taken->checkpoint);
    return taken && taken->checkpoint ? taken->checkpoint->id : std::string();
  }
  std::vector<nlohmann::json> recipe_log;
};

TEST_F(Variations, TwoRecordingsShareOneSetAndTheSceneGoesBackToTheBase) {
  const std::string base = base_checkpoint();
  auto recorder = service();
  execute_code("warm()");
  auto warm = run(recorder.record_variation("lamps", "warm"));
  ASSERT_TRUE(warm) << warm.error();
  EXPECT_EQ(scene->scene, "base") << "Blender shows the base again";
  EXPECT_EQ(read_file(blend_), "base");
  EXPECT_TRUE(recipe_log.empty()) << "the recording takes the whole log";
  execute_code("cool()");
  auto cool = run(recorder.record_variation("lamps", "cool"));
  ASSERT_TRUE(cool) << cool.error();
  EXPECT_EQ(scene->scene, "base");
  EXPECT_EQ(warm->set_id, ck::variation_set_id(project_, "lamps"));
  EXPECT_EQ(cool->set_id, warm->set_id);
  EXPECT_NE(cool->variation_id, warm->variation_id);
  EXPECT_EQ(warm->name, "warm");
  EXPECT_EQ(updated, 0) << "the route tells the front end, not the recording";
  auto variations = engine_->load_variations(project_);
  ASSERT_TRUE(variations);
  ASSERT_EQ(variations->checkpoints.size(), 2u);
  EXPECT_EQ(variations->checkpoints.at(warm->variation_id).base_id, base);
  EXPECT_EQ(variations->checkpoints.at(cool->variation_id).base_id, base);
  EXPECT_EQ(variations->checkpoints.at(warm->variation_id).recipe.size(), 1u);
  EXPECT_FALSE(variations->sets.at(warm->set_id).resolved);
  // A different label is a different set.
  EXPECT_NE(ck::variation_set_id(project_, "walls"), warm->set_id);
  // The history rows carry the variation view; the base carries none.
  auto rows = ck::list_checkpoint_history(*engine_, project_);
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, std::optional<ckr::VariationDto>> views;
  for (const auto& row : *rows) views[row.checkpoint.id] = row.variation;
  ASSERT_TRUE(views.at(warm->variation_id));
  EXPECT_EQ(views.at(warm->variation_id)->name, "warm");
  EXPECT_EQ(views.at(cool->variation_id)->set_label, "lamps");
  EXPECT_FALSE(views.at(base));

  // Keeping "warm" replays its recipe through the scene, saves, resolves the set, checkpoints.
  auto store = commands();
  scene->ran_code.clear();
  auto kept = run(store.keep_variation(project_.text(), warm->set_id, warm->variation_id));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->kept_id, warm->variation_id);
  EXPECT_EQ(kept->project_id, project_);
  EXPECT_EQ(scene->ran_code, std::vector<std::string>{"warm()"});
  EXPECT_EQ(read_file(blend_), "base|warm()");
  EXPECT_EQ(updated, 1);
  variations = engine_->load_variations(project_);
  ASSERT_TRUE(variations);
  EXPECT_TRUE(variations->sets.at(warm->set_id).resolved);
  EXPECT_EQ(variations->sets.at(warm->set_id).kept_id, warm->variation_id);
  const auto listed = history();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const Checkpoint& c) { return c.id == kept->safety_checkpoint_id; }));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Checkpoint& c) { return c.prompt == "Using warm"; }));
  // Changing one's mind at once: the scene equals the newest checkpoint, which then serves as
  // the safety checkpoint; "cool" replays onto the kept scene.
  const std::string newest = history().back().id;
  auto second = run(store.keep_variation(project_.text(), cool->set_id, cool->variation_id));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->safety_checkpoint_id, newest);
  EXPECT_EQ(read_file(blend_), "base|warm()|cool()");
  variations = engine_->load_variations(project_);
  ASSERT_TRUE(variations);
  EXPECT_EQ(variations->sets.at(warm->set_id).kept_id, cool->variation_id);
  EXPECT_EQ(updated, 2);
  EXPECT_TRUE(reports.events().empty());
}

TEST_F(Variations, KeepRefusalsComeAfterTheSafetyCheckpoint) {
  base_checkpoint();
  auto recorder = service();
  execute_code("a()");
  execute_code("b()");
  auto lamps = run(recorder.record_variation("lamps", "two steps"));
  ASSERT_TRUE(lamps) << lamps.error();
  auto store = commands();
  struct Case {
    std::optional<std::string> project;
    std::string set_id;
    std::string kept_id;
    std::string error;
  };
  const std::string other = ckr::project_id_for_path("/elsewhere/other.blend");
  const std::vector<Case> cases = {
      {project_.text(), ck::variation_set_id(project_, "walls"), lamps->variation_id,
       "checkpoint " + lamps->variation_id + " is not a variation in set " + ck::variation_set_id(project_, "walls")},
      {other, lamps->set_id, lamps->variation_id,
       "current Blender project " + project_.text() + " does not match variation project " + other},
  };
  for (const auto& c : cases) {
    scene->scene += "+";  // a scene the safety checkpoint has not seen yet
    const auto before = history().size();
    auto kept = run(store.keep_variation(c.project, c.set_id, c.kept_id));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), c.error);
    EXPECT_EQ(history().size(), before + 1) << "the safety checkpoint stays";
  }
  // The second op failing: its index and Blender's message; the first op stays applied.
  scene->fail_command = "b()";
  scene->ran_code.clear();
  scene->scene += "+";
  auto failed = run(store.keep_variation(std::nullopt, lamps->set_id, lamps->variation_id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "recipe op 1 failed: NameError: boom");
  EXPECT_EQ(scene->ran_code, std::vector<std::string>{"a()"});
  auto variations = engine_->load_variations(project_);
  ASSERT_TRUE(variations);
  EXPECT_FALSE(variations->sets.at(lamps->set_id).resolved);
  EXPECT_EQ(updated, 0);
  auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "variation_replay_op_failed");
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
