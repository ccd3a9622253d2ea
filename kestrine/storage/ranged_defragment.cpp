/*
 * Two stages run side by side and share a bounded channel of work items. A walk task goes down the
 * lists from the root and sends one item per overlapping chunk, and the delivery loop turns each
 * item into a load task. Loads that go to a file write their own pieces in whatever order they
 * finish, while loads for a stream hand theirs back through one-shot channels that are awaited in
 * item order. Either side can end the other by closing the item channel, and both task sets are
 * joined before a result is returned.
 */
#include "kestrine/storage/ranged_defragment.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/async/one_shot.h"
#include "common/async/task_set.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/defragment.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/fragment_list_rules.h"
#include "kestrine/storage/write_limits.h"
#include "kestrine/storage/task_executor.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;
using Outcome = std::expected<void, StorageError>;
using vellumo::common::async::Channel;

StorageError ranged_error(std::string message, std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_owned(std::move(message), site));
}

// Keeps the first error recorded by tasks that may run at the same time and drops later ones,
// which are often only consequences. The lock is needed while tasks run; after the joins `error`
// is read directly.
struct FirstError {
  std::mutex mutex;
  std::optional<StorageError> error;
  void record(StorageError e) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(e);
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
};

// One list being walked: its entries, the content it covers (root
// coordinates), its depth, and the next of its overlapping entries.
struct ListFrame {
  // Owns the bytes that the views over this frame read, so it must live as long as the entries are
  // being walked.
  io::SharedBytes payload;
  std::uint64_t covers_start = 0;
  std::uint64_t covers_end = 0;
  std::uint64_t depth = 0;
  // `next` up to but not including `end` are the entry indexes still to visit; the frame is used
  // up when they meet.
  std::size_t next = 0;
  std::size_t end = 0;
};

// The frame of a list, its overlapping entries found; none when it has none.
std::expected<std::optional<ListFrame>, StorageError> list_frame(io::SharedBytes payload, std::uint64_t covers_start,
                                                                 std::uint64_t covers_end, std::uint64_t depth,
                                                                 const RangedSource& source) {
  // The root has depth 0 and each list below adds one, so a list that leads back to itself ends in
  // an error here instead of growing the stack without end.
  if (depth > MAX_DEFRAGMENT_DEPTH) return std::unexpected(ranged_error("defragment recursion depth exceeded"));
  const FragmentListView view(payload.span());
  // Offsets are compared in root coordinates: a sub-list covering 1000 to 5000 must have 1000 as
  // its first offset. An empty list is refused too, before entry 0 is looked at.
  if (view.count() == 0 || view.offset(0) != covers_start) {
    return std::unexpected(
        ranged_error(fmt::format("fragment list at content offset {} does not start there", covers_start)));
  }
  auto overlap = overlapping_entries(view, covers_end, ContentRange{source.start, source.end});
  if (!overlap) return std::unexpected(std::move(overlap.error()));
  if (!overlap->found) return std::optional<ListFrame>{};
  return ListFrame{std::move(payload), covers_start, covers_end, depth, overlap->first, overlap->end};
}

