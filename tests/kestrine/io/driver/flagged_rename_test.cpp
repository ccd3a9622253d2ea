// Renames that must never move someone else's entry over a name, nor
// remove one: a temporary renamed into place while someone swaps what
// stands at its name just before the rename, a rename that keeps what
// stands at the new name, and a removal by identity, each enumerated over
// what stands at the names and over a file system that knows the
// no-replace and exchange renames and one that refuses them (the fault
// seam answers the flagged rename with EINVAL). Expected outcomes come from
// a small model of each call.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/psync.h"

namespace kestrine::io {
namespace {

namespace fs = std::filesystem;
using faults::FileStep;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrine-flagged-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    faults::reset();
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One entry as the test tells it: "none", "file:<bytes>", "link:<target>", "folder".
std::string entry_text(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) return "link:" + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return "folder";
  std::ifstream in(path, std::ios::binary);
  return "file:" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> folder_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename().string()] = entry_text(entry.path());
  return out;
}

std::string shown(const std::map<std::string, std::string>& folder) {
  std::string out;
  for (const auto& [name, text] : folder) out += name + "=" + text + " ";
  return out;
}

// Nothing in the folder but the two names: no entry left under another.
std::size_t entries_expected(const std::string& target, const std::string& temporary) {
  return (target != "none" ? 1u : 0u) + (temporary != "none" ? 1u : 0u);
}

enum class Entry { Nothing, File, Link, Folder };
const char* entry_name(Entry entry) {
  switch (entry) {
    case Entry::Nothing: return "nothing";
    case Entry::File: return "a file";
    case Entry::Link: return "a link";
    case Entry::Folder: return "a folder";
  }
  return "?";
}
std::string put_entry(const fs::path& path, Entry entry, const std::string& whose) {
  switch (entry) {
    case Entry::Nothing: return "none";
    case Entry::File: put_file(path, whose); return "file:" + whose;
    case Entry::Link: fs::create_symlink("../" + whose, path); return "link:../" + whose;
    case Entry::Folder:
      fs::create_directory(path);
      put_file(path / "inside", whose);
      return "folder";
  }
  return "none";
}

// Whether the file system takes RENAME_NOREPLACE and RENAME_EXCHANGE.
constexpr bool kFlagModes[] = {true, false};
const char* flags_name(bool kept) { return kept ? "flags known" : "flags refused"; }
// Armed either way, so that the flagged renames tried are counted.
void refuse_flags_unless(bool kept) {
  if (kept) {
    faults::fail_nth(FileStep::FlaggedRename, 1000000);
  } else {
    faults::fail_nth(FileStep::FlaggedRename, 1, EINVAL, true);
  }
}

// What someone does to the temporary name just before the rename.
enum class Swap { None, File, Link, Gone };
const char* swap_name(Swap swap) {
  switch (swap) {
    case Swap::None: return "untouched";
    case Swap::File: return "someone's file put there";
    case Swap::Link: return "someone's link put there";
    case Swap::Gone: return "removed";
  }
  return "?";
}

