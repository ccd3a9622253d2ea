#include "src/core/downloads/paths/data_folder_path.h"
#include "utils/archive/path_helpers.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vellumo::core::downloads {
namespace {

namespace fs = std::filesystem;

class DataFolderPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "data-folder-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    data_ = base_ / "data";
    fs::create_directories(data_ / "models");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "data-extra");
    fs::create_directory_symlink(base_ / "outside", data_ / "link-out");
    fs::create_directory_symlink(data_ / "models", data_ / "link-in");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path data_;
};

struct Case {
  const char* name;
  std::string requested;                 // "$D" stands for the data folder, "$B" for the base
  std::optional<std::string> expected;   // relative to the data folder; none: refused
};

std::string expand(std::string text, const fs::path& data, const fs::path& base) {
  for (auto [marker, value] : {std::pair{"$D", data.string()}, std::pair{"$B", base.string()}}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.replace(at, 2, value);
  }
  return text;
}

TEST_F(DataFolderPathTest, ResolvesInsideAndRefusesOutside) {
  const Case cases[] = {
      {"relative existing", "models", "models"},
      {"missing path resolves through its nearest ancestor", "models/new/file.bin", "models/new/file.bin"},
      {"the folder itself", "$D", ""},
      {"file url relative", "file:\\models", "models"},
      {"link inside pointing inside", "link-in/x.bin", "models/x.bin"},
      {"climb above the folder", "models/../../outside", std::nullopt},
      {"link out", "link-out/file.bin", std::nullopt},
      {"missing file below a link out", "link-out/new/deeper.bin", std::nullopt},
      {"dot-dot after a link leaves the link's target", "link-out/../data-extra", std::nullopt},
      {"longer sibling", "$B/data-extra/file.bin", std::nullopt},
      {"absolute elsewhere", "/etc/passwd", std::nullopt},
      {"nul byte", std::string("models\0x", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_in_data_folder(data_, expand(c.requested, data_, base_));
    if (c.expected) {
      ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
      EXPECT_EQ(*resolved, c.expected->empty() ? data_ : data_ / *c.expected) << c.name;
    } else {
      ASSERT_FALSE(resolved) << c.name << " resolved to " << resolved->string();
      EXPECT_TRUE(resolved.error().starts_with("Path ")) << c.name;
      EXPECT_TRUE(resolved.error().ends_with(" is outside of Tovra data folder " + data_.string())) << resolved.error();
    }
  }
}

// The folder's own path behind "file:/" loses its leading "/" and so names a place below the
// folder (inside it, as every "file:" form does).
TEST_F(DataFolderPathTest, FileUrlOfTheFoldersOwnPathStaysInside) {
  auto resolved = resolve_in_data_folder(data_, "file:/" + (data_ / "models").string());
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, data_ / (data_ / "models").relative_path());
}

TEST_F(DataFolderPathTest, OutsideTextNamesTheResolvedPathAndTheRoot) {
  auto resolved = resolve_in_data_folder(data_, "link-out/f");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(),
            "Path " + (base_ / "outside" / "f").string() + " is outside of Tovra data folder " + data_.string());
}

TEST(FileUrlMarkers, AreRemovedWhereverTheyStand) {
  EXPECT_EQ(utils::archive::strip_file_scheme("file:/a/file:/b"), "a/b");
  EXPECT_EQ(utils::archive::strip_file_scheme("file:\\a"), "a");
  EXPECT_EQ(file_url_remainder("file:///logs/app.log"), "logs/app.log");
  EXPECT_EQ(file_url_remainder("file:\\\\/\\logs"), "logs");
  EXPECT_FALSE(is_file_url_form("files:/x"));
}

}  // namespace
}  // namespace vellumo::core::downloads
