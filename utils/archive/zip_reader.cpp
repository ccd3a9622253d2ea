/*
 * Reads a zip archive from its end: `open` finds the end record and takes the directory's place
 * from it or from its Zip64 counterpart, and `next_entry` then moves a cursor through the
 * directory's records. `read_entry_data` goes by the fields of the entry it is given and leaves
 * that cursor alone, so entries may be read in any order. Compressed blocks pass from an
 * EntryInput through a decoder into a CheckedOutput, which calls the sink. The sink gets bytes
 * before the CRC-32 is known, so they count only once the call has succeeded. The reader keeps a
 * pointer to its source, which must outlive it.
 */
#include "utils/archive/zip_reader.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/os_error/os_error.h"

namespace vellumo::utils::archive {

namespace {

// The signatures as `le32` returns them: the bytes 50 4B 05 06 in the file give 0x06054b50.
constexpr std::uint32_t kEndOfDirectorySignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectorySignature = 0x06064b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
// The fixed parts only; names, extra fields and comments of variable length follow them.
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndOfDirectorySize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
// Bytes moved per step while an entry is decompressed.
constexpr std::size_t kBlockSize = 64 * 1024;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: the bytes
// 34 12 give 0x1234. The caller must have made sure that both bytes exist.
std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t le32(const std::byte* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const std::byte* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

const std::string kTruncated = "zip archive is truncated or malformed";

// Reads compressed bytes of one entry in blocks.
class EntryInput {
 public:
  // A returned block lies in `buffer_` and is overwritten by the next call of `next`, so a decoder
  // must have consumed it before asking again.
  EntryInput(const RandomAccessSource& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), offset_(offset), left_(size), buffer_(kBlockSize) {}

  // The next block; empty at the end.
  std::expected<std::span<const std::byte>, std::string> next() {
    // The minimum is taken in 64 bits before narrowing. An entry of 150000 bytes comes as blocks
    // of 65536, 65536 and 18928.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    if (n == 0) return std::span<const std::byte>();
    if (auto read = source_.read_at(offset_, std::span(buffer_.data(), n)); !read) return std::unexpected(read.error());
    offset_ += n;
    left_ -= n;
    return std::span<const std::byte>(buffer_.data(), n);
  }
  bool done() const { return left_ == 0; }

 private:
  const RandomAccessSource& source_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::vector<std::byte> buffer_;
};

// Counts and checks what goes to the sink.
class CheckedOutput {
 public:
  // Both arguments are held by reference and must outlive this object.
  CheckedOutput(const ZipEntry& entry, const ZipDataSink& sink) : entry_(entry), sink_(sink) {}

  std::expected<void, std::string> put(std::span<const std::byte> bytes) {
    // A decoder round may produce nothing; the sink is not called for it.
    if (bytes.empty()) return {};
    written_ += bytes.size();
    // Tested before the sink is called, so the sink never receives more than the recorded size,
    // however far the data expands. With 100000 recorded, a second block of 65536 bytes makes
    // 131072 and is refused whole.
    if (written_ > entry_.uncompressed_size) {
      return std::unexpected(fmt::format("zip entry {} is larger than its recorded size", entry_.name));
    }
    crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    return sink_(bytes);
  }

  // Compares totals, so it is meaningful only after the decoder has delivered everything.
  std::expected<void, std::string> finish() const {
    if (written_ != entry_.uncompressed_size) {
      return std::unexpected(fmt::format("zip entry {} is shorter than its recorded size", entry_.name));
    }
    if (crc_ != entry_.crc32) return std::unexpected(fmt::format("zip entry {} fails its CRC-32 check", entry_.name));
    return {};
  }

 private:
  const ZipEntry& entry_;
  const ZipDataSink& sink_;
  std::uint64_t written_ = 0;
  // Given a null buffer, zlib returns the starting value of the checksum.
  uLong crc_ = ::crc32_z(0, nullptr, 0);
};

// Stored data has no end marker; the empty block after the last byte ends the loop.
std::expected<void, std::string> copy_stored(EntryInput& input, CheckedOutput& output) {
  for (;;) {
    auto block = input.next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) return {};
    if (auto put = output.put(*block); !put) return put;
  }
}

// The stream's own end marker ends the loop; running out of input before it is an error.
std::expected<void, std::string> inflate_deflate(EntryInput& input, CheckedOutput& output) {
  z_stream stream{};
  // Negative window bits select raw Deflate: zip entries carry no zlib or gzip header around the
  // data.
  if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start Deflate decoder"));
  // Made only after the decoder has started; it releases zlib's state on each return below.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, ::inflateEnd);
  std::vector<std::byte> out(kBlockSize);
  bool output_full = false;
  for (;;) {
    // A full output buffer may mean that the decoder still holds output, so it is called again
    // before more input is fetched. Otherwise an entry whose last output just fills the buffer
    // could be reported as ending early.
    if (stream.avail_in == 0 && !output_full) {
      auto block = input.next();
      if (!block) return std::unexpected(block.error());
      if (block->empty()) return std::unexpected(std::string("Deflate stream of a zip entry ends early"));
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(block->data()));
      stream.avail_in = static_cast<uInt>(block->size());
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = ::inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that this round could make no progress, as can happen in the extra
    // call after a full buffer. The output is then not full, so the next round fetches input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(
          fmt::format("Deflate data of a zip entry is corrupt: {}", stream.msg ? stream.msg : "error"));
    }
    if (auto put = output.put(std::span(out.data(), out.size() - stream.avail_out)); !put) return put;
    if (rc == Z_STREAM_END) return {};
    output_full = stream.avail_out == 0;
  }
}

