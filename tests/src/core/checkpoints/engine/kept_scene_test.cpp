// The second name a restore keeps for the working copy's scene: put back only over a scene that
// was replaced while the kept file stayed as linked, removed in every other case, never followed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "src/core/checkpoints/kestrine/engine/kept_scene.h"

namespace vellumo::tests::checkpoints {
namespace {

namespace fs = std::filesystem;
using core::checkpoints::kestrine::engine::KeptScene;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A library-like write: a new file renamed over the old name.
void replace_file(const fs::path& path, const std::string& content) {
  const fs::path fresh = path.string() + ".new";
  write_file(fresh, content);
  fs::rename(fresh, path);
}

// Another length than the anchor's, so the change shows whatever the file system's time step.
void write_in_place(const fs::path& path, const std::string& content) { write_file(path, content); }

class KeptSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kept-scene-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    temp_ = pattern;
    scene_ = temp_ / "repo" / "scene.blend";
    kept_ = temp_ / ".tmp" / "project.kept-scene";
    fs::create_directories(scene_.parent_path());
    fs::create_directories(kept_.parent_path());
  }
  void TearDown() override { fs::remove_all(temp_); }

  fs::path temp_;
  fs::path scene_;
  fs::path kept_;
};

TEST_F(KeptSceneTest, PutBackOnlyOverAReplacedSceneWhileTheKeptFileStaysAsLinked) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& scene, const fs::path& kept)> meanwhile;
    bool put_back;
    const char* scene_after;
    bool hands_over = false;  // a file the put-back replaced is handed over still open
  };
  const Row rows[] = {
      {"scene replaced by a new file", [](const fs::path& scene, const fs::path&) { replace_file(scene, "target"); },
       true, "anchor", true},
      {"scene removed", [](const fs::path& scene, const fs::path&) { fs::remove(scene); }, true, "anchor"},
      {"scene written where it stands",
       [](const fs::path& scene, const fs::path&) { write_in_place(scene, "target in place"); }, false,
       "target in place"},
      {"scene never touched", [](const fs::path&, const fs::path&) {}, false, "anchor"},
      {"kept file changed through its own name",
       [](const fs::path& scene, const fs::path& kept) {
         replace_file(scene, "target");
         write_in_place(kept, "something else");
       },
       false, "target"},
      {"kept name replaced by another file",
       [](const fs::path& scene, const fs::path& kept) {
         replace_file(scene, "target");
         replace_file(kept, "another");
       },
       false, "target"},
  };
  for (const Row& row : rows) {
    for (const bool hand_over : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.name << (hand_over ? ", replaced file handed over" : ""));
      write_file(scene_, "anchor");
      KeptScene kept(scene_, kept_);
      ASSERT_TRUE(kept.holds());
      row.meanwhile(scene_, kept_);
      core::checkpoints::paths::ReplacedFile replaced;
      EXPECT_EQ(kept.put_back(hand_over ? &replaced : nullptr), row.put_back);
      EXPECT_EQ(replaced.held(), hand_over && row.hands_over);
      EXPECT_FALSE(fs::exists(fs::symlink_status(kept_)));
      EXPECT_EQ(fs::exists(scene_) ? read_file(scene_) : std::string("(none)"), row.scene_after);
      EXPECT_FALSE(kept.put_back());  // once only
      replaced.close();
      EXPECT_EQ(fs::exists(scene_) ? read_file(scene_) : std::string("(none)"), row.scene_after);
    }
  }
}

TEST_F(KeptSceneTest, KeepsNothingButARegularSceneAndNeverFollowsALinkAtItsName) {
  // No scene, or a link in its place: nothing is kept.
  {
    KeptScene kept(scene_, kept_);
    EXPECT_FALSE(kept.holds());
  }
  const fs::path outside = temp_ / "outside";
  write_file(outside, "keep me");
  fs::create_symlink(outside, scene_);
  {
    KeptScene kept(scene_, kept_);
    EXPECT_FALSE(kept.holds());
    EXPECT_FALSE(kept.put_back());
  }
  EXPECT_TRUE(fs::is_symlink(scene_));
  fs::remove(scene_);
  // A link left at the kept name by a stopped restore is removed, not written through.
  write_file(scene_, "anchor");
  fs::create_symlink(outside, kept_);
  {
    KeptScene kept(scene_, kept_);
    ASSERT_TRUE(kept.holds());
    EXPECT_FALSE(fs::is_symlink(kept_));
  }
  // Dropped unused: the name goes, the scene and the file outside stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept_)));
  EXPECT_EQ(read_file(scene_), "anchor");
  EXPECT_EQ(read_file(outside), "keep me");
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
