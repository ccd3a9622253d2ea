// The side files of a conflict as the working copy's records know them:
// what counts for one of the library's, and the refusal of a name that
// something other than a folder stands above.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/side_files.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

FileIdentity identity_at(const stdfs::path& file) {
  auto info = io::psync::symlink_metadata(file);
  EXPECT_TRUE(info);
  return info ? identity_of(*info) : FileIdentity{};
}

// A side file noted with the bytes it holds (its very identity, and its size
// and digest), then at its name: that very file, a new file with the same
// bytes, a copy of it that kept its time and bits (as cp -a makes), one that
// kept its time only, a new file of the same size with other bytes. The
// model: the very file is the noted one; a new one by its bytes where it has
// some, an empty one only as a copy that kept the noted time and bits (every
// side file is noted empty first: any empty file holds its bytes).
TEST(SideFiles, AFileIsANotedOneByItsIdentityOrItsNonEmptyBytes) {
  enum class Standing { VeryFile, SameBytes, KeptTimeAndBits, KeptTimeOnly, OtherBytes };
  const std::vector<std::pair<Standing, std::string>> standings = {
      {Standing::VeryFile, "the very file"},
      {Standing::SameBytes, "a new file, same bytes"},
      {Standing::KeptTimeAndBits, "a copy, time and bits kept"},
      {Standing::KeptTimeOnly, "a copy, time kept, other bits"},
      {Standing::OtherBytes, "a new file, other bytes"}};
  const auto model = [](Standing standing, bool empty) {
    switch (standing) {
      case Standing::VeryFile:
      case Standing::KeptTimeAndBits: return true;
      case Standing::SameBytes:
      case Standing::KeptTimeOnly: return !empty;
      case Standing::OtherBytes: return false;
    }
    return false;
  };
  std::string matrix;
  for (const std::string& noted : {std::string(), std::string("a"), std::string("1\n2\n3\nside\n")}) {
    for (const auto& [standing, name] : standings) {
      if (standing == Standing::OtherBytes && noted.empty()) continue;  // no other bytes of size 0
      TempFolder folder;
      const stdfs::path at = folder.path() / "x~theirs";
      write_bytes(at, noted);
      ::chmod(at.c_str(), 0640);
      // A noted time well before now: a new file never has it by chance.
      const auto noted_time = stdfs::last_write_time(at) - std::chrono::hours(30);
      stdfs::last_write_time(at, noted_time);
      auto digest = side_file_digest(at);
      ASSERT_TRUE(digest);
      const SideFileNote note{"x~theirs", identity_at(at), *digest};
      if (standing != Standing::VeryFile) {
        std::string bytes = noted;
        if (standing == Standing::OtherBytes) {
          for (char& c : bytes) c = c == 'z' ? 'y' : 'z';
        }
        const stdfs::path put = folder.path() / "put.new";
        write_bytes(put, bytes);
        ::chmod(put.c_str(), standing == Standing::KeptTimeOnly ? 0600 : 0640);
        if (standing == Standing::KeptTimeAndBits || standing == Standing::KeptTimeOnly) {
          stdfs::last_write_time(put, noted_time);
        }
        stdfs::rename(put, at);
      }
      auto info = io::psync::symlink_metadata(at);
      ASSERT_TRUE(info);
      const bool got = is_noted_side_file(at, *info, std::vector<SideFileNote>{note});
      const bool want = model(standing, noted.empty());
      EXPECT_EQ(got, want) << name << " over " << noted.size() << " noted bytes";
      char line[160];
      std::snprintf(line, sizeof line, "%2zu bytes noted, %-30s %-9s%s\n", noted.size(), name.c_str(),
                    got ? "noted" : "the user's", got == want ? "" : " (WRONG)");
      matrix += line;
    }
  }
  std::printf("what a side file's name holds, against its note\n%s", matrix.c_str());
}

// Something that is no folder (a file, a link to a file) where a folder
// above a side file's name would be, at each depth: the name is refused as a
// local modification naming what stands there (the topmost such), never as
// a failed look, and what stands there stays as it is.
TEST(SideFiles, ANameBelowSomethingThatIsNoFolderIsRefusedNamingIt) {
  std::string matrix;
  for (const std::string& obstacle : {std::string("d"), std::string("d/e")}) {
    for (const bool link : {false, true}) {
      for (std::string_view suffix : SIDE_FILE_SUFFIXES) {
        TempFolder folder;
        const stdfs::path root = folder.path() / "w";
        stdfs::create_directories(obstacle == "d" ? root : root / "d");
        write_bytes(folder.path() / "target", "outside\n");
        if (link) {
          stdfs::create_symlink(folder.path() / "target", root / obstacle);
        } else {
          write_bytes(root / obstacle, "the user's own d\n");
        }
        const ProviderHandle provider = FilesystemProvider::make_os(root);
        SideFileNames names;
        auto chosen = run_coro(names.choose(*provider, paths::path_from_str("d/e/x"), suffix));
        ASSERT_FALSE(chosen) << obstacle << suffix;
        const std::string told = chosen.error().debug();
        const std::string named = (link ? "A link or special file" : "A file") + std::string(" stands at ") + obstacle;
        EXPECT_TRUE(chosen.error().holds<error_set::LocalModifications>()) << told;
        EXPECT_NE(told.find(named), std::string::npos) << told;
        EXPECT_EQ(read_bytes(root / obstacle), link ? "outside\n" : "the user's own d\n");
        const bool right = chosen.error().holds<error_set::LocalModifications>() && told.find(named) != std::string::npos;
        matrix += (link ? "link at " : "file at ") + obstacle + ", d/e/x" + std::string(suffix) + ": " +
                  (right ? "refused naming " + obstacle : "WRONG: " + told) + "\n";
      }
    }
  }
  std::printf("a side file's name below something that is no folder\n%s", matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::fs
