/*
 * Checks node blocks at three levels: single blocks in memory, stored byte images, and groups of
 * blocks. Slot and name tests hold a write guard on one entry and drive allocation, freeing,
 * renaming and compaction through it, since the free list, the name store and the header flags all
 * belong to that entry. Layout tests fill zeroed buffers at fixed offsets and compare the decoded
 * block field by field. Further tests walk sibling chains, run a model of the chain of blocks with
 * free slots, and read through a cursor over a fake state that counts its loads.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/node/node.h"
#include "tests/common/async/async_test_support.h"

namespace kestrine::revision::node {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes must already exist: b is not grown, so a caller sizes the buffer first and keeps at +
// 2 inside it. The value is copied in the host's byte order.
void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Index 5 stays clear of the special case of block 0, which does not hand out its slot 0.
std::shared_ptr<NodeBlockEntry> empty_entry(std::uint32_t index = 5) {
  return std::make_shared<NodeBlockEntry>(new_node_block(index, nullptr));
}

using ::vellumo::common::async::testing::run_to_end;

// ---------------------------------------------------------------------------
// Slots.

TEST(NodeSlots, HandsOutInOrderAndReusesFreedSlotsFirst) {
  auto entry = empty_entry();
  NodeBlockWriteGuard guard(*entry);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(allocate_node_slot(guard, 5), make_node_id(5, i));
  free_node_slot(guard, 5, 7);
  // Freed slots come back last in, first out: 3 was freed after 7 and is handed out first. Only
  // when both are in use again does the block go on to the untouched slot 10.
  free_node_slot(guard, 5, 3);
  EXPECT_EQ(allocate_node_slot(guard, 5), make_node_id(5, 3));
  EXPECT_EQ(allocate_node_slot(guard, 5), make_node_id(5, 7));
  EXPECT_EQ(allocate_node_slot(guard, 5), make_node_id(5, 10));
}

TEST(NodeSlots, FullBlockRefusesAndStaysUnchanged) {
  auto entry = empty_entry();
  NodeBlockWriteGuard guard(*entry);
  for (std::uint32_t i = 0; i < 512; ++i) ASSERT_NE(allocate_node_slot(guard, 5), NO_NODE);
  EXPECT_EQ(allocate_node_slot(guard, 5), NO_NODE);
  EXPECT_EQ(guard.block().used(), 512u);
  EXPECT_FALSE(guard.regained_space());
  // Freeing a slot of a full block sets the mark that link_regained_block() later looks at to put
  // the block back into the chain of blocks with free slots.
  free_node_slot(guard, 5, 100);
  EXPECT_TRUE(guard.regained_space());
}

TEST(NodeSlots, FreedSlotChainsToThePreviousHead) {
  auto entry = empty_entry();
  NodeBlockWriteGuard guard(*entry);
  for (int i = 0; i < 4; ++i) allocate_node_slot(guard, 5);
  Node& n = node_slot_mut(guard, 1);
  // These values can all be told from a cleared slot, so the checks after the free show which
  // fields are wiped and which survive.
  n.child = 9;
  n.parent = 4;
  n.name_offset = 3;
  n.name_length = 2;
  n.address.hash.bytes[0] = 7;
  n.flags = flags::File | flags::Dirty;
  free_node_slot(guard, 5, 1);
  EXPECT_EQ(n.flags, flags::Discarded);
  EXPECT_EQ(n.child, 0u);
  EXPECT_EQ(n.address, base::Address{});
  // The sibling field is reused as the link to the next free slot. The list was empty, so the
  // first freed slot ends it with NO_NODE.
  EXPECT_EQ(n.sibling, NO_NODE);
  // Parent and name place stay as they were, so a reader has to go by the Discarded flag and not
  // take them for a live node.
  EXPECT_EQ(n.parent, 4u);
  EXPECT_EQ(n.name_offset, 3u);
  EXPECT_EQ(n.name_length, 2u);
  EXPECT_NE(guard.block().block_flags() & BLOCK_SLOT_FREED, 0u);
  free_node_slot(guard, 5, 2);
  // The link is a slot number inside this block, not a node id. Freeing 2 after 1 gives the list
  // 2, 1.
  EXPECT_EQ(node_slot_mut(guard, 2).sibling, 1u);
  EXPECT_EQ(guard.block().free_head(), 2u);
  EXPECT_EQ(guard.block().free_count(), 2u);
}

TEST(NodeSlots, EmptiedBlockResets) {
  auto entry = empty_entry();
  NodeBlockWriteGuard guard(*entry);
  allocate_node_slot(guard, 5);
  allocate_node_slot(guard, 5);
  free_node_slot(guard, 5, 0);
  free_node_slot(guard, 5, 1);
  // Both slots are free, yet the free count is 0: a block with nothing in use drops its free list
  // and starts afresh instead of chaining 1 and 0.
  EXPECT_EQ(guard.block().used(), 0u);
  EXPECT_EQ(guard.block().free_count(), 0u);
  EXPECT_EQ(guard.block().free_head(), 0u);

  auto root = std::make_shared<NodeBlockEntry>(new_node_block(0, nullptr));
  NodeBlockWriteGuard root_guard(*root);
  // Block 0 counts its slot 0 as used from the start, so the first slot given out is 1. Its reset
  // therefore has to happen when used() falls to 1, not to 0.
  EXPECT_EQ(allocate_node_slot(root_guard, 0), 1u);
  EXPECT_EQ(allocate_node_slot(root_guard, 0), 2u);
  free_node_slot(root_guard, 0, 2);
  free_node_slot(root_guard, 0, 1);
  EXPECT_EQ(root_guard.block().used(), 1u);
  EXPECT_EQ(root_guard.block().free_count(), 0u);
}

// ---------------------------------------------------------------------------
// Names.

struct NameCase {
  std::string name;
  std::string error;  // empty: accepted
};

TEST(NodeNames, LimitsAndRefusedNames) {
  // Names with NUL bytes are built with an explicit length, since a plain literal would end at the
  // first NUL. A single dot and the empty name are accepted, and 1000 bytes is the longest name
  // that fits.
  const std::vector<NameCase> cases = {
      {std::string(1000, 'a'), ""},
      {std::string(1001, 'a'), "Oversized: node name is 1001 bytes, exceeds MAX_NODE_NAME_LEN 1000"},
      {"..", "invalid arguments: invalid node name: .."},
      {"a/b", "invalid arguments: invalid node name: a/b"},
      {"a\\b", "invalid arguments: invalid node name: a\\b"},
      {std::string("\0ab", 3), "invalid arguments: invalid node name: " + std::string("\0ab", 3)},
      {std::string("ab\0c", 4), "invalid arguments: invalid node name: " + std::string("ab\0c", 4)},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto entry = empty_entry();
    NodeBlockWriteGuard guard(*entry);
    auto stored = store_node_name(guard, c.name, 0, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(stored) << c.name;
      EXPECT_EQ(stored->length, c.name.size());
    } else {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(stored.error().display(), c.error);
      // A refused name must leave no bytes behind in the store.
      EXPECT_EQ(guard.names().len(), 0u);
    }
  }
}

TEST(NodeNames, RenameInPlaceOrAppend) {
  auto entry = empty_entry();
  NodeBlockWriteGuard guard(*entry);
  ASSERT_TRUE(store_node_name(guard, std::string(40, 'x'), 0, 0));
  // Clears the bits left by the first store, so that the checks below see only what the renames
  // do.
  guard.block().set_header_u32(HEADER_FLAGS, 0);
  // Four bytes fit the old place of five at offset 10 and are written there. The fifth byte keeps
  // its old x, and the new length of 4 leaves it out.
  EXPECT_EQ(*store_node_name(guard, "abcd", 10, 5), (NamePlace{10, 4}));
  EXPECT_EQ(guard.block().block_flags() & BLOCK_NAMES_GROWN, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guard.names().as_slice().data()) + 10, 5), "abcdx");
  // Six bytes do not fit into five, so the name goes to the end at offset 40 and the store is now
  // 46 bytes long.
  EXPECT_EQ(*store_node_name(guard, "abcdef", 10, 5), (NamePlace{40, 6}));
  EXPECT_NE(guard.block().block_flags() & BLOCK_NAMES_GROWN, 0u);
  // A name ending at the store's end is not overwritten.
  EXPECT_EQ(*store_node_name(guard, "wxyz", 41, 5), (NamePlace{46, 4}));
}

TEST(NodeNames, StoreSizeLimit) {
  auto entry = empty_entry();
  NodeBlockWriteGuard guard(*entry);
  ASSERT_TRUE(store_node_name(guard, std::string(1000, 'n'), 0, 0));
  // Filled directly, because one name may not exceed 1000 bytes. The store then holds 1000 +
  // 4193300 = 4194300 bytes: five more would make 4194305 and are refused, four more reach the
  // limit exactly.
  std::string big(4194300 - 1000, 'm');
  guard.names().extend_from_slice({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
  auto too_big = store_node_name(guard, "abcde", 0, 0);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(),
            "Oversized: node name store would grow to 4194305 bytes, exceeds NODE_NAME_MAX_SIZE 4194304");
  EXPECT_EQ(guard.names().len(), 4194300u);
  EXPECT_EQ(*store_node_name(guard, "abcd", 0, 0), (NamePlace{4194300, 4}));
}

TEST(NodeNames, ReadBackWithChecks) {
  auto entry = empty_entry();
  {
    NodeBlockWriteGuard guard(*entry);
    allocate_node_slot(guard, 5);
    allocate_node_slot(guard, 5);
    allocate_node_slot(guard, 5);
    auto place = *store_node_name(guard, "Model.blend", 0, 0);
    node_slot_mut(guard, 0).name_offset = place.offset;
    node_slot_mut(guard, 0).name_length = place.length;
    // The store will hold 11 + 2 = 13 bytes, so 5 + 9 = 14 runs one byte past its end.
    node_slot_mut(guard, 1).name_offset = 5;
    node_slot_mut(guard, 1).name_length = 9;
    std::string bad = "\xff\xfe";
    guard.names().extend_from_slice({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()});
    // Covers the two bytes appended above, so the range check passes and the UTF-8 check is the
    // one that fails.
    node_slot_mut(guard, 2).name_offset = 11;
    node_slot_mut(guard, 2).name_length = 2;
  }
  EXPECT_EQ(*node_name_locked(*entry, 0), "Model.blend");
  {
    auto view = node_name(entry, 0);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->name, "Model.blend");
  }
  auto beyond = node_name_locked(*entry, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "invalid arguments: node name offset 5 + length 9 exceeds name table size 13");
  auto not_text = node_name_locked(*entry, 2);
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().is_internal());
  EXPECT_EQ(not_text.error().display(), "Node name: invalid utf-8 sequence");
}

TEST(NodeNames, CompactionPacksLiveNamesInSlotOrder) {
  auto entry = empty_entry();
  NodeBlockWriteGuard guard(*entry);
  for (int i = 0; i < 3; ++i) allocate_node_slot(guard, 5);
  auto a = *store_node_name(guard, "alpha", 0, 0);
  auto b = *store_node_name(guard, "beta", 0, 0);
  auto c = *store_node_name(guard, "gamma", 0, 0);
  // Slot 0 gets gamma, slot 1 alpha (renamed to a longer name later), slot 2 beta (freed).
  node_slot_mut(guard, 0).name_offset = c.offset;
  node_slot_mut(guard, 0).name_length = c.length;
  // The longer name does not fit alpha's five bytes and is added at offset 14, behind alpha, beta
  // and gamma. Its eight bytes bring the store to 22.
  auto a2 = *store_node_name(guard, "alphabet", a.offset, a.length);
  node_slot_mut(guard, 1).name_offset = a2.offset;
  node_slot_mut(guard, 1).name_length = a2.length;
  node_slot_mut(guard, 2).name_offset = b.offset;
  node_slot_mut(guard, 2).name_length = b.length;
  node_slot_mut(guard, 2).flags = flags::Discarded;

  // With the slot-freed bit set nothing changes.
  guard.block().set_header_u32(HEADER_FLAGS, BLOCK_NAMES_GROWN | BLOCK_SLOT_FREED);
  // The freed bit holds compaction back although the names have grown. modified() is still false
  // after all the slot and name edits above, so the true at the end comes from the compaction.
  compact_name_store(guard);
  EXPECT_EQ(guard.names().len(), 22u);
  EXPECT_FALSE(guard.modified());

  guard.block().set_header_u32(HEADER_FLAGS, BLOCK_NAMES_GROWN | 0x10001);
  compact_name_store(guard);
  auto names = copy_name_store(guard);
  EXPECT_EQ(std::string(names.begin(), names.end()), "gammaalphabet");
  // Names are packed by slot number, not by old offset: gamma (slot 0) moves from 9 to 0 and
  // alphabet (slot 1) from 14 to 5.
  EXPECT_EQ(node_slot_mut(guard, 0).name_offset, 0u);
  EXPECT_EQ(node_slot_mut(guard, 1).name_offset, 5u);
  // The discarded slot keeps offset 5, where alphabet now starts, so its name place no longer
  // means anything.
  EXPECT_EQ(node_slot_mut(guard, 2).name_offset, b.offset);
  EXPECT_EQ(guard.block().block_flags(), 0x10001u);
  EXPECT_TRUE(guard.modified());
}

TEST(NodeNames, LookupByHash) {
  // An index slot has 16 bytes: the hash, then an offset into data. The record at that offset is a
  // four-byte length followed by the name, with no terminator.
  Bytes index(16 * 4, 0);
  Bytes data;
  auto add = [&](std::uint64_t hash, std::size_t slot, std::string text) {
    put64(index, slot * 16, hash);
    put64(index, slot * 16 + 8, data.size());
    std::uint32_t length = text.size();
    data.insert(data.end(), reinterpret_cast<std::uint8_t*>(&length), reinterpret_cast<std::uint8_t*>(&length) + 4);
    data.insert(data.end(), text.begin(), text.end());
  };
  add(5, 1, "five");   // 5 mod 4 = 1
  add(9, 2, "nine");   // 9 mod 4 = 1, probed on to 2
  add(7, 3, "\xff");   // not UTF-8
  NameTable table(index, data);
  EXPECT_EQ(lookup_name_by_hash(table, 5), "five");
  EXPECT_EQ(lookup_name_by_hash(table, 9), "nine");
  EXPECT_EQ(lookup_name_by_hash(table, 7), std::nullopt);
  EXPECT_EQ(lookup_name_by_hash(table, 12), std::nullopt);  // slot 0 is empty
  // The home slot of 77 is 77 mod 4 = 1, and slots 1 to 3 hold other keys, so a probe meets it
  // only by wrapping round to slot 0. No slot is empty now, so an empty slot cannot end a search.
  put64(index, 0, 77);
  put64(index, 8, 1000);  // offset past the data
  table.replace(index, data);
  EXPECT_EQ(lookup_name_by_hash(table, 77), std::nullopt);
  // A default table has no slots, so the lookup must answer without reducing the hash by a slot
  // count of zero.
  EXPECT_EQ(lookup_name_by_hash(NameTable{}, 5), std::nullopt);
}

// ---------------------------------------------------------------------------
// Child chains.

Node chain_node(std::uint32_t child, std::uint32_t parent, std::uint32_t sibling) {
  Node node;
  node.child = child;
  node.parent = parent;
  node.sibling = sibling;
  return node;
}

// Follows sibling links from the directory's first child until 0 or NO_NODE and checks each node
// before going on to its sibling. The cap of 10000 steps keeps an unnoticed loop from hanging the
// test: the walk then ends as a success and the expectation fails.
NodeResult<void> walk_chain(const std::map<std::uint32_t, Node>& nodes, std::uint32_t directory) {
  LoopCheck loop = LoopCheck::for_directory(directory);
  std::uint32_t at = nodes.at(directory).child;
  for (int guard = 0; guard < 10000 && at != 0 && at != NO_NODE; ++guard) {
    const Node& node = nodes.at(at);
    if (auto checked = check_child_link(node, at, directory, loop); !checked) return checked;
    at = node.sibling;
  }
  return {};
}

TEST(ChildChain, ParentMismatchNamesTheNode) {
  std::map<std::uint32_t, Node> nodes;
  nodes[1] = chain_node(2, 0, 0);
  nodes[2] = chain_node(0, 1, 3);
  nodes[3] = chain_node(0, 1, 4);
  nodes[4] = chain_node(0, 9, 0);
  auto walked = walk_chain(nodes, 1);
  ASSERT_FALSE(walked);
  auto* found = walked.error().get_if<error_set::InvalidNodeHierarchy>();
  ASSERT_NE(found, nullptr);
  // The three numbers are the node, the parent expected and the parent found. Nodes 2 and 3 pass
  // because both name 1; node 4 names 9.
  EXPECT_EQ(found->inner, (error_set::InvalidNodeHierarchy{4, 1, 9}));
}

TEST(ChildChain, LoopsAreFoundAndLongChainsPass) {
  std::map<std::uint32_t, Node> nodes;
  nodes[1] = chain_node(10, 0, 0);
  nodes[10] = chain_node(0, 1, 11);
  nodes[11] = chain_node(0, 1, 12);
  nodes[12] = chain_node(0, 1, 11);
  auto walked = walk_chain(nodes, 1);
  ASSERT_FALSE(walked);
  auto* found = walked.error().get_if<error_set::InvalidNodeHierarchy>();
  ASSERT_NE(found, nullptr);
  // Nodes 11 and 12 point at each other, and the check may notice the circle at either one. A loop
  // is reported with the node as its own actual parent, which sets it apart from a wrong parent.
  EXPECT_TRUE(found->inner.node == 11 || found->inner.node == 12);
  EXPECT_EQ(found->inner.actual_parent, found->inner.node);
  EXPECT_EQ(found->inner.expected_parent, 1u);

  std::map<std::uint32_t, Node> line;
  line[1] = chain_node(100, 0, 0);
  // 2000 children in one line: the check must not take mere length for a loop.
  for (std::uint32_t i = 100; i < 2100; ++i) line[i] = chain_node(0, 1, i + 1 < 2100 ? i + 1 : 0);
  EXPECT_TRUE(walk_chain(line, 1));
  line[2099].sibling = 100;  // a circle through the whole chain
  // The 10000 steps allow five rounds through the 2000 nodes, within which the loop has to be
  // found.
  EXPECT_FALSE(walk_chain(line, 1));
}

// ---------------------------------------------------------------------------
// Stored layouts, hand-built.

Bytes current_block(std::uint32_t format, std::uint32_t block_flags) {
  // A header of 128 bytes and 512 slots of 96 bytes make 49280.
  Bytes b(49280, 0);
  put32(b, 0, block_flags);
  put32(b, 4, 3);
  put32(b, 16, 0xFFFFFFFF);
  put32(b, 20, format);
  b[32] = 0xAB;
  std::size_t slot1 = 128 + 96;
  put16(b, slot1, 0x0001);
  put32(b, slot1 + 12, 0);
  put64(b, slot1 + 40, 1234);
  return b;
}

TEST(StoredBlocks, CurrentLayoutVersionsAndFlagRule) {
  for (std::uint32_t format : {0u, 1u}) {
    auto decoded = decode_node_block(current_block(format, 0x1000F), nullptr);
    ASSERT_TRUE(decoded) << format;
    EXPECT_EQ(decoded->block->block_flags(), BLOCK_NAMES_GROWN);  // only bit 2 is kept
    EXPECT_EQ(decoded->block->used(), 3u);
    EXPECT_EQ(decoded->block->name_store_hash().bytes[0], 0xAB);
    EXPECT_EQ(decoded->block->slots[1].size, 1234u);
    EXPECT_EQ(decoded->block->slots[1].flags, flags::File);
    // The payload holds only the hash of the name store, so the names still have to be loaded in a
    // step of their own.
    EXPECT_FALSE(decoded->names_loaded);
  }
  auto newer = decode_node_block(current_block(2, 0), nullptr);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().display(),
            "New revision state node block format encountered, please update your quorvil client: version 2");
  // One byte short of a full block. A length that fits no known layout is refused before anything
  // is read from it as a block.
  auto odd = decode_node_block(Bytes(49279, 0), nullptr);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "Deserialize node block failed: a payload of 49279 bytes");
}

TEST(StoredBlocks, OlderRecordLayoutConverts) {
  // 128 + 512 * 88 = 45184: the header is as long as in the current layout, but a record has 88
  // bytes instead of 96.
  Bytes b(45184, 0);
  put32(b, 0, 0xC);
  put32(b, 4, 2);
  put32(b, 8, 1);
  put32(b, 12, 1);
  put32(b, 16, 7);
  put32(b, 20, 0x55);  // not carried over
  // The name store hash starts at byte 32, so this is its byte 8.
  b[40] = 0xCD;
  std::size_t r0 = 128;
  // Flags and mode share one word here: 0x10011 splits into flags 0x0011 and mode 1.
  put32(b, r0, 0x10011);
  put32(b, r0 + 4, 77);  // child of a file: dropped
  put32(b, r0 + 8, 3);
  put32(b, r0 + 12, 4);
  put32(b, r0 + 16, 10);
  put32(b, r0 + 20, 6);
  put64(b, r0 + 24, 0x1122334455667788);
  put64(b, r0 + 32, 99);
  // The first and last byte of the 48-byte address at 40 to 87, so a shifted or short copy would
  // show.
  b[r0 + 40] = 0xEE;
  b[r0 + 87] = 0xEF;
  std::size_t r1 = 128 + 88;
  put32(b, r1, 0x8100);  // discarded (bit 8) and dirty (bit 15)
  put32(b, r1 + 4, 5);
  auto decoded = decode_node_block(b, nullptr);
  ASSERT_TRUE(decoded);
  const NodeBlock& block = *decoded->block;
  EXPECT_EQ(block.format(), 1u);
  EXPECT_EQ(block.used(), 2u);
  EXPECT_EQ(block.next_free_block(), 7u);
  EXPECT_EQ(block.block_flags(), BLOCK_NAMES_GROWN);
  EXPECT_EQ(block.name_store_hash().bytes[8], 0xCD);
  const Node& n0 = block.slots[0];
  EXPECT_EQ(n0.flags, 0x0011);
  EXPECT_EQ(n0.mode, 1);
  EXPECT_EQ(n0.child, 0u);
  EXPECT_EQ(n0.parent, 3u);
  EXPECT_EQ(n0.sibling, 4u);
  EXPECT_EQ(n0.name_offset, 10u);
  EXPECT_EQ(n0.name_length, 6u);
  EXPECT_EQ(n0.name_hash, 0x1122334455667788u);
  EXPECT_EQ(n0.size, 99u);
  EXPECT_EQ(n0.address.hash.bytes[0], 0xEE);
  EXPECT_EQ(n0.address.context.bytes[15], 0xEF);
  EXPECT_EQ(block.slots[1].flags, flags::Discarded | flags::Dirty);
  // This slot is not a file, so its child is kept, unlike the one in slot 0.
  EXPECT_EQ(block.slots[1].child, 5u);
}

Bytes inline_block() {
  // A 32-byte header and 511 entries of 128 bytes make 65440, one entry fewer than a block has
  // slots.
  Bytes b(65440, 0);
  put32(b, 4, 3);
  put32(b, 16, 0xFFFFFFFF);
  auto entry = [&](std::size_t e) { return 32 + 128 * e; };
  put16(b, entry(0), 0);  // root directory, empty name
  std::string long_name(43, 'q');
  put16(b, entry(1), flags::File);
  put16(b, entry(1) + 2, 1);
  put32(b, entry(1) + 12, 0);
  std::memcpy(b.data() + entry(1) + 20, long_name.data(), 43);
  // The length byte sits right behind the name field at 20 to 62, so a name of 43 bytes fills the
  // field with no terminator.
  b[entry(1) + 63] = 43;
  put64(b, entry(1) + 72, 555);
  b[entry(1) + 80] = 0x42;
  // This entry carries hashes instead of a name. Only the second, at 64, is in the table, so the
  // name is found only if that one is tried after the first has failed.
  put16(b, entry(2), flags::File | flags::ExternalNameDeprecated);
  put64(b, entry(2) + 20, 1111);  // absent from the table
  put64(b, entry(2) + 64, 6);     // found there
  return b;
}

NameTable one_name_table() {
  Bytes index(16 * 3, 0);
  // Hash 6 in a table of three slots belongs in slot 0, because 6 mod 3 is 0.
  put64(index, 0, 6);
  put64(index, 8, 0);
  Bytes data(4, 0);
  put32(data, 0, 9);
  std::string name = "Scene.Old";
  data.insert(data.end(), name.begin(), name.end());
  return NameTable(index, data);
}

TEST(StoredBlocks, InlineNameLayoutConverts) {
  Bytes b = inline_block();
  EXPECT_TRUE(inline_block_needs_name_table(b));
  NameTable table = one_name_table();
  auto decoded = decode_node_block(b, &table);
  ASSERT_TRUE(decoded);
  // The decoder builds the name store itself from the inline names and the table, so no later load
  // is needed.
  EXPECT_TRUE(decoded->names_loaded);
  auto item = wrap_node_block_with_names(std::move(decoded->block), std::move(decoded->names));
  EXPECT_TRUE(item->names_loaded);
  EXPECT_EQ(*node_name_locked(*item->entry, 1), std::string(43, 'q'));
  EXPECT_EQ(*node_name_locked(*item->entry, 2), "Scene.Old");
  EXPECT_EQ(*node_name_locked(*item->entry, 0), "");
  Node n1 = read_node(*item->entry, 1);
  EXPECT_EQ(n1.flags, flags::File);
  EXPECT_EQ(n1.mode, 1);
  EXPECT_EQ(n1.size, 555u);
  EXPECT_EQ(n1.address.hash.bytes[0], 0x42);
  // No hash was stored for this name, so the decoder has to work it out from the text.
  EXPECT_EQ(n1.name_hash, fsutil::folded_name_hash(std::string(43, 'q')));
  // Stored entries end at slot 510; the block's last slot has no source and must come out as a
  // default node.
  EXPECT_EQ(read_node(*item->entry, 511), Node{});
  NodeBlockReadGuard guard(*item->entry);
  EXPECT_EQ(guard.block().format(), 1u);
  EXPECT_EQ(guard.block().used(), 3u);

  // Without the table the external name is empty.
  auto without = decode_node_block(b, nullptr);
  ASSERT_TRUE(without);
  // A missing table is no error: the slot stays and only its name is empty.
  EXPECT_EQ(without->block->slots[2].name_length, 0u);
}

// One bad inline name fails the whole block; it is neither cut short nor replaced. The length
// check and the UTF-8 check are each reached by a payload of their own.
TEST(StoredBlocks, InlineNameRefusals) {
  Bytes too_long = inline_block();
  too_long[32 + 128 * 510 + 63] = 44;  // the last entry: would read past the payload
  auto refused = decode_node_block(too_long, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Deserialize node block failed: inline name of slot 510 is 44 bytes, the field holds 43");

  Bytes not_text = inline_block();
  not_text[32 + 128 * 1 + 20] = 0xFF;
  auto bad = decode_node_block(not_text, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid UTF-8 string");
}

TEST(StoredBlocks, FileMetadataWidening) {
  Bytes b(65440, 0);
  put32(b, 0, 0xA1);
  put32(b, 4, 0xB2);
  put32(b, 8, 0xC3);  // dropped
  // Marks the start of each entry with its number cut to a byte (entry 256 gets 0 again), so that
  // a wrong stride shows up.
  for (std::size_t i = 0; i < 511; ++i) b[32 + 128 * i] = static_cast<std::uint8_t>(i);
  // The payload's last byte, 32 + 128 * 510 + 127, which must land in byte 127 of entry 510.
  b[65439] = 0x99;
  auto widened = decode_file_metadata_block(b);
  ASSERT_TRUE(widened);
  EXPECT_EQ((*widened)->header[0], 0xA1u);
  EXPECT_EQ((*widened)->header[1], 0xB2u);
  EXPECT_EQ((*widened)->header[2], 0u);
  for (std::size_t i = 0; i < 511; ++i) EXPECT_EQ((*widened)->entries[i][0], static_cast<std::uint8_t>(i));
  EXPECT_EQ((*widened)->entries[510][127], 0x99);
  EXPECT_EQ((*widened)->entries[511], NodeFileMetadata{});
  auto handle = new_block_handle(std::move(*widened));
  EXPECT_EQ(read_file_metadata_entry(*handle, 510)[127], 0x99);
  EXPECT_FALSE(decode_file_metadata_block(Bytes(100, 0)));
}

TEST(StoredBlocks, WrapKeepsOnlyNamesGrown) {
  NodeBlockBox block = new_node_block(3, nullptr);
  block->set_header_u32(HEADER_FLAGS, 0x1000F);
  auto item = wrap_node_block(std::move(block));
  EXPECT_FALSE(item->names_loaded);
  EXPECT_EQ(NodeBlockReadGuard(*item->entry).block().block_flags(), BLOCK_NAMES_GROWN);
}

TEST(CommitChangeRecord, ActionAndBits) {
  struct Case {
    std::uint32_t flags;
    std::uint16_t action;
    std::uint16_t bits;
  };
  // Bits 0x40, 0x80, 0x100 and 0x200 choose actions 1 to 4, while 0x20 and 0x400 set bits 1 and 2
  // beside the action. 0xD0 holds both 0x40 and 0x80, and there 0x80 wins with action 2.
  for (const Case& c : {Case{0x90, 2, 0}, Case{0x50, 1, 0}, Case{0x110, 3, 0}, Case{0x210, 4, 0}, Case{0x30, 0, 1},
                        Case{0x410, 0, 2}, Case{0x70, 1, 1}, Case{0xD0, 2, 0}, Case{0x8, 0, 0}}) {
    CommitChangeRecord r = make_commit_change_record(0x12345, c.flags);
    std::uint32_t id, zero;
    std::uint16_t action, bits;
    std::memcpy(&id, r.data(), 4);
    std::memcpy(&zero, r.data() + 4, 4);
    std::memcpy(&action, r.data() + 8, 2);
    std::memcpy(&bits, r.data() + 10, 2);
    EXPECT_EQ(id, 0x12345u);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(action, c.action) << c.flags;
    EXPECT_EQ(bits, c.bits) << c.flags;
  }
}

// ---------------------------------------------------------------------------
// The chain of blocks with free slots, over fill, free and rewrite cycles: a
// small model of the state's allocation (take from the head, unlink a full
// head, append a new block at the head) and of its writer (link every block
// whose slot was freed while it was full).

struct ChainModel {
  std::vector<std::shared_ptr<NodeBlockEntry>> blocks;
  std::uint32_t head = NO_NODE;
  std::vector<std::uint32_t> live;

  std::uint32_t allocate() {
    // A full block stays at the head until a request fails on it. Each round that fails takes one
    // block out, so the loop ends with a slot or with an empty chain.
    while (head != NO_NODE) {
      NodeBlockWriteGuard guard(*blocks[head]);
      std::uint32_t id = allocate_node_slot(guard, head);
      if (id != NO_NODE) return id;
      // Read before the next line clears the link; afterwards the rest of the chain could not be
      // reached.
      std::uint32_t next = guard.block().next_free_block();
      guard.block().set_header_u32(HEADER_NEXT_FREE_BLOCK, NO_NODE);
      head = next;
    }
    auto index = static_cast<std::uint32_t>(blocks.size());
    blocks.push_back(std::make_shared<NodeBlockEntry>(new_node_block(index, nullptr)));
    NodeBlockWriteGuard guard(*blocks.back());
    // The loop above ends only with head at NO_NODE, so the new block starts out as the whole
    // chain.
    guard.block().set_header_u32(HEADER_NEXT_FREE_BLOCK, head);
    head = index;
    return allocate_node_slot(guard, index);
  }
  // Leaves head alone: a block that was full and gets a slot back joins the chain again only in
  // write().
  void release(std::uint32_t id) {
    NodeBlockWriteGuard guard(*blocks[node_block_index(id)]);
    free_node_slot(guard, node_block_index(id), node_slot_index(id));
  }
  // Offers each block to link_regained_block(), which passes over those without the mark. When
  // several are linked, the last of them ends up as the head.
  void write() {
    for (std::uint32_t i = 0; i < blocks.size(); ++i) {
      NodeBlockWriteGuard guard(*blocks[i]);
      link_regained_block(guard, i, head);
    }
  }
  // Every block at most once, and the walk ends.
  bool chain_is_sound() const {
    std::set<std::uint32_t> seen;
    for (std::uint32_t at = head; at != NO_NODE;) {
      // insert() fails on an index already seen, so a circle ends the walk after at most one step
      // per block. The range check comes first and stops a link to a block that does not exist.
      if (at >= blocks.size() || !seen.insert(at).second) return false;
      at = NodeBlockReadGuard(*blocks[at]).block().next_free_block();
    }
    return true;
  }
};

TEST(FreeBlockChain, FillFreeRewriteCyclesStayAcyclic) {
  ChainModel model;
  // A fixed seed repeats the same sequence in each run, so a failing round can be reproduced.
  std::mt19937 random(20);
  model.allocate();  // block 0's root
  for (int round = 0; round < 40; ++round) {
    // Between 300 and 1199 new nodes a round, so a round can fill whole blocks of 512 and make
    // later frees hit full ones.
    const int fills = 300 + static_cast<int>(random() % 900);
    for (int i = 0; i < fills; ++i) model.live.push_back(model.allocate());
    const int frees = static_cast<int>(random() % (model.live.size() / 2 + 1));
    for (int i = 0; i < frees && !model.live.empty(); ++i) {
      std::size_t pick = random() % model.live.size();
      if (model.live[pick] == 0) continue;
      model.release(model.live[pick]);
      // The id leaves the list together with its slot; otherwise a later pick could free the same
      // slot twice.
      model.live.erase(model.live.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    model.write();
    ASSERT_TRUE(model.chain_is_sound()) << "round " << round;
    model.write();  // a second write of the same blocks links nothing again
    ASSERT_TRUE(model.chain_is_sound()) << "round " << round;
  }
}

TEST(FreeBlockChain, HeadIsNeverLinkedToItself) {
  auto entry = empty_entry(4);
  NodeBlockWriteGuard guard(*entry);
  guard.set_regained_space(true);
  std::uint32_t head = 4;
  // The block is already the head, and linking it would make it point at itself. The call refuses
  // but still uses up the mark, so the test has to set it again below.
  EXPECT_FALSE(link_regained_block(guard, 4, head));
  EXPECT_EQ(guard.block().next_free_block(), NO_NODE);
  EXPECT_FALSE(guard.regained_space());
  guard.set_regained_space(true);
  head = 2;
  EXPECT_TRUE(link_regained_block(guard, 4, head));
  EXPECT_EQ(head, 4u);
  EXPECT_EQ(guard.block().next_free_block(), 2u);
  // The mark was used up by the link just made, and 4 is the head now, so a repeat changes
  // nothing.
  EXPECT_FALSE(link_regained_block(guard, 4, head));
}

// ---------------------------------------------------------------------------
// Cursor and deferred names.

class FakeState : public StateBlocks {
 public:
  std::map<std::uint32_t, std::shared_ptr<CachedBlockItem>> blocks;
  // The counters show repeated loads, which the returned data alone would not reveal.
  int loads = 0;
  int name_reads = 0;
  boost::asio::awaitable<NodeResult<std::shared_ptr<CachedBlockItem>>> load_node_block(std::uint32_t index) override {
    ++loads;
    auto found = blocks.find(index);
    if (found == blocks.end()) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("no block")));
    co_return found->second;
  }
  boost::asio::awaitable<NodeResult<base::HeapBuf>> read_deprecated_names(const CachedBlockItem&) override {
    ++name_reads;
    std::string text = "stored";
    co_return base::HeapBuf::from_slice_in({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, nullptr);
  }
  base::Hash state_address() const override { return {}; }
};

TEST(NodeCursor, LoadsEachBlockOnce) {
  FakeState state;
  for (std::uint32_t b : {0u, 1u}) {
    NodeBlockBox block = new_node_block(b, nullptr);
    // The size differs by block, so a read from the wrong block would be noticed.
    block->slots[7].size = 100 + b;
    state.blocks[b] = wrap_node_block(std::move(block));
  }
  BlockCursor cursor;
  auto read = [&](std::uint32_t id) { return run_to_end(read_node_at(cursor, state, id)); };
  EXPECT_EQ(read(7)->size, 100u);
  EXPECT_EQ(read(7)->size, 100u);
  // The second read of node 7 was served from the block the cursor already holds.
  EXPECT_EQ(state.loads, 1);
  EXPECT_EQ(read(make_node_id(1, 7))->size, 101u);
  EXPECT_EQ(state.loads, 2);
  EXPECT_EQ(cursor.block_index, 1u);
  // NO_NODE is refused with a message of its own. The last read fails differently: its id is well
  // formed, but the state has no block 9.
  auto invalid = read(NO_NODE);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "Invalid node");
  EXPECT_FALSE(read(make_node_id(9, 0)));
}

TEST(NodeCursor, DeprecatedNamesLoadedOnce) {
  FakeState state;
  auto item = wrap_node_block(new_node_block(1, nullptr));
  ASSERT_TRUE(run_to_end(load_deprecated_names_step(*item, state)));
  EXPECT_TRUE(item->names_loaded);
  EXPECT_EQ(NodeBlockReadGuard(*item->entry).names().size(), 6u);
  // names_loaded is set by now, so this call succeeds without asking the state again; another read
  // would raise name_reads to 2.
  ASSERT_TRUE(run_to_end(load_deprecated_names_step(*item, state)));
  EXPECT_EQ(state.name_reads, 1);
}

}  // namespace
}  // namespace kestrine::revision::node
