// File information of a virtual file system mount, answered from the
// mounted revision state with real local stores.
#include "kestrine/revision/fs/swfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/file_times/file_times.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

template <class T>
T ok(std::expected<T, LibraryErrorKind> value) {
  if (!value) throw std::runtime_error(value.error().debug());
  return std::move(*value);
}

// Builds a small state tree, a folder "docs" holding two files, but leaves it unmounted: a test
// that needs it calls mount() first. Mode and size differ between the two files, so an answer
// taken from the wrong node shows.
struct Mount : ::testing::Test {
  storage::testing::TempFolder temp;
  std::shared_ptr<testing::FolderRepository> repo;
  std::shared_ptr<repository::RepositoryContext> context;
  MountResources resources;
  state::RevisionStateHandle tree;

  Mount() {
    std::filesystem::create_directories(temp.path() / "work" / ".kestrine");
    repo = testing::FolderRepository::open(temp.path());
    base::AddressContext id;
    id.bytes[0] = 7;
    context = repo->root_context(id);
    resources.repository = context;
    tree = run_coro(state::read_state_data(*context, base::Hash{})).value();
    node::Node folder;
    folder.name_hash = fsutil::folded_name_hash("docs");
    // Parent 0 is the root. The index returned for "docs" is the parent of both files, so the
    // folder has to be added before them.
    const std::uint32_t docs = run_coro(state::add_child_node(*tree, 0, "docs", folder)).value();
    add_file(docs, "run.sh", 1, 12);
    add_file(docs, "notes.txt", 0, 34);
  }
  // No content is stored and no address set: the size is only what the node claims, which is
  // enough because file information is answered without reading content.
  void add_file(std::uint32_t parent, const char* name, std::uint16_t mode, std::uint64_t size) {
    node::Node file;
    file.flags = node::flags::File;
    file.mode = mode;
    file.size = size;
    file.name_hash = fsutil::folded_name_hash(name);
    (void)run_coro(state::add_child_node(*tree, parent, name, file)).value();
  }
  // Sets the mounted state under its lock, which is released on return, before the test asks for
  // anything.
  void mount() {
    std::unique_lock hold(resources.lock);
    resources.mounted = tree;
  }
};

// "nowhere" has no node in the tree either, yet it succeeds with None here; a path without a node
// becomes an error only once a state is mounted.
TEST_F(Mount, NothingMountedIsNoneForEveryPath) {
  for (const char* path : {"", "docs", "docs/run.sh", "nowhere"}) {
    auto info = run_coro(swfs_file_info(resources, P(path)));
    ASSERT_TRUE(info) << path;
    EXPECT_EQ(info->kind, FileKind::None) << path;
  }
}

TEST_F(Mount, NodesOfTheMountedState) {
  // A recorded time for one file only: the other reads 0, with no error.
  context->queue_file_mtime_record("docs/run.sh", 1234567);
  (void)run_coro(file_times::flush_file_times(*context, false));
  // Mounted after the queued time was flushed, so the record is in place before the first
  // question.
  mount();
  struct Case {
    const char* path;
    FileInfo expected;
  };
  // For run.sh the values after the kind are its mode 1, its size 12 and the recorded time
  // 1234567; notes.txt has mode 0, size 34 and no recorded time.
  const Case cases[] = {
      {"docs", FileInfo{FileKind::Directory, 2, 0, 0}},
      {"docs/run.sh", FileInfo{FileKind::File, 1, 12, 1234567}},
      {"docs/notes.txt", FileInfo{FileKind::File, 0, 34, 0}},
  };
  for (const Case& c : cases) {
    auto info = run_coro(swfs_file_info(resources, P(c.path)));
    ASSERT_TRUE(info) << c.path << ": " << info.error().debug();
    EXPECT_EQ(*info, c.expected) << c.path;
  }
}

// Unlike the operating-system back end, a path the mounted state does not
// hold is an error, not None.
TEST_F(Mount, PathWithoutANodeFails) {
  // The folder "docs" exists, so the lookup fails only at the last component.
  mount();
  auto info = run_coro(swfs_file_info(resources, P("docs/missing.txt")));
  ASSERT_FALSE(info);
  const std::string text = info.error().debug();
  // The error has to carry both the cause, the node not found, and the operation that was under
  // way.
  EXPECT_NE(text.find("Unable to find file node"), std::string::npos) << text;
  EXPECT_NE(text.find("Getting node's file info"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrine::revision::fs
