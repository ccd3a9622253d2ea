// The process-wide pools of zstd contexts: at most ZSTD_CONTEXT_POOL_SIZE contexts are ever
// admitted to a pool; a context made beyond those is freed after its use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/lockfree/queue.hpp>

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
    if (queue_.pop(context)) {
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
    if (lease.poolable && queue_.bounded_push(lease.context)) {
      pooled_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Free(lease.context);
  }

  std::uint32_t pooled() const { return pooled_.load(std::memory_order_relaxed); }

 private:
  boost::lockfree::queue<Context*, boost::lockfree::capacity<ZSTD_CONTEXT_POOL_SIZE>> queue_;
  std::atomic<std::uint32_t> admitted_{0};
  std::atomic<std::uint32_t> pooled_{0};
};

}  // namespace kestrine::storage
