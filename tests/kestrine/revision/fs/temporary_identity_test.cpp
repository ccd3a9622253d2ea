// Every writer that goes through a temporary name knows its temporary by the
// identity it was made with. Enumerated over every writer, every step that
// can fail once the temporary is made (the read of its identity included),
// and whether someone else put a file of their own at the temporary's name
// just after it was made: afterwards the write has failed, its destination
// holds what it held, no temporary of the writer's is left, and the other
// file at the name is there as it was put.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/folder_batch_write.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/merge/text_merge.h"
#include "kestrine/revision/state/state.h"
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

constexpr const char* kPrevious = "what the destination held";
constexpr const char* kNew = "the new content\n";
constexpr const char* kUsers = "a file of the user's";

io::SharedBytes bytes_of(const std::string& text) {
  return io::SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::shared_ptr<io::psync::TemporaryNotes> accepting_notes() {
  auto notes = std::make_shared<io::psync::TemporaryNotes>();
  notes->made = [](const io::FileInfo&) -> io::psync::Result<void> { return {}; };
  notes->own = [](const io::FileInfo&) { return false; };
  return notes;
}

// What one writer is given: the working folder `root`, the destination
// `root/d/f` (holding kPrevious), a folder for everything else (inputs,
// records) outside `root`.
struct Place {
  stdfs::path root;
  stdfs::path outside;
  stdfs::path destination() const { return root / "d" / "f"; }
  stdfs::path temporary() const { return storage::temporary_path_for(destination()); }
};

struct Writer {
  const char* name;
  // The bytes a write with no failure leaves at the destination.
  std::string written;
  // The steps past the creation this writer takes (each fails in a row of its own).
  std::vector<FileStep> later;
  // True when the write reported success; `arm` arms the faults once the
  // writer's own setup (its record of writes, its inputs) is done.
  std::function<bool(const Place&, const std::function<void()>& arm)> write;
  // A failed creation is tried again (an open with its retry policy, a
  // patch that falls back to the whole write): a temporary whose identity
  // could not be read is made anew, unless someone's file has its name.
  bool makes_again = false;
};

ProviderHandle recording_provider(const Place& place) {
  ProviderHandle provider = FilesystemProvider::make_os(place.root);
  auto record = WriteRecord::begin_blocking(place.outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
  EXPECT_TRUE(record) << record.error().to_string();
  if (record) provider->set_write_record(*record);
  return provider;
}

// Large enough to be patched; the old content differs from it in one piece.
const std::string& large_content() {
  static const std::string content = [] {
    std::string text(PATCH_MIN_SIZE + (64 << 10), 'n');
    for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + (i / 97) % 26);
    return text;
  }();
  return content;
}

// The stored content of a node written over the destination by the working
// copy (its record of writes on), whole or, with `patched`, as the changed
// pieces of the old content the store also holds.
bool stored_write(const Place& place, bool patched, const std::function<void()>& arm) {
  auto repo = revision::testing::FolderRepository::open(place.outside / "repo");
  auto context = repo->root_context(base::AddressContext{});
  const auto store = [&](const std::string& content) {
    auto address = run_coro(immutable::write_immutable_content(
        context->revision_store(), context->make_write_options(), io::SharedBytes::copy_of(content), context->id()));
    EXPECT_TRUE(address);
    return address ? *address : base::Address{};
  };
  node::Node node;
  node.flags = node::flags::File;
  node.size = large_content().size();
  node.address = store(large_content());
  std::optional<base::Address> on_disk;
  if (patched) {
    std::string old = large_content();
    for (std::size_t i = 200000; i < 264000; ++i) old[i] = 'o';
    on_disk = store(old);
    write_bytes(place.destination(), old);
  }
  ProviderHandle provider = recording_provider(place);
  arm();
  return run_coro(provider->write_node_file(paths::path_from_str("d/f"), node, *context, on_disk)).has_value();
}


bool merge_text(const Place& place, bool in_working_copy, const std::function<void()>& arm,
                std::optional<bool> executable = std::nullopt) {
  write_bytes(place.outside / "base", "a\nb\nc\n");
  write_bytes(place.outside / "mine", "A\nb\nc\n");
  write_bytes(place.outside / "theirs", "a\nb\nC\n");
  merge::TextMergeRequest request;
  request.write_output = true;
  if (in_working_copy) {
    // The inputs are paths of the working copy too.
    for (const char* name : {"base", "mine", "theirs"}) stdfs::copy_file(place.outside / name, place.root / name);
    request.root = place.root;
    request.base = "base";
    request.mine = "mine";
    request.theirs = "theirs";
    request.output = "d/f";
    auto record = WriteRecord::begin_blocking(place.outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
    EXPECT_TRUE(record);
    if (record) request.write_record = *record;
  } else {
    request.base = (place.outside / "base").string();
    request.mine = (place.outside / "mine").string();
    request.theirs = (place.outside / "theirs").string();
    request.output = place.destination().string();
  }
  request.executable = executable;
  arm();
  auto merged = run_coro(merge::merge_text_files(request));
  return merged.has_value();
}

bool psync_write(const Place& place, const io::psync::TemporaryNotes* notes, const std::function<void()>& arm) {
  arm();
  auto written = io::psync::write_made_then_rename(place.temporary(), place.destination(), bytes_of(kNew), false,
                                                   false, notes);
  return written.has_value();
}

bool batch_write(const Place& place, bool noted, const std::function<void()>& arm) {
  FolderFileWrite w;
  w.target = place.destination();
  w.temporary = place.temporary();
  w.data = bytes_of(kNew);
  const std::vector<FolderFileWrite> files = {w};
  const std::vector<std::string> folders = {"d"};
  PlacementNotes notes;
  notes.temporary = [](std::size_t) { return *accepting_notes(); };
  arm();
  auto outcomes = write_files_in_folder_blocking(place.root, folders, files, false, noted ? &notes : nullptr);
  return outcomes.size() == 1 && outcomes[0].has_value();
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"whole write and rename",
       kNew,
       {FileStep::Write, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) { return psync_write(p, nullptr, arm); }},
      {"whole write and rename, noted",
       kNew,
       {FileStep::Write, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) {
         auto notes = accepting_notes();
         return psync_write(p, notes.get(), arm);
       }},
      {"temporary opened for the caller",
       kPrevious,
       {},
       [](const Place& p, const std::function<void()>& arm) {
         arm();
         auto identity = std::make_shared<io::psync::FileIdentityPair>();
         auto opened = run_coro(io::open_temporary(p.temporary(), nullptr, nullptr, p.destination(), std::nullopt,
                                                   io::psync::TemporaryPlace::Given, nullptr, identity));
         if (!opened) return false;
         // The caller's own later failure: it takes back the file it was handed.
         opened->handle.reset();
         (void)io::psync::remove_file_if_same(p.temporary(), identity->device, identity->inode);
         return true;
       }},
      {"temporary made closed",
       kPrevious,
       {},
       [](const Place& p, const std::function<void()>& arm) {
         arm();
         auto made = io::psync::make_closed_temporary(p.temporary(), nullptr);
         if (!made) return false;
         (void)io::psync::remove_file_if_same(made->path, made->identity.device, made->identity.inode);
         return true;
       }},
      {"folder batch",
       kNew,
       {FileStep::Write, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) { return batch_write(p, false, arm); }},
      {"folder batch, noted",
       kNew,
       {FileStep::Write, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) { return batch_write(p, true, arm); }},
      // The working copy's empty file: its later step that fails is the note
      // of the placing in its record. Its copies and the text merge sync their
      // temporary and rename only the file made, with no fallback: a failed
      // sync or rename is a failed write, the destination as it was.
      {"working copy: empty file",
       "",
       {FileStep::Write},
       [](const Place& p, const std::function<void()>& arm) {
         auto provider = recording_provider(p);
         arm();
         return run_coro(provider->create_empty_file(paths::path_from_str("d/f"))).has_value();
       }},
      {"working copy: copy",
       kNew,
       {FileStep::Write, FileStep::Sync, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) {
         write_bytes(p.root / "source", kNew);
         auto provider = recording_provider(p);
         arm();
         return run_coro(provider->copy_file(paths::path_from_str("source"), paths::path_from_str("d/f"))).has_value();
       }},
      {"text merge",
       "A\nb\nC\n",
       {FileStep::Write, FileStep::Sync, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) { return merge_text(p, false, arm); }},
      {"text merge in the working copy",
       "A\nb\nC\n",
       {FileStep::Write, FileStep::Sync, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) { return merge_text(p, true, arm); }},
      {"working copy: stored file",
       large_content(),
       {FileStep::Write, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) { return stored_write(p, false, arm); },
       true},
      {"working copy: stored file, patched",
       large_content(),
       {FileStep::Write, FileStep::Rename},
       [](const Place& p, const std::function<void()>& arm) { return stored_write(p, true, arm); },
       true},
  };
  return all;
}

