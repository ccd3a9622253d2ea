/*
 * Turns a buffer or a file into stored fragments and returns the address of the root. Content is
 * cut into chunks, a task per chunk stores it as a leaf, and the tasks write their hashes by index
 * into a shared LevelResults. Once a level is joined its entries are encoded as a list; a list too
 * long for one fragment is cut and stored the same way, level by level, until one fits and becomes
 * the root. Permits bound the bytes in flight, and a dry run computes the same addresses without
 * storing. Within a level the order is fixed: announce the slot, spawn the task, join, then
 * encode.
 */
#include "kestrine/storage/fragment_engine.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/async/task_set.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_chunker.h"
#include "kestrine/storage/file_fragmenting.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/span_cutter.h"
#include "kestrine/storage/write_helpers.h"
#include "kestrine/storage/write_limits.h"
#include "kestrine/storage/task_executor.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;
using TreeResult = std::expected<FragmentTreeResult, StorageError>;

// A piece holds whole entries of 40 bytes, 6553 * 40 = 262120, so no entry is ever split between
// two pieces.
constexpr std::uint64_t LIST_PIECE_BYTES = FRAGMENT_LIST_MAX_ENTRIES * FRAGMENT_LIST_ENTRY_SIZE;  // 262120

// What the tasks of one level hand back, by index.
struct LevelResults {
  // Guards every field below. Tasks with different indexes still need it, because vector<bool>
  // packs neighbouring flags into one word and expect may move the arrays while earlier tasks are
  // running.
  std::mutex mutex;
  std::vector<FragmentListEntry> entries;
  // Tells a slot whose hash has arrived from one whose task ended without reporting.
  std::vector<bool> delivered;
  std::optional<StorageError> first_error;
  // Both flags start true and are only ever lowered: one piece that is missing on a side makes the
  // whole level count as missing there.
  bool all_local = true;
  bool all_remote = true;

  // Must run before the task for this index is spawned, since the task writes to its slot without
  // checking that it exists. The offset is set here and the hash later by the task, so entries
  // stay in content order however the tasks finish.
  void expect(std::uint64_t index, std::uint64_t offset) {
    std::lock_guard lock(mutex);
    if (entries.size() <= index) {
      entries.resize(index + 1);
      delivered.resize(index + 1, false);
    }
    entries[index].offset_content = offset;
  }
  void fail(StorageError error) {
    std::lock_guard lock(mutex);
    // Later failures are dropped; the first one is what the write reports.
    if (!first_error) first_error = std::move(error);
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return first_error.has_value();
  }
};

boost::asio::awaitable<SemaphorePermit> budget_permit(std::uint64_t length) {
  auto permit = co_await acquire_size_permits(length);
  if (permit) co_return std::move(*permit);
  co_return SemaphorePermit{};  // the budget is never closed
}

// One leaf or list piece: hash it and store it (a dry run only hashes).
boost::asio::awaitable<void> store_leaf_fragment(std::shared_ptr<LevelResults> results, io::SharedBytes payload,
                                                 base::Fragment fragment, std::uint64_t index, SemaphorePermit permit,
                                                 bool keep_local_payload, bool dry_run, StoreContext store,
                                                 base::AddressContext context,
                                                 std::optional<base::Hash> known_hash = std::nullopt) {
  // A task set starts a task on the spawning thread (its fresh strand runs it
  // at once) until it first waits: queue it first, or every chunk would be
  // hashed and compressed on the thread that cuts them.
  auto executor = co_await boost::asio::this_coro::executor;
  auto queued = boost::asio::post(executor, boost::asio::use_awaitable);
  co_await std::move(queued);
  // A chunk from a file arrives with its hash already computed, which spares a second pass over
  // the bytes. The hash has to be taken before the payload is moved into the arguments below.
  const base::Address address{known_hash ? *known_hash : payload_hash(payload.span()), context};
  bool local = false;
  bool remote = false;
  if (!dry_run) {
    StoreFragmentArguments arguments;
    arguments.buffer = std::move(payload);
    arguments.partition = store.partition;
    arguments.address = address;
    arguments.fragment = fragment;
    arguments.tracker = store.tracker;
    arguments.counts = store.counts;
    arguments.permit = std::move(permit);
    arguments.store = store.store;
    arguments.remote = store.remote;
    arguments.keep_local_payload = keep_local_payload;
    arguments.damage_seen = store.damage_seen;
    arguments.taken_as_stored = store.taken_as_stored;
    auto store_fragment_awaitable = store_fragment(std::move(arguments), *store.clock);
    auto stored = co_await std::move(store_fragment_awaitable);
    if (!stored) {
      // The fail method takes the mutex itself, so it must not be called with the lock held. The
      // slot stays undelivered, which alone would also make join_level report a failure.
      results->fail(std::move(stored.error()));
      co_return;
    }
    local = stored->stored_local;
    remote = stored->stored_remote;
  }
  // Locked only after the last co_await: a coroutine may resume on another thread, and a mutex
  // must be unlocked by the thread that locked it. In a dry run both flags are still false here,
  // so the level does not count as stored.
  std::lock_guard lock(results->mutex);
  results->entries[index].hash = address.hash;
  results->delivered[index] = true;
  results->all_local = results->all_local && local;
  results->all_remote = results->all_remote && remote;
}

