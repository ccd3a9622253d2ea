// The working copy's renames and their take-backs. A rename of a working
// entry is one rename: where it fails (another device, a refused access, a
// folder that is not empty, a file and a folder) it is answered as a failure
// and both names stay as they were; nothing at the destination is removed to
// make way. A link the operation placed (copied or moved) is taken back like
// a placed file, a moved one going back to its old name while that is free;
// a moved folder goes back only onto nothing, whatever comes to stand at its
// old name just before. Each is enumerated over what stands at the names,
// expected outcomes from a small model.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using io::faults::FileStep;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// A whole tree as the test tells it: "path=file:<bytes>", "path=link:<target>", "path=folder".
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path& path = it->path();
    const std::string name = path.lexically_relative(root).string();
    if (it->is_symlink()) {
      out[name] = "link:" + stdfs::read_symlink(path).string();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      out[name] = "file:" + read_bytes(path);
    }
  }
  return out;
}

std::string shown(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& [name, text] : tree) out += name + "=" + text + " ";
  return out.empty() ? "(empty)" : out;
}

enum class Entry { Nothing, File, Link, EmptyFolder, Folder };
const char* entry_name(Entry entry) {
  switch (entry) {
    case Entry::Nothing: return "nothing";
    case Entry::File: return "a file";
    case Entry::Link: return "a link";
    case Entry::EmptyFolder: return "an empty folder";
    case Entry::Folder: return "a folder";
  }
  return "?";
}
void put_entry(const stdfs::path& path, Entry entry, const std::string& whose) {
  switch (entry) {
    case Entry::Nothing: break;
    case Entry::File: write_bytes(path, whose); break;
    case Entry::Link: stdfs::create_symlink("elsewhere-" + whose, path); break;
    case Entry::EmptyFolder: stdfs::create_directories(path); break;
    case Entry::Folder: write_bytes(path / "inside", whose); break;
  }
}
bool is_folder(Entry entry) { return entry == Entry::EmptyFolder || entry == Entry::Folder; }

