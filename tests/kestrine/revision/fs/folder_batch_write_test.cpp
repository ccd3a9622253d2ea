/*
 * Checks write_files_in_folder_blocking, which takes a root, the names of the folders leading down
 * from it and a batch of files, and answers one outcome per file in the order given. Each test
 * lays out a small tree in a temporary folder, runs batches and compares the outcomes with what is
 * then on disk. Step failures and the power loss come from io::faults, whose state outlives a
 * single call, so a test arms it just before the batch and resets it before reading files back.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/fs/folder_batch_write.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// root is built from temp, so temp has to be declared first; root lies one level down so that a
// test can place files beside the tree. TearDown resets the faults even when a failed ASSERT
// leaves a test early, so an armed fault does not reach the next test.
struct FolderBatchWriteTest : ::testing::Test {
  TempFolder temp;
  stdfs::path root = temp.path() / "tree";
  void SetUp() override { stdfs::create_directories(root); }
  void TearDown() override { io::faults::reset(); }

  FolderFileWrite file(const stdfs::path& folder, const std::string& name, const std::string& content,
                       bool executable = false) {
    FolderFileWrite w;
    w.target = folder / name;
    w.temporary = folder / (name + std::string(storage::TEMPORARY_FILE_SUFFIX));
    // The bytes are taken with copy_of because content is often a temporary made from a literal,
    // gone before the batch runs.
    w.data = io::SharedBytes::copy_of(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    w.executable = executable;
    return w;
  }

  // Looks through all of temp, not just root, so a temporary left beside the tree is found as
  // well.
  void expect_no_temporary() {
    for (const auto& entry : stdfs::recursive_directory_iterator(temp.path())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(storage::TEMPORARY_FILE_SUFFIX)) << entry.path();
    }
  }
};

// A failed step of one file leaves that file's old content whole and no
// temporary; the files before and after it are written; the metadata handed
// back is what the folder shows.
TEST_F(FolderBatchWriteTest, AFailedStepKeepsThatFileAndWritesTheOthers) {
  struct Case {
    const char* name;
    io::faults::FileStep step;
    bool flush;
    FolderWriteStep expected;
  };
  const Case cases[] = {
      {"write", io::faults::FileStep::Write, false, FolderWriteStep::Write},
      {"rename", io::faults::FileStep::Rename, false, FolderWriteStep::Rename},
      {"sync", io::faults::FileStep::Sync, true, FolderWriteStep::Sync},
  };
  const stdfs::path folder = root / "a" / "b";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, so f1 and f3 of the case before cannot satisfy the
    // checks.
    stdfs::remove_all(root / "a");
    stdfs::create_directories(folder);
    write_bytes(folder / "f2", "old two");
    const std::vector<FolderFileWrite> files = {file(folder, "f1", "new one"), file(folder, "f2", "new two"),
                                                file(folder, "f3", "new three", true)};
    // The count is per step and the files are expected to pass it in order: the first write,
    // rename or sync belongs to f1, the second to f2, and f3 has yet to come.
    io::faults::fail_nth(c.step, 2);
    const std::vector<std::string> folders = {"a", "b"};
    auto outcomes = write_files_in_folder_blocking(root, folders, files, c.flush);
    io::faults::reset();
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_TRUE(outcomes[0]) << static_cast<int>(outcomes[0].error().step);
    ASSERT_FALSE(outcomes[1]);
    EXPECT_EQ(outcomes[1].error().step, c.expected);
    ASSERT_TRUE(outcomes[2]);
    EXPECT_EQ(read_bytes(folder / "f1"), "new one");
    EXPECT_EQ(read_bytes(folder / "f2"), "old two");
    EXPECT_EQ(read_bytes(folder / "f3"), "new three");
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "f3").c_str(), &st), 0);
    // "new three" is 9 bytes long. Index and time are compared with an lstat made after the batch,
    // so metadata of anything but the file now at the target would show.
    EXPECT_EQ(outcomes[2]->size, 9u);
    EXPECT_EQ(outcomes[2]->file_index, io::file_info_from_stat(st, true).file_index);
    EXPECT_EQ(outcomes[2]->last_write_time, io::file_info_from_stat(st, true).last_write_time);
    EXPECT_TRUE(outcomes[2]->executable);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    expect_no_temporary();
  }
}

// Missing folders are made; a link among the folders fails every file of the
// batch and nothing is written where it points; a link or a stale temporary
// at a file's own names is replaced, never written through.
TEST_F(FolderBatchWriteTest, FoldersAreWalkedWithoutFollowingALink) {
  const stdfs::path outside = temp.path() / "outside";
  stdfs::create_directories(outside);
  write_bytes(outside / "kept", "outside");
  stdfs::create_directory_symlink(outside, root / "linked");
  stdfs::create_symlink(outside / "kept", root / "at-link");
  stdfs::create_symlink(outside / "kept", root / ("stale" + std::string(storage::TEMPORARY_FILE_SUFFIX)));

  const std::vector<std::string> through_link = {"linked"};
  // One name exists behind the link and one does not, so both overwriting and creating through it
  // would be noticed.
  const std::vector<FolderFileWrite> refused = {file(root / "linked", "kept", "x"), file(root / "linked", "y", "y")};
  auto walked = write_files_in_folder_blocking(root, through_link, refused, false);
  ASSERT_EQ(walked.size(), 2u);
  for (const auto& outcome : walked) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().step, FolderWriteStep::Walk);
    EXPECT_EQ(outcome.error().error.raw_os_error(), ELOOP);
  }
  EXPECT_EQ(read_bytes(outside / "kept"), "outside");
  EXPECT_FALSE(stdfs::exists(outside / "y"));

  const std::vector<std::string> missing = {"new", "deep"};
  const std::vector<FolderFileWrite> made = {file(root / "new" / "deep", "n", "made")};
  auto created = write_files_in_folder_blocking(root, missing, made, true);
  ASSERT_TRUE(created.front());
  EXPECT_EQ(read_bytes(root / "new" / "deep" / "n"), "made");

  const std::vector<FolderFileWrite> over_links = {file(root, "at-link", "replaced"), file(root, "stale", "fresh")};
  // With no folder names, the files lie directly in root.
  auto replaced = write_files_in_folder_blocking(root, {}, over_links, false);
  ASSERT_TRUE(replaced[0]);
  EXPECT_FALSE(stdfs::is_symlink(root / "at-link"));
  EXPECT_EQ(read_bytes(root / "at-link"), "replaced");
  // A link at the temporary name is neither followed nor removed: that write is refused, naming it.
  const stdfs::path in_the_way = root / ("stale" + std::string(storage::TEMPORARY_FILE_SUFFIX));
  ASSERT_FALSE(replaced[1]);
  EXPECT_EQ(replaced[1].error().step, FolderWriteStep::Open);
  EXPECT_EQ(replaced[1].error().error.kind(), io::IoErrorKind::AlreadyExists);
  EXPECT_NE(replaced[1].error().error.to_string().find(in_the_way.filename().string()), std::string::npos);
  EXPECT_TRUE(stdfs::is_symlink(in_the_way));
  // symlink_status does not follow links, so even a dangling link at the target would count as
  // existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "stale")));
  EXPECT_EQ(read_bytes(outside / "kept"), "outside");
  // The batch left this link alone, so the test removes it; its name ends in the temporary suffix
  // and would fail the next check.
  stdfs::remove(in_the_way);
  expect_no_temporary();
}

// Flushed files survive a power loss with their new content; unflushed ones
// may be lost, and then their old content is what the folder shows.
TEST_F(FolderBatchWriteTest, OnlyFlushedFilesSurviveAPowerLoss) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "not flushed");
    stdfs::remove_all(root / "d");
    stdfs::create_directories(root / "d");
    write_bytes(root / "d" / "old", "old content");
    // Tracking starts after the old content is written, so that content is the state the loss
    // falls back to.
    io::faults::track_unsynced();
    const std::vector<std::string> folders = {"d"};
    const std::vector<FolderFileWrite> files = {file(root / "d", "old", "new content"),
                                                file(root / "d", "fresh", "fresh content")};
    auto outcomes = write_files_in_folder_blocking(root, folders, files, flush);
    ASSERT_TRUE(outcomes[0] && outcomes[1]);
    io::faults::drop_unsynced();
    io::faults::reset();
    if (flush) {
      EXPECT_EQ(read_bytes(root / "d" / "old"), "new content");
      EXPECT_EQ(read_bytes(root / "d" / "fresh"), "fresh content");
    } else {
      // The replacement is undone as a whole: "old" has its earlier content again, and "fresh",
      // which had none, is gone.
      EXPECT_EQ(read_bytes(root / "d" / "old"), "old content");
      EXPECT_FALSE(stdfs::exists(root / "d" / "fresh"));
    }
  }
}

}  // namespace
}  // namespace kestrine::revision::fs