// Depth first over the lists, entries in content order (an explicit stack,
// never recursion). A span longer than one fragment is a list and is walked
// in place; a shorter one is sent as a chunk (a small sub-list among them is
// expanded by its loader).
boost::asio::awaitable<Outcome> walk_fragment_tree(const RangedSource& source, Channel<StreamWorkItem> items) {
  std::vector<ListFrame> stack;
  auto root = list_frame(source.root_payload, 0, source.root.size_content, 0, source);
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (*root) stack.push_back(std::move(**root));
  while (!stack.empty()) {
    // A reference into the vector: it stays valid across the reads below because only this
    // coroutine changes the stack, and it dangles once a frame is pushed.
    ListFrame& frame = stack.back();
    if (frame.next >= frame.end) {
      stack.pop_back();
      continue;
    }
    // Advanced before the entry is handled, so that after a sub-list has been walked and popped
    // this frame goes on with the following entry.
    const std::size_t i = frame.next++;
    const FragmentListView view(frame.payload.span());
    auto chunk = list_chunk_range(view, i, frame.covers_end);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    const base::Address child{view.entry(i).hash, source.address.context};
    const std::uint64_t span = chunk->end - chunk->start;
    if (span > base::FRAGMENT_SIZE_THRESHOLD) {
      ReadOptions options = source.options;
      // Forced whatever the caller asked for, since the payload is parsed as list entries next.
      options.decompress = true;
      const std::uint64_t depth = frame.depth + 1;
      auto read_fragment_awaitable = read_fragment(options, source.store, source.partition, child, source.remote,
                                                   *source.clock);
      auto list = co_await std::move(read_fragment_awaitable);
      if (!list) co_return std::unexpected(std::move(list.error()));
      // Bit 0 of the flags marks a list. Content above the threshold cannot be a single leaf, so a
      // fragment without the bit contradicts the list that named it.
      if ((list->fragment.flags & 1) == 0) {
        co_return std::unexpected(ranged_error(
            fmt::format("fragment at content offset {} spans {} bytes but is not a list", chunk->start, span)));
      }
      auto below = list_frame(std::move(list->payload), chunk->start, chunk->end, depth, source);
      if (!below) co_return std::unexpected(std::move(below.error()));
      if (*below) stack.push_back(std::move(**below));  // `frame` is not used after this
      continue;
    }
    // Cuts the chunk to the range, then rebases it. For a range of 100 to 300, a chunk covering 50
    // to 150 gives piece 50 to 100 of the chunk at output offset 0; the next one, covering 150 to
    // 400, gives piece 0 to 150 at output offset 50.
    const std::uint64_t piece_start = std::max(chunk->start, source.start);
    const std::uint64_t piece_end = std::min(chunk->end, source.end);
    StreamWorkItem item{child, span, piece_start - chunk->start, piece_end - chunk->start, piece_start - source.start};
    auto send_awaitable = items.send(item);
    // Ends without an error, because the delivery stage closed the channel for a reason of its own
    // and reports that itself.
    if (!co_await std::move(send_awaitable)) co_return Outcome{};  // the delivery stage has stopped
  }
  co_return Outcome{};
}

// The piece of one chunk: its bytes [piece_start, piece_end).
boost::asio::awaitable<std::expected<io::SharedBytes, StorageError>> load_piece(const RangedSource& source,
                                                                               const StreamWorkItem& item) {
  ReadOptions options = source.options;
  options.decompress = true;
  auto read_fragment_awaitable = read_fragment(options, source.store, source.partition, item.chunk, source.remote,
                                               *source.clock);
  auto loaded = co_await std::move(read_fragment_awaitable);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::uint64_t length = item.piece_end - item.piece_start;
  if ((loaded->fragment.flags & 1) != 0) {
    // A short sub-list: reassembled into a buffer of at most one fragment.
    // Its length comes from stored offsets: checked before the allocation.
    if (auto fits = check_in_memory_size(length); !fits) co_return std::unexpected(std::move(fits.error()));
    // Sized for the piece and not for the whole chunk, since only the bytes within the range are
    // put together.
    io::GrowableBuffer buffer(length);
    DefragmentRequest request;
    request.options = options;
    request.store = source.store;
    request.partition = source.partition;
    request.address = item.chunk;
    request.start = item.piece_start;
    request.end = item.piece_end;
    request.destination = std::span<std::uint8_t>(buffer.data(), length);
    request.depth = 1;
    request.remote = source.remote;
    request.clock = source.clock;
    const base::Fragment fragment = loaded->fragment;
    auto defragment_list_into_awaitable = defragment_list_into(std::move(request), fragment,
                                                               std::move(loaded->payload));
    auto filled = co_await std::move(defragment_list_into_awaitable);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    co_return io::SharedBytes(std::move(buffer));
  }
  // A leaf must be exactly as long as its list says. This also keeps the cut below within the
  // payload, as the piece was computed from the list's size and not from the loaded bytes.
  if (loaded->payload.size() != item.chunk_size) {
    co_return std::unexpected(ranged_error(fmt::format("chunk at output offset {} holds {} bytes, its list gives it {}",
                                                       item.output_offset, loaded->payload.size(), item.chunk_size)));
  }
  // A whole chunk is passed on without a copy; a part is copied out, so that the piece does not
  // hold on to the rest of the chunk.
  if (item.piece_start == 0 && item.piece_end == loaded->payload.size()) co_return std::move(loaded->payload);
  co_return io::SharedBytes::copy_of(loaded->payload.span().subspan(item.piece_start, length));
}

