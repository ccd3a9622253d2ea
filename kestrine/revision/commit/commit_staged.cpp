// The staged commit of one repository: the staged file contents stored from
// the working tree, deletions taken out of the tree, the merkle rehash, the
// delta block, the metadata payload, history weaving, numbering and the state
// payload. Every walk over the tree runs on an explicit stack.
#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/commit/conflict_markers.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/hashes.h"

namespace kestrine::revision::commit {
namespace {

using base::LogLevel;
using node::Node;
using state::RevisionState;
using state::RevisionStateHandle;
using BlockItem = std::shared_ptr<node::CachedBlockItem>;

constexpr std::string_view STATE_BLOCK_CONTEXT = "Failed deserializing state block";
constexpr std::string_view DISCARD_CONTEXT = "Failed discarding node staged for delete";

template <class T, class E>
std::unexpected<LibraryErrorKind> failed(std::expected<T, E>&& result, std::string_view message,
                                         std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

std::unexpected<LibraryErrorKind> io_failed(const io::IoError& error, std::string_view message,
                                            std::source_location site = std::source_location::current()) {
  return failed(CommitResult<void>(std::unexpected(fs::filesystem_provider_error(error, site))), message, site);
}

std::unexpected<LibraryErrorKind> internal(std::string_view message) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error(message)));
}

bool is_directory(const Node& node) { return (node.flags & 3) == 0; }
bool is_file(const Node& node) { return (node.flags & node::flags::File) != 0; }

void send_event(const auto& record) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) call->relay()->send(api::make_event(record));
}

boost::asio::awaitable<CommitResult<BlockItem>> load_block(RevisionState& state, std::uint32_t id) {
  auto block = co_await state.load_node_block(node::node_block_index(id));
  if (!block) co_return failed(std::move(block), STATE_BLOCK_CONTEXT);
  co_return std::move(*block);
}

