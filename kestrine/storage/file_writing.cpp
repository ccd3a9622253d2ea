/*
 * Writes a working file into the store and decides whether a working file still equals stored
 * content. Writing opens the file once and chooses by its size between a single buffer and
 * fragmenting. Comparing goes from cheap evidence to costly: sizes and kept hashes, a whole-file
 * hash, a walk over the stored fragment lists, and last a dry-run write whose address is compared.
 * Both entry points take one file permit and hold it to the end, so the helpers below them must
 * not take another. Hashes computed on the way go into the caller's FileHashes, where later
 * comparisons find them.
 */
#include "kestrine/storage/file_writing.h"

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "common/async/one_shot.h"
#include "kestrine/base/log.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/task_executor.h"
#include "kestrine/storage/write_helpers.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;

// Copies the entries out, so the result stays valid after the payload is released.
std::vector<FragmentListEntry> entries_of(std::span<const std::uint8_t> payload) {
  const FragmentListView view(payload);
  std::vector<FragmentListEntry> out;
  out.reserve(view.count());
  for (std::size_t i = 0; i < view.count(); ++i) out.push_back(view.entry(i));
  return out;
}

// What a hash that did not match a span names: a list (its entries), a leaf,
// or nothing known.
enum class HashKind : std::uint8_t { List, Leaf, Unknown };
struct NamedHash {
  HashKind kind = HashKind::Unknown;
  std::vector<FragmentListEntry> entries;
};

// Bit 0 of a fragment's flags tells a list from a plain payload. A failed read gives Unknown
// rather than an error, so the caller can fall back to another way of comparing.
boost::asio::awaitable<NamedHash> what_hash_names(const std::shared_ptr<ImmutableStore>& store,
                                                  base::AddressContext partition, const base::Address& child,
                                                  const std::shared_ptr<RemoteConnection>& remote) {
  auto known = co_await store->metadata(partition, child);
  // A record that matched and is no list settles the question without loading a payload. In other
  // cases the fragment is read, since a list's entries are needed anyway.
  if (known && known->match_level != 0 && (known->fragment.flags & 1) == 0) co_return NamedHash{HashKind::Leaf, {}};
  ReadOptions options;
  options.decompress = false;
  options.verify = false;
  auto read_fragment_awaitable = read_fragment(options, store, partition, child, remote);
  auto loaded = co_await std::move(read_fragment_awaitable);
  if (!loaded) co_return NamedHash{};
  if ((loaded->fragment.flags & 1) == 0) co_return NamedHash{HashKind::Leaf, {}};
  co_return NamedHash{HashKind::List, entries_of(loaded->payload.span())};
}

using WindowRead = io::IoResult<std::shared_ptr<io::GrowableBuffer>>;

// A window read running ahead of the walk.
struct WindowPrefetch {
  std::uint64_t offset = 0;
  std::uint64_t fill = 0;
  vellumo::common::async::OneShotReceiver<WindowRead> result;
};

WindowPrefetch start_window_read(const io::IoFile& file, std::shared_ptr<io::GrowableBuffer> buffer,
                                 std::uint64_t offset, std::uint64_t fill) {
  auto [sender, receiver] = vellumo::common::async::make_one_shot<WindowRead>();
  // The lambda captures nothing: its arguments are kept in the coroutine's own frame, while
  // captures would sit in a temporary lambda object that is gone before the read ends. The task
  // has its own IoFile and a share of the buffer, so it can finish even after the walk has
  // returned.
  boost::asio::co_spawn(
      task_executor(),
      [](io::IoFile file, io::BufferWindow window, std::uint64_t offset,
         vellumo::common::async::OneShotSender<WindowRead> sender) -> boost::asio::awaitable<void> {
        auto read_into_window_awaitable = read_into_window(file, std::move(window), offset);
        sender.send(co_await std::move(read_into_window_awaitable));
      }(file, io::BufferWindow{std::move(buffer), 0, fill}, offset, std::move(sender)),
      boost::asio::detached);
  return WindowPrefetch{offset, fill, std::move(receiver)};
}

}  // namespace

boost::asio::awaitable<std::expected<StoredFragmentResult, StorageError>> write_file_content(
    StoreContext store, WriteOptions options, std::filesystem::path path, base::AddressContext context) {
  auto file_permit = co_await acquire_file_limit_permit();
  if (!file_permit) {
    co_return std::unexpected(error_set::convert_error_with_location<StorageError>(
        std::move(file_permit.error()),
        error_set::Location::with_context(std::source_location::current(), FILE_LIMIT_PERMIT_CONTEXT)));
  }
  auto write_file_content_holding_permit_awaitable = write_file_content_holding_permit(
      std::move(store), options, std::move(path), context);
  // Awaiting here, instead of handing the awaitable on, keeps file_permit alive until the write
  // has finished.
  co_return co_await std::move(write_file_content_holding_permit_awaitable);
}

