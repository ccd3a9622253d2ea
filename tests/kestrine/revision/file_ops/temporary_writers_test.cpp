// The writers outside an operation's record of writes: the instance file,
// the repository's identity file and a file write's output (the empty file
// and stored content; its temporary is noted in a record of its own, which
// the next operation takes back: leftover_temporaries_test.cpp). Whatever
// the user put at the temporary name such a
// writer used to clear first (a file, a link to a file outside, a folder)
// stays exactly as it was through a failed and a successful write: the writer
// takes a free name beside it. A write killed before any of its file steps
// leaves the old file or the new one whole, what stood at the name as it was,
// and the next write is never in the way of what the stopped one left.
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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/revision/file_ops/writer_walks.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::file_ops {
namespace {

namespace stdfs = std::filesystem;
namespace faults = io::faults;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

constexpr const char* KILL_DIR = "KESTRINE_WRITER_KILL_DIR";
constexpr const char* KILL_WRITER = "KESTRINE_WRITER_KILL_WRITER";
constexpr const char* KILL_STEP = "KESTRINE_WRITER_KILL_STEP";
constexpr const char* KILL_AT = "KESTRINE_WRITER_KILL_AT";

constexpr faults::FileStep STEPS[] = {faults::FileStep::Write, faults::FileStep::Sync, faults::FileStep::Rename};
constexpr const char* STEP_NAMES[] = {"write", "sync", "rename"};

// A writer, the file it writes in the folder `out` and the temporary name it
// used to clear first (its first choice still).
struct Writer {
  const char* name;
  const char* file;
  bool file_write;
  std::string content;  // the file write's stored content (empty: the empty file)
  std::string old_temporary() const {
    if (!file_write) return std::string(file) + ".tmp";
    return storage::temporary_name_for(file);
  }
};
using revision::testing::large_content;
const Writer WRITERS[] = {
    {"instance file", "instance", false, ""},
    {"repository id", "id", false, ""},
    {"file write, empty", "out.blend", true, ""},
    {"file write, small", "out.blend", true, "the stored bytes of the scene\n"},
    {"file write, large", "out.blend", true, large_content()},
};

// The kills of a walk: every step up to the sixth, then every fifth, and the last.
bool sampled(std::uint64_t n, std::uint64_t last) { return n <= 6 || n % 5 == 0 || n == last; }

const std::string OLD = "the file as it was, before the write";

// What the writer puts in its file (the identity files: sixteen bytes of
// one fill, told apart from the old content by their size).
std::string new_content(const Writer& writer) {
  if (writer.file == std::string("instance")) return std::string(16, '\x5a');
  if (writer.file == std::string("id")) return std::string(16, '\x3c');
  return writer.content;
}

// A repository that stores the file write's content; its working tree lies
// beside `out`, so the write's output is outside it. Each content is stored
// once and the stores flushed at once: a delayed flush of the store's own
// would otherwise take, on a slow machine, the step a row means to fail.
struct Store {
  revision::testing::LocalWorkingCopy copy;
  std::map<std::string, std::string> stored;
  std::string address_of(const std::string& content) {
    if (content.empty()) return base::fmt_address(base::Address{});
    if (const auto known = stored.find(content); known != stored.end()) return known->second;
    auto address = run_coro(immutable::write_immutable_content(copy.context->revision_store(),
                                                               copy.context->make_write_options(),
                                                               io::SharedBytes::copy_of(content), copy.context->id()));
    if (!address) throw std::runtime_error(address.error().debug());
    if (const auto store = copy.context->immutable_store()) {
      if (!run_coro(store->flush(true))) throw std::runtime_error("the content store's flush failed");
    }
    if (const auto store = copy.context->mutable_store()) {
      if (!run_coro(store->flush(true))) throw std::runtime_error("the keyed store's flush failed");
    }
    return stored.emplace(content, base::fmt_address(*address)).first->second;
  }
};

// The address a file write of `writer` writes from (none for the others),
// stored before any step is counted.
std::string address_for(const Writer& writer, Store* store) {
  return writer.file_write ? store->address_of(writer.content) : std::string();
}

// Runs the writer once over `out`: an empty answer is a written file.
std::string run_writer(const Writer& writer, const stdfs::path& out, Store* store, const std::string& address) {
  const stdfs::path target = out / writer.file;
  if (writer.file == std::string("instance")) {
    base::InstanceId id;
    id.data.fill(0x5a);
    auto written = run_coro(anchor::write_instance_id_file(target, id));
    return written ? "" : written.error().to_string();
  }
  if (writer.file == std::string("id")) {
    base::AddressContext id;
    id.bytes.fill(0x3c);
    auto sealed = run_coro(local_repository::seal_local_repository(out, id));
    return sealed ? "" : sealed.error().debug();
  }
  FileWriteRequest request;
  request.address = address;
  request.output = target.string();
  api::KestrineGlobalArgs globals{};
  globals.force = 1;  // the output is there already
  auto written = revision::testing::run_in_call(globals, nullptr, nullptr,
                                                write_file(store->copy.context, std::move(request)));
  return written ? "" : written.error().debug();
}

// Every entry below `top` (a link by its target, a file by its content),
// but the scratch folder of a killed child's own repository.
std::map<std::string, std::string> snapshot(const stdfs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string key = stdfs::relative(it->path(), top).string();
    if (key == "tmp") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[key] = "link:" + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[key] = "file:" + read_bytes(it->path());
    } else {
      out[key] = "folder";
    }
  }
  return out;
}

