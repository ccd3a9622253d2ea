// The folder walker: files summed at every depth, links counted 0 and never followed, a file
// with holes counted by the blocks it holds, an unreadable tree measured as nothing.
#include "common/folder_size/folder_tree_size.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vellumo::common {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary root. The measured folder is usually "tree", so data placed
// beside it must not enter the sum.
class FolderTreeSize : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "folder-size-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so the real folder name is known only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Access has to come back before remove_all, which could not list the locked folder otherwise.
    // Tests without that folder produce an error here, which is ignored.
    fs::permissions(root_ / "tree" / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  void write(const fs::path& path, std::size_t length) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before a test measures it.
    std::ofstream(path, std::ios::binary) << std::string(length, 'x');
  }
  fs::path root_;
};

TEST_F(FolderTreeSize, SumsFilesAtEveryDepthAndCountsLinksAsNothing) {
  write(root_ / "tree" / "a.bin", 10);
  write(root_ / "tree" / "one" / "b.bin", 20);
  write(root_ / "tree" / "one" / "two" / "three" / "c.bin", 30);
  // Lies outside the measured tree and is far larger than the 60 bytes inside, so following either
  // link would show plainly in the sum.
  write(root_ / "big" / "huge.bin", 100000);
  fs::create_directory_symlink(root_ / "big", root_ / "tree" / "link-to-big");
  fs::create_symlink(root_ / "big" / "huge.bin", root_ / "tree" / "link-to-file");
  EXPECT_EQ(folder_tree_size(root_ / "tree"), 60u);
  EXPECT_EQ(folder_tree_size(root_ / "tree" / "a.bin"), 10u) << "a file measures its own length";
  EXPECT_EQ(folder_tree_size(root_ / "tree" / "link-to-big"), 0u);
  fs::create_directories(root_ / "empty");
  EXPECT_EQ(folder_tree_size(root_ / "empty"), 0u);
  // A missing path gives no value, unlike the empty folder above, which measures 0.
  EXPECT_EQ(folder_tree_size(root_ / "missing"), std::nullopt);
}

TEST_F(FolderTreeSize, AFolderThatCannotBeListedMeasuresNothing) {
  // Root may list a folder whatever its mode, so the refusal this test needs would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  write(root_ / "tree" / "a.bin", 10);
  write(root_ / "tree" / "locked" / "b.bin", 10);
  fs::permissions(root_ / "tree" / "locked", fs::perms::none);
  // The readable 10 bytes of a.bin are not reported as a partial sum: one unlistable folder leaves
  // the whole tree without a value.
  EXPECT_EQ(folder_tree_size(root_ / "tree"), std::nullopt);
}

TEST_F(FolderTreeSize, ADeepTreeDoesNotExhaustTheStack) {
  fs::path deep = root_ / "tree";
  for (int i = 0; i < 300; ++i) deep /= "d";
  write(deep / "leaf.bin", 7);
  EXPECT_EQ(folder_tree_size(root_ / "tree"), 7u);
}

TEST_F(FolderTreeSize, AFileWithHolesCountsTheBlocksItHolds) {
  const fs::path file = root_ / "tree" / "sparse.bin";
  constexpr std::size_t kLength = 1 << 20;
  write(file, kLength);
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Pushes the data to disk first, so that blocks are really allocated before half of them are
  // given back.
  ASSERT_EQ(::fsync(fd), 0);
  // FALLOC_FL_KEEP_SIZE leaves the length at 1 MiB while the first 512 KiB lose their blocks, so
  // length and blocks held now differ.
  const bool punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kLength / 2) == 0;
  ::close(fd);
  if (!punched) GTEST_SKIP() << "the file system gives no room back inside a file";
  ASSERT_EQ(fs::file_size(file), kLength);
  const auto measured = folder_tree_size(root_ / "tree");
  ASSERT_TRUE(measured);
  EXPECT_GE(*measured, kLength / 2);
  // Leaves room for one extra 4096-byte block beyond the half that still holds data.
  EXPECT_LE(*measured, kLength / 2 + 4096);
}

}  // namespace
}  // namespace vellumo::common
