/*
 * Checks how an install status is published and how an extension folder is judged. Publishing
 * stores the latest status for the whole process and passes it to an emitter, whose failure must
 * not lose it. The inspection looks at a copy of the shipped extension that the tests damage step
 * by step, and it answers with the first problem it finds or with std::nullopt.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {
namespace {

namespace fs = std::filesystem;

TEST(InstallStatus, PublishedStatusIsKeptAndEmitted) {
  // The stored status is shared by the whole process, so this only holds while no earlier test in
  // the same run has published one.
  EXPECT_FALSE(last_install_status());
  std::vector<std::pair<std::string, std::string>> sent;
  const StatusEmitter emit = [&sent](std::string_view name, const records::Json& payload)
      -> std::expected<void, std::string> {
    sent.emplace_back(std::string(name), payload.dump());
    return std::unexpected(std::string("window closed"));  // a failed emit keeps the status
  };
  publish_install_status(records::InstallFailed{"Blender could not open the bundled extension archive.",
                                                records::InstallFailureCode::source_zip_unreadable},
                         emit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "blender-install-status");
  EXPECT_EQ(sent[0].second,
            R"({"status":"failed","reason":"Blender could not open the bundled extension archive.",)"
            R"("code":"source_zip_unreadable"})");
  ASSERT_TRUE(last_install_status());
  // A second publish replaces the first, and the emitter fails again here, so the value read below
  // can only come from the stored status.
  publish_install_status(records::InstallInstalled{"0.2.7"}, emit);
  EXPECT_EQ(core::records::to_json(*last_install_status()).dump(), R"({"status":"installed","version":"0.2.7"})");
}

// Each test starts from a sound copy, so a reported problem comes from what that test changed.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/inspect-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    fs::copy(fs::path(SHIPPED_EXTENSION_DIR), root_ / "vellumo", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Replaces the whole file, so one line written to the manifest removes all its other keys.
  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / "vellumo" / name) << text; }
  std::optional<std::string> inspect() { return inspect_installed_extension(root_ / "vellumo", "0.2.7"); }
  fs::path root_;
};

TEST_F(InspectTest, TheShippedExtensionIsSound) { EXPECT_EQ(inspect(), std::nullopt); }

// The damage is stacked and nothing is repaired: each step adds a problem that is checked earlier
// and must hide the ones before it. This fixes the order: manifest present, version readable,
// version equal, then the protocol in __init__.py.
TEST_F(InspectTest, FirstProblemWins) {
  const std::string manifest = (root_ / "vellumo/blender_manifest.toml").string();
  const std::string init = (root_ / "vellumo/__init__.py").string();
  // Both protocol names occur in this text, so finding the names is not enough to pass.
  write("__init__.py", "PROTOCOL_VERSION = 1\nprotocol_version\n");
  EXPECT_EQ(inspect(), "extension source at \"" + init + "\" does not contain the current bridge protocol");
  write("blender_manifest.toml", "version = \"0.2.6\"\n");
  EXPECT_EQ(inspect(), "extension manifest at \"" + manifest + "\" has version 0.2.6, expected 0.2.7");
  write("blender_manifest.toml", "version = 0.2\n");
  EXPECT_EQ(inspect(), "extension manifest at \"" + manifest + "\" is missing a valid version");
  fs::remove(manifest);
  EXPECT_EQ(inspect(), "extension manifest missing at \"" + manifest + "\": No such file or directory (os error 2)");
}

TEST_F(InspectTest, ManagedOperationsMustExist) {
  fs::remove(root_ / "vellumo/managed_operations.py");
  EXPECT_EQ(inspect(), "extension at \"" + (root_ / "vellumo").string() + "\" is missing managed_operations.py");
  fs::create_directory(root_ / "vellumo/managed_operations.py");  // a folder of that name is no file
  EXPECT_EQ(inspect(), "extension at \"" + (root_ / "vellumo").string() + "\" is missing managed_operations.py");
}

// A bare number, a missing key and an unclosed quote all read as no version, so the caller cannot
// tell them apart.
TEST(ManifestVersion, OnlyATextVersionCounts) {
  EXPECT_EQ(read_manifest_version(bundled_manifest_text()), std::optional<std::string>("0.2.7"));
  EXPECT_EQ(read_manifest_version("version = 0.2\n"), std::nullopt);
  EXPECT_EQ(read_manifest_version("id = \"vellumo\"\n"), std::nullopt);
  EXPECT_EQ(read_manifest_version("version = \"0.2.7"), std::nullopt);
}

}  // namespace
}  // namespace vellumo::core::blender::installer
