// Node blocks of a revision state: the 96-byte node record, the 49,280-byte
// block of 512 slots with its name store, the shared lockable entries every
// reader and writer of a state holds, slot hand-out through the block's free
// list, names with their limits, compaction of the name store, the checks of
// each step along a directory's child chain, the older stored layouts
// converted once when a block is read, block memory taken and given back
// through one allocator handle, the one-block cursor and the commit change
// record.
//
// Stored blocks are outside input: every decoder here is bounded by the
// payload it is given and walks it without recursion.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/memory/allocator_object.h"
#include "kestrine/base/memory/grow_vec.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::revision::node {

using error_set::LibraryErrorKind;
template <class T>
using NodeResult = std::expected<T, LibraryErrorKind>;

// ---------------------------------------------------------------------------
// Node ids.

inline constexpr std::uint32_t NO_NODE = 0xFFFFFFFF;
inline constexpr std::uint32_t SLOTS_PER_BLOCK = 512;
inline constexpr std::uint32_t SLOT_BITS = 9;
inline constexpr std::uint32_t SLOT_MASK = 0x1FF;

constexpr std::uint32_t node_block_index(std::uint32_t id) { return id >> SLOT_BITS; }
constexpr std::uint32_t node_slot_index(std::uint32_t id) { return id & SLOT_MASK; }
constexpr std::uint32_t make_node_id(std::uint32_t block, std::uint32_t slot) {
  return block << SLOT_BITS | slot;
}
// Neither "no node" nor the root (0).
constexpr bool is_real_node(std::uint32_t id) { return id != 0 && id != NO_NODE; }

// ---------------------------------------------------------------------------
// Node flags (16 bits).

namespace flags {
inline constexpr std::uint16_t File = 0x1;
inline constexpr std::uint16_t Link = 0x2;
inline constexpr std::uint16_t ExternalNameDeprecated = 0x4;
inline constexpr std::uint16_t Dirty = 0x8;
inline constexpr std::uint16_t Staged = 0x10;
inline constexpr std::uint16_t StagedModify = 0x30;
inline constexpr std::uint16_t StagedAdd = 0x50;
inline constexpr std::uint16_t StagedDelete = 0x90;
inline constexpr std::uint16_t StagedMove = 0x110;
inline constexpr std::uint16_t StagedCopy = 0x210;
inline constexpr std::uint16_t StagedMerge = 0x410;
inline constexpr std::uint16_t StagedMergeConflict = 0xC10;
inline constexpr std::uint16_t StagedMergeResolved = 0x1C10;
inline constexpr std::uint16_t StagedMergeMine = 0x2410;
inline constexpr std::uint16_t StagedMergeTheirs = 0x4410;
inline constexpr std::uint16_t DirtyModify = 0x28;
inline constexpr std::uint16_t DirtyAdd = 0x48;
inline constexpr std::uint16_t DirtyDelete = 0x88;
inline constexpr std::uint16_t DirtyMove = 0x108;
inline constexpr std::uint16_t DirtyCopy = 0x208;
inline constexpr std::uint16_t Discarded = 0x8000;
inline constexpr std::uint16_t StagedBits = 0x7FF0;
inline constexpr std::uint16_t StagedMergeBits = 0x7C10;
inline constexpr std::uint16_t ActionBits = 0x3E0;
inline constexpr std::uint16_t MergeBits = 0x7C00;
inline constexpr std::uint16_t DirtyBits = 0x3E8;
}  // namespace flags

constexpr bool has_all(std::uint32_t value, std::uint32_t bits) { return (value & bits) == bits; }

// A conflict a merge staged and nobody has decided yet: marked in conflict,
// not marked resolved. Such a node is never committed, whatever the stage
// made of it since (an edit, or the deletion of the file).
constexpr bool has_open_conflict(std::uint32_t value) {
  return has_all(value, flags::StagedMergeConflict) && !has_all(value, flags::StagedMergeResolved);
}

