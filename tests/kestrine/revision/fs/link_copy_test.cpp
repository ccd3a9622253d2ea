// A link copied by the working copy of an operation that records its writes
// (a conflict's copy of this side's version) arrives as a link with its
// target, over whatever stood at its destination, and leaves no entry under
// a temporary name: enumerated over what stands at the destination (nothing,
// a file, a link, a folder) and over every step of the copy failed in turn
// (each write of a note, each rename, counted in a plain run), and a copy
// stopped past its note whose link the record's take-back then removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/storage/payload_file.h"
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

constexpr const char* kLinkTarget = "elsewhere/target.txt";

// What stands at the destination before the copy.
enum class Standing { Nothing, File, Link, Folder };
const char* standing_name(Standing standing) {
  switch (standing) {
    case Standing::Nothing: return "nothing";
    case Standing::File: return "a file";
    case Standing::Link: return "a link";
    case Standing::Folder: return "a folder";
  }
  return "?";
}

// One entry of the folder as the test tells it: "file:<bytes>", "link:<target>", "folder".
std::string entry_text(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) return "link:" + stdfs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return "folder";
  return "file:" + read_bytes(path);
}

std::map<std::string, std::string> folder_of(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = entry_text(entry.path());
  }
  return out;
}

std::string shown(const std::map<std::string, std::string>& folder) {
  std::string out;
  for (const auto& [name, text] : folder) {
    std::string one = text;
    for (std::size_t at = one.find('\n'); at != std::string::npos; at = one.find('\n', at)) one.replace(at, 1, "\\n");
    out += (storage::is_temporary_name(name) ? std::string("<temporary>") : name) + "=" + one + " ";
  }
  return out;
}

bool holds_temporary(const std::map<std::string, std::string>& folder) {
  for (const auto& [name, text] : folder) {
    if (name.ends_with(storage::TEMPORARY_FILE_SUFFIX)) return true;
  }
  return false;
}

struct Place {
  stdfs::path root;
  stdfs::path outside;
  explicit Place(const stdfs::path& base) : root(base / "work"), outside(base / "outside") {
    stdfs::create_directories(root);
    stdfs::create_directories(outside);
    // The tracked link, and a file it does not lead to from the root.
    stdfs::create_symlink(kLinkTarget, root / "l");
  }
  void put(Standing standing) const {
    const stdfs::path at = root / "l~mine";
    switch (standing) {
      case Standing::Nothing: break;
      case Standing::File: write_bytes(at, "the user's notes\n"); break;
      case Standing::Link: stdfs::create_symlink("../somewhere/else", at); break;
      case Standing::Folder:
        stdfs::create_directories(at);
        write_bytes(at / "inside.txt", "kept\n");
        break;
    }
  }
};

struct Copied {
  bool ok = false;
  std::string error;
  std::map<FileStep, std::uint64_t> seen;  // the steps taken (or failed)
};

constexpr FileStep kSteps[] = {FileStep::Write, FileStep::Rename};
const char* step_name(FileStep step) { return step == FileStep::Write ? "note write" : "rename"; }

// The copy of `l` to `l~mine`, `fail` failing the nth step of a kind (none:
// every step counted, none failed).
Copied copy_link(const Place& place, const std::shared_ptr<WriteRecord>& record,
                 std::optional<std::pair<FileStep, std::uint64_t>> fail) {
  ProviderHandle provider = FilesystemProvider::make_os(place.root);
  provider->set_write_record(record);
  for (FileStep step : kSteps) io::faults::fail_nth(step, fail && fail->first == step ? fail->second : 1000000);
  auto copied = run_coro(provider->copy_file(paths::path_from_str("l"), paths::path_from_str("l~mine")));
  Copied out{copied.has_value(), copied ? std::string() : copied.error().debug(), {}};
  for (FileStep step : kSteps) out.seen[step] = io::faults::steps_seen(step);
  io::faults::reset();
  return out;
}

