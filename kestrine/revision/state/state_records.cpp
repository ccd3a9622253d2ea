// The stored records' checks and decoders (outside input: each is bounded by
// the bytes it is given).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kestrine/revision/state/state.h"
#include "kestrine/revision/state/state_errors.h"

namespace kestrine::revision::state {

// ---------------------------------------------------------------------------
// Records.

StateResult<StateHeader> decode_state_header(std::span<const std::uint8_t> bytes) {
  // The size must match exactly, so the memcpy below neither reads past the input nor leaves part
  // of the header unset.
  if (bytes.size() != sizeof(StateHeader)) return std::unexpected(internal_error("Corrupt header"));
  StateHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.magic != STATE_MAGIC) return std::unexpected(internal_error("Corrupt header"));
  // Versions 3 to 4094 get their own message: 3 gives "Upgrade format", while 0 or 4095 falls
  // through to "Invalid format" below.
  if (header.version >= 3 && header.version <= 4094) {
    return std::unexpected(internal_error(fmt::format("Upgrade format: {}", header.version)));
  }
  if (header.version != 1 && header.version != 2) {
    return std::unexpected(internal_error(fmt::format("Invalid format: {}", header.version)));
  }
  // Bits outside the kept mask are dropped, so they never reach the caller from stored bytes.
  header.flags &= HEADER_KEPT_FLAGS;
  return header;
}

StateResult<StateTree> decode_state_tree(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != sizeof(StateTree)) return std::unexpected(internal_error("Tree corrupt header"));
  StateTree tree;
  std::memcpy(&tree, bytes.data(), sizeof tree);
  if (tree.magic != TREE_MAGIC) return std::unexpected(internal_error("Tree corrupt header"));
  if (tree.version != TREE_VERSION) {
    return std::unexpected(internal_error(fmt::format("Tree invalid format: {}", tree.version)));
  }
  // The count later sizes whole block lists, so it is bounded before anything is allocated from
  // it.
  if (tree.node_block_count > MAX_NODE_BLOCKS) {
    return std::unexpected(internal_error(
        fmt::format("tree block count {} exceeds limit {}", tree.node_block_count, MAX_NODE_BLOCKS)));
  }
  return tree;
}

// A new tree starts with one node block, not zero.
StateTree new_state_tree() {
  StateTree tree;
  tree.magic = TREE_MAGIC;
  tree.version = TREE_VERSION;
  tree.node_block_count = 1;
  return tree;
}

std::vector<base::Hash> decode_block_list(std::span<const std::uint8_t> bytes, std::uint32_t count) {
  // A list longer than the tree's count is cut to it; a shorter one is
  // extended with entries of blocks never stored.
  std::vector<base::Hash> list(count);
  // Only whole 32-byte hashes count: 100 bytes with a count of 5 copy three hashes and leave the
  // last two entries at their default.
  const std::size_t stored = std::min<std::size_t>(bytes.size() / 32, count);
  for (std::size_t i = 0; i < stored; ++i) std::memcpy(list[i].bytes.data(), bytes.data() + 32 * i, 32);
  return list;
}

std::vector<LinkEntry> decode_link_list(std::span<const std::uint8_t> bytes) {
  // The division drops a trailing partial entry, and empty input gives an empty list.
  std::vector<LinkEntry> entries(bytes.size() / sizeof(LinkEntry));
  if (!entries.empty()) std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(LinkEntry));
  return entries;
}

}  // namespace kestrine::revision::state
