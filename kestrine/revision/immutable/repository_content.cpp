/*
 * Writes content to, and reads a window of it from, the store of a repository context instead of a
 * `StoreHandle`. Both coroutines take the store, partition and remote from that context, pass the
 * work to the storage engine and convert a storage error to the library's error kind. They hold
 * the context by shared pointer, so it lives until they finish.
 */
#include "kestrine/revision/immutable/repository_content.h"

#include "kestrine/storage/remote_connection.h"

namespace kestrine::revision::immutable {

namespace {

// Converts the error and adds the context in one step, with the caller's line as its location.
error_set::LibraryErrorKind with_revision_context(error_set::StorageError error, std::string_view context,
                                                  std::source_location site = std::source_location::current()) {
  return error_set::convert_error_with_location<error_set::LibraryErrorKind>(
      std::move(error), error_set::Location::with_context(site, context));
}

}  // namespace

boost::asio::awaitable<repository::RepositoryResult<base::Address>> write_immutable_content(
    storage::WriteOptions options, std::shared_ptr<repository::RepositoryContext> repository,
    io::SharedBytes content, base::AddressContext context, storage::WriteCounts counts) {
  storage::StoreContext store;
  store.store = repository->immutable_store();
  store.partition = repository->partition();
  // Without `remote_write` the store context gets no remote, so the write stays local.
  if (options.remote_write != 0) store.remote = repository->remote_connection_if_used();
  store.counts = std::move(counts);
  // Checked before the engine is called; a dry run passes without a store.
  if (!store.store && options.dry_run == 0) {
    co_return std::unexpected(with_revision_context(
        error_set::traced_error_in<error_set::StorageError>("repository has no immutable store"),
        WRITING_IMMUTABLE_CONTEXT));
  }
  auto written = co_await storage::write_buffer(std::move(store), options, std::move(content), context);
  if (!written) co_return std::unexpected(with_revision_context(std::move(written.error()), WRITING_IMMUTABLE_CONTEXT));
  co_return written->address;
}

boost::asio::awaitable<repository::RepositoryResult<void>> read_immutable_into(
    std::shared_ptr<repository::RepositoryContext> repository, storage::ContentWindow range,
    storage::ReadOptions options, std::span<std::uint8_t> destination, base::Address address) {
  // `destination` is not owned here and must stay valid until the read completes.
  auto read = co_await storage::read_fragment_content_into(range, options, repository->immutable_store(),
                                                           repository->partition(), address, destination,
                                                           repository->remote_connection_if_used());
  if (!read) co_return std::unexpected(with_revision_context(std::move(read.error()), READING_IMMUTABLE_CONTEXT));
  co_return repository::RepositoryResult<void>{};
}

}  // namespace kestrine::revision::immutable