boost::asio::awaitable<CommitResult<Node>> load_node(RevisionState& state, std::uint32_t id) {
  auto block = co_await load_block(state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  co_return node::read_node(*(*block)->entry, node::node_slot_index(id));
}

// Changes one node under its block's write lock and lists the block as
// modified; the state is marked modified too unless `mark_state` is off.
template <class Edit>
void edit_node(RevisionState& state, const BlockItem& block, std::uint32_t id, Edit&& edit, bool mark_state = true) {
  bool was_modified = false;
  {
    auto guard = node::block_write_lock(*block->entry);
    edit(guard, node::node_slot_mut(guard, node::node_slot_index(id)));
    was_modified = guard.set_modified();
  }
  if (!was_modified) state.record_dirty_node_block(block, node::node_block_index(id));
  if (mark_state) state.mark_modified();
}

void count_deleted(CommitCounters& counters, const Node& node) {
  if (is_file(node)) {
    ++counters.file_count;
    ++counters.file_delete_count;
  } else {
    ++counters.directory_count;
    ++counters.directory_delete_count;
  }
}

// The delta records of one commit, in the order nodes were committed.
struct DeltaBuffer {
  std::vector<std::uint8_t> bytes;
  void append(std::uint32_t id, std::uint16_t flags) {
    const node::CommitChangeRecord record = node::make_commit_change_record(id, flags);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
};

// Takes `id` out of its parent's child chain, appends its delta record and
// counts it when `delta` is given, and frees its slot.
boost::asio::awaitable<CommitResult<void>> unlink_and_free_node(RevisionState& state, std::uint32_t id,
                                                                DeltaBuffer* delta, CommitCounters* counters) {
  auto block = co_await load_block(state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  const Node node = node::read_node(*(*block)->entry, node::node_slot_index(id));
  auto parent_block = co_await load_block(state, node.parent);
  if (!parent_block) co_return std::unexpected(std::move(parent_block.error()));
  const Node parent = node::read_node(*(*parent_block)->entry, node::node_slot_index(node.parent));
  bool found = false;
  if (parent.child == id) {
    edit_node(state, *parent_block, node.parent, [&](auto&, Node& p) { p.child = node.sibling; });
    found = true;
  } else {
    // The chain is outside data: bounded by the loop check of the node cursor.
    node::LoopCheck loop = node::LoopCheck::for_directory(node.parent);
    std::uint32_t at = parent.child;
    while (node::is_real_node(at) && !found) {
      auto at_block = co_await load_block(state, at);
      if (!at_block) co_return std::unexpected(std::move(at_block.error()));
      const Node current = node::read_node(*(*at_block)->entry, node::node_slot_index(at));
      if (current.sibling == id) {
        edit_node(state, *at_block, at, [&](auto&, Node& n) { n.sibling = node.sibling; });
        found = true;
        break;
      }
      if (node::loop_check_step(loop, at)) break;
      at = current.sibling;
    }
  }
  if (!found) {
    const std::string chain = co_await state::child_chain_text(state, node.parent);
    co_return internal(fmt::format(
        "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain "
        "(observed: {})",
        id, node.parent, node.sibling, node.flags, chain));
  }
  if (delta) delta->append(id, node.flags);
  if (counters) count_deleted(*counters, node);
  edit_node(state, *block, id, [&](const node::NodeBlockWriteGuard& guard, Node&) {
    node::free_node_slot(guard, node::node_block_index(id), node::node_slot_index(id));
  });
  co_return CommitResult<void>{};
}

// Every node below `directory` (children before their parent), without the directory itself.
boost::asio::awaitable<CommitResult<std::vector<std::uint32_t>>> subtree_post_order(RevisionStateHandle state,
                                                                                   std::uint32_t directory) {
  struct Frame {
    std::uint32_t id;
    bool expanded;
  };
  std::vector<std::uint32_t> out;
  std::vector<Frame> stack{{directory, false}};
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (frame.expanded) {
      if (frame.id != directory) out.push_back(frame.id);
      continue;
    }
    stack.push_back({frame.id, true});
    auto node = co_await load_node(*state, frame.id);
    if (!node) co_return std::unexpected(std::move(node.error()));
    if (!is_directory(*node)) continue;
    auto cursor = co_await state::ChildCursor::open(state, frame.id);
    if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
    while (true) {
      auto child = co_await cursor->next();
      if (!child) co_return failed(std::move(child), STATE_BLOCK_CONTEXT);
      if (!*child) break;
      stack.push_back({(*child)->id, false});
    }
  }
  co_return out;
}

// What the walk of the staged tree found.
struct StagedWalk {
  std::vector<std::pair<std::uint32_t, paths::RepoPath>> files;
  std::vector<std::uint32_t> staged_deletes;    // below directories staged for delete
  std::vector<std::uint32_t> patched_deletions;  // the deleted children met by the walk
};

boost::asio::awaitable<CommitResult<StagedWalk>> walk_staged_tree(RevisionStateHandle state, std::uint32_t start,
                                                                  paths::RepoPath start_path, DeltaBuffer& delta,
                                                                  CommitCounters& counters) {
  StagedWalk walk;
  std::vector<std::pair<std::uint32_t, paths::RepoPath>> stack{{start, start_path}};
  while (!stack.empty()) {
    auto [directory, path] = std::move(stack.back());
    stack.pop_back();
    auto self = co_await load_node(*state, directory);
    if (!self) co_return std::unexpected(std::move(self.error()));
    if ((self->flags & node::flags::Staged) != 0) delta.append(directory, self->flags);
    auto cursor = co_await state::NamedChildCursor::open(state, directory);
    if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
    bool counted = false;
    while (true) {
      auto next = co_await cursor->next();
      if (!next) co_return failed(std::move(next), STATE_BLOCK_CONTEXT);
      if (!*next) break;
      const auto& child = **next;
      if ((child.record.flags & node::flags::Staged) == 0) continue;
      paths::RepoPath child_path = paths::path_join_frozen(path, child.name);
      if (node::has_all(child.record.flags, node::flags::StagedDelete)) {
        if (is_directory(child.record)) {
          auto below = co_await subtree_post_order(state, child.id);
          if (!below) co_return failed(std::move(below), DISCARD_CONTEXT);
          for (std::uint32_t id : *below) {
            auto node = co_await load_node(*state, id);
            if (!node) co_return failed(std::move(node), DISCARD_CONTEXT);
            delta.append(id, node->flags);
            walk.staged_deletes.push_back(id);
            ++(is_file(*node) ? counters.file_total : counters.directory_total);
          }
          counted = true;
        }
        walk.patched_deletions.push_back(child.id);
        ++(is_file(child.record) ? counters.file_total : counters.directory_total);
        continue;
      }
      if (is_directory(child.record)) {
        stack.emplace_back(child.id, std::move(child_path));
        continue;
      }
      if ((child.record.flags & node::flags::Link) != 0) {
        co_return std::unexpected(
            LibraryErrorKind::make(error_set::NotSupported{fmt::format("commit of link {}", child_path.text())}));
      }
      ++counters.file_total;
      counters.bytes_total += child.record.size;
      walk.files.emplace_back(child.id, std::move(child_path));
      counted = true;
    }
    if (counted) {
      ++counters.directory_count;
      ++counters.directory_total;
    }
  }
  counters.discovery_complete = true;
  co_return walk;
}

struct FileCommit {
  RevisionState& state;
  repository::RepositoryContext& context;
  const fs::FilesystemProvider& provider;
  const immutable::StoreHandle& store;
  DeltaBuffer& delta;
  CommitCounters& counters;
  bool dry_run = false;
};

void count_file_change(CommitCounters& counters, std::uint16_t flags, std::uint64_t size) {
  if (!counters.statistics) return;
  if (node::has_all(flags, node::flags::StagedAdd)) {
    ++counters.added;
  } else if (node::has_all(flags, node::flags::StagedMove)) {
    ++counters.moved;
  } else if (node::has_all(flags, node::flags::StagedCopy)) {
    ++counters.copied;
  } else {
    ++counters.modified;
  }
  counters.file_bytes += size;
}

// Stores one staged file's content from the working tree and clears its marks.
boost::asio::awaitable<CommitResult<void>> commit_file_node(FileCommit& job, std::uint32_t id,
                                                            const paths::RepoPath& path) {
  auto block = co_await load_block(job.state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  const Node stored = node::read_node(*(*block)->entry, node::node_slot_index(id));
  auto os_path = co_await job.provider.checked_os_path(path, true);
  if (!os_path) co_return std::unexpected(std::move(os_path.error()));

  if (node::has_all(stored.flags, node::flags::StagedMergeConflict)) {
    const auto conflict = [&] {
      return std::unexpected(LibraryErrorKind::make(error_set::Conflict{std::string(path.text())}));
    };
    if (!node::has_all(stored.flags, node::flags::StagedMergeResolved)) co_return conflict();
    auto scan = file_has_conflict_markers(*os_path);
    auto markers = co_await std::move(scan);
    if (!markers) co_return io_failed(markers.error(), fmt::format("Failed reading file {}", path.text()));
    if (*markers) co_return conflict();
    if (!job.dry_run) {
      for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
        paths::RepoPath side = paths::path_from_str(std::string(path.text()) + std::string(suffix));
        (void)co_await job.provider.remove_path(side);
      }
    }
  }

  base::Address address = stored.address;
  if (address.context == base::AddressContext{}) address.context = base::new_time_ordered_id();
  auto info = co_await io::symlink_metadata(*os_path);
  if (!info) co_return io_failed(info.error(), fmt::format("Failed to get metadata for file {}", os_path->string()));
  if (info->is_link() || info->is_dir() || info->is_special()) {
    co_return std::unexpected(
        LibraryErrorKind::make(error_set::NotSupported{fmt::format("commit of a non-regular file {}", path.text())}));
  }
  storage::StoreContext target{job.store.store, job.store.partition, nullptr, job.store.tracker, job.store.counts};
  immutable::WriteOptions options = job.context.make_write_options();
  if (options.remote_write) target.remote = job.store.remote;
  auto write = storage::write_file_content(std::move(target), options, *os_path, address.context);
  auto stored_file = co_await std::move(write);
  if (!stored_file) {
    co_return failed(std::move(stored_file), fmt::format("Failed writing file {} to immutable store", path.text()));
  }
  const std::uint64_t size = stored_file->size_content;
  const base::Address new_address{size == 0 ? base::Hash{} : stored_file->address.hash, address.context};
  if (job.counters.statistics) ++job.counters.files_read;
  job.counters.bytes_transferred += size;
  const std::uint16_t new_mode = stored.mode;
  const std::uint64_t mtime = fsutil::file_time_to_unix_ms(info->last_write_time);

  const bool changed = (stored.mode & 1) != (new_mode & 1) || size != stored.size ||
                       new_address.hash != stored.address.hash ||
                       node::has_all(stored.flags, node::flags::StagedMerge) ||
                       node::has_all(stored.flags, node::flags::StagedCopy) ||
                       node::has_all(stored.flags, node::flags::StagedAdd) ||
                       node::has_all(stored.flags, node::flags::StagedMove);
  if (changed) {
    ++job.counters.file_modify_count;
    count_file_change(job.counters, stored.flags, size);
    job.delta.append(id, stored.flags);
    edit_node(job.state, *block, id, [&](auto&, Node& n) {
      n.address = new_address;
      n.size = size;
      n.mode = new_mode;
      n.child = 0;
      n.flags &= 0x8007;
    });
  } else if ((stored.flags & node::flags::Staged) != 0) {
    edit_node(job.state, *block, id, [&](auto&, Node& n) { n.flags &= 0x8007; });
  }
  job.context.queue_file_mtime_record(path.text(), mtime);
  ++job.counters.file_count;
  co_return CommitResult<void>{};
}

// The directories of the staged tree that a rehash visits, parents before children.
boost::asio::awaitable<CommitResult<std::vector<std::uint32_t>>> staged_directories(RevisionStateHandle state) {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    order.push_back(id);
    auto cursor = co_await state::ChildCursor::open(state, id);
    if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
    while (true) {
      auto child = co_await cursor->next();
      if (!child) co_return failed(std::move(child), STATE_BLOCK_CONTEXT);
      if (!*child) break;
      const Node& record = (*child)->record;
      if (is_directory(record) && (record.flags & node::flags::Staged) != 0 &&
          !node::has_all(record.flags, node::flags::StagedDelete)) {
        stack.push_back((*child)->id);
      }
    }
  }
  co_return order;
}

// Rehashes one directory from its children's records.
boost::asio::awaitable<CommitResult<void>> rehash_directory(RevisionStateHandle state, std::uint32_t id) {
  auto cursor = co_await state::ChildCursor::open(state, id);
  if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
  struct Entry {
    std::uint64_t name_hash;
    std::array<std::uint8_t, MERKLE_ENTRY_SIZE> bytes;
  };
  std::vector<Entry> entries;
  std::uint64_t size = 0;
  while (true) {
    auto next = co_await cursor->next();
    if (!next) co_return failed(std::move(next), STATE_BLOCK_CONTEXT);
    if (!*next) break;
    const Node& child = (*next)->record;
    const std::uint32_t child_id = (*next)->id;
    if (node::has_all(child.flags, node::flags::StagedDelete)) {
      auto path_text = co_await state::node_path_text(*state, child_id, 0);
      const std::string path = path_text ? *path_text : std::string();
      base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "Encountered deleted node {} when rehashing directory node {}: {}",
                         child_id, id, path);
      co_return internal("Deleted node remains after nodes were committed");
    }
    if ((child.flags & node::flags::Dirty) != 0) {
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Node {} dirty flags not cleared 0x{:x} address {}", child_id,
                         child.flags, base::fmt_address(child.address));
      co_return internal("Dirty node remain after nodes were committed");
    }
    if (!is_directory(child) && (child.flags & node::flags::Staged) != 0) {
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Node {} staged flags not cleared 0x{:x} address {}", child_id,
                         child.flags, base::fmt_address(child.address));
      co_return internal("Staged node remain after nodes were committed");
    }
    if (is_file(child) && child.address.hash == base::Hash{} && child.size != 0) {
      co_return internal("Node with zero hash remain after nodes were committed");
    }
    entries.push_back(Entry{child.name_hash, merkle_entry(child)});
    size += child.size;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name_hash < b.name_hash; });
  std::vector<std::uint8_t> input;
  input.reserve(entries.size() * MERKLE_ENTRY_SIZE);
  for (const Entry& entry : entries) input.insert(input.end(), entry.bytes.begin(), entry.bytes.end());
  const base::Hash hash = storage::payload_hash(input);
  auto block = co_await load_block(*state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  edit_node(*state, *block, id, [&](auto&, Node& n) {
    n.address.hash = hash;
    n.size = size;
    n.flags &= 0x800F;
  });
  co_return CommitResult<void>{};
}