// ---------------------------------------------------------------------------
// Stored records. The byte order is little-endian; the layouts are checked at
// compile time.

struct Node {
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;
  std::uint32_t unused = 0;
  std::uint32_t child = 0;
  std::uint32_t parent = 0;
  std::uint32_t sibling = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  std::uint32_t reserved = 0;
  std::uint64_t name_hash = 0;
  std::uint64_t size = 0;
  base::Address address;
  friend bool operator==(const Node&, const Node&) = default;
};

inline constexpr std::size_t NODE_BLOCK_HEADER_SIZE = 128;
inline constexpr std::size_t NODE_BLOCK_SIZE = 49280;

// Header fields by byte offset.
inline constexpr std::size_t HEADER_FLAGS = 0;
inline constexpr std::size_t HEADER_USED = 4;
inline constexpr std::size_t HEADER_FREE_COUNT = 8;
inline constexpr std::size_t HEADER_FREE_HEAD = 12;
inline constexpr std::size_t HEADER_NEXT_FREE_BLOCK = 16;
inline constexpr std::size_t HEADER_FORMAT = 20;
inline constexpr std::size_t HEADER_NAME_STORE = 32;

// Block flag bits.
inline constexpr std::uint32_t BLOCK_NAMES_GROWN = 0x4;
inline constexpr std::uint32_t BLOCK_SLOT_FREED = 0x8;

struct NodeBlock {
  std::uint8_t header[NODE_BLOCK_HEADER_SIZE];
  Node slots[SLOTS_PER_BLOCK];

  std::uint32_t header_u32(std::size_t offset) const {
    std::uint32_t value;
    std::memcpy(&value, header + offset, 4);
    return value;
  }
  void set_header_u32(std::size_t offset, std::uint32_t value) { std::memcpy(header + offset, &value, 4); }
  std::uint32_t block_flags() const { return header_u32(HEADER_FLAGS); }
  std::uint32_t used() const { return header_u32(HEADER_USED); }
  std::uint32_t free_count() const { return header_u32(HEADER_FREE_COUNT); }
  std::uint32_t free_head() const { return header_u32(HEADER_FREE_HEAD); }
  std::uint32_t next_free_block() const { return header_u32(HEADER_NEXT_FREE_BLOCK); }
  std::uint32_t format() const { return header_u32(HEADER_FORMAT); }
  base::Hash name_store_hash() const {
    base::Hash hash;
    std::memcpy(hash.bytes.data(), header + HEADER_NAME_STORE, 32);
    return hash;
  }
  void set_name_store_hash(const base::Hash& hash) {
    std::memcpy(header + HEADER_NAME_STORE, hash.bytes.data(), 32);
  }
};

// The older layout of 88-byte records (read only, converted on load).
struct OlderNode {
  std::uint32_t flags;
  std::uint32_t child;
  std::uint32_t parent;
  std::uint32_t sibling;
  std::uint32_t name_offset;
  std::uint32_t name_length;
  std::uint64_t name_hash;
  std::uint64_t size;
  base::Address address;
};
inline constexpr std::size_t OLDER_NODE_BLOCK_SIZE = 45184;
struct OlderNodeBlock {
  std::uint8_t header[NODE_BLOCK_HEADER_SIZE];
  OlderNode slots[SLOTS_PER_BLOCK];
};

// The inline-name layout: a 32-byte header and 511 entries of 128 bytes with
// the name (at most 43 bytes) inside the entry.
inline constexpr std::size_t INLINE_NAME_BLOCK_SIZE = 65440;
inline constexpr std::size_t INLINE_NAME_ENTRY_COUNT = 511;
inline constexpr std::size_t INLINE_NAME_MAX = 43;

