// The ComfyUI package on disk: a fresh install, a replaced one, a swap whose move fails leaving
// the previous package, removal refusing other folders and never following a link, and the
// token rotation taking the package and the Vudod entry away.
#include "src/core/server/external_agent/comfyui_package.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/core/server/external_agent/external_agent.h"
#include "src/core/server/external_agent/external_setup.h"

namespace vellumo::core::server::external_agent {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory tree under the system's temporary folder. `nodes` is just a path
// after SetUp: nothing creates it, so a test makes the folder itself or relies on the install to
// create missing parents.
class ComfyPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a mutable string
    // rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "vellumo-comfy-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    nodes = root / "ComfyUI" / "custom_nodes";
  }
  void TearDown() override {
    // The overload taking an error code keeps a failed cleanup from throwing out of TearDown.
    std::error_code error;
    fs::remove_all(root, error);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root;
  fs::path nodes;
};

TEST_F(ComfyPackage, InstallsTheFilesWithAPrivateConnectionAndReplacesAnEarlierCopy) {
  // The nested folder makes the leftover non-empty, so the install has to delete it recursively.
  fs::create_directories(nodes / "ComfyUI-Vellumo.old-999" / "x");  // left by a crash
  auto installed = install_comfyui_package(nodes, "http://127.0.0.1:1337/mcp", "tok1");
  ASSERT_TRUE(installed) << installed.error();
  // The returned path is canonical, so the expectation resolves links too; the temporary folder
  // may itself be reached through one.
  EXPECT_EQ(*installed, fs::canonical(nodes / "ComfyUI-Vellumo"));
  for (const auto& file : comfyui_package_files()) EXPECT_TRUE(fs::is_regular_file(*installed / file.relative_path));
  // Comparing the whole text pins the two-space indent, `url` before `headers`, and no final line
  // break.
  EXPECT_EQ(read(*installed / "connection.json"),
            "{\n  \"url\": \"http://127.0.0.1:1337/mcp\",\n  \"headers\": {\n    \"Authorization\": \"Bearer tok1\"\n  }\n}");
  struct stat info {};
  ASSERT_EQ(::stat((*installed / "connection.json").c_str(), &info), 0);
  // The mask drops the file type bits. The file holds the bearer token, so nobody but its owner
  // may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(nodes / "ComfyUI-Vellumo.old-999"));

  // This file belongs to no package. Its disappearance shows that the folder is replaced whole and
  // not overwritten file by file.
  std::ofstream(*installed / "stray.txt") << "old";
  ASSERT_TRUE(install_comfyui_package(nodes, "http://127.0.0.1:2/mcp", "tok2"));
  EXPECT_FALSE(fs::exists(*installed / "stray.txt"));
  EXPECT_NE(read(*installed / "connection.json").find("tok2"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(nodes)) EXPECT_EQ(entry.path().filename(), "ComfyUI-Vellumo");
}

// Fails the move of the staged package into place; every other move goes through.
class FailingPlacement final : public fs_atomic::FileOps {
 public:
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // The test looks at the source name, so moving the previous package aside, or back again, is
    // not hindered.
    if (from.filename().string().starts_with(kComfyStagingPrefix)) return std::make_error_code(std::errc::io_error);
    return fs_atomic::FileOps::rename(from, to);
  }
};