// Waits for room in the process-wide memory budget. When no permit is granted the result is an
// empty one, and the caller goes on with the load.
boost::asio::awaitable<SemaphorePermit> chunk_permits(std::uint64_t size) {
  auto permit = co_await acquire_size_permits(size);
  if (permit) co_return std::move(*permit);
  co_return SemaphorePermit{};
}

// Holds the source by shared pointer, as the walk runs as a task of its own. The error is recorded
// before the channel closes, and the close is what ends the receiving loop after the last item.
boost::asio::awaitable<void> run_walk(std::shared_ptr<RangedSource> source, Channel<StreamWorkItem> items,
                                      std::shared_ptr<FirstError> walk_error) {
  auto walk_fragment_tree_awaitable = walk_fragment_tree(*source, items);
  auto walked = co_await std::move(walk_fragment_tree_awaitable);
  if (!walked) walk_error->record(std::move(walked.error()));
  items.close();
}

}  // namespace

// Loads and writes run concurrently, so `file` may receive its pieces in any order and holds
// incomplete content after a failure. A walk error is reported ahead of a load error.
boost::asio::awaitable<Outcome> defragment_to_file(RangedSource source_in, io::IoFile file, bool start_writeout) {
  auto source = std::make_shared<RangedSource>(std::move(source_in));
  const std::uint64_t length = source->end - source->start;
  Channel<StreamWorkItem> items(WORK_ITEM_CAPACITY);
  auto walk_error = std::make_shared<FirstError>();
  auto load_error = std::make_shared<FirstError>();
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  vellumo::common::async::TaskSet walk(task_executor());
  vellumo::common::async::TaskSet loads(task_executor());
  // The pieces read but not yet written stay within this file's own window besides the
  // process-wide budget: the loads never run ahead of the writes by more than the window,
  // whatever the content's size.
  Semaphore window(FILE_LOADS_AHEAD_PERMITS);
  walk.spawn(run_walk(source, items, walk_error));
  while (true) {
    auto item = co_await items.receive();
    if (!item) break;
    // One failed piece spoils the result, so no more loads are started; those already running are
    // still joined below.
    if (load_error->failed()) break;
    // The request is capped at the window's size, as a larger one could never be granted: a chunk
    // counting 5000 permits asks for 4096 and has the window to itself.
    auto in_window = co_await window.acquire(
        static_cast<std::size_t>(std::min<std::uint64_t>(size_permit_count(item->chunk_size), FILE_LOADS_AHEAD_PERMITS)));
    SemaphorePermit ahead = in_window ? std::move(*in_window) : SemaphorePermit{};
    // Taken after the window's permits, so that a file waiting for its own window does not keep
    // shared budget from others.
    SemaphorePermit permit = co_await chunk_permits(item->chunk_size);
    // The lambda captures nothing and gets everything as parameters: those live in the coroutine's
    // frame, whereas captures would go with the lambda object at the end of this statement.
    loads.spawn([](std::shared_ptr<RangedSource> source, StreamWorkItem item, SemaphorePermit permit,
                   SemaphorePermit ahead, io::IoFile file, std::uint64_t length, bool start_writeout,
                   std::shared_ptr<FirstError> errors,
                   std::shared_ptr<std::atomic<std::uint64_t>> written) -> boost::asio::awaitable<void> {
      auto piece = co_await load_piece(*source, item);
      if (!piece) {
        errors->record(std::move(piece.error()));
        co_return;
      }
      // Nothing is written past the range: with 200 bytes to write, a piece of 60 bytes at 150
      // would end at 210 and is refused.
      if (item.output_offset + piece->size() > length) {
        errors->record(ranged_error(fmt::format("piece at {} of {} bytes ends past the {} bytes to write",
                                                item.output_offset, piece->size(), length)));
        co_return;
      }
      auto writing = start_writeout ? io::write_all_at_starting_writeout(file, item.output_offset, *piece)
                                    : io::write_all_at(file, item.output_offset, *piece);
      auto put = co_await std::move(writing);
      if (!put) {
        errors->record(error_set::StorageError(error_set::traced_error_with_context(put.error(), "write file")));
        co_return;
      }
      // Counted only once written. Both permits are kept until here, so that bytes waiting for the
      // disk still count against the window and the budget.
      written->fetch_add(piece->size());
      permit.release();
      ahead.release();
    }(source, *item, std::move(permit), std::move(ahead), file, length, start_writeout, load_error, written));
  }
  // Must come before the join: after an early break the walk may be waiting to send into a full
  // channel, and the close lets it finish.
  items.close();
  co_await walk.join();
  co_await loads.join();
  if (walk_error->error) co_return std::unexpected(std::move(*walk_error->error));
  // A task that ended by an exception recorded nothing in `walk_error`, so the task set is asked
  // as well.
  if (walk.first_error()) co_return std::unexpected(error_set::traced_error_in<StorageError>("task failure"));
  if (load_error->error) co_return std::unexpected(std::move(*load_error->error));
  if (loads.first_error()) co_return std::unexpected(error_set::traced_error_in<StorageError>("task failure"));
  // Finds gaps that no single piece shows: pieces of 120 and 60 bytes for a range of 200 add up to
  // 180 and fail. A root list without overlapping entries writes 0 bytes and passes only for an
  // empty range.
  if (written->load() != length) {
    co_return std::unexpected(
        ranged_error(fmt::format("defragmented content covers {} of {} bytes", written->load(), length)));
  }
  co_return Outcome{};
}

