// The process-wide registry of fragment writes in flight: one writer of a
// (partition, address) at a time. The first claim of a key gets a guard; a
// claim of a key already held gets the first writer's completion signal, fired
// when that writer's guard goes (whether its write succeeded or failed), and
// then writes without a claim of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "kestrine/base/types.h"

namespace kestrine::storage {

using PartitionId = std::array<std::uint8_t, 16>;

// The partition followed by the address: 64 bytes.
struct PendingWriteKey {
  std::array<std::uint8_t, 64> bytes{};
  friend bool operator==(const PendingWriteKey&, const PendingWriteKey&) = default;
};
PendingWriteKey pending_write_key(const PartitionId& partition, const base::Address& address);

// Fired once, for good; every copy wakes.
class CompletionSignal {
 public:
  CompletionSignal() : semaphore_(0) {}
  void fire() { semaphore_.close(); }
  boost::asio::awaitable<void> wait();
  // Tasks waiting now (for tests that must act once a waiter is parked).
  std::size_t waiter_count() const { return semaphore_.waiter_count(); }

 private:
  vellumo::common::async::Semaphore semaphore_;
};

// Releases its key when it goes, unless disarmed.
class PendingWriteGuard {
 public:
  explicit PendingWriteGuard(PendingWriteKey key) : key_(key), armed_(true) {}
  PendingWriteGuard(PendingWriteGuard&& other) noexcept : key_(other.key_), armed_(other.armed_) {
    other.armed_ = false;
  }
  PendingWriteGuard& operator=(PendingWriteGuard&&) = delete;
  PendingWriteGuard(const PendingWriteGuard&) = delete;
  ~PendingWriteGuard();
  const PendingWriteKey& key() const { return key_; }

 private:
  PendingWriteKey key_;
  bool armed_;
};

// Claimed (a guard) or busy (the signal of the write in flight).
using PendingWriteClaim = std::variant<PendingWriteGuard, CompletionSignal>;

PendingWriteClaim claim_pending_write(const PartitionId& partition, const base::Address& address);
// The signal of the write of (partition, address) in flight, or none when no
// write of it is registered (a registry never created holds none).
std::optional<CompletionSignal> pending_write_signal(const PartitionId& partition, const base::Address& address);
// Removes the key and fires its signal; nothing when the key is not held.
void release_pending_write(const PendingWriteKey& key);

}  // namespace kestrine::storage
