// A file written over another reaches its name carrying the node's execute
// bit, whichever way the write goes (and a merged text the bit the merge
// keeps): the write is killed before each of its
// file-layer steps (every write, flush and rename), in a child program, and
// the folder is looked at after each kill. The path then holds the old
// content with the old bit or the new content with the new bit, never the
// new content with the old bit; and a file the kill left under another name
// holding the new content (the temporary a rename would have placed)
// carries the new bit already.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/merge/text_merge.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/faulty_calls.h"
#include "tests/kestrine/revision/fs/placed_contents.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
namespace faults = io::faults;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::content_of;
using testing::text_version;

constexpr const char* KILL_DIR = "KESTRINE_MODE_KILL_DIR";
constexpr const char* KILL_SHAPE = "KESTRINE_MODE_KILL_SHAPE";
constexpr const char* KILL_SET = "KESTRINE_MODE_KILL_SET";
constexpr const char* KILL_STEP = "KESTRINE_MODE_KILL_STEP";
constexpr const char* KILL_AT = "KESTRINE_MODE_KILL_AT";

// The ways write_node_file takes: over the system's own calls (one job for a
// file below PATCH_MIN_SIZE) or a seam of the test's own (the stored content
// written step by step); with the writes noted in a record first or not; a
// large file whose old content the store holds, handed as what the file holds
// (its changed pieces patched into a copy); an empty file; the text merge of
// three versions written over this side's.
struct Shape {
  const char* name;
  std::size_t size;
  bool seam = false;
  bool noted = false;
  bool patched = false;
  bool merged = false;
};
constexpr std::size_t LARGE = PATCH_MIN_SIZE + (64 << 10);
const Shape SHAPES[] = {
    {"small, one job", 40},
    {"small, one job, noted", 40, false, true},
    {"small, step by step", 40, true},
    {"small, step by step, noted", 40, true, true},
    {"large", LARGE},
    {"large, noted", LARGE, false, true},
    {"large, patched", LARGE, false, false, true},
    {"large, patched, noted", LARGE, false, true, true},
    {"empty", 0},
    {"empty, noted", 0, false, true},
    {"merged text", 0, false, false, false, true},
    {"merged text, noted", 0, false, true, false, true},
};
constexpr faults::FileStep STEPS[] = {faults::FileStep::Write, faults::FileStep::Sync, faults::FileStep::Rename};
constexpr const char* STEP_NAMES[] = {"write", "sync", "rename"};

// The new content, and the old one the file holds before (a large old one
// differs from the new in one piece only, so that a patch has pieces to keep).
std::string new_content(const Shape& shape) {
  if (shape.merged) return text_version(true, true);
  return content_of(shape.size, 'n');
}
std::string old_content(const Shape& shape) {
  if (shape.merged) return text_version(true, false);
  if (shape.size < PATCH_MIN_SIZE) return "the file as it was\n";
  std::string content = new_content(shape);
  for (std::size_t i = 200000; i < 264000; ++i) content[i] = 'o';
  return content;
}

