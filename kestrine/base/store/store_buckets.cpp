#include "kestrine/base/store/store_buckets.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrine::base {

namespace {
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The bytewise order of the first 8 bytes of two keys: the look-ups below
// settle almost every step on them without a call into memcmp.
int compare_leading_bytes(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  if (x == y) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    x = __builtin_bswap64(x);
    y = __builtin_bswap64(y);
  }
  return x < y ? -1 : 1;
}

template <class Bucket>
const auto& entry_at(const Bucket& bucket, std::uint64_t sorted_position) {
  return *bucket.entries.get(*bucket.positions.get(sorted_position));
}

template <class Bucket>
std::uint64_t partition_impl(const Bucket& bucket, std::uint64_t lo, std::uint64_t hi, std::uint8_t b) {
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (entry_at(bucket, mid).hash.bytes[1] > b) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

template <class Bucket>
ByteSearch search_impl(const Bucket& bucket, std::uint8_t b, std::uint64_t lo, std::uint64_t hi) {
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::uint8_t at = entry_at(bucket, mid).hash.bytes[2];
    if (b > at) {
      lo = mid + 1;
    } else if (b < at) {
      hi = mid;
    } else {
      return ByteSearch{true, mid};
    }
  }
  return ByteSearch{false, lo};
}
}  // namespace

boost::asio::awaitable<vellumo::common::async::SemaphorePermit> AsyncRwLock::read() {
  auto permit = co_await semaphore_.acquire(1);
  co_return std::move(*permit);
}

boost::asio::awaitable<vellumo::common::async::SemaphorePermit> AsyncRwLock::write() {
  auto permit = co_await semaphore_.acquire(MAX_READERS);
  co_return std::move(*permit);
}

EntryLookup find_entry_by_address(const MutableBucket& bucket, const Hash& hash,
                                  const AddressContext& context) {
  std::uint64_t lo = 0;
  std::uint64_t hi = bucket.positions.len();
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const MutableEntry& entry = entry_at(bucket, mid);
    int order = compare_leading_bytes(hash.bytes.data(), entry.hash.bytes.data());
    if (order == 0) order = std::memcmp(hash.bytes.data(), entry.hash.bytes.data(), hash.bytes.size());
    if (order == 0) {
      order = std::memcmp(context.bytes.data(), entry.context.bytes.data(), context.bytes.size());
    }
    if (order == 0) {
      return EntryLookup{true, entry.value, mid};
    }
    if (order < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return EntryLookup{false, {}, lo};
}

std::uint64_t partition_by_hash_byte(const MutableBucket& bucket, std::uint64_t lo, std::uint64_t hi,
                                     std::uint8_t b) {
  return partition_impl(bucket, lo, hi, b);
}
std::uint64_t partition_by_hash_byte(const ImmutableBucket& bucket, std::uint64_t lo, std::uint64_t hi,
                                     std::uint8_t b) {
  return partition_impl(bucket, lo, hi, b);
}

ByteSearch search_hash_byte(const MutableBucket& bucket, std::uint8_t b, std::uint64_t lo, std::uint64_t hi) {
  return search_impl(bucket, b, lo, hi);
}
ByteSearch search_hash_byte(const ImmutableBucket& bucket, std::uint8_t b, std::uint64_t lo,
                            std::uint64_t hi) {
  return search_impl(bucket, b, lo, hi);
}

bool find_live_duplicate(const ImmutableBucket& bucket, const Hash& hash, std::uint64_t lo,
                         std::uint64_t hi, ScanDirection direction) {
  auto check = [&](std::uint64_t position, bool& stop) {
    const ImmutableEntry& entry = entry_at(bucket, position);
    if (entry.hash != hash) {
      stop = true;
      return false;
    }
    if (entry.flags != OBLITERATED_FLAGS) {
      stop = true;
      return true;
    }
    return false;
  };
  bool stop = false;
  if (direction == ScanDirection::Forward) {
    for (std::uint64_t p = lo; p < hi; ++p) {
      bool found = check(p, stop);
      if (stop) return found;
    }
  } else {
    for (std::uint64_t p = hi; p > lo; --p) {
      bool found = check(p - 1, stop);
      if (stop) return found;
    }
  }
  return false;
}

void mark_bucket_dirty(std::shared_ptr<FlushScheduling> store, MutableBucket& bucket,
                       std::size_t group_index, std::size_t bucket_index) {
  auto groups = store->bucket_groups();
  if (group_index >= groups.size()) {
    fatal("index out of bounds: the len is " + std::to_string(groups.size()) + " but the index is " +
          std::to_string(group_index));
  }
  if (bucket_index >= BUCKETS_PER_GROUP) {
    fatal("index out of bounds: the len is 256 but the index is " + std::to_string(bucket_index));
  }
  BucketGroup& group = groups[group_index];
  if (group.dirty[bucket_index].exchange(1, std::memory_order_acq_rel) != 0) {
    return;
  }
  std::lock_guard lock(bucket.flush_slot_mutex);
  if (bucket.flush_task.valid()) {
    if (!bucket.flush_task.is_finished() && bucket.flush_job_running) {
      return;
    }
    bucket.flush_task = TaskHandle();
  }
  if (!store->has_flush_context()) {
    return;
  }
  auto job = store->bucket_flush_job(store, static_cast<std::uint8_t>(group_index),
                                     static_cast<std::uint32_t>(bucket_index));
  bucket.flush_job_running = true;
  bucket.flush_task = current_runtime_handle().spawn(std::move(job), current_task_context());
}

void piece_ranges(std::uint64_t start, std::uint64_t step, std::uint64_t total, std::uint64_t count,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t begin = start + k * step;
    out.emplace_back(begin, std::min(begin + step, total));
  }
}

}  // namespace kestrine::base