// Waits for every task of the level; the first error, if any.
boost::asio::awaitable<std::optional<StorageError>> join_level(vellumo::common::async::TaskSet& tasks,
                                                               LevelResults& results) {
  co_await tasks.join();
  std::lock_guard lock(results.mutex);
  // A storage error says what went wrong, so it is preferred to the general task failure text
  // below.
  if (results.first_error) co_return std::move(results.first_error);
  // A task that threw or was cancelled leaves no storage error behind. Without the search for
  // undelivered slots, its entry would go into the list with a hash that no task had set.
  if (tasks.first_error() ||
      std::find(results.delivered.begin(), results.delivered.end(), false) != results.delivered.end()) {
    co_return error_set::traced_error_in<StorageError>(TASK_FAILURE_TEXT);
  }
  co_return std::nullopt;
}

// One fragment stored right here (the single leaf, or a list that fits):
// carries the root notice's value and raises the notice on an upload.
boost::asio::awaitable<TreeResult> store_root_fragment(const StoreContext& store, const WriteOptions& options,
                                                       io::SharedBytes payload, base::Fragment fragment,
                                                       base::AddressContext context,
                                                       std::optional<SemaphorePermit> caller_permit,
                                                       const std::shared_ptr<RootNotice>& notice) {
  const base::Address address{payload_hash(payload.span()), context};
  // A dry run leaves here with the address alone, before taking a permit or touching the notice.
  if (options.dry_run) co_return FragmentTreeResult{address, fragment.size_content, false, false, false, false};
  // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
  SemaphorePermit permit;
  // A permit brought by the caller is used as it is. Asking for another while still holding it
  // could wait for budget that this very write occupies.
  if (caller_permit) {
    permit = std::move(*caller_permit);
  } else {
    permit = co_await budget_permit(payload.size());
  }
  StoreFragmentArguments arguments;
  arguments.buffer = std::move(payload);
  arguments.partition = store.partition;
  arguments.address = address;
  arguments.fragment = fragment;
  arguments.tracker = store.tracker;
  arguments.counts = store.counts;
  arguments.permit = std::move(permit);
  arguments.store = store.store;
  arguments.remote = store.remote;
  arguments.keep_local_payload = options.flag_bit16 != 0;
  arguments.damage_seen = store.damage_seen;
  arguments.taken_as_stored = store.taken_as_stored;
  // Only the root carries the notice's value; leaves and list pieces are stored without a
  // resolution key.
  if (notice) arguments.resolution_key = notice->value;
  auto store_fragment_awaitable = store_fragment(std::move(arguments), *store.clock);
  auto stored = co_await std::move(store_fragment_awaitable);
  if (stored && notice && stored->uploaded) notice->raised.store(true);
  co_return stored;
}

