// The revision state against git on a generated 100,000-file, 1,000-folder
// tree, one run each with the page cache warm:
//   1. build and write the whole state   vs  git write-tree over an index that
//      already holds the entries;
//   2. one changed file rewritten        vs  git update-index of it + git write-tree;
//   3. open and look up every path       vs  git ls-files -s.
// Times are wall-clock; peak RSS is this process's high-water mark after the
// step, and each git command's own. The store and the git repository live in
// a fresh folder under $TMPDIR, removed at the end.
//
// Usage: kestrine_state_bench [folders files_per_folder]
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/kestrine_state/tree_generator.h"
#include "common/clock/clock.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/local_immutable_store.h"

// Times three steps of the revision state inside this process, then runs the matching git commands
// in child processes and prints both as one table. The generated file list feeds both sides, so
// the store and git's index hold the same paths. Each state step starts from the hash the step
// before it returned: the build gives the address that is reopened, and the rewrite gives the one
// the lookups read. The git steps also depend on their order, since the index must be filled
// before a tree can be written from it. Commands reach git through two pipes to a forked helper,
// which answers one request at a time.
extern char** environ;

namespace {

using namespace kestrine;
using Clock = std::chrono::steady_clock;

// Each call gets its own io_context. io.run() blocks until the task has finished, so future.get()
// returns at once with the value, or rethrows the exception the task ended with.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Ends the benchmark with status 1 on a failed step. std::exit skips the destructors of main's
// locals, but the launcher still stops, because the process's end closes its request pipe.
template <class T>
T ok(std::expected<T, error_set::LibraryErrorKind> result, const char* step) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", step, result.error().display().c_str());
    std::exit(1);
  }
  // For T = void there is no value to move out, so the return is compiled only for the other
  // types.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The figure can't fall during a run: the rewrite and lookup rows are at least as high as the
// build row, even if those steps need less memory.
long own_peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Crosses the pipe as raw bytes, which works because both ends are the same program after fork.
// Keep it trivially copyable; a std::string member would arrive as a pointer into the other
// process.
struct CommandRun {
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Commands run through a launcher process forked at the start, while this
// process is still small: a child started from a large process would inherit
// that process's peak RSS in its own figure.
class Launcher {
 public:
  Launcher() {
    int to_launcher[2], from_launcher[2];
    if (pipe(to_launcher) != 0 || pipe(from_launcher) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      // Without this close the child would hold a write end of its own request pipe, would never
      // read end-of-file, and the destructor's waitpid would not return.
      close(to_launcher[1]);
      close(from_launcher[0]);
      serve(to_launcher[0], from_launcher[1]);
      // _exit leaves out the exit handlers and the flush of stdio buffers that were copied from
      // the parent by fork.
      _exit(0);
    }
    close(to_launcher[0]);
    close(from_launcher[1]);
    requests_ = to_launcher[1];
    answers_ = from_launcher[0];
  }
  // The close must come first: it makes the child's next read return 0, which ends its loop and
  // lets waitpid finish.
  ~Launcher() {
    close(requests_);
    waitpid(pid_, nullptr, 0);
  }