// Moves node 0's size and hash into the tree record.
boost::asio::awaitable<CommitResult<void>> update_tree_root_hash(RevisionState& state) {
  if (state.block_count() == 0) co_return CommitResult<void>{};
  auto block = co_await load_block(state, 0);
  if (!block) co_return failed(std::move(block), "Failed to update tree root hash");
  std::uint64_t size = 0;
  base::Hash hash;
  edit_node(state, *block, 0, [&](auto&, Node& root) {
    size = std::exchange(root.size, 0);
    hash = std::exchange(root.address.hash, base::Hash{});
  }, false);
  auto set = co_await state.set_tree_root(size, hash);
  if (!set) co_return failed(std::move(set), "Failed to update tree root hash");
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> write_delta_block(RevisionState& state, const immutable::StoreHandle& store,
                                                             const repository::RepositoryContext& context,
                                                             DeltaBuffer& delta) {
  std::vector<std::uint8_t> bytes = std::exchange(delta.bytes, {});
  const auto count = static_cast<std::uint32_t>(bytes.size() / DELTA_RECORD_SIZE);
  base::Hash hash;
  if (!bytes.empty()) {
    immutable::WriteOptions options = immutable::state_write_options(context.make_write_options());
    io::SharedBytes payload = io::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes));
    const base::AddressContext no_context{};
    auto op = immutable::write_immutable_content(store, options, std::move(payload), no_context);
    auto written = co_await std::move(op);
    if (!written) co_return failed(std::move(written), "Failed writing delta block to immutable store");
    hash = written->hash;
  }
  auto set = co_await state.set_delta_block(hash, count);
  if (!set) co_return failed(std::move(set), "Failed setting delta block in state");
  if (count != 0) base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Generated delta block with {} nodes", count);
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> rehash_and_write_deltas(const StagedCommitInputs& inputs,
                                                                   const immutable::StoreHandle& store) {
  RevisionState& state = *inputs.staged;
  CommitCounters& counters = *inputs.progress.counters;
  base::kestrine_log(LogLevel::Info, COMMIT_LOG_TARGET, "Fragmenting files and updating tree hashes");
  send_event(api::KestrineRevisionCommitBeginEventData{});
  {
    api::KestrineRevisionCommitProgressEventData progress;
    progress.count = count_snapshot(counters);
    send_event(progress);
  }
  DeltaBuffer delta;
  auto walked = co_await walk_staged_tree(inputs.staged, inputs.start_node, inputs.subtree, delta, counters);
  if (!walked) co_return std::unexpected(std::move(walked.error()));

  auto tree = inputs.context->working_tree_path();
  if (!tree && !walked->files.empty()) co_return std::unexpected(std::move(tree.error()));
  auto provider = fs::FilesystemProvider::make_os(tree ? *tree : std::filesystem::path());
  FileCommit job{state, *inputs.context, *provider, store, delta, counters, dry_run_setting()};
  for (const auto& [id, path] : walked->files) {
    auto done = co_await commit_file_node(job, id, path);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }

  for (std::uint32_t id : walked->staged_deletes) {
    auto block = co_await load_block(state, id);
    if (!block) co_return failed(std::move(block), DISCARD_CONTEXT);
    count_deleted(counters, node::read_node(*(*block)->entry, node::node_slot_index(id)));
    edit_node(state, *block, id, [&](const node::NodeBlockWriteGuard& guard, Node&) {
      node::free_node_slot(guard, node::node_block_index(id), node::node_slot_index(id));
    });
  }
  if (!walked->patched_deletions.empty()) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Committing patched deletions of {} nodes",
                       walked->patched_deletions.size());
  }
  for (std::uint32_t id : walked->patched_deletions) {
    auto removed = co_await unlink_and_free_node(state, id, &delta, &counters);
    if (!removed) co_return failed(std::move(removed), DISCARD_CONTEXT);
  }
  {
    api::KestrineRevisionCommitEndEventData end;
    end.count = count_snapshot(counters);
    send_event(end);
  }

  auto directories = co_await staged_directories(inputs.staged);
  if (!directories) co_return std::unexpected(std::move(directories.error()));
  for (auto it = directories->rbegin(); it != directories->rend(); ++it) {
    auto rehashed = co_await rehash_directory(inputs.staged, *it);
    if (!rehashed) co_return std::unexpected(std::move(rehashed.error()));
  }
  auto root = co_await update_tree_root_hash(state);
  if (!root) co_return std::unexpected(std::move(root.error()));
  base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Rehashed merkle tree");
  co_return co_await write_delta_block(state, store, *inputs.context, delta);
}

