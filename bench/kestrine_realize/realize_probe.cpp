// Working-copy realize probe over the public kestrine headers.
//
//   kestrine_realize_probe blend <file> <bytes>      write the .blend-like file the storage benchmark uses
//   kestrine_realize_probe init <tree>               make a repository in <tree>, stage and commit the tree
//   kestrine_realize_probe anchor <tree>             stage the edited tree over the anchor and commit it
//   kestrine_realize_probe realize <tree> <from> <to>
//       verify that the tree holds state <from>, realize it to state <to> and anchor <to>
//
// `init` and `anchor` print the committed state's hash; `realize` prints the
// number of changes and the files written and deleted. The repository's
// stores live in the tree's dot directory, so every call opens them anew.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/kestrine_pipeline/blend_like_file.h"
#include "bench/kestrine_pipeline/probe_repository.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/realize/realize.h"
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
using bench_probe::read_file;

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

base::Hash parse_hash(std::string_view text) {
  auto hash = base::hash_from_hex(text);
  if (!hash) throw std::runtime_error("not a state hash: " + std::string(text));
  return *hash;
}

struct Repository {
  stdfs::path tree;
  std::shared_ptr<local_repository::LocalRepositoryContext> context;
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(tree);

  state::RevisionStateHandle read(const base::Hash& address) {
    return ok(run_coro(state::read_state_data(*context, address)));
  }

  // Stages the whole tree into `staged` in the file stage's two passes.
  void stage_root(const state::RevisionStateHandle& staged) {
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
  }

  // Commits `staged` as the working copy's next revision: it is made the
  // staged state over the current one, anchored and committed, and the
  // stores are flushed.
  base::Hash committed(const state::RevisionStateHandle& staged) {
    const base::Hash current = ok(run_coro(anchor::load_current_anchor(*context))).hash;
    if (staged->header().parent != current) {
      staged->set_parent(current, 0);
      staged->set_other_parent(base::Hash{});
      staged->set_metadata_address(base::Hash{});
    }
    const base::Hash address = ok(run_coro(state::serialize_state(staged)));
    ok(run_coro(anchor::store_staged_anchor(*context, address)));
    commit::CommitRequest request;
    request.message = "bench";
    const base::Hash revision = ok(run_coro(commit::commit(context, request)));
    ok(run_coro(repository::flush_stores(*context)));
    return revision;
  }

  // Stages the tree over the anchored states and commits the result.
  base::Hash stage_and_anchor() {
    auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
    state::RevisionStateHandle staged = anchored.staged ? anchored.staged : read(anchored.current->state_address());
    stage_root(staged);
    return committed(staged);
  }

  stream::NodeChangeState side(const state::RevisionStateHandle& state) {
    stream::NodeChangeState s;
    s.mapping.repository = context;
    s.mapping.state = state;
    s.mapping.node = 0;
    return s;
  }
};

struct Counts {
  std::atomic<std::uint64_t> files{0};
  static void callback(const api::KestrineEvent* event, void* user_data) {
    if (api::event_payload<api::KestrineRevisionSyncFileEventData>(*event)) {
      ++static_cast<Counts*>(user_data)->files;
    }
  }
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int realize_between(Repository& repo, const base::Hash& from, const base::Hash& to) {
  auto start = std::chrono::steady_clock::now();
  auto from_state = repo.read(from);
  auto to_state = repo.read(to);
  auto changes = std::make_shared<const std::vector<stream::NodeChange>>(
      ok(run_coro(diff::diff_sides_sorted(repo.side(from_state), repo.side(to_state), P(""), nullptr, 0))));

  const double diff_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  realize::VerifyRequest verify;
  verify.changes = changes;
  verify.context = repo.context;
  verify.provider = repo.provider;
  verify.current = from_state;
  auto verified = ok(run_coro(realize::verify_changes(verify)));
  if (verify.counters->modified.load() != 0) throw std::runtime_error("the tree does not hold the <from> state");

  const double verify_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  boost::asio::io_context io;
  Counts counts;
  realize::RealizeSettings settings;
  settings.context = repo.context;
  settings.provider = repo.provider;
  settings.staged = repo.read(from);
  const std::size_t change_count = verified.size();
  {
    auto relay = api::EventRelay::create(&Counts::callback, &counts, io.get_executor());
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(call);
    ok(run_coro(realize::realize_changes(
        settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(verified)))));
    relay->close();
  }
  io.run();
  const double realize_ms = ms_since(start);
  ok(run_coro(anchor::store_current_anchor(*repo.context, to)));
  ok(run_coro(repository::flush_stores(*repo.context)));
  const realize::SyncProgressSnapshot done = realize::snapshot_sync_progress(*settings.progress);
  std::printf("changes %zu events %llu written %llu deleted %llu; diff %.1f ms verify %.1f ms realize %.1f ms\n",
              change_count,
              static_cast<unsigned long long>(counts.files.load()),
              static_cast<unsigned long long>(done.file_update),
              static_cast<unsigned long long>(done.file_delete), diff_ms, verify_ms, realize_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "blend") {
    bench::write_blend_like_file(args[1], std::stoull(args[2]));
    return 0;
  }
  if (args.size() >= 2 && args[0] == "init") {
    Repository repo{stdfs::absolute(args[1]), nullptr};
    repo.context = create_repository(repo.tree);
    std::printf("%s\n", base::fmt_hash(repo.stage_and_anchor()).c_str());
    return 0;
  }
  if (args.size() >= 2 && args[0] == "anchor") {
    Repository repo{stdfs::absolute(args[1]), nullptr};
    repo.context = open_repository(repo.tree);
    std::printf("%s\n", base::fmt_hash(repo.stage_and_anchor()).c_str());
    return 0;
  }
  if (args.size() >= 4 && args[0] == "realize") {
    Repository repo{stdfs::absolute(args[1]), nullptr};
    repo.context = open_repository(repo.tree);
    return realize_between(repo, parse_hash(args[2]), parse_hash(args[3]));
  }
  std::fprintf(stderr, "usage: kestrine_realize_probe blend <file> <bytes> | init|anchor <tree> | realize <tree> <from> <to>\n");
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "kestrine_realize_probe: %s\n", error.what());
  return 1;
}
