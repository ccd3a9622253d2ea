// Opening a state, its tree, block lists, node blocks, names and file metadata blocks.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/async/one_shot.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/state/state_errors.h"

namespace kestrine::revision::state {

using base::LogLevel;
using node::CachedBlockItem;
using node::FileMetadataBlockEntry;

namespace {

// The limit is the largest entry of NAME_TABLE_SIZES at 16 bytes an entry: 26196523 * 16 =
// 419144368. The two have to change together.
constexpr std::uint64_t NAME_TABLE_ENTRY_LIMIT = 419144368;
constexpr std::uint64_t NAME_TABLE_DATA_LIMIT = 0x10000000;
constexpr std::size_t NAME_TABLE_RECORD_SIZE = 104;
// Must stay in ascending order, because load_name_table takes the first size that is not below the
// entry count and stops there.
constexpr std::uint64_t NAME_TABLE_SIZES[] = {3943, 33211, 210127, 548579, 1378673, 3222269, 8181421, 26196523};

// Fills in the hash alone and leaves the other members of the address at their defaults.
base::Address zero_context(const base::Hash& hash) {
  base::Address address;
  address.hash = hash;
  return address;
}

template <class T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// The state object.

RevisionState::RevisionState(Private, StateStorage storage, StateHeader header, base::Hash address)
    : storage_(std::move(storage)), version1_(header.version == 1), header_(header), own_address_(address) {
  // A load locks slot index % BLOCK_LOAD_LOCKS, for node blocks and file metadata blocks alike.
  // Two different indexes can therefore share a lock, and a task that holds one must not wait for
  // a load that needs the same one.
  load_locks_.reserve(BLOCK_LOAD_LOCKS);
  for (std::size_t i = 0; i < BLOCK_LOAD_LOCKS; ++i) {
    load_locks_.push_back(std::make_unique<vellumo::common::async::AsyncMutex>());
  }
}

RevisionStateHandle RevisionState::new_empty(StateStorage storage) {
  return std::make_shared<RevisionState>(Private{}, std::move(storage), StateHeader{}, base::Hash{});
}

base::Hash RevisionState::state_address() const {
  std::shared_lock lock(state_lock_);
  return own_address_;
}

StateHeader RevisionState::header() const {
  std::shared_lock lock(header_lock_);
  return header_;
}

bool RevisionState::is_modified() const {
  std::shared_lock lock(header_lock_);
  return (header_.flags & HEADER_MODIFIED) != 0;
}

void RevisionState::mark_modified() {
  std::unique_lock lock(header_lock_);
  header_.flags |= HEADER_MODIFIED;
}

base::Hash RevisionState::metadata_address() const {
  std::shared_lock lock(header_lock_);
  return header_.metadata;
}

void RevisionState::set_metadata_address(const base::Hash& address) {
  std::unique_lock lock(header_lock_);
  header_.metadata = address;
  header_.flags |= HEADER_MODIFIED;
}

void RevisionState::set_parent(const base::Hash& parent, std::uint64_t revision) {
  std::unique_lock lock(header_lock_);
  header_.parent = parent;
  header_.revision = revision;
  header_.flags |= HEADER_MODIFIED;
}

// A zero hash means no second parent and drops the merge flag; a non-zero hash sets it. The state
// counts as modified in both cases.
void RevisionState::set_other_parent(const base::Hash& other) {
  std::unique_lock lock(header_lock_);
  header_.other_parent = other;
  if (other == base::Hash{}) {
    header_.flags &= ~HEADER_MERGE;
  } else {
    header_.flags |= HEADER_MERGE;
  }
  header_.flags |= HEADER_MODIFIED;
}

void RevisionState::set_cherry_pick_flag() {
  std::unique_lock lock(header_lock_);
  header_.flags |= HEADER_CHERRY_PICK | HEADER_MODIFIED;
}

void RevisionState::set_revert_flag() {
  std::unique_lock lock(header_lock_);
  header_.flags |= HEADER_REVERT | HEADER_MODIFIED;
}

// Sets the conflict flag and its kind under one lock, so a reader of header() cannot see the
// conflict without the kind. Kinds set earlier stay set, here and in the two methods below.
void RevisionState::set_merge_conflict_flags() {
  std::unique_lock lock(header_lock_);
  header_.flags |= HEADER_MODIFIED | HEADER_CONFLICTS | HEADER_MERGE;
}

void RevisionState::set_cherry_pick_conflict_flags() {
  std::unique_lock lock(header_lock_);
  header_.flags |= HEADER_MODIFIED | HEADER_CONFLICTS | HEADER_CHERRY_PICK;
}

void RevisionState::set_revert_conflict_flags() {
  std::unique_lock lock(header_lock_);
  header_.flags |= HEADER_MODIFIED | HEADER_CONFLICTS | HEADER_REVERT;
}

// The mask keeps the modified bit alone, so merge, cherry-pick, revert and conflict flags all go
// at once. The modified bit stays as it was and is not set here.
void RevisionState::clear_merge_flags() {
  std::unique_lock lock(header_lock_);
  header_.flags &= HEADER_MODIFIED;
}

base::Hash RevisionState::link_merge_state_address() const {
  std::shared_lock lock(header_lock_);
  return header_.link_merge_state;
}

void RevisionState::set_link_merge_state_address(const base::Hash& address) {
  std::unique_lock lock(header_lock_);
  header_.link_merge_state = address;
  header_.flags |= HEADER_MODIFIED;
}

// Slots in memory and blocks in the stored tree can differ in number, so the larger one counts: 2
// slots and 5 stored blocks give 5. Until the tree has been read, only the slots in memory are
// counted.
std::uint32_t RevisionState::block_count() const {
  std::shared_lock lock(state_lock_);
  const std::uint32_t cached = static_cast<std::uint32_t>(weak_blocks_.size());
  return tree_ ? std::max(cached, tree_->node_block_count) : cached;
}

// The tree is read first so that block_count() takes the stored blocks into account. The count is
// widened to 64 bits before the product, which keeps it from wrapping at 32 bits.
boost::asio::awaitable<StateResult<std::uint64_t>> RevisionState::node_slot_limit() {
  auto tree = co_await read_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  co_return std::uint64_t{block_count()} * node::SLOTS_PER_BLOCK;
}

// Does not load the tree, so NO_NODE is also the answer while the tree has not been read.
std::uint32_t RevisionState::free_block_head() const {
  std::shared_lock lock(state_lock_);
  return tree_ ? tree_->free_block_head : node::NO_NODE;
}

std::size_t RevisionState::modified_node_block_count() const {
  std::shared_lock lock(state_lock_);
  return modified_blocks_.size();
}

// Works on a copy of the list, so clearing entries leaves node_list_ as it was. A zero hash marks
// an index whose stored address no longer stands for the block: with four stored blocks and block
// 2 modified, entry 2 comes back zero.
boost::asio::awaitable<StateResult<std::vector<base::Hash>>> RevisionState::stored_node_block_addresses() {
  auto tree = co_await read_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto list = co_await node_block_list(*tree);
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::shared_lock lock(state_lock_);
  // For a version 1 state no address is given out, in line with fetch_node_block, which lists each
  // block it loads from such a state as modified.
  if (version1_) std::fill(list->begin(), list->end(), base::Hash{});
  for (const auto& listed : modified_blocks_) {
    if (listed.index < list->size()) (*list)[listed.index] = base::Hash{};
  }
  co_return std::move(*list);
}

// The list holds a strong pointer, so a modified block cannot expire from weak_blocks_ and be read
// again from the store without its changes. There is one entry per index: a second call for the
// same index changes nothing and the first pointer stays.
void RevisionState::record_dirty_node_block(const std::shared_ptr<CachedBlockItem>& block, std::uint32_t index) {
  std::unique_lock lock(state_lock_);
  for (const auto& listed : modified_blocks_) {
    if (listed.index == index) return;
  }
  modified_blocks_.push_back({block, index});
}

void RevisionState::record_dirty_metadata_block(const std::shared_ptr<FileMetadataBlockEntry>& block,
                                                std::uint32_t index) {
  std::unique_lock lock(state_lock_);
  for (const auto& listed : modified_metadata_) {
    if (listed.index == index) return;
  }
  modified_metadata_.push_back({block, index});
}

// ---------------------------------------------------------------------------
// Opening.

boost::asio::awaitable<StateResult<RevisionStateHandle>> read_state_data(const StateStorage& storage,
                                                                         base::Hash address) {
  // The zero address stands for a state with nothing stored, so no read is made.
  if (address == base::Hash{}) co_return RevisionState::new_empty(storage);
  if (storage.stand_in && storage.stand_in->address == address) {
    StateHeader header;
    header.magic = STATE_MAGIC;
    header.version = STATE_VERSION;
    header.revision = storage.stand_in->number;
    header.parent = storage.stand_in->parent;
    co_return std::make_shared<RevisionState>(RevisionState::Private{}, storage, header, address);
  }
  auto bytes = co_await immutable::read_immutable_block(storage.handle, zero_context(address), storage.read_options,
                                                        sizeof(StateHeader));
  if (!bytes) co_return std::unexpected(state_read_error(std::move(bytes.error())));
  auto header = decode_state_header(*bytes);
  if (!header) co_return std::unexpected(std::move(header.error()));
  co_return std::make_shared<RevisionState>(RevisionState::Private{}, storage, *header, address);
}

std::uint32_t tree_delta_count(const StateTree& tree) { return tree.reserved0; }

// The first 8 bytes of reserved1 hold the root size and the next 32 the root hash. set_tree_root
// writes the same layout, so the readers and the writer must change together. memcpy works
// whatever the alignment of the field.
std::uint64_t tree_root_size(const StateTree& tree) {
  std::uint64_t size = 0;
  std::memcpy(&size, tree.reserved1, sizeof(size));
  return size;
}

base::Hash tree_root_hash(const StateTree& tree) {
  base::Hash hash;
  std::memcpy(hash.bytes.data(), tree.reserved1 + 8, 32);
  return hash;
}

// The hash alone decides whether anything changed: with an equal hash the given size is not
// written and the result is false. read_tree() has to come first, because the change is made to
// the tree held in memory.
boost::asio::awaitable<StateResult<bool>> RevisionState::set_tree_root(std::uint64_t size, const base::Hash& hash) {
  auto tree = co_await read_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  bool changed = false;
  {
    // The scope releases state_lock_ before mark_modified() takes header_lock_. The methods here
    // do not hold both at once, so there is no lock order between them to respect.
    std::unique_lock lock(state_lock_);
    if (tree_ && tree_root_hash(*tree_) != hash) {
      std::memcpy(tree_->reserved1, &size, sizeof(size));
      std::memcpy(tree_->reserved1 + 8, hash.bytes.data(), 32);
      tree_->flags |= TREE_MODIFIED;
      changed = true;
    }
  }
  if (changed) mark_modified();
  co_return changed;
}

// Takes the same steps as set_tree_root, with the delta block's hash as the test. The count goes
// into reserved0, where tree_delta_count finds it, and only together with a new hash.
boost::asio::awaitable<StateResult<bool>> RevisionState::set_delta_block(const base::Hash& hash, std::uint32_t count) {
  auto tree = co_await read_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  bool changed = false;
  {
    std::unique_lock lock(state_lock_);
    if (tree_ && tree_->delta_block != hash) {
      tree_->delta_block = hash;
      tree_->reserved0 = count;
      tree_->flags |= TREE_MODIFIED;
      changed = true;
    }
  }
  if (changed) mark_modified();
  co_return changed;
}

// Writing the number already held leaves the header unmodified, whereas set_parent marks it
// without comparing.
void RevisionState::set_revision_number(std::uint64_t revision) {
  std::unique_lock lock(header_lock_);
  if (header_.revision == revision) return;
  header_.revision = revision;
  header_.flags |= HEADER_MODIFIED;
}

// Returns a copy, so the caller does not see changes made later by set_tree_root or
// set_delta_block. No lock spans the store read: two tasks may both fetch the tree, and the first
// to install it wins.
boost::asio::awaitable<StateResult<StateTree>> RevisionState::read_tree() {
  {
    std::shared_lock lock(state_lock_);
    if (tree_) co_return *tree_;
  }
  const base::Hash tree_hash = header().tree;
  if (tree_hash == base::Hash{}) {
    std::unique_lock lock(state_lock_);
    if (!tree_) {
      tree_ = new_state_tree();
      // Gives block 0 a slot, so block_count() is at least 1 and fetch_node_block accepts index 0
      // in a state without a stored tree. Slots that exist already are kept.
      if (weak_blocks_.empty()) weak_blocks_.resize(1);
    }
    co_return *tree_;
  }
  auto bytes = co_await immutable::read_immutable_block(storage_.handle, zero_context(tree_hash),
                                                        storage_.read_options, sizeof(StateTree));
  if (!bytes) co_return std::unexpected(store_failure("Failed to deserialize tree", std::move(bytes.error())));
  auto tree = decode_state_tree(*bytes);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  std::unique_lock lock(state_lock_);
  // A tree installed during the read may already carry changes, so the one just decoded must not
  // replace it.
  if (!tree_) tree_ = *tree;
  co_return *tree_;
}

// The loaded flag is checked before and after taking node_list_lock_. Tasks that arrive during a
// read wait on that lock and then find the list, so they do not repeat the read. state_lock_
// covers only the short accesses to members and is released before each co_await. A failed read
// leaves the flag unset, and the next caller tries again.
boost::asio::awaitable<StateResult<std::vector<base::Hash>>> RevisionState::node_block_list(const StateTree& tree) {
  {
    std::shared_lock lock(state_lock_);
    if (node_list_loaded_) co_return node_list_;
  }
  auto guard = co_await node_list_lock_.lock();
  {
    std::shared_lock lock(state_lock_);
    if (node_list_loaded_) co_return node_list_;
  }
  std::vector<base::Hash> list;
  if (tree.node_block_list != base::Hash{}) {
    auto bytes = co_await immutable::read_immutable_defragmented(
        storage_.handle, zero_context(tree.node_block_list), storage_.read_options, std::nullopt);
    if (!bytes) {
      co_return std::unexpected(store_failure("Failed to deserialize node block list", std::move(bytes.error())));
    }
    list = decode_block_list(*bytes, tree.node_block_count);
  } else {
    // Without a stored list each block gets a zero hash, which fetch_node_block takes as never
    // stored.
    list.resize(tree.node_block_count);
  }
  std::unique_lock lock(state_lock_);
  if (!node_list_loaded_) {
    node_list_ = std::move(list);
    node_list_loaded_ = true;
  }
  co_return node_list_;
}

// Follows node_block_list step by step with a lock and flag of its own. The length is
// node_block_count here too, because a file metadata block shares the index of its node block.
boost::asio::awaitable<StateResult<std::vector<base::Hash>>> RevisionState::metadata_block_list(
    const StateTree& tree) {
  {
    std::shared_lock lock(state_lock_);
    if (metadata_list_loaded_) co_return metadata_list_;
  }
  auto guard = co_await metadata_list_lock_.lock();
  {
    std::shared_lock lock(state_lock_);
    if (metadata_list_loaded_) co_return metadata_list_;
  }
  std::vector<base::Hash> list;
  if (tree.file_metadata_block_list != base::Hash{}) {
    auto bytes = co_await immutable::read_immutable_defragmented(
        storage_.handle, zero_context(tree.file_metadata_block_list), storage_.read_options, std::nullopt);
    if (!bytes) {
      co_return std::unexpected(
          store_failure("Failed to deserialize file metadata block list", std::move(bytes.error())));
    }
    list = decode_block_list(*bytes, tree.node_block_count);
  } else {
    list.resize(tree.node_block_count);
  }
  std::unique_lock lock(state_lock_);
  if (!metadata_list_loaded_) {
    metadata_list_ = std::move(list);
    metadata_list_loaded_ = true;
  }
  co_return metadata_list_;
}

// A tree without a name table gets an empty table installed, so later calls return at the first
// check. If one of the three reads fails, nothing is installed and the next call starts over.
boost::asio::awaitable<StateResult<void>> RevisionState::load_name_table(const StateTree& tree) {
  {
    std::shared_lock lock(state_lock_);
    if (name_table_) co_return StateResult<void>{};
  }
  auto guard = co_await name_table_lock_.lock();
  {
    std::shared_lock lock(state_lock_);
    if (name_table_) co_return StateResult<void>{};
  }
  auto table = std::make_shared<node::NameTable>();
  if (tree.deprecated_name_table != base::Hash{}) {
    auto record = co_await immutable::read_immutable_block(storage_.handle, zero_context(tree.deprecated_name_table),
                                                           storage_.read_options, NAME_TABLE_RECORD_SIZE);
    if (!record) {
      co_return std::unexpected(store_failure(
          "Failed to deserialize name table",
          immutable::with_context(std::move(record.error()), "deserializing name table")));
    }
    // The record refers to two separate buffers: the hash of the entries sits at byte 16 and that
    // of the data at byte 64. The copies reach byte 96, within the record size of 104.
    base::Hash entries_hash, data_hash;
    std::memcpy(entries_hash.bytes.data(), record->data() + 16, 32);
    std::memcpy(data_hash.bytes.data(), record->data() + 64, 32);
    auto entries = co_await immutable::read_immutable_defragmented(storage_.handle, zero_context(entries_hash),
                                                                   storage_.read_options, NAME_TABLE_ENTRY_LIMIT);
    if (!entries) {
      co_return std::unexpected(store_failure(
          "Failed to deserialize name table",
          immutable::with_context(std::move(entries.error()), "reading name table entry buffer")));
    }
    auto data = co_await immutable::read_immutable_defragmented(storage_.handle, zero_context(data_hash),
                                                                storage_.read_options, NAME_TABLE_DATA_LIMIT);
    if (!data) {
      co_return std::unexpected(store_failure(
          "Failed to deserialize name table",
          immutable::with_context(std::move(data.error()), "reading name table data buffer")));
    }
    // An entry count off the list of sizes is widened to the next one.
    const std::uint64_t count = entries->size() / 16;
    // Cuts off a partial entry at the end before padding with zeroed ones. For example, 80010
    // bytes give a count of 5000, are cut to 80000 bytes and then grow to 33211 entries, or 531376
    // bytes. A count of 3943 stays as it is, and a count of 0 grows to 3943.
    entries->resize(count * 16);
    for (std::uint64_t size : NAME_TABLE_SIZES) {
      if (size >= count) {
        entries->resize(size * 16, 0);
        break;
      }
    }
    table->replace(std::move(*entries), std::move(*data));
  }
  std::unique_lock lock(state_lock_);
  if (!name_table_) name_table_ = std::move(table);
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------
// Node blocks.

boost::asio::awaitable<StateResult<std::shared_ptr<CachedBlockItem>>> RevisionState::load_node_block(
    std::uint32_t index) {
  {
    // A block that is still alive is returned without touching the tree or the load locks. A slot
    // whose pointer has expired goes on to fetch_node_block.
    std::shared_lock lock(state_lock_);
    if (index < weak_blocks_.size()) {
      if (auto live = weak_blocks_[index].lock()) co_return live;
    }
  }
  co_return co_await fetch_node_block(index);
}

boost::asio::awaitable<StateResult<std::shared_ptr<CachedBlockItem>>> RevisionState::fetch_node_block(
    std::uint32_t index) {
  auto tree = co_await read_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  // Blocks that exist only in memory pass as well: with 3 stored blocks and 5 slots, index 4 is
  // accepted and 5 is refused.
  if (index >= std::max<std::uint32_t>(tree->node_block_count, block_count())) {
    co_return std::unexpected(internal_error(fmt::format("Invalid block index: {}", index)));
  }
  // Held until the method returns, so two tasks that want the same block do not both read and
  // decode it. The second one finds it in the check that follows.
  auto load_guard = co_await load_locks_[index % BLOCK_LOAD_LOCKS]->lock();
  {
    std::shared_lock lock(state_lock_);
    if (index < weak_blocks_.size()) {
      if (auto live = weak_blocks_[index].lock()) co_return live;
    }
  }
  auto list = co_await node_block_list(*tree);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // An index past the end of the stored list is handled like a zero entry and gets a new block.
  const base::Hash entry = index < list->size() ? (*list)[index] : base::Hash{};

  std::shared_ptr<CachedBlockItem> item;
  if (entry == base::Hash{}) {
    item = node::wrap_node_block(node::new_node_block(index, base::buffer_allocator()));
    // A block never stored has no names to load.
    item->names_loaded.store(true, std::memory_order_release);
  } else {
    co_await prefetch_file_metadata_block(index, *tree);
    // Decoded straight from the bytes the store handed over: the block is
    // copied once, into its own memory.
    const immutable::ReadOptions options = block_read_options();
    auto read = immutable::read_immutable_defragmented_shared(storage_.handle, zero_context(entry), options,
                                                              node::INLINE_NAME_BLOCK_SIZE);
    auto payload = co_await std::move(read);
    if (!payload) {
      co_return std::unexpected(store_failure("Deserialize node block failed", std::move(payload.error())));
    }
    // This is a view into payload, which has to stay alive until decoding is done.
    const std::span<const std::uint8_t> bytes = payload->span();
    const node::NameTable* names = nullptr;
    // The name table is loaded only for a block that needs it. The raw pointer stays usable after
    // the lock is released, because load_name_table sets name_table_ once and does not replace it.
    if (bytes.size() == node::INLINE_NAME_BLOCK_SIZE && node::inline_block_needs_name_table(bytes)) {
      if (auto loaded = co_await load_name_table(*tree); !loaded) co_return std::unexpected(std::move(loaded.error()));
      std::shared_lock lock(state_lock_);
      names = name_table_.get();
    }
    if (bytes.size() == node::OLDER_NODE_BLOCK_SIZE) {
      base::kestrine_log(LogLevel::Info, node::NODE_LOG_TARGET,
                         "Converting v2 block data format when deserializing block");
    }
    auto decoded = node::decode_node_block(bytes, names);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    // Names decoded with the block are attached at once. Otherwise the item starts without them,
    // and load_block_names runs the step that loads them.
    item = decoded->names_loaded ? node::wrap_node_block_with_names(std::move(decoded->block), std::move(decoded->names))
                                 : node::wrap_node_block(std::move(decoded->block));
  }

  std::unique_lock lock(state_lock_);
  if (weak_blocks_.size() < tree->node_block_count) weak_blocks_.resize(tree->node_block_count);
  if (index >= weak_blocks_.size()) weak_blocks_.resize(index + 1);
  // If a live block took the slot during the read, it wins and the new item is dropped. Callers
  // thus share one object per index, and edits are not split over two copies.
  if (auto live = weak_blocks_[index].lock()) co_return live;
  // The strong pointer in the modified list also keeps a version 1 block in memory after it has
  // left the ring.
  if (version1_) {
    bool listed = false;
    for (const auto& m : modified_blocks_) listed = listed || m.index == index;
    if (!listed) modified_blocks_.push_back({item, index});
  }
  weak_blocks_[index] = item;
  // weak_blocks_ owns nothing, so ring_ is what keeps recently loaded blocks alive. Once it is
  // full, each load overwrites one slot in turn, and the block pushed out lives on only while a
  // caller or the modified list holds it.
  if (ring_.size() < RECENT_BLOCKS) {
    ring_.push_back(item);
  } else {
    ring_[ring_position_.fetch_add(1) % RECENT_BLOCKS] = item;
  }
  co_return item;
}

// Starts the loading as a separate task and returns without waiting. The receiver gets true when
// the run ends, even if the tree or some blocks could not be read, so it signals completion and
// not success.
vellumo::common::async::OneShotReceiver<bool> RevisionState::load_stored_node_blocks_aside(std::size_t parallel) {
  auto [done, finished] = vellumo::common::async::make_one_shot<bool>();
  // The lambda captures nothing: its arguments are kept in the coroutine frame, which outlives the
  // lambda object. The shared pointer among them keeps the state alive until the run ends.
  base::current_runtime_handle().spawn(
      [](std::shared_ptr<RevisionState> held, std::size_t in_flight,
         vellumo::common::async::OneShotSender<bool> sender) -> boost::asio::awaitable<void> {
        auto op = held->load_stored_node_blocks(in_flight);
        co_await std::move(op);
        sender.send(true);
      }(shared_from_this(), parallel, std::move(done)),
      base::current_task_context());
  return std::move(finished);
}

// Loads blocks with their names from index 0 upwards and returns once its tasks have finished.
// Errors are dropped: an index that fails is passed over, and a later load of it tries again.
boost::asio::awaitable<void> RevisionState::load_stored_node_blocks(std::size_t parallel) {
  auto tree = co_await read_tree();
  if (!tree) co_return;
  // Capped at the size of the ring, since further loads would push out the first blocks. The
  // minimum is taken in 64 bits before narrowing.
  const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(tree->node_block_count, RECENT_BLOCKS));
  if (count == 0 || parallel == 0) co_return;
  // The shared counter hands out each index once. With count 10 and parallel 4 there are four
  // tasks, and each stops at its first draw of 10 or more, which leaves the counter at 14.
  auto next = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto runtime = base::current_runtime_handle();
  std::vector<vellumo::common::async::OneShotReceiver<bool>> loaders;
  for (std::size_t k = 0; k < std::min<std::size_t>(parallel, count); ++k) {
    auto [done, finished] = vellumo::common::async::make_one_shot<bool>();
    runtime.spawn(
        [](std::shared_ptr<RevisionState> state, std::shared_ptr<std::atomic<std::uint32_t>> at, std::uint32_t end,
           vellumo::common::async::OneShotSender<bool> sender) -> boost::asio::awaitable<void> {
          for (std::uint32_t index = at->fetch_add(1); index < end; index = at->fetch_add(1)) {
            auto op = state->load_block_names(index);
            (void)co_await std::move(op);
          }
          sender.send(true);
        }(shared_from_this(), next, count, std::move(done)),
        base::current_task_context());
    loaders.push_back(std::move(finished));
  }
  for (auto& loader : loaders) (void)co_await loader.wait();
}

// Must not wait for the load it starts: fetch_node_block calls this while holding the load lock
// for the index, and load_file_metadata_block takes that same lock. Blocks that are alive already,
// or have no stored address, start nothing.
boost::asio::awaitable<void> RevisionState::prefetch_file_metadata_block(std::uint32_t index, const StateTree& tree) {
  {
    std::shared_lock lock(state_lock_);
    if (index < weak_metadata_.size() && !weak_metadata_[index].expired()) co_return;
  }
  auto list = co_await metadata_block_list(tree);
  if (!list || index >= list->size() || (*list)[index] == base::Hash{}) co_return;
  // Started beside the node block's read and never awaited; its failure is dropped.
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [](std::shared_ptr<RevisionState> state, std::uint32_t at) -> boost::asio::awaitable<void> {
        (void)co_await state->load_file_metadata_block(at, false);
      }(shared_from_this(), index),
      boost::asio::detached);
}

// The hash is copied out under the block's read guard, and the guard is dropped before the store
// read, so the block is not locked while the task is suspended.
boost::asio::awaitable<StateResult<base::HeapBuf>> RevisionState::read_deprecated_names(
    const CachedBlockItem& item) {
  base::Hash names_hash;
  {
    node::NodeBlockReadGuard guard(*item.entry);
    names_hash = guard.block().name_store_hash();
  }
  const immutable::ReadOptions options = block_read_options();
  auto read = immutable::read_immutable_defragmented_shared(storage_.handle, zero_context(names_hash), options,
                                                            node::NODE_NAME_MAX_SIZE);
  auto bytes = co_await std::move(read);
  if (!bytes) {
    co_return std::unexpected(store_failure("Deserialize deprecated name table failed", std::move(bytes.error())));
  }
  co_return base::HeapBuf::from_slice_in(bytes->span(), base::buffer_allocator());
}

// If the names cannot be loaded the call fails, but the block itself stays cached, so a retry can
// go straight to the names step while the block is alive.
boost::asio::awaitable<StateResult<std::shared_ptr<CachedBlockItem>>> RevisionState::load_block_names(
    std::uint32_t index) {
  auto item = co_await load_node_block(index);
  if (!item) co_return item;
  if (auto names = co_await node::load_deprecated_names_step(**item, *this); !names) {
    co_return std::unexpected(std::move(names.error()));
  }
  co_return item;
}

// ---------------------------------------------------------------------------
// File metadata blocks.

boost::asio::awaitable<StateResult<std::shared_ptr<FileMetadataBlockEntry>>> RevisionState::load_file_metadata_block(
    std::uint32_t index, bool create) {
  {
    std::shared_lock lock(state_lock_);
    if (index < weak_metadata_.size()) {
      if (auto live = weak_metadata_[index].lock()) co_return live;
    }
  }
  auto tree = co_await read_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  if (index >= std::max<std::uint32_t>(tree->node_block_count, block_count())) {
    co_return std::unexpected(internal_error(fmt::format("Invalid block index: {}", index)));
  }
  // These are the same locks that node block loads use, so the two kinds of load for one index run
  // one after the other.
  auto load_guard = co_await load_locks_[index % BLOCK_LOAD_LOCKS]->lock();
  {
    std::shared_lock lock(state_lock_);
    if (index < weak_metadata_.size()) {
      if (auto live = weak_metadata_[index].lock()) co_return live;
    }
  }
  auto list = co_await metadata_block_list(*tree);
  if (!list) co_return std::unexpected(std::move(list.error()));
  const base::Hash entry = index < list->size() ? (*list)[index] : base::Hash{};
  std::shared_ptr<FileMetadataBlockEntry> block;
  if (entry == base::Hash{}) {
    // This is success with a null pointer, so callers that pass create as false must test the
    // result. Nothing is cached, and a later call with create set can still make the block.
    if (!create) co_return std::shared_ptr<FileMetadataBlockEntry>{};
    // A block made here is not yet listed as modified. Until record_dirty_metadata_block is given
    // it, only its users and metadata_ring_ keep it alive; once it expires, the next call with
    // create set makes a fresh one.
    block = node::new_block_handle(node::FileMetadataBlockBox::allocate(base::buffer_allocator()));
  } else {
    const immutable::ReadOptions options = block_read_options();
    auto read = immutable::read_immutable_defragmented_shared(storage_.handle, zero_context(entry), options,
                                                              node::FILE_METADATA_BLOCK_SIZE);
    auto bytes = co_await std::move(read);
    if (!bytes) {
      co_return std::unexpected(
          store_failure("Failed to deserialize file metadata block", std::move(bytes.error())));
    }
    auto decoded = node::decode_file_metadata_block(bytes->span());
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    block = std::make_shared<FileMetadataBlockEntry>(std::move(*decoded));
  }
  std::unique_lock lock(state_lock_);
  if (index >= weak_metadata_.size()) weak_metadata_.resize(index + 1);
  // As with node blocks, a live block already in the slot is returned in place of the one just
  // read or made.
  if (auto live = weak_metadata_[index].lock()) co_return live;
  weak_metadata_[index] = block;
  if (metadata_ring_.size() < RECENT_BLOCKS) {
    metadata_ring_.push_back(block);
  } else {
    metadata_ring_[metadata_ring_position_.fetch_add(1) % RECENT_BLOCKS] = block;
  }
  co_return block;
}

// ---------------------------------------------------------------------------
// Link list.

boost::asio::awaitable<StateResult<std::vector<LinkEntry>>> RevisionState::link_list(bool install) {
  {
    std::shared_lock lock(state_lock_);
    if (link_list_) co_return *link_list_;
  }
  const base::Hash hash = header().link_list;
  auto bytes = co_await immutable::read_immutable_defragmented(storage_.handle, zero_context(hash),
                                                               storage_.read_options, std::nullopt);
  if (!bytes) co_return std::unexpected(store_failure("Failed to read state data", std::move(bytes.error())));
  std::vector<LinkEntry> entries = decode_link_list(*bytes);
  // Without install the decoded list is returned uncached, and the next call reads the store again
  // unless a list has been installed by then. With install, a list set during the read is kept and
  // returned in place of this one.
  if (install) {
    std::unique_lock lock(state_lock_);
    if (!link_list_) link_list_ = entries;
    co_return *link_list_;
  }
  co_return entries;
}

// Replaces the list held in memory but leaves the modified flag alone, whereas replace_link_list
// also marks the state as modified.
void RevisionState::install_link_list(std::vector<LinkEntry> entries) {
  std::unique_lock lock(state_lock_);
  link_list_ = std::move(entries);
}

void RevisionState::replace_link_list(std::vector<LinkEntry> entries) {
  {
    std::unique_lock lock(state_lock_);
    link_list_ = std::move(entries);
  }
  mark_modified();
}

}  // namespace kestrine::revision::state
