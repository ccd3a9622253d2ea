// Cutting a large file into content-defined chunks with the runtime's workers.
// The file is read in blocks; the places where the rolling hash allows a cut
// are marked over a whole block at once, a slice of the block per worker; the
// cuts are then taken in file order from the marks. The cuts are exactly those
// of split_into_chunks over the whole content (the hash that decides a cut
// only depends on the 48 bytes before it, so a mark made from any earlier
// starting point gives the same answer once it has seen those bytes). A chunk
// is a view of the block it lies in: nothing is copied.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/one_shot.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/file_chunker.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

// Bytes read per block (the chunks left over at a block's end move to the
// next one), and the smallest file cut this way.
inline constexpr std::uint64_t CUTTER_BLOCK_SIZE = 8388608;
inline constexpr std::uint64_t PARALLEL_CUT_MIN_LENGTH = 4 * CUTTER_BLOCK_SIZE;
// A worker marks at least this many bytes of a block.
inline constexpr std::uint64_t CUTTER_MIN_SLICE = 524288;

// Where a cut may fall, per byte position of a block: bit p of `strict`
// (`loose`) is set when the rolling hash that includes byte p passes the
// strict (loose) mask.
struct CutMarks {
  std::vector<std::uint64_t> strict;
  std::vector<std::uint64_t> loose;
  void reset(std::uint64_t positions);
};

// Marks positions [from, to) of `data`, the hash started at `warm` (<= from);
// a mark is sound when at least 47 bytes lie between `warm` and it. `from` is
// a multiple of 64, so that slices marked at once touch separate words.
void mark_cuts(const std::uint8_t* data, std::uint64_t warm, std::uint64_t from, std::uint64_t to, CutMarks& marks);

// The length of the chunk starting at `start` of `data`, whose content ends at
// `end`, from marks sound for every position from `start` + 47 on: the same as
// fastcdc_cut over [start, end).
std::uint64_t cut_from_marks(const std::uint8_t* data, std::uint64_t start, std::uint64_t end, const CutMarks& marks);

// Whether a file of `length` bytes is cut by BlockCutter on the calling task's
// runtime (a large file, content-defined chunks, more than one worker).
bool use_block_cutter(const ChunkingMode& mode, std::uint64_t length);

class BlockCutter {
 public:
  // Waits for the byte budget of its two blocks; never fails. `block_size`
  // is for tests.
  static boost::asio::awaitable<BlockCutter> create(io::IoFile reader, std::uint64_t length,
                                                    std::uint64_t block_size = CUTTER_BLOCK_SIZE);

  BlockCutter(BlockCutter&&) noexcept = default;
  BlockCutter& operator=(BlockCutter&&) noexcept = default;

  // The next chunk, none after the last; the same contract as Chunker's.
  boost::asio::awaitable<std::expected<std::optional<Chunk>, error_set::StorageError>> next_chunk();

 private:
  using Buffer = std::shared_ptr<io::GrowableBuffer>;
  using ReadResult = std::expected<Buffer, io::IoError>;

  BlockCutter() = default;
  void start_read();
  boost::asio::awaitable<void> mark_block();
  void cut_block();

  io::IoFile reader_;
  std::uint64_t block_size_ = CUTTER_BLOCK_SIZE;
  std::uint64_t length_ = 0;
  std::uint64_t read_pos_ = 0;  // file offset of the next read
  std::optional<vellumo::common::async::OneShotReceiver<ReadResult>> read_task_;
  std::uint64_t read_len_ = 0;
  Buffer block_;  // [headroom - carry, headroom + read) holds content from base_
  std::uint64_t block_start_ = 0;
  std::uint64_t block_end_ = 0;
  std::uint64_t base_ = 0;  // file offset of block_start_
  std::uint64_t carry_ = 0;
  Buffer spare_;
  CutMarks marks_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> pending_;
  SemaphorePermit memory_permit_;
  std::uint64_t workers_ = 1;
  bool failed_ = false;
  bool eof_ = false;
};

// The cutter of one file: a BlockCutter where use_block_cutter says so, else a
// Chunker. The chunks are the same either way.
class FileCutter {
 public:
  static boost::asio::awaitable<FileCutter> create(ChunkingMode mode, io::IoFile reader, std::uint64_t length);
  boost::asio::awaitable<std::expected<std::optional<Chunk>, error_set::StorageError>> next_chunk();

 private:
  std::optional<Chunker> chunker_;
  std::optional<BlockCutter> blocks_;
};

}  // namespace kestrine::storage
