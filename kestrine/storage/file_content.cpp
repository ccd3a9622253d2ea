/*
 * Opens, reads, examines and hashes files. Opening yields a handle with its size; read_into_window
 * fills part of a buffer from such a handle, and read_file_content uses it for a whole file. Hash
 * checks go by path instead: content_hash_matches asks cached_content_hash, which reads the file
 * only if FileHashes holds no hash yet. Reference arguments are used across suspensions, so the
 * caller must keep those objects alive until the coroutine ends.
 */
#include "kestrine/storage/file_content.h"

#include <cerrno>

#include <fmt/format.h>

#include "kestrine/storage/hashes.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

namespace {

// The InvalidInput kind matters: open_file_for_read_with_retry gives up at once on it.
io::IoError not_regular(const std::filesystem::path& path) {
  return io::IoError::custom(io::IoErrorKind::InvalidInput, fmt::format(fmt::runtime(NOT_REGULAR_FILE_TEXT),
                                                                        path.string()));
}

// A final link (ELOOP under O_NOFOLLOW), a folder, or another kind of entry.
bool is_not_regular_refusal(const io::IoError& error) {
  // InvalidInput counts only without an OS error, so a system code such as EINVAL keeps its own
  // error instead of being reported as a wrong kind of entry.
  return error.raw_os_error() == ELOOP || error.kind() == io::IoErrorKind::IsADirectory ||
         error.raw_os_error() == EISDIR ||
         (!error.has_os_error() && error.kind() == io::IoErrorKind::InvalidInput);
}

}  // namespace

base::RetryPolicy open_retry_policy() {
  return base::RetryPolicy{.delay_ms = 10, .max_delay_ms = 10000, .attempt = 0, .max_attempts = 10,
                           .jitter_factor = 0.5f};
}

io::IoTask<OpenedFile> open_file_for_read(std::filesystem::path path) {
  io::IoOpenOptions options;
  options.read = true;
  options.no_follow = true;
  auto open_awaitable = io::open(path, options);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) {
    if (is_not_regular_refusal(opened.error())) co_return std::unexpected(not_regular(path));
    co_return std::unexpected(opened.error());
  }
  // Asked of the open handle, not the path, so type and size belong to the file that will be read
  // even if the path is replaced meanwhile.
  auto file_metadata_awaitable = io::file_metadata(*opened);
  auto info = co_await std::move(file_metadata_awaitable);
  if (!info) co_return std::unexpected(info.error());
  // Needed although the open succeeded: on POSIX systems a folder can be opened for reading.
  if ((info->attributes & io::kAttributeDirectory) != 0 || info->is_link()) co_return std::unexpected(not_regular(path));
  co_return OpenedFile{std::move(*opened), info->size};
}

boost::asio::awaitable<std::expected<OpenedFile, error_set::StorageError>> open_file_for_read_with_retry(
    std::filesystem::path path, const vellumo::common::Clock& clock) {
  base::RetryPolicy policy = open_retry_policy();
  while (true) {
    auto open_file_for_read_awaitable = open_file_for_read(path);
    auto opened = co_await std::move(open_file_for_read_awaitable);
    if (opened) co_return std::move(*opened);
    const io::IoError& error = opened.error();
    // Waiting would not help a missing file or a wrong kind of entry. Other errors are retried
    // until retry_wait returns false, and then the last one is reported.
    if (io::is_absent(error) || error.kind() == io::IoErrorKind::InvalidInput) {
      co_return std::unexpected(
          error_set::storage_error_invalid_arguments(fmt::format("open file: {}: {}", path.string(), error.to_string())));
    }
    io::IoError held = error;
    if (!co_await base::retry_wait(policy, clock)) {
      co_return std::unexpected(error_set::StorageError(
          error_set::traced_error_with_context(std::move(held), fmt::format("open file: {}", path.string()))));
    }
  }
}

