#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrine/revision/fs/small_file_look.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

base::Hash hash_of(const std::string& content) {
  return storage::payload_hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

// One look tells what the metadata read tells, and hashes only a small
// regular file: never a link's target, a FIFO (which would block the read)
// or a file over the limit.
TEST(SmallFileLook, HashesOnlyASmallRegularFileAndAnswersAsTheMetadataReadDoes) {
  TempFolder temp;
  const stdfs::path root = temp.path() / "tree";
  stdfs::create_directories(root / "d");
  write_bytes(root / "d" / "small", "small content");
  write_bytes(root / "big", std::string(100, 'b'));
  write_bytes(root / "empty", "");
  write_bytes(temp.path() / "outside", "outside content");
  stdfs::create_symlink(temp.path() / "outside", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  write_bytes(root / "file", "x");
  struct Case {
    const char* path;
    FileKind kind;
    const char* hashed;  // the content whose hash comes back; null: none
  };
  const Case cases[] = {
      {"d/small", FileKind::File, "small content"},
      {"big", FileKind::File, nullptr},
      {"empty", FileKind::File, nullptr},
      {"link", FileKind::None, nullptr},  // a link is nothing to compare, its target never read
      {"fifo", FileKind::None, nullptr},
      {"missing", FileKind::None, nullptr},
      {"file/below", FileKind::None, nullptr},
  };
  auto provider = FilesystemProvider::make_os(root);
  ASSERT_TRUE(provider->folds_file_steps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const paths::RepoPath path = paths::path_from_str(c.path);
    auto looked = run_coro(look_at_small_file(*provider, path, 64));
    ASSERT_TRUE(looked) << looked.error().debug();
    auto info = run_coro(provider->node_file_info(path));
    ASSERT_TRUE(info);
    EXPECT_EQ(looked->info.kind, c.kind);
    EXPECT_EQ(looked->info, *info);
    ASSERT_EQ(looked->content_hash.has_value(), c.hashed != nullptr);
    if (c.hashed) { EXPECT_EQ(*looked->content_hash, hash_of(c.hashed)); }
  }
}

}  // namespace
}  // namespace kestrine::revision::fs
