// The checkpoint work that the local server's checkpoint routes and the restore command call:
// Blender's open file, a project's history, a snapshot, a variation recording and a restore.
// The engine-backed implementation lives beside the engine; tests install a fake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints {

namespace asio = boost::asio;

class CheckpointService {
 public:
  virtual ~CheckpointService() = default;

  // The path of the file Blender has open (none for an unsaved scene), or the bridge's error text
  // (its busy text when the shared link stays held past the brief wait of a question).
  virtual asio::awaitable<std::expected<std::optional<std::string>, std::string>> open_blend_path() = 0;

  // The project's history rows, newest first, or the listing's error text.
  virtual asio::awaitable<std::expected<std::vector<records::CheckpointHistoryEntry>, std::string>> history(
      std::string project_id) = 0;

  // One checkpoint of the open scene (head dedupe on, no preview callback). It reports its own
  // failures; the caller tells the front end when the result is not skipped.
  virtual asio::awaitable<std::expected<records::SnapshotResult, std::string>> snapshot(
      records::SnapshotHttpRequest request) = 0;

  // Files the open scene as a variation of the set named by `set_label` and puts the project
  // back to the set's base; the failure is the reason text the agent receives. It emits nothing:
  // the caller tells the front end on success.
  virtual asio::awaitable<std::expected<records::VariationHttpResponse, std::string>> record_variation(
      std::string set_label, std::string variation_name) = 0;

  // Restores the checkpoint into the project's file (safety checkpoint, reload, verification);
  // the failure is its text ("restore_project_changed", "restore_project_unavailable" or another).
  virtual asio::awaitable<std::expected<records::RestoreResult, std::string>> restore(std::string project_id,
                                                                                       std::string checkpoint_id) = 0;
};

}  // namespace vellumo::core::checkpoints
