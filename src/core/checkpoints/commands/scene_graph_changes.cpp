/*
 * Works out the object-level difference between two scene graphs. Each graph is first turned into
 * an ordered map from object name to a pointer into the caller's JSON, so nothing is copied but
 * the caller's graphs must stay alive and unmodified during the comparison. One pass over the
 * later map finds additions and changes, and one over the earlier map finds removals.
 */
#include "src/core/checkpoints/commands/scene_graph_changes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

namespace vellumo::core::checkpoints {
namespace {

using nlohmann::json;

// The graph's objects by name, the first element of a name winning.
std::map<std::string, const json*> objects_by_name(const json& graph) {
  std::map<std::string, const json*> objects;
  if (!graph.is_object()) return objects;
  const auto list = graph.find("objects");
  if (list == graph.end() || !list->is_array()) return objects;
  for (const auto& object : *list) {
    if (!object.is_object()) continue;
    const auto name = object.find("name");
    // emplace leaves an existing key untouched, which is what lets the first element of a repeated
    // name win.
    if (name != object.end() && name->is_string()) objects.emplace(name->get<std::string>(), &object);
  }
  return objects;
}

const json& member(const json& object, std::string_view key) {
  // Static so that the returned reference stays valid; it also makes a missing key compare equal
  // to an explicit null.
  static const json kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// A missing or non-array value is an empty list.
bool placement_differs(const json& a, const json& b) {
  static const json kEmpty = json::array();
  const json& left = a.is_array() ? a : kEmpty;
  const json& right = b.is_array() ? b : kEmpty;
  if (left.size() != right.size()) return true;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].is_number() && right[i].is_number()) {
      const double delta = std::fabs(left[i].get<double>() - right[i].get<double>());
      // 1.0 against 1.00005 is unchanged, 1.0 against 1.0002 is a change. NaN is never greater
      // than the tolerance, so it needs its own test.
      if (delta > kPlacementTolerance || std::isnan(delta)) return true;
    } else if (left[i] != right[i]) {
      return true;
    }
  }
  return false;
}

// The collection names (any values), sorted; a missing or non-array value is none.
std::vector<json> sorted_collections(const json& value) {
  std::vector<json> items;
  if (value.is_array()) items.assign(value.begin(), value.end());
  // Sorting makes membership order irrelevant, but duplicates still count: [B, A] equals [A, B],
  // while [A, A] differs from [A].
  std::sort(items.begin(), items.end());
  return items;
}

bool object_differs(const json& earlier, const json& later) {
  for (const char* key : {"location", "rotation_euler", "scale"})
    if (placement_differs(member(earlier, key), member(later, key))) return true;
  // These are compared exactly, without a tolerance.
  for (const char* key : {"mesh", "visible", "parent"})
    if (member(earlier, key) != member(later, key)) return true;
  return sorted_collections(member(earlier, "collections")) != sorted_collections(member(later, "collections"));
}

}  // namespace

records::CheckpointChanges compare_scene_graphs(const json& earlier, const json& later) {
  const auto before = objects_by_name(earlier);
  const auto after = objects_by_name(later);
  records::CheckpointChanges changes;
  // Both maps iterate in byte order of their names, so the lists come out sorted.
  for (const auto& [name, object] : after) {
    const auto found = before.find(name);
    if (found == before.end()) {
      changes.added.push_back(name);
    } else if (object_differs(*found->second, *object)) {
      changes.changed.push_back(name);
    }
  }
  for (const auto& [name, object] : before)
    if (!after.contains(name)) changes.removed.push_back(name);
  return changes;
}

std::vector<std::string> scene_graph_object_names(const json& graph) {
  std::vector<std::string> names;
  for (const auto& [name, object] : objects_by_name(graph)) names.push_back(name);
  return names;
}

}  // namespace vellumo::core::checkpoints