// For callers that already hold a file permit. Taking a second one here could stall once every
// permit is held by a task waiting for its next.
boost::asio::awaitable<std::expected<StoredFragmentResult, StorageError>> write_file_content_holding_permit(
    StoreContext store, WriteOptions options, std::filesystem::path path, base::AddressContext context) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path, *store.clock);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::uint64_t size = opened->size;
  // Empty content is never stored: it is named by the all-zero hash, and quick_content_check
  // relies on the same rule.
  if (size == 0) co_return StoredFragmentResult{base::Address{base::Hash{}, context}, 0, false, false, false, false};
  if (size <= base::FRAGMENT_SIZE_THRESHOLD) {
    // The byte budget is taken before the read allocates its buffer, then travels with the bytes
    // into write_buffer. When no permit is given, the write goes on without one.
    auto permit = co_await acquire_size_permits(size);
    auto bytes = co_await read_file_content(opened->file, size);
    if (!bytes) {
      co_return std::unexpected(StorageError(
          error_set::traced_error_with_context(bytes.error(), fmt::format("read content: {}", path.string()))));
    }
    std::optional<SemaphorePermit> held;
    if (permit) held = std::move(*permit);
    auto write_buffer_awaitable = write_buffer(std::move(store), options, std::move(*bytes), context, std::move(held));
    co_return co_await std::move(write_buffer_awaitable);
  }
  auto fragment_file_awaitable = fragment_file(std::move(store), options, std::move(opened->file), size, context);
  co_return co_await std::move(fragment_file_awaitable);
}