// Stores a list of entries covering `content_size` bytes: as one fragment when
// it fits, else in pieces of 6553 entries named by a list one level up.
boost::asio::awaitable<TreeResult> store_fragment_list(StoreContext store, WriteOptions options,
                                                       std::vector<std::uint8_t> list, std::uint64_t content_size,
                                                       base::AddressContext context,
                                                       std::optional<SemaphorePermit> caller_permit,
                                                       std::shared_ptr<RootNotice> notice) {
  // Bit 0 marks the payload as a list; the option bits are added to it, so with flag_bit16 set the
  // flags are 0x10001.
  const std::uint32_t list_flags = 1 | fragment_option_flags(options);
  bool all_local = true;
  bool all_remote = true;
  // Each round replaces the list by one that names its pieces. A list of 14000 entries cut here
  // gives pieces of 6553, 6553 and 894 entries, and the next list has 3 entries in 120 bytes.
  while (list.size() > base::FRAGMENT_SIZE_THRESHOLD) {
    // The share held for the old list is given back before shares for its pieces are requested, so
    // this write does not wait for budget while sitting on some of it.
    caller_permit.reset();
    auto results = std::make_shared<LevelResults>();
    vellumo::common::async::TaskSet tasks(task_executor());
    std::uint64_t pieces = 0;
    // An entry is a 32 byte hash followed by its content offset in 8 bytes, lowest byte first: 00
    // 01 and six zeros read as 256. The lambda reads the list in place, so it must not be called
    // once the list is cleared below.
    const auto entry_offset = [&](std::uint64_t entry) {
      std::uint64_t value = 0;
      for (int i = 0; i < 8; ++i) value |= std::uint64_t{list[entry * FRAGMENT_LIST_ENTRY_SIZE + 32 + i]} << (8 * i);
      return value;
    };
    const std::uint64_t first_offset = entry_offset(0);
    for (std::uint64_t o = 0; o < list.size(); o += LIST_PIECE_BYTES) {
      const std::uint64_t p = std::min<std::uint64_t>(LIST_PIECE_BYTES, list.size() - o);
      const std::uint64_t first = o / FRAGMENT_LIST_ENTRY_SIZE;
      // A piece's content ends where the next piece's first entry begins; the last piece ends with
      // the whole content. If entry 6553 starts at offset 900000000 and entry 0 at 0, the first
      // piece covers 900000000 bytes.
      const std::uint64_t end = o + p < list.size() ? entry_offset(first + p / FRAGMENT_LIST_ENTRY_SIZE)
                                                    : first_offset + content_size;
      const std::uint64_t piece_content = end - entry_offset(first);
      const base::Fragment fragment{list_flags, static_cast<std::uint32_t>(p), piece_content};
      SemaphorePermit permit;
      if (!options.dry_run) permit = co_await budget_permit(p);
      // The parent entry takes the offset of the piece's first entry, so offsets keep counting
      // from the start of the content at every level.
      results->expect(pieces, entry_offset(first));
      // Each task gets its own copy of its piece, because the list is emptied below while tasks
      // may still be running.
      tasks.spawn(store_leaf_fragment(
          results, io::SharedBytes::copy_of(std::span<const std::uint8_t>(list.data() + o, p)), fragment, pieces,
          std::move(permit), options.flag_bit16 != 0, options.dry_run != 0, store, context));
      ++pieces;
    }
    list.clear();
    list.shrink_to_fit();
    // The share is sized for the next list, one entry per piece, and is carried into the next
    // round or to the root.
    std::optional<SemaphorePermit> parent_permit = co_await budget_permit(pieces * FRAGMENT_LIST_ENTRY_SIZE);
    if (auto error = co_await join_level(tasks, *results)) co_return std::unexpected(std::move(*error));
    all_local = all_local && results->all_local;
    all_remote = all_remote && results->all_remote;
    // Encoding has to follow the join: only then are all hashes present and no task writes to the
    // entries any more.
    list = encode_fragment_list(results->entries);
    caller_permit = std::move(parent_permit);
    // A root must not be announced as resolved while a piece below it is missing remotely, so the
    // notice is dropped and the root is stored without its key.
    if (!all_remote) notice.reset();
  }
  const base::Fragment fragment{list_flags, static_cast<std::uint32_t>(list.size()), content_size};
  auto copied = io::SharedBytes::copy_of(std::span<const std::uint8_t>(list));
  auto store_root_fragment_awaitable = store_root_fragment(store, options, std::move(copied),
                                                           fragment, context, std::move(caller_permit), notice);
  auto stored = co_await std::move(store_root_fragment_awaitable);
  if (!stored) co_return stored;
  // The root call knows only its own fragment. The tree counts as stored on a side only when each
  // list piece is there too; the leaves are added by store_fragment_tree.
  stored->stored_local = stored->stored_local && all_local;
  stored->stored_remote = stored->stored_remote && all_remote;
  co_return stored;
}

