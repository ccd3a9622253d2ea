// Output folders confined below the workspaces root, and files staged and committed inside them.
#include "src/core/server/media/media_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace vellumo::core::server::media {
namespace {

// The process id and a random number keep the folders of parallel runs apart. `outside` lies
// beside the data folder, as a target for escapes from `root`.
class MediaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    base = fs::temp_directory_path() / ("vellumo-media-folder-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(seed()));
    root = base / "data" / "sdk-workspaces";
    fs::create_directories(root / "chat-1" / "nested");
    fs::create_directories(base / "outside");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  // Sorted because a directory iterator gives its entries in no fixed order.
  std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path base, root;
};

// The trailing slash needs its own case: `parent_path()` of "/data/threads/" is "/data/threads",
// which would put the root inside the threads folder. "/" and the relative "threads" have no named
// parent to build on.
TEST_F(MediaFolder, WorkspacesRootIsBesideTheThreadsFolder) {
  EXPECT_EQ(workspaces_root(fs::path("/data/threads")), fs::path("/data/sdk-workspaces"));
  EXPECT_EQ(workspaces_root(fs::path("/data/threads/")), fs::path("/data/sdk-workspaces"));
  EXPECT_FALSE(workspaces_root(std::nullopt));
  EXPECT_FALSE(workspaces_root(fs::path("/")));
  EXPECT_FALSE(workspaces_root(fs::path("threads")));
}

TEST_F(MediaFolder, ConfinesOnlyExistingFoldersStrictlyBelowTheRoot) {
  // Both links lead to real folders, and `outside/deep` exists too, so those refusals come from
  // the link and not from a missing target.
  fs::create_directory_symlink(root / "chat-1", root / "link-inside");
  fs::create_directory_symlink(base / "outside", root / "link-out");
  fs::create_directories(base / "outside" / "deep");
  std::ofstream(root / "chat-1" / "a-file") << "x";
  struct Case {
    std::string target;
    bool accepted;
  };
  // Two rows below rely on how paths reach the system: a C call would stop at the zero byte and
  // open the real chat-1, and 5000 letters exceed Linux's limit of 255 bytes for a name.
  const std::string r = root.string();
  const Case cases[] = {
      {r + "/chat-1", true},
      {r + "/chat-1/nested", true},
      {r + "//chat-1/", true},
      {r, false},  // the root itself
      {r + "/", false},
      {r + "/link-inside", false},  // a link, even one that stays inside
      {r + "/link-out", false},
      {r + "/link-out/deep", false},  // through a link out
      {r + "/chat-1/../chat-1", false},  // a ".." component
      {r + "/../../etc", false},
      {"chat-1", false},  // relative
      {r + "/missing", false},
      {r + "/chat-1/a-file", false},  // not a folder
      {(base / "outside").string(), false},
      {r + "/chat-1" + std::string(1, '\0'), false},
      {r + "/" + std::string(5000, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_path_within_root(root, c.target).has_value(), c.accepted) << c.target;
  }
  // A root that is itself a link is refused too.
  fs::create_directory_symlink(root, base / "root-link");
  EXPECT_FALSE(open_path_within_root(base / "root-link", (base / "root-link" / "chat-1").string()));
}

TEST_F(MediaFolder, CommitsNewFilesWithoutLeavingTemporariesAndDropsUncommittedOnes) {
  auto folder = open_path_within_root(root, (root / "chat-1").string());
  ASSERT_TRUE(folder);
  {
    // Never committed: leaving this scope destroys the staged file, and its destructor has to
    // remove the temporary from the folder.
    auto dropped = create_staged_file(*folder, "mp4");
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->staged.temp_name().starts_with(".generated-"));
    EXPECT_TRUE(dropped->staged.temp_name().ends_with(".tmp"));
    EXPECT_EQ(entries(root / "chat-1").size(), 2u);  // "nested" and the temporary
  }
  EXPECT_EQ(entries(root / "chat-1"), std::vector<std::string>{"nested"});

  auto staged = create_staged_file(*folder, "mp4");
  ASSERT_TRUE(staged);
  ASSERT_EQ(::write(staged->file.get(), "video", 5), 5);
  staged->file.reset();
  // The final name is settled when the file is staged, and is read here because the commit below
  // takes the staged file by move.
  const std::string expected_name = staged->staged.final_name();
  auto name = commit_staged_file(std::move(staged->staged), *folder);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, expected_name);
  EXPECT_TRUE(name->starts_with("generated-") && name->ends_with(".mp4"));
  EXPECT_EQ(entries(root / "chat-1"), (std::vector<std::string>{*name, "nested"}));
  auto path = verify_saved_file(*folder, *name);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (root / "chat-1" / *name).string());
  EXPECT_FALSE(verify_saved_file(*folder, "nested"));  // a folder is no saved file
  // Followed as a path, this would reach an existing folder; a saved file must be a plain name
  // inside the opened folder. The extension "../x" is refused for the same reason.
  EXPECT_FALSE(verify_saved_file(*folder, "../chat-1"));
  EXPECT_FALSE(create_staged_file(*folder, "../x"));
}

// The opened folder still stands for the directory now called "moved", while its path leads to
// `outside`. Each recheck has to notice that the two no longer agree.
TEST_F(MediaFolder, AFolderSwappedForALinkFailsEveryRecheck) {
  auto folder = open_path_within_root(root, (root / "chat-1").string());
  ASSERT_TRUE(folder);
  auto staged = create_staged_file(*folder, "mp4");
  ASSERT_TRUE(staged);
  // The chat folder becomes a link to a folder outside while the download runs.
  fs::rename(root / "chat-1", root / "moved");
  fs::create_directory_symlink(base / "outside", root / "chat-1");
  EXPECT_FALSE(recheck_output_dir(*folder));
  EXPECT_FALSE(verify_saved_file(*folder, "x"));
  EXPECT_FALSE(commit_staged_file(std::move(staged->staged), *folder));
  EXPECT_TRUE(entries(base / "outside").empty());
  // The dropped file removed its temporary from the folder it was created in.
  EXPECT_EQ(entries(root / "moved"), std::vector<std::string>{"nested"});
}

}  // namespace
}  // namespace vellumo::core::server::media
