// A store file with a second name (a hard-linked backup) is made the store's own before it is
// written: a copy of its first bytes renamed over its name. These tests run the copy through each
// of its ways (a reflink, the kernel's copy, the process's own reads and writes), refusing the
// ones before, over files with and without holes, and with little free room; and once more with
// the copy named from its start, as on a file system that makes no nameless files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/psync.h"

namespace kestrine::io {
namespace {

namespace fs = std::filesystem;
using Range = std::pair<std::uint64_t, std::uint64_t>;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrine-own-copy-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    faults::reset();
    fs::remove_all(path);
  }
};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What the seam saw of one copy.
struct Seen {
  int clones = 0;
  int clones_made = 0;
  int copy_ranges = 0;
  std::uint64_t copied_in_kernel = 0;
  int room_looks = 0;
};
Seen seen;
std::optional<std::uint64_t> free_room;  // the room the seam tells, when set

int refuse_clone(int, int) {
  ++seen.clones;
  errno = EOPNOTSUPP;
  return -1;
}
// Stands in for a file system that makes reflinks: the clone is a whole copy made here.
int fake_clone(int to, int from) {
  ++seen.clones;
  struct stat st {};
  if (::fstat(from, &st) != 0) return -1;
  std::vector<char> buffer(static_cast<std::size_t>(st.st_size));
  if (::pread(from, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(buffer.size())) return -1;
  if (::pwrite(to, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(buffer.size())) return -1;
  ++seen.clones_made;
  return 0;
}
ssize_t counted_copy_range(int from, off_t* from_at, int to, off_t* to_at, std::size_t length, unsigned flags) {
  ++seen.copy_ranges;
  const ssize_t n = psync::default_own_copy_calls().copy_range(from, from_at, to, to_at, length, flags);
  if (n > 0) seen.copied_in_kernel += static_cast<std::uint64_t>(n);
  return n;
}
ssize_t refuse_copy_range(int, off_t*, int, off_t*, std::size_t, unsigned) {
  ++seen.copy_ranges;
  errno = EXDEV;
  return -1;
}
// Stands in for a file system with no nameless files: the copy is named as it is made.
int refuse_unnamed(int, const char*, mode_t) {
  errno = EOPNOTSUPP;
  return -1;
}
int told_room(int fd, struct statvfs* out) {
  ++seen.room_looks;
  if (::fstatvfs(fd, out) != 0) return -1;
  if (free_room) {
    out->f_frsize = 4096;
    out->f_bavail = *free_room / 4096;
  }
  return 0;
}

struct Way {
  const char* name;
  psync::OwnCopyCalls calls;
};
const std::vector<Way>& ways() {
  static const std::vector<Way> all{
      {"system's own", psync::OwnCopyCalls{psync::default_own_copy_calls().clone, counted_copy_range, told_room}},
      {"reflink", psync::OwnCopyCalls{fake_clone, counted_copy_range, told_room}},
      {"kernel copy", psync::OwnCopyCalls{refuse_clone, counted_copy_range, told_room}},
      {"read and write", psync::OwnCopyCalls{refuse_clone, refuse_copy_range, told_room}},
      {"named copy", psync::OwnCopyCalls{refuse_clone, counted_copy_range, told_room, refuse_unnamed}},
  };
  return all;
}

struct CallsInPlace {
  psync::OwnCopyCalls was;
  explicit CallsInPlace(const psync::OwnCopyCalls& calls) : was(psync::set_own_copy_calls(calls)) {
    seen = Seen{};
    free_room.reset();
  }
  ~CallsInPlace() {
    psync::set_own_copy_calls(was);
    free_room.reset();
  }
};

// A file's shape: its size, the ranges written (the rest left holes), and how much the copy keeps.
struct Shape {
  const char* name;
  std::uint64_t size;
  std::vector<Range> data;
  std::uint64_t keep;
};
const std::vector<Shape>& shapes() {
  constexpr std::uint64_t MiB = 1 << 20;
  static const std::vector<Shape> all{
      {"dense", 3 * MiB + 17, {{0, 3 * MiB + 17}}, 3 * MiB + 17},
      {"holes", 6 * MiB, {{0, 64 << 10}, {2 * MiB, 2 * MiB + (64 << 10)}, {5 * MiB, 5 * MiB + 4096}}, 6 * MiB},
      {"kept short in a hole", 6 * MiB, {{0, 64 << 10}, {5 * MiB, 5 * MiB + 4096}}, 3 * MiB},
      {"kept short in data", 2 * MiB, {{0, 2 * MiB}}, MiB + 5},
      {"nothing kept", 4096, {{0, 4096}}, 0},
  };
  return all;
}

// The file of `shape` at `path`, its bytes random where written: answers them all.
std::string make_file(const fs::path& path, const Shape& shape, std::uint32_t seed) {
  std::string bytes(shape.size, '\0');
  std::mt19937 random(seed);
  for (const auto& [start, end] : shape.data) {
    for (std::uint64_t i = start; i < end; ++i) bytes[i] = static_cast<char>(random() | 1);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(shape.size)), 0);
  for (const auto& [start, end] : shape.data) {
    EXPECT_EQ(::pwrite(fd, bytes.data() + start, end - start, static_cast<off_t>(start)), static_cast<ssize_t>(end - start));
  }
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  return bytes;
}

// The holes of the file's first `limit` bytes, as its file system tells them.
std::vector<Range> holes_of(const fs::path& path, std::uint64_t limit) {
  std::vector<Range> holes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return holes;
  std::uint64_t at = 0;
  while (at < limit) {
    const off_t hole = ::lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0 || static_cast<std::uint64_t>(hole) >= limit) break;
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    const std::uint64_t end = data < 0 ? limit : std::min<std::uint64_t>(static_cast<std::uint64_t>(data), limit);
    holes.emplace_back(static_cast<std::uint64_t>(hole), end);
    at = end;
  }
  ::close(fd);
  return holes;
}

