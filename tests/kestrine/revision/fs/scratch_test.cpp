/*
 * Drives write_scratch_file against a real repository in a temporary folder, checking where it
 * refuses to write, which bytes and permission bits it leaves, and what its counters and errors
 * say. The fixture puts content into the repository's store and returns a node that points at it;
 * a second helper writes that node to a path and waits for the answer. Each test has its own
 * folder, counters and fault seam, so an expected count is the total of that test's writes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrine/revision/fs/scratch.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/faulty_calls.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// Reads the entry itself, never a link's target, and masks off the file type bits. If the entry is
// missing, the expectation fails and the zeroed struct makes the answer 0.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct ScratchTest : ::testing::Test {
  // Must stay the first member: the initializers below call temp.path(), and members are built in
  // declaration order.
  TempFolder temp;
  std::shared_ptr<revision::testing::FolderRepository> repo =
      revision::testing::FolderRepository::open(temp.path() / "repo");
  std::shared_ptr<revision::testing::FolderContext> context = repo->root_context(base::AddressContext{});
  stdfs::path tree = temp.path() / "repo" / "work";
  // Not created by the fixture, so a first write to deep/empty below it has to make both folders
  // itself.
  stdfs::path scratch = temp.path() / "scratch";
  std::shared_ptr<testing::FaultyCalls> calls = std::make_shared<testing::FaultyCalls>();
  ScratchCounters counters;

  ScratchTest() { stdfs::create_directories(tree); }

  // The node's size and address have to describe the same content. If the store refuses the
  // content, the test is marked failed but goes on with a node that has no address set.
  node::Node stored(const std::string& content, std::uint16_t mode = 0) {
    node::Node node;
    node.flags = node::flags::File;
    node.mode = mode;
    node.size = content.size();
    auto address = run_coro(immutable::write_immutable_content(
        context->revision_store(), context->make_write_options(), io::SharedBytes::copy_of(std::string_view(content)),
        context->id()));
    EXPECT_TRUE(address);
    if (address) node.address = *address;
    return node;
  }
  FsResult<void> write(const stdfs::path& path, const node::Node& node) {
    return run_coro(write_scratch_file(*context, path, node, counters, calls));
  }
};

std::string message_of(const FsResult<void>& result) { return result ? std::string() : result.error().display(); }

// The working tree and everything below it are refused by whole components,
// links resolved; a folder whose name merely begins with the tree's is not.
TEST_F(ScratchTest, PathsInsideTheWorkingTreeAreRefused) {
  // The link stands outside the tree, so comparing the path as spelled would let it pass; only
  // resolving it shows that it leads inside.
  stdfs::create_symlink(tree, temp.path() / "into-tree");
  struct Row {
    stdfs::path path;
    bool refused;
  };
  const std::vector<Row> rows = {
      {tree / "x.txt", true},
      {tree / "a" / "b" / "c.txt", true},
      {tree, true},
      {temp.path() / "into-tree" / "x.txt", true},
      {stdfs::path(tree.string() + "-sibling") / "x.txt", false},
      {scratch / "x.txt", false},
  };
  const node::Node empty = [] {
    node::Node n;
    n.flags = node::flags::File;
    return n;
  }();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    auto result = write(row.path, empty);
    if (row.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(message_of(result),
                fmt::format("Refusing to write scratch file {} inside the repository root", row.path.string()));
    } else {
      EXPECT_TRUE(result) << message_of(result);
      EXPECT_TRUE(stdfs::is_regular_file(row.path));
    }
  }
  // The folder "a" is checked too: a refusal has to come before any parent folder is made.
  EXPECT_FALSE(stdfs::exists(tree / "x.txt"));
  EXPECT_FALSE(stdfs::exists(tree / "a"));
  // Two of the six rows are accepted; the four refused ones add nothing.
  EXPECT_EQ(counters.files_written.load(), 2u);
}

TEST_F(ScratchTest, ContentSizeAndExecuteBit) {
  node::Node empty;
  empty.flags = node::flags::File;
  empty.mode = 1;
  ASSERT_TRUE(write(scratch / "deep" / "empty", empty));
  EXPECT_EQ(stdfs::file_size(scratch / "deep" / "empty"), 0u);
  EXPECT_EQ(counters.files_written.load(), 1u);
  EXPECT_EQ(counters.bytes_written.load(), 0u);

  const std::string content(70000, 'm');
  ASSERT_TRUE(write(scratch / "tool.sh", stored(content, 1)));
  EXPECT_EQ(read_bytes(scratch / "tool.sh"), content);
  const mode_t tool = mode_of(scratch / "tool.sh");
  EXPECT_NE(tool & 0100, 0u) << std::oct << tool;
  // Shifting the read bits right by two lines them up with the execute bits, so the check holds
  // under different umasks: 0755 gives 0111 on both sides, 0750 gives 0110.
  EXPECT_EQ((tool & 0111), (tool & 0444) >> 2) << std::oct << tool << ": execute wherever reading is allowed";
  EXPECT_EQ(mode_of(scratch / "deep" / "empty") & 0111, (mode_of(scratch / "deep" / "empty") & 0444) >> 2);

  ASSERT_TRUE(write(scratch / "plain.txt", stored("plain")));
  EXPECT_EQ(read_bytes(scratch / "plain.txt"), "plain");
  EXPECT_EQ(mode_of(scratch / "plain.txt") & 0111, 0u);
  EXPECT_EQ(counters.files_written.load(), 3u);
  // 70000 bytes from tool.sh, 5 from plain.txt and none from the empty file, which still counts as
  // one of the three files.
  EXPECT_EQ(counters.bytes_written.load(), content.size() + 5);
}

// An empty scratch file replaces a link at its path instead of writing through it.
TEST_F(ScratchTest, AnEmptyFileNeverWritesThroughALink) {
  const stdfs::path target = temp.path() / "target.txt";
  write_bytes(target, "keep");
  stdfs::create_directories(scratch);
  stdfs::create_symlink(target, scratch / "link");
  node::Node empty;
  empty.flags = node::flags::File;
  ASSERT_TRUE(write(scratch / "link", empty));
  EXPECT_FALSE(stdfs::is_symlink(scratch / "link"));
  EXPECT_EQ(read_bytes(target), "keep");
}

TEST_F(ScratchTest, FailuresNameTheirStepAndCountNothing) {
  // A regular file stands where the parent folder is needed, so the write fails before it reaches
  // the content.
  write_bytes(scratch / "occupied", "a file where a folder should be");
  auto no_folder = write(scratch / "occupied" / "x.txt", stored("x"));
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(message_of(no_folder).starts_with("Failed to create scratch directory: ")) << message_of(no_folder);

  // The seam matches on the full destination path, so this entry leaves other writes alone.
  calls->failing_writes.insert(scratch / "refused.txt");
  auto refused = write(scratch / "refused.txt", stored("refused"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(message_of(refused).starts_with("Failed to sync file " + (scratch / "refused.txt").string() + ": "))
      << message_of(refused);
  EXPECT_NE(message_of(refused).find("write refused by the test"), std::string::npos) << message_of(refused);
  // Checked after both failures, one before the file could be opened and one during its write, so
  // neither path may count early.
  EXPECT_EQ(counters.files_written.load(), 0u);
  EXPECT_EQ(counters.bytes_written.load(), 0u);
}

}  // namespace
}  // namespace kestrine::revision::fs
