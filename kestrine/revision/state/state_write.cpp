// Writing a state: the modified blocks in parallel, then the lists naming
// them, the link list, the tree and the header, each payload stored before the
// one that names it.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <mutex>

#include "common/async/task_set.h"
#include "kestrine/base/log.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/state/state_errors.h"
#include "kestrine/storage/fragment_store.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/known_damage.h"

namespace kestrine::revision::state {

using base::LogLevel;
using node::CachedBlockItem;
using node::FileMetadataBlockEntry;

// Turns a store failure met while reading state data into the library's error. The three kinds
// tested by name keep their own type and gain the caller's location; the rest are wrapped under
// one general message.
error_set::LibraryErrorKind state_read_error(immutable::StoreError cause, std::source_location site) {
  using namespace error_set;
  // The store's own answer, which names what it could not find (and where it looked), is the
  // answer: a bare "Not found" would name neither the state nor the file it was lost from.
  if (cause.holds<AddressNotFound>()) {
    return convert_error_with_location<LibraryErrorKind>(std::move(cause),
                                                         Location::with_context(site, "state data address not found"));
  }
  if (cause.holds<PayloadNotFound>()) {
    return convert_error_with_location<LibraryErrorKind>(std::move(cause),
                                                         Location::with_context(site, "state data payload not found"));
  }
  // This kind passes through with the location alone, without a context text that would present it
  // as lost data.
  if (cause.holds<NotSupported>()) {
    return convert_error_with_location<LibraryErrorKind>(std::move(cause), Location::at(site));
  }
  return store_failure("Failed to read state data", cause, site);
}

namespace {

// Result slot of one block's task. The index says which list entry the hash belongs to, since
// modified blocks need not be contiguous or in order.
template <class Block>
struct BlockOutcome {
  std::uint32_t index = 0;
  // Three states: unset means the task never delivered an outcome, otherwise it holds either the
  // stored hash or the store's error. store_blocks relies on telling the first from the last.
  std::optional<StateResult<base::Hash>> result;
};

// Stores one node block: names loaded and compacted under the block's write
// lock, then the name store and the block image written from copies taken
// under the lock (no lock is held across a store write).
boost::asio::awaitable<StateResult<base::Hash>> store_node_block(RevisionState& state,
                                                                 const immutable::StoreHandle& handle,
                                                                 CachedBlockItem& item) {
  const immutable::WriteOptions options = immutable::state_write_options(state.storage().write_options);
  // This step may suspend, so it runs before the guard below is taken. The names must be loaded by
  // then, because the compacting and copying work on what the block holds.
  if (auto names = co_await node::load_deprecated_names_step(item, state); !names) {
    co_return std::unexpected(add_context(std::move(names.error()), "Failed to serialize node block"));
  }
  std::vector<std::uint8_t> names;
  {
    node::NodeBlockWriteGuard guard(*item.entry);
    // Compacting comes before the copy, so the bytes stored are those of the compacted name store.
    node::compact_name_store(guard);
    names = node::copy_name_store(guard);
  }
  // A block without names keeps this default hash and stores no name payload.
  base::Hash names_hash;
  if (!names.empty()) {
    const base::AddressContext unset_context{};
    auto copied = io::SharedBytes::copy_of(names);
    auto write_immutable_content_awaitable = immutable::write_immutable_content(handle, options,
                                                                              std::move(copied), unset_context);
    auto written = co_await std::move(write_immutable_content_awaitable);
    if (!written) co_return std::unexpected(store_failure("Failed to serialize node block", written.error()));
    names_hash = written->hash;
  }
  std::vector<std::uint8_t> image(node::NODE_BLOCK_SIZE);
  {
    // The block's lock was given up during the name write and is taken again here. The name hash
    // has to be set before the image is copied, or the stored block would not point to the names
    // just written.
    node::NodeBlockWriteGuard guard(*item.entry);
    guard.block().set_name_store_hash(names_hash);
    std::memcpy(image.data(), &guard.block(), node::NODE_BLOCK_SIZE);
  }
  // The hash returned here is the block's address, which ends up in the node block list.
  auto written = co_await immutable::write_immutable_block(handle, image, options);
  if (!written) co_return std::unexpected(store_failure("Failed to serialize node block", written.error()));
  co_return *written;
}

boost::asio::awaitable<StateResult<base::Hash>> store_metadata_block(RevisionState& state,
                                                                     const immutable::StoreHandle& handle,
                                                                     FileMetadataBlockEntry& block) {
  // A metadata block has no separate name payload, so one copy under a read guard is enough. The
  // guard's scope closes before the store write suspends.
  std::vector<std::uint8_t> image(node::FILE_METADATA_BLOCK_SIZE);
  {
    FileMetadataBlockEntry::ReadGuard guard(block);
    std::memcpy(image.data(), &guard.block(), node::FILE_METADATA_BLOCK_SIZE);
  }
  auto write_options2 = immutable::state_write_options(state.storage().write_options);
  auto written = co_await immutable::write_immutable_block(
      handle, image, std::move(write_options2));
  if (!written) co_return std::unexpected(store_failure("Failed to serialize file metadata block", written.error()));
  co_return *written;
}

// One block's store task; its outcome goes into `result` (the caller keeps
// everything pointed to alive until the tasks have been joined).
template <class Block, class Store>
boost::asio::awaitable<void> store_one_block(RevisionState* state, const immutable::StoreHandle* handle, Store store,
                                             std::mutex* results_lock,
                                             std::optional<StateResult<base::Hash>>* result,
                                             std::shared_ptr<Block> block) {
  // The mutex is taken only after the store has finished, so it is never held across a suspension
  // and the block writes can overlap.
  auto outcome = co_await store(*state, *handle, *block);
  std::lock_guard lock(*results_lock);
  *result = std::move(outcome);
}

// Runs one store task per block, all started before any is awaited, and puts
// each hash into `list` at its block's index. The last task error is kept; a
// task that ended abnormally gives `abnormal` when no task error is kept.
template <class Entry, class Store>
boost::asio::awaitable<StateResult<void>> store_blocks(RevisionState& state, const immutable::StoreHandle& handle,
                                                       const std::vector<Entry>& blocks,
                                                       std::vector<base::Hash>& list, Store store,
                                                       std::string_view abnormal) {
  // The tasks are spawned on the executor this coroutine already runs on.
  auto executor = co_await boost::asio::this_coro::executor;
  vellumo::common::async::TaskSet tasks(executor);
  std::mutex results_lock;
  // Sized once before the first spawn and not resized afterwards, because each task holds a
  // pointer into an element and a reallocation would leave it dangling.
  std::vector<BlockOutcome<Entry>> outcomes(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    outcomes[i].index = blocks[i].index;
    // The task receives its own shared pointer to the block, while the state, handle, mutex and
    // result slot are passed as plain pointers that must outlive it.
    tasks.spawn(store_one_block(&state, &handle, store, &results_lock, &outcomes[i].result, blocks[i].block));
  }
  // The join must come before the outcomes are read and before this frame ends, since the tasks
  // still write into its locals until then.
  co_await tasks.join();
  std::optional<error_set::LibraryErrorKind> kept;
  bool ended_abnormally = false;
  // Every outcome is looked at even after an error. With blocks 2, 5 and 9, where 5 fails and 9
  // delivers nothing, block 2's hash goes into the list, but the function returns the error of 5.
  for (auto& outcome : outcomes) {
    if (!outcome.result) {
      ended_abnormally = true;
    } else if (!*outcome.result) {
      kept = std::move(outcome.result->error());
    } else if (outcome.index < list.size()) {
      list[outcome.index] = **outcome.result;
    }
  }
  // On an error the list may already hold some new hashes, so the caller must discard it.
  // serialize_state does so by working on a local copy.
  if (kept) co_return std::unexpected(std::move(*kept));
  if (ended_abnormally || tasks.first_error()) co_return std::unexpected(internal_error(abnormal));
  co_return StateResult<void>{};
}

// The span borrows the vector's memory, so it is valid only while the list is alive and not
// resized. The callers copy it into shared bytes before the write suspends.
std::span<const std::uint8_t> hash_list_bytes(const std::vector<base::Hash>& list) {
  return {reinterpret_cast<const std::uint8_t*>(list.data()), list.size() * sizeof(base::Hash)};
}

}  // namespace

// Writes the state through its own store handle. The handle is copied in a separate statement
// because the state is moved away in the next one.
boost::asio::awaitable<StateResult<base::Hash>> serialize_state(RevisionStateHandle state) {
  immutable::StoreHandle own = state->storage().handle;
  auto written = serialize_state(std::move(state), std::move(own));
  co_return co_await std::move(written);
}

boost::asio::awaitable<StateResult<base::Hash>> serialize_state(RevisionStateHandle state,
                                                                immutable::StoreHandle operation) {
  // An unmodified state answers with the address it already has, and nothing is written.
  if (!state->is_modified()) co_return state->state_address();
  const StateStorage& storage = state->storage();
  // Written for no operation, the state answers for itself: its contents share one note and one
  // list, and what they took as stored is read back before it answers, since damage met while a
  // later block is in flight may lie on a piece an earlier one took as stored.
  const bool own_end_check = !operation.taken_as_stored;
  if (own_end_check) {
    operation.damage_seen = storage::new_damage_seen();
    operation.taken_as_stored = std::make_shared<storage::PiecesTakenAsStored>();
  }
  const immutable::StoreHandle handle = immutable::writing_for(storage.handle, operation);
  const immutable::WriteOptions options = immutable::state_write_options(storage.write_options);

  // A version 1 state has all its node blocks marked modified, so that each one goes through
  // store_node_block and gets its name hash set again.
  if (state->version1_) {
    base::kestrine_log(LogLevel::Warn, STATE_LOG_TARGET, "Updating all state block name hashes");
    const std::uint32_t count = state->block_count();
    for (std::uint32_t index = 0; index < count; ++index) {
      auto item = co_await state->load_node_block(index);
      if (!item) co_return std::unexpected(std::move(item.error()));
      bool was_dirty;
      {
        node::NodeBlockWriteGuard guard(*(*item)->entry);
        was_dirty = guard.set_modified();
      }
      // Only a block that was not yet marked is recorded, as one already marked would otherwise be
      // listed twice and stored by two tasks.
      if (!was_dirty) state->record_dirty_node_block(*item, index);
    }
  }

  auto tree_read = co_await state->read_tree();
  if (!tree_read) co_return std::unexpected(std::move(tree_read.error()));
  // A working copy. The free-block chain and the list hashes change in it first, and it goes back
  // into the state only after the matching list has been stored, so a failure before that drops
  // the changes.
  StateTree tree = *tree_read;

  // This must follow the version 1 pass above, which adds to the same lists.
  std::vector<ModifiedNodeBlock> node_blocks;
  std::vector<ModifiedFileMetadataBlock> metadata_blocks;
  {
    // Both lists are taken in one locked step and leave empty ones behind. A block recorded while
    // the stores are running lands in the new lists and is not lost among those being written.
    std::unique_lock lock(state->state_lock_);
    node_blocks.swap(state->modified_blocks_);
    metadata_blocks.swap(state->modified_metadata_);
  }
  // Blocks linked into the free-block chain by this write; on failure their
  // mark comes back, since the chain change is not kept.
  std::vector<std::shared_ptr<CachedBlockItem>> linked;
  // After a failure the taken lists go back into the state, so that a later
  // write of the same state stores these blocks too.
  auto put_back = [&] {
    // The block guards are released before the state lock is taken, so the two are not held
    // together here.
    for (const auto& block : linked) {
      node::NodeBlockWriteGuard guard(*block->entry);
      guard.set_regained_space(true);
    }
    std::unique_lock lock(state->state_lock_);
    for (auto& taken : node_blocks) {
      bool listed = false;
      // An index recorded again during the write is not added twice: if 3 and 5 were taken and 5
      // has been listed anew, only 3 goes back.
      for (const auto& m : state->modified_blocks_) listed = listed || m.index == taken.index;
      if (!listed) state->modified_blocks_.push_back(std::move(taken));
    }
    for (auto& taken : metadata_blocks) {
      bool listed = false;
      for (const auto& m : state->modified_metadata_) listed = listed || m.index == taken.index;
      if (!listed) state->modified_metadata_.push_back(std::move(taken));
    }
  };

  if (!node_blocks.empty()) {
    base::kestrine_log(LogLevel::Info, STATE_LOG_TARGET, "Serializing {} dirty blocks", node_blocks.size());
    for (const auto& [block, index] : node_blocks) {
      // The linking must happen before the blocks are stored, since it may change both the block
      // and the free head in the local tree, and the stored images have to carry the chain. The
      // guard ends with each iteration, before anything suspends.
      node::NodeBlockWriteGuard guard(*block->entry);
      if (node::link_regained_block(guard, index, tree.free_block_head)) linked.push_back(block);
    }
    // The existing list is the starting point: blocks that were not modified keep the hashes they
    // have there, and only the written ones are replaced.
    auto loaded = co_await state->node_block_list(tree);
    if (!loaded) {
      put_back();
      co_return std::unexpected(std::move(loaded.error()));
    }
    std::vector<base::Hash> list = std::move(*loaded);
    // The list gets one entry per node block of the tree. If the old list had 3 entries and the
    // tree now counts 5, entries 3 and 4 start at the default and are filled by store_blocks when
    // those blocks were modified.
    list.resize(tree.node_block_count);
    auto step = store_blocks(*state, handle, node_blocks, list, store_node_block,
                             "Failed to serialize node block task");
    auto stored = co_await std::move(step);
    if (!stored) {
      put_back();
      co_return std::unexpected(std::move(stored.error()));
    }
    const base::AddressContext unset_context{};
    // The list is written only after all its blocks are stored, so it does not name a block whose
    // write failed.
    auto copied = io::SharedBytes::copy_of(hash_list_bytes(list));
    auto write_immutable_content_awaitable = immutable::write_immutable_content(handle, options,
                                                                              std::move(copied), unset_context);
    auto written = co_await std::move(write_immutable_content_awaitable);
    if (!written) {
      put_back();
      co_return std::unexpected(store_failure("Failed to serialize node block list", written.error()));
    }
    // The tree now names the new list, and the mark makes the tree itself be stored further down.
    tree.node_block_list = written->hash;
    tree.flags |= TREE_MODIFIED;
    // Tree and list are replaced under one lock, so a reader holding it sees a tree and a list
    // that belong together. Nothing suspends while it is held.
    std::unique_lock lock(state->state_lock_);
    state->tree_ = tree;
    state->node_list_ = std::move(list);
    state->node_list_loaded_ = true;
  }

  // Same sequence as for the node blocks. The local tree already carries the new node list hash if
  // one was written, so putting it into the state again keeps both changes.
  if (!metadata_blocks.empty()) {
    std::vector<base::Hash> list;
    auto loaded = co_await state->metadata_block_list(tree);
    if (!loaded) {
      put_back();
      co_return std::unexpected(std::move(loaded.error()));
    }
    list = std::move(*loaded);
    // The metadata list is sized by the node block count too, so both lists cover the same range
    // of indexes.
    list.resize(tree.node_block_count);
    auto step = store_blocks(*state, handle, metadata_blocks, list, store_metadata_block,
                             "Failed to serialize file metadata block task");
    auto stored = co_await std::move(step);
    if (!stored) {
      put_back();
      co_return std::unexpected(std::move(stored.error()));
    }
    const base::AddressContext unset_context{};
    auto copied = io::SharedBytes::copy_of(hash_list_bytes(list));
    auto write_immutable_content_awaitable = immutable::write_immutable_content(handle, options,
                                                                              std::move(copied), unset_context);
    auto written = co_await std::move(write_immutable_content_awaitable);
    if (!written) {
      put_back();
      co_return std::unexpected(store_failure("Failed to serialize file metadata block list", written.error()));
    }
    tree.file_metadata_block_list = written->hash;
    tree.flags |= TREE_MODIFIED;
    std::unique_lock lock(state->state_lock_);
    state->tree_ = tree;
    state->metadata_list_ = std::move(list);
    state->metadata_list_loaded_ = true;
  }

  // The list is copied under a shared lock and the lock released, as the writes below suspend. If
  // the state holds no link list, the header's link hash stays as it is.
  std::optional<std::vector<LinkEntry>> links;
  {
    std::shared_lock lock(state->state_lock_);
    links = state->link_list_;
  }
  if (links) {
    const io::SharedBytes bytes = io::SharedBytes::copy_of(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(links->data()), links->size() * sizeof(LinkEntry)));
    // The address the list is stored under (a tree root once it is longer
    // than one fragment), computed without storing anything.
    base::Hash hash{};
    // An empty list is not handed to the store at all; its address is the all-zero hash.
    if (!links->empty()) {
      immutable::WriteOptions dry = options;
      // The dry run gives the address to compare with the header, so an unchanged list is neither
      // stored nor marks the header as modified.
      dry.dry_run = 1;
      const base::AddressContext unset_context{};
      auto write_immutable_content_awaitable = immutable::write_immutable_content(
          handle, dry, bytes, unset_context);
      auto address = co_await std::move(write_immutable_content_awaitable);
      if (!address) {
        put_back();
        co_return std::unexpected(store_failure("Failed to serialize link list", address.error()));
      }
      hash = address->hash;
    }
    // If a state had two links and both were removed, the hash here is zero and differs from the
    // header's: nothing is stored, but the header is still updated to the zero hash.
    if (hash != state->header().link_list) {
      if (links->empty()) {
        base::kestrine_log(LogLevel::Info, STATE_LOG_TARGET, "Link list empty, write default hash");
      } else {
        const base::AddressContext unset_context{};
        auto write_immutable_content_awaitable = immutable::write_immutable_content(
            handle, options, bytes, unset_context);
        auto written = co_await std::move(write_immutable_content_awaitable);
        if (!written) {
          put_back();
          co_return std::unexpected(store_failure("Failed to serialize link list", written.error()));
        }
        hash = written->hash;
      }
      base::kestrine_log(LogLevel::Info, STATE_LOG_TARGET, "Serialized link list to {}", base::fmt_hash(hash));
      std::unique_lock lock(state->header_lock_);
      state->header_.link_list = hash;
      state->header_.flags |= HEADER_MODIFIED;
    }
  }

