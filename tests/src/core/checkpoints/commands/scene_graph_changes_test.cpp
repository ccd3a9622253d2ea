// The comparison of two consecutive scene graphs, one case per rule of what counts as a change.
#include "src/core/checkpoints/commands/scene_graph_changes.h"

#include <gtest/gtest.h>

namespace vellumo::core::checkpoints {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// The inner json(...) turns the vector into an array, and the outer braces hold one pair whose
// first item is a string, which makes an object: {"objects": [...]}.
json graph_of(std::vector<json> objects) { return json{{"objects", json(std::move(objects))}}; }

TEST(SceneGraphChanges, EachRuleOfAChange) {
  const json cube = {{"name", "Cube"},   {"location", {0.0, 1.0, 2.0}}, {"rotation_euler", {0, 0, 0}},
                     {"scale", {1, 1, 1}}, {"mesh", "CubeMesh"},       {"visible", true},
                     {"parent", nullptr}, {"collections", {"B", "A"}}};
  // Copies the cube before setting the key, so each case differs from the baseline in that one
  // key. An absent key such as "material" is inserted.
  auto with = [&](const char* key, json value) {
    json changed = cube;
    changed[key] = std::move(value);
    return changed;
  };
  // The two location cases bracket the tolerance: z moves from 2.0 by 0.00009 without a change and
  // by 0.00011 with one. "scale missing" stores null under the key instead of erasing it.
  const struct {
    const char* what;
    json later;
    bool changed;
  } cases[] = {
      {"same object", cube, false},
      {"moved within the tolerance", with("location", {0.0, 1.0, 2.00009}), false},
      {"moved past the tolerance", with("location", {0.0, 1.0, 2.00011}), true},
      {"rotated", with("rotation_euler", {0, 0, 0.5}), true},
      {"scale of another length", with("scale", {1, 1}), true},
      {"scale missing", with("scale", nullptr), true},
      {"other mesh", with("mesh", "Other"), true},
      {"hidden", with("visible", false), true},
      {"parented", with("parent", "Empty"), true},
      {"collections reordered", with("collections", {"A", "B"}), false},
      {"collection added", with("collections", {"A", "B", "C"}), true},
      {"unrelated key", with("material", "Red"), false},
  };
  for (const auto& c : cases) {
    const auto changes = compare_scene_graphs(graph_of({cube}), graph_of({c.later}));
    // Both graphs hold one object of the same name, so a difference in its fields must never
    // surface as an addition or a removal.
    EXPECT_TRUE(changes.added.empty() && changes.removed.empty()) << c.what;
    EXPECT_EQ(changes.changed, c.changed ? Names{"Cube"} : Names{}) << c.what;
  }
}

TEST(SceneGraphChanges, AddedAndRemovedByNameInByteOrder) {
  // The element without a name, and the one named by the number 7 in the later graph, appear in no
  // expected list: only string names take part.
  const json earlier = graph_of({{{"name", "b"}}, {{"name", "Lamp"}}, {{"name", "keep"}}, {{"type", "MESH"}}});
  const json later = graph_of({{{"name", "keep"}}, {{"name", "a"}}, {{"name", "Z"}}, {{"name", 7}}});
  const auto changes = compare_scene_graphs(earlier, later);
  // Byte order puts capitals first: 'Z' (0x5A) sorts before 'a' (0x61), as "Lamp" does before "b".
  EXPECT_EQ(changes.added, (Names{"Z", "a"}));
  EXPECT_EQ(changes.removed, (Names{"Lamp", "b"}));
  EXPECT_TRUE(changes.changed.empty());
  // A graph without an objects array has none: every object of the other side is added or removed.
  EXPECT_EQ(compare_scene_graphs(json::object(), later).added, (Names{"Z", "a", "keep"}));
  // A value under "objects" that is not an array counts the same as a missing key.
  EXPECT_EQ(compare_scene_graphs(earlier, json{{"objects", "none"}}).removed, (Names{"Lamp", "b", "keep"}));
  // A repeated name keeps its first element.
  const json repeated = graph_of({{{"name", "keep"}}, {{"name", "keep"}, {"visible", false}}});
  // The repeat differs in "visible", so the two elements can be told apart.
  EXPECT_TRUE(compare_scene_graphs(graph_of({{{"name", "keep"}}}), repeated).changed.empty());
}

}  // namespace
}  // namespace vellumo::core::checkpoints
