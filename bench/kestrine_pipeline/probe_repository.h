// Shared by the Kestrine benchmark probes: results that end the probe with
// their error, and the repository a probe makes in a tree or opens there again.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/storage/store_cache.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::bench_probe {

namespace stdfs = std::filesystem;
using namespace kestrine::revision;

// The value of a result; its error ends the probe.
template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) {
    if constexpr (requires { result.error().debug(); }) {
      throw std::runtime_error(result.error().debug());
    } else {
      throw std::runtime_error(result.error().to_string());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes a repository in `tree` with its stores in the tree's dot directory.
inline std::shared_ptr<local_repository::LocalRepositoryContext> create_repository(const stdfs::path& tree) {
  local_repository::CreateLocalRepository request;
  request.path = tree;
  request.id = base::new_time_ordered_id();
  request.default_branch = keys::name_hash_id("main");
  request.config.identity = "bench@example.invalid";
  request.write_token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(tree))));
  request.in_memory = false;
  return ok(run_coro(local_repository::create_local_repository(request)));
}

// Opens the repository `create_repository` laid out: its identity files and the stores
// in its dot directory.
inline std::shared_ptr<local_repository::LocalRepositoryContext> open_repository(const stdfs::path& tree) {
  local_repository::LocalRepositoryParts parts;
  parts.root = tree;
  parts.dot = tree / local_repository::DOT_DIRECTORY;
  const std::string id = read_file(parts.dot / local_repository::ID_FILE);
  if (id.size() != parts.id.bytes.size()) throw std::runtime_error("repository id file has the wrong size");
  std::copy(id.begin(), id.end(), parts.id.bytes.begin());
  parts.instance = ok(run_coro(anchor::read_instance_file(parts.dot / anchor::INSTANCE_FILE)));
  parts.stores.immutable =
      ok(run_coro(storage::get_or_create_immutable_store(parts.dot, storage::ImmutableStoreOptions{})));
  parts.stores.mutable_store =
      ok(run_coro(storage::get_or_create_mutable_store(parts.dot, storage::MutableStoreOptions{})));
  parts.write_token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(tree))));
  return local_repository::new_repository_context(std::move(parts));
}

}  // namespace kestrine::bench_probe