// Metadata, the identical-tree refusal, weaving and numbering, and the state payload.
boost::asio::awaitable<CommitResult<base::Hash>> finish_staged(const StagedCommitInputs& inputs, bool force,
                                                               bool dry_run) {
  RevisionState& staged = *inputs.staged;
  const base::Hash current_address = inputs.current->state_address();
  auto metadata_address = co_await state::write_metadata(*inputs.context, inputs.metadata);
  if (!metadata_address) co_return failed(std::move(metadata_address), "Failed to write commit metadata");
  staged.set_metadata_address(*metadata_address);
  auto staged_tree = co_await staged.read_tree();
  if (!staged_tree) co_return failed(std::move(staged_tree), "Failed to read revision tree data");
  auto current_tree = co_await inputs.current->read_tree();
  if (!current_tree) co_return failed(std::move(current_tree), "Failed to read revision tree data");
  const bool merging = (staged.header().flags & 0x1C) != 0;
  if (!merging && state::tree_root_hash(*staged_tree) == state::tree_root_hash(*current_tree)) {
    if (!force) {
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET,
                         "Staged tree {} in revision {} is identical to current tree {} in revision {}",
                         base::fmt_hash(state::tree_root_hash(*staged_tree)), base::fmt_hash(staged.state_address()),
                         base::fmt_hash(state::tree_root_hash(*current_tree)), base::fmt_hash(current_address));
      co_return std::unexpected(LibraryErrorKind::make(error_set::NothingStaged{}));
    }
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Force commit of identical merkle tree");
  }
  auto woven = co_await weave_history(inputs.staged, dry_run);
  if (!woven) co_return std::unexpected(std::move(woven.error()));
  staged.clear_merge_flags();
  if (staged.link_merge_state_address() != base::Hash{}) {
    staged.set_link_merge_state_address(base::Hash{});
    staged.mark_modified();
  }
  auto address = co_await state::serialize_state(inputs.staged);
  if (!address) co_return failed(std::move(address), "Failed to serialize revision state");
  co_return *address;
}

}  // namespace