const char* step_name(std::optional<FileStep> step) {
  if (!step) return "none";
  switch (*step) {
    case FileStep::Identity: return "identity";
    case FileStep::Write: return "write";
    case FileStep::Rename: return "rename";
    case FileStep::Sync: return "sync";
    default: return "other";
  }
}

// What the folder of the destination holds, name -> content.
std::map<std::string, std::string> folder_of(const Place& place) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(place.destination().parent_path())) {
    out[entry.path().filename().string()] = entry.is_regular_file() ? read_bytes(entry.path()) : "<not a file>";
  }
  return out;
}

std::string shown(const std::map<std::string, std::string>& folder, const Place& place) {
  std::string out;
  for (const auto& [name, content] : folder) {
    const bool temporary = name == place.temporary().filename().string();
    std::string text = content.size() > 24 ? content.substr(0, 24) + "..." : content;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) text.replace(at, 1, "\\n");
    out += (temporary ? std::string("<temporary name>") : name) + "=\"" + text + "\" ";
  }
  return out;
}

TEST(TemporaryIdentity, AFailedWriteTakesBackOnlyTheTemporaryItMade) {
  struct Seen {
    std::string row;
    bool ok = false;
    std::string expected;
    std::string folder;
  };
  std::vector<Seen> matrix;
  int intrusions = 0;
  for (const Writer& writer : writers()) {
    std::vector<std::optional<FileStep>> faults = {std::nullopt, FileStep::Identity};
    for (FileStep step : writer.later) faults.emplace_back(step);
    for (const std::optional<FileStep>& fault : faults) {
      for (bool intrude : {false, true}) {
        const std::string row = std::string(writer.name) + " / " + step_name(fault) + (intrude ? " / user's file at the name" : "");
        SCOPED_TRACE(row);
        TempFolder temp;
        const Place place{temp.path() / "work", temp.path() / "outside"};
        stdfs::create_directories(place.outside);
        write_bytes(place.destination(), kPrevious);
        bool intruded = false;
        bool made = false;
        // The identity is read as the temporary is made: armed before the
        // write. A later step is armed once the temporary stands at its name,
        // so that it fails past the creation whatever the writer noted first.
        const bool later = fault && *fault != FileStep::Identity;
        std::string previous;
        const auto arm = [&] {
          previous = read_bytes(place.destination());
          if (fault && !later) io::faults::fail_nth(*fault, 1);
          io::faults::on_temporary_made([&](const stdfs::path& path) {
            // The first temporary made only (its identity read once at most by
            // now): one made again after a failed read that someone then
            // replaces meets no failure of its own, and its rename takes what
            // stands at the name, as in the rows with no failure.
            if (path.filename() != place.temporary().filename() || made ||
                io::faults::steps_seen(FileStep::Identity) > 1) {
              return;
            }
            made = true;
            if (later) io::faults::fail_nth(*fault, 1, 5, true);
            if (!intrude) return;
            // Someone removes the file just made and puts one of their own there.
            ::unlink(path.c_str());
            std::ofstream(path, std::ios::binary) << kUsers;
            intruded = true;
          });
        };
        const bool ok = writer.write(place, arm);
        const std::uint64_t reached = fault ? io::faults::steps_seen(*fault) : 1;
        io::faults::reset();
        intrusions += intruded ? 1 : 0;
        // A writer that fills its temporary after making it finds someone
        // else's file there and stops before the failing step.
        if (!intruded) {
          EXPECT_GE(reached, 1u) << "the failing step was never reached";
        }

        // The model: a write with no failure replaces the destination and
        // leaves nothing else; a failed one leaves the destination as it was;
        // a file someone else put at the temporary name is always theirs.
        std::map<std::string, std::string> expected;
        // A writer that renames its temporary into place refuses to move
        // anything else that stands at its name over the destination.
        const bool renames = !writer.later.empty();
        const bool expected_ok = fault ? (*fault == FileStep::Identity && writer.makes_again && !intruded)
                                       : !(intruded && renames);
        expected["f"] = expected_ok ? writer.written : previous;
        if (intruded) expected[place.temporary().filename().string()] = kUsers;
        const std::map<std::string, std::string> seen = folder_of(place);
        EXPECT_EQ(ok, expected_ok);
        EXPECT_TRUE(seen == expected) << "seen: " << shown(seen, place) << " expected: " << shown(expected, place);
        matrix.push_back({row, ok, shown(expected, place), shown(seen, place)});
      }
    }
  }
  // Someone's file was put at the name in the rows that ask it (the creation
  // of an unnamed temporary names it only after its identity is read).
  EXPECT_GT(intrusions, 10);
  std::ostringstream out;
  out << "writer / failing step / someone's file at the name -> answer | expected folder | seen folder\n";
  for (const Seen& s : matrix) {
    out << "  " << s.row << " -> " << (s.ok ? "ok" : "failed") << " | " << s.expected << "| " << s.folder << "\n";
  }
  std::cout << out.str();
}

