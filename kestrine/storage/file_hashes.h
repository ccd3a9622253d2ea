// The hashes of a working-copy file that are worth keeping once computed: the
// BLAKE3 of its whole content and the content hash of its fragment tree. Each
// cell is set at most once; a second writer leaves it as it is, and a reader
// on another thread sees either nothing or the whole value.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "kestrine/base/types.h"

namespace kestrine::storage {

class SetOnceHash {
 public:
  std::optional<base::Hash> get() const {
    if (state_.load(std::memory_order_acquire) != kSet) return std::nullopt;
    return value_;
  }
  // Stores `hash` unless a value is there or being stored; returns the value
  // the cell keeps (none only while another writer is still storing).
  std::optional<base::Hash> set(const base::Hash& hash) {
    std::uint8_t expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      value_ = hash;
      state_.store(kSet, std::memory_order_release);
      return hash;
    }
    return get();
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kWriting = 1;
  static constexpr std::uint8_t kSet = 2;
  std::atomic<std::uint8_t> state_{kEmpty};
  base::Hash value_{};
};

struct FileHashes {
  SetOnceHash content_hash;  // BLAKE3 of the whole content
  SetOnceHash tree_hash;     // the hash of the content's fragment tree root
};

}  // namespace kestrine::storage
