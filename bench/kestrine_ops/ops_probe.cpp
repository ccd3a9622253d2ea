// The file operations' benchmark probe: one operation per run over a working
// tree whose stores live in its dot directory.
//
//   kestrine_ops_probe init <dir>          create the repository, stage the tree (scan) and commit it
//   kestrine_ops_probe stage <dir>         stage the root with scan; prints the counts and the staged state
//   kestrine_ops_probe unstage <dir>       drop the staged anchor
//   kestrine_ops_probe info <dir> <path>   file info of one path with its local hash
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/call_hooks/call_hooks.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/store_cache.h"
#include "kestrine/storage/descriptor_room.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kestrine;
using namespace kestrine::revision;
using ContextHandle = std::shared_ptr<local_repository::LocalRepositoryContext>;

// Runs a coroutine to its end on an io_context of its own and blocks the calling thread meanwhile.
// io.run() returns once that context has no work left, so the future is ready by then. An
// exception that escapes the coroutine is kept in the future and thrown again by get().
template <class T>
T wait(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Turns an error into an exception, so a verb in main can be written as a straight run of steps
// with one catch at the end. The text reads "<doing>: <error text>", for example "instance:
// failed" when the error type has neither display() nor describe().
template <class T, class E>
T must(std::expected<T, E> result, const char* doing) {
  if (!result) {
    std::string text = "failed";
    if constexpr (requires { result.error().display(); }) text = result.error().display();
    // Tested after display(), so describe() wins for an error type that offers both.
    if constexpr (requires { result.error().describe(); }) text = result.error().describe();
    throw std::runtime_error(std::string(doing) + ": " + text);
  }
  // With T = void there is no value to move out, and the function just ends.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Gathers what an operation reports through events. Its address travels as the relay's user_data,
// so the object must outlive the in_call it is passed to; main reads the fields after in_call has
// returned.
struct Seen {
  std::mutex mutex;
  api::KestrineFileStageCountData end{};
  std::string staged;  // the staged state's address, as the stage reported it
  std::string local_hash;
  std::uint64_t local_size = 0;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Seen*>(user_data);
    std::lock_guard lock(self->mutex);
    // event_payload gives null when the event is of another kind, so each event changes only the
    // fields it carries. A second event of the same kind overwrites the first.
    if (auto* e = api::event_payload<api::KestrineFileStageEndEventData>(*event)) self->end = e->count;
    if (auto* r = api::event_payload<api::KestrineFileStageRevisionEventData>(*event)) {
      self->staged = base::fmt_hash(r->revision);
    }
    if (auto* i = api::event_payload<api::KestrineFileInfoEventData>(*event)) {
      self->local_hash = base::fmt_hash(i->localHash);
      self->local_size = i->localSize;
    }
  }
};

// Runs one file operation inside a call context whose events go to seen. The caller builds the
// awaitable beforehand, but an Asio coroutine stays suspended until it is spawned, so its body
// runs within the scope set up here.
template <class T>
T in_call(Seen& seen, const stdfs::path& tree, boost::asio::awaitable<T> task) {
  call_hooks::install_call_hooks();
  boost::asio::io_context io;
  // Declared outside the block so that the result outlives the relay, the call context and the
  // scope; optional spares T a default constructor.
  std::optional<T> result;
  {
    api::KestrineGlobalArgs globals{};
    const std::string folder = tree.string();
    globals.working_directory = base::KestrineString::make(folder);
    auto relay = api::EventRelay::create(&Seen::callback, &seen, io.get_executor());
    auto call = api::make_call_context(globals, relay, "", false);
    // The string is released by hand once the call context has been made; nothing below may read
    // it.
    globals.working_directory.drop();
    base::TaskContextScope scope(call);
    result.emplace(wait(std::move(task)));
    relay->close();
  }
  // The task ran on wait's own io_context, while the relay was given this one. Handlers queued
  // here run only now, after close(), and before the caller looks at seen.
  io.run();
  return std::move(*result);
}

ContextHandle create(const stdfs::path& tree) {
  local_repository::CreateLocalRepository request;
  request.path = tree;
  request.id = base::new_time_ordered_id();
  // The id is derived from the branch name, so this line and the next must change together.
  request.default_branch = keys::name_hash_id("main");
  request.default_branch_name = "main";
  request.config.identity = "bench@localhost";
  request.write_token = must(wait(repository::lock_write_token(repository::acquire_write_token(tree))), "write token");
  request.in_memory = false;
  return must(wait(local_repository::create_local_repository(std::move(request))), "creating the repository");
}

// Assembles a context from what the dot directory holds, without going through
// create_local_repository. The write token is taken for every verb that comes here, info included.
ContextHandle open(const stdfs::path& tree) {
  local_repository::LocalRepositoryParts parts;
  parts.root = tree;
  parts.dot = tree / local_repository::DOT_DIRECTORY;
  std::ifstream in(parts.dot / local_repository::ID_FILE, std::ios::binary);
  std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened reads as an empty string and ends here too. The check must come
  // before the copy, which writes id.size() bytes into the fixed-size id.
  if (id.size() != parts.id.bytes.size()) throw std::runtime_error("no repository id");
  std::copy(id.begin(), id.end(), parts.id.bytes.begin());
  parts.instance = must(wait(anchor::read_instance_file(parts.dot / anchor::INSTANCE_FILE)), "instance");
  parts.stores.immutable =
      must(wait(storage::get_or_create_immutable_store(parts.dot, storage::ImmutableStoreOptions{})), "immutable store");
  parts.stores.mutable_store =
      must(wait(storage::get_or_create_mutable_store(parts.dot, storage::MutableStoreOptions{})), "mutable store");
  parts.write_access = true;
  parts.write_token = must(wait(repository::lock_write_token(repository::acquire_write_token(tree))), "write token");
  return local_repository::new_repository_context(std::move(parts));
}

// The operation's own return value is checked for an error and then dropped; the counts and the
// staged address reach the caller through seen.
void stage_tree(const ContextHandle& context, const stdfs::path& tree, Seen& seen) {
  file_ops::StageRequest request;
  request.paths = {tree.string()};
  request.options = file_ops::stage_options_from_request(1, 1);
  must(in_call(seen, tree, file_ops::stage_paths(context, std::move(request))), "staging");
}

}  // namespace