// The writers that fill a temporary made closed and then rename it into
// place: the working copy's copy and the text merge in the working copy (its
// output executable, so that its bits are set as well).
struct PlacingWriter {
  const char* name;
  std::string written;
  std::function<bool(const Place&, const std::function<void()>& arm)> write;
  // The first step of this kind taken while the temporary stands at its name
  // is one of its fill (the merge's writes; the copy, which writes outside the
  // fault seam, its sync).
  FileStep filling;
};

const std::vector<PlacingWriter>& placing_writers() {
  static const std::vector<PlacingWriter> all = {
      {"working copy: copy", kNew,
       [](const Place& p, const std::function<void()>& arm) {
         write_bytes(p.root / "source", kNew);
         auto provider = recording_provider(p);
         arm();
         return run_coro(provider->copy_file(paths::path_from_str("source"), paths::path_from_str("d/f"))).has_value();
       },
       FileStep::Sync},
      {"text merge in the working copy, executable", "A\nb\nC\n",
       [](const Place& p, const std::function<void()>& arm) { return merge_text(p, true, arm, true); },
       FileStep::Write},
  };
  return all;
}

// Someone puts a file of their own at the temporary's name once the writer
// began to fill its temporary: the record of
// writes never takes that file for the writer's (so no take-back can remove
// it), its bits are never changed, the write fails and the destination keeps
// what it held.
TEST(TemporaryIdentity, APlacingIsNotedByTheFileMadeNeverByWhatStandsAtItsName) {
  std::printf("writer -> answer | notes of the user's file | user's file bits\n");
  for (const PlacingWriter& writer : placing_writers()) {
    SCOPED_TRACE(writer.name);
    TempFolder temp;
    const Place place{temp.path() / "work", temp.path() / "outside"};
    stdfs::create_directories(place.outside);
    write_bytes(place.destination(), kPrevious);
    const stdfs::path users = place.root / "d" / "users";
    struct stat put {};
    bool swapped = false;
    const auto arm = [&] {
      io::faults::on_step(writer.filling, [&](std::uint64_t) {
        if (swapped || !stdfs::exists(place.temporary())) return;
        write_bytes(users, kUsers);
        ::chmod(users.c_str(), 0644);
        ASSERT_EQ(::rename(users.c_str(), place.temporary().c_str()), 0);
        ASSERT_EQ(::lstat(place.temporary().c_str(), &put), 0);
        swapped = true;
      });
    };
    const bool ok = writer.write(place, arm);
    io::faults::reset();
    ASSERT_TRUE(swapped) << "the temporary was never filled";
    auto record = load_write_record_blocking(place.outside / "record");
    ASSERT_TRUE(record && *record);
    int users_notes = 0;
    for (const RecordedWrite& write : (*record)->writes) {
      if (write.identity.inode == static_cast<std::uint64_t>(put.st_ino) &&
          write.identity.device == static_cast<std::uint64_t>(put.st_dev)) {
        ++users_notes;
      }
    }
    struct stat after {};
    ASSERT_EQ(::lstat(place.temporary().c_str(), &after), 0);
    std::printf("  %s -> %s | %d | %o\n", writer.name, ok ? "ok" : "failed", users_notes, after.st_mode & 07777);
    EXPECT_FALSE(ok);
    EXPECT_EQ(users_notes, 0);
    EXPECT_EQ(after.st_ino, put.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(read_bytes(place.temporary()), kUsers);
    EXPECT_EQ(read_bytes(place.destination()), kPrevious);
  }
}

// A power loss right after the write answered: its destination holds the new
// content (synced before its rename, the rename synced after), never the old
// one nor an empty file.
TEST(TemporaryIdentity, APlacedFileSurvivesAPowerLossRightAfterItsWrite) {
  for (const PlacingWriter& writer : placing_writers()) {
    SCOPED_TRACE(writer.name);
    TempFolder temp;
    const Place place{temp.path() / "work", temp.path() / "outside"};
    stdfs::create_directories(place.outside);
    write_bytes(place.destination(), kPrevious);
    const bool ok = writer.write(place, [] { io::faults::track_unsynced(); });
    io::faults::drop_unsynced();
    io::faults::reset();
    const std::string after = stdfs::exists(place.destination()) ? read_bytes(place.destination()) : "<none>";
    std::printf("  %s -> %s, after a power loss: %zu bytes\n", writer.name, ok ? "ok" : "failed", after.size());
    ASSERT_TRUE(ok);
    EXPECT_EQ(after, writer.written);
  }
}

// A removal of a file known by its identity removes only the file it looked
// at. Each row puts something at the name (nothing, the file looked for, a
// file of the user's) and may have someone put a file of their own there
// just before the unlink; the model: the file looked for goes when it stood
// there, and a file of the user's is always left, as it was, at the name.
TEST(TemporaryIdentity, ARemovalByIdentityRemovesOnlyTheFileItLookedAt) {
  enum class Standing { Nothing, Ours, Users };
  const auto name_of = [](Standing s) {
    return s == Standing::Nothing ? "nothing" : s == Standing::Ours ? "the file looked for" : "the user's file";
  };
  std::printf("at the name / someone's file put there before the unlink -> removed | left at the name\n");
  for (Standing standing : {Standing::Nothing, Standing::Ours, Standing::Users}) {
    for (bool racing : {false, true}) {
      SCOPED_TRACE(std::string(name_of(standing)) + (racing ? ", raced" : ""));
      TempFolder temp;
      const stdfs::path folder = temp.path() / "d";
      stdfs::create_directories(folder);
      const stdfs::path name = folder / "t";
      const stdfs::path ours = folder / "ours";
      write_bytes(ours, "made for a write");
      struct stat looked_for {};
      ASSERT_EQ(::lstat(ours.c_str(), &looked_for), 0);
      if (standing == Standing::Ours) stdfs::rename(ours, name);
      if (standing == Standing::Users) write_bytes(name, kUsers);
      bool raced = false;
      if (racing) {
        io::faults::on_step(FileStep::Remove, [&](std::uint64_t) {
          write_bytes(folder / "racer", kUsers);
          ASSERT_EQ(::rename((folder / "racer").c_str(), name.c_str()), 0);
          raced = true;
        });
      }
      auto removed = io::psync::remove_file_if_same(name, looked_for.st_dev, looked_for.st_ino);
      io::faults::reset();
      // The model.
      const bool expected_removed = standing == Standing::Ours;
      const bool users_expected = standing == Standing::Users || (racing && expected_removed);
      ASSERT_TRUE(removed) << removed.error().to_string();
      const bool left = stdfs::exists(name);
      std::printf("  %-19s / %-3s -> %s | %s\n", name_of(standing), racing ? "yes" : "no",
                  *removed ? "removed" : "kept", left ? read_bytes(name).c_str() : "<nothing>");
      EXPECT_EQ(*removed, expected_removed);
      EXPECT_EQ(raced, racing && expected_removed);
      EXPECT_EQ(left, users_expected);
      if (users_expected) {
        EXPECT_EQ(read_bytes(name), kUsers);
      }
      // Nothing set aside is left behind.
      std::set<std::string> names;
      for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
      std::set<std::string> expected_names;
      if (users_expected) expected_names.insert("t");
      if (standing != Standing::Ours) expected_names.insert("ours");
      EXPECT_EQ(names, expected_names);
    }
  }
}


// Whose file a removal by identity finds at the name: the file looked for,
// or one the user put there since (the one looked for is elsewhere by then).
enum class Whose { Ours, Users };
const char* whose_name(Whose w) { return w == Whose::Ours ? "ours" : "the user's"; }

// The folder's entries, name -> content.
std::map<std::string, std::string> entries_of(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = entry.is_regular_file() ? read_bytes(entry.path()) : "<not a file>";
  }
  return out;
}

