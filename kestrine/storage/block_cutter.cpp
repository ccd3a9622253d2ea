#include "kestrine/storage/block_cutter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "common/async/task_set.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/task_executor.h"

namespace kestrine::storage {

namespace {

using vellumo::common::async::OneShotSender;

// Room in front of a block for the bytes carried over from the one before:
// less than one maximum chunk is ever left uncut.
constexpr std::uint64_t CARRY_ROOM = CHUNK_MAX_SIZE;
// The first bytes of a chunk's scanned range whose hash is computed afresh:
// the highest bit either mask tests is bit 47, so from then on the chunk's
// own hash and the block's rolling hash agree on every tested bit.
constexpr std::uint64_t FRESH_HASH_BYTES = 48;

static_assert((CHUNK_MASK_STRICT >> FRESH_HASH_BYTES) == 0 && (CHUNK_MASK_LOOSE >> FRESH_HASH_BYTES) == 0);
static_assert(CHUNK_MIN_SIZE + FRESH_HASH_BYTES < CHUNK_AVERAGE_SIZE);
static_assert(CHUNK_MIN_SIZE % 2 == 0 && CHUNK_AVERAGE_SIZE % 2 == 0 && CHUNK_MAX_SIZE % 2 == 0);

// The first marked position in [from, to), or `to`.
std::uint64_t first_mark(const std::vector<std::uint64_t>& bits, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return to;
  std::uint64_t word = from / 64;
  std::uint64_t value = bits[word] & (~std::uint64_t{0} << (from % 64));
  const std::uint64_t last_word = (to - 1) / 64;
  while (true) {
    if (value != 0) {
      const std::uint64_t at = word * 64 + static_cast<std::uint64_t>(std::countr_zero(value));
      return std::min(at, to);
    }
    if (word == last_word) return to;
    value = bits[++word];
  }
}

boost::asio::awaitable<void> mark_slice(const std::uint8_t* data, std::uint64_t warm, std::uint64_t from,
                                        std::uint64_t to, CutMarks* marks) {
  mark_cuts(data, warm, from, to, *marks);
  co_return;
}

boost::asio::awaitable<void> read_block(io::IoFile reader, std::shared_ptr<io::GrowableBuffer> buffer,
                                        std::uint64_t length, std::uint64_t offset,
                                        OneShotSender<std::expected<std::shared_ptr<io::GrowableBuffer>, io::IoError>>
                                            result) {
  // Named, not a temporary inside the co_await: GCC 12 ends such a temporary too early.
  io::BufferWindow window{std::move(buffer), CARRY_ROOM, length};
  auto filled = co_await read_into_window(reader, std::move(window), offset);
  result.send(std::move(filled));
}

error_set::StorageError cutter_error(std::string_view message, std::source_location site) {
  return error_set::traced_error_in<error_set::StorageError>(message, site);
}

}  // namespace

void CutMarks::reset(std::uint64_t positions) {
  const std::uint64_t words = (positions + 63) / 64;
  strict.assign(words, 0);
  loose.assign(words, 0);
}

void mark_cuts(const std::uint8_t* data, std::uint64_t warm, std::uint64_t from, std::uint64_t to, CutMarks& marks) {
  std::uint64_t h = 0;
  std::uint64_t i = warm;
  for (; i < from && i < to; ++i) h = (h << 1) + GEAR_TABLE[data[i]];
  // Word by word: each word's bits are gathered in registers, then stored once.
  while (i < to) {
    const std::uint64_t word = i / 64;
    const std::uint64_t word_end = std::min(to, (word + 1) * 64);
    std::uint64_t strict = 0;
    std::uint64_t loose = 0;
    for (; i < word_end; ++i) {
      h = (h << 1) + GEAR_TABLE[data[i]];
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      strict |= (h & CHUNK_MASK_STRICT) == 0 ? bit : 0;
      loose |= (h & CHUNK_MASK_LOOSE) == 0 ? bit : 0;
    }
    marks.strict[word] |= strict;
    marks.loose[word] |= loose;
  }
}

std::uint64_t cut_from_marks(const std::uint8_t* data, std::uint64_t start, std::uint64_t end, const CutMarks& marks) {
  const std::uint64_t size = end - start;
  // A short last chunk is cut the plain way (its scan ranges end early).
  if (size < CHUNK_AVERAGE_SIZE) return fastcdc_cut(std::span<const std::uint8_t>(data + start, size));
  const std::uint64_t limit = std::min(size, CHUNK_MAX_SIZE);
  std::uint64_t h = 0;
  const std::uint64_t fresh_end = start + CHUNK_MIN_SIZE + FRESH_HASH_BYTES;
  for (std::uint64_t i = start + CHUNK_MIN_SIZE; i < fresh_end; ++i) {
    h = (h << 1) + GEAR_TABLE[data[i]];
    if ((h & CHUNK_MASK_STRICT) == 0) return i - start;
  }
  const std::uint64_t strict_end = start + CHUNK_AVERAGE_SIZE;
  const std::uint64_t strict = first_mark(marks.strict, fresh_end, strict_end);
  if (strict < strict_end) return strict - start;
  // The plain cutter tests positions in pairs: an odd last position is never tested.
  const std::uint64_t loose_end = start + (limit & ~std::uint64_t{1});
  const std::uint64_t loose = first_mark(marks.loose, strict_end, loose_end);
  if (loose < loose_end) return loose - start;
  return limit;
}

bool use_block_cutter(const ChunkingMode& mode, std::uint64_t length) {
  return !mode.fixed && length >= PARALLEL_CUT_MIN_LENGTH && base::current_runtime_handle().worker_count() > 1;
}

boost::asio::awaitable<BlockCutter> BlockCutter::create(io::IoFile reader, std::uint64_t length,
                                                        std::uint64_t block_size) {
  BlockCutter cutter;
  cutter.reader_ = std::move(reader);
  cutter.length_ = length;
  cutter.block_size_ = std::max<std::uint64_t>(block_size, 2 * CHUNK_MAX_SIZE);
  cutter.workers_ = std::max<std::uint64_t>(1, base::current_runtime_handle().worker_count());
  // Two blocks: the one being cut and the one being read.
  if (auto permit = co_await acquire_size_permits(2 * (CARRY_ROOM + cutter.block_size_))) {
    cutter.memory_permit_ = std::move(*permit);
  }
  co_return cutter;
}

void BlockCutter::start_read() {
  if (read_task_ || read_pos_ >= length_) return;
  read_len_ = std::min(length_ - read_pos_, block_size_);
  Buffer target;
  // A block some chunk still views is left to it.
  if (spare_ && spare_.use_count() == 1) target = std::move(spare_);
  spare_.reset();
  if (!target) target = std::make_shared<io::GrowableBuffer>(CARRY_ROOM + block_size_);
  auto [sender, receiver] = vellumo::common::async::make_one_shot<ReadResult>();
  read_task_.emplace(std::move(receiver));
  base::current_runtime_handle().spawn(read_block(reader_, std::move(target), read_len_, read_pos_, std::move(sender)),
                                       base::current_task_context());
}

boost::asio::awaitable<void> BlockCutter::mark_block() {
  marks_.reset(block_end_);
  const std::uint8_t* data = block_->data();
  const std::uint64_t length = block_end_ - block_start_;
  std::uint64_t slice = std::max(CUTTER_MIN_SLICE, (length + workers_ - 1) / workers_);
  slice = (slice + 63) & ~std::uint64_t{63};
  // The first slice starts at the word holding the block's first byte; its
  // hash starts there too (nothing before it is content).
  const std::uint64_t first_from = block_start_ & ~std::uint64_t{63};
  const std::uint64_t first_to = std::min(block_end_, first_from + slice);
  vellumo::common::async::TaskSet tasks(task_executor());
  for (std::uint64_t from = first_to; from < block_end_; from += slice) {
    const std::uint64_t to = std::min(block_end_, from + slice);
    tasks.spawn(mark_slice(data, from - 64, from, to, &marks_));
  }
  mark_cuts(data, block_start_, first_from, first_to, marks_);
  co_await tasks.join();
}

void BlockCutter::cut_block() {
  const std::uint8_t* data = block_->data();
  std::uint64_t e = block_start_;
  while (e < block_end_ && (eof_ || e + CHUNK_MAX_SIZE <= block_end_)) {
    const std::uint64_t length = cut_from_marks(data, e, block_end_, marks_);
    pending_.emplace_back(e, length);
    e += length;
  }
  carry_ = block_end_ - e;
}

boost::asio::awaitable<std::expected<std::optional<Chunk>, error_set::StorageError>> BlockCutter::next_chunk() {
  const auto site = std::source_location::current();
  if (failed_) co_return std::unexpected(cutter_error(CHUNKER_REUSED_TEXT, site));
  while (true) {
    if (!pending_.empty()) {
      auto [position, length] = pending_.front();
      pending_.pop_front();
      Chunk chunk{io::SharedBytes::view_of(block_, std::span<const std::uint8_t>(block_->data() + position, length)),
                  base_ + position - block_start_};
      co_return std::optional<Chunk>(std::move(chunk));
    }
    if (eof_) co_return std::optional<Chunk>();
    start_read();
    auto receiver = std::move(*read_task_);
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
    Buffer fresh = std::move(**outcome);
    if (carry_ > CARRY_ROOM) std::abort();  // the cutting rules keep the tail within the room
    // The uncut tail of the last block goes in front of the new bytes.
    if (carry_ != 0) std::memcpy(fresh->data() + CARRY_ROOM - carry_, block_->data() + block_end_ - carry_, carry_);
    if (block_) base_ += block_end_ - block_start_ - carry_;
    spare_ = std::move(block_);
    block_ = std::move(fresh);
    block_start_ = CARRY_ROOM - carry_;
    block_end_ = CARRY_ROOM + read_len_;
    read_pos_ += read_len_;
    if (read_pos_ >= length_) eof_ = true;
    // The next block is read while this one is marked and cut.
    start_read();
    co_await mark_block();
    cut_block();
  }
}

boost::asio::awaitable<FileCutter> FileCutter::create(ChunkingMode mode, io::IoFile reader, std::uint64_t length) {
  FileCutter cutter;
  if (use_block_cutter(mode, length)) {
    BlockCutter blocks = co_await BlockCutter::create(std::move(reader), length);
    cutter.blocks_.emplace(std::move(blocks));
  } else {
    Chunker chunker = co_await Chunker::create(mode, std::move(reader), length);
    cutter.chunker_.emplace(std::move(chunker));
  }
  co_return cutter;
}

boost::asio::awaitable<std::expected<std::optional<Chunk>, error_set::StorageError>> FileCutter::next_chunk() {
  if (blocks_) co_return co_await blocks_->next_chunk();
  co_return co_await chunker_->next_chunk();
}

}  // namespace kestrine::storage