std::array<std::uint8_t, MERKLE_ENTRY_SIZE> merkle_entry(const node::Node& child) {
  std::array<std::uint8_t, MERKLE_ENTRY_SIZE> out{};
  const std::uint32_t mode = child.mode;
  std::memcpy(out.data(), &child.name_hash, 8);
  std::memcpy(out.data() + 8, &mode, 4);
  std::memcpy(out.data() + 12, child.address.hash.bytes.data(), 32);
  std::memcpy(out.data() + 44, child.address.context.bytes.data(), 16);
  std::memcpy(out.data() + 64, &child.size, 8);
  return out;
}

api::KestrineRevisionCommitCountData count_snapshot(const CommitCounters& counters) {
  api::KestrineRevisionCommitCountData data;
  data.directoryCount = counters.directory_count.load();
  data.directoryTotal = counters.directory_total.load();
  data.fileCount = counters.file_count.load();
  data.fileTotal = counters.file_total.load();
  data.directoryDeleteCount = counters.directory_delete_count.load();
  data.fileModifyCount = counters.file_modify_count.load();
  data.fileDeleteCount = counters.file_delete_count.load();
  data.bytesTransferred = counters.bytes_transferred.load();
  data.bytesTotal = counters.bytes_total.load();
  data.discoveryComplete = counters.discovery_complete.load();
  return data;
}