// File metadata: one 128-byte entry per slot of the node block of the same index.
using NodeFileMetadata = std::array<std::uint8_t, 128>;
inline constexpr std::size_t FILE_METADATA_BLOCK_SIZE = 65568;
struct FileMetadataBlock {
  std::uint32_t header[8];
  NodeFileMetadata entries[SLOTS_PER_BLOCK];
};
// The older 511-entry layout, 65,440 bytes.
inline constexpr std::size_t LARGE_BLOCK_SIZE = 65440;
struct OlderFileMetadataBlock {
  std::uint32_t header[8];
  NodeFileMetadata entries[SLOTS_PER_BLOCK - 1];
};

static_assert(sizeof(Node) == 96 && alignof(Node) == 8);
static_assert(offsetof(Node, child) == 8 && offsetof(Node, parent) == 12 && offsetof(Node, sibling) == 16);
static_assert(offsetof(Node, name_offset) == 20 && offsetof(Node, name_length) == 24);
static_assert(offsetof(Node, name_hash) == 32 && offsetof(Node, size) == 40 && offsetof(Node, address) == 48);
static_assert(sizeof(NodeBlock) == NODE_BLOCK_SIZE && offsetof(NodeBlock, slots) == 128);
static_assert(sizeof(OlderNode) == 88 && offsetof(OlderNode, name_hash) == 24 && offsetof(OlderNode, address) == 40);
static_assert(sizeof(OlderNodeBlock) == OLDER_NODE_BLOCK_SIZE);
static_assert(sizeof(FileMetadataBlock) == FILE_METADATA_BLOCK_SIZE && alignof(FileMetadataBlock) == 4);
static_assert(sizeof(OlderFileMetadataBlock) == LARGE_BLOCK_SIZE);
static_assert(std::endian::native == std::endian::little, "stored blocks are read in place");

// ---------------------------------------------------------------------------
// Block memory: one allocation of a fixed-size block through an allocator
// handle (null: the program-wide allocator), given back through the same
// handle with the same size and alignment.

class BlockMemory {
 public:
  BlockMemory() = default;
  // A zeroed block.
  static BlockMemory allocate(std::size_t size, std::size_t alignment, const base::AllocatorObject* allocator);
  // A block left as the allocator hands it over, for a caller that writes all of it.
  static BlockMemory allocate_uninit(std::size_t size, std::size_t alignment, const base::AllocatorObject* allocator);
  BlockMemory(BlockMemory&& other) noexcept;
  BlockMemory& operator=(BlockMemory&& other) noexcept;
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;
  ~BlockMemory() { release(); }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t alignment() const { return alignment_; }
  const base::AllocatorObject* allocator() const { return allocator_; }
  bool empty() const { return data_ == nullptr; }
  void release();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t alignment_ = 1;
  const base::AllocatorObject* allocator_ = nullptr;
};

// A block of one layout in its own memory.
template <class Block, std::size_t Alignment>
class BlockBox {
  static_assert(Alignment >= alignof(Block));

 public:
  static constexpr std::size_t size = sizeof(Block);
  static constexpr std::size_t alignment = Alignment;

  BlockBox() = default;
  static BlockBox allocate(const base::AllocatorObject* allocator) {
    return BlockBox(BlockMemory::allocate(size, alignment, allocator));
  }
  // A block filled from exactly `size` bytes (a shorter span leaves the rest zero).
  static BlockBox from_bytes(std::span<const std::uint8_t> bytes, const base::AllocatorObject* allocator) {
    // Every byte is written when the span covers the block: no zeroing first.
    BlockBox box = bytes.size() >= size ? BlockBox(BlockMemory::allocate_uninit(size, alignment, allocator))
                                        : allocate(allocator);
    std::memcpy(box.memory_.data(), bytes.data(), std::min(bytes.size(), size));
    return box;
  }
  Block& operator*() const { return *get(); }
  Block* operator->() const { return get(); }
  Block* get() const { return reinterpret_cast<Block*>(memory_.data()); }
  explicit operator bool() const { return !memory_.empty(); }
  const base::AllocatorObject* allocator() const { return memory_.allocator(); }
  std::span<const std::uint8_t> bytes() const { return {memory_.data(), memory_.empty() ? 0 : size}; }
  void release() { memory_.release(); }