  StateTree stored_tree;
  {
    std::shared_lock lock(state->state_lock_);
    // The tree is taken from the state, not from the local copy, so the flag test below sees what
    // the state now holds, including changes the steps above put there.
    if (state->tree_) stored_tree = *state->tree_;
  }
  if ((stored_tree.flags & TREE_MODIFIED) != 0) {
    // The tree follows the lists it names and precedes the header, which needs its hash.
    auto written = co_await immutable::write_immutable_block(handle, record_bytes(stored_tree), options);
    if (!written) {
      put_back();
      co_return std::unexpected(store_failure("Failed to serialize tree", written.error()));
    }
    std::unique_lock lock(state->header_lock_);
    state->header_.tree = *written;
    state->header_.flags |= HEADER_MODIFIED;
  }

  StateHeader header;
  {
    // Flags are cut to the kept set, as decode_state_header does on reading, and the copy is taken
    // under the same lock so that the stored header is one consistent record.
    std::unique_lock lock(state->header_lock_);
    state->header_.flags &= HEADER_KEPT_FLAGS;
    state->header_.magic = STATE_MAGIC;
    // The header leaves with the current version whatever version it was read with.
    state->header_.version = STATE_VERSION;
    header = state->header_;
  }
  auto write_options2 = immutable::state_write_options(storage.write_options, true);
  // The header comes last, and its hash is the address of the whole state.
  auto written = co_await immutable::write_immutable_block(
      handle, record_bytes(header), std::move(write_options2));
  if (!written) {
    put_back();
    // The header's flags were cut above, so the state is marked again; otherwise a retry could
    // stop at the is_modified check and return the old address.
    state->mark_modified();
    co_return std::unexpected(store_failure("Failed to serialize state", written.error()));
  }
  // The check runs after the last write, when the list of pieces taken as stored is complete. If
  // it fails, the new address is not returned, although the header has been stored.
  if (own_end_check) {
    auto confirming = immutable::confirm_taken_as_stored(handle);
    immutable::ImmutableResult<void> confirmed = co_await std::move(confirming);
    if (!confirmed) {
      put_back();
      state->mark_modified();
      co_return std::unexpected(store_failure("Failed to serialize state", confirmed.error()));
    }
  }
  {
    // The state takes its new address only once the header is stored and any confirmation has
    // passed, so a failed write leaves the old address in place.
    std::unique_lock lock(state->state_lock_);
    state->own_address_ = *written;
  }

