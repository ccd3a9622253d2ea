// What the store-writing path wrote: 24 counters in one live record that many
// writer tasks update at once, plain copies of it, and the difference between
// two copies.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrine::base {

// The counters in their order (also the record's serialised field names).
#define KESTRINE_FRAGMENT_WRITE_COUNTERS(X) \
  X(fragmentsProduced)                      \
  X(fragmentContentBytes)                   \
  X(fragmentsDeduplicated)                  \
  X(deduplicatedContentBytes)               \
  X(fragmentsProcessed)                     \
  X(processedContentBytes)                  \
  X(dataFragments)                          \
  X(dataPayloadBytes)                       \
  X(dataContentBytes)                       \
  X(fragmentlists)                          \
  X(fragmentlistPayloadBytes)               \
  X(noPayloadFragments)                     \
  X(noPayloadContentBytes)                  \
  X(localWrites)                            \
  X(localMetadataWrites)                    \
  X(localPayloadWrites)                     \
  X(localPayloadBytes)                      \
  X(remoteWrites)                           \
  X(remoteCopyWrites)                       \
  X(remotePutWrites)                        \
  X(remotePutBytes)                         \
  X(remoteAlreadyDurable)                   \
  X(localOnlyWrites)                        \
  X(remoteUploadFailed)

// A plain copy (C layout: 24 unsigned 64-bit counters).
struct FragmentWriteCounts {
#define KESTRINE_FIELD(name) std::uint64_t name = 0;
  KESTRINE_FRAGMENT_WRITE_COUNTERS(KESTRINE_FIELD)
#undef KESTRINE_FIELD
  friend bool operator==(const FragmentWriteCounts&, const FragmentWriteCounts&) = default;
};

// One written fragment as the update sees it.
struct WrittenFragment {
  bool is_fragment_list = false;
  std::uint32_t payload_size = 0;
  std::uint64_t content_size = 0;  // data fragments only
};

// The live record: every counter updated by its own atomic addition.
struct LiveFragmentWriteCounts {
#define KESTRINE_FIELD(name) std::atomic<std::uint64_t> name{0};
  KESTRINE_FRAGMENT_WRITE_COUNTERS(KESTRINE_FIELD)
#undef KESTRINE_FIELD

  // Counts one written fragment; no lock.
  void add(const WrittenFragment& fragment);
  // Reads the counters one by one into a plain record.
  FragmentWriteCounts copy() const;
};

// current - baseline per counter, 0 where the baseline is larger.
FragmentWriteCounts counts_since(const FragmentWriteCounts& current, const FragmentWriteCounts& baseline);

}  // namespace kestrine::base