boost::asio::awaitable<CommitResult<void>> discard_patched_dirty_nodes(RevisionState& state) {
  // Each frame is a dirty node whose dirty children are handled first; a
  // frame's answer says whether its parent takes it out of the tree.
  struct Frame {
    std::uint32_t id = 0;
    bool expanded = false;
    std::vector<std::uint32_t> dirty_children;
    std::size_t next = 0;
    std::vector<std::uint32_t> remove;
  };
  std::vector<Frame> stack(1);
  bool answer = false;
  bool answered = false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (answered) {
      if (answer) frame.remove.push_back(frame.dirty_children[frame.next - 1]);
      answered = false;
    }
    if (!frame.expanded) {
      frame.expanded = true;
      auto node = co_await load_node(state, frame.id);
      if (!node) co_return std::unexpected(std::move(node.error()));
      if (is_directory(*node)) {
        node::LoopCheck loop = node::LoopCheck::for_directory(frame.id);
        std::uint32_t at = node->child;
        while (node::is_real_node(at) && !node::loop_check_step(loop, at)) {
          auto child = co_await load_node(state, at);
          if (!child) co_return std::unexpected(std::move(child.error()));
          if ((child->flags & node::flags::Dirty) != 0) frame.dirty_children.push_back(at);
          at = child->sibling;
        }
      }
    }
    Frame& current = stack.back();
    if (current.next < current.dirty_children.size()) {
      const std::uint32_t child = current.dirty_children[current.next++];
      stack.emplace_back().id = child;
      continue;
    }
    for (std::uint32_t id : current.remove) {
      auto removed = co_await unlink_and_free_node(state, id, nullptr, nullptr);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    const std::uint32_t id = current.id;
    stack.pop_back();
    auto block = co_await load_block(state, id);
    if (!block) co_return failed(std::move(block), "Failed patch-discarding dirty node");
    const Node node = node::read_node(*(*block)->entry, node::node_slot_index(id));
    if (id != 0 && (node.flags & 0x58) == 0x48) {
      answer = true;
    } else {
      if ((node.flags & node::flags::Dirty) != 0) {
        edit_node(state, *block, id, [&](auto&, Node& n) {
          n.flags = (n.flags & node::flags::Staged) != 0 ? (n.flags & 0xFFF7) : (n.flags & 0xFC07);
        }, false);
      }
      answer = (node.flags & node::flags::Staged) == 0 && is_directory(node) && id != 0 &&
               !node::is_real_node(node.child);
    }
    answered = true;
  }
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<base::Hash>> commit_staged(const StagedCommitInputs& inputs) {
  RevisionState& staged = *inputs.staged;
  const bool force = force_setting();
  const bool dry_run = dry_run_setting();
  const base::Hash current_address = inputs.current->state_address();
  if (auto settled = settle_commit_parents(staged, current_address, force); !settled) {
    co_return std::unexpected(std::move(settled.error()));
  }
  auto discarded = co_await discard_patched_dirty_nodes(staged);
  if (!discarded) co_return std::unexpected(std::move(discarded.error()));

  auto tracker = immutable::new_write_tracker();
  CommitResult<void> rehashed;
  {
    immutable::StoreHandle store = inputs.context->revision_store();
    store.tracker = tracker;
    store.counts = inputs.writes;
    rehashed = co_await rehash_and_write_deltas(inputs, store);
  }
  if (!rehashed) {
    // The uploads started so far are awaited before the failure is reported.
    auto wait = tracker->await_all();
    (void)co_await std::move(wait);
    co_return std::unexpected(std::move(rehashed.error()));
  }

  auto finish = finish_staged(inputs, force, dry_run);
  CommitResult<base::Hash> serialized = co_await std::move(finish);

  // Whatever the serialisation gave, every background write is awaited
  // before the commit ends (the tracker's own tasks hold it until they end).
  auto wait = tracker->await_all();
  immutable::ImmutableResult<void> uploads = co_await std::move(wait);
  if (!serialized) co_return std::unexpected(std::move(serialized.error()));
  if (!uploads) co_return failed(std::move(uploads), "Background fragment upload task failed during commit");
  co_return *serialized;
}

}  // namespace kestrine::revision::commit