// Whether every byte of `range` is in a hole of `holes`.
bool in_holes(const Range& range, const std::vector<Range>& holes) {
  for (const auto& hole : holes) {
    if (hole.first <= range.first && range.second <= hole.second) return true;
  }
  return false;
}

// Every way × every shape × linked or not. The model: a linked file's name then holds its first
// `keep` bytes in a file of its own (one name, another inode), the backup's name what it held,
// and every hole of the kept bytes (as the file system told them) is a hole of the copy too; an
// unlinked file is left to be written as it is. Nothing else is left in the folder.
TEST(OwnLinkedFile, EveryWayOfCopyingKeepsTheBackupAndTheHolesAndGivesTheKeptBytes) {
  std::printf("%-14s %-22s %-7s %-8s %s\n", "way", "file", "linked", "answer", "copied by / holes kept");
  for (const Way& way : ways()) {
    for (const Shape& shape : shapes()) {
      for (const bool linked : {true, false}) {
        SCOPED_TRACE(::testing::Message() << way.name << ", " << shape.name << (linked ? ", linked" : ", alone"));
        Folder dir;
        CallsInPlace in_place(way.calls);
        const fs::path path = dir.path / "1";
        const fs::path backup = dir.path / "backup-of-1";
        const std::string bytes = make_file(path, shape, 7);
        if (linked) fs::create_hard_link(path, backup);
        const std::vector<Range> source_holes = holes_of(path, shape.keep);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat before {};
        ASSERT_EQ(::fstat(fd, &before), 0);
        auto owned = psync::own_linked_file(path, fd, shape.keep);
        ASSERT_TRUE(owned) << owned.error().to_string();
        std::string answer = "as it is";
        std::string how;
        if (!linked) {
          EXPECT_FALSE(*owned);
          EXPECT_EQ(contents(path), bytes);
          EXPECT_EQ(seen.clones + seen.copy_ranges, 0);
        } else {
          ASSERT_TRUE(*owned);
          answer = "a copy";
          struct stat copy {};
          ASSERT_EQ(::fstat(**owned, &copy), 0);
          struct stat at_name {};
          ASSERT_EQ(::stat(path.c_str(), &at_name), 0);
          EXPECT_EQ(at_name.st_ino, copy.st_ino) << "the name does not hold the copy";
          EXPECT_NE(copy.st_ino, before.st_ino);
          EXPECT_EQ(copy.st_nlink, 1u);
          EXPECT_EQ(copy.st_mode & 07777, before.st_mode & 07777);
          EXPECT_TRUE(contents(path) == bytes.substr(0, shape.keep)) << "the copy does not hold the kept bytes";
          EXPECT_TRUE(contents(backup) == bytes) << "the backup changed";
          std::size_t kept_holes = 0;
          const std::vector<Range> copy_holes = holes_of(path, shape.keep);
          for (const Range& hole : source_holes) {
            if (in_holes(hole, copy_holes)) ++kept_holes;
          }
          // A reflink the seam stands in for is a whole copy: holes are the file system's to keep there.
          if (seen.clones_made == 0) {
            EXPECT_EQ(kept_holes, source_holes.size()) << "the copy filled the file's holes";
          }
          how = seen.clones_made ? "reflink" : seen.copied_in_kernel ? "kernel" : shape.keep ? "reads and writes" : "nothing";
          how += " / " + std::to_string(kept_holes) + " of " + std::to_string(source_holes.size());
          ::close(**owned);
        }
        ::close(fd);
        std::set<std::string> expected{"1"};
        if (linked) expected.insert("backup-of-1");
        EXPECT_EQ(names_in(dir.path), expected) << "something was left beside the file";
        std::printf("%-14s %-22s %-7s %-8s %s\n", way.name, shape.name, linked ? "yes" : "no", answer.c_str(), how.c_str());
      }
    }
  }
}