using revision::testing::differences;

// The folder a row writes in: `out` holding the old file and, at the old
// temporary name, the user's item of `kind` ('-' none, 'f' file, 'l' link to
// a file outside `out`, 'd' folder with a file in it).
void lay_out(const stdfs::path& dir, const Writer& writer, char kind) {
  const stdfs::path out = dir / "out";
  stdfs::create_directories(out);
  write_bytes(dir / "outside.txt", "outside, never written");
  write_bytes(out / writer.file, OLD);
  const stdfs::path at = out / writer.old_temporary();
  if (kind == 'f') write_bytes(at, "the user's own notes\n");
  if (kind == 'l') stdfs::create_symlink(dir / "outside.txt", at);
  if (kind == 'd') write_bytes(at / "inside.txt", "a file in the user's folder\n");
}

std::string kind_name(char kind) {
  return kind == 'f' ? "file" : kind == 'l' ? "link" : kind == 'd' ? "folder" : "nothing";
}

// The steps of each kind a writer's clean run takes.
std::array<std::uint64_t, std::size(STEPS)> clean_steps(const Writer& writer, Store* store, const stdfs::path& dir) {
  lay_out(dir, writer, '-');
  const std::string address = address_for(writer, store);
  for (const faults::FileStep step : STEPS) faults::fail_nth(step, 1000000);  // counts them, fails none
  const std::string failure = run_writer(writer, dir / "out", store, address);
  std::array<std::uint64_t, std::size(STEPS)> seen{};
  for (std::size_t k = 0; k < std::size(STEPS); ++k) seen[k] = faults::steps_seen(STEPS[k]);
  faults::reset();
  EXPECT_EQ(failure, "") << writer.name;
  return seen;
}