 private:
  explicit BlockBox(BlockMemory memory) : memory_(std::move(memory)) {}
  BlockMemory memory_;
};

using NodeBlockBox = BlockBox<NodeBlock, 8>;
using OlderNodeBlockBox = BlockBox<OlderNodeBlock, 8>;
using FileMetadataBlockBox = BlockBox<FileMetadataBlock, 4>;
using OlderFileMetadataBlockBox = BlockBox<OlderFileMetadataBlock, 4>;
// The 65,440-byte block of the tree's large records (alignment 8).
struct LargeBlock {
  alignas(8) std::uint8_t bytes[LARGE_BLOCK_SIZE];
};
using LargeBlockBox = BlockBox<LargeBlock, 8>;

// The release operations, one per kind of block.
void free_node_block_memory(NodeBlockBox& block);
void free_v1_node_block_memory(OlderNodeBlockBox& block);
void free_file_metadata_block_memory(FileMetadataBlockBox& block);
void free_large_block_memory_align4(OlderFileMetadataBlockBox& block);
void free_large_block_memory(LargeBlockBox& block);

// A new empty node block as the state's writer creates it: zero but for
// `next_free_block` 0xFFFFFFFF and format 1 (and `used` 1 for block 0).
NodeBlockBox new_node_block(std::uint32_t block_index, const base::AllocatorObject* allocator);

// ---------------------------------------------------------------------------
// Shared block entries.

class NodeBlockEntry {
 public:
  explicit NodeBlockEntry(NodeBlockBox block, base::HeapBuf names = {});
  NodeBlockEntry(const NodeBlockEntry&) = delete;
  NodeBlockEntry& operator=(const NodeBlockEntry&) = delete;

 private:
  friend class NodeBlockReadGuard;
  friend class NodeBlockWriteGuard;
  friend class OwnedNodeBlockReadGuard;
  friend bool block_lock_is_free(const NodeBlockEntry& entry);
  mutable std::shared_mutex lock_;
  base::HeapBuf names_;
  NodeBlockBox block_;
  bool modified_ = false;
  bool regained_space_ = false;
};

class NodeBlockReadGuard {
 public:
  explicit NodeBlockReadGuard(const NodeBlockEntry& entry) : entry_(&entry), lock_(entry.lock_) {}
  const NodeBlock& block() const { return *entry_->block_; }
  std::span<const std::uint8_t> names() const { return entry_->names_.as_slice(); }
  bool modified() const { return entry_->modified_; }
  bool regained_space() const { return entry_->regained_space_; }

 private:
  const NodeBlockEntry* entry_;
  std::shared_lock<std::shared_mutex> lock_;
};

class NodeBlockWriteGuard {
 public:
  explicit NodeBlockWriteGuard(NodeBlockEntry& entry) : entry_(&entry), lock_(entry.lock_) {}
  NodeBlock& block() const { return *entry_->block_; }
  base::HeapBuf& names() const { return entry_->names_; }
  bool modified() const { return entry_->modified_; }
  // Sets `modified`; returns its former value (false: the caller records the
  // block in the state's list of modified blocks).
  bool set_modified() const { return std::exchange(entry_->modified_, true); }
  void clear_modified() const { entry_->modified_ = false; }
  bool regained_space() const { return entry_->regained_space_; }
  void set_regained_space(bool value) const { entry_->regained_space_ = value; }
  // Puts a name store in place of the current one.
  void replace_names(base::HeapBuf names) const { entry_->names_ = std::move(names); }

 private:
  NodeBlockEntry* entry_;
  std::unique_lock<std::shared_mutex> lock_;
};

// A read guard that also keeps the entry alive; the lock goes before the reference.
class OwnedNodeBlockReadGuard {
 public:
  explicit OwnedNodeBlockReadGuard(std::shared_ptr<const NodeBlockEntry> entry)
      : entry_(std::move(entry)), lock_(entry_->lock_) {}
  const NodeBlock& block() const { return *entry_->block_; }
  std::span<const std::uint8_t> names() const { return entry_->names_.as_slice(); }

