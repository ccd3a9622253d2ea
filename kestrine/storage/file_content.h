// The storage layer's way into working-copy files: opening a regular file for
// reading (never through a link, retrying passing failures), exact range reads
// into a caller's buffer window, whole small files and metadata. All of it goes
// through the file I/O driver.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/clock/clock.h"
#include "kestrine/base/retry.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/file_hashes.h"

namespace kestrine::storage {

inline constexpr std::string_view NOT_REGULAR_FILE_TEXT = "not a regular file: {}";

struct OpenedFile {
  io::IoFile file;
  std::uint64_t size = 0;
};

// The retry policy of one open: 10 ms doubling up to 10 s, 10 waits, jitter 0.5.
base::RetryPolicy open_retry_policy();

// Opens read-only without following a final link; a link, a folder or any
// other entry that is not a regular file is the invalid-input error
// "not a regular file: <path>".
io::IoTask<OpenedFile> open_file_for_read(std::filesystem::path path);

// As open_file_for_read; a missing or refused path fails at once with
// InvalidArguments "open file: <path>: <error>", any other failure is retried
// after the policy's waits on `clock` and then fails with Internal
// "open file: <path>" (the last error as source).
boost::asio::awaitable<std::expected<OpenedFile, error_set::StorageError>> open_file_for_read_with_retry(
    std::filesystem::path path, const vellumo::common::Clock& clock = vellumo::common::system_clock());

// Fills window.length bytes of window.buffer from window.start with the file's
// bytes from `offset`; a file that ends first fails (unexpected end of file).
io::IoTask<std::shared_ptr<io::GrowableBuffer>> read_into_window(const io::IoFile& file, io::BufferWindow window,
                                                                 std::uint64_t offset);

// The first `length` bytes of the file.
io::IoTask<io::SharedBytes> read_file_content(const io::IoFile& file, std::uint64_t length);

// A whole file of at most 8 MiB; Internal "read file: <path>" otherwise.
boost::asio::awaitable<std::expected<io::SharedBytes, error_set::StorageError>> read_whole_file(
    std::filesystem::path path);

// Internal "failed to query file metadata: <path>" on failure.
boost::asio::awaitable<std::expected<io::FileInfo, error_set::StorageError>> file_metadata(
    std::filesystem::path path);

enum class ContentMatch : std::uint8_t { Matches, Differs, Unreadable };

// The BLAKE3 of a whole small file (read whole: at most 8 MiB), kept in the
// record's content_hash cell; a kept hash is used without reading. None when
// the file cannot be read. `size_hint` only sizes the byte budget taken.
boost::asio::awaitable<std::optional<base::Hash>> cached_content_hash(FileHashes& hashes, std::filesystem::path path,
                                                                      std::uint64_t size_hint);
boost::asio::awaitable<ContentMatch> content_hash_matches(FileHashes& hashes, std::filesystem::path path,
                                                          std::uint64_t size_hint, base::Hash expected);

}  // namespace kestrine::storage
