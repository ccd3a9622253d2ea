// Block memory, the older stored layouts and the node cursor.
#include <fmt/format.h>

#include "common/text/utf8.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/node/node.h"

namespace kestrine::revision::node {

namespace {

// These sizes account for the whole payload: 32 + 511 * 128 = 65,440 bytes, which is
// INLINE_NAME_BLOCK_SIZE.
constexpr std::size_t INLINE_HEADER_SIZE = 32;
constexpr std::size_t INLINE_ENTRY_SIZE = 128;
constexpr std::uint32_t FORMAT_CURRENT = 1;

// Copies the value out instead of casting the pointer, because stored fields need not be aligned:
// the u64 at entry offset 20 is one case. The caller must know that sizeof(T) bytes are there.
template <class T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

LibraryErrorKind block_error(std::string_view message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error(message, site));
}

// "Deserialize node block failed" with the reason as its source.
LibraryErrorKind undecodable_block(std::string reason, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_with_context(error_set::StringError(std::move(reason)),
                                                               "Deserialize node block failed", site));
}

// The 20 bytes stop just before HEADER_FORMAT, so each caller sets the format word itself.
void copy_header_words(std::uint8_t* to, const std::uint8_t* from) {
  std::memcpy(to, from, 20);  // flags, used, free count, free head, next free block
}