 private:
  std::shared_ptr<const NodeBlockEntry> entry_;
  std::shared_lock<std::shared_mutex> lock_;
};

inline NodeBlockReadGuard block_read_lock(const NodeBlockEntry& entry) { return NodeBlockReadGuard(entry); }
// Whether a writer could take the block's lock now (nobody reads or writes it).
bool block_lock_is_free(const NodeBlockEntry& entry);
inline NodeBlockWriteGuard block_write_lock(NodeBlockEntry& entry) { return NodeBlockWriteGuard(entry); }
inline OwnedNodeBlockReadGuard block_owned_read_lock(std::shared_ptr<const NodeBlockEntry> entry) {
  return OwnedNodeBlockReadGuard(std::move(entry));
}

// The state's cache item of one node block.
struct CachedBlockItem {
  explicit CachedBlockItem(std::shared_ptr<NodeBlockEntry> block, bool names = false)
      : entry(std::move(block)), names_loaded(names) {}
  std::shared_ptr<NodeBlockEntry> entry;
  // Tested without the block's lock, set only under its write lock.
  std::atomic<bool> names_loaded;
};

class FileMetadataBlockEntry {
 public:
  explicit FileMetadataBlockEntry(FileMetadataBlockBox block) : block_(std::move(block)) {}
  FileMetadataBlockEntry(const FileMetadataBlockEntry&) = delete;
  FileMetadataBlockEntry& operator=(const FileMetadataBlockEntry&) = delete;

  struct ReadGuard {
    explicit ReadGuard(const FileMetadataBlockEntry& e) : entry(&e), lock(e.lock_) {}
    const FileMetadataBlock& block() const { return *entry->block_; }
    const FileMetadataBlockEntry* entry;
    std::shared_lock<std::shared_mutex> lock;
  };
  struct WriteGuard {
    explicit WriteGuard(FileMetadataBlockEntry& e) : entry(&e), lock(e.lock_) {}
    FileMetadataBlock& block() const { return *entry->block_; }
    bool set_modified() const { return std::exchange(entry->modified_, true); }
    bool modified() const { return entry->modified_; }
    void clear_modified() const { entry->modified_ = false; }
    FileMetadataBlockEntry* entry;
    std::unique_lock<std::shared_mutex> lock;
  };

 private:
  mutable std::shared_mutex lock_;
  FileMetadataBlockBox block_;
  bool modified_ = false;
};

// ---------------------------------------------------------------------------
// Views and copies. A slot index must be below 512 (a larger one is a
// programming fault and ends the process).

const Node& node_slot(const NodeBlockReadGuard& guard, std::uint32_t slot);
Node& node_slot_mut(const NodeBlockWriteGuard& guard, std::uint32_t slot);
const NodeFileMetadata& file_metadata_slot(const FileMetadataBlockEntry::ReadGuard& guard, std::uint32_t index);
NodeFileMetadata& file_metadata_slot_mut(const FileMetadataBlockEntry::WriteGuard& guard, std::uint32_t index);
Node read_node(const NodeBlockEntry& entry, std::uint32_t slot);
NodeFileMetadata read_file_metadata_entry(const FileMetadataBlockEntry& entry, std::uint32_t index);

// ---------------------------------------------------------------------------
// Slots (the caller holds the write lock, and afterwards sets `modified`).

// The new node id, or NO_NODE when the block has no slot left (nothing changes).
std::uint32_t allocate_node_slot(const NodeBlockWriteGuard& guard, std::uint32_t block_index);
void free_node_slot(const NodeBlockWriteGuard& guard, std::uint64_t block_index, std::uint64_t slot);

// ---------------------------------------------------------------------------
// Names.

inline constexpr std::size_t MAX_NODE_NAME_LEN = 1000;
inline constexpr std::size_t NODE_NAME_MAX_SIZE = 0x400000;