// With less free room than the file's data and no reflink, the copy is refused before a byte is
// written: the error names the file and the room it needs, the folder holds what it held, and the
// file stays at its name. The room counts the data alone: a file with holes larger than the room
// but whose data fits is copied; a reflink takes no room and is made whatever the room.
TEST(OwnLinkedFile, LittleFreeRoomRefusesTheCopyBeforeAnythingIsWrittenAndCountsOnlyTheData) {
  struct Case {
    const char* name;
    std::size_t way;    // in ways()
    std::size_t shape;  // in shapes()
    std::uint64_t room;
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const std::vector<Case> cases{
      {"dense, kernel copy, 1 MiB free", 2, 0, MiB},
      {"dense, read and write, 1 MiB free", 3, 0, MiB},
      {"dense, reflink, 1 MiB free", 1, 0, MiB},
      {"holes, kernel copy, 1 MiB free", 2, 1, MiB},
      {"holes, read and write, 64 KiB free", 3, 1, 64 << 10},
      {"dense, named copy, 1 MiB free", 4, 0, MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape& shape = shapes()[c.shape];
    Folder dir;
    CallsInPlace in_place(ways()[c.way].calls);
    const fs::path path = dir.path / "1";
    const std::string bytes = make_file(path, shape, 11);
    fs::create_hard_link(path, dir.path / "backup-of-1");
    // The model: a reflink always fits; else the file's data, in whole blocks, must fit the room.
    std::uint64_t data = 0;
    bool holes_told = !holes_of(path, shape.keep).empty();
    for (const auto& [start, end] : shape.data) data += (std::min(end, shape.keep) - start + 4095) / 4096 * 4096;
    if (!holes_told) data = (shape.keep + 4095) / 4096 * 4096;
    const bool fits = ways()[c.way].calls.clone == fake_clone || data <= c.room;
    free_room = c.room;
    const std::set<std::string> names = names_in(dir.path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto owned = psync::own_linked_file(path, fd, shape.keep);
    std::printf("%-40s data %8llu, room %8llu: %s\n", c.name, static_cast<unsigned long long>(data),
                static_cast<unsigned long long>(c.room), owned ? "copied" : owned.error().to_string().c_str());
    if (fits) {
      ASSERT_TRUE(owned && *owned) << (owned ? "no copy" : owned.error().to_string());
      EXPECT_TRUE(contents(path) == bytes.substr(0, shape.keep));
      ::close(**owned);
    } else {
      ASSERT_FALSE(owned) << "copied with less room than its data";
      const std::string text = owned.error().to_string();
      EXPECT_NE(text.find(path.string()), std::string::npos) << text;
      EXPECT_NE(text.find(std::to_string(data) + " bytes needed"), std::string::npos) << text;
      EXPECT_EQ(seen.copy_ranges, 0) << "bytes were copied before the room was looked at";
      EXPECT_EQ(names_in(dir.path), names) << "something was left beside the file";
      struct stat after {};
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_nlink, 2u);
      EXPECT_TRUE(contents(path) == bytes);
    }
    ::close(fd);
    EXPECT_TRUE(contents(dir.path / "backup-of-1") == bytes);
  }
}

// A copy stopped before its rename leaves at most a file that carries its inode in its name; the
// next copy of the same file removes it, and nothing else named like it: not a file whose name
// tells another inode, not one with a second name, not a folder, not one of another file's name.
TEST(OwnLinkedFile, TheNextCopyRemovesWhatAStoppedCopyLeftAndNothingElse) {
  Folder dir;
  const fs::path path = dir.path / "1";
  const std::string bytes = make_file(path, shapes()[0], 3);
  fs::create_hard_link(path, dir.path / "backup-of-1");
  // A stopped copy's leftover, named for its own inode.
  const auto own_name_of = [&](const fs::path& file, const std::string& of) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(st.st_ino));
    return of + ".own." + digits;
  };
  std::ofstream(dir.path / "leftover") << "a stopped copy";
  const std::string leftover = own_name_of(dir.path / "leftover", "1");
  fs::rename(dir.path / "leftover", dir.path / leftover);
  // Named like one but not one.
  std::ofstream(dir.path / "1.own.0000000000000001") << "another inode";
  std::ofstream(dir.path / "shared") << "two names";
  const std::string shared = own_name_of(dir.path / "shared", "1");
  fs::rename(dir.path / "shared", dir.path / shared);
  fs::create_hard_link(dir.path / shared, dir.path / "second-name");
  std::ofstream(dir.path / "other") << "another file's";
  const std::string others = own_name_of(dir.path / "other", "2");
  fs::rename(dir.path / "other", dir.path / others);
  fs::create_directory(dir.path / "1.own.folder");
  std::set<std::string> expected = names_in(dir.path);
  expected.erase(leftover);

  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto owned = psync::own_linked_file(path, fd, bytes.size());
  ASSERT_TRUE(owned && *owned);
  ::close(**owned);
  ::close(fd);
  EXPECT_EQ(names_in(dir.path), expected);
  EXPECT_EQ(contents(dir.path / "1.own.0000000000000001"), "another inode");
  EXPECT_TRUE(contents(path) == bytes);
}

