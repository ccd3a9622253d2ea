// The working copy's renames and their take-backs. A rename of a working
// entry is one rename: where it fails (another device, a refused access, a
// folder that is not empty, a file and a folder) it is answered as a failure
// and both names stay as they were; nothing at the destination is removed to
// make way. A link the operation placed (copied or moved) is taken back like
// a placed file, a moved one going back to its old name while that is free;
// a moved folder goes back only onto nothing, whatever comes to stand at its
// old name just before; a link goes back only to the removal noted of that
// very link (its whole identity and its target), never to where a file whose
// inode it came to reuse was removed. Each is enumerated over what stands at
// the names, expected outcomes from a small model.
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
#include <vector>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/record_take_back.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using io::faults::FileStep;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::take_back;
using testing::TakenBack;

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

// The operation removes the file `f` the revision holds, then copies the
// link `l` to `m`; the file system gives the new link the inode `f` had.
// The record's removal of `f` then holds that device and inode, and, as
// enumerated, the rest of the removed file's identity or the link's with any
// set of its fields (size, time, bits, target) other, in a record whose
// links carry their targets or in one written before they did (neither note
// marked). The model: the take-back moves the link to `f` only where the
// removal holds every field of the link as its placing does; otherwise the
// link is the operation's copy and goes, and `f` comes back from the
// revision, as it was.
TEST(WorkingRename, ALinkGoesBackOnlyWhereARemovalOfThatVeryLinkWasNoted) {
  enum Field : unsigned { Size = 1, Time = 2, Bits = 4, Target = 8, NoTarget = 16 };
  struct Row {
    std::string name;
    bool legacy = false;     // neither note carries a target
    bool file_own = false;   // the removal holds the removed file's identity (its inode reused)
    unsigned other = 0;      // the fields of the link's identity the removal holds otherwise
  };
  std::vector<Row> rows{{"the removed file's own identity, its inode reused", false, true, 0},
                        {"legacy: the removed file's own identity, its inode reused", true, true, 0}};
  for (const bool legacy : {false, true}) {
    for (unsigned other = 0; other < 32; ++other) {
      if (legacy && (other & (Target | NoTarget)) != 0) continue;  // no target noted at all
      if ((other & Target) != 0 && (other & NoTarget) != 0) continue;
      std::string name = legacy ? "legacy: the link's identity" : "the link's identity";
      for (const auto& [bit, text] : {std::pair{Size, "size"}, std::pair{Time, "time"}, std::pair{Bits, "bits"},
                                      std::pair{Target, "target"}}) {
        if ((other & bit) != 0) name += std::string(", other ") + text;
      }
      if ((other & NoTarget) != 0) name += ", no target";
      rows.push_back(Row{name, legacy, false, other});
    }
  }
  const std::string content = "the revision's f";
  std::string matrix;
  int wrong = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder temp;
    const Place place(temp.path());
    auto repo = revision::testing::FolderRepository::open(place.outside / "repo");
    auto context = repo->root_context(base::AddressContext{});
    auto revision = state::RevisionState::new_empty(state::state_storage(*context));
    {
      const base::AddressContext identity = base::new_time_ordered_id();
      auto address = run_coro(immutable::write_immutable_content(
          context->revision_store(), context->make_write_options(), io::SharedBytes::copy_of(std::string_view(content)),
          identity));
      ASSERT_TRUE(address);
      node::Node record;
      record.flags = node::flags::File;
      record.name_hash = fsutil::folded_name_hash("f");
      record.size = content.size();
      record.address = *address;
      ASSERT_TRUE(run_coro(state::add_child_node(*revision, 0, "f", record)));
    }
    write_bytes(place.root / "f", content);
    stdfs::create_symlink("elsewhere/target.txt", place.root / "l");
    const auto before = tree_of(place.root);
    struct stat removed_file {};
    ASSERT_EQ(::lstat((place.root / "f").c_str(), &removed_file), 0);
    {
      auto record = place.record();
      ProviderHandle provider = place.provider(record);
      // Named: the calls keep references to their paths until they run.
      const paths::RepoPath f = paths::path_from_str("f");
      const paths::RepoPath l = paths::path_from_str("l");
      const paths::RepoPath m = paths::path_from_str("m");
      auto removing = provider->remove_path(f);
      ASSERT_TRUE(run_coro(std::move(removing)));
      auto copying = provider->copy_file(l, m);
      auto copied = run_coro(std::move(copying));
      ASSERT_TRUE(copied) << copied.error().debug();
    }
    auto loaded = load_write_record_blocking(place.outside / "record");
    ASSERT_TRUE(loaded && *loaded);
    LoadedWriteRecord stopped = **loaded;
    RecordedWrite* removal = nullptr;
    RecordedWrite* placing = nullptr;
    for (RecordedWrite& write : stopped.writes) {
      if (write.step == WriteStep::Removed && write.path == "f") removal = &write;
      if (write.step == WriteStep::Placed && write.path == "m") placing = &write;
    }
    ASSERT_NE(removal, nullptr);
    ASSERT_NE(placing, nullptr);
    ASSERT_EQ(link_target_of(placing->source), std::optional<std::string>("elsewhere/target.txt"))
        << "a copied link's placing names its target";
    if (row.legacy) placing->source.clear();
    // The reuse: the removal holds the new link's device and inode.
    if (row.file_own) {
      ASSERT_TRUE(removal->identity.size != placing->identity.size || removal->identity.mode != placing->identity.mode);
    } else {
      removal->identity = placing->identity;
      removal->source = placing->source;
      if ((row.other & Size) != 0) ++removal->identity.size;
      if ((row.other & Time) != 0) removal->identity.modified -= 10'000'000;
      if ((row.other & Bits) != 0) removal->identity.mode = 0644;
      if ((row.other & Target) != 0) removal->source = link_target_text("elsewhere/other.txt");
      if ((row.other & NoTarget) != 0) removal->source.clear();
    }
    removal->identity.device = placing->identity.device;
    removal->identity.inode = placing->identity.inode;
    ProviderHandle taking = FilesystemProvider::make_os(place.root);
    auto taking_back = take_back_recorded_writes(*context, *taking, stopped, revision);
    auto taken = run_coro(std::move(taking_back));
    // The model: a move only where the removal is a faithful note of the link.
    const bool moved = !row.file_own && row.other == 0;
    auto expected = before;
    if (moved) expected["f"] = "link:elsewhere/target.txt";
    const auto after = tree_of(place.root);
    const bool sound = taken.has_value() && after == expected;
    EXPECT_TRUE(taken) << taken.error().debug();
    EXPECT_EQ(shown(after), shown(expected));
    wrong += sound ? 0 : 1;
    matrix += "  " + row.name + " -> " + (moved ? "moved back" : "a copy") + " | " + shown(after) +
              (sound ? "" : " WRONG") + "\n";
  }
  std::printf("what the removal of f holds beside the link's inode -> model | tree after (%zu rows, %d wrong)\n%s",
              rows.size(), wrong, matrix.c_str());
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
