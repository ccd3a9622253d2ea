// The history walk as a program run would do it:
//   history_probe make <tree> <count>     a repository of <count> revisions on main
//   history_probe history <tree> <length> the history of the current revision, with metadata
//   history_probe find <tree> <number>    the revision of main numbered <number>, searched from its head
// `history` opens the repository anew and prints the number of entries and
// metadata events it received. With PROBE_TWICE set it also walks a second
// time in the same process and prints the open, the first (cold) and the
// second (warm) walk's times (with PROBE_REPEAT=n, n warm walks and their
// total, for profiling the warm walk); with PROBE_WARM set the store is warmed
// up (and timed) before the first walk; with PROBE_PHASES set it prints when
// each phase of the run ended (the processor time spent before `main` first);
// with PROBE_DUMP set it prints every event it received, in order, as its record text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/revision_ops/revision_ops.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/store_cache.h"
#include "kestrine/storage/descriptor_room.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kestrine;
using namespace kestrine::revision;
using ContextHandle = std::shared_ptr<local_repository::LocalRepositoryContext>;

template <class T>
T wait(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "history_probe: %s\n", text.c_str());
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> result, const char* doing) {
  if (!result) {
    if constexpr (requires { result.error().display(); }) {
      die(std::string(doing) + ": " + result.error().display());
    } else {
      die(doing);
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Counts {
  std::mutex mutex;
  std::uint64_t entries = 0;
  std::uint64_t metadata = 0;
  // With PROBE_DUMP set, every event in the order received, as its record text.
  bool dump = std::getenv("PROBE_DUMP") != nullptr;
  std::vector<std::string> texts;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Counts*>(user_data);
    std::lock_guard lock(self->mutex);
    if (api::event_payload<api::KestrineRevisionHistoryEntryEventData>(*event)) ++self->entries;
    if (api::event_payload<api::KestrineMetadataEventData>(*event)) ++self->metadata;
    if (self->dump) {
      auto text = api::event_to_json(*event);
      self->texts.push_back(text ? std::move(*text) : std::string("unencodable event"));
    }
  }
};

void make(const stdfs::path& tree, std::uint64_t count) {
  stdfs::create_directories(tree);
  local_repository::CreateLocalRepository request;
  request.path = tree;
  request.id = base::new_time_ordered_id();
  request.default_branch = keys::name_hash_id("main");
  request.config.identity = "bench@localhost";
  request.write_token =
      must(wait(repository::lock_write_token(repository::acquire_write_token(tree))), "taking the write token");
  request.in_memory = false;
  ContextHandle context = must(wait(local_repository::create_local_repository(request)), "creating");
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(tree);
  for (std::uint64_t i = 1; i <= count; ++i) {
    std::ofstream(tree / "f.txt", std::ios::binary | std::ios::trunc) << "revision " << i << "\n";
    auto anchored = must(wait(anchor::open_anchored_states(*context)), "anchors");
    state::RevisionStateHandle staged =
        must(wait(state::read_state_data(*context, anchored.current->state_address())), "state");
    staged->set_parent(anchored.current->state_address(), 0);
    for (bool no_children : {true, false}) {
      stage::StagePathRequest r;
      r.context = context;
      r.state = staged;
      r.provider = provider;
      r.path = paths::path_from_str("");
      r.counters = std::make_shared<stage::StageCounters>();
      r.changed = std::make_shared<stage::ChangedRepositories>();
      r.nested = std::make_shared<stage::NestedRepositories>();
      r.options.no_children = no_children;
      must(wait(stage::stage_path(std::move(r))), "staging");
    }
    staged->set_metadata_address(base::Hash{});
    const base::Hash address = must(wait(state::serialize_state(staged)), "serializing");
    must(wait(anchor::store_staged_anchor(*context, address)), "anchoring");
    commit::CommitRequest commit_request;
    commit_request.message = "revision " + std::to_string(i);
    must(wait(commit::commit(context, commit_request)), "committing");
  }
  must(wait(repository::flush_stores(*context)), "flushing");
}

// As the history command runs: on the library's runtime, inside one call,
// the repository opened with `Read` through the one open of every command,
// the events delivered on the runtime while the walk goes on, and the call
// ending once `end` has reached the callback.
void walk_history(const stdfs::path& tree, std::uint32_t length) {
  Counts counts;
  const auto p0 = std::chrono::steady_clock::now();
  auto phase = [&](const char* name) {
    if (!std::getenv("PROBE_PHASES")) return;
    std::fprintf(stderr, "%s %.2f ms\n", name,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count());
  };
  {
    base::Runtime runtime{base::RuntimeOptions{"history-probe", "history-probe-", 4, 4}};
    auto relay = api::EventRelay::create(&Counts::callback, &counts, runtime.handle().executor());
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    std::promise<std::string> outcome;
    auto body = [&]() -> boost::asio::awaitable<void> {
      std::string path = stdfs::absolute(tree).string();
      auto o0 = std::chrono::steady_clock::now();
      auto opening = repository::open_repository(nullptr, std::move(path), repository::RepositoryAccess::Read);
      auto opened = co_await std::move(opening);
      if (std::getenv("PROBE_TWICE")) {
        std::fprintf(stderr, "open %.2f ms\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - o0).count());
      }
      if (!opened) {
        outcome.set_value("opening: " + opened.error().display());
        co_return;
      }
      revision_ops::Repo repo;
      repo.context = std::move(*opened);
      revision_ops::HistoryOptions options;
      options.length = length;
      if (std::getenv("PROBE_WARM")) {
        auto w0 = std::chrono::steady_clock::now();
        auto store = repo.context->revision_store().store;
        auto warming = store->warm_up();
        co_await std::move(warming);
        std::fprintf(stderr, "warm %.2f ms\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
      }
      auto t0 = std::chrono::steady_clock::now();
      auto walking = revision_ops::revision_history(repo, options);
      auto walked = co_await std::move(walking);
      auto t1 = std::chrono::steady_clock::now();
      if (std::getenv("PROBE_TWICE")) {
        const char* repeat = std::getenv("PROBE_REPEAT");
        const int times = repeat ? std::max(1, std::atoi(repeat)) : 1;
        for (int i = 0; i < times; ++i) {
          auto again = revision_ops::revision_history(repo, options);
          (void)co_await std::move(again);
        }
        auto t2 = std::chrono::steady_clock::now();
        std::fprintf(stderr, "first %.2f ms, second %.2f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
                     std::chrono::duration<double, std::milli>(t2 - t1).count());
      }
      phase("walked");
      co_await relay->close_and_wait();
      phase("events delivered");
      outcome.set_value(walked ? std::string() : "history: " + walked.error().display());
    };
    auto ended = outcome.get_future();
    runtime.handle().spawn(body(), call);
    const std::string failure = ended.get();
    if (!failure.empty()) die(failure);
  }
  phase("runtime ended");
  for (const std::string& text : counts.texts) std::printf("%s\n", text.c_str());
  std::printf("%llu entries, %llu metadata\n", static_cast<unsigned long long>(counts.entries),
              static_cast<unsigned long long>(counts.metadata));
}

// The search by number from the branch head, on the library's runtime.
void find(const stdfs::path& tree, std::uint64_t number) {
  base::Runtime runtime{base::RuntimeOptions{"history-probe", "history-probe-", 4, 4}};
  auto body = [&]() -> boost::asio::awaitable<std::string> {
    std::string path = stdfs::absolute(tree).string();
    auto opening = repository::open_repository(nullptr, std::move(path), repository::RepositoryAccess::Read);
    auto opened = co_await std::move(opening);
    if (!opened) co_return "opening: " + opened.error().display();
    const base::AddressContext branch = keys::name_hash_id("main");
    auto searching = history::find_revision_by_number(**opened, branch, base::Hash{}, number);
    auto found = co_await std::move(searching);
    if (!found) co_return "finding: " + found.error().display();
    co_return base::fmt_hash(*found);
  };
  const std::string text = runtime.handle().block_on(body());
  std::printf("%s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // While the process has one thread, the room for the store's descriptors costs no wait.
  kestrine::storage::reserve_descriptor_room();
  if (std::getenv("PROBE_PHASES")) {
    // From the process start, as the system counts it.
    std::fprintf(stderr, "main %.2f ms\n", static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC);
  }
  if (argc != 4) die("usage: history_probe make|history|find <tree> <number>");
  const std::string mode = argv[1];
  const stdfs::path tree = argv[2];
  const std::uint64_t number = std::strtoull(argv[3], nullptr, 10);
  if (number == 0 || number > 1000000) die("the number must be between 1 and 1000000");
  if (mode == "make") {
    make(tree, number);
  } else if (mode == "find") {
    find(tree, number);
  } else if (mode == "history") {
    walk_history(tree, static_cast<std::uint32_t>(number));
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
