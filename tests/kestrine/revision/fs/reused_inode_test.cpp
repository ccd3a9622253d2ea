// A temporary noted by its device and inode, freed while its operation runs
// (replaced by a rename, removed), and the next file made given its inode:
// the user's file put at the temporary's name (or where a stopped rename or
// removal would have left the temporary) is never the one a take-back, the
// sweep of a file write's record or a write meeting its own temporary name
// removes. The file's birth time, noted with it, tells the two apart; a
// record written before birth times were noted is matched as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;

constexpr std::string_view kOurs = "the operation's bytes";
constexpr std::string_view kUsers = "the user's bytes";

void put(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string bytes_at(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::optional<std::uint64_t> birth_of(const stdfs::path& path) {
  return io::psync::birth_time_at(AT_FDCWD, path.c_str());
}

// What stands in `folder`: each name, with a link's target or a file's bytes.
std::map<std::string, std::string> entries_of(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    out[name] = entry.is_symlink() ? "-> " + stdfs::read_symlink(entry.path()).string() : bytes_at(entry.path());
  }
  return out;
}

std::string shown(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [name, bytes] : entries) out += (out.empty() ? "" : ", ") + name + "=" + bytes;
  return out.empty() ? "nothing" : out;
}

// The entry made with the inode `inode` in `folder` (a file holding `bytes`,
// or a link to it), among entries made one after the other: the inode of a
// file just removed is the next one given on ext4. None past a bound (a file
// system that never gives a number again); the others made go.
std::optional<stdfs::path> made_with_inode(const stdfs::path& folder, std::uint64_t inode, bool link,
                                           std::string_view bytes) {
  std::vector<stdfs::path> tried;
  std::optional<stdfs::path> found;
  for (int i = 0; i < 4096 && !found; ++i) {
    const stdfs::path candidate = folder / ("candidate-" + std::to_string(i));
    if (link) {
      stdfs::create_symlink(std::string(bytes), candidate);
    } else {
      put(candidate, bytes);
    }
    if (static_cast<std::uint64_t>(lstat_of(candidate).st_ino) == inode) {
      found = candidate;
    } else {
      tried.push_back(candidate);
    }
  }
  for (const stdfs::path& other : tried) stdfs::remove(other);
  return found;
}

// The kinds of note that name a file by its device and inode (and its birth
// time where told): a write's temporary, a merge's side file made empty at its
// name (its whole identity noted), a copy of a link made under a temporary name.
enum class Kind { Temporary, SideFile, Link };
// Where the file is looked for: at its name, where a stopped removal set it
// aside, where a stopped rename left it (its placing name).
enum class Place { Name, SetAside, Placing };
// Who takes the note back: the take-back of an operation (an abort, a forced
// restore over a stopped one), the sweep of a file write's record left by a
// killed process, a write of the operation meeting its own temporary's name.
enum class Path { TakeBack, Sweep, OwnName };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::Temporary: return "temporary";
    case Kind::SideFile: return "side file";
    case Kind::Link: return "link";
  }
  return "?";
}
const char* name_of(Place place) {
  switch (place) {
    case Place::Name: return "at its name";
    case Place::SetAside: return "set aside";
    case Place::Placing: return "placing name";
  }
  return "?";
}
const char* name_of(Path path) {
  switch (path) {
    case Path::TakeBack: return "take-back";
    case Path::Sweep: return "file-write sweep";
    case Path::OwnName: return "own name cleared";
  }
  return "?";
}

// Which rows the code has: a sweep reads only a file write's notes of regular
// files; a write meets only its own temporary's name; a link is looked for at
// its name alone (its copy is renamed in one step and never set aside).
bool reaches(Kind kind, Path path, Place place) {
  if (kind == Kind::Link) return path == Path::TakeBack && place == Place::Name;
  if (kind == Kind::SideFile) return path == Path::TakeBack;
  if (path == Path::OwnName) return place == Place::Name;
  return true;
}