TEST(FlaggedRename, OnlyTheTemporaryMadeReachesItsDestination) {
  std::string matrix;
  int rows = 0;
  int wrong = 0;
  for (const bool kept : kFlagModes) {
    for (const Entry standing : {Entry::Nothing, Entry::File, Entry::Link, Entry::Folder}) {
      for (const Swap swap : {Swap::None, Swap::File, Swap::Link, Swap::Gone}) {
        const std::string row =
            std::string(flags_name(kept)) + " / " + entry_name(standing) + " at the destination / temporary " +
            swap_name(swap);
        SCOPED_TRACE(row);
        Folder dir;
        const fs::path target = dir.path / "out";
        const std::string old_target = put_entry(target, standing, "old");
        auto made = psync::make_closed_temporary(dir.path / "out.made", nullptr);
        ASSERT_TRUE(made) << made.error().to_string();
        put_file(made->path, "ours");
        // The swap replaces the entry at the temporary name whole (a new inode), as a rename would.
        std::string at_rename = "file:ours";
        if (swap == Swap::File) at_rename = "file:theirs";
        if (swap == Swap::Link) at_rename = "link:theirs";
        if (swap == Swap::Gone) at_rename = "none";
        const fs::path temporary = made->path;
        const fs::path beside = dir.path / "beside";
        faults::on_step(FileStep::Rename, [&](std::uint64_t) {
          if (swap == Swap::File) put_file(beside, "theirs");
          if (swap == Swap::Link) fs::create_symlink("theirs", beside);
          if (swap == Swap::File || swap == Swap::Link) fs::rename(beside, temporary);
          if (swap == Swap::Gone) fs::remove(temporary);
        });
        refuse_flags_unless(kept);
        auto renamed = psync::rename_made_temporary(made->path, made->identity, target);
        faults::reset();
        // The model. Nothing at the temporary name: nothing moves. A folder is
        // never replaced by a file. The file made goes over the destination;
        // someone else's never does where the flags are known, and goes over it
        // where they are refused (the look before the rename is all there is).
        bool ok = false;
        std::string expect_target = old_target;
        std::string expect_temporary = at_rename;
        if (at_rename != "none" && standing != Entry::Folder && (swap == Swap::None || !kept)) {
          ok = true;
          expect_target = at_rename;
          expect_temporary = "none";
        }
        const std::string got_target = entry_text(target);
        const std::string got_temporary = entry_text(temporary);
        const bool sound = renamed.has_value() == ok && got_target == expect_target && got_temporary == expect_temporary &&
                           folder_of(dir.path).size() == entries_expected(got_target, got_temporary);
        EXPECT_EQ(renamed.has_value(), ok) << (renamed ? std::string("ok") : renamed.error().to_string());
        EXPECT_EQ(got_target, expect_target);
        EXPECT_EQ(got_temporary, expect_temporary);
        EXPECT_EQ(folder_of(dir.path).size(), entries_expected(got_target, got_temporary))
            << shown(folder_of(dir.path));
        if (!ok && swap != Swap::None && swap != Swap::Gone && standing != Entry::Folder) {
          EXPECT_TRUE(!renamed && renamed.error().kind() == IoErrorKind::AlreadyExists)
              << (renamed ? std::string("ok") : renamed.error().to_string());
        }
        ++rows;
        wrong += sound ? 0 : 1;
        matrix += "  " + row + " -> " + (renamed ? "ok" : "failed") + " | out=" + got_target +
                  " temporary=" + got_temporary + (sound ? "" : " WRONG") + "\n";
      }
    }
  }
  std::printf("flags / destination / temporary name before the rename -> answer | after (%d rows, %d wrong)\n%s",
              rows, wrong, matrix.c_str());
}

TEST(FlaggedRename, ARenameThatKeepsTheDestinationMovesOnlyOntoNothing) {
  std::string matrix;
  for (const bool kept : kFlagModes) {
    for (const Entry source : {Entry::File, Entry::Link, Entry::Folder}) {
      for (const Entry standing : {Entry::Nothing, Entry::File, Entry::Link, Entry::Folder}) {
        const std::string row = std::string(flags_name(kept)) + " / " + entry_name(source) + " onto " +
                                entry_name(standing);
        SCOPED_TRACE(row);
        Folder dir;
        const std::string moving = put_entry(dir.path / "from", source, "moved");
        const std::string old_target = put_entry(dir.path / "to", standing, "old");
        refuse_flags_unless(kept);
        auto renamed = psync::rename_no_replace(dir.path / "from", dir.path / "to");
        const std::uint64_t flagged = faults::steps_seen(FileStep::FlaggedRename);
        faults::reset();
        // The model: onto nothing it moves; onto anything it is refused and both stay.
        const bool ok = standing == Entry::Nothing;
        EXPECT_EQ(renamed.has_value(), ok);
        if (!ok && !renamed) {
          EXPECT_EQ(renamed.error().kind(), IoErrorKind::AlreadyExists);
        }
        EXPECT_EQ(entry_text(dir.path / "from"), ok ? "none" : moving);
        EXPECT_EQ(entry_text(dir.path / "to"), ok ? moving : old_target);
        EXPECT_EQ(flagged, 1u) << "the flagged rename was not the one tried";
        matrix += "  " + row + " -> " + (renamed ? "moved" : "refused: " + renamed.error().to_string()) + "\n";
      }
    }
  }
  std::printf("flags / source onto destination -> answer\n%s", matrix.c_str());
}

