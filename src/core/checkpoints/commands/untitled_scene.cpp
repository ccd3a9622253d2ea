/*
 * Tries names in order until one has no directory entry, using the `error_code` overloads so that
 * filesystem errors do not throw.
 */
#include "src/core/checkpoints/commands/untitled_scene.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace vellumo::core::checkpoints {

namespace fs = std::filesystem;

std::optional<fs::path> untitled_scene_path_in(const fs::path& base) {
  const fs::path folder = base / "Vellumo";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  const auto taken = [](const fs::path& candidate) {
    std::error_code error;
    // A dangling link is taken too: writing there would go through it.
    return fs::exists(fs::symlink_status(candidate, error));
  };
  fs::path candidate = folder / "Untitled Scene.blend";
  // With the plain name and number 2 taken, this ends on "Untitled Scene 3.blend". Number 100000
  // is still tried; 100001 gives up.
  for (unsigned number = 2; taken(candidate); ++number) {
    if (number > kMaxUntitledSceneNumber) return std::nullopt;
    candidate = folder / ("Untitled Scene " + std::to_string(number) + ".blend");
  }
  return candidate;
}

std::optional<fs::path> untitled_scene_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since it would yield paths relative to the current directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  const fs::path documents = fs::path(home) / "Documents";
  std::error_code error;
  if (fs::is_directory(documents, error)) return untitled_scene_path_in(documents);
  return untitled_scene_path_in(home);
}

}  // namespace vellumo::core::checkpoints
