// A concurrent hash map split into shards, each behind its own reader-writer
// lock: an operation locks only the shard of its key, readers of one shard
// proceed together. Values are handed out as copies (hold shared handles in
// it); no lock is held once an operation returns.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace kestrine::base {

template <class Key, class Value, class Hash = std::hash<Key>, std::size_t Shards = 16>
class ShardedMap {
  static_assert(Shards > 0 && (Shards & (Shards - 1)) == 0, "the shard count is a power of two");

 public:
  std::optional<Value> find(const Key& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto found = shard.entries.find(key);
    if (found == shard.entries.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  bool contains(const Key& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
  }

  // Inserts or replaces; the replaced value is released after the lock.
  void insert_or_assign(Key key, Value value) {
    std::optional<Value> replaced;
    {
      Shard& shard = shard_of(key);
      std::unique_lock lock(shard.mutex);
      auto [it, inserted] = shard.entries.try_emplace(std::move(key), std::move(value));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
  }

  // Removes the entry, if any; it is released after the lock.
  bool erase(const Key& key) {
    std::optional<Value> removed;
    {
      Shard& shard = shard_of(key);
      std::unique_lock lock(shard.mutex);
      auto found = shard.entries.find(key);
      if (found == shard.entries.end()) {
        return false;
      }
      removed.emplace(std::move(found->second));
      shard.entries.erase(found);
    }
    return true;
  }

  // Runs `change` on the key's slot (empty when absent) under the shard's
  // write lock; an emptied slot is removed. Returns what `change` returns.
  template <class Change>
  auto update(const Key& key, Change change) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    std::optional<Value> slot;
    auto found = shard.entries.find(key);
    if (found != shard.entries.end()) {
      slot.emplace(std::move(found->second));
    }
    auto result = change(slot);
    if (slot) {
      if (found != shard.entries.end()) {
        found->second = std::move(*slot);
      } else {
        shard.entries.emplace(key, std::move(*slot));
      }
    } else if (found != shard.entries.end()) {
      shard.entries.erase(found);
    }
    return result;
  }

  // Empties every shard in turn (each under its write lock); the values are
  // released after each shard's lock.
  void clear() {
    for (Shard& shard : shards_) {
      std::unordered_map<Key, Value, Hash> removed;
      {
        std::unique_lock lock(shard.mutex);
        removed.swap(shard.entries);
      }
    }
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.entries.size();
    }
    return total;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, Hash> entries;
  };
  Shard& shard_of(const Key& key) { return shards_[Hash{}(key) & (Shards - 1)]; }
  const Shard& shard_of(const Key& key) const { return shards_[Hash{}(key) & (Shards - 1)]; }
  std::array<Shard, Shards> shards_;
};

// The set form.
template <class Key, class Hash = std::hash<Key>, std::size_t Shards = 16>
class ShardedSet {
 public:
  bool contains(const Key& key) const { return map_.contains(key); }
  void insert(Key key) { map_.insert_or_assign(std::move(key), true); }
  bool erase(const Key& key) { return map_.erase(key); }
  std::size_t size() const { return map_.size(); }

 private:
  ShardedMap<Key, bool, Hash, Shards> map_;
};

}  // namespace kestrine::base
