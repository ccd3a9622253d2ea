// Whole-payload reads and writes through the store handle.
#include "kestrine/revision/immutable/immutable.h"

#include <fmt/format.h>

#include <cstring>
#include <random>

#include "kestrine/fsutil/fsutil.h"

#include "kestrine/storage/compression.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/write_helpers.h"

namespace kestrine::revision::immutable {

namespace {

constexpr std::uint32_t FRAGMENTED = 0x1;
constexpr std::uint32_t COMPRESSION_BITS = 0xFE;

StoreError internal(std::string message, std::source_location site = std::source_location::current()) {
  return storage::index_error(message, site);
}

// The content of a stored fragment: the payload itself, or decompressed.
ImmutableResult<std::vector<std::uint8_t>> fragment_content(const base::Fragment& fragment,
                                                            std::vector<std::uint8_t> payload) {
  if ((fragment.flags & FRAGMENTED) != 0) {
    return std::unexpected(internal(fmt::format(
        "the payload is a fragment list of {} content bytes; it needs the defragmenting reader",
        fragment.size_content)));
  }
  if ((fragment.flags & COMPRESSION_BITS) == 0) {
    return payload;
  }
  auto decompressed = storage::decompress_fragment(fragment, payload);
  if (!decompressed) {
    return std::unexpected(internal(fmt::format("decompressing a stored payload failed: {}",
                                                decompressed.error().display())));
  }
  std::span<const std::uint8_t> bytes = decompressed->content.span();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

WriteOptions state_write_options(WriteOptions repository, bool header) {
  repository.fixed_size_chunk = 0x40000;
  repository.flag_bit16 = 1;
  if (header) repository.flag_bit17 = 1;
  return repository;
}

base::Address payload_address(std::span<const std::uint8_t> content, base::AddressContext context) {
  base::Address address;
  address.hash = storage::payload_hash(content);
  address.context = context;
  return address;
}

boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_block(const StoreHandle& handle,
                                                                                       base::Address address,
                                                                                       const ReadOptions&,
                                                                                       std::size_t size) {
  auto stored = co_await handle.store->get(handle.partition, address);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto content = fragment_content(stored->fragment, std::move(stored->payload));
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (content->size() != size) {
    co_return std::unexpected(internal(fmt::format("unexpected size: slice {} vs buffer {}", content->size(), size)));
  }
  co_return std::move(*content);
}

boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_defragmented(
    const StoreHandle& handle, base::Address address, const ReadOptions&, std::optional<std::uint64_t> max_size) {
  if (address.hash == base::Hash{}) co_return std::vector<std::uint8_t>{};
  auto stored = co_await handle.store->get(handle.partition, address);
  if (!stored) co_return std::unexpected(storage::with_context(std::move(stored.error()), "reading immutable data"));
  if (max_size && stored->fragment.size_content > *max_size) {
    co_return std::unexpected(storage::with_context(
        internal(fmt::format("fragment size_content {} exceeds caller-supplied max {}", stored->fragment.size_content,
                             *max_size)),
        "reading immutable data"));
  }
  auto content = fragment_content(stored->fragment, std::move(stored->payload));
  if (!content) co_return std::unexpected(storage::with_context(std::move(content.error()), "reading immutable data"));
  co_return std::move(*content);
}

boost::asio::awaitable<ImmutableResult<void>> read_immutable_to_file(const StoreHandle& handle,
                                                                    const ReadOptions& options,
                                                                    base::Address address,
                                                                    std::filesystem::path path) {
  if (!path.has_filename()) co_return std::unexpected(internal(fmt::format("not a file path: {}", path.string())));
  auto content = co_await read_immutable_defragmented(handle, address, options, std::nullopt);
  if (!content) co_return std::unexpected(std::move(content.error()));
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 16; ++i) suffix += letters[random() % 36];
  const std::filesystem::path temporary =
      path.parent_path() / (path.filename().string() + "-" + suffix + ".~kestrinetemp");
  auto written = co_await fsutil::write_file_with_retry(temporary, io::SharedBytes::copy_of(*content), true);
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    co_return std::unexpected(storage::index_io_error(written.error(), "writing the read content to a file"));
  }
  auto renamed = co_await fsutil::rename_with_fallbacks(temporary, path);
  if (!renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    co_return std::unexpected(storage::index_io_error(renamed.error(), "putting the read content in place"));
  }
  co_return ImmutableResult<void>{};
}

boost::asio::awaitable<ImmutableResult<base::Hash>> write_immutable_block(const StoreHandle& handle,
                                                                         std::span<const std::uint8_t> record,
                                                                         const WriteOptions& options) {
  auto written = co_await write_immutable_content(handle, options, record, base::AddressContext{});
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return written->hash;
}

boost::asio::awaitable<ImmutableResult<base::Address>> write_immutable_content(const StoreHandle& handle,
                                                                              const WriteOptions& options,
                                                                              std::span<const std::uint8_t> content,
                                                                              base::AddressContext context) {
  if (content.size() > ONE_FRAGMENT_LIMIT) {
    co_return std::unexpected(storage::with_context(
        internal(fmt::format("content of {} bytes is larger than one fragment ({} bytes); it needs the fragment writer",
                             content.size(), ONE_FRAGMENT_LIMIT)),
        "writing immutable content"));
  }
  const storage::FragmentRecord record = storage::fragment_for_buffer(
      context, content, storage::FragmentWriteMarks{options.flag_bit17 != 0, options.flag_bit16 != 0});
  if (options.dry_run != 0) co_return record.address;
  const base::Fragment fragment{record.flags, record.size_payload, record.size_content};
  auto stored = co_await handle.store->put(handle.partition, record.address, fragment, content, false);
  if (!stored) co_return std::unexpected(storage::with_context(std::move(stored.error()), "writing immutable content"));
  co_return record.address;
}

}  // namespace kestrine::revision::immutable
