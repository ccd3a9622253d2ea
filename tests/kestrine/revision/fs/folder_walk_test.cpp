/*
 * Checks walk_to_file, which looks up a path below a root and may read a small file on the way,
 * and compare_small_file, which compares a file with a stored hash and size. A FolderWalk keeps
 * folders from one walk to the next, so tests pass the same object repeatedly to see them reused,
 * and a new one to start from nothing. Answers are held against a second route: the provider that
 * goes through the calls seam for walks, and storage::compare_file_with_stored for comparisons.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrine/revision/fs/folder_walk.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

std::string text_of(const io::SharedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What a walk answered, in a form two walks can be compared by.
std::string summary(const FsResult<WalkedFile>& walked) {
  // A refused path is an error of the result itself. A look-up that failed is a value without
  // info, and only then is failure read. For a regular file the size is included, so "small
  // content" gives "file:13".
  if (!walked) return walked.error().holds<error_set::InvalidPath>() ? "invalid-path" : "error";
  if (!walked->info) return "failure:" + std::to_string(static_cast<int>(walked->failure->kind()));
  const io::FileInfo& info = *walked->info;
  if (info.is_dir()) return "folder";
  if (info.is_special()) return "special";
  if (info.is_link()) return "link";
  return "file:" + std::to_string(info.size);
}

struct FolderWalkTest : ::testing::Test {
  TempFolder temp;
  stdfs::path root = temp.path() / "work";
  stdfs::path outside = temp.path() / "outside";
  FolderWalkTest() {
    stdfs::create_directories(root / "a" / "b");
    stdfs::create_directories(root / "a" / "sub");
    // The outside folder repeats the path b/small.bin, so a walk that wrongly followed a link
    // would find a file reading "OUTSIDE" instead of failing as if nothing were there.
    stdfs::create_directories(outside / "b");
    write_bytes(root / "a" / "b" / "small.bin", "small content");
    // One byte above the limit, the smallest size that must come without content.
    write_bytes(root / "a" / "big.bin", std::string(WALKED_READ_LIMIT + 1, 'x'));
    write_bytes(root / "plain", "a file where a folder is looked for");
    write_bytes(outside / "b" / "small.bin", "OUTSIDE");
    write_bytes(outside / "x", "OUTSIDE");
    stdfs::create_directory_symlink(outside, root / "a" / "dirlink");
    stdfs::create_symlink(outside / "x", root / "a" / "filelink");
    EXPECT_EQ(::mkfifo((root / "a" / "fifo").c_str(), 0600), 0);
  }
};

// The one-job walk answers what the walk through the seam (a checked join,
// then a metadata look-up) answers, for every kind of entry and refusal; only
// a small regular file also comes with its content.
TEST_F(FolderWalkTest, AnswersAsTheSeamWalkDoesAndReadsOnlySmallFiles) {
  const struct {
    const char* path;
    const char* expected;
    bool content;
  } cases[] = {
      {"a/b/small.bin", "file:13", true},
      {"a/big.bin", "file:65537", false},
      {"a/sub", "folder", false},
      {"a/fifo", "special", false},
      {"a/filelink", "invalid-path", false},
      {"a/dirlink/x", "invalid-path", false},
      {"a/dirlink/b/small.bin", "invalid-path", false},
      {"a/missing", "failure:", false},
      {"missing/x", "failure:", false},
      {"plain/x", "failure:", false},
      {"a/../plain", "invalid-path", false},
  };
  auto folding = FilesystemProvider::make_os(root);
  auto seam = FilesystemProvider::make_os(root, std::make_shared<WorkingFileCalls>());
  ASSERT_TRUE(folding->folds_file_steps());
  ASSERT_FALSE(seam->folds_file_steps());
  FolderWalk walk(root);
  // Twice: the second round starts from the folders the first kept.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " round " + std::to_string(round));
      auto folded = run_coro(walk_to_file(*folding, walk, P(c.path), WALKED_READ_LIMIT));
      // The stepped walk gets its own object, so it neither starts from the folders kept in walk
      // nor adds to them.
      FolderWalk unused(root);
      auto stepped = run_coro(walk_to_file(*seam, unused, P(c.path), WALKED_READ_LIMIT));
      EXPECT_EQ(summary(folded), summary(stepped));
      const std::string expected = c.expected;
      // The table leaves the error kind open. The kind is still checked, as the summaries of both
      // walks contain its number and were compared above.
      if (expected.starts_with("failure:")) {
        EXPECT_TRUE(summary(folded).starts_with("failure:")) << summary(folded);
      } else {
        EXPECT_EQ(summary(folded), expected);
      }
      EXPECT_EQ(folded && folded->content.has_value(), c.content);
      EXPECT_FALSE(stepped && stepped->content.has_value());
      if (folded) { EXPECT_EQ(folded->path, root / c.path); }
    }
  }
  auto small = run_coro(walk_to_file(*folding, walk, P("a/b/small.bin"), WALKED_READ_LIMIT));
  ASSERT_TRUE(small && small->content);
  EXPECT_EQ(text_of(*small->content), "small content");
  // Without a limit nothing is read.
  auto unread = run_coro(walk_to_file(*folding, walk, P("a/b/small.bin"), 0));
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->content);
  EXPECT_GE(walk.kept(), 2u);  // "a/b" and "a"
}

// A kept folder is the folder that was walked: putting a link in its place
// afterwards never leads a read outside the tree, and a fresh walk refuses
// the link.
TEST_F(FolderWalkTest, AKeptFolderNeverLeadsThroughALinkPutInItsPlace) {
  auto folding = FilesystemProvider::make_os(root);
  FolderWalk walk(root);
  auto first = run_coro(walk_to_file(*folding, walk, P("a/b/small.bin"), WALKED_READ_LIMIT));
  ASSERT_TRUE(first && first->content);
  // Renaming moves the folder without replacing it, so the kept folder is now the one at a.old.
  // The next walk reads "small content" there, although a/b/small.bin now names the file reading
  // "OUTSIDE".
  stdfs::rename(root / "a", root / "a.old");
  stdfs::create_directory_symlink(outside, root / "a");
  auto again = run_coro(walk_to_file(*folding, walk, P("a/b/small.bin"), WALKED_READ_LIMIT));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->content);
  EXPECT_EQ(text_of(*again->content), "small content");
  // With nothing kept, this walk has to look up "a" by name and meets the link.
  FolderWalk fresh(root);
  auto refused = run_coro(walk_to_file(*folding, fresh, P("a/b/small.bin"), WALKED_READ_LIMIT));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::InvalidPath>());
}

// The kept folders stay bounded however many folders are walked, and every
// walk still answers.
TEST_F(FolderWalkTest, KeptFoldersStayBounded) {
  auto folding = FilesystemProvider::make_os(root);
  FolderWalk walk(root);
  // Three times the bound forces kept folders to be dropped again and again. Each file holds its
  // own number, so a read from the wrong folder would show, and the bound is checked after every
  // walk.
  for (int i = 0; i < 3 * static_cast<int>(MAX_WALKED_FOLDERS); ++i) {
    const std::string folder = "many/f" + std::to_string(i);
    stdfs::create_directories(root / folder);
    write_bytes(root / folder / "x", std::to_string(i));
    auto walked = run_coro(walk_to_file(*folding, walk, P(folder + "/x"), WALKED_READ_LIMIT));
    ASSERT_TRUE(walked && walked->content) << folder;
    EXPECT_EQ(text_of(*walked->content), std::to_string(i));
    EXPECT_LE(walk.kept(), MAX_WALKED_FOLDERS);
  }
}

// The one-job comparison of a small file answers what the storage's own
// comparison answers, row by row; it leaves to it what it cannot decide.
TEST_F(FolderWalkTest, SmallFileComparisonAnswersAsTheStoresComparisonDoes) {
  using Comparison = storage::StoredContentComparison;
  const auto hash_of = [](const std::string& bytes) {
    return storage::payload_hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  write_bytes(root / "empty", "");
  write_bytes(root / "same", "stored bytes");
  write_bytes(root / "other", "other bytes!");
  write_bytes(root / "longer", "stored bytes and more");
  const std::string limit_bytes(storage::COMPARE_WHOLE_HASH_LIMIT, 'q');
  write_bytes(root / "at-limit", limit_bytes);
  const base::Hash stored = hash_of("stored bytes");
  // "stored bytes" and "other bytes!" are both 12 bytes long, so only their content tells them
  // apart, while "longer" begins with the stored bytes and differs in size. At size 0 the empty
  // file equals the default hash and no longer matches once another is given. The link is asked
  // for with 7, the length of "OUTSIDE", so following it would pass a size check and answer
  // Different, not Unreadable. The last row is too large for the quick comparison, which answers
  // nothing.
  const struct {
    const char* name;
    base::Hash hash;
    std::uint64_t size;
    std::optional<Comparison> expected;
  } cases[] = {
      {"same", stored, 12, Comparison::Equal},
      {"other", stored, 12, Comparison::Different},
      {"longer", stored, 12, Comparison::Different},
      {"empty", base::Hash{}, 0, Comparison::Equal},
      {"empty", stored, 0, Comparison::Different},
      {"same", base::Hash{}, 12, Comparison::Different},
      {"at-limit", hash_of(limit_bytes), limit_bytes.size(), Comparison::Equal},
      {"a/filelink", stored, 7, Comparison::Unreadable},
      {"a/sub", stored, 12, Comparison::Unreadable},
      {"a/fifo", stored, 12, Comparison::Unreadable},
      {"missing", stored, 12, Comparison::Unreadable},
      {"a/big.bin", stored, WALKED_READ_LIMIT + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Address address{c.hash, base::AddressContext{}};
    storage::FileHashes quick_hashes;
    auto quick = run_coro(compare_small_file(root / c.name, quick_hashes, address, c.size));
    EXPECT_EQ(quick, c.expected);
    // Without a quick answer there is nothing to hold against the store's.
    if (!c.expected) continue;
    // Separate hashes, because a content hash kept by the first comparison would decide the second
    // one.
    storage::FileHashes store_hashes;
    auto by_store = run_coro(
        storage::compare_file_with_stored(true, c.size, nullptr, root / c.name, store_hashes, {}, address, nullptr));
    ASSERT_TRUE(by_store);
    EXPECT_EQ(*quick, *by_store);
    // Both routes must also leave the same content hash behind, or both none, since later
    // comparisons of the file rely on it.
    EXPECT_EQ(quick_hashes.content_hash.get(), store_hashes.content_hash.get());
  }
  // A kept content hash decides without reading the file.
  storage::FileHashes kept;
  kept.content_hash.set(stored);
  // The same file, hash and size gave Different in the table above; Equal here can only come from
  // the hash set beforehand.
  auto decided = run_coro(compare_small_file(root / "other", kept, base::Address{stored, {}}, 12));
  EXPECT_EQ(decided, Comparison::Equal);
}

}  // namespace
}  // namespace kestrine::revision::fs