// Rebuilds a block entry by entry and gathers the names, which this layout keeps in the entries or
// in the deprecated table, into one new name store. The payload must be exactly
// INLINE_NAME_BLOCK_SIZE bytes: the reads below are not checked again, and decode_node_block calls
// this for that size only.
NodeResult<DecodedNodeBlock> convert_inline_name_block(std::span<const std::uint8_t> payload,
                                                       const NameTable* deprecated_names,
                                                       const base::AllocatorObject* allocator) {
  NodeBlockBox block = NodeBlockBox::allocate(allocator);
  copy_header_words(block->header, payload.data());
  block->set_header_u32(HEADER_FORMAT, FORMAT_CURRENT);
  base::HeapBuf names = base::HeapBuf::with_capacity_in(0, allocator);
  // The payload has 511 entries for 512 slots. Slot 511 keeps the zeros it was allocated with.
  for (std::size_t e = 0; e < INLINE_NAME_ENTRY_COUNT; ++e) {
    const std::uint8_t* entry = payload.data() + INLINE_HEADER_SIZE + INLINE_ENTRY_SIZE * e;
    Node& node = block->slots[e];
    node.flags = load<std::uint16_t>(entry);
    node.mode = load<std::uint16_t>(entry + 2);
    node.child = load<std::uint32_t>(entry + 8);
    node.parent = load<std::uint32_t>(entry + 12);
    node.sibling = load<std::uint32_t>(entry + 16);
    node.size = load<std::uint64_t>(entry + 72);
    std::memcpy(&node.address, entry + 80, sizeof(base::Address));
    std::string name;
    if ((node.flags & flags::ExternalNameDeprecated) == 0) {
      const std::uint8_t length = entry[63];
      // The name field spans entry bytes 20 to 62 and its length byte follows at 63, as 20 + 43 =
      // 63. A larger length would take the length byte and the fields behind it into the name.
      if (length > INLINE_NAME_MAX) {
        return std::unexpected(undecodable_block(
            fmt::format("inline name of slot {} is {} bytes, the field holds {}", e, length, INLINE_NAME_MAX)));
      }
      name.assign(reinterpret_cast<const char*>(entry + 20), length);
    } else if (deprecated_names != nullptr) {
      // Such an entry holds up to two hash keys, at offsets 20 and 64. They are tried in that
      // order, 0 means no key, and the first one found in the table wins. If neither is found, the
      // name stays empty and the conversion goes on.
      for (std::uint64_t key : {load<std::uint64_t>(entry + 20), load<std::uint64_t>(entry + 64)}) {
        if (key == 0) continue;
        if (auto found = lookup_name_by_hash(*deprecated_names, key)) {
          name = std::move(*found);
          break;
        }
      }
    }
    if (!vellumo::common::text::is_valid_utf8(name)) {
      return std::unexpected(block_error("Invalid UTF-8 string"));
    }
    // Checked before the append, so offsets and lengths fit their 32-bit fields. Inline names
    // alone come to at most 511 * 43 = 21,973 bytes, so only names from the table can reach the
    // limit.
    if (names.len() + name.size() > NODE_NAME_MAX_SIZE) {
      return std::unexpected(undecodable_block(
          fmt::format("names exceed NODE_NAME_MAX_SIZE {}", NODE_NAME_MAX_SIZE)));
    }
    // The offset is taken before the name is appended. Names lie back to back with no separator:
    // "ab" then "cde" get offsets 0 and 2 with lengths 2 and 3.
    node.name_offset = static_cast<std::uint32_t>(names.len());
    node.name_length = static_cast<std::uint32_t>(name.size());
    node.name_hash = fsutil::folded_name_hash(name);
    names.extend_from_slice({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  }
  // The final `true` says the names are complete. A cache item created with it makes
  // load_deprecated_names_step return at once instead of replacing them.
  return DecodedNodeBlock{std::move(block), std::move(names), true};
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory.

BlockMemory BlockMemory::allocate(std::size_t size, std::size_t alignment, const base::AllocatorObject* allocator) {
  BlockMemory memory;
  // The two allocators take their arguments in opposite order, alignment first here and size first
  // there. Both are std::size_t, so a swap would still compile.
  void* block = allocator != nullptr ? allocator->alloc_zeroed(alignment, size)
                                     : base::detail::kestrine_alloc(size, alignment);
  if (block == nullptr) {
    base::detail::kestrine_fatal("unable to allocate a revision state block");
  }
  // Only the program-wide allocation needs clearing, as alloc_zeroed was used for the other.
  if (allocator == nullptr) {
    std::memset(block, 0, size);
  }
  memory.data_ = static_cast<std::uint8_t*>(block);
  memory.size_ = size;
  memory.alignment_ = alignment;
  memory.allocator_ = allocator;
  return memory;
}

BlockMemory BlockMemory::allocate_uninit(std::size_t size, std::size_t alignment,
                                         const base::AllocatorObject* allocator) {
  BlockMemory memory;
  void* block = allocator != nullptr ? allocator->alloc(alignment, size) : base::detail::kestrine_alloc(size, alignment);
  if (block == nullptr) {
    base::detail::kestrine_fatal("unable to allocate a revision state block");
  }
  memory.data_ = static_cast<std::uint8_t*>(block);
  memory.size_ = size;
  memory.alignment_ = alignment;
  memory.allocator_ = allocator;
  return memory;
}

// Taking the pointer leaves the source empty, so its destructor gives nothing back. Its size and
// alignment stay as they were, which makes empty() the test for a moved-from object.
BlockMemory::BlockMemory(BlockMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(other.size_),
      alignment_(other.alignment_),
      allocator_(other.allocator_) {}

BlockMemory& BlockMemory::operator=(BlockMemory&& other) noexcept {
  if (this != &other) {
    // The block held so far has to go back before its pointer is overwritten, through its own
    // allocator and with its own size. On self-assignment this would free the very block being
    // kept, hence the test above.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
    alignment_ = other.alignment_;
    allocator_ = other.allocator_;
  }
  return *this;
}

void BlockMemory::release() {
  if (data_ == nullptr) return;
  if (allocator_ != nullptr) {
    allocator_->dealloc(data_, alignment_, size_);
  } else {
    base::detail::kestrine_dealloc(data_, size_, alignment_);
  }
  // Clearing the pointer makes a second call do nothing, so the free_* functions below can release
  // a block early and the destructor can still run afterwards.
  data_ = nullptr;
}

void free_node_block_memory(NodeBlockBox& block) { block.release(); }
void free_v1_node_block_memory(OlderNodeBlockBox& block) { block.release(); }
void free_file_metadata_block_memory(FileMetadataBlockBox& block) { block.release(); }
void free_large_block_memory_align4(OlderFileMetadataBlockBox& block) { block.release(); }
void free_large_block_memory(LargeBlockBox& block) { block.release(); }

NodeBlockBox new_node_block(std::uint32_t block_index, const base::AllocatorObject* allocator) {
  NodeBlockBox block = NodeBlockBox::allocate(allocator);
  // Zero would name block 0 as the next one in the free chain, so the end of the chain needs its
  // own value.
  block->set_header_u32(HEADER_NEXT_FREE_BLOCK, NO_NODE);
  block->set_header_u32(HEADER_FORMAT, FORMAT_CURRENT);
  // Slot 0 of block 0 has node id 0, the root, so it counts as used from the start.
  if (block_index == 0) block->set_header_u32(HEADER_USED, 1);
  return block;
}

// ---------------------------------------------------------------------------
// Older layouts.

NodeBlockBox upgrade_node_block_v1(OlderNodeBlockBox older, const base::AllocatorObject* allocator) {
  NodeBlockBox block = NodeBlockBox::allocate(allocator);
  copy_header_words(block->header, older->header);
  // Names are not converted here. The name store hash is carried over together with each node's
  // offset and length, which still refer to that same store.
  std::memcpy(block->header + HEADER_NAME_STORE, older->header + HEADER_NAME_STORE, 32);
  block->set_header_u32(HEADER_FORMAT, FORMAT_CURRENT);
  for (std::uint32_t s = 0; s < SLOTS_PER_BLOCK; ++s) {
    const OlderNode& from = older->slots[s];
    Node& to = block->slots[s];
    const std::uint32_t o = from.flags;
    // Bits 0 and 1 stay, bit 8 moves to Discarded (bit 15), bit 15 to Dirty (bit 3), and bits 16
    // to 26 to the staged bits 4 to 14. For example 0x18101 gives 0x1 | 0x8000 | 0x8 | 0x10 =
    // 0x8019. Old bit 4 becomes `mode` below, and the other bits are dropped.
    to.flags = static_cast<std::uint16_t>((o & 0x3) | ((o << 7) & 0x8000) | ((o >> 12) & 0x8) | ((o >> 12) & 0x7FF0));
    to.mode = (o & 0x10) != 0 ? 1 : 0;
    // Bit 0 marks a file, whose child field is cleared instead of copied.
    to.child = (o & 0x1) != 0 ? 0 : from.child;
    to.parent = from.parent;
    to.sibling = from.sibling;
    to.name_offset = from.name_offset;
    to.name_length = from.name_length;
    to.name_hash = from.name_hash;
    to.size = from.size;
    to.address = from.address;
  }
  free_v1_node_block_memory(older);
  return block;
}

FileMetadataBlockBox copy_large_block(const OlderFileMetadataBlock& older, const base::AllocatorObject* allocator) {
  FileMetadataBlockBox block = FileMetadataBlockBox::allocate(allocator);
  // Only the first two header words are carried over. The other six, and the added entry 511, stay
  // zero from the allocation.
  block->header[0] = older.header[0];
  block->header[1] = older.header[1];
  std::memcpy(block->entries, older.entries, sizeof(older.entries));
  return block;
}

bool inline_block_needs_name_table(std::span<const std::uint8_t> payload) {
  // Other layouts do not use the table, and the exact size also keeps the loop's reads inside the
  // payload.
  if (payload.size() != INLINE_NAME_BLOCK_SIZE) return false;
  for (std::size_t e = 0; e < INLINE_NAME_ENTRY_COUNT; ++e) {
    if ((load<std::uint16_t>(payload.data() + INLINE_HEADER_SIZE + INLINE_ENTRY_SIZE * e) &
         flags::ExternalNameDeprecated) != 0) {
      return true;
    }
  }
  return false;
}

NodeResult<DecodedNodeBlock> decode_node_block(std::span<const std::uint8_t> payload,
                                               const NameTable* deprecated_names,
                                               const base::AllocatorObject* allocator) {
  NodeResult<DecodedNodeBlock> decoded;
  // The size identifies a layout only among node blocks: an older file metadata block also has
  // 65,440 bytes, so the caller must already know which kind it is reading.
  switch (payload.size()) {
    case NODE_BLOCK_SIZE: {
      const std::uint32_t format = load<std::uint32_t>(payload.data() + HEADER_FORMAT);
      if (format >= 2) {
        return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(fmt::format(
            "New revision state node block format encountered, please update your quorvil client: version {}",
            format))));
      }
      decoded = DecodedNodeBlock{NodeBlockBox::from_bytes(payload, allocator),
                                 base::HeapBuf::with_capacity_in(0, allocator), false};
      break;
    }
    case INLINE_NAME_BLOCK_SIZE:
      decoded = convert_inline_name_block(payload, deprecated_names, allocator);
      break;
    case OLDER_NODE_BLOCK_SIZE:
      base::kestrine_log(base::LogLevel::Info, NODE_LOG_TARGET,
                         "Converting v2 block data format when deserializing block");
      decoded = DecodedNodeBlock{upgrade_node_block_v1(OlderNodeBlockBox::from_bytes(payload, allocator), allocator),
                                 base::HeapBuf::with_capacity_in(0, allocator), false};
      break;
    default:
      return std::unexpected(undecodable_block(fmt::format("a payload of {} bytes", payload.size())));
  }
  if (decoded) {
    NodeBlock& block = *decoded->block;
    // Applies to all three layouts, so run-time marks such as BLOCK_SLOT_FREED do not survive a
    // reload: stored flags of 0xC become 0x4.
    block.set_header_u32(HEADER_FLAGS, block.block_flags() & BLOCK_NAMES_GROWN);
  }
  return decoded;
}

NodeResult<FileMetadataBlockBox> decode_file_metadata_block(std::span<const std::uint8_t> payload,
                                                            const base::AllocatorObject* allocator) {
  if (payload.size() == FILE_METADATA_BLOCK_SIZE) {
    return FileMetadataBlockBox::from_bytes(payload, allocator);
  }
  if (payload.size() == LARGE_BLOCK_SIZE) {
    OlderFileMetadataBlockBox older = OlderFileMetadataBlockBox::from_bytes(payload, allocator);
    FileMetadataBlockBox widened = copy_large_block(*older, allocator);
    free_large_block_memory_align4(older);
    return widened;
  }
  return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
      error_set::StringError(fmt::format("a payload of {} bytes", payload.size())),
      "Failed to deserialize file metadata block")));
}

