// Commit probe over the public kestrine headers.
//
//   kestrine_commit_probe blend <file> <bytes>   write the .blend-like file the storage benchmark uses
//   kestrine_commit_probe init <tree>            make a repository in <tree>, stage the tree and commit it
//   kestrine_commit_probe commit <tree>          stage the edited tree over the current revision, commit it
//                                                and flush the stores, synced (with KESTRINE_COMMIT_PROBE_SYNCFS=1
//                                                the stores' whole file system is synced after)
//   kestrine_commit_probe turns <tree> gate|through|skip <turns>
//                                                <turns> turns in one process, as the program runs them: before
//                                                each, 16 bytes of one file of the tree (chosen at random) are
//                                                rewritten and synced; then the stage and the commit of the
//                                                `commit` verb. With `gate`, each is preceded (and followed) by
//                                                what the stage and commit operations ask of the working copy's
//                                                revision (`anchor::stand_in_unless_known_whole`, and what they
//                                                note after); with `through`, by the check that reads the
//                                                revision through every time (`anchor::stand_in_unreadable_current`);
//                                                either timed on its own; with `skip`, nothing is asked. One
//                                                line per turn: stage, commit and check times
//   kestrine_commit_probe texts <dir> <bytes> <edits>
//                                                write base.txt of about <bytes> bytes of lines, and ours.txt and
//                                                theirs.txt, each with <edits> changed lines of its own, scattered
//                                                and never next to one of the other side
//   kestrine_commit_probe merge <base> <ours> <theirs> <out>
//                                                merge the three texts line by line (diff3 form) into <out>
//
// Both print the committed state's hash, then the time of each step. The
// repository's stores live in the tree's dot directory, so every call opens
// them anew, as a separate command run would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/kestrine_pipeline/blend_like_file.h"
#include "bench/kestrine_pipeline/probe_repository.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/store_cache.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kestrine;
using namespace kestrine::revision;
using bench_probe::create_repository;
using bench_probe::ok;
using bench_probe::open_repository;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One pass of the file stage over the whole tree: folders only, or everything with their children.
void stage_root(const std::shared_ptr<repository::RepositoryContext>& context, const state::RevisionStateHandle& staged,
                const fs::ProviderHandle& provider, bool no_children) {
  stage::StagePathRequest r;
  r.context = context;
  r.state = staged;
  r.provider = provider;
  r.path = paths::path_from_str("");
  r.counters = std::make_shared<stage::StageCounters>();
  r.changed = std::make_shared<stage::ChangedRepositories>();
  r.nested = std::make_shared<stage::NestedRepositories>();
  r.options.no_children = no_children;
  ok(run_coro(stage::stage_path(std::move(r))));
}

// Stages the whole tree over the current revision in the file stage's two
// passes (folders first, then their children), anchors the staged state,
// commits it, flushes the stores and syncs the file system they live on.
int stage_and_commit(const stdfs::path& tree, bool create) {
  auto start = std::chrono::steady_clock::now();
  auto context = create ? create_repository(tree) : open_repository(tree);
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(tree);
  auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
  state::RevisionStateHandle staged =
      anchored.staged ? anchored.staged
                      : ok(run_coro(state::read_state_data(*context, anchored.current->state_address())));
  const double open_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  double folders_ms = 0;
  for (bool no_children : {true, false}) {
    stage_root(context, staged, provider, no_children);
    if (no_children) folders_ms = ms_since(start);
  }
  const base::Hash current = ok(run_coro(anchor::load_current_anchor(*context))).hash;
  if (staged->header().parent != current) {
    staged->set_parent(current, 0);
    staged->set_other_parent(base::Hash{});
    staged->set_metadata_address(base::Hash{});
  }
  ok(run_coro(anchor::store_staged_anchor(*context, ok(run_coro(state::serialize_state(staged))))));
  const double stage_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  commit::CommitRequest request;
  request.message = "bench";
  const base::Hash revision = ok(run_coro(commit::commit(context, request)));
  const double commit_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  ok(run_coro(repository::flush_stores(*context)));
  const double flush_ms = ms_since(start);
  // The synced flush has already synced every file the stores wrote. A sync
  // of the whole file system on top also writes back what other programs
  // left dirty on it, so it is only run when asked for.
  double syncfs_ms = 0;
  if (const char* whole = std::getenv("KESTRINE_COMMIT_PROBE_SYNCFS"); whole && std::string_view(whole) == "1") {
    start = std::chrono::steady_clock::now();
    const stdfs::path dot = tree / local_repository::DOT_DIRECTORY;
    const int fd = ::open(dot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) throw std::runtime_error("cannot sync " + dot.string());
    ::close(fd);
    syncfs_ms = ms_since(start);
  }
  std::printf("%s\nopen %.1f ms stage %.1f ms (folders pass %.1f) commit %.1f ms flush %.1f ms syncfs %.1f ms\n",
              base::fmt_hash(revision).c_str(), open_ms, stage_ms, folders_ms, commit_ms, flush_ms, syncfs_ms);
  return 0;
}


