// The checkpoint service over the engine (on the in-memory library): history rows with their
// thumbnails, object names and variation views; project ids checked before the store is touched;
// the restore through the scene port.
#include "src/core/checkpoints/commands/engine_checkpoint_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/src/core/checkpoints/engine/engine_fixture.h"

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
  auto restored = run(service.restore(project_, first.id));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored.id, first.id);
  EXPECT_TRUE(restored->reverted);
  EXPECT_EQ(read_file(blend_), "scene-1");
  EXPECT_EQ(updated, 1);
  // Blender showing another file: the project check's answer.
  scene->open_file = (temp_ / "other.blend").string();
  auto changed = run(service.restore(project_, first.id));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "restore_project_changed");
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