// ---------------------------------------------------------------------------
// Asynchronous helpers.

StateBlocks::~StateBlocks() = default;

boost::asio::awaitable<NodeResult<Node>> read_node_at(BlockCursor& cursor, StateBlocks& state, std::uint32_t id) {
  // Tested before the id is split, as 0xFFFFFFFF would otherwise ask for block 0x7FFFFF.
  if (id == NO_NODE) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Invalid node")));
  }
  const std::uint32_t index = node_block_index(id);
  // Consecutive reads from one block load it once: id 1027 is block 2, slot 3, and id 1028 then
  // reuses the item. A failed load leaves the cursor on its former block.
  if (!cursor.item || cursor.block_index != index) {
    auto loaded = co_await state.load_node_block(index);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    cursor.item = std::move(*loaded);
    cursor.block_index = index;
  }
  co_return read_node(*cursor.item->entry, node_slot_index(id));
}

boost::asio::awaitable<NodeResult<void>> load_deprecated_names_step(CachedBlockItem& item, StateBlocks& state) {
  if (item.names_loaded.load(std::memory_order_acquire)) co_return NodeResult<void>{};
  auto names = co_await state.read_deprecated_names(item);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // The lock is taken only after the co_await, because a shared_mutex must be unlocked by the
  // thread that locked it and a coroutine may resume on another.
  NodeBlockWriteGuard guard(*item.entry);
  // Another task may have installed the names during the read. Replacing them again would lose
  // names stored since, so the later result is dropped.
  if (!item.names_loaded.load(std::memory_order_acquire)) {
    guard.replace_names(std::move(*names));
    // Set after the names are in place. The release store pairs with the acquire load at the top,
    // so a task that sees true also sees the installed names.
    item.names_loaded.store(true, std::memory_order_release);
  }
  co_return NodeResult<void>{};
}

}  // namespace kestrine::revision::node
