/*
 * Compares the answers of file_holds_exactly with known ones on real files. The fixture gives each
 * test a fresh directory, write() fills it, and the tests cover first pairs of contents, then
 * kinds of path.
 */
#include "common/same_content/same_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vellumo::common {
namespace {

namespace fs = std::filesystem;

class FileHoldsExactly : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("same-content-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is returned; binary mode keeps "\n" as one byte.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(FileHoldsExactly, TellsEqualBytesFromEveryDifference) {
  const std::string big(100'000, 'x');  // more than one read
  std::string big_last_differs = big;
  // Same length, and only byte 100,000 differs, so neither the size nor the first read can settle
  // this case.
  big_last_differs.back() = 'y';
  struct Case {
    std::string on_disk;
    std::string asked;
    bool holds;
  };
  const Case cases[] = {
      {"{\n  \"version\": \"2.1\"\n}", "{\n  \"version\": \"2.1\"\n}", true},
      {"", "", true},
      {big, big, true},
      {"{\"a\":1}", "{\"a\":2}", false},
      {"{\"a\":1}", "{\"a\":1}\n", false},
      {"{\"a\":1}\n", "{\"a\":1}", false},
      {"", "x", false},
      {big, big_last_differs, false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path path = write("case-" + std::to_string(index++), c.on_disk);
    EXPECT_EQ(file_holds_exactly(path, c.asked), c.holds) << "case " << index - 1;
  }
}

TEST_F(FileHoldsExactly, AnythingButARegularFileIsNotTheSame) {
  const fs::path target = write("target", "same");
  EXPECT_TRUE(file_holds_exactly(target, "same"));
  // A link is not followed: the writer replaces it.
  fs::create_symlink(target, dir_ / "link");
  EXPECT_FALSE(file_holds_exactly(dir_ / "link", "same"));
  // Asked with empty text on purpose: a failed open taken for empty content would answer true
  // here.
  EXPECT_FALSE(file_holds_exactly(dir_ / "absent", ""));
  EXPECT_FALSE(file_holds_exactly(dir_, ""));
  // A FIFO with no writer would block a plain open: it answers at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(file_holds_exactly(dir_ / "fifo", ""));
}

}  // namespace
}  // namespace vellumo::common
