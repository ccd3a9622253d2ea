// The process-wide pools of zstd contexts: at most ZSTD_CONTEXT_POOL_SIZE contexts are ever
// admitted to a pool; a context made beyond those is freed after its use. The idle contexts sit
// behind a mutex held for a pointer's move: a lease costs far less than the compression it serves
// (a lock-free queue's node reuse raced its own reads of recycled nodes).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kestrine/storage/compression.h"

namespace kestrine::storage {

template <typename Context, Context* (*Create)(), std::size_t (*Free)(Context*)>
class ZstdContextPool {
 public:
  struct Lease {
    Context* context = nullptr;
    bool poolable = false;
  };

  Lease take() {
    Context* context = nullptr;
    {
      std::lock_guard hold(mutex_);
      if (idle_count_ > 0) context = idle_[--idle_count_];
    }
    if (context != nullptr) {
      pooled_.fetch_sub(1, std::memory_order_relaxed);
      return {context, true};
    }
    context = Create();
    if (context == nullptr) return {};
    std::uint32_t admitted = admitted_.load(std::memory_order_relaxed);
    while (admitted < ZSTD_CONTEXT_POOL_SIZE) {
      if (admitted_.compare_exchange_weak(admitted, admitted + 1, std::memory_order_relaxed)) {
        return {context, true};
      }
    }
    return {context, false};
  }

  void give_back(Lease lease) {
    if (lease.context == nullptr) return;
    bool kept = false;
    if (lease.poolable) {
      std::lock_guard hold(mutex_);
      if (idle_count_ < idle_.size()) {
        idle_[idle_count_++] = lease.context;
        kept = true;
      }
    }
    if (kept) {
      pooled_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Free(lease.context);
  }

  std::uint32_t pooled() const { return pooled_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::array<Context*, ZSTD_CONTEXT_POOL_SIZE> idle_{};
  std::size_t idle_count_ = 0;
  std::atomic<std::uint32_t> admitted_{0};
  std::atomic<std::uint32_t> pooled_{0};
};

}  // namespace kestrine::storage