// Puts the file looked for (new scene bytes) at `name`, or, for the user's
// row, keeps it elsewhere in `folder` and puts the user's file at `name`;
// answers the looked-for file's lstat.
struct stat put_at(const stdfs::path& name, Whose whose) {
  const stdfs::path kept = name.parent_path().parent_path() / "kept-elsewhere";
  write_bytes(kept, kNew);
  struct stat looked_for {};
  EXPECT_EQ(::lstat(kept.c_str(), &looked_for), 0);
  if (whose == Whose::Ours) {
    stdfs::rename(kept, name);
  } else {
    write_bytes(name, kUsers);
  }
  return looked_for;
}

// Every step of a removal by identity failing in turn (each occurrence of
// each step kind a clean run takes, counted at run time) on the file looked
// for and on the user's. The model: a removal that answers success removed
// ours and left the user's; one that fails answered an error, and the
// user's file is at its name, or, only when putting it back is what failed,
// under the set-aside name the error names. A later removal with no fault
// ends every row the same way: ours gone, the user's at its name, nothing
// under any other name.
TEST(TemporaryIdentity, EveryFailingStepOfARemovalIsAnErrorAndLeavesTheUsersFileFindable) {
  const std::vector<FileStep> kinds = {FileStep::SetAside, FileStep::Look, FileStep::Remove, FileStep::PutBack};
  const auto kind_name = [](FileStep k) {
    switch (k) {
      case FileStep::SetAside: return "set aside";
      case FileStep::Look: return "look";
      case FileStep::Remove: return "unlink";
      case FileStep::PutBack: return "put back";
      default: return "other";
    }
  };
  std::printf("whose / failing step #n -> answer | name | set aside | after a second removal\n");
  int rows = 0;
  for (Whose whose : {Whose::Ours, Whose::Users}) {
    // The steps a clean removal takes.
    std::map<FileStep, std::uint64_t> counted;
    {
      TempFolder temp;
      const stdfs::path folder = temp.path() / "d";
      stdfs::create_directories(folder);
      const struct stat looked_for = put_at(folder / "t", whose);
      io::faults::fail_nth(FileStep::Write, 0);
      auto removed = io::psync::remove_file_if_same(folder / "t", looked_for.st_dev, looked_for.st_ino);
      ASSERT_TRUE(removed) << removed.error().to_string();
      for (FileStep k : kinds) counted[k] = io::faults::steps_seen(k);
      io::faults::reset();
    }
    // The unlink fails before any put back of ours: that put back is a step too.
    if (whose == Whose::Ours) counted[FileStep::PutBack] = 1;
    for (FileStep kind : kinds) {
      for (std::uint64_t n = 1; n <= counted[kind]; ++n) {
        SCOPED_TRACE(std::string(whose_name(whose)) + ", " + kind_name(kind) + " #" + std::to_string(n));
        TempFolder temp;
        const stdfs::path folder = temp.path() / "d";
        stdfs::create_directories(folder);
        const stdfs::path name = folder / "t";
        const std::string aside = stdfs::path(io::psync::set_aside_name_of(name)).filename().string();
        EXPECT_TRUE(aside.ends_with(storage::TEMPORARY_FILE_SUFFIX)) << aside;
        const struct stat looked_for = put_at(name, whose);
        if (kind == FileStep::PutBack && whose == Whose::Ours) io::faults::fail_nth(FileStep::Remove, 1);
        io::faults::fail_nth(kind, n);
        auto removed = io::psync::remove_file_if_same(name, looked_for.st_dev, looked_for.st_ino);
        io::faults::reset();
        const auto after = entries_of(folder);
        // The model.
        const bool at_name = after.count("t") != 0;
        const bool set_aside = after.count(aside) != 0;
        if (removed) {
          EXPECT_EQ(*removed, whose == Whose::Ours);
          EXPECT_EQ(at_name, whose == Whose::Users);
          EXPECT_FALSE(set_aside);
        } else {
          const bool stranded = kind == FileStep::PutBack;
          EXPECT_EQ(set_aside, stranded);
          EXPECT_EQ(at_name, !stranded);
          if (stranded) {
            EXPECT_NE(removed.error().to_string().find(aside), std::string::npos) << removed.error().to_string();
          }
        }
        const std::string where = at_name ? after.at("t") : set_aside ? after.at(aside) : "";
        if (whose == Whose::Users) {
          EXPECT_EQ(where, kUsers);
        }
        EXPECT_LE(after.size(), 1u);
        // A second removal, with no fault, settles what the first left.
        auto again = io::psync::remove_file_if_same(name, looked_for.st_dev, looked_for.st_ino);
        ASSERT_TRUE(again) << again.error().to_string();
        std::map<std::string, std::string> expected;
        if (whose == Whose::Users) expected["t"] = kUsers;
        EXPECT_EQ(entries_of(folder), expected);
        std::printf("  %-10s / %-9s #%llu -> %-5s | %-3s | %-3s | %s\n", whose_name(whose), kind_name(kind),
                    static_cast<unsigned long long>(n), removed ? (*removed ? "true" : "false") : "error",
                    at_name ? "yes" : "no", set_aside ? "yes" : "no",
                    entries_of(folder).empty() ? "empty" : "the user's at its name");
        ++rows;
      }
    }
  }
  std::printf("(%d rows)\n", rows);
}

