// Slots, names, child-chain checks and block entries.
#include <fmt/format.h>

#include <limits>

#include "common/safe_path/safe_path.h"
#include "common/text/hex.h"
#include "common/text/utf8.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/revision/node/node.h"

namespace kestrine::revision::node {

namespace {

using error_set::InvalidArguments;
using error_set::InvalidNodeHierarchy;
using error_set::Oversized;

// The parameter is 64 bits wide so that a large index, such as the one free_node_slot takes, is
// compared whole and not cut to 32 bits first. A bad index goes to kestrine_fatal, not into a
// NodeResult.
void check_slot(std::uint64_t slot) {
  if (slot >= SLOTS_PER_BLOCK) {
    base::detail::kestrine_fatal("node slot index out of range");
  }
}

// A stored name that is not UTF-8: Internal, traced with "Node name".
LibraryErrorKind name_not_utf8(std::source_location site = std::source_location::current()) {
  // The default argument is evaluated at the call, so the trace shows the caller's location rather
  // than this helper's.
  return LibraryErrorKind(error_set::traced_error_with_context(error_set::StringError("invalid utf-8 sequence"),
                                                               "Node name", site));
}

// Returns a view into `store`, not a copy, so the result is usable only while the caller keeps the
// guard that owns those bytes.
NodeResult<std::string_view> checked_name(std::span<const std::uint8_t> store, const Node& node) {
  // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits
  // and pass the size check below.
  const std::uint64_t end = std::uint64_t{node.name_offset} + node.name_length;
  if (end > store.size()) {
    return std::unexpected(LibraryErrorKind::make(InvalidArguments{fmt::format(
        "node name offset {} + length {} exceeds name table size {}", node.name_offset, node.name_length,
        store.size())}));
  }
  std::string_view name(reinterpret_cast<const char*>(store.data()) + node.name_offset, node.name_length);
  if (!vellumo::common::text::is_valid_utf8(name)) {
    return std::unexpected(name_not_utf8());
  }
  if (auto valid = validate_node_name(name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------

NodeBlockEntry::NodeBlockEntry(NodeBlockBox block, base::HeapBuf names)
    : names_(std::move(names)), block_(std::move(block)) {}

// Takes the lock for a moment and gives it back, so the answer describes a past instant; another
// thread may hold the lock by the time the caller looks at it.
bool block_lock_is_free(const NodeBlockEntry& entry) {
  if (!entry.lock_.try_lock()) return false;
  entry.lock_.unlock();
  return true;
}

// The reference points into the guarded block and must not outlive `guard`.
const Node& node_slot(const NodeBlockReadGuard& guard, std::uint32_t slot) {
  check_slot(slot);
  return guard.block().slots[slot];
}

Node& node_slot_mut(const NodeBlockWriteGuard& guard, std::uint32_t slot) {
  check_slot(slot);
  return guard.block().slots[slot];
}

const NodeFileMetadata& file_metadata_slot(const FileMetadataBlockEntry::ReadGuard& guard, std::uint32_t index) {
  check_slot(index);
  return guard.block().entries[index];
}

NodeFileMetadata& file_metadata_slot_mut(const FileMetadataBlockEntry::WriteGuard& guard, std::uint32_t index) {
  check_slot(index);
  return guard.block().entries[index];
}

// The copy is made before the guard is destroyed, so the caller gets a consistent node without
// holding the lock, but later changes to the slot do not show in it.
Node read_node(const NodeBlockEntry& entry, std::uint32_t slot) {
  NodeBlockReadGuard guard(entry);
  return node_slot(guard, slot);
}

NodeFileMetadata read_file_metadata_entry(const FileMetadataBlockEntry& entry, std::uint32_t index) {
  FileMetadataBlockEntry::ReadGuard guard(entry);
  return file_metadata_slot(guard, index);
}

// ---------------------------------------------------------------------------
// Slots.

std::uint32_t allocate_node_slot(const NodeBlockWriteGuard& guard, std::uint32_t block_index) {
  NodeBlock& block = guard.block();
  std::uint32_t slot;
  const std::uint32_t free_count = block.free_count();
  if (free_count != 0) {
    // Freed slots are reused before the used range grows. The free list is chained through
    // `sibling`, so the next free slot must be read before the node is reset below.
    slot = block.free_head() & SLOT_MASK;
    block.set_header_u32(HEADER_FREE_HEAD, block.slots[slot].sibling);
    block.set_header_u32(HEADER_FREE_COUNT, free_count - 1);
  } else {
    slot = block.used();
    // With no free slot and every slot handed out, the block is full. NO_NODE tells the caller so,
    // and the header is left unchanged.
    if (slot >= SLOTS_PER_BLOCK) {
      return NO_NODE;
    }
    block.set_header_u32(HEADER_USED, slot + 1);
  }
  // The reset also clears Discarded and the old list link, which a reused slot still carries.
  block.slots[slot] = Node{};
  return make_node_id(block_index, slot);
}

// Pushes the slot on the front of the free list that allocate_node_slot pops from. The slot must
// be in use: freeing the current head again would make its `sibling` point to itself.
void free_node_slot(const NodeBlockWriteGuard& guard, std::uint64_t block_index, std::uint64_t slot) {
  check_slot(slot);
  NodeBlock& block = guard.block();
  const std::uint32_t free_count = block.free_count();
  const std::uint32_t used = block.used();
  // Only a block that was completely full gains space here. The mark is left on the guard for
  // link_regained_block, which puts the block on the free-block list.
  if (free_count == 0 && used == SLOTS_PER_BLOCK) {
    guard.set_regained_space(true);
  }
  Node& node = block.slots[slot];
  node.child = 0;
  node.address = base::Address{};
  // Discarded makes compact_name_store pass over the slot's name, whose offset and length stay in
  // place.
  node.flags = flags::Discarded;
  node.sibling = free_count != 0 ? block.free_head() : NO_NODE;
  const std::uint32_t new_count = free_count + 1;
  block.set_header_u32(HEADER_FREE_HEAD, static_cast<std::uint32_t>(slot));
  block.set_header_u32(HEADER_FREE_COUNT, new_count);
  block.set_header_u32(HEADER_FLAGS, block.block_flags() | BLOCK_SLOT_FREED);
  // Once no used slot is live, the free list is dropped and the block starts afresh. With used 5
  // and four slots already free, the fifth free gives new_count 5 and all three counters return to
  // 0.
  if (block_index != 0) {
    if (used == new_count) {
      block.set_header_u32(HEADER_FREE_COUNT, 0);
      block.set_header_u32(HEADER_FREE_HEAD, 0);
      block.set_header_u32(HEADER_USED, 0);
    }
  } else if (std::uint64_t{used} == std::uint64_t{new_count} + 1) {
    block.set_header_u32(HEADER_FREE_COUNT, 0);
    block.set_header_u32(HEADER_FREE_HEAD, 0);
    block.set_header_u32(HEADER_USED, 1);
  }
}

// ---------------------------------------------------------------------------
// Names.

NodeResult<void> validate_node_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. An
  // empty name and "." pass here, and check_stored_name refuses them.
  if (name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(LibraryErrorKind::make(InvalidArguments{fmt::format("invalid node name: {}", name)}));
  }
  return {};
}

namespace {
// `name` with its control characters other than NUL replaced by a letter.
std::string control_free(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // NUL is left as it is, so is_safe_name still sees it, while other control characters are
    // judged as if they were ordinary letters.
    if ((byte != 0 && byte < 0x20) || byte == 0x7F) c = 'c';
  }
  return out;
}
}  // namespace

// Stricter than validate_node_name: the name must be usable as a single path component. A read
// error passed in as `name` is kept and gains the node id as context.
NodeResult<void> check_stored_name(std::uint32_t id, const NodeResult<std::string>& name) {
  if (!name) {
    return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
        LibraryErrorKind(name.error()),
        error_set::Location::with_context(std::source_location::current(),
                                          fmt::format("Corrupt revision state: unreadable name of node {}", id))));
  }
  // A control character other than NUL stays readable: stored states may
  // hold one (the writer takes it), and every working-copy write refuses it.
  const bool component = !name->empty() && *name != "." &&
                         vellumo::common::safe_path::is_safe_name(control_free(*name));
  if (!component) {
    // The name is printed in hex because it may hold control characters or separators that would
    // garble the message.
    return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(fmt::format(
        "Corrupt revision state: node {} has the unsafe name 0x{}", id, vellumo::common::text::hex_encode(*name)))));
  }
  return {};
}

