// A store group's row of buckets, each made on first use. The cells come in
// blocks made on the first use of any of their cells: a group of few buckets
// (at level 1, most groups) holds one small block, and opening a store does
// not zero a cell for every bucket of every group. Safe for threads that ask
// at once: the first block installed wins, and a bucket is made once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrine::base {

template <typename Bucket>
struct LazyBucketCell {
  // Makes the bucket with `make` unless it is made: one caller makes it while the others that ask
  // wait for it; a throw leaves the cell empty for the next caller. True when this call made it.
  // (Not `std::call_once`: its retry after a throw hangs under ThreadSanitizer's interceptor and on
  // some targets' libstdc++.)
  template <typename Make>
  bool make_once(Make&& make) {
    std::uint32_t seen = state.load(std::memory_order_acquire);
    while (seen != MADE) {
      if (seen == EMPTY && state.compare_exchange_strong(seen, MAKING, std::memory_order_acquire)) {
        try {
          bucket = make();
        } catch (...) {
          state.store(EMPTY, std::memory_order_release);
          state.notify_all();
          throw;
        }
        state.store(MADE, std::memory_order_release);
        state.notify_all();
        return true;
      }
      if (seen == MAKING) state.wait(MAKING, std::memory_order_acquire);
      seen = state.load(std::memory_order_acquire);
    }
    return false;
  }

  std::shared_ptr<Bucket> bucket;

 private:
  static constexpr std::uint32_t EMPTY = 0, MAKING = 1, MADE = 2;
  std::atomic<std::uint32_t> state{EMPTY};
};

template <typename Bucket, std::size_t COUNT, std::size_t BLOCK_LENGTH = 16>
class LazyBuckets {
  static_assert(COUNT % BLOCK_LENGTH == 0);

 public:
  using Cell = LazyBucketCell<Bucket>;

  LazyBuckets() = default;
  LazyBuckets(const LazyBuckets&) = delete;
  LazyBuckets& operator=(const LazyBuckets&) = delete;
  ~LazyBuckets() {
    for (auto& slot : blocks_) delete slot.load(std::memory_order_acquire);
  }

  // The cell of that index (below COUNT, else std::out_of_range), its block
  // made on first use.
  Cell& cell(std::size_t index) {
    std::atomic<Block*>& slot = blocks_.at(index / BLOCK_LENGTH);
    Block* block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
      // The first to install its block wins; a loser's block goes.
      auto made = std::make_unique<Block>();
      if (slot.compare_exchange_strong(block, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        block = made.release();
      }
    }
    return block->cells[index % BLOCK_LENGTH];
  }

  // The cell's bucket, made on first use; every caller gets the same one.
  std::shared_ptr<Bucket> bucket(std::size_t index) {
    return bucket(index, [] { return std::make_shared<Bucket>(); });
  }
  // As above, the bucket made by `make` (called once per cell, whichever
  // thread asks first; a throw leaves the cell to the next caller).
  template <typename Make>
  std::shared_ptr<Bucket> bucket(std::size_t index, Make&& make) {
    Cell& made = cell(index);
    made.make_once(make);
    return made.bucket;
  }

 private:
  struct Block {
    std::array<Cell, BLOCK_LENGTH> cells;
  };
  std::array<std::atomic<Block*>, COUNT / BLOCK_LENGTH> blocks_{};
};

}  // namespace kestrine::base
