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

#include "kestrine/io/driver/file_faults.h"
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

// A side file the notes name (the very file, or a copy by its bytes) that
// the user's editor saves over (a new file renamed over the name) after the
// look that found it, just before its removal sets it aside, or while it is
// set aside. The model: the user's file stays at the name with its bytes,
// whenever it came; the side file goes only where it was the file set aside;
// nothing is left at the set-aside name.
TEST(SideFiles, ARemovalTakesOnlyTheVeryNotedFileItSetAside) {
  enum class When { AfterTheLook, BeforeTheSetAside, WhileSetAside };
  const std::vector<std::pair<When, std::string>> whens = {{When::AfterTheLook, "after the look"},
                                                          {When::BeforeTheSetAside, "before the set-aside"},
                                                          {When::WhileSetAside, "while set aside"}};
  const std::string side_bytes = "1\n2\nside\n";
  std::string matrix;
  for (const bool copy : {false, true}) {
    for (const std::string& user_bytes : {std::string("1\n2\nuser\n"), std::string()}) {
      for (const auto& [when, told] : whens) {
        TempFolder folder;
        const stdfs::path root = folder.path() / "w";
        stdfs::create_directories(root);
        const stdfs::path at = root / "x~theirs";
        write_bytes(at, side_bytes);
        auto digest = side_file_digest(at);
        ASSERT_TRUE(digest);
        SideFileNote note{"x~theirs", identity_at(at), *digest};
        if (copy) {
          // A copy of the working copy: the noted bytes in another file.
          write_bytes(root / "copy.new", side_bytes);
          stdfs::rename(root / "copy.new", at);
        }
        const WrittenSideFiles written{NotedSideFiles(SideFileNotes{note})};
        const ProviderHandle provider = FilesystemProvider::make_os(root);
        const auto save_over = [&] {
          write_bytes(root / "save.new", user_bytes);
          stdfs::rename(root / "save.new", at);
        };
        const paths::RepoPath x = paths::path_from_str("x");
        const std::vector<paths::RepoPath> found = run_coro(written.of(*provider, x));
        ASSERT_EQ(found.size(), 1u) << told;
        if (when == When::AfterTheLook) save_over();
        if (when == When::BeforeTheSetAside) {
          io::faults::on_step(io::faults::FileStep::SetAside, [&](std::uint64_t) { save_over(); });
        }
        if (when == When::WhileSetAside) {
          io::faults::on_step(io::faults::FileStep::Look, [&](std::uint64_t n) {
            if (n == 2) save_over();  // the first look is at what an earlier removal left set aside
          });
        }
        auto removed = run_coro(written.remove_noted(*provider, found.front()));
        io::faults::reset();
        ASSERT_TRUE(removed) << told << ": " << removed.error().debug();
        const bool want_removed = when == When::WhileSetAside;
        const bool user_kept = stdfs::is_regular_file(at) && read_bytes(at) == user_bytes;
        const bool aside_left = stdfs::exists(stdfs::symlink_status(io::psync::set_aside_name_of(at)));
        EXPECT_TRUE(user_kept) << told;
        EXPECT_EQ(*removed, want_removed) << told;
        EXPECT_FALSE(aside_left) << told;
        char line[200];
        std::snprintf(line, sizeof line, "%-10s user's %-9s saved %-21s %-18s %s%s\n", copy ? "a copy," : "the file,",
                      user_bytes.empty() ? "empty," : "bytes,", told.c_str(),
                      *removed ? "side file removed," : "nothing removed,", user_kept ? "user's file kept" : "USER'S FILE LOST",
                      user_kept && *removed == want_removed && !aside_left ? "" : " (WRONG)");
        matrix += line;
      }
    }
  }
  std::printf("a side file saved over around its removal\n%s", matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::fs
