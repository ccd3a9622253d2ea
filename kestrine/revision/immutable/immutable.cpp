// Whole-payload reads and writes through the store handle, over the storage
// engine's writer and defragmenting readers.
#include "kestrine/revision/immutable/immutable.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/storage/remote_connection.h"

namespace kestrine::revision::immutable {

namespace {

// The default argument is evaluated where `internal` is called, so the traced location is the
// failing line of the caller and not this helper.
StoreError internal(std::string message, std::source_location site = std::source_location::current()) {
  return error_set::traced_error_in<StoreError>(message, site);
}

// Makes an owned copy, so the result stays valid after the storage engine's shared buffer is
// released. Empty bytes give an empty vector.
std::vector<std::uint8_t> to_vector(const io::SharedBytes& bytes) {
  std::span<const std::uint8_t> span = bytes.span();
  return std::vector<std::uint8_t>(span.begin(), span.end());
}

// The content at `address`, or the window of it, as the storage engine reads it.
boost::asio::awaitable<ImmutableResult<storage::LoadedFragment>> read_content(const StoreHandle& handle,
                                                                              storage::ContentWindow range,
                                                                              const ReadOptions& options,
                                                                              base::Address address) {
  // A content the local store gives at once costs no chain of suspensions.
  if (auto now = storage::read_fragment_content_now(range, options, handle.store.get(), handle.partition, address)) {
    // The immediate read has no way to report an error: it gives the content or nothing. Nothing
    // means falling through to the awaited read below, which produces the real answer or the
    // error.
    co_return std::move(*now);
  }
  // Unlike the immediate attempt, this read gets the shared store pointer and the remote, so a
  // payload missing locally can still be fetched. `handle` and `options` are references held
  // across the suspension, so callers must keep both alive until the read completes.
  auto read_fragment_content_awaitable = storage::read_fragment_content(range, options, handle.store, handle.partition,
                                                                        address, handle.remote);
  co_return co_await std::move(read_fragment_content_awaitable);
}

}  // namespace

// Takes the error by value, adds one location to its trace and hands it back, which lets callers
// wrap a moved error inside a `co_return`. The default `site` in the declaration resolves to the
// caller's line.
StoreError with_context(StoreError error, std::string_view context, std::source_location site) {
  error_set::push_error_location(error, error_set::Location::with_context(site, context));
  return error;
}

// Works on its own copy, so the repository's options are untouched. With 0x40000 (262144) byte
// chunks, a payload of 600000 bytes is cut at 262144 and 524288 and ends in a chunk of 75712.
// Without `header`, bit 17 keeps whatever value the caller passed in; it is not cleared.
WriteOptions state_write_options(WriteOptions repository, bool header) {
  repository.fixed_size_chunk = 0x40000;
  repository.flag_bit16 = 1;
  if (header) repository.flag_bit17 = 1;
  return repository;
}

// The relay is looked up once, here, and not at each write. A tracker made outside an execution
// context therefore stays silent even if it is later used inside one.
std::shared_ptr<storage::WriteTracker> new_write_tracker() {
  auto context = api::ExecutionContext::try_current();
  std::shared_ptr<api::EventRelay> relay = context ? context->relay() : nullptr;
  if (!relay) return std::make_shared<storage::WriteTracker>();
  // The callback holds the relay weakly, so a tracker that outlives its execution context does not
  // keep the relay alive. Once the relay is gone, the callback returns without sending anything.
  std::weak_ptr<api::EventRelay> weak = relay;
  return std::make_shared<storage::WriteTracker>([weak](const base::Fragment& fragment, bool already_known) {
    auto target = weak.lock();
    if (!target) return;
    api::KestrineFragmentWriteEventData data{};
    data.fragment = fragment;
    data.deduplicated = already_known ? 1 : 0;
    target->send(api::make_event(data));
  });
}

// The hash covers the content alone and the context is only attached beside it, so the same bytes
// under two contexts give addresses with equal hashes.
base::Address payload_address(std::span<const std::uint8_t> content, base::AddressContext context) {
  base::Address address;
  address.hash = storage::payload_hash(content);
  address.context = context;
  return address;
}

boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_block(const StoreHandle& handle,
                                                                                       base::Address address,
                                                                                       const ReadOptions& options,
                                                                                       std::size_t size) {
  // One byte past the record is enough to tell a longer content; more is never read.
  const storage::ContentWindow window = std::make_pair(std::uint64_t{0}, std::uint64_t{size} + 1);
  // For a size of 100 the window is [0, 101): a longer content yields 101 bytes and a shorter one
  // fewer than 100, so both fail the comparison below. The zero hash gets no special treatment
  // here; `read_immutable_record` handles it before calling.
  auto loaded = co_await read_content(handle, window, options, address);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Both sizes have to agree: the one the fragment states for its content and the number of bytes
  // actually delivered. Callers can then decode a fixed layout from the result without checking
  // its length again.
  if (loaded->fragment.size_content != size || loaded->payload.size() != size) {
    co_return std::unexpected(
        internal(fmt::format("unexpected size: slice {} vs buffer {}", loaded->fragment.size_content, size)));
  }
  co_return to_vector(loaded->payload);
}

std::optional<std::vector<std::uint8_t>> read_immutable_block_now(const StoreHandle& handle, base::Address address,
                                                                 const ReadOptions& options, std::size_t size) {
  // Same window as the awaited read, so both accept exactly the same contents.
  const storage::ContentWindow window = std::make_pair(std::uint64_t{0}, std::uint64_t{size} + 1);
  auto loaded = storage::read_fragment_content_now(window, options, handle.store.get(), handle.partition, address);
  // A content of the wrong size is answered with none, just like a miss. The caller then goes
  // through `read_immutable_block`, which meets the same mismatch and reports it. `loaded` must be
  // tested first, as the other two conditions dereference it.
  if (!loaded || loaded->fragment.size_content != size || loaded->payload.size() != size) return std::nullopt;
  return to_vector(loaded->payload);
}

std::optional<std::vector<std::uint8_t>> read_immutable_defragmented_now(const StoreHandle& handle,
                                                                         base::Address address,
                                                                         const ReadOptions& options,
                                                                         std::optional<std::uint64_t> max_size) {
  // This is an engaged optional holding an empty vector, which callers must keep apart from
  // `std::nullopt`: the first is a final answer, the second asks for the awaited read.
  if (address.hash == base::Hash{}) return std::vector<std::uint8_t>{};
  ReadOptions bounded = options;
  // The tighter bound wins. With 1000 in the options, a `max_size` of 500 lowers it to 500, while
  // 2000 leaves it at 1000. If only one of the two is set, that one applies; with neither, this
  // layer adds no bound.
  if (max_size && (!bounded.max_content_size || *max_size < *bounded.max_content_size)) {
    bounded.max_content_size = max_size;
  }
  auto loaded = storage::read_fragment_content_now(std::nullopt, bounded, handle.store.get(), handle.partition, address);
  if (!loaded) return std::nullopt;
  return to_vector(loaded->payload);
}

boost::asio::awaitable<ImmutableResult<io::SharedBytes>> read_immutable_defragmented_shared(
    const StoreHandle& handle, base::Address address, const ReadOptions& options,
    std::optional<std::uint64_t> max_size) {
  if (address.hash == base::Hash{}) co_return io::SharedBytes{};
  // `read_content` takes its options by reference, so the adjusted copy has to live in this
  // coroutine's frame until the awaited read is done.
  ReadOptions bounded = options;
  if (max_size && (!bounded.max_content_size || *max_size < *bounded.max_content_size)) {
    bounded.max_content_size = max_size;
  }
  auto loaded = co_await read_content(handle, std::nullopt, bounded, address);
  if (!loaded) co_return std::unexpected(with_context(std::move(loaded.error()), READING_IMMUTABLE_CONTEXT));
  // Hands over the engine's buffer by move; this is the only difference from
  // `read_immutable_defragmented`, which copies the bytes into a vector.
  co_return std::move(loaded->payload);
}

boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_defragmented(
    const StoreHandle& handle, base::Address address, const ReadOptions& options,
    std::optional<std::uint64_t> max_size) {
  if (address.hash == base::Hash{}) co_return std::vector<std::uint8_t>{};
  ReadOptions bounded = options;
  if (max_size && (!bounded.max_content_size || *max_size < *bounded.max_content_size)) {
    bounded.max_content_size = max_size;
  }
  // No window is given, so the whole content is read, limited only by the bound worked out above.
  auto loaded = co_await read_content(handle, std::nullopt, bounded, address);
  if (!loaded) co_return std::unexpected(with_context(std::move(loaded.error()), READING_IMMUTABLE_CONTEXT));
  co_return to_vector(loaded->payload);
}

// Has no `max_size` of its own: a bound already present in `options` is passed on as it stands.
boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable(const StoreHandle& handle,
                                                                                 storage::ContentWindow range,
                                                                                 const ReadOptions& options,
                                                                                 base::Address address) {
  if (address.hash == base::Hash{}) co_return std::vector<std::uint8_t>{};
  auto loaded = co_await read_content(handle, range, options, address);
  if (!loaded) co_return std::unexpected(with_context(std::move(loaded.error()), READING_IMMUTABLE_CONTEXT));
  co_return to_vector(loaded->payload);
}

boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_record(const StoreHandle& handle,
                                                                                        const ReadOptions& options,
                                                                                        base::Address address,
                                                                                        std::size_t size) {
  // Gives the same length as a successful read, so callers can decode either result alike. The
  // parentheses matter: braces would select the initializer-list constructor instead of a count
  // and a fill value.
  if (address.hash == base::Hash{}) co_return std::vector<std::uint8_t>(size, 0);
  co_return co_await read_immutable_block(handle, address, options, size);
}

// Asks only the store and never the remote. A missing store and a failed lookup both end as false,
// so false does not prove that the content is absent.
boost::asio::awaitable<bool> immutable_exists_locally(const StoreHandle& handle, base::Address address) {
  if (!handle.store) co_return false;
  // The store resolves addresses in batches, so one address goes in as an array of one. Both
  // arrays live in the coroutine frame and stay valid while the lookup is suspended.
  std::array<base::Address, 1> addresses{address};
  std::array<storage::ResolveResult, 1> results{};
  auto resolved = co_await handle.store->resolve(handle.partition, addresses, results);
  if (!resolved) co_return false;
  // Level 0 never counts, even if the store's required level were 0. With a required level of 2, a
  // result of 1 gives false and a result of 3 gives true.
  co_return results[0].match_level != 0 && results[0].match_level >= handle.store->resolve_match_level();
}

boost::asio::awaitable<ImmutableResult<void>> read_immutable_into(const StoreHandle& handle,
                                                                 storage::ContentWindow range,
                                                                 const ReadOptions& options,
                                                                 std::span<std::uint8_t> destination,
                                                                 base::Address address) {
  // There is no shortcut for the zero hash here, unlike in the reads that return a buffer. The
  // memory behind `destination` belongs to the caller and must stay valid until the await ends.
  auto read_fragment_content_into_awaitable = storage::read_fragment_content_into(
      range, options, handle.store, handle.partition, address, destination, handle.remote);
  auto read = co_await std::move(read_fragment_content_into_awaitable);
  if (!read) co_return std::unexpected(with_context(std::move(read.error()), READING_IMMUTABLE_CONTEXT));
  co_return ImmutableResult<void>{};
}

// The handle and path are the coroutine's own, but `hashes` is a reference and must outlive the
// await.
boost::asio::awaitable<ImmutableResult<storage::StoredContentComparison>> compare_immutable_content(
    StoreHandle handle, bool check_size, std::uint64_t stored_size, std::filesystem::path path,
    storage::FileHashes& hashes, base::Address address) {
  auto op = storage::compare_file_with_stored(check_size, stored_size, handle.store, std::move(path), hashes,
                                              handle.partition, address, handle.remote);
  auto compared = co_await std::move(op);
  if (!compared) co_return std::unexpected(with_context(std::move(compared.error()), COMPARING_CONTENT_CONTEXT));
  co_return *compared;
}

// There are three outcomes: an error, a leaf's bytes, or a successful but empty optional, which
// callers must test before using the value.
boost::asio::awaitable<ImmutableResult<std::optional<io::SharedBytes>>> read_immutable_leaf(const StoreHandle& handle,
                                                                                          const ReadOptions& options,
                                                                                          base::Address address) {
  auto read_leaf_payload_awaitable = storage::read_leaf_payload(options, handle.store, handle.partition, address,
                                                                handle.remote);
  auto read = co_await std::move(read_leaf_payload_awaitable);
  if (!read) co_return std::unexpected(with_context(std::move(read.error()), READING_IMMUTABLE_CONTEXT));
  co_return std::move(*read);
}

boost::asio::awaitable<std::vector<std::optional<io::SharedBytes>>> read_local_immutable_leaves(
    const StoreHandle& handle, std::vector<base::Address> addresses) {
  // No remote is passed and no error can be returned, so a caller learns of an unanswered address
  // only from its empty entry.
  auto reading = storage::read_local_leaves(handle.store, handle.partition, std::move(addresses));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<ImmutableResult<void>> read_immutable_to_file(StoreHandle handle, ReadOptions options,
                                                                    base::Address address,
                                                                    std::filesystem::path path) {
  // Refuses paths such as "out/" or an empty one before any store access, since they name no file
  // to create or replace.
  if (!path.has_filename()) co_return std::unexpected(internal(fmt::format("not a file path: {}", path.string())));
  // Streamed through a temporary file beside the destination (a tree is never
  // held whole in memory), then renamed over the destination; flushed to disk
  // first when the options ask for it. With direct writes the destination
  // itself is written.
  storage::PayloadFileRequest request;
  request.options = options;
  request.store = handle.store;
  request.partition = handle.partition;
  request.address = address;
  request.destination = std::move(path);
  request.flush = options.flush_file;
  // A link at the destination is replaced, never written through.
  std::error_code ignored;
  // Tests `request.destination` because `path` has already been moved from. If the link check
  // itself fails, for instance because nothing exists there yet, it yields false, so direct
  // writing goes ahead. An existing link turns direct writing off and takes the temporary file
  // route.
  request.in_place = options.direct_write && !std::filesystem::is_symlink(request.destination, ignored);
  request.remote = handle.remote;
  auto read_payload_to_file_awaitable = storage::read_payload_to_file(std::move(request));
  auto written = co_await std::move(read_payload_to_file_awaitable);
  if (!written) co_return std::unexpected(with_context(std::move(written.error()), READING_IMMUTABLE_CONTEXT));
  co_return ImmutableResult<void>{};
}

boost::asio::awaitable<ImmutableResult<base::Hash>> write_immutable_block(const StoreHandle& handle,
                                                                         std::span<const std::uint8_t> record,
                                                                         const WriteOptions& options) {
  const base::AddressContext unset_context{};
  // The write works on its own copy of the record. An awaitable starts only when awaited, so the
  // span must still be valid at that moment, not just at the call.
  auto copied = io::SharedBytes::copy_of(record);
  auto write_immutable_content_awaitable = write_immutable_content(handle, options, std::move(copied), unset_context);
  auto written = co_await std::move(write_immutable_content_awaitable);
  // The error already carries the writing context from `write_immutable_content`, so none is added
  // a second time.
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return written->hash;
}

boost::asio::awaitable<ImmutableResult<base::Address>> write_immutable_content(const StoreHandle& handle,
                                                                              const WriteOptions& options,
                                                                              io::SharedBytes content,
                                                                              base::AddressContext context) {
  // A dry run may go on without a store, because it only computes the address.
  if (!handle.store && options.dry_run == 0) {
    co_return std::unexpected(
        with_context(internal("repository has no immutable store"), WRITING_IMMUTABLE_CONTEXT));
  }
  storage::StoreContext store;
  store.store = handle.store;
  store.partition = handle.partition;
  if (options.remote_write != 0) store.remote = handle.remote;
  store.tracker = handle.tracker;
  store.counts = handle.counts;
  store.damage_seen = handle.damage_seen;
  // Without a list from the operation, the store context keeps its own default instead of being
  // overwritten with null.
  if (handle.taken_as_stored) store.taken_as_stored = handle.taken_as_stored;
  auto write_buffer_awaitable = storage::write_buffer(std::move(store), options, std::move(content), context);
  auto written = co_await std::move(write_buffer_awaitable);
  if (!written) co_return std::unexpected(with_context(std::move(written.error()), WRITING_IMMUTABLE_CONTEXT));
  co_return written->address;
}

// Only these two members are taken from `operation`; the store, partition, remote, tracker and
// counts remain those of `handle`.
StoreHandle writing_for(StoreHandle handle, const StoreHandle& operation) {
  handle.damage_seen = operation.damage_seen;
  handle.taken_as_stored = operation.taken_as_stored;
  return handle;
}

boost::asio::awaitable<ImmutableResult<void>> confirm_taken_as_stored(const StoreHandle& handle) {
  // With no store or no shared list there is nothing to confirm, and that counts as success.
  if (!handle.store || !handle.taken_as_stored) co_return ImmutableResult<void>{};
  // The list is passed by dereferencing the handle's pointer, so the handle must outlive the
  // await.
  auto confirming = storage::confirm_pieces_taken_as_stored(handle.store, handle.partition, handle.damage_seen,
                                                            *handle.taken_as_stored);
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) co_return std::unexpected(with_context(std::move(confirmed.error()), WRITING_IMMUTABLE_CONTEXT));
  co_return ImmutableResult<void>{};
}

}  // namespace kestrine::revision::immutable
