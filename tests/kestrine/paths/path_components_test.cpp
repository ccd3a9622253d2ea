/*
 * Runs the component iterator to its end and compares every step with a hand-written table. `walk`
 * renders each item as one text of subpath, component, kind and depth, so a mismatch prints the
 * whole sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/paths/path_components.h"

namespace kestrine::paths {
namespace {

struct Case {
  std::string path;
  // The kind of the final item only, those before it being directories: "a/" with File ends in an
  // empty file item.
  ComponentKind last;
  // subpath|component|kind(d/f) per item
  std::vector<std::string> items;
};

std::vector<std::string> walk(const std::string& path, ComponentKind last) {
  std::vector<std::string> items;
  auto steps = path_components(path, last);
  while (auto item = steps.next()) {
    items.push_back(std::string(item->subpath) + "|" + std::string(item->component) + "|" +
                    (item->kind == ComponentKind::File ? "f" : "d") + std::to_string(item->depth));
    // Bounds an iterator that never ends: the comparison then fails instead of hanging.
    if (items.size() > 64) break;
  }
  return items;
}

TEST(PathComponentWalk, Table) {
  const std::vector<Case> cases = {
      {"a/b/c", ComponentKind::File, {"a|a|d1", "a/b|b|d2", "a/b/c|c|f3"}},
      {"/a", ComponentKind::File, {"/a|a|f1"}},
      {"a//b", ComponentKind::Directory, {"a|a|d1", "a/||d2", "a//b|b|d3"}},
      {"a/", ComponentKind::File, {"a|a|d1", "a/||f2"}},
      {"", ComponentKind::Directory, {"||d1"}},
      {"a\\b", ComponentKind::File, {"a\\b|a\\b|f1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.path, c.last), c.items) << c.path;
  }
}

TEST(PathComponentWalk, EndsAfterTheLastItem) {
  auto steps = path_components("x/y", ComponentKind::File);
  ASSERT_TRUE(steps.next());
  ASSERT_TRUE(steps.next());
  // Asked twice, since the end must hold once reached.
  EXPECT_FALSE(steps.next());
  EXPECT_FALSE(steps.next());
}

}  // namespace
}  // namespace kestrine::paths