TEST_F(ComfyPackage, AFailedSwapLeavesThePreviousPackageAndNoStaging) {
  ASSERT_TRUE(install_comfyui_package(nodes, "http://127.0.0.1:1/mcp", "old-token"));
  FailingPlacement ops;
  fs_atomic::Io io;
  // `io` refers to `ops` by address, so `ops` must outlive the install call.
  io.ops = &ops;
  auto failed = install_comfyui_package(nodes, "http://127.0.0.1:1/mcp", "new-token", io);
  ASSERT_FALSE(failed);
  EXPECT_NE(read(nodes / "ComfyUI-Vellumo" / "connection.json").find("old-token"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(nodes)) EXPECT_EQ(entry.path().filename(), "ComfyUI-Vellumo");
}

TEST_F(ComfyPackage, ADestinationThatIsALinkOrAFileIsRefused) {
  fs::create_directories(nodes);
  fs::create_directories(root / "elsewhere");
  // The link leads to a real directory, so a check that follows links would accept it. The refusal
  // has to come from looking at the link itself.
  fs::create_directory_symlink(root / "elsewhere", nodes / "ComfyUI-Vellumo");
  auto failed = install_comfyui_package(nodes, "u", "t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "destination is not a regular directory");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  for (const auto& entry : fs::directory_iterator(nodes)) EXPECT_EQ(entry.path().filename(), "ComfyUI-Vellumo");
}

TEST_F(ComfyPackage, RemovalRefusesOtherNamesAndNeverFollowsALink) {
  auto installed = install_comfyui_package(nodes, "u", "t");
  ASSERT_TRUE(installed);
  fs::create_directories(root / "precious");
  std::ofstream(root / "precious" / "keep.txt") << "keep";
  // Deleting through this link would empty `precious`; removal must drop the link and leave its
  // target alone.
  fs::create_directory_symlink(root / "precious", *installed / "link");

  fs::create_directories(nodes / "ComfyUI-Vellumo2");
  // Near misses: a longer name with the same start, a different letter case, and the parent
  // folder. The name must match exactly.
  for (const char* name : {"ComfyUI-Vellumo2", "comfyui-vellumo", "custom_nodes"}) {
    auto refused = remove_comfyui_package(nodes / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "refusing to remove a folder not named ComfyUI-Vellumo");
  }
  EXPECT_TRUE(fs::exists(nodes / "ComfyUI-Vellumo2"));

  ASSERT_TRUE(remove_comfyui_package(*installed));
  EXPECT_FALSE(fs::exists(*installed));
  EXPECT_EQ(read(root / "precious" / "keep.txt"), "keep");
  // Removal can be repeated: a correctly named folder that no longer exists counts as success.
  EXPECT_TRUE(remove_comfyui_package(*installed));  // already gone
}

TEST_F(ComfyPackage, APickedFolderIsTheInstallationOrItsCustomNodes) {
  fs::create_directories(nodes);
  std::ofstream(root / "ComfyUI" / "main.py") << "";
  EXPECT_EQ(comfyui_custom_nodes_of_picked_folder(root / "ComfyUI"), nodes);
  EXPECT_EQ(comfyui_custom_nodes_of_picked_folder(nodes), nodes);
  // `root` holds an installation one level down, but the picked folder is not searched for one.
  EXPECT_EQ(comfyui_custom_nodes_of_picked_folder(root), std::nullopt);
}

TEST_F(ComfyPackage, ATokenRotationRemovesThePackageAndTheVudodEntry) {
  auto installed = install_comfyui_package(nodes, "u", "old");
  ASSERT_TRUE(installed);
  const fs::path vudod = root / ".vudod";
  ASSERT_TRUE(write_vudod_entry(vudod, 1337, "old"));
  ConnectionsStore store(root / "connections.json");
  // The revocation below receives no package path of its own, so the recorded install path is what
  // leads it to the folder.
  ASSERT_TRUE(store.mark_configured_with_install_path("comfyui", installed->string()));
  ASSERT_TRUE(store.mark_configured("vudod"));

  ASSERT_TRUE(revoke_all_external_setups(store, vudod));
  EXPECT_FALSE(fs::exists(*installed));
  // `read` returns empty text for a missing file, so this holds whether the entry was cut out or
  // the file deleted.
  EXPECT_EQ(read(vudod / "config.toml").find("vellumo"), std::string::npos);
  EXPECT_TRUE(store.list().empty());
}

}  // namespace
}  // namespace vellumo::core::server::external_agent
