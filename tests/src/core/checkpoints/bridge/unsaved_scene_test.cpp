// A turn on a scene that was never saved, end to end over the fake extension: the capture asks
// Blender to keep the scene in the untitled scene file (no open file expected), the checkpoint
// is committed under that file's project, and the next turn finds that file open.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/async/runtime.h"
#include "src/core/checkpoints/bridge/scene_port_bridge.h"
#include "src/core/checkpoints/commands/snapshot.h"
#include "tests/fakes/blender_extension/fake_scene.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

namespace ck = core::checkpoints;
namespace ckr = core::checkpoints::records;

class UnsavedScene : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    home_ = temp_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ck::detail::reset_snapshot_report_flags();
    fake_.start();
    core::blender::BlenderConnection settings;
    settings.port = fake_.port();
    settings.response_timeout_secs = 10;
    connection_ = std::make_shared<core::blender::SharedBlenderConnection>(false, settings);
    FakeScene::Options options;
    options.user_file = temp_ / "art" / "never-used.blend";
    options.scene_bytes = 1u << 20;
    scene_ = std::make_unique<FakeScene>(fake_, options);
    scene_->set_open_file(std::nullopt);  // Blender holds a scene that was never saved
    port_ = std::make_shared<ck::bridge::BridgeScenePort>(connection_, runtime_);
  }
  void TearDown() override {
    port_.reset();
    runtime_.shutdown();
    connection_.reset();
    fake_.stop();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EngineFixture::TearDown();
  }
  std::expected<ckr::SnapshotResult, std::string> take() {
    ck::CheckpointCaptureRequest request;
    request.prompt = "edit";
    return ck::take_checkpoint_snapshot(*engine_, *port_, request);
  }

  using FakeScene = tests::fakes::FakeScene;
  std::optional<std::string> saved_home_;
  fs::path home_;
  tests::fakes::FakeBlenderExtension fake_;
  core::blender::SharedConnection connection_;
  common::async::Runtime runtime_{2};
  std::unique_ptr<FakeScene> scene_;
  std::shared_ptr<ck::bridge::BridgeScenePort> port_;
  core::logging::ScopedRecordingSink reports_;
};

TEST_F(UnsavedScene, TheTurnIsCommittedInTheUntitledSceneFile) {
  const fs::path untitled = home_ / "Vellumo" / "Untitled Scene.blend";
  const ProjectId project = checked_id(ckr::project_id_for_path(untitled.string()));

  auto first = take();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->skipped) << first->reason.value_or("");
  ASSERT_TRUE(first->checkpoint);
  EXPECT_EQ(first->project_id, project);
  const auto sent = scene_->calls().back();
  ASSERT_EQ(sent.type, "capture_checkpoint");
  EXPECT_TRUE(sent.params["expected_filepath"].is_null());
  EXPECT_EQ(sent.params["managed_filepath"], untitled.string());
  // Blender keeps the scene there from now on; the checkpoint holds the same bytes.
  EXPECT_EQ(read_file(untitled), scene_->bytes());
  for (const auto& event : reports_.events()) EXPECT_NE(event.failure, "snapshot_capture_failed");

  // The next turn finds that file open and checkpoints it as a saved scene of the same project.
  ASSERT_TRUE(scene_->apply_edit("scatter 2"));
  auto second = take();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->checkpoint);
  EXPECT_EQ(second->project_id, project);
  const auto again = scene_->calls().back();
  EXPECT_EQ(again.params["expected_filepath"], untitled.string());
  EXPECT_TRUE(again.params["managed_filepath"].is_null());
  auto history = engine_->load_checkpoint_history(project);
  ASSERT_TRUE(history) << history.error().text();
  EXPECT_EQ(history->size(), 2u);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