struct Place {
  stdfs::path root;
  stdfs::path outside;
  explicit Place(const stdfs::path& base) : root(base / "work"), outside(base / "outside") {
    stdfs::create_directories(root);
    stdfs::create_directories(outside);
  }
  std::shared_ptr<WriteRecord> record() const {
    auto made = WriteRecord::begin_blocking(outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : nullptr;
  }
  ProviderHandle provider(const std::shared_ptr<WriteRecord>& record) const {
    ProviderHandle made = FilesystemProvider::make_os(root);
    if (record) made->set_write_record(record);
    return made;
  }
};

TEST(WorkingRename, AFailedRenameLeavesBothNamesAsTheyWere) {
  std::string matrix;
  int rows = 0;
  int wrong = 0;
  struct Failure {
    const char* name;
    int code;  // 0: the rename runs
  };
  const Failure failures[] = {{"runs", 0}, {"another device (EXDEV)", EXDEV}, {"refused (EACCES)", EACCES}};
  for (const bool recorded : {false, true}) {
    for (const Entry source : {Entry::File, Entry::Link, Entry::Folder}) {
      for (const Entry standing : {Entry::Nothing, Entry::File, Entry::Link, Entry::EmptyFolder, Entry::Folder}) {
        for (const Failure& failure : failures) {
          const std::string row = std::string(recorded ? "recorded" : "plain") + " / " + entry_name(source) +
                                  " onto " + entry_name(standing) + " / rename " + failure.name;
          SCOPED_TRACE(row);
          TempFolder temp;
          const Place place(temp.path());
          put_entry(place.root / "from", source, "moved");
          put_entry(place.root / "to", standing, "old");
          write_bytes(place.root / "other", "untouched");
          const auto before = tree_of(place.root);
          auto record = recorded ? place.record() : nullptr;
          ProviderHandle provider = place.provider(record);
          if (failure.code != 0) io::faults::fail_nth(FileStep::Rename, 1, failure.code);
          auto renamed = run_coro(provider->rename_path(paths::path_from_str("from"), paths::path_from_str("to")));
          io::faults::reset();
          // The model: the rename of the system, once. A file or link replaces
          // a file or link, a folder replaces nothing or an empty folder;
          // anything else, and any failure, moves nothing.
          const bool replaces = is_folder(source) ? (standing == Entry::Nothing || standing == Entry::EmptyFolder)
                                                  : !is_folder(standing);
          const bool ok = failure.code == 0 && replaces;
          auto expected = before;
          if (ok) {
            std::map<std::string, std::string> moved;
            for (const auto& [name, text] : before) {
              if (name == "to" || name.starts_with("to/")) continue;
              if (name == "from" || name.starts_with("from/")) {
                moved["to" + name.substr(4)] = text;
              } else {
                moved[name] = text;
              }
            }
            expected = moved;
          }
          const auto after = tree_of(place.root);
          const bool sound = renamed.has_value() == ok && after == expected;
          EXPECT_EQ(renamed.has_value(), ok) << (renamed ? std::string("ok") : renamed.error().debug());
          EXPECT_EQ(shown(after), shown(expected));
          ++rows;
          wrong += sound ? 0 : 1;
          matrix += "  " + row + " -> " + (renamed ? "ok" : "failed") + " | " + shown(after) +
                    (sound ? "" : " WRONG") + "\n";
        }
      }
    }
  }
  std::printf("record / source onto destination / rename -> answer | tree after (%d rows, %d wrong)\n%s", rows,
              wrong, matrix.c_str());
}

// The take-back of a record, onto the empty revision (nothing of the
// working tree is the revision's), by a provider of its own.
struct TakenBack {
  bool ok = false;
  std::string error;
  TakeBackOutcome outcome;
};
TakenBack take_back(const Place& place, const std::function<void()>& arm = {}) {
  auto loaded = load_write_record_blocking(place.outside / "record");
  EXPECT_TRUE(loaded && *loaded);
  if (!loaded || !*loaded) return {};
  auto repo = revision::testing::FolderRepository::open(place.outside / "repo");
  auto context = repo->root_context(base::AddressContext{});
  auto empty = state::RevisionState::new_empty(state::state_storage(*context));
  ProviderHandle taking = FilesystemProvider::make_os(place.root);
  if (arm) arm();
  auto taken = run_coro(take_back_recorded_writes(*context, *taking, **loaded, empty));
  TakenBack out;
  out.ok = taken.has_value();
  if (taken) out.outcome = *taken;
  else out.error = taken.error().debug();
  return out;
}

TEST(WorkingRename, ALinkTheOperationPlacedIsTakenBack) {
  std::string matrix;
  int rows = 0;
  int wrong = 0;
  for (const bool moved : {false, true}) {
    for (const bool placed_replaced : {false, true}) {
      for (const bool old_name_taken : {false, true}) {
        if (!moved && old_name_taken) continue;  // a copy leaves its source where it is
        const std::string row = std::string(moved ? "moved" : "copied") +
                                (placed_replaced ? " / someone's link at the new name since" : "") +
                                (old_name_taken ? " / someone's file at the old name since" : "");
        SCOPED_TRACE(row);
        TempFolder temp;
        const Place place(temp.path());
        stdfs::create_symlink("elsewhere/target.txt", place.root / "l");
        write_bytes(place.root / "other", "untouched");
        const auto before = tree_of(place.root);
        {
          auto record = place.record();
          ProviderHandle provider = place.provider(record);
          const paths::RepoPath from = paths::path_from_str("l");
          const paths::RepoPath to = paths::path_from_str("m");
          auto placing = moved ? provider->rename_path(from, to) : provider->copy_file(from, to);
          auto placed = run_coro(std::move(placing));
          ASSERT_TRUE(placed) << placed.error().debug();
          ASSERT_EQ(stdfs::read_symlink(place.root / "m"), "elsewhere/target.txt");
        }
        if (placed_replaced) {
          stdfs::remove(place.root / "m");
          stdfs::create_symlink("someone/else", place.root / "m");
        }
        if (old_name_taken) write_bytes(place.root / "l", "someone's");
        const auto standing = tree_of(place.root);
        const TakenBack taken = take_back(place);
        // The model: the noted link goes from its new name; a moved one goes
        // back to its old name when that is free, and else stays where it is;
        // someone's entry at either name stays, told as kept.
        auto expected = standing;
        std::size_t kept = 0;
        if (placed_replaced) {
          kept = 1;
        } else if (moved && old_name_taken) {
          kept = 1;
        } else {
          expected = before;
        }
        const auto after = tree_of(place.root);
        const bool sound = taken.ok && after == expected && taken.outcome.kept == kept;
        EXPECT_TRUE(taken.ok) << taken.error;
        EXPECT_EQ(shown(after), shown(expected));
        EXPECT_EQ(taken.outcome.kept, kept);
        ++rows;
        wrong += sound ? 0 : 1;
        matrix += "  " + row + " -> " + (taken.ok ? "taken back" : "failed: " + taken.error) + ", kept " +
                  std::to_string(taken.outcome.kept) + " | " + shown(after) + (sound ? "" : " WRONG") + "\n";
      }
    }
  }
  std::printf("how the link was placed / what changed since -> take-back | tree after (%d rows, %d wrong)\n%s", rows,
              wrong, matrix.c_str());
}

TEST(WorkingRename, AMovedFolderGoesBackOnlyOntoNothing) {
  std::string matrix;
  for (const Entry appearing : {Entry::Nothing, Entry::File, Entry::Link, Entry::EmptyFolder, Entry::Folder}) {
    const std::string row = std::string(entry_name(appearing)) + " at the old name just before the move back";
    SCOPED_TRACE(row);
    TempFolder temp;
    const Place place(temp.path());
    write_bytes(place.root / "d" / "kept.txt", "the folder's");
    const auto before = tree_of(place.root);
    {
      auto record = place.record();
      ProviderHandle provider = place.provider(record);
      auto moved = run_coro(provider->rename_path(paths::path_from_str("d"), paths::path_from_str("e")));
      ASSERT_TRUE(moved) << moved.error().debug();
    }
    // Someone puts an entry at the old name after the take-back's look, just before its rename.
    bool put = false;
    const TakenBack taken = take_back(place, [&] {
      io::faults::on_step(FileStep::Rename, [&](std::uint64_t) {
        if (!put) put_entry(place.root / "d", appearing, "someone's");
        put = true;
      });
    });
    EXPECT_TRUE(put) << "the take-back renamed nothing";
    io::faults::reset();
    // The model: onto nothing the folder goes back; anything else there stays
    // and so does the folder, told as kept.
    auto expected = before;
    std::size_t kept = 0;
    if (appearing != Entry::Nothing) {
      expected = {{"e", "folder"}, {"e/kept.txt", "file:the folder's"}};
      TempFolder model;
      put_entry(model.path() / "d", appearing, "someone's");
      for (const auto& [name, text] : tree_of(model.path())) expected[name] = text;
      kept = 1;
    }
    const auto after = tree_of(place.root);
    EXPECT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(shown(after), shown(expected));
    EXPECT_EQ(taken.outcome.kept, kept);
    matrix += "  " + row + " -> " + (taken.ok ? "taken back" : "failed: " + taken.error) + ", kept " +
              std::to_string(taken.outcome.kept) + " | " + shown(after) + "\n";
  }
  std::printf("what appears at the old name -> take-back | tree after\n%s", matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::fs