std::shared_ptr<WriteRecord> new_record(const Place& place) {
  auto record = WriteRecord::begin_blocking(place.outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
  EXPECT_TRUE(record) << record.error().to_string();
  return record ? *record : nullptr;
}

TEST(LinkCopy, ALinkArrivesAsALinkOrFailsLeavingNoTemporary) {
  std::string matrix;
  int rows = 0;
  int wrong = 0;
  for (const Standing standing : {Standing::Nothing, Standing::File, Standing::Link, Standing::Folder}) {
    // The plain copy, and how many of each step it takes.
    std::map<FileStep, std::uint64_t> seen;
    {
      TempFolder temp;
      const Place place(temp.path());
      place.put(standing);
      const auto before = folder_of(place.root);
      auto record = new_record(place);
      const Copied copied = copy_link(place, record, std::nullopt);
      seen = copied.seen;
      // The model: a link goes over anything but a folder, which a rename cannot replace.
      const bool expected_ok = standing != Standing::Folder;
      auto expected = before;
      if (expected_ok) expected["l~mine"] = std::string("link:") + kLinkTarget;
      const auto after = folder_of(place.root);
      const bool sound = copied.ok == expected_ok && after == expected && !holds_temporary(after);
      EXPECT_EQ(copied.ok, expected_ok) << copied.error;
      EXPECT_EQ(shown(after), shown(expected));
      EXPECT_FALSE(holds_temporary(after)) << shown(after);
      ++rows;
      wrong += sound ? 0 : 1;
      matrix += std::string("  ") + standing_name(standing) + " / no failure -> " + (copied.ok ? "ok" : "failed") +
                " | " + shown(after) + (sound ? "" : " WRONG") + "\n";
    }
    EXPECT_GE(seen[FileStep::Write], 1u) << "the copy noted nothing";
    EXPECT_GE(seen[FileStep::Rename], 1u) << "the copy renamed nothing";
    for (FileStep step : kSteps) {
      for (std::uint64_t n = 1; n <= seen[step]; ++n) {
        const std::string row = std::string(standing_name(standing)) + " / " + step_name(step) + " " + std::to_string(n);
        SCOPED_TRACE(row);
        TempFolder temp;
        const Place place(temp.path());
        place.put(standing);
        const auto before = folder_of(place.root);
        auto record = new_record(place);
        const Copied copied = copy_link(place, record, std::make_pair(step, n));
        // The model: a failed step fails the copy and leaves the folder as it was.
        const auto after = folder_of(place.root);
        const bool sound = !copied.ok && after == before && !holds_temporary(after);
        EXPECT_FALSE(copied.ok);
        EXPECT_EQ(shown(after), shown(before));
        EXPECT_FALSE(holds_temporary(after)) << shown(after);
        ++rows;
        wrong += sound ? 0 : 1;
        matrix += "  " + row + " fails -> " + (copied.ok ? "ok" : "failed") + " | " + shown(after) +
                  (sound ? "" : " WRONG") + "\n";
      }
    }
  }
  std::printf("what stands at the destination / failing step -> answer | folder after (%d rows, %d wrong)\n%s", rows,
              wrong, matrix.c_str());
}

// A copy stopped past the note of its link (as a crash would leave it): the
// link stands under its temporary name, the record knows it by its identity,
// and the record's take-back removes it and nothing else; a link of someone
// else's put at that name since stays.
TEST(LinkCopy, TheTakeBackRemovesALinkLeftUnderItsTemporaryName) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "someone's link at the name since" : "the copy's own link");
    TempFolder temp;
    const Place place(temp.path());
    place.put(Standing::File);
    const auto before = folder_of(place.root);
    auto record = new_record(place);
    // The rename fails after the note; the link is put back at its temporary
    // name as the stop would have left it.
    EXPECT_FALSE(copy_link(place, record, std::make_pair(FileStep::Rename, std::uint64_t{1})).ok);
    auto loaded = load_write_record_blocking(place.outside / "record");
    ASSERT_TRUE(loaded && *loaded);
    const RecordedWrite* noted = nullptr;
    for (const RecordedWrite& write : (*loaded)->writes) {
      if (write.step == WriteStep::Temporary) noted = &write;
    }
    ASSERT_NE(noted, nullptr) << "the link's temporary was never noted";
    ASSERT_TRUE(storage::is_temporary_name(noted->path)) << noted->path;
    // The stop: the link at its temporary name, the very one noted (its inode
    // is what the record holds), or another one someone put there.
    const stdfs::path at = place.root / noted->path;
    ASSERT_EQ(::symlink(kLinkTarget, at.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    RecordedWrite own = *noted;
    own.identity.device = static_cast<std::uint64_t>(st.st_dev);
    // Someone else's link is another inode than the one noted.
    own.identity.inode = static_cast<std::uint64_t>(st.st_ino) + (replaced ? 1 : 0);
    // And its birth time, as the note of a link made holds it where the file system tells one.
    const std::optional<std::uint64_t> born = io::psync::birth_time_at(AT_FDCWD, at.c_str());
    own.source = born ? birth_time_text(*born) : std::string();
    LoadedWriteRecord stopped;
    stopped.header = (*loaded)->header;
    stopped.writes = {own};
    auto repo = revision::testing::FolderRepository::open(place.outside / "repo");
    auto context = repo->root_context(base::AddressContext{});
    ProviderHandle taking = FilesystemProvider::make_os(place.root);
    auto taken = run_coro(take_back_recorded_writes(*context, *taking, stopped, nullptr));
    ASSERT_TRUE(taken) << taken.error().debug();
    auto expected = before;
    if (replaced) expected[noted->path] = std::string("link:") + kLinkTarget;
    EXPECT_EQ(shown(folder_of(place.root)), shown(expected));
    std::printf("  %s -> %s\n", replaced ? "someone's link at the name" : "the copy's own link",
                shown(folder_of(place.root)).c_str());
  }
}

}  // namespace
}  // namespace kestrine::revision::fs
