/*
 * Keeps a sharded, locked registry of links and provides helpers that order and group them.
 * register_link_chain turns a walked chain into registry entries, and marking and lookup then go
 * through the registry by key. entries copies the shards into one plain list, the form that
 * link_entry_depth and sort_deepest_first work on. Each shard has its own lock and no method holds
 * two at once, so a result gathered across shards need not show a single moment.
 */
#include "kestrine/revision/links/links.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kestrine/base/log.h"

namespace kestrine::revision::links {

namespace {

constexpr std::string_view LOG_TARGET = "kestrine_revision::link";

// The first eight bytes of the key, modulo SHARDS, pick the shard; memcpy avoids an unaligned
// read. With 16 shards, a word of 35 lands in shard 3.
std::size_t shard_of(const base::AddressContext& key) {
  std::uint64_t word;
  std::memcpy(&word, key.bytes.data(), sizeof(word));
  return static_cast<std::size_t>(word % LinkRegistry::SHARDS);
}

}  // namespace

void LinkRegistry::register_link(LinkRegistryEntry entry) {
  // Whatever flag the caller passes in, an entry starts unmodified; mark_link_modified sets it
  // later.
  entry.modified = false;
  Shard& shard = shards_[shard_of(entry.key)];
  std::unique_lock lock(shard.lock);
  shard.entries.push_back(std::move(entry));
}

void LinkRegistry::mark_link_modified(const base::AddressContext& key) {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    for (LinkRegistryEntry& entry : shard.entries) {
      if (entry.key == key) entry.modified = true;
    }
  }
}

std::optional<LinkRegistryEntry> LinkRegistry::find_link(const base::AddressContext& key) const {
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.lock);
    for (const LinkRegistryEntry& entry : shard.entries) {
      // The entry is copied out while the lock is held, so the caller may keep it, but later marks
      // do not show in the copy.
      if (entry.key == key) return entry;
    }
  }
  return std::nullopt;
}

bool LinkRegistry::any_link_modified() const {
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.lock);
    for (const LinkRegistryEntry& entry : shard.entries) {
      if (entry.modified) return true;
    }
  }
  return false;
}

std::vector<LinkRegistryEntry> LinkRegistry::entries() const {
  std::vector<LinkRegistryEntry> all;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.lock);
    all.insert(all.end(), shard.entries.begin(), shard.entries.end());
  }
  return all;
}

std::shared_ptr<LinkRegistry> new_link_registry() { return std::make_shared<LinkRegistry>(); }

void register_link_chain(LinkRegistry& registry, const LinkChain& chain, std::shared_ptr<LinkLevel> final_level) {
  for (std::size_t i = 0; i < chain.elements.size(); ++i) {
    const LinkChainElement& element = chain.elements[i];
    LinkRegistryEntry entry;
    // For elements A and B, A's entry gets B's level and B's entry gets final_level, the argument
    // rather than the chain's own field.
    entry.level = i + 1 < chain.elements.size() ? chain.elements[i + 1].level : final_level;
    entry.key = element.key;
    entry.repository = element.repository;
    entry.value = element.value;
    registry.register_link(std::move(entry));
  }
}

std::shared_ptr<LinkLevel> chain_level_after(const LinkChain& chain, std::size_t position) {
  if (position + 1 < chain.elements.size()) return chain.elements[position + 1].level;
  return chain.final_level;
}

std::size_t link_entry_depth(const base::AddressContext& root, const std::vector<LinkRegistryEntry>& list,
                             const LinkRegistryEntry& entry) {
  std::size_t count = 0;
  const LinkRegistryEntry* current = &entry;
  // An entry held by the root has depth 0, and one held by that entry's link has depth 1. If no
  // listed entry matches the holder, the count so far is returned.
  while (current->repository != root && count <= list.size()) {
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const LinkRegistryEntry& e) { return e.key == current->repository; });
    if (found == list.end()) break;
    ++count;
    current = &*found;
  }
  return count;
}

void sort_deepest_first(const base::AddressContext& root, std::vector<LinkRegistryEntry>& list) {
  // The comparator searches the list by key, so it needs a copy that stays still while the sort
  // moves elements.
  const std::vector<LinkRegistryEntry> snapshot = list;
  std::stable_sort(list.begin(), list.end(), [&](const LinkRegistryEntry& a, const LinkRegistryEntry& b) {
    return link_entry_depth(root, snapshot, b) < link_entry_depth(root, snapshot, a);
  });
}

std::vector<LinkGroup> group_links_by_key(const std::vector<state::LinkEntry>& links) {
  std::vector<LinkGroup> groups;
  for (const state::LinkEntry& link : links) {
    // The lowest bit of link_value switches following off: a value of 3 is skipped, a value of 2
    // is grouped.
    if ((link.link_value & 0x1) != 0) {
      base::Address address;
      std::memcpy(address.hash.bytes.data(), &link, 32);
      std::memcpy(address.context.bytes.data(), reinterpret_cast<const std::uint8_t*>(&link) + 32, 16);
      base::kestrine_log(base::LogLevel::Debug, LOG_TARGET, "Auto follow disabled for link {}",
                         base::fmt_address(address));
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const LinkGroup& g) { return g.key == link.id; });
    if (group == groups.end()) {
      groups.push_back(LinkGroup{link.id, {link}});
    } else {
      group->entries.push_back(link);
    }
  }
  return groups;
}

}  // namespace kestrine::revision::links