// Joins the leaf tasks, builds the lowest list and stores the tree above it.
boost::asio::awaitable<TreeResult> store_fragment_tree(vellumo::common::async::TaskSet& tasks,
                                                       std::shared_ptr<LevelResults> results, std::uint64_t spawned,
                                                       std::uint64_t content_size, const StoreContext& store,
                                                       const WriteOptions& options, base::AddressContext context,
                                                       std::shared_ptr<RootNotice> notice) {
  if (auto error = co_await join_level(tasks, *results)) co_return std::unexpected(std::move(*error));
  // An empty level passes join_level, as it has no undelivered slot, so the absence of chunks has
  // to be caught here before an empty list is encoded.
  if (spawned == 0) {
    co_return std::unexpected(error_set::traced_error_in<StorageError>(
        fmt::format("no chunks were written for {} bytes of content", content_size)));
  }
  SemaphorePermit permit = co_await budget_permit(spawned * FRAGMENT_LIST_ENTRY_SIZE);
  // The same rule as for list pieces, applied to the leaves: if one is not stored remotely, the
  // root goes without the notice.
  if (!options.dry_run && !results->all_remote) notice.reset();
  auto encoded = encode_fragment_list(results->entries);
  auto store_fragment_list_awaitable = store_fragment_list(store, options, std::move(encoded), content_size,
                                                           context, std::move(permit), notice);
  auto stored = co_await std::move(store_fragment_list_awaitable);
  if (!stored) co_return stored;
  if (!options.dry_run) {
    stored->stored_local = stored->stored_local && results->all_local;
    stored->stored_remote = stored->stored_remote && results->all_remote;
  }
  co_return stored;
}

// Chunk bytes of one file handed to store tasks and not yet stored or dropped
// (a put holds the bytes it was given until their compressed form is written):
// the cutter runs ahead of the stores by at most this much.
constexpr std::uint64_t FILE_CHUNKS_IN_FLIGHT_BYTES = 1048576;

// A chunk's bytes that also hold the chunk's place in the file's window: the
// place is given back when the last copy of the bytes goes.
io::SharedBytes holding_window_place(io::SharedBytes bytes, SemaphorePermit place) {
  struct Held {
    io::SharedBytes bytes;
    SemaphorePermit place;
  };
  // The view is taken before the handle is moved. It stays valid because the moved handle, kept
  // alive by the shared owner, refers to the same bytes.
  const std::span<const std::uint8_t> view = bytes.span();
  auto held = std::make_shared<const Held>(Held{std::move(bytes), std::move(place)});
  return io::SharedBytes::view_of(std::move(held), view);
}

// A permit for one chunk of a file: its share of the budget when free, else
// the call's own single permit, else a wait for the budget.
boost::asio::awaitable<SemaphorePermit> file_chunk_permit(std::uint64_t length, Semaphore& own) {
  Semaphore budget = memory_limit_semaphore();
  const std::uint64_t count = size_permit_count(length);
  if (auto permit = budget.try_acquire(count)) co_return std::move(*permit);
  // The call's own permit keeps a file moving when other writes have used up the budget: one chunk
  // at a time can go ahead, whatever its length. Only when that chunk is still under way does the
  // caller have to wait.
  if (auto permit = own.try_acquire(1)) co_return std::move(*permit);
  co_return co_await budget_permit(length);
}

