/*
 * Round-trips the install-target JSON through real files and checks how the writer, the loader and
 * the manifest reader report bad input. The fixture gives each test its own folder, and its
 * write() puts text under the file name the loader's callers expect. A warning marks a file that
 * is present but unreadable, while an absent file gives empty targets and no warning.
 */
#include "src/core/blender/records/extension_records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::blender::records {
namespace {

class InstallTargetsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("vellumo-targets-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path write(const std::string& text) {
    auto path = folder_ / std::string(kInstallTargetsFileName);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path folder_;
};

TEST_F(InstallTargetsFile, WritesAndReadsBack) {
  // The entries go in as 4.2 then 3.6 and the expected text lists 3.6 first, so the output follows
  // key order.
  InstallTargets targets{{install_target_key(4, 2), {"vellumo_bridge", "/home/u/.config/blender/4.2/extensions/user_default"}},
                         {install_target_key(3, 6), {"vellumo_bridge", "/opt/b/3.6"}}};
  auto text = write_install_targets(targets);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"3.6\": {\n    \"module\": \"vellumo_bridge\",\n    \"directory\": \"/opt/b/3.6\"\n  },\n"
            "  \"4.2\": {\n    \"module\": \"vellumo_bridge\",\n    \"directory\": \"/home/u/.config/blender/4.2/extensions/user_default\"\n  }\n}");
  auto loaded = load_install_targets(write(*text));
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(loaded.targets, targets);
}

TEST_F(InstallTargetsFile, MissingOrBadFiles) {
  auto missing = load_install_targets(folder_ / "none.json");
  EXPECT_TRUE(missing.targets.empty());
  EXPECT_FALSE(missing.warning);
  // Column 21 in the expected warning is the inner closing brace, where the parser learns that
  // `directory` never came.
  const auto path = write(R"({"4.2":{"module":"m"}})");
  auto bad = load_install_targets(path);
  EXPECT_TRUE(bad.targets.empty());
  ASSERT_TRUE(bad.warning);
  EXPECT_EQ(*bad.warning, "[blender-installer] ignoring unreadable install targets at " + path.string() +
                              ": missing field `directory` at line 1 column 21");
  // The byte 0xff never occurs in UTF-8, so the writer has to refuse instead of emitting invalid
  // JSON.
  InstallTargets invalid{{"4.2", {"m", std::string("/bad/\xff/path")}}};
  auto refused = write_install_targets(invalid);
  ASSERT_FALSE(refused);
}

TEST(BlenderManifest, ReadsVersion) {
  auto manifest = read_blender_manifest("schema_version = \"1.0.0\"\nid = \"vellumo\"\nversion = \"1.4.2\"\n");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "1.4.2");
  auto missing = read_blender_manifest("id = \"x\"\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `version`");
  auto wrong = read_blender_manifest("version = 5\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid type: integer `5`, expected a string");
  // Unlike `version = 5`, which parses but has the wrong type, this is not valid TOML at all.
  EXPECT_FALSE(read_blender_manifest("version = \n"));
}

}  // namespace
}  // namespace vellumo::core::blender::records