struct Row {
  Kind kind;
  Path path;
  Place place;
  bool users = false;      // the user's entry, given the noted inode, stands there (else the operation's)
  bool old_record = false;  // the record as written before birth times were noted
};

// The model: a note with a birth time names only the very file made; one
// without names whatever has its device and inode, as it always did.
bool removed_by_model(const Row& row) { return !row.users || row.old_record; }

struct Outcome {
  bool ran = false;
  bool removed = false;  // what stood there went
  bool kept_told = false;
  std::map<std::string, std::string> after;
  std::string failure;
};

Outcome run_row(const Row& row) {
  Outcome out;
  TempFolder temp;
  const stdfs::path root = temp.path() / "work";
  const stdfs::path folder = root / "d";
  stdfs::create_directories(folder);
  const stdfs::path record_file =
      row.path == Path::Sweep ? temp.path() / "file-write-00000000000000aa" : temp.path() / "merge-writes";
  const WriteRecordHeader header{row.path == Path::Sweep ? FILE_WRITES : MERGE_WRITES, {}, {}};
  const std::string text = temporary_text_for("d/f");
  const stdfs::path made_path = root / text;
  // A sweep's notes name the temporary by its whole path.
  const std::string noted_text = row.path == Path::Sweep ? made_path.string() : text;
  {
    auto record = WriteRecord::begin_blocking(record_file, header, false);
    if (!record) {
      out.failure = "record: " + record.error().to_string();
      return out;
    }
    if (row.kind == Kind::Link) {
      stdfs::create_symlink("ours", made_path);
      io::FileInfo info = io::file_info_from_stat(lstat_of(made_path), true);
      info.birth_time = birth_of(made_path);
      if (auto noted = (*record)->note_blocking(temporary_note(noted_text, info)); !noted) {
        out.failure = "note: " + noted.error().to_string();
        return out;
      }
    } else {
      io::psync::TemporaryNotes notes = (*record)->temporary_notes(noted_text);
      if (row.kind == Kind::SideFile) {
        // Noted as a merge notes the side file it makes empty at its name: its whole identity.
        notes.made = [&record, noted_text](const io::FileInfo& made) -> io::IoResult<void> {
          RecordedWrite note{WriteStep::Temporary, noted_text, {}, identity_of(made)};
          if (made.birth_time) note.source = birth_time_text(*made.birth_time);
          return (*record)->note_blocking(note);
        };
      }
      auto made = io::psync::make_temporary_file(made_path, &notes);
      if (!made) {
        out.failure = "making: " + made.error().to_string();
        return out;
      }
      ::close(*made);
      put(made_path, kOurs);
    }
  }
  const struct stat noted = lstat_of(made_path);
  const stdfs::path place = row.place == Place::Name       ? made_path
                            : row.place == Place::SetAside ? stdfs::path(io::psync::set_aside_name_of(made_path))
                                                           : io::psync::placing_path_of(
                                                                 made_path, {static_cast<std::uint64_t>(noted.st_dev),
                                                                             static_cast<std::uint64_t>(noted.st_ino)});
  if (row.users) {
    // Removed (its inode freed), then the user's entry made a clock tick
    // later until one is given that inode, and put there.
    const std::optional<std::uint64_t> born = birth_of(made_path);
    stdfs::remove(made_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto users = made_with_inode(folder, static_cast<std::uint64_t>(noted.st_ino), row.kind == Kind::Link, kUsers);
    if (!users) return out;  // not run: no inode given again
    stdfs::rename(*users, place);
    if (born && birth_of(place) == born) {
      out.failure = "the user's entry has the birth time of the one noted";
      return out;
    }
  } else if (place != made_path) {
    stdfs::rename(made_path, place);
  }
  if (row.old_record) {
    // The notes without their birth times, as a record written before holds them.
    auto loaded = load_write_record_blocking(record_file);
    if (!loaded || !*loaded) {
      out.failure = "reading the record back";
      return out;
    }
    std::vector<RecordedWrite> older = (*loaded)->writes;
    for (RecordedWrite& write : older) write.source.clear();
    auto rewritten = WriteRecord::begin_blocking(record_file, header, false, false, older);
    if (!rewritten) {
      out.failure = "rewriting the record: " + rewritten.error().to_string();
      return out;
    }
  }
  switch (row.path) {
    case Path::TakeBack: {
      auto loaded = load_write_record_blocking(record_file);
      if (!loaded || !*loaded) {
        out.failure = "reading the record";
        return out;
      }
      auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
      auto context = repo->root_context(base::AddressContext{});
      auto empty = state::RevisionState::new_empty(state::state_storage(*context));
      ProviderHandle taking = FilesystemProvider::make_os(root);
      auto taken = run_coro(take_back_recorded_writes(*context, *taking, **loaded, empty));
      if (!taken) {
        out.failure = "take-back: " + taken.error().debug();
        return out;
      }
      out.kept_told = taken->kept != 0;
      break;
    }
    case Path::Sweep: {
      auto swept = take_back_file_write_blocking(record_file);
      if (!swept) {
        out.failure = "sweep: " + swept.error().to_string();
        return out;
      }
      out.kept_told = *swept == 0;
      break;
    }
    case Path::OwnName: {
      auto going_on = WriteRecord::begin_blocking(record_file, header, false, true);
      if (!going_on) {
        out.failure = "going on: " + going_on.error().to_string();
        return out;
      }
      const io::psync::TemporaryNotes notes = (*going_on)->temporary_notes(noted_text);
      auto made = io::psync::make_temporary_file(made_path, &notes);
      // Refused, naming what stands there: the user's is told, and kept.
      out.kept_told = !made;
      if (made) {
        ::close(*made);
        stdfs::remove(made_path);  // the new temporary, not what stood there
      }
      break;
    }
  }
  out.ran = true;
  out.after = entries_of(folder);
  const std::string expected_bytes = row.kind == Kind::Link ? "-> " + std::string(row.users ? kUsers : "ours")
                                                            : std::string(row.users ? kUsers : kOurs);
  bool still = false;
  for (const auto& [name, bytes] : out.after) still = still || bytes == expected_bytes;
  out.removed = !still;
  return out;
}

TEST(ReusedInode, ANoteOfTheFileMadeNeverNamesTheUsersFileGivenItsInode) {
  {
    // The fixture needs a file system that tells birth times and gives a freed inode again.
    TempFolder probe;
    if (!birth_of(probe.path())) GTEST_SKIP() << "the file system of " << probe.path() << " tells no birth times";
  }
  std::string matrix;
  int wrong = 0;
  int skipped = 0;
  for (Kind kind : {Kind::Temporary, Kind::SideFile, Kind::Link}) {
    for (Path path : {Path::TakeBack, Path::Sweep, Path::OwnName}) {
      for (Place place : {Place::Name, Place::SetAside, Place::Placing}) {
        if (!reaches(kind, path, place)) continue;
        for (bool users : {false, true}) {
          for (bool old_record : {false, true}) {
            const Row row{kind, path, place, users, old_record};
            // The inode is given again to the next file made in its folder,
            // unless a file elsewhere on the device took it first: tried anew.
            Outcome got = run_row(row);
            for (int attempt = 1; attempt < 8 && got.failure.empty() && !got.ran; ++attempt) got = run_row(row);
            const std::string label = std::string(name_of(kind)) + " | " + name_of(path) + " | " + name_of(place) +
                                      " | " + (users ? "user's, inode given again" : "the operation's") + " | " +
                                      (old_record ? "record without birth times" : "record with birth times");
            if (!got.failure.empty()) {
              ADD_FAILURE() << label << ": " << got.failure;
              ++wrong;
              continue;
            }
            if (!got.ran) {
              ++skipped;
              matrix += "  " + label + " -> not run: no inode given again\n";
              continue;
            }
            const bool removed = removed_by_model(row);
            // The user's file kept is told as kept (a write refused names it).
            const bool told = !removed;
            const bool right = got.removed == removed && got.kept_told == told;
            wrong += right ? 0 : 1;
            matrix += "  " + label + " -> " + (got.removed ? "removed" : "kept") +
                      (got.kept_told ? ", told as kept" : "") + " | " + shown(got.after) + (right ? "" : "  WRONG") +
                      "\n";
            EXPECT_EQ(got.removed, removed) << label;
            EXPECT_EQ(got.kept_told, told) << label;
          }
        }
      }
    }
  }
  std::printf("kind | who takes it back | where it stands | whose | record -> outcome | what stands after\n%s",
              matrix.c_str());
  std::printf("%d rows wrong, %d not run\n", wrong, skipped);
  if (skipped != 0 && wrong == 0) std::printf("some rows not run: the file system gave no freed inode again\n");
}

// The birth time rides in a note's second text, which a reader that knows
// nothing of it reads as it always did: an empty one, no digest, no link.
TEST(ReusedInode, ABirthTimeReadsBackAndNothingElseIsTakenForOne) {
  struct Case {
    std::string source;
    WriteStep step;
    std::optional<std::uint64_t> born;
  };
  const std::vector<Case> cases = {
      {birth_time_text(0), WriteStep::Temporary, 0},
      {birth_time_text(133497763012345678ULL), WriteStep::Temporary, 133497763012345678ULL},
      {birth_time_text(18446744073709551615ULL), WriteStep::Temporary, 18446744073709551615ULL},
      {std::string(BIRTH_TIME_MARK) + "18446744073709551616", WriteStep::Temporary, std::nullopt},
      {std::string(BIRTH_TIME_MARK) + "99999999999999999999", WriteStep::Temporary, std::nullopt},
      {std::string(BIRTH_TIME_MARK), WriteStep::Temporary, std::nullopt},
      {std::string(BIRTH_TIME_MARK) + "12a", WriteStep::Temporary, std::nullopt},
      {std::string(BIRTH_TIME_MARK) + "-1", WriteStep::Temporary, std::nullopt},
      {"", WriteStep::Temporary, std::nullopt},
      {"blake3:00", WriteStep::Temporary, std::nullopt},
      {birth_time_text(5), WriteStep::Placed, std::nullopt},
      {birth_time_text(5), WriteStep::MovedFolder, std::nullopt},
  };
  for (const Case& c : cases) {
    RecordedWrite write{c.step, "d/.f.tmp", c.source, {7, 42, 0, 0, std::nullopt}};
    std::vector<std::uint8_t> bytes = encode_write_record_header({MERGE_WRITES, {}, {}});
    const std::vector<std::uint8_t> entry = encode_recorded_write(write);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    auto read = parse_write_record(bytes);
    ASSERT_TRUE(read && read->writes.size() == 1) << c.source;
    EXPECT_EQ(read->writes[0].source, c.source);
    EXPECT_EQ(noted_birth_time(read->writes[0]), c.born) << c.source;
    // A note with a birth time names no file of another one, nor one whose is not told.
    struct stat now {};
    now.st_dev = 7;
    now.st_ino = 42;
    EXPECT_TRUE(is_noted_temporary(read->writes[0], now, c.born)) << c.source;
    EXPECT_EQ(is_noted_temporary(read->writes[0], now, c.born.value_or(0) + 1), !c.born) << c.source;
    EXPECT_EQ(is_noted_temporary(read->writes[0], now, std::nullopt), !c.born) << c.source;
    now.st_ino = 43;
    EXPECT_FALSE(is_noted_temporary(read->writes[0], now, c.born)) << c.source;
  }
}

}  // namespace
}  // namespace kestrine::revision::fs