// Walks the entries from left to right; those before `index` have been proved equal to the file's
// bytes. A span either hashes to its entry or has the entry replaced by those of the sub-list it
// names. Different is returned only when the hash is known to name a leaf, Undecided when lists or
// store leave the question open, and an error only when reading the file fails. Empty `entries`
// would give Equal at once, so the caller must rule that out.
boost::asio::awaitable<std::expected<TreeComparison, StorageError>> compare_fragment_tree(
    io::IoFile file, std::filesystem::path path, std::vector<FragmentListEntry> entries, std::uint64_t size,
    std::shared_ptr<ImmutableStore> store, base::AddressContext partition, base::Address address,
    std::shared_ptr<RemoteConnection> remote) {
  const std::uint64_t window_size = std::min(size, COMPARE_WINDOW_SIZE);
  // A file that fits one window never needs a read-ahead; a larger one pays for the current window
  // and the one being read ahead.
  auto permit = co_await acquire_size_permits(size <= COMPARE_WINDOW_SIZE ? size : 2 * COMPARE_WINDOW_SIZE);
  (void)permit;  // held for the walk
  std::shared_ptr<io::GrowableBuffer> window;
  std::shared_ptr<io::GrowableBuffer> spare;  // the previous window's buffer, for the next read
  std::optional<WindowPrefetch> prefetch;
  std::uint64_t window_start = 0;
  std::uint64_t window_length = 0;
  std::size_t index = 0;
  // Bounds the expansions: a tree has at most one list per 40 bytes of lists.
  std::uint64_t expansions = 0;
  // This stops lists that keep leading back to themselves. A file of 4,000,000 bytes allows
  // 100,064 expansions.
  const std::uint64_t max_expansions = size / 40 + 64;
  while (index < entries.size()) {
    const FragmentListEntry entry = entries[index];
    // An entry carries no length: it ends where the next one starts, the last one at `size`.
    // Offsets 0, 100 and 250 with size 300 give spans of 100, 150 and 50 bytes.
    const std::uint64_t end = index + 1 < entries.size() ? entries[index + 1].offset_content : size;
    // Offsets that run backwards would wrap the unsigned subtraction below into a huge span.
    if (end < entry.offset_content) co_return TreeComparison::Undecided;
    const std::uint64_t span = end - entry.offset_content;
    const base::Address child{entry.hash, address.context};
    // `index` does not move, so the first child is examined next, and the last child ends where
    // the replaced entry ended. Expanding the middle one of 0, 100, 250 into 100 and 180 leaves 0,
    // 100, 180, 250.
    const auto expand = [&](std::vector<FragmentListEntry> children) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(index), children.begin(), children.end());
    };
    if (span == 0) co_return TreeComparison::Undecided;
    // A span longer than one fragment can only be named by a list, so it is expanded without
    // hashing file bytes.
    if (span > base::FRAGMENT_SIZE_THRESHOLD) {
      if (++expansions > max_expansions) co_return TreeComparison::Undecided;
      ReadOptions options;
      options.decompress = false;
      options.verify = false;
      auto read_fragment_awaitable = read_fragment(options, store, partition, child, remote);
      auto list = co_await std::move(read_fragment_awaitable);
      if (!list) co_return TreeComparison::Undecided;
      if ((list->fragment.flags & 1) == 0) {
        base::kestrine_log(base::LogLevel::Warn, WRITE_LOG_TARGET, "Subfragment was not expected fragment list");
        co_return TreeComparison::Undecided;
      }
      auto children = entries_of(list->payload.span());
      // Expanding into nothing would drop the entry, and its span would pass without being
      // compared.
      if (children.empty()) co_return TreeComparison::Undecided;
      expand(std::move(children));
      continue;
    }
    // From here on entry.offset_content < end <= size holds, so the subtraction that sizes the
    // read cannot wrap or give 0.
    if (end > size) co_return TreeComparison::Undecided;
    // One window serves every chunk that lies wholly inside it; a chunk crossing its end gets a
    // new window starting at the chunk's own offset. This needs COMPARE_WINDOW_SIZE to be at least
    // FRAGMENT_SIZE_THRESHOLD, or a chunk could reach past the bytes read.
    if (!window || entry.offset_content < window_start || end > window_start + window_length) {
      // The old buffer becomes the spare before the new window arrives, so two buffers can take
      // turns between reading ahead and being hashed.
      if (window) spare = std::move(window);
      WindowRead read;
      std::uint64_t fill = 0;
      if (prefetch && prefetch->offset == entry.offset_content) {
        // Taken before reset() below discards the prefetch record.
        fill = prefetch->fill;
        auto joined = co_await prefetch->result.wait();
        prefetch.reset();
        if (!joined) {
          co_return std::unexpected(error_set::traced_error_in<StorageError>("hash compare read task failure"));
        }
        read = std::move(*joined);
      } else {
        prefetch.reset();  // detached: its read finishes on its own and is dropped
        fill = std::min(size - entry.offset_content, COMPARE_WINDOW_SIZE);
        std::shared_ptr<io::GrowableBuffer> buffer = spare ? std::move(spare) : std::make_shared<io::GrowableBuffer>(window_size);
        io::BufferWindow target{buffer, 0, fill};
        auto read_into_window_awaitable = read_into_window(file, std::move(target), entry.offset_content);
        read = co_await std::move(read_into_window_awaitable);
      }
      if (!read) {
        co_return std::unexpected(
            StorageError(error_set::traced_error_with_context(read.error(), fmt::format("read file: {}", path.string()))));
      }
      window = std::move(*read);
      window_start = entry.offset_content;
      window_length = fill;
      // Read ahead: the first entry that ends past this window, when it is a
      // chunk inside the file.
      const std::uint64_t window_end = window_start + window_length;
      // With a window over bytes 0 to 100 and entries at 0, 60 and 90, where the last ends at 130,
      // the read-ahead starts at 90, exactly where the walk will next ask for a window.
      for (std::size_t j = index; j < entries.size(); ++j) {
        const std::uint64_t next_end = j + 1 < entries.size() ? entries[j + 1].offset_content : size;
        if (next_end <= window_end) continue;
        const std::uint64_t next_start = entries[j].offset_content;
        // A longer span will be expanded first, and its children may still lie in the current
        // window, so no offset can be predicted for it.
        if (next_end > next_start && next_end - next_start <= base::FRAGMENT_SIZE_THRESHOLD && next_end <= size) {
          std::shared_ptr<io::GrowableBuffer> buffer =
              spare ? std::move(spare) : std::make_shared<io::GrowableBuffer>(window_size);
          prefetch = start_window_read(file, std::move(buffer), next_start,
                                       std::min(size - next_start, COMPARE_WINDOW_SIZE));
        }
        break;
      }
    }
    // The window rarely starts at the entry: with window_start 1000, an entry at offset 1300
    // begins 300 bytes into the buffer.
    const std::span<const std::uint8_t> bytes(window->data() + (entry.offset_content - window_start), span);
    if (payload_hash(bytes) == entry.hash) {
      ++index;
      continue;
    }
    // Not this span's leaf: the hash may name a short sub-list.
    if (++expansions > max_expansions) co_return TreeComparison::Undecided;
    NamedHash named = co_await what_hash_names(store, partition, child, remote);
    // A leaf's hash covers exactly its bytes, so the mismatch above is final. A list may still
    // describe the same bytes in smaller pieces.
    if (named.kind == HashKind::Leaf) co_return TreeComparison::Different;
    if (named.kind == HashKind::Unknown || named.entries.empty()) co_return TreeComparison::Undecided;
    expand(std::move(named.entries));
  }
  co_return TreeComparison::Equal;
}

