/*
 * Counts written fragments with relaxed atomic additions, reads the live counters into plain
 * records and subtracts one such record from another to give the growth between two moments.
 */
#include "kestrine/base/fragment_write_counts.h"

namespace kestrine::base {

void LiveFragmentWriteCounts::add(const WrittenFragment& fragment) {
  if (fragment.is_fragment_list) {
    fragmentlists.fetch_add(1, std::memory_order_relaxed);
    fragmentlistPayloadBytes.fetch_add(fragment.payload_size, std::memory_order_relaxed);
  } else {
    dataFragments.fetch_add(1, std::memory_order_relaxed);
    dataPayloadBytes.fetch_add(fragment.payload_size, std::memory_order_relaxed);
    dataContentBytes.fetch_add(fragment.content_size, std::memory_order_relaxed);
  }
}

FragmentWriteCounts LiveFragmentWriteCounts::copy() const {
  FragmentWriteCounts out;
// Each load stands alone, so a copy taken during an add can hold the new fragment count without
// its bytes.
#define KESTRINE_COPY(name) out.name = name.load(std::memory_order_relaxed);
  KESTRINE_FRAGMENT_WRITE_COUNTERS(KESTRINE_COPY)
#undef KESTRINE_COPY
  return out;
}

FragmentWriteCounts counts_since(const FragmentWriteCounts& current, const FragmentWriteCounts& baseline) {
  FragmentWriteCounts out;
// The test keeps the unsigned subtraction from wrapping: 7 against a baseline of 10 gives 0, not a
// huge number.
#define KESTRINE_DIFF(name) \
  out.name = current.name > baseline.name ? current.name - baseline.name : 0;
  KESTRINE_FRAGMENT_WRITE_COUNTERS(KESTRINE_DIFF)
#undef KESTRINE_DIFF
  return out;
}

}  // namespace kestrine::base
