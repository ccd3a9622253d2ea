/*
 * Keeps a sharded map from key to completion signal, so that writers of the same key can find each
 * other. A claim inserts the key and returns a guard, or returns a copy of the signal already
 * there; the guard's destructor calls release_pending_write, which erases the entry and then fires
 * the signal. Lookups and releases read the registry pointer without creating the registry.
 */
#include "kestrine/storage/writes_in_flight.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kestrine::storage {

namespace {

// Keys that differ just in their context bytes get the same hash, and so the same shard; the map's
// equality test over all 64 bytes keeps them apart.
struct KeyHash {
  std::size_t operator()(const PendingWriteKey& key) const noexcept {
    // The address hash is already uniform; fold in the partition.
    std::uint64_t partition = 0, hash = 0;
    std::memcpy(&partition, key.bytes.data(), 8);
    std::memcpy(&hash, key.bytes.data() + 16, 8);
    return static_cast<std::size_t>(hash ^ (partition * 0x9e3779b97f4a7c15ULL));
  }
};

constexpr std::size_t SHARD_COUNT = 64;

struct Shard {
  std::mutex mutex;
  std::unordered_map<PendingWriteKey, CompletionSignal, KeyHash> writes;
};

struct Registry {
  std::array<Shard, SHARD_COUNT> shards;
  Shard& shard_of(const PendingWriteKey& key) { return shards[KeyHash{}(key) % SHARD_COUNT]; }
};

// Held as an atomic beside the once flag so that a lookup can see that no registry exists yet
// without building one.
std::atomic<Registry*> registry_instance{nullptr};
std::once_flag registry_once;

Registry& registry() {
  std::call_once(registry_once, [] { registry_instance.store(new Registry()); });  // lives with the process
  return *registry_instance.load();
}

}  // namespace

PendingWriteKey pending_write_key(const PartitionId& partition, const base::Address& address) {
  PendingWriteKey key;
  std::memcpy(key.bytes.data(), partition.data(), 16);
  std::memcpy(key.bytes.data() + 16, address.hash.bytes.data(), 32);
  std::memcpy(key.bytes.data() + 48, address.context.bytes.data(), 16);
  return key;
}

boost::asio::awaitable<void> CompletionSignal::wait() {
  // A fired signal is a closed semaphore: every wait ends at once.
  (void)co_await semaphore_.acquire(1);
}

PendingWriteGuard::~PendingWriteGuard() {
  // Moving a guard disarms its source, so one claim releases its key once.
  if (armed_) release_pending_write(key_);
}

PendingWriteClaim claim_pending_write(const PartitionId& partition, const base::Address& address) {
  PendingWriteKey key = pending_write_key(partition, address);
  Shard& shard = registry().shard_of(key);
  std::lock_guard lock(shard.mutex);
  // Looking up and inserting under one lock means two racing claims cannot both get a guard; the
  // new entry's signal is default-constructed.
  auto [it, inserted] = shard.writes.try_emplace(key);
  if (inserted) return PendingWriteClaim(std::in_place_type<PendingWriteGuard>, key);
  return PendingWriteClaim(std::in_place_type<CompletionSignal>, it->second);
}

std::optional<CompletionSignal> pending_write_signal(const PartitionId& partition, const base::Address& address) {
  Registry* instance = registry_instance.load();
  if (instance == nullptr) return std::nullopt;
  PendingWriteKey key = pending_write_key(partition, address);
  Shard& shard = instance->shard_of(key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.writes.find(key);
  if (it == shard.writes.end()) return std::nullopt;
  return it->second;
}

void release_pending_write(const PendingWriteKey& key) {
  Registry* instance = registry_instance.load();
  if (instance == nullptr) return;
  Shard& shard = instance->shard_of(key);
  std::optional<CompletionSignal> signal;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.writes.find(key);
    if (it == shard.writes.end()) return;
    // The signal is copied out because erasing destroys the map's own. Erasing comes before
    // firing, so a woken task does not find this finished write still registered, and firing
    // happens after the shard's lock is let go.
    signal = it->second;
    shard.writes.erase(it);
  }
  signal->fire();
}

}  // namespace kestrine::storage
