/*
 * Checks folder listings in two ways: through providers, entry by entry, and by calling
 * list_working_folder_blocking directly. A provider made without a calls object folds its file
 * steps and one given a FaultyCalls does not, so listing the same folder through both compares the
 * two readers. The direct calls cover what the comparison does not: folders that cannot be opened,
 * the bound on entries and reads that fail midway.
 */
#include "kestrine/revision/fs/folder_listing.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/file_faults.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/faulty_calls.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

using Listed = std::tuple<std::string, std::uint64_t, FileKind, std::uint8_t, std::uint64_t, std::uint64_t>;

// Everything a listing hands out, sorted by name; the first failure fails the test.
std::vector<Listed> list_all(const ProviderHandle& provider, std::string_view folder) {
  // A function that returns a value cannot use ASSERT, so a failed open is recorded with EXPECT
  // and an empty list goes back to the caller.
  auto listing = run_coro(provider->open_dir_listing(paths::path_from_str(folder)));
  EXPECT_TRUE(listing) << (listing ? "" : listing.error().debug());
  std::vector<Listed> out;
  if (!listing) return out;
  while (true) {
    auto entry = run_coro(provider->next_dir_entry(*listing));
    EXPECT_TRUE(entry) << (entry ? "" : entry.error().debug());
    // An empty entry is the normal end. A failure stops the loop too, so what was read before it
    // is still returned.
    if (!entry || !*entry) break;
    const DirEntry& e = **entry;
    out.emplace_back(e.name, e.name_hash, e.info.kind, e.info.mode_flag, e.info.size, e.info.modified);
  }
  // The two readers may hand out entries in different orders. Names are unique within a folder, so
  // the name alone settles the order.
  std::sort(out.begin(), out.end());
  return out;
}

// The listing read whole on the calling thread against the listing through the
// calls seam (the driver's batched reader), on random folders holding files of
// all sizes and modes, folders, links of every kind, FIFOs, sockets and names a
// revision cannot keep.
TEST(FolderListing, ReadWholeListsAsTheSeamsReaderDoes) {
  // The fixed seed gives the same sequence of numbers on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(36);
  for (int round = 0; round < 12; ++round) {
    TempFolder temp;
    const stdfs::path root = temp.path() / "work";
    stdfs::create_directories(root / "f");
    const stdfs::path folder = root / "f";
    const int count = static_cast<int>(rng() % 700);  // past a few raw reads' worth at the top
    for (int i = 0; i < count; ++i) {
      // The index keeps names unique whatever is appended. The byte 0xFF added below never occurs
      // in valid UTF-8.
      std::string name = "n" + std::to_string(i);
      if (rng() % 9 == 0) name += "\xC3\xA4";
      if (rng() % 23 == 0) name += "\x01\xFF";
      const stdfs::path at = folder / name;
      switch (rng() % 8) {
        case 0:
          stdfs::create_directory(at);
          break;
        case 1:
          // The relative target is looked up inside the folder. It may be an entry of any kind,
          // the link itself when i is 0, or nothing when the first name got a suffix.
          stdfs::create_symlink("n0", at);
          break;
        case 2:
          stdfs::create_directory_symlink(folder, at);
          break;
        case 3:
          stdfs::create_symlink("gone", at);
          break;
        case 4:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
        default: {
          write_bytes(at, std::string(rng() % 5000, 'x'));
          if (rng() % 3 == 0) ::chmod(at.c_str(), 0755);
          break;
        }
      }
    }
    if (round == 0) {
      const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string socket_path = (folder / "sock").string();
      ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
      std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
      // bind creates the socket's entry in the folder, and it stays there after the descriptor is
      // closed.
      ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      ::close(socket_fd);
    }
    auto whole = FilesystemProvider::make_os(root);
    // Both flags are asserted because two providers taking the same way would agree without
    // proving anything.
    ASSERT_TRUE(whole->folds_file_steps());
    auto seam = FilesystemProvider::make_os(root, std::make_shared<testing::FaultyCalls>());
    ASSERT_FALSE(seam->folds_file_steps());
    const auto expected = list_all(seam, "f");
    EXPECT_EQ(list_all(whole, "f"), expected) << "round " << round;
    EXPECT_EQ(list_all(whole, ""), list_all(seam, ""));
  }
}

TEST(FolderListing, AFolderThatCannotBeOpenedFailsAndAnEmptyOneListsNothing) {
  TempFolder temp;
  write_bytes(temp.path() / "file", "x");
  stdfs::create_directory(temp.path() / "empty");
  for (const char* name : {"missing", "file"}) {
    auto listed = list_working_folder_blocking(temp.path() / name);
    EXPECT_FALSE(listed) << name;
  }
  auto empty = list_working_folder_blocking(temp.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The explicit length 3 keeps the NUL inside the path; a C string would end after "a" and name
  // another entry.
  auto nul = list_working_folder_blocking(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), io::IoErrorKind::InvalidInput);
}

// A folder held whole is bounded, and a listing that breaks off ends with the
// failure as its last item: the entries before it never stand for the folder.
TEST(FolderListing, AListingEndsWithItsFailureAboveTheBoundOrWhenAReadFails) {
  TempFolder temp;
  // The long names spread the listing over several raw reads, so failing the second one below
  // breaks it off partway.
  for (int i = 0; i < 1500; ++i) write_bytes(temp.path() / ("file-with-a-rather-long-name-" + std::to_string(i)), "x");
  auto ends_with = [](const std::vector<ListedItem>& items, io::IoErrorKind kind) {
    return !items.empty() && !items.back() && items.back().error().kind() == kind;
  };
  auto bounded = list_working_folder_blocking(temp.path(), 1000);
  ASSERT_TRUE(bounded);
  // 1000 entries and the failure after them. A bound of 1500, equal to the number of files, is not
  // exceeded.
  EXPECT_EQ(bounded->size(), 1001u);
  EXPECT_TRUE(ends_with(*bounded, io::IoErrorKind::InvalidData));
  auto whole = list_working_folder_blocking(temp.path(), 1500);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::count_if(whole->begin(), whole->end(), [](const ListedItem& item) { return item.has_value(); }), 1500);
  for (std::uint64_t failing_read : {1u, 2u}) {
    io::faults::fail_nth(io::faults::FileStep::ListRead, failing_read);
    auto broken = list_working_folder_blocking(temp.path());
    io::faults::reset();
    // A failed read does not fail the call, not even the first one: the folder was opened, so the
    // failure arrives as an item.
    ASSERT_TRUE(broken);
    EXPECT_TRUE(ends_with(*broken, io::IoErrorKind::Other)) << "read " << failing_read;
    EXPECT_LT(broken->size(), 1501u);
  }
}

}  // namespace
}  // namespace kestrine::revision::fs
