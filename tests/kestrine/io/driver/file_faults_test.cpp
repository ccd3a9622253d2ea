/*
 * Exercises the file fault hooks against real files in a fresh temporary directory. Each test arms
 * a fault or starts tracking, runs the driver's coroutines to completion through run_coro, then
 * checks both the returned result and what is left on disk. The armed state lives outside the
 * tests' own objects, so every test declares a Folder first and relies on its destructor to clear
 * that state.
 */
#include "kestrine/io/driver/file_faults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrine/io/driver/driver.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrine-faults-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, which is why the pattern is a mutable
    // string.
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    // Runs even when an ASSERT leaves the test early, so an armed fault cannot leak into the next
    // test.
    faults::reset();
    fs::remove_all(path);
  }
};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileFaults, TheNthStepFailsAndOnlyIt) {
  Folder dir;
  faults::fail_nth(faults::FileStep::Rename, 2);
  std::ofstream(dir.path / "a") << "a";
  EXPECT_TRUE(run_coro(io::rename(dir.path / "a", dir.path / "b")));
  auto second = run_coro(io::rename(dir.path / "b", dir.path / "c"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().raw_os_error(), 5);
  EXPECT_TRUE(fs::exists(dir.path / "b"));  // the failed step did not run
  EXPECT_TRUE(run_coro(io::rename(dir.path / "b", dir.path / "c")));
  // The failed attempt counts as well: success, failure, success makes 3.
  EXPECT_EQ(faults::steps_seen(faults::FileStep::Rename), 3u);
}

// A listing of names fails at its nth opening, bounded or not, and only there.
TEST(FileFaults, TheNthNameListingFailsAndOnlyIt) {
  Folder dir;
  std::ofstream(dir.path / "a") << "a";
  faults::fail_nth(faults::FileStep::NameList, 2);
  auto first = run_coro(io::read_dir_names(dir.path));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::string>{"a"});
  auto second = run_coro(io::read_dir_names_up_to(dir.path, 0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().raw_os_error(), 5);
  // A bound of 0 does not mean an empty answer here: the single name still comes back.
  auto third = run_coro(io::read_dir_names_up_to(dir.path, 0));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, std::vector<std::string>{"a"});
  EXPECT_EQ(faults::steps_seen(faults::FileStep::NameList), 3u);
}

TEST(FileFaults, APowerLossDropsWhatWasNeverFlushed) {
  Folder dir;
  // Written before tracking starts, so "old" is the content the power loss must bring back.
  EXPECT_TRUE(run_coro(write_file(dir.path / "kept", SharedBytes::copy_of("old"), true)));
  faults::track_unsynced();
  EXPECT_TRUE(run_coro(write_file(dir.path / "flushed", SharedBytes::copy_of("durable"), true)));
  EXPECT_TRUE(run_coro(write_file(dir.path / "unflushed", SharedBytes::copy_of("lost"), false)));
  // Unflushed data renamed over a flushed file: the rename is lost with it.
  EXPECT_TRUE(run_coro(write_file(dir.path / "kept.tmp", SharedBytes::copy_of("new"), false)));
  EXPECT_TRUE(run_coro(io::rename(dir.path / "kept.tmp", dir.path / "kept")));
  EXPECT_EQ(contents(dir.path / "kept"), "new");
  faults::drop_unsynced();
  EXPECT_EQ(contents(dir.path / "flushed"), "durable");
  EXPECT_FALSE(fs::exists(dir.path / "unflushed"));
  EXPECT_EQ(contents(dir.path / "kept"), "old");
}

}  // namespace
}  // namespace kestrine::io
