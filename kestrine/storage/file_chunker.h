// Cutting the content of one open file into chunks, in file order. A read task
// fills one buffer while the owner takes chunks out of the other; a cut is only
// taken where a whole maximum-size chunk lies ahead or the content ends, so the
// cuts are exactly those of split_into_chunks over the whole content, however
// the reads fall. The buffers' memory is reserved from the process-wide byte
// budget before anything is read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "common/async/one_shot.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

inline constexpr std::uint64_t CHUNKER_BUFFER_SIZE = 524288;
inline constexpr std::uint64_t CHUNKER_HEADROOM = 262144;
inline constexpr std::string_view CHUNKER_REUSED_TEXT = "chunker was used again after a read failure";
inline constexpr std::string_view CHUNKER_TASK_FAILURE_TEXT = "chunker read task failure";
inline constexpr std::string_view CHUNKER_READ_FAILURE_TEXT = "read file for chunking";

struct ChunkingMode {
  bool fixed = false;
  std::uint64_t step = 0;  // 1 to 262144 when fixed
  static ChunkingMode content_defined() { return {}; }
  static ChunkingMode fixed_size(std::uint64_t step) { return {true, step}; }
};

struct Chunk {
  io::SharedBytes data;  // a copy: it outlives the chunker's buffers
  std::uint64_t offset = 0;
};

// The memory a chunker of `length` bytes reserves: its buffers plus one
// maximum chunk (1,310,720 bytes for a file over 512 KiB).
std::uint64_t chunker_memory_bytes(std::uint64_t length);

class Chunker {
 public:
  // Waits for the byte budget; never fails. A step outside 1..262144 counts as 262144 or 1.
  static boost::asio::awaitable<Chunker> create(ChunkingMode mode, io::IoFile reader, std::uint64_t length);

  Chunker(Chunker&&) noexcept = default;
  Chunker& operator=(Chunker&&) noexcept = default;

  // The next chunk, none after the last. A read failure is reported once
  // ("read file for chunking"); every later call fails without reading.
  boost::asio::awaitable<std::expected<std::optional<Chunk>, error_set::StorageError>> next_chunk();

  // Number of reads started and the length of each (for tests of the read plan).
  const std::deque<std::uint64_t>& read_lengths() const { return read_lengths_; }
  bool double_buffered() const { return headroom_ != 0; }

 private:
  using Buffer = std::shared_ptr<io::GrowableBuffer>;
  using ReadResult = std::expected<Buffer, io::IoError>;

  Chunker() = default;
  void start_read_into(Buffer buffer);
  void start_read();
  void append_read(Buffer fresh, std::uint64_t count);
  void chunk_buffer();

  ChunkingMode mode_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> pending_;
  io::IoFile reader_;
  Buffer buffer_;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_len_ = 0;
  std::uint64_t headroom_ = 0;
  std::uint64_t consumed_ = 0;
  std::optional<vellumo::common::async::OneShotReceiver<ReadResult>> read_task_;
  std::uint64_t read_len_ = 0;
  Buffer spare_;
  std::uint64_t base_ = 0;
  std::uint64_t read_pos_ = 0;
  std::uint64_t end_ = 0;
  SemaphorePermit memory_permit_;
  bool failed_ = false;
  bool eof_ = false;
  std::deque<std::uint64_t> read_lengths_;
};

}  // namespace kestrine::storage