constexpr const char* kKillFolder = "OWN_COPY_KILL_FOLDER";
constexpr const char* kKillStep = "OWN_COPY_KILL_STEP";
constexpr const char* kKillAt = "OWN_COPY_KILL_AT";
constexpr const char* kKillWay = "OWN_COPY_KILL_WAY";
constexpr faults::FileStep kKillSteps[] = {faults::FileStep::Write, faults::FileStep::Sync, faults::FileStep::Rename};
constexpr const char* kKillStepNames[] = {"write", "sync", "rename"};

// Run only as the child of the walk below: makes the file in the folder its own, killed before
// the nth step of one kind (none with an `at` of 0: the steps are then counted into "steps").
TEST(OwnLinkedFileKillChild, Owns) {
  const char* dir = std::getenv(kKillFolder);
  if (dir == nullptr) GTEST_SKIP() << "run by AKillAtAnyStepOfTheCopyLeavesTheFileTheBackupAndNothingElse";
  const std::size_t step = std::strtoul(std::getenv(kKillStep), nullptr, 10);
  const std::uint64_t at = std::strtoull(std::getenv(kKillAt), nullptr, 10);
  CallsInPlace in_place(ways()[std::strtoul(std::getenv(kKillWay), nullptr, 10)].calls);
  const fs::path path = fs::path(dir) / "1";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) ::_exit(2);
  for (std::size_t k = 0; k < std::size(kKillSteps); ++k) faults::kill_at_nth(kKillSteps[k], k == step ? at : 0);
  auto owned = psync::own_linked_file(path, fd, 1 << 20);
  std::uint64_t counted[std::size(kKillSteps)];
  for (std::size_t k = 0; k < std::size(kKillSteps); ++k) counted[k] = faults::steps_seen(kKillSteps[k]);
  faults::reset();
  if (!owned || !*owned) ::_exit(3);
  std::ofstream(fs::path(dir) / "steps") << counted[0] << " " << counted[1] << " " << counted[2];
  ::_exit(0);
}