// ".." and names with '/', '\' or a NUL byte anywhere are refused (a NUL would
// cut the name at a file-system call); "." and the empty name pass.
NodeResult<void> validate_node_name(std::string_view name);
// The same, then the 1,000-byte limit.
NodeResult<void> check_node_name_length(std::string_view name);
// Judges the name of child `id` as read from a stored state: one that could
// not be read, or that can be no path component at all ("..", '/', '\',
// NUL, "." or nothing), means a corrupt or hostile state. No writer stores
// such a name; a reader that skipped the child would hand out a tree without
// it. Internal "Corrupt revision state: ...". Other control characters read
// as before (stored states may hold them; working-copy writes refuse them).
NodeResult<void> check_stored_name(std::uint32_t id, const NodeResult<std::string>& name);

struct NamePlace {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const NamePlace&, const NamePlace&) = default;
};
NodeResult<NamePlace> store_node_name(const NodeBlockWriteGuard& guard, std::string_view name,
                                      std::uint32_t old_offset, std::uint32_t old_length);

struct NodeNameView {
  OwnedNodeBlockReadGuard guard;
  std::string_view name;  // valid while `guard` lives
};
NodeResult<NodeNameView> node_name(std::shared_ptr<const NodeBlockEntry> entry, std::uint32_t slot);
NodeResult<std::string> node_name_locked(const NodeBlockEntry& entry, std::uint32_t slot);
// The same under a read guard the caller already holds on the slot's block.
NodeResult<std::string> node_name_guarded(const NodeBlockReadGuard& guard, std::uint32_t slot);

void compact_block_names(NodeBlockEntry& entry);
void compact_name_store(const NodeBlockWriteGuard& guard);
std::vector<std::uint8_t> copy_name_store(const NodeBlockReadGuard& guard);
std::vector<std::uint8_t> copy_name_store(const NodeBlockWriteGuard& guard);

// A table of names by hash: an index of 16-byte slots {u64 hash, u64 offset}
// (hash 0: empty) and data entries {u32 length, UTF-8 bytes}.
class NameTable {
 public:
  NameTable() = default;
  NameTable(std::vector<std::uint8_t> index, std::vector<std::uint8_t> data)
      : index_(std::move(index)), data_(std::move(data)) {}
  void replace(std::vector<std::uint8_t> index, std::vector<std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    index_ = std::move(index);
    data_ = std::move(data);
  }

 private:
  friend std::optional<std::string> lookup_name_by_hash(const NameTable& table, std::uint64_t hash);
  mutable std::shared_mutex mutex_;
  std::vector<std::uint8_t> index_;
  std::vector<std::uint8_t> data_;
};
// The name stored under `hash`, or none (absent, out of the data's bounds, or
// not UTF-8). Takes the table's read lock itself.
std::optional<std::string> lookup_name_by_hash(const NameTable& table, std::uint64_t hash);

// ---------------------------------------------------------------------------
// Child-chain checks.

struct LoopCheck {
  std::uint32_t has_mark = 0;
  std::uint32_t mark = 0;
  std::uint32_t start = 0;
  std::uint32_t steps = 0;
  std::uint32_t limit = 1;
  static LoopCheck for_directory(std::uint32_t directory) { return LoopCheck{0, 0, directory, 0, 1}; }
};
struct LoopFinding {
  std::uint32_t node = 0;
  std::uint32_t start = 0;
};

NodeResult<void> check_node_parent(const Node& node, std::uint32_t node_id, std::uint32_t expected_parent);
std::optional<LoopFinding> loop_check_step(LoopCheck& loop, std::uint32_t node_id);
NodeResult<void> check_child_link(const Node& node, std::uint32_t node_id, std::uint32_t directory, LoopCheck& loop);

// ---------------------------------------------------------------------------
// Block entries from blocks.

// Keeps only block flag bit 2 (names grown) of a block read from storage and
// builds its shared entry, names not loaded.
std::shared_ptr<CachedBlockItem> wrap_node_block(NodeBlockBox block,
                                                 const base::AllocatorObject* allocator = base::buffer_allocator());
