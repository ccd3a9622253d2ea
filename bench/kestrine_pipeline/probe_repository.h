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
#include "kestrine/revision/repository/repository.h"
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

// Opens the repository `create_repository` laid out through the library's own
// open, as every command opens it: its lock, identity files, configuration,
// stores and instance, and the roll-forward of a commit or sync a crash
// interrupted.
inline std::shared_ptr<local_repository::LocalRepositoryContext> open_repository(const stdfs::path& tree) {
  auto token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(tree))));
  auto opened = ok(run_coro(repository::open_repository(std::move(token), tree.string(), repository::RepositoryAccess::Write)));
  auto context = std::dynamic_pointer_cast<local_repository::LocalRepositoryContext>(opened);
  if (!context) throw std::runtime_error("the opened repository is not a local one");
  return context;
}

}  // namespace kestrine::bench_probe
