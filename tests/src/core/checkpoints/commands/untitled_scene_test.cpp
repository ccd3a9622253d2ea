/*
 * Checks that the path offered for an untitled scene is the first free numbered name in a Vellumo
 * folder under the given root, with that folder created but no scene file written.
 */
#include "src/core/checkpoints/commands/untitled_scene.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vellumo::core::checkpoints {
namespace {

namespace fs = std::filesystem;

TEST(UntitledScenePath, FirstFreeNameInTheVellumoFolder) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds the
  // real folder name.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/untitled-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const fs::path root = pattern;
  EXPECT_EQ(untitled_scene_path_in(root), root / "Vellumo/Untitled Scene.blend");
  EXPECT_TRUE(fs::is_directory(root / "Vellumo"));
  EXPECT_FALSE(fs::exists(root / "Vellumo/Untitled Scene.blend"));  // nothing is written
  std::ofstream(root / "Vellumo/Untitled Scene.blend") << "";
  std::ofstream(root / "Vellumo/Untitled Scene 2.blend") << "";
  EXPECT_EQ(untitled_scene_path_in(root), root / "Vellumo/Untitled Scene 3.blend");
  // A dangling link is not a free name.
  fs::create_symlink(root / "nowhere", root / "Vellumo/Untitled Scene 3.blend");
  // A test that follows links, such as fs::exists, would find nothing at the link and offer 3
  // again.
  EXPECT_EQ(untitled_scene_path_in(root), root / "Vellumo/Untitled Scene 4.blend");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumo::core::checkpoints