namespace {

using Comparison = StoredContentComparison;

// There is no default label, so a compiler can warn when ContentMatch gains a value; anything not
// matched above counts as Unreadable.
Comparison of_match(ContentMatch match) {
  switch (match) {
    case ContentMatch::Matches:
      return Comparison::Equal;
    case ContentMatch::Differs:
      return Comparison::Different;
    case ContentMatch::Unreadable:
      break;
  }
  return Comparison::Unreadable;
}

// Decides from the sizes and the cached content hash alone, reading nothing.
std::optional<Comparison> quick_content_check(const FileHashes& hashes, const base::Address& address,
                                              std::optional<std::uint64_t> expected_size, std::uint64_t size) {
  // The size test comes first because it needs no hash: 10 bytes expected and 12 found is
  // Different whatever the address says.
  if (expected_size && *expected_size != size) return Comparison::Different;
  const bool no_content = base::is_zero_hash(address.hash);
  if (size == 0) return no_content ? Comparison::Equal : Comparison::Different;
  // The file has bytes here, while a zero hash names empty content.
  if (no_content) return Comparison::Different;
  // Above this limit the address may name a fragment list, whose hash is not that of the whole
  // content, so a kept content hash could not prove a difference.
  if (size > COMPARE_WHOLE_HASH_LIMIT) return std::nullopt;
  auto kept = hashes.content_hash.get();
  if (!kept) return std::nullopt;
  return *kept == address.hash ? Comparison::Equal : Comparison::Different;
}

boost::asio::awaitable<Comparison> whole_file_hash_compare(FileHashes& hashes, const std::filesystem::path& path,
                                                           std::uint64_t size, const base::Address& address) {
  auto content_hash_matches_awaitable = content_hash_matches(hashes, path, size, address.hash);
  co_return of_match(co_await std::move(content_hash_matches_awaitable));
}

// The address chunking and storing the file would give (nothing is stored),
// computed once per record, against `address`. The caller holds the file's
// permit.
boost::asio::awaitable<std::expected<Comparison, StorageError>> compare_by_rechunking(
    const std::shared_ptr<ImmutableStore>& store, base::AddressContext partition, const std::filesystem::path& path,
    FileHashes& hashes, const base::Address& address) {
  std::optional<base::Hash> hash = hashes.tree_hash.get();
  if (!hash) {
    // Only a file that opens is chunked; one that does not is unreadable, not an error.
    auto open_file_for_read_awaitable = open_file_for_read(path);
    auto probe = co_await std::move(open_file_for_read_awaitable);
    if (!probe) co_return Comparison::Unreadable;
    StoreContext target;
    target.store = store;
    target.partition = partition;
    WriteOptions options;
    // The write path runs only for the address it returns. Its permit-holding variant is used
    // because compare_file_with_stored already has the file permit.
    options.dry_run = 1;
    auto write_file_content_holding_permit_awaitable = write_file_content_holding_permit(
        std::move(target), options, path, address.context);
    auto chunked = co_await std::move(write_file_content_holding_permit_awaitable);
    if (!chunked) co_return std::unexpected(std::move(chunked.error()));
    // The cell may already hold a value from another run; set() then returns that one, and it is
    // used for the comparison.
    hash = hashes.tree_hash.set(chunked->address.hash);
    if (!hash) hash = chunked->address.hash;  // another comparison is storing its (equal) value right now
  }
  // A mismatch found this way has its own outcome, so callers can tell it from one proved by
  // sizes, hashes or the walk.
  co_return *hash == address.hash ? Comparison::Equal : Comparison::DifferentAfterRechunk;
}

}  // namespace