  // Runs a command in `folder`, its standard input from `input` when not
  // empty, its output thrown away.
  CommandRun run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                 const std::string& input = {}) {
    // Folder, input and arguments each end in a NUL. Folder "/t/git", no input and the arguments
    // git and write-tree give 7 + 1 + 4 + 11 = 23 bytes, sent after a 4-byte length.
    std::string request = folder.string() + '\0' + input + '\0';
    for (const auto& a : args) request += a + '\0';
    const std::uint32_t length = static_cast<std::uint32_t>(request.size());
    if (write(requests_, &length, 4) != 4 ||
        write(requests_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      std::exit(1);
    }
    CommandRun answer;
    int status = 0;
    // Reads in the order serve writes: the figures, then the exit code. A launcher that has gone
    // gives a short read, so it ends the run just as a failing command does.
    if (read(answers_, &answer, sizeof answer) != sizeof answer || read(answers_, &status, 4) != 4 || status != 0) {
      std::fprintf(stderr, "command failed: %s\n", args[0].c_str());
      std::exit(1);
    }
    return answer;
  }

 private:
  static void serve(int requests, int answers) {
    std::uint32_t length;
    while (read(requests, &length, 4) == 4) {
      std::string request(length, '\0');
      if (read(requests, request.data(), length) != static_cast<ssize_t>(length)) return;
      std::vector<std::string> parts;
      // For the 23-byte example the NULs are found at 6, 7, 11 and 22, and the loop stops at 23.
      // The missing input still yields an empty part, so the arguments start at index 2 either
      // way.
      for (std::size_t at = 0; at < request.size();) {
        const std::size_t end = request.find('\0', at);
        parts.push_back(request.substr(at, end - at));
        at = end + 1;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // File actions run in the child in the order added, so a relative input path would be opened
      // from inside the folder. The launcher's own working directory stays as it was.
      posix_spawn_file_actions_addchdir_np(&actions, parts[0].c_str());
      if (!parts[1].empty()) posix_spawn_file_actions_addopen(&actions, 0, parts[1].c_str(), O_RDONLY, 0);
      // Only standard output is dropped; a command's error messages still reach the benchmark's
      // own standard error.
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      std::vector<char*> argv;
      // These pointers refer to the strings in parts, which must stay unchanged until the spawn
      // has returned.
      for (std::size_t i = 2; i < parts.size(); ++i) argv.push_back(parts[i].data());
      argv.push_back(nullptr);
      const auto start = Clock::now();
      pid_t pid;
      // The -1 stays if the spawn fails. It doesn't count as a normal exit, so the code sent back
      // is -1, as it is for a command killed by a signal.
      int status = -1;
      rusage usage{};
      if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest
        // peak of all commands run so far.
        wait4(pid, &status, 0, &usage);
      }
      posix_spawn_file_actions_destroy(&actions);
      CommandRun answer{seconds_since(start), usage.ru_maxrss};
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (write(answers, &answer, sizeof answer) != sizeof answer || write(answers, &code, 4) != 4) return;
    }
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
};

revision::node::Node record_of(std::string_view name, std::uint16_t flags, std::uint64_t size, const base::Address& address) {
  revision::node::Node record;
  record.flags = flags;
  record.name_hash = fsutil::folded_name_hash(name);
  record.size = size;
  record.address = address;
  return record;
}

// Adds a folder under node 0 when its first file turns up and keeps its id in the map, so files
// needn't be grouped by folder. The default tree makes 1,000 folder adds and 100,000 file adds.
// The first error ends the build.
boost::asio::awaitable<revision::state::StateResult<void>> add_generated_tree(
    revision::state::RevisionState& state, const std::vector<bench::GeneratedFile>& files) {
  std::map<std::string, std::uint32_t> folder_ids;
  for (const auto& file : files) {
    auto found = folder_ids.find(file.folder);
    if (found == folder_ids.end()) {
      const base::Address no_address{};
      auto id = co_await revision::state::add_child_node(state, 0, file.folder, record_of(file.folder, 0, 0, no_address));
      if (!id) co_return std::unexpected(std::move(id.error()));
      found = folder_ids.emplace(file.folder, *id).first;
    }
    auto id = co_await revision::state::add_child_node(
        state, found->second, file.name, record_of(file.name, revision::node::flags::File, file.size, file.address));
    if (!id) co_return std::unexpected(std::move(id.error()));
  }
  co_return revision::state::StateResult<void>{};
}

// Failed lookups are left out of the count instead of stopping the loop; main compares the count
// with the number of files.
boost::asio::awaitable<std::size_t> look_up_every_path(revision::state::RevisionState& state,
                                                       const std::vector<bench::GeneratedFile>& files) {
  std::size_t found = 0;
  for (const auto& file : files) {
    // Parsing the path text is part of the measured lookup time.
    auto repo_path = paths::path_from_str(file.path());
    if (co_await revision::state::lookup_node(state, 0, std::move(repo_path))) ++found;
  }
  co_return found;
}

}  // namespace

int main(int argc, char** argv) {
  Launcher launcher;
  // Both sizes must be given to take effect; with a single argument the defaults apply.
  const std::size_t folders = argc > 2 ? std::stoul(argv[1]) : 1000;
  const std::size_t per_folder = argc > 2 ? std::stoul(argv[2]) : 100;
  const auto files = bench::generate_tree(folders, per_folder);

  // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
  // modifiable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrine-state-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  const std::filesystem::path git_folder = root / "git";
  std::filesystem::create_directories(git_folder);

  std::printf("tree: %zu files in %zu folders\n", files.size(), folders);

  // --- the state ---
  revision::state::StateStorage storage;
  storage::ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  auto store = run(storage::LocalImmutableStore::open(root / "kestrine", options));
  if (!store) return 1;
  storage.handle.store = *store;

  // The clock covers opening, building, serializing and the flush; generating the files is already
  // done.
  auto start = Clock::now();
  auto state = ok(run(revision::state::read_state_data(storage, base::Hash{})), "open");
  ok(run(add_generated_tree(*state, files)), "build");
  const base::Hash address = ok(run(revision::state::serialize_state(state)), "write");
  (void)run((*store)->flush(false));
  const double state_write = seconds_since(start);
  const long rss_after_write = own_peak_rss_kib();

  // By default this is index 50,000, which is folder-0500/File_050000.dat.
  const auto& changed = files[files.size() / 2];
  start = Clock::now();
  // Read back from the store by its address, not taken from the state in memory, so the rewrite
  // time includes the reopening and the lookup.
  auto reopened = ok(run(revision::state::read_state_data(storage, address)), "reopen");
  const std::uint32_t changed_id =
      ok(run(revision::state::lookup_node(*reopened, 0, paths::path_from_str(changed.path()))), "lookup");
  base::Address new_address = changed.address;
  // Flipping all eight bits guarantees a different address, for example 0x3A becomes 0xC5.
  new_address.hash.bytes[31] ^= 0xFF;
  ok(run(revision::state::update_node_content(*reopened, changed_id, changed.size + 1, new_address)), "update");
  const base::Hash rewritten = ok(run(revision::state::serialize_state(reopened)), "rewrite");
  (void)run((*store)->flush(false));
  const double state_rewrite = seconds_since(start);
  const long rss_after_rewrite = own_peak_rss_kib();

  start = Clock::now();
  auto reader = ok(run(revision::state::read_state_data(storage, rewritten)), "open for lookups");
  const std::size_t found = run(look_up_every_path(*reader, files));
  const double state_lookups = seconds_since(start);
  const long rss_after_lookups = own_peak_rss_kib();
  // The rewrite changed only a size and an address, so every generated path must still be found.
  if (found != files.size()) {
    std::fprintf(stderr, "found %zu of %zu paths\n", found, files.size());
    return 1;
  }

  // --- git ---
  launcher.run(git_folder, {"git", "init", "-q", "."});
  const std::filesystem::path index_info = root / "index-info";
  {
    // The inner block closes the stream, which puts all lines on disk before git reads the file.
    std::ofstream out(index_info);
    for (const auto& file : files) out << "100644 " << file.git_object << " 0\t" << file.path() << "\n";
  }
  launcher.run(git_folder, {"git", "update-index", "--add", "--index-info"}, index_info.string());
  // The object ids are made up and name no stored blobs; without --missing-ok git would refuse to
  // write the tree.
  const CommandRun git_write = launcher.run(git_folder, {"git", "write-tree", "--missing-ok"});
  std::string new_object = changed.git_object;
  // Always yields another valid hex digit: a leading 3 becomes a, and a leading a becomes b.
  new_object[0] = new_object[0] == 'a' ? 'b' : 'a';
  const CommandRun git_update = launcher.run(
      git_folder, {"git", "update-index", "--cacheinfo", "100644," + new_object + "," + changed.path()});
  const CommandRun git_rewrite = launcher.run(git_folder, {"git", "write-tree", "--missing-ok"});
  const CommandRun git_list = launcher.run(git_folder, {"git", "ls-files", "-s"});

  std::printf("%-44s %10s %14s\n", "step", "seconds", "peak RSS KiB");
  std::printf("%-44s %10.3f %14ld\n", "state: build and write", state_write, rss_after_write);
  std::printf("%-44s %10.3f %14ld\n", "git: write-tree (index filled)", git_write.seconds, git_write.peak_rss_kib);
  std::printf("%-44s %10.3f %14ld\n", "state: one changed file rewritten", state_rewrite, rss_after_rewrite);
  // The two commands run one after the other in separate processes, so their times add up while
  // the larger peak counts.
  std::printf("%-44s %10.3f %14ld\n", "git: update-index + write-tree", git_update.seconds + git_rewrite.seconds,
              std::max(git_update.peak_rss_kib, git_rewrite.peak_rss_kib));
  std::printf("%-44s %10.3f %14ld\n", "state: open and look up every path", state_lookups, rss_after_lookups);
  std::printf("%-44s %10.3f %14ld\n", "git: ls-files -s", git_list.seconds, git_list.peak_rss_kib);
  std::printf("(git figures include the launch of each command; its peak RSS is at least the launcher's %ld KiB)\n",
              launcher.run(root, {"true"}).peak_rss_kib);
  // A value below 1 means the state was faster.
  std::printf("one-file rewrite, state / git: %.2f\n", state_rewrite / (git_update.seconds + git_rewrite.seconds));

  // The arrow reaches the shared pointer inside the expected, so this drops one owner and doesn't
  // call the store. The copy in storage.handle goes below, before the folder is deleted.
  store->reset();
  reopened.reset();
  reader.reset();
  state.reset();
  storage.handle.store.reset();
  // With an error code passed in, a failed removal neither throws nor changes the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
