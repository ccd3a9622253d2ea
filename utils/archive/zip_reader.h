// A streaming reader of zip archives: the central directory is walked one entry at a time and
// each entry's bytes are decompressed in bounded blocks while they are handed to a sink, so
// memory stays flat whatever the archive's size. Stored, Deflate, bzip2 and Zstandard (method 93)
// entries are read; Zip64 sizes and offsets are understood. Every count, size and offset read
// from the archive is checked against the archive's length before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumo::utils::archive {

/// Bytes that can be read at any offset: a file or, in tests and fuzzing, a buffer.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual std::uint64_t size() const = 0;
  /// Fills all of `buffer` from `offset`; an error (or a short read) is a text.
  virtual std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::byte> buffer) const = 0;
};

/// A source over bytes held by the caller.
class MemorySource final : public RandomAccessSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override;

 private:
  std::span<const std::byte> bytes_;
};

/// A source over an open file descriptor (not owned), read with pread.
class FileSource final : public RandomAccessSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;
inline constexpr std::uint16_t kZipMethodBzip2 = 12;
inline constexpr std::uint16_t kZipMethodZstandard = 93;

/// One central-directory record.
struct ZipEntry {
  std::string name;  // the raw name bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

/// Receives an entry's decompressed bytes block by block; an error ends the read.
using ZipDataSink = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

class ZipReader {
 public:
  /// Finds the end of the central directory (Zip64 too); an archive without one is refused.
  static std::expected<ZipReader, std::string> open(const RandomAccessSource& source);

  /// The next entry in central-directory order, or none after the last.
  std::expected<std::optional<ZipEntry>, std::string> next_entry();

  /// Decompresses `entry` into `sink`, checking its size and CRC-32. Encrypted entries and other
  /// methods are refused.
  std::expected<void, std::string> read_entry_data(const ZipEntry& entry, const ZipDataSink& sink) const;

  std::uint64_t entry_count() const { return entry_count_; }

 private:
  explicit ZipReader(const RandomAccessSource& source) : source_(&source) {}

  const RandomAccessSource* source_;
  std::uint64_t entry_count_ = 0;
  std::uint64_t entries_read_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t directory_end_ = 0;
};

}  // namespace vellumo::utils::archive