// A removal by identity where the file system refuses to rename without
// replacing: looked at and unlinked by its name, only when it is ours.
TEST(FlaggedRename, ARemovalByIdentityFallsBackToLookThenUnlink) {
  std::string matrix;
  enum class Whose { Ours, TheirFile, TheirLink, Nothing };
  const char* whose_names[] = {"the file made", "someone's file", "someone's link", "nothing"};
  for (const bool kept : kFlagModes) {
    for (const Whose whose : {Whose::Ours, Whose::TheirFile, Whose::TheirLink, Whose::Nothing}) {
      for (const bool unlink_fails : {false, true}) {
        const std::string row = std::string(flags_name(kept)) + " / " + whose_names[static_cast<int>(whose)] +
                                (unlink_fails ? " / unlink fails" : "");
        SCOPED_TRACE(row);
        Folder dir;
        const fs::path at = dir.path / "f";
        auto made = psync::make_closed_temporary(at, nullptr);
        ASSERT_TRUE(made) << made.error().to_string();
        put_file(at, "ours");
        std::string standing = "file:ours";
        // The file made keeps its inode in use (a second name elsewhere), so
        // that no file put at its name later is given the same one.
        Folder hold;
        fs::create_hard_link(at, hold.path / "ours");
        if (whose != Whose::Ours) {
          fs::remove(at);
          standing = "none";
          if (whose == Whose::TheirFile) standing = put_entry(at, Entry::File, "theirs");
          if (whose == Whose::TheirLink) standing = put_entry(at, Entry::Link, "theirs");
        }
        refuse_flags_unless(kept);
        if (unlink_fails) faults::fail_nth(FileStep::Remove, 1);
        auto removed = psync::remove_file_if_same(at, made->identity.device, made->identity.inode);
        const std::uint64_t flagged = faults::steps_seen(FileStep::FlaggedRename);
        faults::reset();
        // The model: only the file made goes, and a failed unlink is an error that leaves it.
        const bool ours = whose == Whose::Ours;
        const bool errs = ours && unlink_fails;
        const bool gone = ours && !unlink_fails;
        EXPECT_EQ(removed.has_value(), !errs) << (removed ? std::string() : removed.error().to_string());
        if (removed) {
          EXPECT_EQ(*removed, gone);
        }
        EXPECT_EQ(entry_text(at), gone ? "none" : standing);
        // Nothing left under a set-aside name, whichever way it went.
        EXPECT_EQ(folder_of(dir.path).size(), gone || standing == "none" ? 0u : 1u) << shown(folder_of(dir.path));
        if (whose != Whose::Nothing) {
          EXPECT_GE(flagged, 1u) << "the set-aside rename was never tried";
        }
        matrix += "  " + row + " -> " +
                  (removed ? (*removed ? "removed" : "left") : "error: " + removed.error().to_string()) +
                  " | f=" + entry_text(at) + "\n";
      }
    }
  }
  std::printf("flags / what stands at the name / unlink -> answer | after\n%s", matrix.c_str());
}