// Rewrites 16 bytes of one file of the tree (outside the dot directory), chosen at random, with
// lower-case letters, and syncs it: a one-line edit of a text file, a small one of any other.
void edit_one_file(const stdfs::path& tree, std::mt19937_64& random) {
  std::vector<stdfs::path> files;
  for (auto it = stdfs::recursive_directory_iterator(tree); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == local_repository::DOT_DIRECTORY) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->file_size() > 16) files.push_back(it->path());
  }
  if (files.empty()) throw std::runtime_error("no file to edit in " + tree.string());
  const stdfs::path& path = files[random() % files.size()];
  const std::uint64_t size = stdfs::file_size(path);
  char letters[16];
  for (char& letter : letters) letter = static_cast<char>('a' + random() % 26);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, letters, sizeof letters, static_cast<off_t>(random() % (size - 16))) != 16 ||
      ::fsync(fd) != 0) {
    throw std::runtime_error("cannot edit " + path.string());
  }
  ::close(fd);
}

// What a turn asks of the working copy's revision before its stage and its commit.
enum class CurrentCheck { Gate, Through, Skip };

// The check of `mode`, as the operations run it; the revision must be whole.
anchor::CurrentStanding check_current(repository::RepositoryContext& context, CurrentCheck mode) {
  anchor::CurrentStanding standing;
  if (mode == CurrentCheck::Gate) {
    standing = run_coro(anchor::stand_in_unless_known_whole(context));
    if (standing.stands_in || !standing.whole) throw std::runtime_error("the working copy's revision is not whole");
    (void)ok(run_coro(anchor::load_staged_anchor(context)));
  } else if (mode == CurrentCheck::Through && run_coro(anchor::stand_in_unreadable_current(context))) {
    throw std::runtime_error("the working copy's revision is not whole");
  }
  return standing;
}

// The turns of the `turns` verb over one open repository.
int run_turns(const stdfs::path& tree, CurrentCheck mode, int turns) {
  const bool check = mode != CurrentCheck::Skip;
  const bool gate = mode == CurrentCheck::Gate;
  auto context = open_repository(tree);
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(tree);
  std::mt19937_64 random(std::random_device{}());
  for (int turn = 0; turn < turns; ++turn) {
    edit_one_file(tree, random);
    double check_ms[2] = {0, 0};
    auto start = std::chrono::steady_clock::now();
    anchor::CurrentStanding standing;
    if (check) {
      standing = check_current(*context, mode);
      check_ms[0] = ms_since(start);
    }
    start = std::chrono::steady_clock::now();
    auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
    state::RevisionStateHandle staged =
        anchored.staged ? anchored.staged
                        : ok(run_coro(state::read_state_data(*context, anchored.current->state_address())));
    for (bool no_children : {true, false}) stage_root(context, staged, provider, no_children);
    const base::Hash current = ok(run_coro(anchor::load_current_anchor(*context))).hash;
    if (staged->header().parent != current) {
      staged->set_parent(current, 0);
      staged->set_other_parent(base::Hash{});
      staged->set_metadata_address(base::Hash{});
    }
    const base::Hash staged_hash = ok(run_coro(state::serialize_state(staged)));
    ok(run_coro(anchor::store_staged_anchor(*context, staged_hash)));
    const double stage_ms = ms_since(start);
    if (gate) {
      start = std::chrono::steady_clock::now();
      anchor::remember_staged(*context, standing, staged_hash);
      check_ms[0] += ms_since(start);
    }

    start = std::chrono::steady_clock::now();
    if (check) {
      standing = check_current(*context, mode);
      check_ms[1] = ms_since(start);
    }
    start = std::chrono::steady_clock::now();
    commit::CommitRequest request;
    request.message = "bench";
    const base::Hash revision = ok(run_coro(commit::commit(context, request)));
    ok(run_coro(repository::flush_stores(*context)));
    const double commit_ms = ms_since(start);
    if (gate) {
      start = std::chrono::steady_clock::now();
      run_coro(anchor::remember_committed(*context, standing, staged_hash, revision));
      check_ms[1] += ms_since(start);
    }
    std::printf("turn %d stage %.2f ms commit %.2f ms check before stage %.3f ms check before commit %.3f ms\n", turn,
                stage_ms, commit_ms, check_ms[0], check_ms[1]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "blend") {
    bench::write_blend_like_file(args[1], std::stoull(args[2]));
    return 0;
  }
  if (args.size() >= 2 && (args[0] == "init" || args[0] == "commit")) {
    return stage_and_commit(stdfs::absolute(args[1]), args[0] == "init");
  }
  if (args.size() >= 4 && args[0] == "turns" && (args[2] == "gate" || args[2] == "through" || args[2] == "skip")) {
    const CurrentCheck mode =
        args[2] == "gate" ? CurrentCheck::Gate : (args[2] == "through" ? CurrentCheck::Through : CurrentCheck::Skip);
    return run_turns(stdfs::absolute(args[1]), mode, std::stoi(args[3]));
  }
  std::fprintf(stderr,
               "usage: kestrine_commit_probe blend <file> <bytes> | init|commit <tree>\n");
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "kestrine_commit_probe: %s\n", error.what());
  return 1;
}
