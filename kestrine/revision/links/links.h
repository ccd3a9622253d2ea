// The links an operation passes through: a registry with one entry per link
// (the nested level behind it and whether something under it changed), so
// that the operation writes back exactly the nested states it touched; the
// order in which those links are updated (deepest first); and the grouping of
// a state's link list by link identity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "kestrine/base/types.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::links {

// One nested level: its repository and state.
struct LinkLevel {
  std::shared_ptr<repository::RepositoryContext> context;
  repository::StateHandle state;
};

struct LinkRegistryEntry {
  std::shared_ptr<LinkLevel> level;
  base::AddressContext key;         // the link's identifier
  base::AddressContext repository;  // the repository level that holds the link
  std::uint32_t value = 0;
  bool modified = false;
};

class LinkRegistry {
 public:
  static constexpr std::size_t SHARDS = 16;
  void register_link(LinkRegistryEntry entry);
  // Sets `modified` on every entry with this key.
  void mark_link_modified(const base::AddressContext& key);
  std::optional<LinkRegistryEntry> find_link(const base::AddressContext& key) const;
  bool any_link_modified() const;
  // Every entry, shard by shard.
  std::vector<LinkRegistryEntry> entries() const;

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    std::vector<LinkRegistryEntry> entries;
  };
  std::array<Shard, SHARDS> shards_;
};

std::shared_ptr<LinkRegistry> new_link_registry();

// The nested levels a walk passed, outermost first, and the level after the last.
struct LinkChainElement {
  std::shared_ptr<LinkLevel> level;
  base::AddressContext key;
  base::AddressContext repository;
  std::uint32_t value = 0;
};
struct LinkChain {
  std::vector<LinkChainElement> elements;
  std::shared_ptr<LinkLevel> final_level;
};

// One entry per element, each with the level after it (the final level for the last).
void register_link_chain(LinkRegistry& registry, const LinkChain& chain, std::shared_ptr<LinkLevel> final_level);
std::shared_ptr<LinkLevel> chain_level_after(const LinkChain& chain, std::size_t position);

// How many levels separate an entry from the root repository, counted
// through the list; bounded by the list's length (a cycle stops).
std::size_t link_entry_depth(const base::AddressContext& root, const std::vector<LinkRegistryEntry>& list,
                             const LinkRegistryEntry& entry);
// Sorts stably, deepest first.
void sort_deepest_first(const base::AddressContext& root, std::vector<LinkRegistryEntry>& list);

// A state's links grouped by identity (first 16 bytes), groups in order of
// first appearance; links whose automatic following is off are left out.
struct LinkGroup {
  base::AddressContext key;
  std::vector<state::LinkEntry> entries;
};
std::vector<LinkGroup> group_links_by_key(const std::vector<state::LinkEntry>& links);

}  // namespace kestrine::revision::links
