// Feeds arbitrary bytes to the decoders of the stored state records: the
// header, the tree, a block list and a link list. Whatever a decoder accepts
// must hold its own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kestrine/revision/state/state.h"

using namespace kestrine::revision::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto header = decode_state_header(bytes.first(std::min<std::size_t>(size, sizeof(StateHeader))))) {
    if ((header->flags & ~HEADER_KEPT_FLAGS) != 0 || (header->version != 1 && header->version != 2)) std::abort();
  }
  if (size >= sizeof(StateTree)) {
    if (auto tree = decode_state_tree(bytes.subspan(size - sizeof(StateTree)))) {
      if (tree->node_block_count > MAX_NODE_BLOCKS) std::abort();
      const auto list = decode_block_list(bytes, tree->node_block_count % 4096);
      if (list.size() != tree->node_block_count % 4096) std::abort();
    }
  }
  const std::uint32_t count = size == 0 ? 0 : data[0];
  if (decode_block_list(bytes, count).size() != count) std::abort();
  if (decode_link_list(bytes).size() != size / sizeof(LinkEntry)) std::abort();
  return 0;
}