  // The marks come off only at this point, so every earlier error return leaves the taken blocks
  // marked as modified.
  for (const auto& taken : node_blocks) {
    node::NodeBlockWriteGuard guard(*taken.block->entry);
    guard.clear_modified();
  }
  for (const auto& taken : metadata_blocks) {
    FileMetadataBlockEntry::WriteGuard guard(*taken.block);
    guard.clear_modified();
  }
  {
    std::unique_lock lock(state->state_lock_);
    std::erase_if(state->modified_blocks_, [](const ModifiedNodeBlock& m) {
      return !node::NodeBlockReadGuard(*m.block->entry).modified();
    });
    std::erase_if(state->modified_metadata_, [](const ModifiedFileMetadataBlock& m) {
      return !FileMetadataBlockEntry::WriteGuard(*m.block).modified();
    });
  }
  co_return *written;
}

// ---------------------------------------------------------------------------
// Metadata blobs.

boost::asio::awaitable<StateResult<base::Hash>> write_metadata(const StateStorage& storage,
                                                               std::span<const std::uint8_t> blob) {
  // No metadata is represented by the zero hash, and no write takes place.
  if (blob.empty()) co_return base::Hash{};
  // A blob of exactly the limit is accepted. read_metadata passes the same limit to the store, so
  // the two sides agree on the largest size.
  if (blob.size() > METADATA_SIZE_LIMIT) {
    co_return std::unexpected(error_set::LibraryErrorKind::make(error_set::Oversized{fmt::format(
        "metadata size {} exceeds {} byte limit; store large values as separate blobs and reference them via hash",
        blob.size(), METADATA_SIZE_LIMIT)}));
  }
  // The options are copied, so the flag set below applies to this write and not to the storage's
  // own settings.
  immutable::WriteOptions options = storage.write_options;
  options.flag_bit16 = 1;
  const base::AddressContext unset_context{};
  auto copied = io::SharedBytes::copy_of(blob);
  auto write_immutable_content_awaitable = immutable::write_immutable_content(storage.handle, options,
                                                                              std::move(copied), unset_context);
  auto written = co_await std::move(write_immutable_content_awaitable);
  if (!written) co_return std::unexpected(store_failure("writing metadata", written.error()));
  co_return written->hash;
}