// Each writer with each kind of item at its old temporary name (and none),
// run clean and with the first step of each kind failed. The model: a step
// that the clean run takes fails the write, and the file keeps its old
// bytes, else the file holds the new ones; but a file write's first steps
// start its record, and failing one of them leaves the write without a
// record, which it goes on without (writer_walks.h). In every row the user's item
// stands as it was and nothing of the writer's is left beside it.
TEST(TemporaryWriters, TheUsersItemAtTheOldTemporaryNameSurvivesEveryFailedAndSuccessfulWrite) {
  TempFolder temp;
  Store store;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (const Writer& writer : WRITERS) {
    const auto steps = clean_steps(writer, &store, temp.path() / ("clean-" + std::to_string(run++)));
    for (const char kind : {'-', 'f', 'l', 'd'}) {
      for (int fault = -1; fault < static_cast<int>(std::size(STEPS)); ++fault) {
        const std::string fault_name = fault < 0 ? "none" : STEP_NAMES[fault];
        SCOPED_TRACE(std::string(writer.name) + ", " + kind_name(kind) + " at " + writer.old_temporary() +
                     ", failing " + fault_name);
        const stdfs::path dir = temp.path() / ("row-" + std::to_string(run++));
        lay_out(dir, writer, kind);
        const stdfs::path out = dir / "out";
        const auto before = snapshot(dir);
        // The model (a file write whose record the failure refuses goes on without it).
        const bool refuses_record = fault >= 0 && writer.file_write && revision::testing::starts_the_record(STEPS[fault], 1);
        const bool fails = fault >= 0 && steps[static_cast<std::size_t>(fault)] > 0 && !refuses_record;
        auto want = before;
        if (!fails) want["out/" + std::string(writer.file)] = "file:" + new_content(writer);

        const std::string address = address_for(writer, &store);
        if (fault >= 0) faults::fail_nth(STEPS[fault], 1);
        const std::string failure = run_writer(writer, out, &store, address);
        faults::reset();
        const auto after = snapshot(dir);
        EXPECT_EQ(failure.empty(), !fails) << failure;
        EXPECT_EQ(differences(after, want), "");
        const bool row_sound = failure.empty() == !fails && after == want;
        ++rows;
        sound += row_sound ? 1 : 0;
        char line[200];
        std::snprintf(line, sizeof line, "%-20s %-7s at the old temporary  failing %-6s  %-8s%-18s %s\n", writer.name,
                      kind_name(kind).c_str(), fault_name.c_str(),
                      failure.empty() ? "written" : "failed", refuses_record ? ", without record" : "",
                      row_sound ? "as the model says" : "WRONG");
        matrix += line;
      }
    }
  }
  std::printf("writers x the user's item at the old temporary name x failing step (%zu rows, %zu sound)\n%s", rows,
              sound, matrix.c_str());
}

// A file write told done is on the disk: each of its writers, over an old
// output and where none stood, then a power loss (every byte never flushed
// dropped, a rename of such bytes undone). The model: the output holds the
// new content whole. And the rename itself is made durable after it: the
// last flush of a clean run comes after its rename, so that failing it
// finds the new file in place and the write answered as failed.
TEST(TemporaryWriters, AFileWriteToldDoneSurvivesAPowerLoss) {
  TempFolder temp;
  Store store;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (const Writer& writer : WRITERS) {
    if (!writer.file_write) continue;
    const std::string wanted = new_content(writer);
    for (const bool over_old : {false, true}) {
      SCOPED_TRACE(std::string(writer.name) + (over_old ? ", over the old output" : ", no output before"));
      const stdfs::path dir = temp.path() / ("power-" + std::to_string(run++));
      const stdfs::path out = dir / "out";
      stdfs::create_directories(out);
      if (over_old) write_bytes(out / writer.file, OLD);
      const std::string address = address_for(writer, &store);
      faults::track_unsynced();
      const std::string failure = run_writer(writer, out, &store, address);
      faults::drop_unsynced();
      faults::reset();
      EXPECT_EQ(failure, "");
      const bool there = stdfs::exists(out / writer.file);
      const std::string held = there ? read_bytes(out / writer.file) : std::string();
      EXPECT_TRUE(there && held == wanted) << (there ? "the output holds other bytes" : "the output is gone");

      // The flush after the rename: failing the last flush of a clean run.
      const stdfs::path again = temp.path() / ("last-flush-" + std::to_string(run++));
      stdfs::create_directories(again / "out");
      if (over_old) write_bytes(again / "out" / writer.file, OLD);
      faults::fail_nth(faults::FileStep::Sync, 1000000);  // counts them, fails none
      faults::fail_nth(faults::FileStep::Rename, 1000000);
      const std::string clean = run_writer(writer, again / "out", &store, address);
      const std::uint64_t flushes = faults::steps_seen(faults::FileStep::Sync);
      faults::reset();
      EXPECT_EQ(clean, "");
      EXPECT_GE(flushes, 2u) << "the content and the rename are each made durable";
      const stdfs::path last = temp.path() / ("last-flush-" + std::to_string(run++));
      stdfs::create_directories(last / "out");
      if (over_old) write_bytes(last / "out" / writer.file, OLD);
      faults::fail_nth(faults::FileStep::Sync, flushes);
      const std::string refused = run_writer(writer, last / "out", &store, address);
      faults::reset();
      const bool renamed = stdfs::exists(last / "out" / writer.file) && read_bytes(last / "out" / writer.file) == wanted;
      EXPECT_NE(refused, "") << "a failed flush of the rename is told";
      EXPECT_TRUE(renamed) << "the last flush comes after the rename";

      const bool row_sound = failure.empty() && there && held == wanted && flushes >= 2 && !refused.empty() && renamed;
      ++rows;
      sound += row_sound ? 1 : 0;
      char line[220];
      std::snprintf(line, sizeof line, "%-20s %-20s after a power loss: %-7s  flushes %llu, the last failed: %-6s %s  %s\n",
                    writer.name, over_old ? "over the old output" : "no output before",
                    !there ? "absent" : held == wanted ? "new" : held == OLD ? "old" : "BAD",
                    static_cast<unsigned long long>(flushes), refused.empty() ? "ok" : "failed",
                    renamed ? "renamed first" : "NOT RENAMED", row_sound ? "as the model says" : "WRONG");
      matrix += line;
    }
  }
  std::printf("file writes and a power loss (%zu rows, %zu sound)\n%s", rows, sound, matrix.c_str());
}

