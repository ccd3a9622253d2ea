#include "src/core/logging/small_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace vellumo::core::logging {
namespace {

namespace fs = std::filesystem;

TEST(SmallRules, TextRules) {
  EXPECT_EQ(single_line_text("a\r\nb\nc"), "a  b c");
  EXPECT_EQ(tag_key_text("Disk Full!"), "disk_full_");
  EXPECT_EQ(tag_key_text("\xC3\xA9-9"), "_-9");
  EXPECT_EQ(tag_key_text("ok-1_x"), "ok-1_x");
}

TEST(SmallRules, FolderTreeSizeSkipsLinks) {
  const fs::path root = fs::path(::testing::TempDir()) / ("tree-size-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "one") << std::string(10, 'x');
  std::ofstream(root / "a" / "b" / "two") << std::string(5, 'y');
  const fs::path big = root.string() + "-big";
  fs::create_directories(big);
  std::ofstream(big / "large") << std::string(1000, 'z');
  fs::create_directory_symlink(big, root / "a" / "link");
  EXPECT_EQ(folder_tree_size(root), 15u);
  EXPECT_EQ(folder_tree_size(root / "a" / "one"), 10u);
  EXPECT_EQ(folder_tree_size(root / "missing"), std::nullopt);
  fs::remove_all(root);
  fs::remove_all(big);
}

TEST(SmallRules, ExpireBeforeWindowRemovesAnEntryOfExactlyTheWindow) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::time_point(std::chrono::seconds(1000));
  std::map<std::string, Clock::time_point> entries = {{"young", now - std::chrono::seconds(299)},
                                                      {"edge", now - std::chrono::seconds(300)},
                                                      {"old", now - std::chrono::seconds(301)}};
  expire_before_window(entries, now, std::chrono::seconds(300));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.contains("young"));
}

}  // namespace
}  // namespace vellumo::core::logging
