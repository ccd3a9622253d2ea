// What one checkpoint changed in the scene, from the scene graphs recorded with it and with the
// checkpoint before it: the objects (the `objects` array's elements, keyed by `name`) added,
// removed, and changed (placement beyond 0.0001, mesh, visibility, parent or collections).
#pragma once

#include <nlohmann/json.hpp>

#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints {

// A placement component counts as changed only when it moved by more than this.
inline constexpr double kPlacementTolerance = 0.0001;

// Never fails: a graph without an `objects` array has no objects; elements without a text `name`
// are passed over (a repeated name keeps its first element). Each list is sorted by bytes.
records::CheckpointChanges compare_scene_graphs(const nlohmann::json& earlier, const nlohmann::json& later);

// The names of a graph's objects, sorted by bytes, without duplicates.
std::vector<std::string> scene_graph_object_names(const nlohmann::json& graph);

}  // namespace vellumo::core::checkpoints
