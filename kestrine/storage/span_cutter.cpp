#include "kestrine/storage/span_cutter.h"

#include <algorithm>
#include <mutex>

#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/hashes.h"

namespace kestrine::storage {

namespace {

using vellumo::common::async::OneShotSender;
using SpanResult = SpanCutter::SpanResult;

std::uint64_t chunk_length_at(const ChunkingMode& mode, std::span<const std::uint8_t> rest) {
  if (mode.fixed) return std::min<std::uint64_t>(mode.step, rest.size());
  return fastcdc_cut(rest);
}

boost::asio::awaitable<void> cut_span(io::IoFile reader, ChunkingMode mode, std::shared_ptr<io::GrowableBuffer> buffer,
                                      std::uint64_t offset, std::uint64_t end, std::uint64_t filled,
                                      std::uint64_t content_length, OneShotSender<SpanResult> result) {
  // Named, not a temporary inside the co_await: GCC 12 ends such a temporary too early.
  io::BufferWindow window{buffer, 0, filled};
  auto read_into_window_awaitable = read_into_window(reader, std::move(window), offset);
  auto read = co_await std::move(read_into_window_awaitable);
  if (!read) {
    result.send(SpanResult(std::unexpect, std::move(read.error())));
    co_return;
  }
  // The span's result holds the only reference this frame keeps: the frame may end some time
  // after the consumer has taken the span and let it go, and must not keep its buffer meanwhile.
  SpanCutter::CutSpan span;
  span.buffer = std::move(*read);
  buffer.reset();
  span.offset = offset;
  span.end = end;
  span.filled = filled;
  const std::span<const std::uint8_t> bytes(span.buffer->data(), filled);
  span.cuts = cut_and_hash_span(mode, bytes, end - offset);
  // Fixed steps start every span on a true cut; only content-defined spans carry their chain on.
  if (!mode.fixed && !span.cuts.empty() && end < content_length) {
    const SpanCut& last = span.cuts.back();
    span.tail = cut_and_hash_span_tail(bytes, last.start + last.length, offset + filled >= content_length);
  }
  result.send(SpanResult(std::move(span)));
}

error_set::StorageError cutter_error(std::string_view message, std::source_location site) {
  return error_set::traced_error_in<error_set::StorageError>(message, site);
}

}  // namespace

struct SpanCutter::BufferPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<io::GrowableBuffer>> free;
};

// A buffer of at least `size` bytes from the pool, or a new one; either goes
// back to the pool (while the cutter lives and the pool has room) when its
// last holder lets it go. Where AddressSanitizer watches the heap, every span
// gets a buffer of exactly its size and frees it: past its size and once let
// go, a pooled buffer would be bytes the sanitizer cannot tell from ones in use.
std::shared_ptr<io::GrowableBuffer> SpanCutter::pooled_buffer(std::uint64_t size) {
  if (base::address_sanitizer_watches_heap()) return std::make_shared<io::GrowableBuffer>(size);
  std::unique_ptr<io::GrowableBuffer> buffer;
  {
    std::lock_guard lock(pool_->mutex);
    while (!pool_->free.empty() && !buffer) {
      buffer = std::move(pool_->free.back());
      pool_->free.pop_back();
      if (buffer->size() < size) buffer.reset();
    }
  }
  if (!buffer) buffer = std::make_unique<io::GrowableBuffer>(size);
  std::weak_ptr<BufferPool> home = pool_;
  return std::shared_ptr<io::GrowableBuffer>(buffer.release(), [home](io::GrowableBuffer* given) {
    std::unique_ptr<io::GrowableBuffer> owned(given);
    if (auto pool = home.lock()) {
      std::lock_guard lock(pool->mutex);
      if (pool->free.size() < CUTTER_SPANS_IN_FLIGHT) pool->free.push_back(std::move(owned));
    }
  });
}

std::vector<SpanCut> cut_and_hash_span(ChunkingMode mode, std::span<const std::uint8_t> bytes, std::uint64_t cut_end) {
  std::vector<SpanCut> cuts;
  cuts.reserve(cut_end / CHUNK_MIN_SIZE + 1);
  for (std::uint64_t start = 0; start < cut_end && start < bytes.size();) {
    const std::uint64_t length = chunk_length_at(mode, bytes.subspan(start));
    cuts.push_back(SpanCut{start, length, payload_hash(bytes.subspan(start, length))});
    start += length;
  }
  return cuts;
}

std::vector<SpanCut> cut_and_hash_span_tail(std::span<const std::uint8_t> bytes, std::uint64_t from,
                                            bool content_ends) {
  std::vector<SpanCut> cuts;
  for (std::uint64_t start = from; start < bytes.size();) {
    const std::span<const std::uint8_t> rest = bytes.subspan(start);
    const std::uint64_t length = fastcdc_cut(rest);
    // Without its cut found inside the bytes held, the chunk may reach further.
    if (length >= rest.size() && !content_ends) break;
    cuts.push_back(SpanCut{start, length, payload_hash(rest.first(length))});
    start += length;
  }
  return cuts;
}

std::uint64_t span_cutter_memory_bytes(std::uint64_t length) {
  // One more buffer than the spans in flight: the previous span's stays while
  // its chain past its end is taken.
  const std::uint64_t spans = std::min<std::uint64_t>(CUTTER_SPANS_IN_FLIGHT + 1, length / CUTTER_SPAN_SIZE + 1);
  return std::min(length, spans * (CUTTER_SPAN_SIZE + CHUNK_MAX_SIZE));
}