NodeResult<void> check_node_name_length(std::string_view name) {
  if (auto valid = validate_node_name(name); !valid) {
    return valid;
  }
  if (name.size() > MAX_NODE_NAME_LEN) {
    return std::unexpected(LibraryErrorKind::make(Oversized{fmt::format(
        "node name is {} bytes, exceeds MAX_NODE_NAME_LEN {}", name.size(), MAX_NODE_NAME_LEN)}));
  }
  return {};
}

// Returns where the name now lies but does not touch the node; the caller has to put the offset
// and length into it. All checks come before the first write, so on an error the store and header
// are unchanged.
NodeResult<NamePlace> store_node_name(const NodeBlockWriteGuard& guard, std::string_view name,
                                      std::uint32_t old_offset, std::uint32_t old_length) {
  if (auto checked = check_node_name_length(name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  base::HeapBuf& store = guard.names();
  const std::size_t store_length = store.len();
  const auto length = static_cast<std::uint32_t>(name.size());
  // A name no longer than the old one overwrites it, provided the old range ends before the end of
  // the store. With old offset 10, old length 5 and a store of 40 bytes, a 3-byte name yields {10,
  // 3} and two bytes go unused.
  if (name.size() <= old_length && std::uint64_t{old_offset} + old_length < store_length) {
    std::memcpy(store.as_mut_slice().data() + old_offset, name.data(), name.size());
    return NamePlace{old_offset, length};
  }
  // The sum is capped at the largest size_t instead of wrapping, so an overflow cannot slip under
  // the size limit.
  const std::size_t grown = name.size() > std::numeric_limits<std::size_t>::max() - store_length
                                ? std::numeric_limits<std::size_t>::max()
                                : store_length + name.size();
  if (grown > NODE_NAME_MAX_SIZE) {
    return std::unexpected(LibraryErrorKind::make(Oversized{fmt::format(
        "node name store would grow to {} bytes, exceeds NODE_NAME_MAX_SIZE {}", grown, NODE_NAME_MAX_SIZE)}));
  }
  store.extend_from_slice({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  NodeBlock& block = guard.block();
  // Appending leaves the old bytes behind unreferenced; this flag lets compact_name_store know
  // there may be something to reclaim.
  block.set_header_u32(HEADER_FLAGS, block.block_flags() | BLOCK_NAMES_GROWN);
  return NamePlace{static_cast<std::uint32_t>(store_length), length};
}

NodeResult<NodeNameView> node_name(std::shared_ptr<const NodeBlockEntry> entry, std::uint32_t slot) {
  check_slot(slot);
  OwnedNodeBlockReadGuard guard(std::move(entry));
  auto name = checked_name(guard.names(), guard.block().slots[slot]);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  std::string_view view = *name;
  // The guard travels with the view and keeps both the entry and its read lock. Moving it does not
  // move the name bytes, so `view` stays valid, and writers wait until the result is dropped.
  return NodeNameView{std::move(guard), view};
}

NodeResult<std::string> node_name_locked(const NodeBlockEntry& entry, std::uint32_t slot) {
  NodeBlockReadGuard guard(entry);
  return node_name_guarded(guard, slot);
}

// For callers that already hold the block: it takes no lock of its own and returns a copy that may
// outlive the guard.
NodeResult<std::string> node_name_guarded(const NodeBlockReadGuard& guard, std::uint32_t slot) {
  auto name = checked_name(guard.names(), node_slot(guard, slot));
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  return std::string(*name);
}

// Rebuilds the store with live names only, packed in slot order. If slot 0 has offset 4, length 3
// and slot 1 has offset 0, length 2, their new offsets are 0 and 3. Offsets read earlier are stale
// afterwards.
void compact_name_store(const NodeBlockWriteGuard& guard) {
  NodeBlock& block = guard.block();
  const std::uint32_t block_flags = block.block_flags();
  base::HeapBuf& old_store = guard.names();
  // Work is done only if names were appended, no slot was freed since the flags were last cleared,
  // and there are bytes to pack.
  if ((block_flags & BLOCK_NAMES_GROWN) == 0 || (block_flags & BLOCK_SLOT_FREED) != 0 || old_store.len() == 0) {
    return;
  }
  std::span<const std::uint8_t> old_bytes = old_store.as_slice();
  base::HeapBuf fresh = base::HeapBuf::with_capacity_in(old_bytes.size(), old_store.allocator());
  const std::uint32_t used = std::min(block.used(), SLOTS_PER_BLOCK);
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    Node& node = block.slots[slot];
    if ((node.flags & flags::Discarded) != 0) continue;
    // A range outside the old store has no bytes to copy, so that node is left as it is.
    if (std::uint64_t{node.name_offset} + node.name_length > old_bytes.size()) continue;
    const std::size_t offset = fresh.len();
    fresh.extend_from_slice(old_bytes.subspan(node.name_offset, node.name_length));
    node.name_offset = static_cast<std::uint32_t>(offset);
  }
  // The swap comes after the loop because `old_bytes` still points into the old store while names
  // are copied.
  guard.replace_names(std::move(fresh));
  guard.set_modified();
  block.set_header_u32(HEADER_FLAGS, block_flags & 0x1000B);
}

void compact_block_names(NodeBlockEntry& entry) {
  NodeBlockWriteGuard guard(entry);
  compact_name_store(guard);
}

std::vector<std::uint8_t> copy_name_store(const NodeBlockReadGuard& guard) {
  auto bytes = guard.names();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> copy_name_store(const NodeBlockWriteGuard& guard) {
  auto bytes = guard.names().as_slice();
  return {bytes.begin(), bytes.end()};
}

// Searches a hash index with linear probing. An index slot is 16 bytes, an 8-byte hash and then an
// 8-byte offset into the data, where a 4-byte length precedes the text. The shared lock is held
// until the text has been copied.
std::optional<std::string> lookup_name_by_hash(const NameTable& table, std::uint64_t hash) {
  std::shared_lock lock(table.mutex_);
  const std::uint64_t slots = table.index_.size() / 16;
  if (slots == 0) return std::nullopt;
  const std::uint64_t first = hash % slots;
  std::uint64_t at = first;
  std::uint64_t offset = 0;
  bool found = false;
  do {
    std::uint64_t slot_hash;
    std::memcpy(&slot_hash, table.index_.data() + at * 16, 8);
    if (slot_hash == hash) {
      std::memcpy(&offset, table.index_.data() + at * 16 + 8, 8);
      found = true;
      break;
    }
    // A zero hash marks an empty slot and ends the probe.
    if (slot_hash == 0) break;
    // Wraps at the end of the index: with 4 slots, hash 7 starts at slot 3 and goes on to 0, 1 and
    // 2. Returning to `first` ends the search in a full index.
    at = at + 1 == slots ? 0 : at + 1;
  } while (at != first);
  if (!found) return std::nullopt;
  const std::uint64_t data_size = table.data_.size();
  // The offset is compared first so that the subtraction cannot wrap. With 20 data bytes and
  // offset 10, 6 bytes remain after the length field, and a length of 7 is refused below.
  if (offset > data_size || data_size - offset < 4) return std::nullopt;
  std::uint32_t length;
  std::memcpy(&length, table.data_.data() + offset, 4);
  if (data_size - offset - 4 < length) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(table.data_.data() + offset + 4), length);
  if (!vellumo::common::text::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// ---------------------------------------------------------------------------
// Child-chain checks.

NodeResult<void> check_node_parent(const Node& node, std::uint32_t node_id, std::uint32_t expected_parent) {
  if (node.parent != expected_parent) {
    return std::unexpected(LibraryErrorKind::make(InvalidNodeHierarchy{node_id, expected_parent, node.parent}));
  }
  return {};
}

// Finds a cycle with constant memory by comparing each id with one remembered id, which moves
// forward at doubling distances. Starting with limit 1, steps 0 and no mark, the chain 5, 6, 5, 6
// marks the first 6 and reports the second.
std::optional<LoopFinding> loop_check_step(LoopCheck& loop, std::uint32_t node_id) {
  if (loop.has_mark == 1 && loop.mark == node_id) {
    return LoopFinding{node_id, loop.start};
  }
  if (loop.steps == loop.limit) {
    loop.mark = node_id;
    loop.has_mark = 1;
    // Doubling would overflow once the top bit of `steps` is set (0x80000000 would become 0), so
    // the limit is pinned to the maximum instead.
    loop.limit = static_cast<std::int32_t>(loop.steps) < 0 ? 0xFFFFFFFF : 2 * loop.steps;
    loop.steps = 0;
  }
  loop.steps += 1;
  return std::nullopt;
}

// Call it for each node of one chain in order, with the same `loop`. The parent is checked first,
// so a node with the wrong parent does not advance the loop state.
NodeResult<void> check_child_link(const Node& node, std::uint32_t node_id, std::uint32_t directory, LoopCheck& loop) {
  if (auto parent = check_node_parent(node, node_id, directory); !parent) {
    return parent;
  }
  if (auto finding = loop_check_step(loop, node_id)) {
    return std::unexpected(
        LibraryErrorKind::make(InvalidNodeHierarchy{finding->node, finding->start, finding->node}));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Entries.

std::shared_ptr<CachedBlockItem> wrap_node_block(NodeBlockBox block, const base::AllocatorObject* allocator) {
  // Of the block's flags only BLOCK_NAMES_GROWN is kept. The header must be written before the box
  // is moved into the entry.
  block->set_header_u32(HEADER_FLAGS, block->block_flags() & BLOCK_NAMES_GROWN);
  auto entry = std::make_shared<NodeBlockEntry>(std::move(block), base::HeapBuf::with_capacity_in(0, allocator));
  return std::make_shared<CachedBlockItem>(std::move(entry), false);
}

// Like wrap_node_block, but takes over a name store the caller already has and passes true to
// CachedBlockItem.
std::shared_ptr<CachedBlockItem> wrap_node_block_with_names(NodeBlockBox block, base::HeapBuf names) {
  block->set_header_u32(HEADER_FLAGS, block->block_flags() & BLOCK_NAMES_GROWN);
  auto entry = std::make_shared<NodeBlockEntry>(std::move(block), std::move(names));
  return std::make_shared<CachedBlockItem>(std::move(entry), true);
}

std::shared_ptr<FileMetadataBlockEntry> new_block_handle(FileMetadataBlockBox block) {
  block->header[0] = 0;
  return std::make_shared<FileMetadataBlockEntry>(std::move(block));
}

// Pushes the block on the front of the free-block list and returns true only if the head changed.
// With head 7 and block 3, block 3 points to 7 and the head becomes 3.
bool link_regained_block(const NodeBlockWriteGuard& guard, std::uint32_t block_index,
                         std::uint32_t& free_block_head) {
  if (!guard.regained_space()) return false;
  // The mark is cleared even if the block turns out to be the head already, so one regain is
  // handled once.
  guard.set_regained_space(false);
  if (free_block_head == block_index) return false;
  // The old head must be saved in the block before it is overwritten, or the rest of the list
  // would be lost.
  guard.block().set_header_u32(HEADER_NEXT_FREE_BLOCK, free_block_head);
  free_block_head = block_index;
  return true;
}

CommitChangeRecord make_commit_change_record(std::uint32_t node_id, std::uint32_t node_flags) {
  std::uint16_t action = 0;
  // The order sets the precedence when several flags are present: a node staged as both added and
  // deleted is recorded as action 2. With none of the four, the action stays 0.
  if (has_all(node_flags, flags::StagedDelete)) {
    action = 2;
  } else if (has_all(node_flags, flags::StagedAdd)) {
    action = 1;
  } else if (has_all(node_flags, flags::StagedMove)) {
    action = 3;
  } else if (has_all(node_flags, flags::StagedCopy)) {
    action = 4;
  }
  std::uint16_t bits = 0;
  // These bits are independent of the action: a moved and modified node gets action 3 with bits 1,
  // and modify plus merge gives bits 3.
  if (has_all(node_flags, flags::StagedModify)) bits |= 1;
  if (has_all(node_flags, flags::StagedMerge)) bits |= 2;
  // Zero-initialised so that the bytes not written below, such as 4 to 7, are always 0. Fields are
  // copied in the machine's own byte order.
  CommitChangeRecord record{};
  std::memcpy(record.data(), &node_id, 4);
  std::memcpy(record.data() + 8, &action, 2);
  std::memcpy(record.data() + 10, &bits, 2);
  return record;
}

}  // namespace kestrine::revision::node