// A stored tree's answer, once every piece the write took as stored is read back when damage was
// met while it was in flight.
boost::asio::awaitable<TreeResult> confirmed(const StoreContext& store, const WriteOptions& options,
                                             TreeResult stored) {
  if (!stored || options.dry_run || !store.taken_as_stored) co_return stored;
  auto confirming = confirm_pieces_taken_as_stored(store.store, store.partition, store.damage_seen,
                                                   *store.taken_as_stored);
  auto confirmation = co_await std::move(confirming);
  // A failed confirmation fails the whole write, even though the root itself was stored.
  if (!confirmation) co_return std::unexpected(std::move(confirmation.error()));
  co_return stored;
}

}  // namespace

std::uint32_t fragment_option_flags(const WriteOptions& options) {
  // Any nonzero option value counts as one bit: flag_bit17 alone gives 0x20000, both together
  // 0x30000. Bit 0 stays clear, which makes the result fit for leaves as it is.
  return (std::uint32_t{options.flag_bit17 != 0} << 17) | (std::uint32_t{options.flag_bit16 != 0} << 16);
}

boost::asio::awaitable<TreeResult> fragment_buffer(StoreContext store, WriteOptions options, io::SharedBytes content,
                                                   base::AddressContext context,
                                                   std::optional<SemaphorePermit> caller_permit,
                                                   std::shared_ptr<RootNotice> notice) {
  const bool fixed = options.fixed_size_chunk != 0;
  // A fixed size above CHUNK_MAX_SIZE is cut down to it. With no fixed size the third argument is
  // 0 and the boolean selects content-defined cutting.
  auto ranges = split_into_chunks(content.span(), fixed, std::min(options.fixed_size_chunk, CHUNK_MAX_SIZE));
  if (!ranges) co_return std::unexpected(std::move(ranges.error()));
  const std::uint32_t leaf_flags = fragment_option_flags(options);
  // A single chunk covering everything is stored as a plain leaf, so its address is the hash of
  // the content and no list with one entry is made.
  if (ranges->size() == 1 && ranges->front().offset == 0 && ranges->front().length == content.size()) {
    const base::Fragment fragment{leaf_flags, static_cast<std::uint32_t>(content.size()), content.size()};
    auto store_root_fragment_awaitable = store_root_fragment(store, options, std::move(content), fragment, context,
                                                             std::move(caller_permit), notice);
    TreeResult stored = co_await std::move(store_root_fragment_awaitable);
    auto confirming = confirmed(store, options, std::move(stored));
    co_return co_await std::move(confirming);
  }
  caller_permit.reset();  // every chunk below takes its own share of the budget
  auto results = std::make_shared<LevelResults>();
  vellumo::common::async::TaskSet tasks(task_executor());
  std::uint64_t index = 0;
  for (const ChunkRange& range : *ranges) {
    const base::Fragment fragment{leaf_flags, static_cast<std::uint32_t>(range.length), range.length};
    SemaphorePermit permit;
    // Waiting here, before the copy and the spawn, is what holds the loop back when the budget is
    // full; otherwise every chunk would be copied at once.
    if (!options.dry_run) permit = co_await budget_permit(range.length);
    results->expect(index, range.offset);
    tasks.spawn(store_leaf_fragment(results, io::SharedBytes::copy_of(content.span().subspan(range.offset, range.length)),
                                    fragment, index, std::move(permit), options.flag_bit16 != 0,
                                    options.dry_run != 0, store, context));
    ++index;
  }
  const std::uint64_t size = content.size();
  // The tasks own copies of their chunks, so this reference to the whole content is let go before
  // the wait for them. The size had to be read first.
  content = io::SharedBytes{};
  auto store_fragment_tree_awaitable = store_fragment_tree(tasks, results, index, size, store, options, context,
                                                           std::move(notice));
  TreeResult stored = co_await std::move(store_fragment_tree_awaitable);
  auto confirming = confirmed(store, options, std::move(stored));
  co_return co_await std::move(confirming);
}

