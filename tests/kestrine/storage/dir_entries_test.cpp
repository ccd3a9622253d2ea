/*
 * Runs the directory scan over real temporary folders and checks which entries it returns, how it
 * classifies them and which it reports as errors. The coroutines under test are driven to
 * completion by a blocking helper, and one listing helper gathers a folder's entries and errors
 * for comparison. Classification from raw attributes and the look-up by exact letter case are
 * checked separately.
 */
#include "kestrine/storage/dir_entries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/paths/repo_path.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Waits for the coroutine's result, so a plain test body can use it; the task is moved because an
// awaitable cannot be copied.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

struct Listed {
  // Ordered by name, so the order in which the system lists a folder does not affect comparisons.
  std::set<std::pair<std::string, int>> entries;
  std::vector<std::string> errors;
};

boost::asio::awaitable<Listed> list_folder(fs::path folder) {
  Listed out;
  auto read_dir_awaitable = io::read_dir(folder);
  auto listing = co_await std::move(read_dir_awaitable);
  // A folder that cannot be opened gives an empty result with no error text.
  if (!listing) co_return out;
  // An error on one entry does not end the listing, so the bound keeps a scan that fails on every
  // call from looping forever. Test folders must stay well below 100 entries.
  for (int i = 0; i < 100; ++i) {
    auto next = co_await next_dir_entry(*listing);
    if (!next) {
      out.errors.push_back(next.error().debug());
      continue;
    }
    if (!next->has_value()) break;
    EXPECT_EQ((*next)->entry.name_hash, fsutil::folded_name_hash((*next)->entry.name));
    out.entries.emplace((*next)->entry.name, static_cast<int>((*next)->kind));
  }
  co_return out;
}

TEST(NextDirEntry, NamesAndClassifiesWhatTheScanKeeps) {
  TempFolder folder;
  EXPECT_TRUE(run(list_folder(folder.path())).entries.empty());

  fs::create_directory(folder.path() / "links");
  fs::create_symlink("nowhere", folder.path() / "links" / "dangling");
  fs::create_symlink(folder.path(), folder.path() / "links" / "to-folder");
  // Links are left out silently, whether they dangle or lead to a folder: neither an entry nor an
  // error.
  auto only_links = run(list_folder(folder.path() / "links"));
  EXPECT_TRUE(only_links.entries.empty());
  EXPECT_TRUE(only_links.errors.empty());

  testing::write_bytes(folder.path() / "mixed" / "Readme.txt", "text");
  fs::create_directory(folder.path() / "mixed" / "sub");
  // The byte 0xff never occurs in UTF-8, so this name gives the one expected error while its three
  // neighbours are still listed.
  testing::write_bytes(folder.path() / "mixed" / std::string("bad\xff-name"), "x");
  testing::write_bytes(folder.path() / "mixed" / "zeta", "z");
  auto mixed = run(list_folder(folder.path() / "mixed"));
  const std::set<std::pair<std::string, int>> expected = {
      {"Readme.txt", static_cast<int>(DirEntryKind::File)},
      {"sub", static_cast<int>(DirEntryKind::Directory)},
      {"zeta", static_cast<int>(DirEntryKind::File)},
  };
  EXPECT_EQ(mixed.entries, expected);
  ASSERT_EQ(mixed.errors.size(), 1u);
  EXPECT_NE(mixed.errors[0].find(NAME_NOT_TEXT_CONTEXT), std::string::npos) << mixed.errors[0];
}

TEST(ClassifyDirEntry, ReadsTheRawAttributes) {
  io::FileInfo info;
  EXPECT_EQ(classify_dir_entry(info), DirEntryKind::File);
  info.attributes = io::kAttributeDirectory;
  EXPECT_EQ(classify_dir_entry(info), DirEntryKind::Directory);
  // The directory bit stays set, so the link tag has to win over it; with another tag the same
  // bits mean a directory again.
  info.attributes |= io::kAttributeReparsePoint;
  info.reparse_tag = io::kReparseTagSymlink;
  EXPECT_EQ(classify_dir_entry(info), DirEntryKind::SymbolicLink);
  info.reparse_tag = 0x1;  // not a name surrogate
  EXPECT_EQ(classify_dir_entry(info), DirEntryKind::Directory);
  info = io::FileInfo{};
  info.attributes = io::kAttributeDevice;  // a FIFO, socket or device
  EXPECT_EQ(classify_dir_entry(info), DirEntryKind::Special);
}

TEST(ExistsExactCase, AnswersByTheStoredLetterCase) {
  TempFolder folder;
  testing::write_bytes(folder.path() / "docs" / "Readme.txt", "text");
  struct Case {
    const char* path;
    io::NameMatch expected;
  };
  const Case cases[] = {
      {"docs/Readme.txt", io::NameMatch::Exact},
      {"docs/README.txt", io::NameMatch::Absent},
      {"docs/missing.txt", io::NameMatch::Absent},
      {"docs/what?.txt", io::NameMatch::Absent},
      {"docs", io::NameMatch::Exact},
  };
  for (const auto& c : cases) {
    // Even the name with '?' must be accepted as a repository path, so its Absent comes from the
    // look-up.
    auto path = paths::repo_path_from_relative(c.path);
    ASSERT_TRUE(path.has_value()) << c.path;
    EXPECT_EQ(run(fsutil::exists_exact_case(folder.path(), *path)), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace kestrine::storage
