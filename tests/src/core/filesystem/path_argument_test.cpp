/*
 * Checks how a path argument becomes a path: "file:" forms are placed in the data folder, existing
 * relative paths become canonical, and missing paths and URLs stay as they are.
 */
#include "src/core/filesystem/path_argument.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vellumo::core::filesystem {
namespace {

namespace fs = std::filesystem;

TEST(PathArgument, FileFormsUrlsAndRelativePaths) {
  std::string pattern = (fs::temp_directory_path() / "path-argument-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path base = fs::canonical(pattern);
  const fs::path data = base / "data";
  fs::create_directories(data / "logs");
  std::ofstream(data / "logs" / "app.log") << "x";
  // Lets the relative case prove that links are resolved: "logs-link/app.log" must come back under
  // data/logs.
  fs::create_directory_symlink(data / "logs", base / "logs-link");
  const DataFolderSource source = [&]() -> std::expected<fs::path, std::string> { return data; };
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the base folder is removed.
  const fs::path previous = fs::current_path();
  fs::current_path(base);

  const struct {
    std::string text;
    fs::path expected;
  } cases[] = {
      {"file:///logs/app.log", data / "logs" / "app.log"},
      {"file:\\logs", data / "logs"},
      {"file:/new/file.txt", data / "new" / "file.txt"},
      {"logs-link/app.log", data / "logs" / "app.log"},  // relative and existing: canonical
      {"not/there.txt", "not/there.txt"},                 // missing: as given
      {"https://example.invalid/a/../b", "https://example.invalid/a/../b"},
      {"http://h", "http://h"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_path_argument(source, c.text);
    ASSERT_TRUE(resolved) << c.text;
    EXPECT_EQ(*resolved, c.expected) << c.text;
  }
  // This source fails whenever it is asked, so its error must come through unchanged for a "file:"
  // text, and a success shows that it was not needed.
  const DataFolderSource unknown = []() -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("no data folder"));
  };
  EXPECT_EQ(resolve_path_argument(unknown, "file:/x").error(), "no data folder");
  EXPECT_EQ(*resolve_path_argument(unknown, "/"), "/") << "other texts never ask for the data folder";
  fs::current_path(previous);
  fs::remove_all(base);
}

}  // namespace
}  // namespace vellumo::core::filesystem
