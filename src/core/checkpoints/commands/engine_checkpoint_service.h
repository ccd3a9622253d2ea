// The checkpoint service over the checkpoint engine and the engine's scene port: Blender's open
// file, the history rows of a project, and the restore with its reload. Engine and scene calls
// block, so they run on the blocking pool, never on the tasks that serve connections.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/core/checkpoints/commands/checkpoint_service.h"
#include "src/core/checkpoints/commands/variations.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"

namespace vellumo::core::checkpoints {

// A scene graph file larger than this is not read (its rows then carry no object names).
inline constexpr std::uintmax_t kSceneGraphFileLimit = 8 * 1024 * 1024;

// The history rows of a project from the engine, newest first: each checkpoint with its
// thumbnail path (when the file exists), its object names from the recorded scene graph and its
// variation view. Checkpoints of equal `seq` keep the engine's order before the reversal. A
// history that can no longer be read past one of its revisions lists every checkpoint above it,
// the oldest of them carrying the damage (`history_damage`); with no row to carry it, the damage
// is the error. An acknowledged checkpoint the store lost is its newest row, named damaged and
// carrying the damage that names it and the numbers given before it that went with it.
std::expected<std::vector<records::CheckpointHistoryEntry>, std::string> list_checkpoint_history(
    kestrine::engine::CheckpointEngine& engine, const records::ProjectId& project_id);

// A project id handed to `history` or `restore` is checked here, once, where it comes in from
// the routes and the commands ("Invalid project id: {}" with the id in double quotes); the engine
// takes the checked form.
class EngineCheckpointService final : public CheckpointService {
 public:
  // `checkpoints_updated` tells the front end that a project's checkpoints changed;
  // `take_recipe` hands over the Blender commands recorded since the last variation (none
  // without it).
  EngineCheckpointService(std::shared_ptr<kestrine::engine::CheckpointEngine> engine,
                          std::shared_ptr<kestrine::engine::ScenePort> scene, std::function<void()> checkpoints_updated,
                          TakeRecipe take_recipe = {});

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> open_blend_path() override;
  asio::awaitable<std::expected<std::vector<records::CheckpointHistoryEntry>, std::string>> history(
      std::string project_id) override;
  asio::awaitable<std::expected<records::SnapshotResult, std::string>> snapshot(
      records::SnapshotHttpRequest request) override;
  asio::awaitable<std::expected<records::VariationHttpResponse, std::string>> record_variation(
      std::string set_label, std::string variation_name) override;
  asio::awaitable<std::expected<records::RestoreResult, std::string>> restore(std::string project_id,
                                                                              std::string checkpoint_id) override;

 private:
  std::shared_ptr<kestrine::engine::CheckpointEngine> engine_;
  std::shared_ptr<kestrine::engine::ScenePort> scene_;
  std::function<void()> checkpoints_updated_;
  TakeRecipe take_recipe_;
};

}  // namespace vellumo::core::checkpoints
