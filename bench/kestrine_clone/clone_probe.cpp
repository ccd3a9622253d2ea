// Clone probe over the kestrine headers.
//
//   kestrine_clone_probe init <tree>                  make a repository in <tree>, stage and commit the tree
//   kestrine_clone_probe clone <tree> <state> <dest>  clone state <state> of <tree>'s repository into <dest>
//
// `init` prints the committed state's hash; `clone` prints the files written
// and the time the clone took. The stores live in the tree's dot directory,
// so every call opens them anew.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/kestrine_pipeline/probe_repository.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/clone/clone.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kestrine;
using namespace kestrine::revision;
using bench_probe::create_repository;
using bench_probe::ok;
using bench_probe::open_repository;

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

// Stages the tree, records the staged state's address in the anchor, then commits. The commit call
// receives only the context and a message, so the staged anchor must be stored before it.
base::Hash commit_tree(const std::shared_ptr<local_repository::LocalRepositoryContext>& context,
                       const stdfs::path& tree) {
  auto provider = fs::FilesystemProvider::make_os(tree);
  auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
  // Continues from the staged state if the repository has one, otherwise from the state the
  // current anchor points to.
  state::RevisionStateHandle staged =
      anchored.staged ? anchored.staged
                      : ok(run_coro(state::read_state_data(*context, anchored.current->state_address())));
  // Two passes over the root path, both into the same state: the first with no_children set, the
  // second without it. The request is moved into the call, so each pass builds its own, with new
  // counters and sets.
  for (bool no_children : {true, false}) {
    stage::StagePathRequest r;
    r.context = context;
    r.state = staged;
    r.provider = provider;
    r.path = P("");
    r.counters = std::make_shared<stage::StageCounters>();
    r.changed = std::make_shared<stage::ChangedRepositories>();
    r.nested = std::make_shared<stage::NestedRepositories>();
    r.options.no_children = no_children;
    ok(run_coro(stage::stage_path(std::move(r))));
  }
  const base::Hash current = ok(run_coro(anchor::load_current_anchor(*context))).hash;
  // The new revision must follow the current one. When the staged state names another parent, the
  // parent is set to the current hash, and the second parent and the metadata address are cleared,
  // so nothing from the earlier lineage is carried along.
  if (staged->header().parent != current) {
    staged->set_parent(current, 0);
    staged->set_other_parent(base::Hash{});
    staged->set_metadata_address(base::Hash{});
  }
  ok(run_coro(anchor::store_staged_anchor(*context, ok(run_coro(state::serialize_state(staged))))));
  commit::CommitRequest request;
  request.message = "bench";
  const base::Hash revision = ok(run_coro(commit::commit(context, request)));
  // Flushed before the hash is handed back, because a later clone runs in another process and
  // opens the stores anew.
  ok(run_coro(repository::flush_stores(*context)));
  return revision;
}

int clone_into(const stdfs::path& tree, std::string_view state_text, const stdfs::path& dest) {
  // The clock covers opening the repository, reading the state, the clone and the final flush;
  // creating the destination folder happens earlier, in main.
  const auto start = std::chrono::steady_clock::now();
  auto context = open_repository(tree);
  // Text that does not parse as a hash is refused here, before any state is read or file written.
  auto hash = base::hash_from_hex(state_text);
  if (!hash) throw std::runtime_error("not a state hash: " + std::string(state_text));
  clone::CloneRequest request;
  request.repository = context;
  request.state = ok(run_coro(state::read_state_data(*context, *hash)));
  request.provider = fs::FilesystemProvider::make_os(dest);
  request.target = P("");
  request.dry_run = false;
  request.force = false;
  const clone::CloneSummary summary = ok(run_coro(clone::clone_revision(std::move(request))));
  ok(run_coro(repository::flush_stores(*context)));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %llu bytes %llu peak-tasks %llu; %.1f ms\n",
              static_cast<unsigned long long>(summary.files_complete),
              static_cast<unsigned long long>(summary.bytes_transferred),
              static_cast<unsigned long long>(summary.files_in_flight_peak), ms);
  return 0;
}

}  // namespace

// The try covers the whole function, so an exception from either command ends as one line on
// stderr and exit code 1. Wrong arguments give 2.
int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "init") {
    const stdfs::path tree = stdfs::absolute(args[1]);
    auto context = create_repository(tree);
    std::printf("%s\n", base::fmt_hash(commit_tree(context, tree)).c_str());
    return 0;
  }
  if (args.size() >= 4 && args[0] == "clone") {
    // The destination is made first, so a missing folder, parents included, is fine; one that
    // already exists is left as it is.
    stdfs::create_directories(args[3]);
    return clone_into(stdfs::absolute(args[1]), args[2], stdfs::absolute(args[3]));
  }
  std::fprintf(stderr, "usage: kestrine_clone_probe init <tree> | clone <tree> <state> <dest>\n");
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "kestrine_clone_probe: %s\n", error.what());
  return 1;
}