// The steps are ordered by cost, and each returns as soon as its evidence is conclusive. A file
// that cannot be examined or opened is reported as Unreadable, not as an error. Without a store,
// the walk is skipped and the file is judged by hashing alone.
boost::asio::awaitable<std::expected<StoredContentComparison, StorageError>> compare_file_with_stored(
    bool check_size, std::uint64_t stored_size, std::shared_ptr<ImmutableStore> store, std::filesystem::path path,
    FileHashes& hashes, base::AddressContext partition, base::Address address,
    std::shared_ptr<RemoteConnection> remote) {
  // 1. One permit for the whole comparison, whatever its outcome.
  auto file_permit = co_await acquire_file_limit_permit();
  if (!file_permit) {
    co_return std::unexpected(error_set::convert_error_with_location<StorageError>(
        std::move(file_permit.error()),
        error_set::Location::with_context(std::source_location::current(), FILE_LIMIT_PERMIT_CONTEXT)));
  }
  // 2. The file's size; a link or anything but a plain file is not followed.
  auto symlink_metadata_awaitable = io::symlink_metadata(path);
  auto info = co_await std::move(symlink_metadata_awaitable);
  if (!info || !info->is_file()) co_return Comparison::Unreadable;
  const std::uint64_t size = info->size;
  // 3. What sizes and a kept hash decide.
  if (auto quick = quick_content_check(hashes, address, check_size ? std::optional(stored_size) : std::nullopt, size)) {
    co_return *quick;
  }
  // 4. Small files by their whole hash; up to one fragment when the store
  // names a plain payload.
  if (size <= COMPARE_WHOLE_HASH_LIMIT) co_return co_await whole_file_hash_compare(hashes, path, size, address);
  if (size <= base::FRAGMENT_SIZE_THRESHOLD && store) {
    auto record = co_await store->metadata(partition, address);
    // The record alone shows that the address names a plain payload, which spares loading the
    // stored bytes just to compare a hash.
    if (record && record->match_level != 0 && (record->fragment.flags & 1) == 0) {
      co_return co_await whole_file_hash_compare(hashes, path, size, address);
    }
  }
  // 5. The stored fragment.
  ReadOptions options;
  options.decompress = false;
  options.verify = false;
  std::optional<LoadedFragment> top;
  if (store) {
    auto read_fragment_awaitable = read_fragment(options, store, partition, address, remote);
    auto loaded = co_await std::move(read_fragment_awaitable);
    if (loaded) top = std::move(*loaded);
  }
  if (!top) {
    // Without the stored fragment only a match is conclusive here. A mismatch may mean that the
    // address names a list over this small content, so the dry run has to decide.
    if (size <= base::FRAGMENT_SIZE_THRESHOLD) {
      const Comparison whole = co_await whole_file_hash_compare(hashes, path, size, address);
      if (whole == Comparison::Equal) co_return whole;
    }
    co_return co_await compare_by_rechunking(store, partition, path, hashes, address);
  }
  // The walk takes the file's size as the end of the last entry, which is right only when the
  // stored content has the same length.
  if (top->fragment.size_content != size) co_return Comparison::Different;
  if ((top->fragment.flags & 1) == 0) co_return co_await whole_file_hash_compare(hashes, path, size, address);
  const std::span<const std::uint8_t> list = top->payload.span();
  // Less than one entry yields an empty vector, which compare_fragment_tree would report as Equal.
  if (list.size() < FRAGMENT_LIST_ENTRY_SIZE) {
    co_return co_await compare_by_rechunking(store, partition, path, hashes, address);
  }
  std::vector<FragmentListEntry> entries = entries_of(list);
  // Frees the root payload before the walk takes its window buffers. `list` points into that
  // payload and must not be used after this.
  top.reset();
  TreeComparison walked = TreeComparison::Undecided;
  {
    // The inner block ends this function's hold on the opened file before compare_by_rechunking
    // opens the path again.
    auto open_file_for_read_awaitable = open_file_for_read(path);
    auto opened = co_await std::move(open_file_for_read_awaitable);
    if (!opened) co_return Comparison::Unreadable;
    auto op = compare_fragment_tree(std::move(opened->file), path, std::move(entries), size, store, partition, address,
                                    remote);
    auto result = co_await std::move(op);
    if (!result) co_return std::unexpected(std::move(result.error()));
    walked = *result;
  }
  if (walked == TreeComparison::Equal) co_return Comparison::Equal;
  if (walked == TreeComparison::Different) co_return Comparison::Different;
  // Undecided ends here: the stored lists could not settle it, so the file is chunked afresh or
  // its kept tree hash is used.
  co_return co_await compare_by_rechunking(store, partition, path, hashes, address);
}

}  // namespace kestrine::storage