// Pieces load concurrently, but the queue `ahead` keeps their item order and only its front is
// awaited, so a slow first load holds back finished later ones.
boost::asio::awaitable<Outcome> defragment_to_stream(RangedSource source_in, Channel<io::SharedBytes> consumer) {
  using PieceResult = std::expected<io::SharedBytes, StorageError>;
  auto source = std::make_shared<RangedSource>(std::move(source_in));
  Channel<StreamWorkItem> items(WORK_ITEM_CAPACITY);
  auto walk_error = std::make_shared<FirstError>();
  vellumo::common::async::TaskSet walk(task_executor());
  vellumo::common::async::TaskSet loads(task_executor());
  walk.spawn(run_walk(source, items, walk_error));
  // Loads started ahead, delivered in the order their items came.
  struct Pending {
    vellumo::common::async::OneShotReceiver<PieceResult> result;
    // Kept until the consumer's channel has accepted the piece, so a slow consumer also slows the
    // loading.
    SemaphorePermit permit;
  };
  std::deque<Pending> ahead;
  std::optional<StorageError> failure;
  bool items_done = false;
  while (!failure && (!items_done || !ahead.empty())) {
    // Start loads ahead: wait for the walk only when nothing is in flight.
    while (!items_done && ahead.size() < STREAM_LOADS_AHEAD) {
      std::optional<StreamWorkItem> item = items.try_receive();
      // With loads in flight, the front piece is delivered instead of waiting for the walk. A
      // closed channel is therefore noticed only by the `receive` below, once `ahead` is empty.
      if (!item && !ahead.empty()) break;
      if (!item) {
        auto received = co_await items.receive();
        if (!received) {
          items_done = true;
          break;
        }
        item = std::move(*received);
      }
      SemaphorePermit permit = co_await chunk_permits(item->chunk_size);
      auto [sender, receiver] = vellumo::common::async::make_one_shot<PieceResult>();
      loads.spawn([](std::shared_ptr<RangedSource> source, StreamWorkItem item,
                     vellumo::common::async::OneShotSender<PieceResult> sender) -> boost::asio::awaitable<void> {
        sender.send(co_await load_piece(*source, item));
      }(source, *item, std::move(sender)));
      ahead.push_back(Pending{std::move(receiver), std::move(permit)});
    }
    if (ahead.empty()) continue;
    Pending next = std::move(ahead.front());
    ahead.pop_front();
    auto piece = co_await next.result.wait();
    if (!piece) {
      // The wait gives nothing when the load task ended without sending its result.
      failure = error_set::traced_error_in<StorageError>("task failure");
    } else if (!*piece) {
      failure = std::move(piece->error());
    } else if (!piece->value().empty()) {
      auto send_awaitable = consumer.send(std::move(piece->value()));
      // Leaves `failure` unset: a consumer that stops early is not an error.
      if (!co_await std::move(send_awaitable)) break;  // the consumer went away
    }
  }
  // Lets a walk blocked on a full channel end; the results still queued are dropped, yet their
  // tasks are joined.
  items.close();
  ahead.clear();
  co_await walk.join();
  co_await loads.join();
  // The consumer sees the same close after a failure as after success, so only the returned
  // outcome tells whether the content is complete.
  consumer.close();
  if (walk_error->error) co_return std::unexpected(std::move(*walk_error->error));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Outcome{};
}

}  // namespace kestrine::storage