boost::asio::awaitable<TreeResult> write_buffer(StoreContext store, WriteOptions options, io::SharedBytes content,
                                                base::AddressContext context,
                                                std::optional<SemaphorePermit> caller_permit,
                                                std::shared_ptr<RootNotice> notice) {
  // Content up to the threshold becomes one fragment whatever fixed_size_chunk says, while
  // fragment_buffer called directly would cut the same bytes by that size.
  if (content.size() <= base::FRAGMENT_SIZE_THRESHOLD) {
    const base::Fragment fragment{fragment_option_flags(options), static_cast<std::uint32_t>(content.size()),
                                  content.size()};
    auto store_root_fragment_awaitable = store_root_fragment(store, options, std::move(content), fragment, context,
                                                             std::move(caller_permit), notice);
    TreeResult stored = co_await std::move(store_root_fragment_awaitable);
    auto confirming = confirmed(store, options, std::move(stored));
    co_return co_await std::move(confirming);
  }
  auto fragment_buffer_awaitable = fragment_buffer(std::move(store), options, std::move(content), context,
                                                   std::move(caller_permit), std::move(notice));
  co_return co_await std::move(fragment_buffer_awaitable);
}

boost::asio::awaitable<TreeResult> fragment_file(StoreContext store, WriteOptions options, io::IoFile file,
                                                 std::uint64_t length, base::AddressContext context) {
  const ChunkingMode mode = options.fixed_size_chunk == 0
                                ? ChunkingMode::content_defined()
                                : ChunkingMode::fixed_size(std::min(options.fixed_size_chunk, CHUNK_MAX_SIZE));
  auto results = std::make_shared<LevelResults>();
  vellumo::common::async::TaskSet tasks(task_executor());
  Semaphore own(1);
  // The window belongs to this call and counts in the same permit units as the budget, so one file
  // stays within its own bound even when the shared budget has plenty free.
  Semaphore window(size_permit_count(FILE_CHUNKS_IN_FLIGHT_BYTES));
  const std::uint32_t leaf_flags = fragment_option_flags(options);
  std::uint64_t index = 0;
  {
    // The cutter lives in this block only: its buffers go before the tree is built.
    auto create_awaitable = SpanCutter::create(mode, std::move(file), length);
    SpanCutter cutter = co_await std::move(create_awaitable);
    while (true) {
      auto next = co_await cutter.next_chunk();
      if (!next) {
        // The tasks are cancelled and then waited for, so none is still storing chunks of this
        // file when the caller receives the read error.
        tasks.cancel_all();
        co_await tasks.join();
        co_return std::unexpected(std::move(next.error()));
      }
      if (!next->has_value()) break;
      // The error is not returned from here: store_fragment_tree joins the remaining tasks and
      // hands it over. The chunk just cut is dropped before it gets a slot, so it cannot show up
      // as undelivered.
      if (results->failed()) break;  // a chunk task failed: read no further
      HashedChunk chunk = std::move(**next);
      results->expect(index, chunk.offset);
      if (options.dry_run) {
        // The cutter hashed the chunk already: nothing is left for a task.
        std::lock_guard lock(results->mutex);
        results->entries[index].hash = chunk.hash;
        results->delivered[index] = true;
        // Nothing is stored in a dry run and no task lowers these flags, so it is done here.
        results->all_local = false;
        results->all_remote = false;
        ++index;
        continue;
      }
      const base::Fragment fragment{leaf_flags, static_cast<std::uint32_t>(chunk.data.size()), chunk.data.size()};
      // The window is waited for first and the shared budget second, so a file that has filled its
      // own window does not hold budget while it waits.
      auto place = co_await window.acquire(size_permit_count(chunk.data.size()));
      if (place) chunk.data = holding_window_place(std::move(chunk.data), std::move(*place));  // never closed
      SemaphorePermit permit = co_await file_chunk_permit(chunk.data.size(), own);
      // The known hash goes along with the bytes, so the task has only the storing left to do.
      tasks.spawn(store_leaf_fragment(results, std::move(chunk.data), fragment, index, std::move(permit),
                                      options.flag_bit16 != 0, false, store, context, chunk.hash));
      ++index;
    }
  }
  // The tree is recorded with the length the caller gave, not with a sum of the chunks. A file
  // write has no root notice, hence the null pointer.
  auto store_fragment_tree_awaitable = store_fragment_tree(tasks, results, index, length, store, options, context,
                                                           nullptr);
  TreeResult stored = co_await std::move(store_fragment_tree_awaitable);
  auto confirming = confirmed(store, options, std::move(stored));
  co_return co_await std::move(confirming);
}

}  // namespace kestrine::storage
