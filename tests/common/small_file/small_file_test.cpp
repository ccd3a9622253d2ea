/*
 * Pins down read_small_file on real files: which sizes pass a given bound, and which error kind
 * and errno come back otherwise. Each test works in the fixture's own directory, emptied before
 * and removed after it.
 */
#include "common/small_file/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace vellumo::common {
namespace {

namespace fs = std::filesystem;
using Kind = SmallFileError::Kind;

class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("small-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(SmallFile, ReadsUpToTheBoundAndRefusesOneByteMore) {
  struct Case {
    std::size_t size;
    std::size_t bound;
    bool read;
  };
  // Sizes around the bound and around the reader's 16 KiB steps.
  for (const Case c : {Case{0, 0, true}, Case{1, 0, false}, Case{10, 10, true}, Case{11, 10, false},
                       Case{16384, 16384, true}, Case{16385, 16384, false}, Case{16385, 16385, true},
                       Case{100'000, 1'000'000, true}, Case{100'000, 99'999, false}}) {
    std::string bytes(c.size, '\0');
    // The bytes wrap modulo 256, so larger files hold awkward values too: index 1 gives 10, a
    // newline, and index 219 gives 1536, which wraps to 0.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const auto path = write("f", bytes);
    const auto got = read_small_file(path, c.bound);
    // Must be an ASSERT: the branches below dereference the value or take the error, and each is
    // valid only in its own state.
    ASSERT_EQ(got.has_value(), c.read) << c.size << " bytes, bound " << c.bound;
    if (c.read) {
      EXPECT_EQ(*got, bytes);
    } else {
      EXPECT_EQ(got.error().kind, Kind::too_large);
    }
  }
}

TEST_F(SmallFile, SaysWhyWhatIsNotARegularFileIsNotRead) {
  const auto absent = read_small_file(dir_ / "absent", 100);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, Kind::cannot_open);
  EXPECT_EQ(absent.error().os_error, ENOENT);

  const auto folder = read_small_file(dir_, 100);
  ASSERT_FALSE(folder);
  // On Linux a directory can be opened for reading and it is read() that fails with EISDIR, hence
  // cannot_read here and not cannot_open.
  EXPECT_EQ(folder.error().kind, Kind::cannot_read);
  EXPECT_EQ(folder.error().os_error, EISDIR);

  // A FIFO with no writer is refused at once instead of waiting for one.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = read_small_file(fifo, 100);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, Kind::cannot_open);
  // The kind is the same as for the absent path above, so only os_error tells the two apart:
  // EINVAL here, ENOENT there.
  EXPECT_EQ(pipe.error().os_error, EINVAL);

  // A link to a file is read as the file.
  const auto target = write("target", "linked");
  // Unlike file_holds_exactly, which answers false for a link even when its target matches.
  fs::create_symlink(target, dir_ / "link");
  const auto linked = read_small_file(dir_ / "link", 100);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, "linked");
}

}  // namespace
}  // namespace vellumo::common
