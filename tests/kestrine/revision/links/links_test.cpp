/*
 * Checks how links are registered and marked, how a chain passes on its levels, how entries are
 * ordered by depth, and how links are grouped. Identifiers are one repeated byte, so small numbers
 * can stand for keys and repositories. An entry's repository names the key of the entry above it,
 * and the depth test builds its trees and cycles from that.
 */
#include <gtest/gtest.h>

#include "kestrine/revision/links/links.h"

namespace kestrine::revision::links {
namespace {

base::AddressContext id(std::uint8_t b) {
  base::AddressContext c;
  c.bytes.fill(b);
  return c;
}

LinkRegistryEntry entry(std::uint8_t key, std::uint8_t repository) {
  LinkRegistryEntry e;
  e.key = id(key);
  e.repository = id(repository);
  return e;
}

TEST(LinkRegistry, MarkingFindingAndAnyModified) {
  LinkRegistry registry;
  EXPECT_FALSE(registry.any_link_modified());
  registry.register_link(entry(1, 0));
  // A repeated key is kept as a second entry, so marking it must reach both.
  registry.register_link(entry(1, 0));
  registry.register_link(entry(2, 0));
  // Marking an unknown key changes nothing.
  registry.mark_link_modified(id(9));
  EXPECT_FALSE(registry.any_link_modified());
  registry.mark_link_modified(id(1));
  int marked = 0;
  for (const auto& e : registry.entries()) marked += e.modified ? 1 : 0;
  EXPECT_EQ(marked, 2) << "both entries of the key";
  EXPECT_TRUE(registry.find_link(id(2)).has_value());
  EXPECT_FALSE(registry.find_link(id(2))->modified);
  EXPECT_FALSE(registry.find_link(id(7)).has_value());
}

TEST(LinkRegistry, ChainEntriesCarryTheLevelAfterThem) {
  LinkChain chain;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    // Each level is a separate allocation, so comparing pointers shows which position in the chain
    // was returned.
    chain.elements.push_back(LinkChainElement{std::make_shared<LinkLevel>(), id(i), id(i - 1), i});
  }
  chain.final_level = std::make_shared<LinkLevel>();
  EXPECT_EQ(chain_level_after(chain, 0), chain.elements[1].level);
  EXPECT_EQ(chain_level_after(chain, 2), chain.final_level);
  LinkRegistry registry;
  register_link_chain(registry, chain, chain.final_level);
  EXPECT_EQ(registry.find_link(id(1))->level, chain.elements[1].level);
  EXPECT_EQ(registry.find_link(id(3))->level, chain.final_level);
  EXPECT_EQ(registry.find_link(id(3))->value, 3u);
}

TEST(LinkDepth, DeepestFirstAndBoundedOnCycles) {
  const auto root = id(0);
  // Entry 3 sits in 2, 2 in 1, and 1 in the root, which gives depths 2, 1 and 0. Entry 5 names 8,
  // which has no entry.
  std::vector<LinkRegistryEntry> list = {entry(1, 0), entry(2, 1), entry(3, 2), entry(4, 0), entry(5, 8)};
  EXPECT_EQ(link_entry_depth(root, list, list[0]), 0u);
  EXPECT_EQ(link_entry_depth(root, list, list[1]), 1u);
  EXPECT_EQ(link_entry_depth(root, list, list[2]), 2u);
  EXPECT_EQ(link_entry_depth(root, list, list[4]), 0u) << "names no entry: stops";
  sort_deepest_first(root, list);
  std::vector<std::uint8_t> order;
  for (const auto& e : list) order.push_back(e.key.bytes[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{3, 2, 1, 4, 5})) << "equal depths keep their order";

  std::vector<LinkRegistryEntry> cycle = {entry(1, 2), entry(2, 1)};
  // The two entries name each other and never reach the root, so the walk must stop by itself,
  // here at 3.
  EXPECT_EQ(link_entry_depth(root, cycle, cycle[0]), 3u);
  // No order is expected; the sort only has to finish.
  sort_deepest_first(root, cycle);
}

TEST(LinkGroups, ByIdentityInOrderOfFirstAppearance) {
  auto link = [](std::uint8_t key, std::uint32_t node, std::uint32_t value = 0) {
    state::LinkEntry e;
    e.id = id(key);
    e.local_node = node;
    e.link_value = value;
    return e;
  };
  EXPECT_TRUE(group_links_by_key({}).empty());
  // The link with value 1 is left out, so 0xC forms no group, while nodes 1 and 3 share the group
  // of 0xA.
  auto groups = group_links_by_key({link(0xA, 1), link(0xB, 2), link(0xA, 3), link(0xC, 4, 1)});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].key, id(0xA));
  ASSERT_EQ(groups[0].entries.size(), 2u);
  EXPECT_EQ(groups[0].entries[1].local_node, 3u);
  EXPECT_EQ(groups[1].key, id(0xB));
  EXPECT_TRUE(group_links_by_key({link(1, 1, 1), link(2, 2, 1)}).empty());
}

}  // namespace
}  // namespace kestrine::revision::links
