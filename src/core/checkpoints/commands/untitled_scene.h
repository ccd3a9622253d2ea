// Where a scene that was never saved is saved: "<Documents>/Vellumo/Untitled Scene.blend", or the
// first free "Untitled Scene N.blend" (N = 2, 3, ...) beside it.
#pragma once

#include <filesystem>
#include <optional>

namespace vellumo::core::checkpoints {

// The most numbered names tried before giving up.
inline constexpr unsigned kMaxUntitledSceneNumber = 100000;

// The first free name in `<base>/Vellumo` (the folder is created with its parents; a failure to
// create it is ignored). Nothing is written.
std::optional<std::filesystem::path> untitled_scene_path_in(const std::filesystem::path& base);

// The base is the user's Documents folder (`$HOME/Documents` when it is a folder), else the home
// folder; none when HOME is not set.
std::optional<std::filesystem::path> untitled_scene_path();

}  // namespace vellumo::core::checkpoints