io::IoTask<std::shared_ptr<io::GrowableBuffer>> read_into_window(const io::IoFile& file, io::BufferWindow window,
                                                                 std::uint64_t offset) {
  // An empty file comes this way and gets its buffer back without an I/O call.
  if (window.length == 0) co_return std::move(window.buffer);
  auto chunked = window.as_chunked();
  auto read_exact_at_into_awaitable = io::read_exact_at_into(file, offset, std::move(chunked));
  auto filled = co_await std::move(read_exact_at_into_awaitable);
  if (!filled) co_return std::unexpected(filled.error());
  // No byte count comes back, so callers such as the chunker take the requested length as the
  // filled amount.
  co_return std::move(window.buffer);
}

io::IoTask<io::SharedBytes> read_file_content(const io::IoFile& file, std::uint64_t length) {
  auto buffer = std::make_shared<io::GrowableBuffer>(length);
  io::BufferWindow window{buffer, 0, length};  // named: GCC 12 ends a temporary inside co_await too early
  auto read_into_window_awaitable = read_into_window(file, std::move(window), 0);
  auto filled = co_await std::move(read_into_window_awaitable);
  if (!filled) co_return std::unexpected(filled.error());
  co_return io::SharedBytes(std::move(**filled));
}

boost::asio::awaitable<std::expected<io::SharedBytes, error_set::StorageError>> read_whole_file(
    std::filesystem::path path) {
  auto read_file_awaitable = io::read_file(path);
  auto content = co_await std::move(read_file_awaitable);
  if (!content) {
    co_return std::unexpected(error_set::StorageError(
        error_set::traced_error_with_context(content.error(), fmt::format("read file: {}", path.string()))));
  }
  co_return std::move(*content);
}

boost::asio::awaitable<std::expected<io::FileInfo, error_set::StorageError>> file_metadata(
    std::filesystem::path path) {
  auto metadata_awaitable = io::metadata(path);
  auto info = co_await std::move(metadata_awaitable);
  if (!info) {
    co_return std::unexpected(error_set::StorageError(error_set::traced_error_with_context(
        info.error(), fmt::format("failed to query file metadata: {}", path.string()))));
  }
  co_return std::move(*info);
}

boost::asio::awaitable<std::optional<base::Hash>> cached_content_hash(FileHashes& hashes, std::filesystem::path path,
                                                                      std::uint64_t size_hint) {
  // Checked before the permits are taken, so a known hash costs neither budget nor a read.
  if (auto kept = hashes.content_hash.get()) co_return kept;
  // A closed budget (never closed in practice) lets the read go on without permits.
  auto permit = co_await acquire_size_permits(size_hint);
  // The permit stays in its local until the return, covering both read and hashing. size_hint only
  // sets the size of the reservation; it does not limit the read.
  std::optional<base::Hash> hash;
  {
    auto read_whole_file_awaitable = read_whole_file(path);
    auto content = co_await std::move(read_whole_file_awaitable);
    // Nothing is stored on failure, so a later call tries the read again.
    if (!content) co_return std::nullopt;
    hash = payload_hash(content->span());
  }
  // Another caller may have stored a hash during the awaits, so a value handed back by set goes
  // before the one computed here.
  auto kept = hashes.content_hash.set(*hash);
  co_return kept ? kept : hash;
}

// A kept hash answers without looking at the path again, so hashes must belong to this path and
// its present content. Unreadable stays apart from Differs, as a failed read says nothing about
// the content.
boost::asio::awaitable<ContentMatch> content_hash_matches(FileHashes& hashes, std::filesystem::path path,
                                                          std::uint64_t size_hint, base::Hash expected) {
  auto cached_content_hash_awaitable = cached_content_hash(hashes, std::move(path), size_hint);
  auto hash = co_await std::move(cached_content_hash_awaitable);
  if (!hash) co_return ContentMatch::Unreadable;
  co_return *hash == expected ? ContentMatch::Matches : ContentMatch::Differs;
}

}  // namespace kestrine::storage
