// The front end's checkpoint store commands over the engine and the scene port: the open
// project, the project list and storage sizes, verify, reclaim, retention, delete and keeping a
// variation. Engine and scene work runs on the blocking pool; a project id from the front end is
// refused before any of it runs. Reclaim, delete and keep tell the front end after success only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints {

namespace asio = boost::asio;

class CheckpointStoreCommands {
 public:
  // `checkpoints_updated` emits checkpoints:updated.
  CheckpointStoreCommands(std::shared_ptr<kestrine::engine::CheckpointEngine> engine,
                          std::shared_ptr<kestrine::engine::ScenePort> scene, std::function<void()> checkpoints_updated);

  asio::awaitable<std::optional<records::ProjectSummary>> current_project();
  asio::awaitable<std::expected<std::vector<records::ProjectSummary>, std::string>> projects();
  asio::awaitable<std::expected<records::StorageSummary, std::string>> storage_summary();
  asio::awaitable<std::expected<records::VerifyOutcome, std::string>> verify(std::string project_id);
  asio::awaitable<std::expected<records::ReclaimResult, std::string>> reclaim(std::string project_id);
  asio::awaitable<std::expected<void, std::string>> set_retention(std::string project_id, std::uint64_t keep);
  asio::awaitable<std::expected<void, std::string>> delete_project(std::string project_id);
  asio::awaitable<std::expected<records::VariationSwitchResult, std::string>> keep_variation(
      std::optional<std::string> project_id, std::string set_id, std::string kept_id);

 private:
  void updated() const;

  std::shared_ptr<kestrine::engine::CheckpointEngine> engine_;
  std::shared_ptr<kestrine::engine::ScenePort> scene_;
  std::function<void()> checkpoints_updated_;
};

}  // namespace vellumo::core::checkpoints
