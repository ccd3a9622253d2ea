// Which Blender objects two scene captures differ in: added, changed (location, rotation,
// scale beyond 0.0001, mesh, visibility, parent, collections) and removed, each sorted by name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumo::app {

inline constexpr double kSceneNumberTolerance = 0.0001;

struct CheckpointChanges {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  friend bool operator==(const CheckpointChanges&, const CheckpointChanges&) = default;
};

// The capture's objects with a text "name", keyed by it (a later duplicate wins).
std::map<std::string, const nlohmann::json*> scene_objects(const nlohmann::json& capture);
// The numbers (or texts) of a JSON array, other elements skipped; empty for anything else.
std::vector<double> number_list(const nlohmann::json* value);
std::vector<std::string> text_list(const nlohmann::json* value);

CheckpointChanges scene_changes(const nlohmann::json& before, const nlohmann::json& after);

// {"added": [...], "changed": [...], "removed": [...]}.
nlohmann::json to_json(const CheckpointChanges& changes);

}  // namespace vellumo::app
