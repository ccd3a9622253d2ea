// The history walk as a program run would do it:
//   history_probe make <tree> <count>     a repository of <count> revisions on main
//   history_probe history <tree> <length> the history of the current revision, with metadata
// `history` opens the repository anew and prints the number of entries and
// metadata events it received.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/revision_ops/revision_ops.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/store_cache.h"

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
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Counts*>(user_data);
    std::lock_guard lock(self->mutex);
    if (api::event_payload<api::KestrineRevisionHistoryEntryEventData>(*event)) ++self->entries;
    if (api::event_payload<api::KestrineMetadataEventData>(*event)) ++self->metadata;
  }
};

ContextHandle open_tree(const stdfs::path& tree) {
  local_repository::LocalRepositoryParts parts;
  parts.root = tree;
  parts.dot = tree / local_repository::DOT_DIRECTORY;
  std::ifstream id_file(parts.dot / local_repository::ID_FILE, std::ios::binary);
  std::string id((std::istreambuf_iterator<char>(id_file)), std::istreambuf_iterator<char>());
  if (id.size() != parts.id.bytes.size()) die("no repository id in " + tree.string());
  std::copy(id.begin(), id.end(), parts.id.bytes.begin());
  parts.instance = must(wait(anchor::read_instance_file(parts.dot / anchor::INSTANCE_FILE)), "reading the instance");
  parts.stores.immutable = must(
      wait(storage::get_or_create_immutable_store(parts.dot, storage::ImmutableStoreOptions{})), "immutable store");
  parts.stores.mutable_store =
      must(wait(storage::get_or_create_mutable_store(parts.dot, storage::MutableStoreOptions{})), "mutable store");
  parts.write_token =
      must(wait(repository::lock_write_token(repository::acquire_write_token(tree))), "taking the write token");
  return local_repository::new_repository_context(std::move(parts));
}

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

void history(const stdfs::path& tree, std::uint32_t length) {
  ContextHandle context = open_tree(tree);
  Counts counts;
  boost::asio::io_context io;
  {
    auto relay = api::EventRelay::create(&Counts::callback, &counts, io.get_executor());
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(call);
    revision_ops::Repo repo;
    repo.context = context;
    revision_ops::HistoryOptions options;
    options.length = length;
    must(wait(revision_ops::revision_history(repo, options)), "history");
    relay->close();
  }
  io.run();
  std::printf("%llu entries, %llu metadata\n", static_cast<unsigned long long>(counts.entries),
              static_cast<unsigned long long>(counts.metadata));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: history_probe make|history <tree> <number>");
  const std::string mode = argv[1];
  const stdfs::path tree = argv[2];
  const std::uint64_t number = std::strtoull(argv[3], nullptr, 10);
  if (number == 0 || number > 1000000) die("the number must be between 1 and 1000000");
  if (mode == "make") {
    make(tree, number);
  } else if (mode == "history") {
    history(tree, static_cast<std::uint32_t>(number));
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