// A removal killed after it set the entry aside (before its look, before its
// unlink or put back), as a take-back's removal of a temporary left by a
// stopped write would be, for each kind of note (a placing whose rename
// never ran, a temporary) and whose file stood there. The record's take-back
// run again afterwards: ours is gone, the user's is back at its name and
// told as kept, and nothing is left under the set-aside name.
TEST(TemporaryIdentity, ATakeBackAfterAKilledRemovalSettlesWhatWasSetAside) {
  enum class Note { Placed, Temporary };
  enum class Kill { BeforeTheLook, BeforeTheUnlinkOrPutBack };
  std::printf("note / whose / killed -> after the kill | after the take-back\n");
  for (Note note : {Note::Placed, Note::Temporary}) {
    for (Whose whose : {Whose::Ours, Whose::Users}) {
      for (Kill kill : {Kill::BeforeTheLook, Kill::BeforeTheUnlinkOrPutBack}) {
        const std::string row = std::string(note == Note::Placed ? "placed" : "temporary") + " / " +
                                whose_name(whose) + " / " +
                                (kill == Kill::BeforeTheLook ? "before the look" : "before the unlink or put back");
        SCOPED_TRACE(row);
        TempFolder temp;
        const stdfs::path root = temp.path() / "root";
        const stdfs::path outside = temp.path() / "outside";
        stdfs::create_directories(root / "d");
        stdfs::create_directories(outside);
        const stdfs::path destination = root / "d" / "f";
        const stdfs::path temporary = storage::temporary_path_for(destination);
        const stdfs::path aside = io::psync::set_aside_name_of(temporary);
        const struct stat looked_for = put_at(temporary, whose);
        RecordedWrite write;
        write.step = note == Note::Placed ? WriteStep::Placed : WriteStep::Temporary;
        write.path = note == Note::Placed ? "d/f" : temporary_text_for("d/f");
        write.identity = identity_of(io::file_info_from_stat(looked_for, true));
        // The child: the removal the take-back runs, killed midway.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
          if (kill == Kill::BeforeTheLook) {
            io::faults::kill_at_nth(FileStep::Look, 2);
          } else {
            io::faults::kill_at_nth(whose == Whose::Ours ? FileStep::Remove : FileStep::PutBack, 1);
          }
          (void)io::psync::remove_file_if(temporary, [&write](const struct stat& st) {
            return S_ISREG(st.st_mode) && identity_of(io::file_info_from_stat(st, true)) == write.identity;
          });
          ::_exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the removal was not killed";
        // Killed with the entry set aside, nothing at its name.
        ASSERT_FALSE(stdfs::exists(stdfs::symlink_status(temporary)));
        ASSERT_TRUE(stdfs::exists(stdfs::symlink_status(aside)));
        const std::string killed_state = std::to_string(entries_of(root / "d").size()) + " entry, set aside";
        LoadedWriteRecord stopped;
        stopped.header = WriteRecordHeader{MERGE_WRITES, {}, {}};
        stopped.writes = {write};
        auto repo = revision::testing::FolderRepository::open(outside / "repo");
        auto context = repo->root_context(base::AddressContext{});
        ProviderHandle taking = FilesystemProvider::make_os(root);
        auto taken = run_coro(take_back_recorded_writes(*context, *taking, stopped, nullptr));
        ASSERT_TRUE(taken) << taken.error().debug();
        // The model.
        std::map<std::string, std::string> expected;
        if (whose == Whose::Users) expected[temporary.filename().string()] = kUsers;
        const auto after = entries_of(root / "d");
        EXPECT_EQ(after, expected);
        EXPECT_EQ(taken->taken_back, whose == Whose::Ours ? 1u : 0u);
        EXPECT_EQ(taken->kept, whose == Whose::Users ? 1u : 0u);
        std::printf("  %s -> %s | %s, taken back %zu, kept %zu\n", row.c_str(), killed_state.c_str(),
                    after.empty() ? "nothing left" : "the user's at its name", taken->taken_back, taken->kept);
      }
    }
  }
}


