/*
 * Compares two scene captures and lists the names of objects that were added, changed or removed.
 * Each capture is first indexed by object name, and objects present in both are then compared
 * field by field, with a tolerance for numbers. The index holds pointers into the captures, so
 * these must outlive it.
 */
#include "src/app/blender/scene_changes.h"

#include <algorithm>
#include <cmath>

namespace vellumo::app {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent, non-array and empty values all read as an empty list, so two of them count as equal.
// Against three numbers, an absent value differs by its size.
bool numbers_differ(const nlohmann::json& before, const nlohmann::json& after, const char* key) {
  const auto a = number_list(member(before, key));
  const auto b = number_list(member(after, key));
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The tolerance applies to each number separately, and a difference exactly equal to it still
    // counts as unchanged. It keeps rounding noise from marking an object as changed.
    if (std::fabs(a[i] - b[i]) > kSceneNumberTolerance) return true;
  }
  return false;
}

bool values_differ(const nlohmann::json& before, const nlohmann::json& after, const char* key) {
  const nlohmann::json* a = member(before, key);
  const nlohmann::json* b = member(after, key);
  // An absent key and a JSON null are different here: absent on both sides is equal, absent
  // against null is a change.
  if (a == nullptr && b == nullptr) return false;
  if (a == nullptr || b == nullptr) return true;
  return *a != *b;
}

bool objects_differ(const nlohmann::json& before, const nlohmann::json& after) {
  for (const char* key : {"location", "rotation_euler", "scale"}) {
    if (numbers_differ(before, after, key)) return true;
  }
  for (const char* key : {"mesh", "visible", "parent"}) {
    if (values_differ(before, after, key)) return true;
  }
  auto a = text_list(member(before, "collections"));
  auto b = text_list(member(after, "collections"));
  // Sorting makes the order of collections irrelevant: "A", "B" equals "B", "A". Repeats still
  // count, so "A" differs from "A", "A".
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a != b;
}

}  // namespace

// Objects without a text name are left out, so they can't appear in the changes. A capture without
// an "objects" array gives an empty map.
std::map<std::string, const nlohmann::json*> scene_objects(const nlohmann::json& capture) {
  std::map<std::string, const nlohmann::json*> objects;
  const nlohmann::json* list = member(capture, "objects");
  if (list == nullptr || !list->is_array()) return objects;
  for (const nlohmann::json& object : *list) {
    const nlohmann::json* name = member(object, "name");
    if (name == nullptr || !name->is_string()) continue;
    objects[name->get<std::string>()] = &object;  // a later duplicate wins
  }
  return objects;
}

std::vector<double> number_list(const nlohmann::json* value) {
  std::vector<double> numbers;
  if (value == nullptr || !value->is_array()) return numbers;
  for (const nlohmann::json& element : *value) {
    // Skipped elements shorten the list, so 1, null, 3 becomes two numbers and differs in size
    // from 1, 2, 3.
    if (element.is_number()) numbers.push_back(element.get<double>());
  }
  return numbers;
}

std::vector<std::string> text_list(const nlohmann::json* value) {
  std::vector<std::string> texts;
  if (value == nullptr || !value->is_array()) return texts;
  for (const nlohmann::json& element : *value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// Names are the only identity, so a renamed object shows up as one removed and one added. With
// Cube and Lamp before, and a moved Cube and Camera after, the result is Camera added, Cube
// changed and Lamp removed.
CheckpointChanges scene_changes(const nlohmann::json& before, const nlohmann::json& after) {
  const auto old_objects = scene_objects(before);
  const auto new_objects = scene_objects(after);
  CheckpointChanges changes;
  for (const auto& [name, object] : new_objects) {
    auto found = old_objects.find(name);
    if (found == old_objects.end()) changes.added.push_back(name);
    else if (objects_differ(*found->second, *object)) changes.changed.push_back(name);
  }
  for (const auto& [name, object] : old_objects) {
    if (!new_objects.contains(name)) changes.removed.push_back(name);
  }
  // std::map orders by bytes already; the lists are sorted as they were built.
  return changes;
}

nlohmann::json to_json(const CheckpointChanges& changes) {
  // The three keys are present even without changes; an empty list becomes an empty array.
  return {{"added", changes.added}, {"changed", changes.changed}, {"removed", changes.removed}};
}

}  // namespace vellumo::app