// The same for a block whose names came with it (a converted block).
std::shared_ptr<CachedBlockItem> wrap_node_block_with_names(NodeBlockBox block, base::HeapBuf names);
std::shared_ptr<FileMetadataBlockEntry> new_block_handle(FileMetadataBlockBox block);

// Links a block whose slot was freed while it was full at the head of the
// state's chain of blocks with free slots, once: the mark is cleared, and a
// block that already is the head is not linked to itself. Returns whether the
// chain changed.
bool link_regained_block(const NodeBlockWriteGuard& guard, std::uint32_t block_index,
                         std::uint32_t& free_block_head);

// ---------------------------------------------------------------------------
// Commit change record: u32 node id, u32 0, u16 action, u16 bits.

using CommitChangeRecord = std::array<std::uint8_t, 12>;
CommitChangeRecord make_commit_change_record(std::uint32_t node_id, std::uint32_t node_flags);

// ---------------------------------------------------------------------------
// Older layouts, converted once when a block is read.

// An older 88-byte-record block into the current layout; the older block is released.
NodeBlockBox upgrade_node_block_v1(OlderNodeBlockBox older,
                                   const base::AllocatorObject* allocator = base::buffer_allocator());
// An older 511-entry file metadata block widened to 512 entries (the caller
// releases the older one).
FileMetadataBlockBox copy_large_block(const OlderFileMetadataBlock& older,
                                      const base::AllocatorObject* allocator = base::buffer_allocator());

inline constexpr std::string_view NODE_LOG_TARGET = "kestrine_revision::node";

// A stored node block, decoded by its size: the current layout (format 0 or 1;
// 2 and above refused), the inline-name layout (names looked up in the state's
// deprecated name table for entries that keep them there) or the older
// 88-byte-record layout. The block's flags keep only bit 2.
struct DecodedNodeBlock {
  NodeBlockBox block;
  base::HeapBuf names;
  bool names_loaded = false;  // true for the inline-name layout
};
// Whether an inline-name payload has an entry whose name lives in the
// deprecated name table (the caller loads the table before decoding).
bool inline_block_needs_name_table(std::span<const std::uint8_t> payload);
NodeResult<DecodedNodeBlock> decode_node_block(std::span<const std::uint8_t> payload,
                                               const NameTable* deprecated_names,
                                               const base::AllocatorObject* allocator = base::buffer_allocator());
// A stored file metadata block of 65,568 bytes, or the older 65,440 bytes widened.
NodeResult<FileMetadataBlockBox> decode_file_metadata_block(
    std::span<const std::uint8_t> payload, const base::AllocatorObject* allocator = base::buffer_allocator());

// ---------------------------------------------------------------------------
// What the node helpers read of a revision state (the state implements it).

class StateBlocks {
 public:
  virtual ~StateBlocks();
  // The cached item of a node block, read from the store and cached when absent.
  virtual boost::asio::awaitable<NodeResult<std::shared_ptr<CachedBlockItem>>> load_node_block(
      std::uint32_t block_index) = 0;
  // The block's name store read from the stored name table its header names.
  virtual boost::asio::awaitable<NodeResult<base::HeapBuf>> read_deprecated_names(const CachedBlockItem& item) = 0;
  // The state's own 32-byte address.
  virtual base::Hash state_address() const = 0;
};

// Reads nodes by id, keeping the last block read.
struct BlockCursor {
  std::shared_ptr<CachedBlockItem> item;
  std::uint32_t block_index = NO_NODE;
};
boost::asio::awaitable<NodeResult<Node>> read_node_at(BlockCursor& cursor, StateBlocks& state, std::uint32_t id);

// Makes sure the block's names are loaded (the serialiser runs it before it
// compacts and writes a block). Only the first task to take the write lock
// installs what it read.
boost::asio::awaitable<NodeResult<void>> load_deprecated_names_step(CachedBlockItem& item, StateBlocks& state);

}  // namespace kestrine::revision::node
