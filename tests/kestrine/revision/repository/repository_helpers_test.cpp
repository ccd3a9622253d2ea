/*
 * Checks the repository helper functions: four tests compare plain values, and the two lock tests
 * work on a real temporary folder. The lock tests run coroutines to their end with run_coro, then
 * probe the same folder from a second side, so the order of taking, probing and dropping matters.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kestrine/revision/repository/repository_helpers.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::repository {
namespace {

TEST(RepositoryHelpers, SharedStoreChoiceBySetting) {
  struct Row {
    bool automatic;
    std::uint32_t setting;
    std::optional<std::string_view> path;
    SharedStoreChoice expected;
  };
  // Setting 0 follows the automatic flag, and setting 1 turns the store on even with the flag
  // false. Settings 2 and 7 give the default choice although the flag is true. An empty path
  // counts as no path.
  const std::vector<Row> rows = {
      {false, 0, "/stores/a", {}},
      {true, 0, std::nullopt, {true, std::nullopt}},
      {false, 1, std::nullopt, {true, std::nullopt}},
      {false, 1, "", {true, std::nullopt}},
      {false, 1, "/stores/a", {true, "/stores/a"}},
      {true, 2, "/stores/a", {}},
      {true, 7, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    auto choice = resolve_shared_store_choice(row.automatic, row.setting, row.path);
    ASSERT_TRUE(choice) << row.setting;
    EXPECT_EQ(*choice, row.expected) << row.setting << " " << row.automatic;
  }
}

TEST(RepositoryHelpers, RepositoryNameIsTheLastComponent) {
  EXPECT_EQ(derive_repository_name("/projects/chair"), "chair");
  EXPECT_EQ(derive_repository_name("/projects/chair/"), "chair");
  EXPECT_EQ(derive_repository_name("/"), std::nullopt);
  // The length covers the ten characters of "/projects/" and two bytes that cannot occur in UTF-8,
  // so no name comes back.
  EXPECT_EQ(derive_repository_name(std::string_view("/projects/\xff\xfe", 12)), std::nullopt);
}

TEST(RepositoryHelpers, StagedPathsLieInTheDeepestLayer) {
  const std::map<std::string, std::uint32_t, std::less<>> layers = {{"art", 1}, {"art/props", 2}};
  // Both layers are prefixes of this path; the longer one wins and leaves only the file name as
  // the inner path.
  auto target = resolve_stage_layer(nullptr, paths::path_from_str("art/props/chair.blend"), layers);
  EXPECT_EQ(target.target.text(), "art/props");
  EXPECT_EQ(target.layer, 2u);
  EXPECT_EQ(target.inner.text(), "chair.blend");
  // A single component never lies in a layer; nor does a path no layer holds.
  EXPECT_EQ(resolve_stage_layer(nullptr, paths::path_from_str("art"), layers).layer, 0u);
  auto outside = resolve_stage_layer(nullptr, paths::path_from_str("docs/readme.txt"), layers);
  EXPECT_EQ(outside.layer, 0u);
  EXPECT_EQ(outside.inner.text(), "docs/readme.txt");
  // The stored text of the path table when its prefix has as many components.
  const paths::PathTable table = {{"art/props", "Art/Props"}};
  EXPECT_EQ(resolve_stage_layer(&table, paths::path_from_str("art/props/x"), layers).target.text(), "Art/Props");
  const paths::PathTable shallow = {{"art", "Art"}};
  // The table entry has one component and the matched layer has two, so the layer's own spelling
  // is kept.
  EXPECT_EQ(resolve_stage_layer(&shallow, paths::path_from_str("art/props/x"), layers).target.text(), "art/props");
}

TEST(RepositoryHelpers, FilterLines) {
  std::istringstream in("*.tmp\r\nbuild/\n\nlast");
  std::vector<std::string> lines;
  while (auto line = next_filter_line(in)) lines.push_back(*line);
  // The carriage return is dropped, and the blank line comes back as an empty string instead of
  // ending the loop.
  EXPECT_EQ(lines, (std::vector<std::string>{"*.tmp", "build/", "", "last"}));
}

TEST(RepositoryHelpers, RepositoryLockIsTakenOnTheLockFileAndHeldUntilDropped) {
  storage::testing::TempFolder folder;
  auto first = run_coro(acquire_repository_lock(folder.path()));
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "lock"));
  // This second open happens in the same process and must still conflict, so the lock has to
  // belong to the open file, not to the process.
  auto other = io::open_lock_file(folder.path() / "lock");
  ASSERT_TRUE(other);
  auto attempt = io::try_lock_exclusive(other->fd());
  ASSERT_FALSE(attempt);
  EXPECT_TRUE(io::is_lock_violation(attempt.error()));
  first->release();
  auto second = run_coro(acquire_repository_lock(folder.path()));
  EXPECT_TRUE(second);
}

TEST(RepositoryHelpers, WriteLockGoesWithTheLastHandle) {
  storage::testing::TempFolder folder;
  auto held = run_coro(lock_repository_for_write(folder.path()));
  ASSERT_TRUE(held);
  auto copy = *held;
  // Resets the handle inside the result; the copy still shares the lock.
  held->reset();
  EXPECT_FALSE(acquire_write_token(folder.path())->try_acquire(1)) << "a sub-task still holds it";
  copy.reset();
  EXPECT_TRUE(acquire_write_token(folder.path() / "")->try_acquire(1));
}

}  // namespace
}  // namespace kestrine::revision::repository
