// A working tree over the real local stores with a revision state built by
// hand: files on disk, their content stored, nodes added as a commit would
// leave them (no staged or dirty marks).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/faulty_calls.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::stage::testing {

// Unwraps a result or throws with the error's debug text, so a setup step that fails ends the test
// there instead of letting it run on a half-built tree.
template <class T>
T ok(std::expected<T, error_set::LibraryErrorKind> result) {
  if (!result) throw std::runtime_error(result.error().debug());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

// Members initialise in declaration order and several read earlier ones: repo needs temp, context
// needs repo, provider needs work and calls, state needs context. Keep the order when adding or
// moving one.
struct WorkingTree {
  storage::testing::TempFolder temp;
  std::shared_ptr<revision::testing::FolderRepository> repo =
      revision::testing::FolderRepository::open(temp.path() / "repo");
  std::shared_ptr<revision::testing::FolderContext> context = repo->root_context(id_of(1));
  std::filesystem::path work = temp.path() / "repo" / "work";
  // Shared with provider, so a test can plant a fault here after construction and the next stage
  // meets it.
  std::shared_ptr<fs::testing::FaultyCalls> calls = std::make_shared<fs::testing::FaultyCalls>();
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(work, calls);
  state::RevisionStateHandle state = ok(run_coro(state::read_state_data(*context, base::Hash{})));
  // Folder path to node id, seeded with the root as node 0, which ends the recursion in folder().
  // Folders that staging adds are not entered here.
  std::map<std::string, std::uint32_t> folders{{"", 0}};

  static base::AddressContext id_of(std::uint8_t n) {
    base::AddressContext id;
    id.bytes.fill(n);
    return id;
  }

  void write(const std::string& path, const std::string& content) {
    storage::testing::write_bytes(work / path, content);
  }
  // Creates missing parents first: on a new tree, folder("a/b") calls folder("a"), which gets 0
  // for "", adds a below 0, then b below a. A repeated call returns the remembered id and adds no
  // second node.
  std::uint32_t folder(const std::string& path) {
    auto found = folders.find(path);
    if (found != folders.end()) return found->second;
    const std::string parent = std::string(paths::parent_text_or_empty(path));
    const std::uint32_t parent_node = folder(parent);
    const std::string name(paths::path_file_name(path));
    // Flags stay unset: a node with neither File nor Link counts as a folder.
    node::Node record;
    record.name_hash = fsutil::folded_name_hash(name);
    const std::uint32_t id = ok(run_coro(state::add_child_node(*state, parent_node, name, record)));
    folders[path] = id;
    return id;
  }
  base::Address store(const std::string& content) {
    if (content.empty()) return base::Address{};
    auto address = run_coro(immutable::write_immutable_content(
        context->revision_store(), context->make_write_options(), io::SharedBytes::copy_of(std::string_view(content)),
        base::new_time_ordered_id()));
    if (!address) throw std::runtime_error("content not stored");
    return *address;
  }
  // A committed file: on disk and in the state.
  std::uint32_t commit_file(const std::string& path, const std::string& content, bool on_disk = true,
                            std::uint16_t mode = 0) {
    // With on_disk false only the node exists, which a stage sees as a deletion.
    if (on_disk) write(path, content);
    const std::string name(paths::path_file_name(path));
    node::Node record;
    record.flags = node::flags::File;
    record.name_hash = fsutil::folded_name_hash(name);
    // Goes into the node only; a test that needs the execute bit on disk must set it there itself.
    record.mode = mode;
    record.size = content.size();
    record.address = store(content);
    return ok(run_coro(state::add_child_node(*state, folder(std::string(paths::parent_text_or_empty(path))), name,
                                              record)));
  }
  // Returns a copy, so call again after staging to see new flags. A missing path throws; to test
  // for absence, call lookup_node directly.
  node::Node node_at(const std::string& path) {
    auto id = ok(run_coro(state::lookup_node(*state, 0, P(path))));
    return ok(run_coro(state::get_node(*state, id)));
  }
  std::uint32_t id_at(const std::string& path) { return ok(run_coro(state::lookup_node(*state, 0, P(path)))); }

  // Copies the context, state and provider held now, so swap tree.provider beforehand.
  StagePathRequest request(std::string_view path, StageOptions options = {}) {
    StagePathRequest r;
    r.context = context;
    r.state = state;
    r.provider = provider;
    r.path = P(path);
    // Fresh for each request; keep a copy of the pointer before moving the request into
    // stage_path, or the counts are out of reach.
    r.counters = std::make_shared<StageCounters>();
    r.changed = std::make_shared<ChangedRepositories>();
    r.nested = std::make_shared<NestedRepositories>();
    r.options = options;
    return r;
  }
};

}  // namespace kestrine::revision::stage::testing