boost::asio::awaitable<SpanCutter> SpanCutter::create(ChunkingMode mode, io::IoFile reader, std::uint64_t length) {
  SpanCutter cutter;
  if (mode.fixed) {
    mode.step = std::clamp<std::uint64_t>(mode.step, 1, CHUNK_MAX_SIZE);
    // Every span starts on a step, where a true chunk starts.
    cutter.span_size_ = CUTTER_SPAN_SIZE / mode.step * mode.step;
  }
  cutter.mode_ = mode;
  cutter.reader_ = std::move(reader);
  cutter.pool_ = std::make_shared<BufferPool>();
  cutter.length_ = length;
  // The budget is never closed; should it be, the cutter goes on without permits.
  if (auto permit = co_await acquire_size_permits(span_cutter_memory_bytes(length))) {
    cutter.memory_permit_ = std::move(*permit);
  }
  co_return cutter;
}

void SpanCutter::start_spans() {
  const std::uint64_t held = current_ ? 1 : 0;
  while (next_span_ < length_ && in_flight_.size() + held < CUTTER_SPANS_IN_FLIGHT) {
    const std::uint64_t offset = next_span_;
    const std::uint64_t end = std::min(length_, offset + span_size_);
    const std::uint64_t filled = std::min(length_, end + CHUNK_MAX_SIZE) - offset;
    next_span_ = end;
    auto [sender, receiver] = vellumo::common::async::make_one_shot<SpanResult>();
    in_flight_.push_back(std::move(receiver));
    base::current_runtime_handle().spawn(
        cut_span(reader_, mode_, pooled_buffer(filled), offset, end, filled, length_, std::move(sender)),
        base::current_task_context());
  }
}

boost::asio::awaitable<std::expected<std::optional<HashedChunk>, error_set::StorageError>> SpanCutter::next_chunk() {
  const auto site = std::source_location::current();
  if (failed_) co_return std::unexpected(cutter_error(CHUNKER_REUSED_TEXT, site));
  if (position_ >= length_) {
    current_.reset();
    co_return std::optional<HashedChunk>();
  }
  // The span the next chunk starts in: a chunk is shorter than a span, so it is
  // the current one or the one after it.
  if (current_ && position_ >= current_->end) {
    carried_.clear();
    carried_cursor_ = 0;
    carried_buffer_.reset();
    if (on_chain_) {
      carried_ = std::move(current_->tail);
      carried_buffer_ = current_->buffer;
      carried_offset_ = current_->offset;
    }
    on_chain_ = false;
  }
  while (!current_ || position_ >= current_->end) {
    current_.reset();
    cursor_ = 0;
    start_spans();
    if (in_flight_.empty()) std::abort();  // spans cover the content up to length_
    auto receiver = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto outcome = co_await receiver.wait();
    if (!outcome) {
      failed_ = true;
      in_flight_.clear();
      co_return std::unexpected(error_set::StorageError(error_set::traced_error_with_context(
          error_set::make_string_error(std::string(vellumo::common::async::to_text(outcome.error()))),
          CHUNKER_TASK_FAILURE_TEXT, site)));
    }
    if (!*outcome) {
      failed_ = true;
      in_flight_.clear();
      co_return std::unexpected(error_set::StorageError(
          error_set::traced_error_with_context(std::move(outcome->error()), CHUNKER_READ_FAILURE_TEXT, site)));
    }
    current_ = std::move(**outcome);
    start_spans();
  }
  CutSpan& span = *current_;
  const std::uint64_t start = position_ - span.offset;
  const std::vector<SpanCut>& cuts = span.cuts;
  while (cursor_ < cuts.size() && cuts[cursor_].start < start) ++cursor_;
  while (carried_cursor_ < carried_.size() && carried_offset_ + carried_[carried_cursor_].start < position_) {
    ++carried_cursor_;
  }
  SpanCut cut;
  if (cursor_ < cuts.size() && cuts[cursor_].start == start) {
    cut = cuts[cursor_++];
    on_chain_ = true;
    if (carried_buffer_) {
      carried_.clear();
      carried_buffer_.reset();
    }
  } else if (carried_cursor_ < carried_.size() &&
             carried_offset_ + carried_[carried_cursor_].start == position_) {
    // The previous span's chain, which is the true one, cut and hashed this chunk.
    const SpanCut& carried = carried_[carried_cursor_++];
    ++carried_taken_;
    position_ += carried.length;
    HashedChunk chunk{io::SharedBytes::view_of(carried_buffer_, std::span<const std::uint8_t>(
                                                                    carried_buffer_->data() + carried.start,
                                                                    carried.length)),
                      carried_offset_ + carried.start, carried.hash};
    co_return std::optional<HashedChunk>(std::move(chunk));
  } else {
    on_chain_ = false;
    // The chain has not met the span's own cuts yet: cut here.
    const std::span<const std::uint8_t> rest(span.buffer->data() + start, span.filled - start);
    const std::uint64_t length = chunk_length_at(mode_, rest);
    cut = SpanCut{start, length, payload_hash(rest.first(length))};
    ++owner_cuts_;
  }
  position_ += cut.length;
  HashedChunk chunk{io::SharedBytes::view_of(span.buffer, std::span<const std::uint8_t>(
                                                              span.buffer->data() + cut.start, cut.length)),
                    span.offset + cut.start, cut.hash};
  co_return std::optional<HashedChunk>(std::move(chunk));
}

}  // namespace kestrine::storage
