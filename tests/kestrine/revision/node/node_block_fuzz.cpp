// Feeds arbitrary bytes to the node block decoder; whatever it accepts must
// stand every reader of a block (names, compaction, slot hand-out, child
// chains) without reading outside the block or its name store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kestrine/revision/node/node.h"

using namespace kestrine::revision::node;

namespace {

NameTable fuzz_name_table() {
  std::vector<std::uint8_t> index(16 * 2, 0);
  std::uint64_t key = 1, offset = 0;
  std::memcpy(index.data(), &key, 8);
  std::memcpy(index.data() + 8, &offset, 8);
  std::vector<std::uint8_t> data = {4, 0, 0, 0, 'n', 'a', 'm', 'e'};
  return NameTable(index, data);
}

void exercise(std::shared_ptr<CachedBlockItem> item) {
  NodeBlockEntry& entry = *item->entry;
  for (std::uint32_t slot = 0; slot < SLOTS_PER_BLOCK; ++slot) {
    (void)node_name_locked(entry, slot);
  }
  // Every chain from every slot, with the loop check as the only bound.
  for (std::uint32_t directory = 0; directory < SLOTS_PER_BLOCK; ++directory) {
    LoopCheck loop = LoopCheck::for_directory(directory);
    std::uint32_t at = read_node(entry, directory).child;
    while (at != 0 && at != NO_NODE && node_block_index(at) == 0) {
      Node node = read_node(entry, node_slot_index(at));
      if (!check_child_link(node, at, directory, loop)) break;
      at = node.sibling;
    }
  }
  {
    NodeBlockWriteGuard guard(entry);
    compact_name_store(guard);
    for (int i = 0; i < 4; ++i) {
      std::uint32_t id = allocate_node_slot(guard, 1);
      if (id == NO_NODE) break;
      (void)store_node_name(guard, "fuzz", 0, 0);
      free_node_slot(guard, 1, node_slot_index(id));
    }
    std::uint32_t head = 3;
    link_regained_block(guard, 1, head);
  }
  (void)copy_name_store(NodeBlockReadGuard(entry));
}

}  // namespace

// Small inputs are read as a stored name table: the first half its index, the
// rest its data; every key the index holds is looked up.
void exercise_name_table(std::span<const std::uint8_t> input) {
  const std::size_t split = input.size() / 2 / 16 * 16;
  NameTable table(std::vector<std::uint8_t>(input.begin(), input.begin() + split),
                  std::vector<std::uint8_t>(input.begin() + split, input.end()));
  for (std::size_t at = 0; at + 8 <= split; at += 16) {
    std::uint64_t key;
    std::memcpy(&key, input.data() + at, 8);
    (void)lookup_name_by_hash(table, key);
    (void)lookup_name_by_hash(table, key + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> payload(data, size);
  if (size < 4096) exercise_name_table(payload);
  static const NameTable table = fuzz_name_table();
  auto decoded = decode_node_block(payload, inline_block_needs_name_table(payload) ? &table : nullptr);
  if (decoded) {
    if (decoded->names_loaded) {
      exercise(wrap_node_block_with_names(std::move(decoded->block), std::move(decoded->names)));
    } else {
      // A current block's names come from elsewhere: give it the payload's tail as its store.
      auto item = wrap_node_block(std::move(decoded->block), nullptr);
      {
        NodeBlockWriteGuard guard(*item->entry);
        guard.replace_names(kestrine::base::HeapBuf::from_slice_in(payload.subspan(size / 2), nullptr));
      }
      exercise(std::move(item));
    }
  }
  (void)decode_file_metadata_block(payload);
  return 0;
}