bool executable_on_disk(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

void set_executable_on_disk(const stdfs::path& path, bool executable) {
  stdfs::permissions(path, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     executable ? stdfs::perm_options::add : stdfs::perm_options::remove);
}

node::Node stored(const std::shared_ptr<repository::RepositoryContext>& context, const std::string& content,
                  bool executable) {
  node::Node node;
  node.flags = node::flags::File;
  node.mode = executable ? 1 : 0;
  node.size = content.size();
  if (!content.empty()) {
    auto address = run_coro(immutable::write_immutable_content(
        context->revision_store(), context->make_write_options(), io::SharedBytes::copy_of(content), context->id()));
    if (!address) {
      std::fprintf(stderr, "storing: %s\n", address.error().debug().c_str());
      ::_exit(2);
    }
    node.address = *address;
  }
  return node;
}

// Run only as the child of the test below: sets up the folder, arms the kill
// (none with an `at` of 0: the steps are counted into "steps"), writes.
TEST(ModeKillChild, WritesTheNode) {
  const char* dir = std::getenv(KILL_DIR);
  if (dir == nullptr) GTEST_SKIP() << "run by EveryStopOfAWriteLeavesTheFileWithItsContentsBit";
  const Shape& shape = SHAPES[std::strtoul(std::getenv(KILL_SHAPE), nullptr, 10)];
  const bool set = std::string(std::getenv(KILL_SET)) == "1";
  const std::size_t step = std::strtoul(std::getenv(KILL_STEP), nullptr, 10);
  const std::uint64_t at = std::strtoull(std::getenv(KILL_AT), nullptr, 10);
  const stdfs::path folder(dir);
  const stdfs::path root = folder / "work";
  stdfs::create_directories(root);
  write_bytes(root / "x", old_content(shape));
  set_executable_on_disk(root / "x", !set);
  auto repo = revision::testing::FolderRepository::open(folder / "repo");
  auto context = repo->root_context(base::AddressContext{});
  const node::Node node = stored(context, new_content(shape), set);
  std::optional<base::Address> on_disk;
  if (shape.patched) on_disk = stored(context, old_content(shape), !set).address;
  auto provider = shape.seam ? FilesystemProvider::make_os(root, std::make_shared<testing::FaultyCalls>())
                             : FilesystemProvider::make_os(root);
  if (shape.noted) {
    auto record = WriteRecord::begin_blocking(folder / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, true);
    if (!record) ::_exit(2);
    provider->set_write_record(*record);
  }
  merge::TextMergeRequest merging;
  if (shape.merged) {
    write_bytes(root / "x~base", text_version(false, false));
    write_bytes(root / "x~mine", old_content(shape));
    write_bytes(root / "x~theirs", text_version(false, true));
    merging.root = root;
    merging.base = "x~base";
    merging.mine = "x~mine";
    merging.theirs = "x~theirs";
    merging.output = "x";
    merging.write_output = true;
    merging.write_record = provider->write_record();
    merging.executable = set;
  }
  for (std::size_t k = 0; k < std::size(STEPS); ++k) faults::kill_at_nth(STEPS[k], k == step ? at : 0);
  std::string failure;
  if (shape.merged) {
    auto merged = run_coro(merge::merge_text_files(std::move(merging)));
    if (!merged) failure = merged.error().debug();
    if (merged && *merged) failure = "the merge left conflicts";
  } else {
    auto written = run_coro(provider->write_node_file(paths::path_from_str("x"), node, *context, on_disk));
    if (!written) failure = written.error().debug();
  }
  std::array<std::uint64_t, std::size(STEPS)> seen{};
  for (std::size_t k = 0; k < std::size(STEPS); ++k) seen[k] = faults::steps_seen(STEPS[k]);
  faults::reset();
  if (!failure.empty()) {
    std::fprintf(stderr, "write: %s\n", failure.c_str());
    ::_exit(3);
  }
  std::ofstream(folder / "steps") << seen[0] << " " << seen[1] << " " << seen[2];
  ::_exit(0);
}

// Starts the child (its own output dropped; its failures go to stderr).
pid_t start_child(const stdfs::path& dir, std::size_t shape, bool set, std::size_t step, std::uint64_t at) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child == 0) {
    // A fresh program: the I/O threads of this one do not survive a fork.
    ::setenv(KILL_DIR, dir.c_str(), 1);
    ::setenv(KILL_SHAPE, std::to_string(shape).c_str(), 1);
    ::setenv(KILL_SET, set ? "1" : "0", 1);
    ::setenv(KILL_STEP, std::to_string(step).c_str(), 1);
    ::setenv(KILL_AT, std::to_string(at).c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execl("/proc/self/exe", "kestrine_revision_fs_test", "--gtest_filter=ModeKillChild.WritesTheNode",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  return child;
}

// Waits for the child; true when it was killed.
bool killed(pid_t child) {
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's write failed";
  return false;
}

// The children of one write at a time, so many side by side.
constexpr std::size_t CHILDREN_AT_ONCE = 6;

TEST(ModeKill, EveryStopOfAWriteLeavesTheFileWithItsContentsBit) {
  TempFolder temp;
  std::size_t runs = 0;
  std::printf("%-28s %-8s %-16s %s\n", "write", "bit", "steps w/s/r", "kills leaving the new content aside");
  for (std::size_t s = 0; s < std::size(SHAPES); ++s) {
    const Shape& shape = SHAPES[s];
    for (const bool set : {true, false}) {
      SCOPED_TRACE(::testing::Message() << shape.name << (set ? ", bit set" : ", bit cleared"));
      const std::string wanted = new_content(shape);
      const std::string before = old_content(shape);
      // The plain write: the new content with the new bit, and its steps.
      const stdfs::path plain = temp.path() / ("run-" + std::to_string(runs++));
      ASSERT_FALSE(killed(start_child(plain, s, set, 0, 0)));
      EXPECT_EQ(read_bytes(plain / "work" / "x"), wanted);
      EXPECT_EQ(executable_on_disk(plain / "work" / "x"), set);
      std::array<std::uint64_t, std::size(STEPS)> steps{};
      std::ifstream(plain / "steps") >> steps[0] >> steps[1] >> steps[2];
      ASSERT_GT(steps[2], 0u) << "a write without a rename";
      struct Kill {
        std::size_t step;
        std::uint64_t n;
        stdfs::path dir;
        pid_t child = -1;
      };
      std::vector<Kill> kills;
      for (std::size_t k = 0; k < std::size(STEPS); ++k) {
        for (std::uint64_t n = 1; n <= steps[k]; ++n) {
          kills.push_back(Kill{k, n, temp.path() / ("run-" + std::to_string(runs++))});
        }
      }
      std::size_t aside = 0;
      for (std::size_t first = 0; first < kills.size(); first += CHILDREN_AT_ONCE) {
        const std::size_t last = std::min(kills.size(), first + CHILDREN_AT_ONCE);
        for (std::size_t i = first; i < last; ++i) kills[i].child = start_child(kills[i].dir, s, set, kills[i].step, kills[i].n);
        for (std::size_t i = first; i < last; ++i) {
          const Kill& kill = kills[i];
          SCOPED_TRACE(::testing::Message() << "killed before " << STEP_NAMES[kill.step] << " " << kill.n);
          EXPECT_TRUE(killed(kill.child)) << "the step did not come again";
          const stdfs::path work = kill.dir / "work";
          const std::string held = read_bytes(work / "x");
          const bool bit = executable_on_disk(work / "x");
          EXPECT_TRUE((held == before && bit == !set) || (held == wanted && bit == set))
              << "x holds " << (held == wanted ? "the new" : held == before ? "the old" : "other") << " content with"
              << (bit ? "" : "out") << " the bit";
          for (const auto& entry : stdfs::directory_iterator(work)) {
            if (entry.path().filename() == "x" || !entry.is_regular_file() || read_bytes(entry.path()) != wanted) {
              continue;
            }
            ++aside;
            EXPECT_EQ(executable_on_disk(entry.path()), set) << entry.path().filename() << " holds the new content";
          }
          stdfs::remove_all(kill.dir);
        }
      }
      stdfs::remove_all(plain);
      // The kill before the file's own rename leaves it under its temporary name.
      EXPECT_GT(aside, 0u) << "no kill left the new content beside the file";
      std::printf("%-28s %-8s %4llu/%llu/%-8llu %zu\n", shape.name, set ? "set" : "cleared",
                  static_cast<unsigned long long>(steps[0]), static_cast<unsigned long long>(steps[1]),
                  static_cast<unsigned long long>(steps[2]), aside);
    }
  }
  std::printf("%zu writes run\n", runs);
}

}  // namespace
}  // namespace kestrine::revision::fs