// Run only as the child of the kill walk below: the folder laid out by the
// parent, the kill armed (none with an `at` of 0), the writer run.
TEST(TemporaryWritersKillChild, Writes) {
  const char* dir = std::getenv(KILL_DIR);
  if (dir == nullptr) GTEST_SKIP() << "run by AKillBeforeAnyStepLeavesTheOldFileOrTheNewWhole";
  const Writer& writer = WRITERS[std::strtoul(std::getenv(KILL_WRITER), nullptr, 10)];
  const std::size_t step = std::strtoul(std::getenv(KILL_STEP), nullptr, 10);
  const std::uint64_t at = std::strtoull(std::getenv(KILL_AT), nullptr, 10);
  std::optional<Store> store;
  if (writer.file_write) store.emplace();
  const std::string address = address_for(writer, store ? &*store : nullptr);
  for (std::size_t k = 0; k < std::size(STEPS); ++k) faults::kill_at_nth(STEPS[k], k == step ? at : 0);
  const std::string failure = run_writer(writer, stdfs::path(dir) / "out", store ? &*store : nullptr, address);
  faults::reset();
  if (!failure.empty()) {
    std::fprintf(stderr, "write: %s\n", failure.c_str());
    ::_exit(3);
  }
  ::_exit(0);
}

pid_t start_child(const stdfs::path& dir, std::size_t writer, std::size_t step, std::uint64_t at) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child == 0) {
    // A fresh program: the I/O threads of this one do not survive a fork.
    ::setenv(KILL_DIR, dir.c_str(), 1);
    ::setenv(KILL_WRITER, std::to_string(writer).c_str(), 1);
    ::setenv(KILL_STEP, std::to_string(step).c_str(), 1);
    ::setenv(KILL_AT, std::to_string(at).c_str(), 1);
    // The child's own repository goes below the row's folder, removed with it.
    const stdfs::path scratch = dir / "tmp";
    std::error_code made;
    stdfs::create_directories(scratch, made);
    ::setenv("TMPDIR", scratch.c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    if (std::freopen((scratch / "stderr").c_str(), "w", stderr) == nullptr) ::_exit(126);
    ::execl("/proc/self/exe", "kestrine_revision_file_ops_test", "--gtest_filter=TemporaryWritersKillChild.Writes",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  return child;
}

// Each writer, with each kind of the user's item at its old temporary name
// (and none), killed before each of its writes, flushes and renames (as its
// clean run counts them). The model: the file holds the old content or the
// new one whole; the user's item is as it was; anything else left is the
// writer's own temporary (at the name when it was free, else beside it),
// each byte the new content's or not yet written; and the writer run again
// writes its file, whatever the stopped one left.
TEST(TemporaryWriters, AKillBeforeAnyStepLeavesTheOldFileOrTheNewWhole) {
  TempFolder temp;
  Store store;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (std::size_t w = 0; w < std::size(WRITERS); ++w) {
    const Writer& writer = WRITERS[w];
    const auto steps = clean_steps(writer, &store, temp.path() / ("clean-" + std::to_string(run++)));
    std::printf("%-20s steps of a clean run: %llu writes, %llu flushes, %llu renames\n", writer.name,
                static_cast<unsigned long long>(steps[0]), static_cast<unsigned long long>(steps[1]),
                static_cast<unsigned long long>(steps[2]));
    const std::string wanted = new_content(writer);
    for (const char kind : {'-', 'f', 'l', 'd'}) {
      for (std::size_t k = 0; k < std::size(STEPS); ++k) {
        for (std::uint64_t n = 1; n <= steps[k]; ++n) {
          if (!sampled(n, steps[k])) continue;
          SCOPED_TRACE(std::string(writer.name) + ", " + kind_name(kind) + " at its old temporary name, killed before " +
                       STEP_NAMES[k] + " " + std::to_string(n));
          const stdfs::path dir = temp.path() / ("kill-" + std::to_string(run++));
          lay_out(dir, writer, kind);
          const auto before = snapshot(dir);
          const pid_t child = start_child(dir, w, k, n);
          int status = 0;
          EXPECT_EQ(::waitpid(child, &status, 0), child);
          const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
          EXPECT_TRUE(killed) << "the step did not come: " << read_bytes(dir / "tmp" / "stderr");
          const auto after = snapshot(dir);
          const std::string file_key = "out/" + std::string(writer.file);
          const std::string held = after.count(file_key) ? after.at(file_key) : "absent";
          const bool whole = held == "file:" + OLD || held == "file:" + wanted;
          EXPECT_TRUE(whole) << "the file holds " << held.substr(0, 60) << " (" << held.size() << " bytes)";
          // The model of what else may stand in the folder.
          bool rest_sound = true;
          for (const auto& [key, value] : after) {
            if (key == file_key) continue;
            if (before.count(key)) {
              EXPECT_TRUE(value == before.at(key)) << key << " changed";
              rest_sound = rest_sound && value == before.at(key);
              continue;
            }
            const std::string name = stdfs::path(key).filename().string();
            const std::string old_temporary = writer.old_temporary();
            const bool at_the_name = name == old_temporary;
            const bool beside_it = name.size() == old_temporary.size() + 17 && name.starts_with(old_temporary + ".") &&
                                   name.find_first_not_of("0123456789abcdef", old_temporary.size() + 1) ==
                                       std::string::npos;
            // Sized first, then filled: every byte is the new content's or still zero.
            bool partial = value.starts_with("file:") && value.size() - 5 <= wanted.size();
            for (std::size_t i = 5; partial && i < value.size(); ++i) {
              partial = value[i] == '\0' || value[i] == wanted[i - 5];
            }
            EXPECT_TRUE((at_the_name || beside_it) && partial) << key << " left: " << value.substr(0, 60);
            rest_sound = rest_sound && (at_the_name || beside_it) && partial;
          }
          for (const auto& [key, value] : before) {
            if (key != file_key && !after.count(key)) {
              ADD_FAILURE() << key << " is gone";
              rest_sound = false;
            }
          }
          // Run again: written, whatever the stopped write left.
          const std::string again = run_writer(writer, dir / "out", &store, address_for(writer, &store));
          EXPECT_EQ(again, "");
          EXPECT_TRUE(read_bytes(dir / "out" / writer.file) == wanted) << "the file is not the new one";
          const bool row_sound = killed && whole && rest_sound && again.empty();
          ++rows;
          sound += row_sound ? 1 : 0;
          char line[220];
          std::snprintf(line, sizeof line, "%-20s %-7s at the old temporary  killed before %-6s %llu  %-7s file %-4s  %-14s %s\n",
                        writer.name, kind_name(kind).c_str(), STEP_NAMES[k], static_cast<unsigned long long>(n),
                        killed ? "killed" : "BAD",
                        held == "file:" + OLD ? "old" : held == "file:" + wanted ? "new" : "BAD",
                        again.empty() ? "written again" : "refused again",
                        row_sound ? "as the model says" : "WRONG");
          matrix += line;
          stdfs::remove_all(dir);
        }
      }
    }
  }
  std::printf("writers killed before each step beside the user's item (%zu rows, %zu sound)\n%s", rows, sound,
              matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::file_ops