// Exit codes: 0 on success, 1 when a step throws, 2 for bad usage. Results and failures are
// printed to stdout with an "ok" field, usage messages to stderr.
int main(int argc, char** argv) {
  // While the process has one thread, the room for the store's descriptors costs no wait.
  kestrine::storage::reserve_descriptor_room();
  if (argc < 3) {
    std::fprintf(stderr, "usage: kestrine_ops_probe init|stage|unstage|info <dir> [path]\n");
    return 2;
  }
  try {
    const std::string verb = argv[1];
    const stdfs::path tree = stdfs::absolute(argv[2]);
    Seen seen;
    if (verb == "init") {
      ContextHandle context = create(tree);
      stage_tree(context, tree, seen);
      commit::CommitRequest request;
      request.message = "tree";
      must(wait(commit::commit(context, request)), "committing");
      // Flushed before the line is printed, so "ok":true appears only if the flush succeeded as
      // well.
      must(wait(repository::flush_stores(*context)), "flushing");
      std::printf("{\"ok\":true,\"files\":%llu}\n", static_cast<unsigned long long>(seen.end.fileAddCount));
    } else if (verb == "stage") {
      ContextHandle context = open(tree);
      stage_tree(context, tree, seen);
      std::printf("{\"ok\":true,\"modified\":%llu,\"total\":%llu,\"staged\":\"%s\"}\n",
                  static_cast<unsigned long long>(seen.end.fileModifyCount),
                  static_cast<unsigned long long>(seen.end.totalCount), seen.staged.c_str());
    } else if (verb == "unstage") {
      ContextHandle context = open(tree);
      must(wait(anchor::clear_staged_anchor(*context)), "clearing the staged anchor");
      must(wait(repository::flush_stores(*context)), "flushing");
      std::printf("{\"ok\":true}\n");
    } else if (verb == "info" && argc >= 4) {
      const auto started = std::chrono::steady_clock::now();
      ContextHandle context = open(tree);
      const auto opened = std::chrono::steady_clock::now();
      file_ops::FileInfoRequest request;
      // The path is passed on as typed, not joined to the tree; the tree goes along separately as
      // the call's working directory.
      request.paths = {argv[3]};
      request.local = true;
      must(in_call(seen, tree, file_ops::file_info(context, std::move(request))), "file info");
      // openMs spans the whole of open, with the stores and the write token; infoMs spans building
      // the request, the operation and the delivery of its events.
      const auto done = std::chrono::steady_clock::now();
      const auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
      std::printf("{\"ok\":true,\"localSize\":%llu,\"localHash\":\"%s\",\"openMs\":%.1f,\"infoMs\":%.1f}\n",
                  static_cast<unsigned long long>(seen.local_size), seen.local_hash.c_str(), ms(started, opened),
                  ms(opened, done));
    } else {
      std::fprintf(stderr, "unknown verb %s\n", verb.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    std::printf("{\"ok\":false,\"error\":\"%s\"}\n", e.what());
    return 1;
  }
  return 0;
}
