// The scene change summary over small captures: tolerance, lengths, collections in any order,
// missing values, nameless objects and captures without objects.
#include <gtest/gtest.h>

#include "src/app/blender/scene_changes.h"

namespace vellumo::app {
namespace {

using nlohmann::json;

json capture(std::vector<json> objects) { return json{{"objects", objects}}; }
// Gives the base cube with the keys of extra replaced or added, so a case differs from the
// baseline only in the keys it names.
json cube(json extra = json::object()) {
  // nlohmann reads a braced list as an object only if every element is itself a pair starting with
  // a string. So {"A", "B"} becomes an array, while the outer list becomes an object.
  json object = {{"name", "Cube"}, {"location", {0, 0, 0}}, {"collections", {"A", "B"}}};
  object.update(extra);
  return object;
}

TEST(SceneChanges, ComparesTheReadPropertiesOnly) {
  struct Case {
    std::string what;
    json after;
    bool changed;
  };
  // Each row is compared with the plain cube. Moving x by 0.0001 is still no change and 0.0002 is
  // one, so the limit itself belongs to the tolerance. A fourth number counts even when it is
  // zero, and so does a key that only one side has, if it is a compared one.
  const std::vector<Case> cases = {
      {"identical", cube(), false},
      {"within tolerance", cube({{"location", {0.00005, 0, 0}}}), false},
      {"exactly the tolerance", cube({{"location", {0.0001, 0, 0}}}), false},
      {"beyond tolerance", cube({{"location", {0.0002, 0, 0}}}), true},
      {"four numbers", cube({{"location", {0, 0, 0, 0}}}), true},
      {"collections reordered", cube({{"collections", {"B", "A"}}}), false},
      {"extra collection", cube({{"collections", {"A", "B", "C"}}}), true},
      {"visible added", cube({{"visible", true}}), true},
      {"material only", cube({{"material", "red"}, {"modifiers", {1}}}), false},
      {"mesh differs", cube({{"mesh", {{"v", 8}}}}), true},
      {"scale with a text skipped", cube({{"scale", {1, "x", 1}}}), true},  // [1,1] against missing []
  };
  for (const auto& [what, after, changed] : cases) {
    const auto changes = scene_changes(capture({cube()}), capture({after}));
    EXPECT_EQ(changes.changed, changed ? std::vector<std::string>{"Cube"} : std::vector<std::string>{}) << what;
    // Both captures hold the same name, so a difference may show up under changed only.
    EXPECT_TRUE(changes.added.empty()) << what;
    EXPECT_TRUE(changes.removed.empty()) << what;
  }
  // A non-number inside "scale" is skipped: [1, "x", 1] compares like [1, 1].
  EXPECT_TRUE(scene_changes(capture({cube({{"scale", {1, 1}}})}), capture({cube({{"scale", {1, "x", 1}}})}))
                  .changed.empty());
}

TEST(SceneChanges, AddedRemovedSortedAndNamelessIgnored) {
  // The names 5 (not a string) and the object with only "x" must be passed over. Of the rest, "b"
  // is on both sides, "Z" only here.
  const json before = capture({json{{"name", "b"}}, json{{"name", "Z"}}, json{{"name", 5}}, json{{"x", 1}}});
  const json after = capture({json{{"name", "a"}}, json{{"name", "b"}}, json{{"name", "B"}}, json{{"name", 5}}});
  const auto changes = scene_changes(before, after);
  // Sorting goes by character code, so the capital "B" (66) comes before "a" (97).
  EXPECT_EQ(changes.added, (std::vector<std::string>{"B", "a"}));
  EXPECT_EQ(changes.removed, (std::vector<std::string>{"Z"}));
  EXPECT_TRUE(changes.changed.empty());
}

TEST(SceneChanges, ACaptureWithoutObjectsIsAnEmptyScene) {
  const json scene = capture({json{{"name", "Cube"}}, json{{"name", "Lamp"}}});
  // Here the "objects" key is absent, and below it holds a string instead of an array. Both read
  // as an empty scene, so every object counts as added or removed.
  EXPECT_EQ(scene_changes(json::object(), scene).added, (std::vector<std::string>{"Cube", "Lamp"}));
  EXPECT_EQ(scene_changes(scene, json{{"objects", "none"}}).removed, (std::vector<std::string>{"Cube", "Lamp"}));
  // Equal scenes still give all three keys, each with an empty array.
  EXPECT_EQ(to_json(scene_changes(scene, scene)), (json{{"added", json::array()}, {"changed", json::array()},
                                                       {"removed", json::array()}}));
}

TEST(SceneChanges, TheLaterOfTwoSameNamedObjectsCounts) {
  const json before = capture({cube()});
  // The moved cube comes first and the unmoved one last. If the first one counted, x would be 5
  // against 0 and "Cube" would be listed as changed.
  const json after = capture({cube({{"location", {5, 0, 0}}}), cube()});
  EXPECT_TRUE(scene_changes(before, after).changed.empty());
}

}  // namespace
}  // namespace vellumo::app