// Two removals by identity of one name at once in this process, one looking
// for the file that stands there and one for another: the second starts at
// each step the first takes (every step a removal with nobody beside it
// takes, counted at run time), and is given a moment to run. The model: each
// answers as it would alone, the one looking for the file "removed" and the
// other "not its own", neither an error; the file is gone and nothing stays
// under the set-aside name.
TEST(FlaggedRename, TwoRemovalsOfOneNameAtOnceEachAnswerAsAlone) {
  const std::vector<FileStep> kinds = {FileStep::Look, FileStep::SetAside, FileStep::FlaggedRename, FileStep::Remove,
                                       FileStep::PutBack};
  const auto kind_name = [](FileStep kind) {
    switch (kind) {
      case FileStep::Look: return "look";
      case FileStep::SetAside: return "set aside";
      case FileStep::FlaggedRename: return "rename";
      case FileStep::Remove: return "unlink";
      case FileStep::PutBack: return "put back";
      default: return "other";
    }
  };
  // The steps of a removal with nobody beside it: the owner's, the other's.
  const auto steps_of = [&](bool owner) {
    std::vector<std::pair<FileStep, std::uint64_t>> steps;
    Folder dir;
    const fs::path at = dir.path / "f";
    put_file(at, "ours");
    struct stat st {};
    EXPECT_EQ(::lstat(at.c_str(), &st), 0);
    for (FileStep kind : kinds) {
      faults::on_step(kind, [&steps, kind](std::uint64_t n) { steps.emplace_back(kind, n); });
    }
    auto removed = psync::remove_file_if_same(at, st.st_dev, owner ? st.st_ino : st.st_ino + 1);
    faults::reset();
    EXPECT_TRUE(removed && *removed == owner);
    return steps;
  };
  std::size_t rows = 0;
  std::string matrix;
  int wrong = 0;
  for (const bool owner_first : {true, false}) {
    const auto steps = steps_of(owner_first);
    ASSERT_FALSE(steps.empty());
    for (const auto& [kind, number] : steps) {
      ++rows;
      const std::string row = std::string(owner_first ? "the owner's" : "the other's") + " removal, the second at its " +
                              kind_name(kind) + " #" + std::to_string(number);
      SCOPED_TRACE(row);
      Folder dir;
      const fs::path at = dir.path / "f";
      put_file(at, "ours");
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      // Its inode held by a second name, so that no other file is given it.
      Folder hold;
      fs::create_hard_link(at, hold.path / "ours");
      const auto remove = [&](bool owner) {
        return psync::remove_file_if_same(at, st.st_dev, owner ? st.st_ino : st.st_ino + 1);
      };
      std::optional<psync::Result<bool>> second;
      std::atomic<bool> second_done{false};
      std::thread runner;
      bool fired = false;
      faults::on_step(kind, [&, wanted = number](std::uint64_t n) {
        if (fired || n != wanted) return;
        fired = true;
        runner = std::thread([&] {
          second = remove(!owner_first);
          second_done = true;
        });
        // A moment for the second to run through, unless it waits its turn.
        for (int i = 0; i < 100 && !second_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
      auto first = remove(owner_first);
      if (runner.joinable()) runner.join();
      faults::reset();
      ASSERT_TRUE(fired) << "the step was never taken";
      ASSERT_TRUE(second.has_value());
      const auto answer = [](const psync::Result<bool>& r) {
        return r ? (*r ? std::string("removed") : std::string("not its own")) : "error: " + r.error().to_string();
      };
      const psync::Result<bool>& owners = owner_first ? first : *second;
      const psync::Result<bool>& others = owner_first ? *second : first;
      std::string fault;
      if (answer(owners) != "removed") fault += " the owner's: " + answer(owners) + ";";
      if (answer(others) != "not its own") fault += " the other's: " + answer(others) + ";";
      if (!folder_of(dir.path).empty()) fault += " left: " + shown(folder_of(dir.path)) + ";";
      EXPECT_EQ(fault, "");
      wrong += fault.empty() ? 0 : 1;
      matrix += "  " + row + " -> owner's " + answer(owners) + ", other's " + answer(others) +
                (fault.empty() ? "" : "  WRONG:" + fault) + "\n";
    }
  }
  std::printf("first removal, second started at / -> answers (%zu rows, %d wrong)\n%s", rows, wrong,
              matrix.c_str());
}

// A second removal of one name while the first holds its turn past the
// bound of the wait (the first stopped at each of its steps for longer):
// the second is answered busy, naming the set-aside name, and touches
// nothing; the first then goes on as alone. Under the bound it waits its
// turn and answers as alone.
TEST(FlaggedRename, ARemovalWaitsForTheTurnOfAnotherNoLongerThanItsBound) {
  std::string matrix;
  for (const bool past_bound : {true, false}) {
    for (FileStep kind : {FileStep::Look, FileStep::SetAside, FileStep::Remove}) {
      Folder dir;
      const fs::path at = dir.path / "f";
      put_file(at, "ours");
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      psync::set_aside_turn_wait(std::chrono::milliseconds(past_bound ? 50 : 5000));
      std::optional<psync::Result<bool>> second;
      std::thread runner;
      bool fired = false;
      faults::on_step(kind, [&](std::uint64_t) {
        if (fired) return;
        fired = true;
        // The other's removal (not its file), started while this one holds the turn.
        runner = std::thread([&] { second = psync::remove_file_if_same(at, st.st_dev, st.st_ino + 1); });
        if (past_bound) {
          runner.join();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      auto first = psync::remove_file_if_same(at, st.st_dev, st.st_ino);
      if (runner.joinable()) runner.join();
      faults::reset();
      psync::set_aside_turn_wait(std::chrono::milliseconds(30000));
      ASSERT_TRUE(fired);
      ASSERT_TRUE(second.has_value());
      const bool busy = !*second && second->error().kind() == IoErrorKind::ResourceBusy &&
                        second->error().to_string().find(".removing.~kestrinetemp") != std::string::npos;
      const bool alone = *second && !**second;
      EXPECT_TRUE(first && *first) << (first ? "not removed" : first.error().to_string());
      EXPECT_TRUE(past_bound ? busy : alone) << (*second ? "answered" : second->error().to_string());
      EXPECT_TRUE(folder_of(dir.path).empty()) << shown(folder_of(dir.path));
      matrix += std::string(past_bound ? "held past the bound" : "held under the bound") + " at its " +
                (kind == FileStep::Look ? "look" : kind == FileStep::SetAside ? "set-aside" : "unlink") + ": the second " + (busy ? "busy" : alone ? "not its own" : "WRONG") +
                ", the first " + (first && *first ? "removed" : "WRONG") + "\n";
    }
  }
  std::printf("a second removal while the first holds its turn\n%s", matrix.c_str());
}

}  // namespace
}  // namespace kestrine::io