boost::asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_metadata(const StateStorage& storage,
                                                                             const base::Hash& hash) {
  immutable::ReadOptions options = storage.read_options;
  options.cache_fetched = true;  // a fetched metadata blob is kept locally
  base::Address address;
  address.hash = hash;
  // The limit bounds how much is read for one hash, whatever size the stored content has.
  auto bytes = co_await immutable::read_immutable_defragmented(storage.handle, address, options, METADATA_SIZE_LIMIT);
  if (!bytes) co_return std::unexpected(store_failure("reading metadata", bytes.error()));
  // The bytes are validated before they are returned, so a caller such as state_branch_id works
  // only on a blob that passed.
  if (auto valid = metadata::validate_metadata(*bytes); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(*bytes);
}

// ---------------------------------------------------------------------------
// Link merge state.

boost::asio::awaitable<StateResult<base::Hash>> write_link_merge_state(RevisionState& state,
                                                                       const std::vector<LinkMergeEntry>& entries) {
  // Layout: a 4-byte count, four zero bytes, then the entries from offset 8. An empty list still
  // stores the 8-byte head.
  std::vector<std::uint8_t> payload(8 + entries.size() * sizeof(LinkMergeEntry));
  const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
  std::memcpy(payload.data(), &count, 4);
  if (!entries.empty()) std::memcpy(payload.data() + 8, entries.data(), entries.size() * sizeof(LinkMergeEntry));
  const base::AddressContext unset_context{};
  auto copied = io::SharedBytes::copy_of(payload);
  auto write_options2 = immutable::state_write_options(state.storage().write_options);
  auto write_immutable_content_awaitable = immutable::write_immutable_content(
                       state.storage().handle, std::move(write_options2),
                       std::move(copied), unset_context);
  auto written = co_await std::move(write_immutable_content_awaitable);
  if (!written) co_return std::unexpected(store_failure("Failed to serialize link merge state", written.error()));
  // The state learns the address only after the write succeeded, so a failure leaves the previous
  // merge state address untouched.
  state.set_link_merge_state_address(written->hash);
  co_return written->hash;
}

boost::asio::awaitable<StateResult<std::vector<LinkMergeEntry>>> read_link_merge_state(RevisionState& state) {
  const base::Hash hash = state.link_merge_state_address();
  std::vector<LinkMergeEntry> entries;
  // A zero address means that no merge state was recorded, which is an empty result and not an
  // error.
  if (hash == base::Hash{}) co_return entries;
  const base::Address address{hash, {}};
  auto bytes = co_await immutable::read_immutable_defragmented(state.storage().handle, address,
                                                               state.storage().read_options, std::nullopt);
  if (!bytes) co_return std::unexpected(store_failure("Failed to read link merge state", bytes.error()));
  // Anything shorter than the 8-byte head counts as empty. This also keeps the subtraction below
  // from wrapping around to a huge size.
  if (bytes->size() <= 7) co_return entries;
  std::uint32_t count;
  std::memcpy(&count, bytes->data(), 4);
  // The stored count is capped by the entries that fit: a count of 10 with room for 4 yields 4, so
  // the copy stays inside the bytes read. A partial entry at the end is ignored.
  entries.resize(std::min<std::size_t>(count, (bytes->size() - 8) / sizeof(LinkMergeEntry)));
  if (!entries.empty()) std::memcpy(entries.data(), bytes->data() + 8, entries.size() * sizeof(LinkMergeEntry));
  co_return entries;
}

// ---------------------------------------------------------------------------
// Read helpers.

boost::asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_delta_block(RevisionState& state) {
  // The delta's address is kept in the tree, so a tree that cannot be read ends the call with the
  // tree's own error.
  auto tree = co_await state.read_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const base::Address delta_address{tree->delta_block, {}};
  auto bytes = co_await immutable::read_immutable_defragmented(
      state.storage().handle, delta_address, state.storage().read_options, std::nullopt);
  if (!bytes) co_return std::unexpected(store_failure("Failed to deserialize delta block", bytes.error()));
  co_return std::move(*bytes);
}

boost::asio::awaitable<StateResult<std::string>> node_path_text(RevisionState& state, std::uint32_t node,
                                                                std::uint32_t stop) {
  auto path = co_await build_node_path(state, node, stop);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // A missing path is not an error here: it becomes an empty string, which the caller cannot tell
  // from a path whose text is empty.
  co_return *path ? std::string((*path)->text()) : std::string();
}

boost::asio::awaitable<base::AddressContext> state_branch_id(RevisionState& state) {
  auto blob = co_await read_metadata(state.storage(), state.metadata_address());
  // Failures are not reported: unreadable metadata and metadata without a branch both give a
  // default context, so callers cannot tell the two apart.
  if (!blob) co_return base::AddressContext{};
  auto branch = metadata::metadata_branch(*blob);
  co_return branch ? *branch : base::AddressContext{};
}

boost::asio::awaitable<StateResult<node::Node>> get_node_by_path(RevisionStateHandle state,
                                                                 std::shared_ptr<repository::RepositoryContext> context,
                                                                 const paths::RepoPath& path) {
  // The path is resolved from node 0. The result names a repository, a state and a node, since a
  // path may lead through a link into another state.
  auto resolve_path_awaitable = resolve_path(state, context, 0, path);
  auto resolved = co_await std::move(resolve_path_awaitable);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Both the state address and the repository must match before the node is looked up in the given
  // state. The same address under another repository takes the linked route below.
  if (resolved->state == state->state_address() && resolved->repository == context->id()) {
    co_return co_await get_node(*state, resolved->node);
  }
  auto repo = context->repository();
  auto linked_context = co_await repo->context(resolved->repository);
  if (!linked_context) co_return std::unexpected(std::move(linked_context.error()));
  auto linked = co_await (*linked_context)->read_state_data(resolved->state);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  // The context hands back a more general type, so the cast is checked, and a state of another
  // kind ends in an error instead of a null dereference.
  auto linked_state = std::dynamic_pointer_cast<RevisionState>(*linked);
  if (!linked_state) co_return std::unexpected(internal_error("linked state is not a revision state"));
  // The node number belongs to the linked state, so it is looked up there and not in the state the
  // call started from.
  co_return co_await get_node(*linked_state, resolved->node);
}

// Builds the store access that a state needs from a repository context. The overloads below use it
// to forward to the versions that take a StateStorage.
StateStorage state_storage(const repository::RepositoryContext& context) {
  return StateStorage{context.revision_store(), context.make_read_options(), context.make_write_options(),
                      context.stand_in_revision()};
}

boost::asio::awaitable<StateResult<RevisionStateHandle>> read_state_data(const repository::RepositoryContext& context,
                                                                         base::Hash address) {
  auto state_store = state_storage(context);
  co_return co_await read_state_data(std::move(state_store), address);
}

boost::asio::awaitable<StateResult<base::Hash>> write_metadata(const repository::RepositoryContext& context,
                                                               std::span<const std::uint8_t> blob) {
  // The storage is a local of this coroutine because the called overload takes it by reference; it
  // stays alive until the await below has finished.
  auto state_store = state_storage(context);
  co_return co_await write_metadata(std::move(state_store), blob);
}

boost::asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_metadata(
    const repository::RepositoryContext& context, const base::Hash& hash) {
  // As in the writing overload, the local must outlive the awaited call, so the call is awaited
  // here and not handed back to the caller unawaited.
  auto state_store = state_storage(context);
  co_return co_await read_metadata(std::move(state_store), hash);
}

}  // namespace kestrine::revision::state
