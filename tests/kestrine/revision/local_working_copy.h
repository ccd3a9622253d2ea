// A working copy made by the library's own repository creation in a temporary
// folder, with the real local stores: the set-up the end-to-end tests of
// staging, commit, realize and merge share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/stream/stream.h"
#include "kestrine/storage/store_cache.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::testing {

// The value of a result a test expects to succeed; a failure throws its story.
template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().debug());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

struct LocalWorkingCopy {
  storage::testing::TempFolder temp;
  std::filesystem::path work = temp.path() / "w";
  std::shared_ptr<local_repository::LocalRepositoryContext> context;

  explicit LocalWorkingCopy(base::AddressContext default_branch = keys::name_hash_id("main")) {
    local_repository::CreateLocalRepository request;
    request.path = work;
    request.id = base::new_time_ordered_id();
    request.default_branch = default_branch;
    request.config.identity = "artist@example.test";
    request.write_token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(work))));
    request.in_memory = false;
    context = ok(run_coro(local_repository::create_local_repository(request)));
  }

  // The parts that open this working copy's repository again as the same working copy (folder,
  // ids, write token, configuration); stores and remote are the caller's.
  local_repository::LocalRepositoryParts same_repository() const {
    local_repository::LocalRepositoryParts parts;
    parts.root = work;
    parts.dot = *context->dot_kestrine_folder();
    parts.id = context->id();
    parts.instance = context->instance_id();
    parts.write_access = true;
    parts.write_token = context->write_token();
    parts.config = context->config();
    return parts;
  }
  // A second context over this repository and its stores that reaches `remote` as its connection.
  std::shared_ptr<local_repository::LocalRepositoryContext> with_remote(
      std::shared_ptr<repository::RemoteConnectionCell> remote) const {
    local_repository::LocalRepositoryParts parts = same_repository();
    parts.stores = context->stores();
    parts.remote = std::move(remote);
    return local_repository::new_repository_context(std::move(parts));
  }

  // A crash: every store write not yet synced is lost. The stores are let go
  // without a flush and the repository is opened again from its folder, as
  // the same working copy (instance, write token, configuration).
  void crash_and_reopen() {
    local_repository::LocalRepositoryParts parts = same_repository();
    std::weak_ptr<storage::MutableStore> old_mutable = context->mutable_store();
    std::weak_ptr<storage::ImmutableStore> old_immutable = context->immutable_store();
    context.reset();
    // A task of the last call can still be letting go of its frame (and the stores it held) just
    // after the call answered: give it a moment, bounded, before calling that a leak.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!old_mutable.expired() || !old_immutable.expired()) && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!old_mutable.expired() || !old_immutable.expired()) {
      throw std::runtime_error("a store outlived its repository: the reopen would not read the disk");
    }
    auto immutable_store =
        run_coro(storage::get_or_create_immutable_store(parts.dot, storage::ImmutableStoreOptions{}));
    if (!immutable_store) throw std::runtime_error(storage::describe(immutable_store.error()));
    auto mutable_store = run_coro(storage::get_or_create_mutable_store(parts.dot, storage::MutableStoreOptions{}));
    if (!mutable_store) throw std::runtime_error(storage::describe(mutable_store.error()));
    parts.stores.immutable = std::move(*immutable_store);
    parts.stores.mutable_store = std::move(*mutable_store);
    context = local_repository::new_repository_context(std::move(parts));
  }
  // Makes everything written so far durable.
  void sync() { ok(run_coro(repository::flush_stores(*context))); }

  void write(const std::string& path, std::string_view content) {
    storage::testing::write_bytes(work / path, std::string(content));
  }
  std::string read_file(const std::string& path) const { return storage::testing::read_bytes(work / path); }
  bool exists(const std::string& path) const { return std::filesystem::exists(work / path); }

  state::RevisionStateHandle state_at(const base::Hash& address) {
    return ok(run_coro(state::read_state_data(*context, address)));
  }

  // Stages one path (the whole tree for "") into `staged` in the file stage's
  // two passes: the nodes along the path and its deletion first, then the
  // folder's contents; `node_flags` are the marks the stage records (a
  // resolved conflict's, for instance).
  void stage_into(const state::RevisionStateHandle& staged, std::string_view path = "",
                  std::uint16_t node_flags = 0) {
    auto provider = fs::FilesystemProvider::make_os(work);
    for (bool no_children : {true, false}) {
      stage::StagePathRequest r;
      r.context = context;
      r.state = staged;
      r.provider = provider;
      r.path = P(path);
      r.counters = std::make_shared<stage::StageCounters>();
      r.changed = std::make_shared<stage::ChangedRepositories>();
      r.nested = std::make_shared<stage::NestedRepositories>();
      r.options.no_children = no_children;
      r.options.node_flags = node_flags;
      ok(run_coro(stage::stage_path(std::move(r))));
    }
  }

  // Makes `staged` the staged state over the current one (a merge's second
  // parent is kept) and anchors it.
  void anchor_staged(const state::RevisionStateHandle& staged) {
    const base::Hash current = current_anchor();
    if (staged->header().parent != current && staged->header().other_parent == base::Hash{}) {
      staged->set_parent(current, 0);
      staged->set_metadata_address(base::Hash{});
    }
    ok(run_coro(anchor::store_staged_anchor(*context, ok(run_coro(state::serialize_state(staged))))));
  }

  // Stages one path over the anchored states and anchors the staged state.
  void stage(std::string_view path = "", std::uint16_t node_flags = 0) {
    auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
    state::RevisionStateHandle staged =
        anchored.staged ? anchored.staged : state_at(anchored.current->state_address());
    stage_into(staged, path, node_flags);
    anchor_staged(staged);
  }

  base::Hash head(base::AddressContext branch) { return ok(run_coro(branch::load_branch_head(*context, branch))); }
  base::Hash current_anchor() { return ok(run_coro(anchor::load_current_anchor(*context))).hash; }
  std::optional<base::Hash> staged_anchor() {
    auto staged = ok(run_coro(anchor::load_staged_anchor(*context)));
    if (staged && *staged == base::Hash{}) return std::nullopt;
    return staged;
  }

  // One side of a diff: the whole of `state` in this repository.
  stream::NodeChangeState side(const state::RevisionStateHandle& state) {
    stream::NodeChangeState s;
    s.mapping.repository = context;
    s.mapping.state = state;
    s.mapping.node = 0;
    return s;
  }

  node::Node node_at(const state::RevisionStateHandle& state, std::string_view path) {
    const std::uint32_t id = ok(run_coro(state::lookup_node(*state, 0, P(path))));
    return ok(run_coro(state::get_node(*state, id)));
  }
};

}  // namespace kestrine::revision::testing
