/*
 * Hands out the chunks waiting in pending_; when none are left, next_chunk waits for the read
 * task, joins the uncut tail to the fresh bytes, starts the following read and cuts again. Content
 * of up to 524288 bytes takes one buffer and one read, while longer content swaps two buffers. The
 * members are changed without locks, so calls of next_chunk must not overlap.
 */
#include "kestrine/storage/file_chunker.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_content.h"

namespace kestrine::storage {

namespace {

using vellumo::common::async::OneShotSender;

// Works on its own copy of the file handle and its share of the buffer and never touches the
// Chunker, which may be moved or destroyed while the read runs.
boost::asio::awaitable<void> read_chunk_block(io::IoFile reader, std::shared_ptr<io::GrowableBuffer> buffer,
                                              std::uint64_t headroom, std::uint64_t length, std::uint64_t offset,
                                              OneShotSender<std::expected<std::shared_ptr<io::GrowableBuffer>, io::IoError>>
                                                  result) {
  // Named, not a temporary inside the co_await: GCC 12 ends such a temporary too early.
  io::BufferWindow window{std::move(buffer), headroom, length};
  auto read_into_window_awaitable = read_into_window(reader, std::move(window), offset);
  auto filled = co_await std::move(read_into_window_awaitable);
  result.send(std::move(filled));
}

error_set::StorageError chunker_error(std::string_view message, std::source_location site) {
  return error_set::traced_error_in<error_set::StorageError>(message, site);
}

}  // namespace

// A 100000-byte file counts 200000: one buffer of its own size plus as much again for a chunk
// copied out.
std::uint64_t chunker_memory_bytes(std::uint64_t length) {
  const std::uint64_t buffer = std::min(length, CHUNKER_BUFFER_SIZE);
  const std::uint64_t buffers = length > CHUNKER_BUFFER_SIZE ? 2 * buffer : buffer;
  return buffers + std::min(length, CHUNK_MAX_SIZE);
}

boost::asio::awaitable<Chunker> Chunker::create(ChunkingMode mode, io::IoFile reader, std::uint64_t length) {
  Chunker chunker;
  // Step 0 would keep the fixed loop in chunk_buffer from advancing, and a step above the maximum
  // could leave a tail larger than the headroom.
  if (mode.fixed) mode.step = std::clamp<std::uint64_t>(mode.step, 1, CHUNK_MAX_SIZE);
  chunker.mode_ = mode;
  chunker.reader_ = std::move(reader);
  const std::uint64_t size = std::min(length, CHUNKER_BUFFER_SIZE);
  const bool two_buffers = length > CHUNKER_BUFFER_SIZE;
  chunker.headroom_ = two_buffers ? CHUNKER_HEADROOM : 0;
  // The budget is never closed; should it be, the chunker goes on without permits.
  if (auto permit = co_await acquire_size_permits(chunker_memory_bytes(length))) {
    chunker.memory_permit_ = std::move(*permit);
  }
  chunker.buffer_ = std::make_shared<io::GrowableBuffer>(size);
  if (two_buffers) chunker.spare_ = std::make_shared<io::GrowableBuffer>(size);
  chunker.window_start_ = chunker.headroom_;
  chunker.end_ = length;
  co_return chunker;
}

void Chunker::start_read_into(Buffer buffer) {
  const std::uint64_t room = buffer->size() - headroom_;
  // The test keeps the unsigned difference from wrapping. For 600000 bytes the reads are 262144,
  // 262144 and 75712.
  read_len_ = std::min(end_ > read_pos_ ? end_ - read_pos_ : 0, room);
  read_lengths_.push_back(read_len_);
  auto [sender, receiver] = vellumo::common::async::make_one_shot<ReadResult>();
  read_task_.emplace(std::move(receiver));
  base::current_runtime_handle().spawn(
      read_chunk_block(reader_, std::move(buffer), headroom_, read_len_, read_pos_, std::move(sender)),
      base::current_task_context());
}

void Chunker::start_read() {
  if (read_task_ || read_pos_ >= end_ || !spare_) return;
  start_read_into(std::move(spare_));
}

void Chunker::append_read(Buffer fresh, std::uint64_t count) {
  const std::uint64_t tail = window_len_ - consumed_;
  // A larger tail would make headroom_ - tail wrap and the copy land outside the buffer.
  if (tail > headroom_) std::abort();  // the cutting rules keep the tail within the headroom
  if (tail != 0) {
    // The tail goes right before the fresh bytes, giving one contiguous window. With 100000 of the
    // first 262144 bytes cut, the tail of 162144 lands at position 100000 and a full read makes
    // the window 424288 long.
    std::memmove(fresh->data() + (headroom_ - tail), buffer_->data() + window_start_ + consumed_, tail);
  }
  spare_ = std::move(buffer_);
  buffer_ = std::move(fresh);
  base_ += consumed_;
  window_start_ = headroom_ - tail;
  window_len_ = tail + count;
  consumed_ = 0;
}

void Chunker::chunk_buffer() {
  std::uint64_t e = 0;
  const std::uint8_t* window = buffer_->data() + window_start_;
  if (mode_.fixed) {
    // With step 100000 a first window of 262144 gives two cuts and keeps 62144 bytes for the next
    // window; at the end of the content such a rest becomes the last, shorter chunk.
    while (e < window_len_) {
      std::uint64_t length = window_len_ - e;
      if (length >= mode_.step) {
        length = mode_.step;
      } else if (!eof_) {
        break;
      }
      pending_.emplace_back(window_start_ + e, length);
      e += length;
    }
  } else {
    while (e < window_len_ && (eof_ || e + CHUNK_MAX_SIZE <= window_len_)) {
      const std::uint64_t length = fastcdc_cut(std::span<const std::uint8_t>(window + e, window_len_ - e));
      pending_.emplace_back(window_start_ + e, length);
      e += length;
    }
  }
  consumed_ = e;
}

boost::asio::awaitable<std::expected<std::optional<Chunk>, error_set::StorageError>> Chunker::next_chunk() {
  const auto site = std::source_location::current();
  if (failed_) co_return std::unexpected(chunker_error(CHUNKER_REUSED_TEXT, site));
  while (true) {
    // Positions in pending_ point into buffer_, so the buffers may be swapped only once it is
    // empty.
    if (!pending_.empty()) {
      auto [position, length] = pending_.front();
      pending_.pop_front();
      Chunk chunk{io::SharedBytes::copy_of(std::span<const std::uint8_t>(buffer_->data() + position, length)),
                  base_ + position - window_start_};
      co_return std::optional<Chunk>(std::move(chunk));
    }
    if (eof_) co_return std::optional<Chunk>();
    if (!read_task_) {
      Buffer target;
      if (spare_) {
        target = std::move(spare_);
      } else {
        target = std::move(buffer_);
        buffer_ = std::make_shared<io::GrowableBuffer>();
      }
      start_read_into(std::move(target));
    }
    auto receiver = std::move(*read_task_);
    // Cleared here because start_read does nothing while read_task_ is set.
    read_task_.reset();
    auto outcome = co_await receiver.wait();
    if (!outcome) {
      failed_ = true;
      co_return std::unexpected(error_set::StorageError(error_set::traced_error_with_context(
          error_set::make_string_error(std::string(vellumo::common::async::to_text(outcome.error()))),
          CHUNKER_TASK_FAILURE_TEXT, site)));
    }
    if (!*outcome) {
      failed_ = true;
      co_return std::unexpected(error_set::StorageError(
          error_set::traced_error_with_context(std::move(outcome->error()), CHUNKER_READ_FAILURE_TEXT, site)));
    }
    // The order matters from here on: start_read takes its offset from read_pos_ and its buffer
    // from the spare_ left by append_read, and overwrites read_len_; chunk_buffer needs eof_ to
    // release a short last chunk.
    read_pos_ += read_len_;
    if (read_pos_ >= end_) eof_ = true;
    append_read(std::move(**outcome), read_len_);
    // The buffer just emptied takes the next read while this one is cut.
    start_read();
    chunk_buffer();
  }
}

}  // namespace kestrine::storage