// The same loop as for Deflate, with the same rule about a full output buffer.
std::expected<void, std::string> decompress_bzip2(EntryInput& input, CheckedOutput& output) {
  bz_stream stream{};
  if (::BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::unexpected(std::string("cannot start bzip2 decoder"));
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&stream, ::BZ2_bzDecompressEnd);
  std::vector<std::byte> out(kBlockSize);
  bool output_full = false;
  for (;;) {
    if (stream.avail_in == 0 && !output_full) {
      auto block = input.next();
      if (!block) return std::unexpected(block.error());
      if (block->empty()) return std::unexpected(std::string("bzip2 stream of a zip entry ends early"));
      stream.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(block->data()));
      stream.avail_in = static_cast<unsigned>(block->size());
    }
    stream.next_out = reinterpret_cast<char*>(out.data());
    stream.avail_out = static_cast<unsigned>(out.size());
    const int rc = ::BZ2_bzDecompress(&stream);
    // Unlike zlib, bzip2 also answers BZ_OK when it could make no progress, so no third code has
    // to be let through.
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      return std::unexpected(fmt::format("bzip2 data of a zip entry is corrupt (code {})", rc));
    }
    if (auto put = output.put(std::span(out.data(), out.size() - stream.avail_out)); !put) return put;
    if (rc == BZ_STREAM_END) return {};
    output_full = stream.avail_out == 0;
  }
}

// Zstandard data may consist of several frames in a row, so the end of the input ends the loop,
// not the end of a frame.
std::expected<void, std::string> decompress_zstandard(EntryInput& input, CheckedOutput& output) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(::ZSTD_createDStream(), ::ZSTD_freeDStream);
  if (!stream) return std::unexpected(std::string("cannot start Zstandard decoder"));
  std::vector<std::byte> out(kBlockSize);
  ZSTD_inBuffer in{nullptr, 0, 0};
  // Starts at 1 so that an entry without any compressed bytes is refused: no frame was completed.
  std::size_t last = 1;  // 0 once a frame has been completed and flushed
  bool output_full = false;
  for (;;) {
    if (in.pos == in.size && !output_full) {
      auto block = input.next();
      if (!block) return std::unexpected(block.error());
      if (block->empty()) {
        if (last != 0) return std::unexpected(std::string("Zstandard stream of a zip entry ends early"));
        return {};
      }
      in = ZSTD_inBuffer{block->data(), block->size(), 0};
    }
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    last = ::ZSTD_decompressStream(stream.get(), &o, &in);
    // The return value is either a hint or an error code, and only this test tells them apart.
    if (::ZSTD_isError(last)) {
      return std::unexpected(fmt::format("Zstandard data of a zip entry is corrupt: {}", ::ZSTD_getErrorName(last)));
    }
    if (auto put = output.put(std::span(out.data(), o.pos)); !put) return put;
    output_full = o.pos == o.size;
  }
}

}  // namespace

std::expected<void, std::string> MemorySource::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  // Compared by subtraction because `offset + buffer.size()` could wrap around and pass. With 100
  // bytes held, 20 bytes at offset 90 are refused, as only 10 remain.
  if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) return std::unexpected(kTruncated);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
  return {};
}