// 0 when the child ran to its end, SIGKILL when it was killed, else what went wrong.
int run_kill_child(const fs::path& dir, std::size_t way, std::size_t step, std::uint64_t at) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kKillFolder, dir.c_str(), 1);
    ::setenv(kKillStep, std::to_string(step).c_str(), 1);
    ::setenv(kKillAt, std::to_string(at).c_str(), 1);
    ::setenv(kKillWay, std::to_string(way).c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execl("/proc/self/exe", "kestrine_io_driver_test", "--gtest_filter=OwnLinkedFileKillChild.Owns",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? SIGKILL : -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// The copy, its sync, its naming and its rename are the steps of one change: for every way of
// copying, killed before each step, the name holds the file's bytes (shared or its own), the
// backup what it held, and once the next copy has run nothing but the two names stands in the
// folder.
TEST(OwnLinkedFile, AKillAtAnyStepOfTheCopyLeavesTheFileTheBackupAndNothingElse) {
  Folder temp;
  const Shape& shape = shapes()[1];
  const auto prepare = [&](const fs::path& dir) {
    fs::create_directories(dir);
    const std::string bytes = make_file(dir / "1", shape, 5);
    fs::create_hard_link(dir / "1", dir / "backup-of-1");
    return bytes;
  };
  std::printf("%-14s %-8s %-4s %-28s %s\n", "way", "step", "n", "left after the kill", "after the next copy");
  std::size_t runs = 0;
  for (std::size_t way = 1; way < ways().size(); ++way) {
    const fs::path plain = temp.path / ("plain-" + std::to_string(way));
    const std::string bytes = prepare(plain);
    const std::string kept = bytes.substr(0, 1 << 20);
    ASSERT_EQ(run_kill_child(plain, way, 0, 0), 0);
    std::uint64_t steps[std::size(kKillSteps)] = {};
    std::ifstream(plain / "steps") >> steps[0] >> steps[1] >> steps[2];
    ASSERT_GE(steps[2], 1u) << "the copy was never renamed";
    EXPECT_TRUE(contents(plain / "1") == kept);
    for (std::size_t k = 0; k < std::size(kKillSteps); ++k) {
      for (std::uint64_t n = 1; n <= steps[k]; ++n) {
        SCOPED_TRACE(::testing::Message() << ways()[way].name << ", killed before " << kKillStepNames[k] << " " << n);
        const fs::path dir = temp.path / ("run-" + std::to_string(runs++));
        prepare(dir);
        EXPECT_EQ(run_kill_child(dir, way, k, n), SIGKILL) << "the step did not come";
        EXPECT_TRUE(contents(dir / "backup-of-1") == bytes) << "the backup changed";
        const std::string now = contents(dir / "1");
        EXPECT_TRUE(now == bytes || now == kept) << "the name holds neither the file nor its copy";
        const std::size_t left = names_in(dir).size() - 2;
        // The next copy, in this process: it settles what the stopped one left.
        const int fd = ::open((dir / "1").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        std::string next = "shared no more";
        if (st.st_nlink > 1) {
          CallsInPlace in_place(ways()[way].calls);
          auto owned = psync::own_linked_file(dir / "1", fd, 1 << 20);
          ASSERT_TRUE(owned && *owned) << (owned ? "no copy" : owned.error().to_string());
          ::close(**owned);
          next = "copied";
        }
        ::close(fd);
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"1", "backup-of-1"})) << "a stopped copy's file stays";
        EXPECT_TRUE(contents(dir / "1") == kept);
        EXPECT_TRUE(contents(dir / "backup-of-1") == bytes);
        std::printf("%-14s %-8s %-4llu %-28s %s, %zu names\n", ways()[way].name, kKillStepNames[k],
                    static_cast<unsigned long long>(n), (std::to_string(left) + " beside the two names").c_str(),
                    next.c_str(), names_in(dir).size());
        fs::remove_all(dir);
      }
    }
  }
  std::printf("%zu kills\n", runs);
}

}  // namespace
}  // namespace kestrine::io
