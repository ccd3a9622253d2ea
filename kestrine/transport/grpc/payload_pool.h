// Buffers that received payloads are gathered into, kept for reuse: a fresh
// quarter-megabyte per message costs page faults on first touch and, each
// time the allocator hands the pages back to the system, a TLB flush on every
// CPU of the process. A buffer comes back when the last view of the payload
// goes; the pool keeps at most its retained limit of them, the rest are freed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrine/io/driver/buffers.h"

namespace kestrine::transport::grpc {

class PayloadPool {
 public:
  // Smaller payloads are gathered into plain allocations (the allocator's
  // small pages serve them well); larger ones than the largest class are
  // never pooled.
  static constexpr std::size_t MIN_POOLED_BYTES = 64u << 10;
  static constexpr std::size_t MAX_POOLED_BYTES = 4u << 20;
  static constexpr std::size_t DEFAULT_RETAINED_BYTES = 16u << 20;  // 64 full fragments

  explicit PayloadPool(std::size_t retained_limit = DEFAULT_RETAINED_BYTES);
  ~PayloadPool();
  PayloadPool(const PayloadPool&) = delete;
  PayloadPool& operator=(const PayloadPool&) = delete;

  // One contiguous value of `slices`: the piece itself when there is one (no
  // copy), otherwise a copy into a pooled buffer (or a plain one outside the
  // pooled sizes).
  io::SharedBytes gather(const io::SharedSlices& slices);

  // The capacity a payload of `size` bytes is gathered into: the size rounded
  // up to a quarter of its power of two (at most a quarter wasted); 0 outside
  // the pooled sizes.
  static std::size_t class_capacity(std::size_t size);

  // Bytes held by idle buffers (tests).
  std::size_t retained_bytes() const;

  // The process's pool, shared by every storage client.
  static PayloadPool& shared();

 private:
  struct State;
  struct Lease;
  std::shared_ptr<State> state_;
};

}  // namespace kestrine::transport::grpc