std::expected<void, std::string> FileSource::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  if (offset > size_ || buffer.size() > size_ - offset) return std::unexpected(kTruncated);
  std::size_t done = 0;
  // `pread` may deliver less than asked, so it is repeated until the buffer is full. It neither
  // uses nor moves the descriptor's own file position.
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error_text());
    }
    // The file ends before the size given to the constructor; without this return the loop would
    // never finish.
    if (n == 0) return std::unexpected(kTruncated);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<ZipReader, std::string> ZipReader::open(const RandomAccessSource& source) {
  const std::uint64_t size = source.size();
  if (size < kEndOfDirectorySize) return std::unexpected(std::string("not a zip archive: no end of central directory"));
  // The archive comment's length is a 16-bit field, so the end record starts at most 65557 bytes
  // before the end, and a longer tail is not needed.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndOfDirectorySize + kMaxCommentSize));
  std::vector<std::byte> tail(tail_size);
  if (auto read = source.read_at(size - tail_size, tail); !read) return std::unexpected(read.error());

  std::optional<std::size_t> end_at;
  // Runs backward from the last place where a whole record fits, so the match nearest the end
  // wins. A tail of 100 bytes is tried from 78 down to 0.
  for (std::size_t i = tail_size - kEndOfDirectorySize + 1; i-- > 0;) {
    if (le32(tail.data() + i) == kEndOfDirectorySignature) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::unexpected(std::string("not a zip archive: no end of central directory"));
  const std::byte* end = tail.data() + *end_at;
  // For an archive of 100000 bytes with no comment, the tail starts at 34443 and the record is
  // found at 65535 in it, which gives 99978.
  const std::uint64_t end_offset = size - tail_size + *end_at;

  ZipReader reader(source);
  reader.entry_count_ = le16(end + 10);
  std::uint64_t directory_size = le32(end + 12);
  std::uint64_t directory_offset = le32(end + 16);
  // The directory must end before the record that describes it.
  std::uint64_t directory_limit = end_offset;

  // A Zip64 locator stands directly before the end record. Without its signature the values read
  // above stay in force.
  if (end_offset >= kZip64LocatorSize) {
    std::array<std::byte, kZip64LocatorSize> locator{};
    if (auto read = source.read_at(end_offset - kZip64LocatorSize, locator); !read) return std::unexpected(read.error());
    if (le32(locator.data()) == kZip64LocatorSignature) {
      const std::uint64_t record_offset = le64(locator.data() + 8);
      // The 56 bytes of the record must fit between its offset and the locator; the first test
      // keeps the subtraction in the second from wrapping.
      if (record_offset > end_offset - kZip64LocatorSize ||
          end_offset - kZip64LocatorSize - record_offset < kZip64EndOfDirectorySize) {
        return std::unexpected(kTruncated);
      }
      std::array<std::byte, kZip64EndOfDirectorySize> record{};
      if (auto read = source.read_at(record_offset, record); !read) return std::unexpected(read.error());
      if (le32(record.data()) != kZip64EndOfDirectorySignature) return std::unexpected(kTruncated);
      // The 64-bit values replace the short ones, and the limit moves down to the start of this
      // record.
      reader.entry_count_ = le64(record.data() + 32);
      directory_size = le64(record.data() + 40);
      directory_offset = le64(record.data() + 48);
      directory_limit = record_offset;
    }
  }
  // From here on `directory_offset_` is never above `directory_end_`, which the subtractions in
  // `next_entry` rely on.
  if (directory_offset > directory_limit || directory_size > directory_limit - directory_offset) {
    return std::unexpected(kTruncated);
  }
  reader.directory_offset_ = directory_offset;
  reader.directory_end_ = directory_offset + directory_size;
  return reader;
}

std::expected<std::optional<ZipEntry>, std::string> ZipReader::next_entry() {
  // The count ends the walk, not the directory's end: a count that is too high fails at the next
  // check.
  if (entries_read_ == entry_count_) return std::optional<ZipEntry>();
  if (directory_end_ - directory_offset_ < kCentralHeaderSize) return std::unexpected(kTruncated);
  std::array<std::byte, kCentralHeaderSize> header{};
  if (auto read = source_->read_at(directory_offset_, header); !read) return std::unexpected(read.error());
  if (le32(header.data()) != kCentralHeaderSignature) return std::unexpected(kTruncated);

  ZipEntry entry;
  entry.flags = le16(header.data() + 8);
  entry.method = le16(header.data() + 10);
  entry.crc32 = le32(header.data() + 16);
  entry.compressed_size = le32(header.data() + 20);
  entry.uncompressed_size = le32(header.data() + 24);
  const std::size_t name_size = le16(header.data() + 28);
  const std::size_t extra_size = le16(header.data() + 30);
  const std::size_t comment_size = le16(header.data() + 32);
  entry.local_header_offset = le32(header.data() + 42);
  const std::uint64_t record_size = kCentralHeaderSize + name_size + extra_size + comment_size;
  // Covers the comment too, which is skipped without being read; this keeps the cursor from
  // passing the directory's end.
  if (directory_end_ - directory_offset_ < record_size) return std::unexpected(kTruncated);

  std::vector<std::byte> variable(name_size + extra_size);
  if (auto read = source_->read_at(directory_offset_ + kCentralHeaderSize, variable); !read) {
    return std::unexpected(read.error());
  }
  // Raw bytes, neither checked nor converted: a caller that builds a path from the name has to
  // check it first.
  entry.name.assign(reinterpret_cast<const char*>(variable.data()), name_size);

  // Zip64: the fields that hold all ones in the fixed header follow in the extra field, in order.
  const bool wide_uncompressed = entry.uncompressed_size == 0xFFFFFFFF;
  const bool wide_compressed = entry.compressed_size == 0xFFFFFFFF;
  const bool wide_offset = entry.local_header_offset == 0xFFFFFFFF;
  if (wide_uncompressed || wide_compressed || wide_offset) {
    const std::byte* extra = variable.data() + name_size;
    std::size_t at = 0;
    bool found = false;
    // Each field is a 2-byte id, a 2-byte length and that many bytes; fields with another id are
    // stepped over.
    while (extra_size - at >= 4) {
      const std::uint16_t id = le16(extra + at);
      const std::size_t length = le16(extra + at + 2);
      // A field claiming more bytes than remain ends the search, which then fails below as not
      // found.
      if (extra_size - at - 4 < length) break;
      if (id == kZip64ExtraId) {
        const std::byte* field = extra + at + 4;
        std::size_t left = length;
        // Takes the next 8 bytes of the field, or fails if fewer are left.
        auto take = [&](std::uint64_t& value) {
          if (left < 8) return false;
          value = le64(field);
          field += 8;
          left -= 8;
          return true;
        };
        // The order of these tests is the order of the values in the field, and only values marked
        // as wide are present. If just the offset is all ones, the first 8 bytes are the offset.
        if ((wide_uncompressed && !take(entry.uncompressed_size)) || (wide_compressed && !take(entry.compressed_size)) ||
            (wide_offset && !take(entry.local_header_offset))) {
          return std::unexpected(kTruncated);
        }
        found = true;
        break;
      }
      at += 4 + length;
    }
    if (!found) return std::unexpected(kTruncated);
  }

  // Advanced only after the whole record was accepted, so after an error the reader still stands
  // at the same record.
  directory_offset_ += record_size;
  ++entries_read_;
  return std::optional<ZipEntry>(std::move(entry));
}

std::expected<void, std::string> ZipReader::read_entry_data(const ZipEntry& entry, const ZipDataSink& sink) const {
  if ((entry.flags & kEncryptedFlag) != 0) {
    return std::unexpected(fmt::format("zip entry {} is encrypted, which is not supported", entry.name));
  }
  // Checked before anything is read, and it lets the `default` case below stand for Zstandard
  // alone.
  if (entry.method != kZipMethodStored && entry.method != kZipMethodDeflate && entry.method != kZipMethodBzip2 &&
      entry.method != kZipMethodZstandard) {
    return std::unexpected(fmt::format("zip entry {} uses unsupported compression method {}", entry.name, entry.method));
  }
  std::array<std::byte, kLocalHeaderSize> header{};
  if (auto read = source_->read_at(entry.local_header_offset, header); !read) return std::unexpected(read.error());
  if (le32(header.data()) != kLocalHeaderSignature) return std::unexpected(kTruncated);
  // The lengths come from the local header, since its extra field may differ from the directory's.
  // A header at 1000 with an 8-byte name and 28 extra bytes puts the data at 1066.
  const std::uint64_t data_offset = entry.local_header_offset + kLocalHeaderSize + le16(header.data() + 26) +
                                    le16(header.data() + 28);
  const std::uint64_t size = source_->size();
  if (data_offset > size || entry.compressed_size > size - data_offset) return std::unexpected(kTruncated);

  EntryInput input(*source_, data_offset, entry.compressed_size);
  CheckedOutput output(entry, sink);
  std::expected<void, std::string> decoded;
  switch (entry.method) {
    case kZipMethodStored:
      // Nothing is decoded here, so the two recorded sizes must agree.
      if (entry.compressed_size != entry.uncompressed_size) return std::unexpected(kTruncated);
      decoded = copy_stored(input, output);
      break;
    case kZipMethodDeflate:
      // With no compressed bytes the decoder would report an early end, so an entry with both
      // sizes zero skips it; `finish` still checks its CRC-32.
      decoded = entry.uncompressed_size == 0 && entry.compressed_size == 0 ? std::expected<void, std::string>()
                                                                           : inflate_deflate(input, output);
      break;
    case kZipMethodBzip2:
      decoded = decompress_bzip2(input, output);
      break;
    default:
      decoded = decompress_zstandard(input, output);
      break;
  }
  if (!decoded) return decoded;
  return output.finish();
}

}  // namespace vellumo::utils::archive
