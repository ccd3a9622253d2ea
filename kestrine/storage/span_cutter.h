// Cutting the content of one open file into hashed chunks on every worker of
// the runtime. The content is taken in spans of 1 MiB; a task per span reads
// it, with one maximum chunk of the next span behind it, cuts it as if a chunk
// began at the span's start, and hashes every chunk it cut. The owner takes the
// chunks in file order: a chunk's cut depends only on the bytes from its own
// start, so once the true chain of cuts reaches a chunk start the span's task
// also found, the rest of that span's chunks are the true ones. Until then (a
// span whose start is not a true cut) the owner cuts and hashes from the
// span's bytes itself. The chunks are exactly those of split_into_chunks over
// the whole content, whatever the spans. Chunks are views into the span's
// buffer, never copies; the buffers in flight are reserved from the
// process-wide byte budget before anything is read, and go back to the
// cutter's pool for later spans when their last chunk goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/async/one_shot.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/file_chunker.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

// The spans read and cut ahead of the owner: their buffers (each a span and one maximum chunk)
// are most of what cutting a file holds, about 5 MiB, and four spans cut at once outrun the
// compression of the chunks they give by far.
inline constexpr std::uint64_t CUTTER_SPAN_SIZE = 1048576;
inline constexpr std::uint64_t CUTTER_SPANS_IN_FLIGHT = 4;

struct HashedChunk {
  io::SharedBytes data;  // a view into the span's buffer
  std::uint64_t offset = 0;
  base::Hash hash;  // BLAKE3 of `data`
};

// One chunk of a span: its start relative to the span, its length and hash.
struct SpanCut {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  base::Hash hash;
};

// The chunks of `bytes` that start before `cut_end`, cut from offset 0 on as
// the chunker cuts: `bytes` must reach one maximum chunk past `cut_end` or be
// the rest of the content. Each chunk is hashed.
std::vector<SpanCut> cut_and_hash_span(ChunkingMode mode, std::span<const std::uint8_t> bytes, std::uint64_t cut_end);

// The chunks of the same chain that start at or after `from` (the end of the
// chain's last chunk before `cut_end`), as long as each is decided by the bytes
// held: a chunk is decided when its cut was found before the last byte held, or
// when `bytes` ends where the content ends. Each chunk is hashed. The next span
// takes these when the true chain reached it on this span's own cuts, so the
// owner rarely cuts and hashes the first chunks of a span itself.
std::vector<SpanCut> cut_and_hash_span_tail(std::span<const std::uint8_t> bytes, std::uint64_t from,
                                            bool content_ends);

// The memory a cutter of `length` bytes reserves.
std::uint64_t span_cutter_memory_bytes(std::uint64_t length);

class SpanCutter {
 public:
  // Waits for the byte budget; never fails. A step outside 1..262144 counts as 262144 or 1.
  static boost::asio::awaitable<SpanCutter> create(ChunkingMode mode, io::IoFile reader, std::uint64_t length);

  SpanCutter(SpanCutter&&) noexcept = default;
  SpanCutter& operator=(SpanCutter&&) noexcept = default;

  // The next chunk, none after the last. A read failure is reported once
  // ("read file for chunking"); every later call fails without reading.
  boost::asio::awaitable<std::expected<std::optional<HashedChunk>, error_set::StorageError>> next_chunk();

  // Chunks the owner cut and hashed itself, the span's own cuts not being true ones.
  std::uint64_t owner_cut_chunks() const { return owner_cuts_; }
  // Chunks taken from the previous span's chain past its end.
  std::uint64_t carried_chunks() const { return carried_taken_; }

  struct CutSpan {
    std::shared_ptr<io::GrowableBuffer> buffer;  // the span's bytes from `offset`
    std::uint64_t offset = 0;
    std::uint64_t end = 0;     // chunks starting before this offset belong to the span
    std::uint64_t filled = 0;  // bytes read: up to one maximum chunk past `end`
    std::vector<SpanCut> cuts;
    std::vector<SpanCut> tail;  // the chain past `end`, see cut_and_hash_span_tail
  };
  using SpanResult = std::expected<CutSpan, io::IoError>;

 private:
  SpanCutter() = default;
  void start_spans();

  struct BufferPool;
  std::shared_ptr<io::GrowableBuffer> pooled_buffer(std::uint64_t size);

  ChunkingMode mode_;
  io::IoFile reader_;
  // Span buffers given back by the last view of their chunks, for the next
  // spans: a buffer is allocated once per place in flight, not once per span.
  std::shared_ptr<BufferPool> pool_;
  std::uint64_t length_ = 0;
  std::uint64_t span_size_ = CUTTER_SPAN_SIZE;
  std::uint64_t next_span_ = 0;  // offset of the next span to start
  std::uint64_t position_ = 0;   // where the next true chunk starts
  std::deque<vellumo::common::async::OneShotReceiver<SpanResult>> in_flight_;
  std::optional<CutSpan> current_;
  std::size_t cursor_ = 0;  // first cut of the current span not yet passed
  // The last chunk taken was one of the current span's own cuts: its chain is the true one.
  bool on_chain_ = false;
  // The previous span's chain past its end, when the true chain left that span on its cuts.
  std::shared_ptr<io::GrowableBuffer> carried_buffer_;
  std::uint64_t carried_offset_ = 0;
  std::vector<SpanCut> carried_;
  std::size_t carried_cursor_ = 0;
  std::uint64_t owner_cuts_ = 0;
  std::uint64_t carried_taken_ = 0;
  SemaphorePermit memory_permit_;
  bool failed_ = false;
};

}  // namespace kestrine::storage