// A rename of a temporary over its destination (moved first to its placing
// name, looked at there, then over the destination) stopped before each of
// its steps (each counted at run time from a run with no stop) and after its
// last, in a child; then the take-back of what its writer had noted (the
// temporary, the placing at the destination, both), with the placing name
// left as the stop left it or holding a stranger's file (put there over
// whatever stood there), onto an empty revision. The model: the renames done before the stop are
// one per step that precedes a rename; afterwards nothing of ours stands
// anywhere but at the destination, and there only when the rename went
// through and nothing noted its placing (the take-back of a placing puts
// back what the revision holds: nothing, here); otherwise the destination
// holds what it held; the stranger's file is where it was put.
TEST(TemporaryIdentity, ATakeBackAfterAStoppedRenameLeavesNothingOfOursAndKeepsAStrangersFile) {
  const std::vector<FileStep> kinds = {FileStep::Rename, FileStep::FlaggedRename, FileStep::Place};
  const auto precedes_a_rename = [](FileStep kind) { return kind == FileStep::FlaggedRename || kind == FileStep::Place; };
  const auto kind_label = [](FileStep kind) {
    return kind == FileStep::Rename ? "rename" : kind == FileStep::FlaggedRename ? "first rename" : "over the destination";
  };
  struct Setup {
    stdfs::path root;
    stdfs::path destination;
    io::psync::MadeTemporary made;
    FileIdentity identity;
  };
  const auto set_up = [](const stdfs::path& base) {
    Setup setup;
    setup.root = base / "root";
    setup.destination = setup.root / "d" / "f";
    write_bytes(setup.destination, kPrevious);
    auto made = io::psync::make_closed_temporary(storage::temporary_path_for(setup.destination), nullptr);
    EXPECT_TRUE(made) << made.error().to_string();
    if (!made) return setup;
    setup.made = *made;
    write_bytes(made->path, kNew);
    struct stat st {};
    EXPECT_EQ(::lstat(made->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, made->identity.inode);
    setup.identity = identity_of(io::file_info_from_stat(st, true));
    return setup;
  };
  // The steps of a rename with no stop, in the order they run.
  std::vector<std::pair<FileStep, std::uint64_t>> steps;
  {
    TempFolder temp;
    const Setup setup = set_up(temp.path());
    ASSERT_FALSE(setup.made.path.empty());
    for (FileStep kind : kinds) {
      io::faults::kill_at_nth(kind, 0);
      io::faults::on_step(kind, [&steps, kind](std::uint64_t n) { steps.emplace_back(kind, n); });
    }
    auto renamed = io::psync::rename_made_temporary(setup.made.path, setup.made.identity, setup.destination);
    io::faults::reset();
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    ASSERT_EQ(read_bytes(setup.destination), kNew);
  }
  ASSERT_FALSE(steps.empty());
  enum class Notes { Temporary, Placed, Both };
  const auto notes_name = [](Notes n) {
    return n == Notes::Temporary ? "temporary noted" : n == Notes::Placed ? "placing noted" : "both noted";
  };
  std::printf("stopped before / notes / placing name -> after the stop | after the take-back\n");
  for (std::size_t stop = 0; stop <= steps.size(); ++stop) {
    std::size_t renames_done = 0;
    for (std::size_t i = 0; i < stop; ++i) renames_done += precedes_a_rename(steps[i].first) ? 1 : 0;
    const std::string stop_name = stop == steps.size() ? std::string("nothing (it ran through)")
                                                       : std::string(kind_label(steps[stop].first)) + " #" +
                                                             std::to_string(steps[stop].second);
    for (Notes notes : {Notes::Temporary, Notes::Placed, Notes::Both}) {
      for (bool stranger : {false, true}) {
        const std::string row = stop_name + " / " + notes_name(notes) + " / " + (stranger ? "a stranger's" : "as left");
        SCOPED_TRACE(row);
        TempFolder temp;
        const Setup setup = set_up(temp.path());
        ASSERT_FALSE(setup.made.path.empty());
        const stdfs::path placing = io::psync::placing_path_of(setup.made.path, setup.made.identity);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
          if (stop < steps.size()) io::faults::kill_at_nth(steps[stop].first, steps[stop].second);
          auto renamed = io::psync::rename_made_temporary(setup.made.path, setup.made.identity, setup.destination);
          ::_exit(renamed ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (stop < steps.size()) {
          ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the rename was not stopped";
        } else {
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rename failed";
        }
        // Where the stop left ours, by the model.
        const stdfs::path ours_at =
            renames_done == 0 ? setup.made.path : renames_done == 1 ? placing : setup.destination;
        struct stat st {};
        ASSERT_EQ(::lstat(ours_at.c_str(), &st), 0) << ours_at;
        ASSERT_EQ(st.st_ino, setup.made.identity.inode);
        const auto stopped_at = entries_of(setup.root / "d");
        if (stranger) {
          const stdfs::path theirs = temp.path() / "theirs";
          write_bytes(theirs, kUsers);
          stdfs::rename(theirs, placing);
        }
        RecordedWrite temporary_note;
        temporary_note.step = WriteStep::Temporary;
        temporary_note.path = temporary_text_for("d/f");
        temporary_note.identity = setup.identity;
        RecordedWrite placed_note = temporary_note;
        placed_note.step = WriteStep::Placed;
        placed_note.path = "d/f";
        LoadedWriteRecord record;
        record.header = WriteRecordHeader{MERGE_WRITES, {}, {}};
        if (notes != Notes::Placed) record.writes.push_back(temporary_note);
        if (notes != Notes::Temporary) record.writes.push_back(placed_note);
        auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
        auto context = repo->root_context(base::AddressContext{});
        auto empty = state::RevisionState::new_empty(state::state_storage(*context));
        ProviderHandle taking = FilesystemProvider::make_os(setup.root);
        auto taken = run_coro(take_back_recorded_writes(*context, *taking, record, empty));
        ASSERT_TRUE(taken) << taken.error().debug();
        // The model.
        std::map<std::string, std::string> expected;
        if (renames_done < 2) {
          expected["f"] = kPrevious;
        } else if (notes == Notes::Temporary) {
          expected["f"] = kNew;
        }
        if (stranger) expected[placing.filename().string()] = kUsers;
        const auto after = entries_of(setup.root / "d");
        EXPECT_EQ(after, expected);
        const auto listed = [&](const std::map<std::string, std::string>& entries) {
          std::string out;
          for (const auto& [name, content] : entries) {
            const std::string shown_name = name == setup.made.path.filename().string() ? "<temporary>"
                                           : name == placing.filename().string()     ? "<placing>"
                                                                                     : name;
            out += shown_name + "=" + (content == kNew ? "ours" : content == kUsers ? "stranger's" : "old") + " ";
          }
          return out.empty() ? std::string("nothing ") : out;
        };
        std::printf("  %s -> %s| %staken back %zu, kept %zu\n", row.c_str(), listed(stopped_at).c_str(),
                    listed(after).c_str(), taken->taken_back, taken->kept);
      }
    }
  }
}


// A noted write that finds someone's file at its temporary name takes a name
// drawn beside it (TemporaryPlace::Beside). Killed before each of its steps
// in turn (every step a run with no stop takes, counted at run time: the
// note, the content, the renames to its placing name and over the
// destination) and then taken back by its record: the record names the
// drawn name, and the take-back finds the file there or at that name's
// placing name. The model: the destination holds what it held (the new
// content only when the write ran through: nothing noted its placing), the
// user's file at the temporary name stays, and nothing else is left.
TEST(TemporaryIdentity, AWriteUnderADrawnNameStoppedAtAnyStepIsTakenBack) {
  const std::vector<FileStep> kinds = {FileStep::Write, FileStep::Sync,          FileStep::Rename,
                                       FileStep::Identity, FileStep::FlaggedRename, FileStep::Place};
  const auto kind_label = [](FileStep kind) {
    switch (kind) {
      case FileStep::Write: return "write";
      case FileStep::Sync: return "sync";
      case FileStep::Rename: return "rename";
      case FileStep::Identity: return "identity";
      case FileStep::FlaggedRename: return "rename to the placing name";
      case FileStep::Place: return "rename over the destination";
      default: return "other";
    }
  };
  const auto prepared = [](const stdfs::path& base) {
    const Place place{base / "work", base / "outside"};
    stdfs::create_directories(place.outside);
    write_bytes(place.destination(), kPrevious);
    write_bytes(place.temporary(), kUsers);
    return place;
  };
  const auto begin = [](const Place& place) {
    auto record = WriteRecord::begin_blocking(place.outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
    EXPECT_TRUE(record) << record.error().to_string();
    return record ? *record : nullptr;
  };
  const auto write = [](const Place& place, const std::shared_ptr<WriteRecord>& record) {
    const io::psync::TemporaryNotes notes = record->temporary_notes(temporary_text_for("d/f"));
    return io::psync::write_made_then_rename(place.temporary(), place.destination(), bytes_of(kNew), false, false,
                                             &notes, io::psync::TemporaryPlace::Beside);
  };
  std::vector<std::pair<FileStep, std::uint64_t>> steps;
  {
    TempFolder temp;
    const Place place = prepared(temp.path());
    auto record = begin(place);
    ASSERT_TRUE(record);
    for (FileStep kind : kinds) {
      io::faults::kill_at_nth(kind, 0);
      io::faults::on_step(kind, [&steps, kind](std::uint64_t n) { steps.emplace_back(kind, n); });
    }
    auto written = write(place, record);
    io::faults::reset();
    ASSERT_TRUE(written) << written.error().error.to_string();
    ASSERT_EQ(read_bytes(place.destination()), kNew);
    ASSERT_EQ(read_bytes(place.temporary()), kUsers);
  }
  ASSERT_FALSE(steps.empty());
  std::string matrix;
  int wrong = 0;
  for (std::size_t stop = 0; stop <= steps.size(); ++stop) {
    const bool through = stop == steps.size();
    const std::string row = through ? std::string("nothing (it ran through)")
                                    : std::string(kind_label(steps[stop].first)) + " #" +
                                          std::to_string(steps[stop].second);
    SCOPED_TRACE(row);
    TempFolder temp;
    const Place place = prepared(temp.path());
    {
      auto record = begin(place);
      ASSERT_TRUE(record);
      std::fflush(nullptr);
      const pid_t child = ::fork();
      if (child == 0) {
        if (!through) io::faults::kill_at_nth(steps[stop].first, steps[stop].second);
        ::_exit(write(place, record) ? 0 : 1);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!through) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write was not stopped";
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed";
      }
    }
    const std::string given = place.temporary().filename().string();
    const auto named = [&](const std::map<std::string, std::string>& entries) {
      std::string out;
      for (const auto& [name, content] : entries) {
        const std::string shown_name = name == given                      ? "<temporary name>"
                                       : name.find(".placing-") != std::string::npos ? "<placing name>"
                                       : name.starts_with(given + ".")    ? "<drawn name>"
                                                                          : name;
        out += shown_name + "=" +
               (content == kNew ? "new" : content == kUsers ? "user's" : content == kPrevious ? "old" : "partly written") + " ";
      }
      return out;
    };
    const std::string stopped = named(entries_of(place.destination().parent_path()));
    auto loaded = load_write_record_blocking(place.outside / "record");
    ASSERT_TRUE(loaded && *loaded);
    // The file made under the drawn name is noted there (a try at the
    // temporary name itself, refused by the user's file, may be noted first).
    const bool drawn_noted = !(*loaded)->writes.empty() && (*loaded)->writes.back().step == WriteStep::Temporary &&
                             (*loaded)->writes.back().path.starts_with("d/" + given + ".");
    if (stopped.find("<drawn name>") != std::string::npos || stopped.find("<placing name>") != std::string::npos) {
      EXPECT_TRUE(drawn_noted) << "the file made is not noted at the name drawn";
    }
    auto repo = revision::testing::FolderRepository::open(place.outside / "repo");
    auto context = repo->root_context(base::AddressContext{});
    auto empty = state::RevisionState::new_empty(state::state_storage(*context));
    ProviderHandle taking = FilesystemProvider::make_os(place.root);
    auto taking_back = take_back_recorded_writes(*context, *taking, **loaded, empty);
    auto taken = run_coro(std::move(taking_back));
    ASSERT_TRUE(taken) << taken.error().debug();
    // The model.
    const std::map<std::string, std::string> expected = {{"f", through ? kNew : kPrevious}, {given, kUsers}};
    const auto after = entries_of(place.destination().parent_path());
    EXPECT_EQ(after, expected);
    wrong += after == expected ? 0 : 1;
    matrix += "  " + row + " -> " + stopped + "| " + named(after) + (after == expected ? "" : " WRONG") + "\n";
  }
  std::printf("stopped before -> after the stop | after the take-back (%zu rows, %d wrong)\n%s", steps.size() + 1,
              wrong, matrix.c_str());
}


constexpr const char* PLACING_KILL_DIR = "KESTRINE_PLACING_KILL_DIR";
constexpr const char* PLACING_KILL_WRITER = "KESTRINE_PLACING_KILL_WRITER";
constexpr const char* PLACING_KILL_AT = "KESTRINE_PLACING_KILL_AT";

// Run only as the child of the test below: the writer's write, killed just
// before the nth rename from a placing name over a destination (none with
// an `at` of 0: those renames are counted into "steps"); what the
// destination held just before is kept in "previous".
TEST(TemporaryIdentityChild, WritesThroughTheWorkingCopy) {
  const char* dir = std::getenv(PLACING_KILL_DIR);
  if (dir == nullptr) GTEST_SKIP() << "run by AWorkingCopyWriteStoppedBetweenItsRenamesIsTakenBack";
  const Writer& writer = writers()[std::strtoul(std::getenv(PLACING_KILL_WRITER), nullptr, 10)];
  const std::uint64_t at = std::strtoull(std::getenv(PLACING_KILL_AT), nullptr, 10);
  const Place place{stdfs::path(dir) / "work", stdfs::path(dir) / "outside"};
  const bool written = writer.write(place, [&] {
    write_bytes(stdfs::path(dir) / "previous", read_bytes(place.destination()));
    io::faults::kill_at_nth(FileStep::Place, at);
  });
  const std::uint64_t seen = io::faults::steps_seen(FileStep::Place);
  io::faults::reset();
  if (!written) ::_exit(3);
  std::ofstream(stdfs::path(dir) / "steps") << seen;
  ::_exit(0);
}

// Every writer of the working copy that keeps a record, killed between the
// two renames of each placing its write makes (counted at run time from a
// write with no stop), in a fresh program; then the take-back of its record
// onto an empty revision. The model: the destination holds what it held
// before the write, and nothing else the write made is left beside it.
TEST(TemporaryIdentity, AWorkingCopyWriteStoppedBetweenItsRenamesIsTakenBack) {
  const auto run_child = [](const stdfs::path& dir, std::size_t writer, std::uint64_t at) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      // A fresh program: the I/O threads of this one do not survive a fork.
      ::setenv(PLACING_KILL_DIR, dir.c_str(), 1);
      ::setenv(PLACING_KILL_WRITER, std::to_string(writer).c_str(), 1);
      ::setenv(PLACING_KILL_AT, std::to_string(at).c_str(), 1);
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      ::execl("/proc/self/exe", "kestrine_revision_fs_test",
              "--gtest_filter=TemporaryIdentityChild.WritesThroughTheWorkingCopy", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
  };
  const auto prepared = [](const stdfs::path& dir) {
    const Place place{dir / "work", dir / "outside"};
    stdfs::create_directories(place.outside);
    write_bytes(place.destination(), kPrevious);
    return place;
  };
  std::printf("writer / stopped before the rename over the destination # -> after the take-back\n");
  std::size_t walked = 0;
  for (std::size_t w = 0; w < writers().size(); ++w) {
    const std::string name = writers()[w].name;
    if (!name.starts_with("working copy:") && name != "text merge in the working copy") continue;
    SCOPED_TRACE(name);
    std::uint64_t count = 0;
    {
      TempFolder temp;
      (void)prepared(temp.path());
      const int status = run_child(temp.path(), w, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write with no stop failed";
      std::ifstream(temp.path() / "steps") >> count;
    }
    if (count == 0) std::printf("  %s: no rename through a placing name\n", name.c_str());
    for (std::uint64_t at = 1; at <= count; ++at) {
      SCOPED_TRACE("stopped before #" + std::to_string(at));
      TempFolder temp;
      const Place place = prepared(temp.path());
      const int status = run_child(temp.path(), w, at);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write was not stopped";
      const std::string previous = read_bytes(temp.path() / "previous");
      const std::size_t left = entries_of(place.destination().parent_path()).size();
      auto loaded = load_write_record_blocking(place.outside / "record");
      ASSERT_TRUE(loaded && *loaded);
      auto repo = revision::testing::FolderRepository::open(place.outside / "repo");
      auto context = repo->root_context(base::AddressContext{});
      auto empty = state::RevisionState::new_empty(state::state_storage(*context));
      ProviderHandle taking = FilesystemProvider::make_os(place.root);
      auto taken = run_coro(take_back_recorded_writes(*context, *taking, **loaded, empty));
      ASSERT_TRUE(taken) << taken.error().debug();
      const std::map<std::string, std::string> expected = {{"f", previous}};
      EXPECT_EQ(entries_of(place.destination().parent_path()), expected);
      std::printf("  %s / #%llu -> %zu entries after the stop | %s, taken back %zu, kept %zu\n", name.c_str(),
                  static_cast<unsigned long long>(at), left,
                  entries_of(place.destination().parent_path()) == expected ? "the old file alone" : "more",
                  taken->taken_back, taken->kept);
      ++walked;
    }
  }
  EXPECT_GT(walked, 0u) << "no writer renamed through a placing name";
}

}  // namespace
}  // namespace kestrine::revision::fs
