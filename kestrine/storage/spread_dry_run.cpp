#include "kestrine/storage/spread_dry_run.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>

#include "common/async/one_shot.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/io/driver/mapped_view.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_chunker.h"
#include "kestrine/storage/file_fragmenting.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/span_cutter.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

namespace {

static_assert(SPREAD_SPAN_SIZE % CHUNK_MAX_SIZE == 0 && SPREAD_SPAN_SIZE >= CHUNK_MAX_SIZE);

// A span's buffer, mapped for the run and reused span after span: its pages
// are made present by the mapping itself (one call, not a fault per page), and
// later spans only overwrite it. Where AddressSanitizer watches the heap, it
// is a block of the sanitizer's instead, of exactly the span's filled bytes
// (a read past them is reported, not served from the rest of a fixed block),
// and the shelf keeps none (see BufferShelf::give).
class SpanBuffer {
 public:
  static constexpr std::size_t kSize = SPREAD_SPAN_SIZE + CHUNK_MAX_SIZE;
  // `filled`: the bytes the span holds (at most kSize); only the sanitized
  // block is cut to it, a mapped buffer is kSize and reused.
  explicit SpanBuffer(std::size_t filled) {
    if (sanitized_) {
      data_ = new std::uint8_t[filled];
      return;
    }
    void* at = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED) std::abort();  // as the allocator does when memory runs out
    data_ = static_cast<std::uint8_t*>(at);
  }
  ~SpanBuffer() {
    if (sanitized_) {
      delete[] data_;
    } else {
      ::munmap(data_, kSize);
    }
  }
  SpanBuffer(const SpanBuffer&) = delete;
  SpanBuffer& operator=(const SpanBuffer&) = delete;
  std::uint8_t* data() const { return data_; }

 private:
  const bool sanitized_ = base::address_sanitizer_watches_heap();
  std::uint8_t* data_ = nullptr;
};

// The buffers of the spans, handed back for the next span once its chain was
// taken: a buffer is filled by the system once and then only overwritten.
struct BufferShelf {
  std::mutex mutex;
  std::vector<std::unique_ptr<SpanBuffer>> free;

  // A buffer for a span of `filled` bytes.
  std::unique_ptr<SpanBuffer> take(std::uint64_t filled) {
    {
      std::lock_guard lock(mutex);
      if (!free.empty()) {
        auto buffer = std::move(free.back());
        free.pop_back();
        return buffer;
      }
    }
    return std::make_unique<SpanBuffer>(filled);
  }
  // Under AddressSanitizer the buffer is freed here, so that a use after the
  // span let it go is reported instead of reading the next span's bytes.
  void give(std::unique_ptr<SpanBuffer> buffer) {
    if (base::address_sanitizer_watches_heap()) return;
    std::lock_guard lock(mutex);
    free.push_back(std::move(buffer));
  }
};

// One span as its job leaves it: the bytes from `offset` up to `offset +
// filled` (the span and the largest chunk past its end, within the content)
// and the chain cut from `offset` on, up to the first chunk that reaches `end`.
struct Span {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint64_t filled = 0;
  std::unique_ptr<SpanBuffer> buffer;
  std::vector<SpanCut> cuts;
};
using SpanOutcome = std::expected<Span, io::IoError>;

// Bytes read at a time: the chunks are cut and hashed while what was just
// read is still in the processor's caches.
constexpr std::uint64_t kReadPiece = 1u << 20;

SpanOutcome read_and_cut(const io::IoFile& file, std::shared_ptr<BufferShelf> shelf, std::uint64_t offset,
                         std::uint64_t end, std::uint64_t filled) {
  Span span;
  span.offset = offset;
  span.end = end;
  span.filled = filled;
  span.buffer = shelf->take(filled);
  std::uint8_t* bytes = span.buffer->data();
  std::uint64_t held = 0;
  // Reads on until `wanted` bytes are held.
  auto read_up_to = [&](std::uint64_t wanted) -> std::optional<io::IoError> {
    while (held < wanted) {
      const std::uint64_t ask = std::min(filled - held, std::max(kReadPiece, wanted - held));
      auto n = io::psync::read_at_blocking(file.handle->fd(), bytes + held, ask, offset + held);
      if (!n) return std::move(n.error());
      if (*n == 0) return io::IoError::custom(io::IoErrorKind::UnexpectedEof, io::psync::kShrankText);
      held += *n;
    }
    return std::nullopt;
  };
  span.cuts.reserve((end - offset) / CHUNK_MIN_SIZE + 1);
  // A cut looks at most the largest chunk ahead: with that much held (or the
  // whole span's bytes), it falls where a cut over all of them would.
  for (std::uint64_t start = 0; start < end - offset;) {
    const std::uint64_t window_end = std::min(filled, start + CHUNK_MAX_SIZE);
    if (auto failure = read_up_to(window_end)) {
      shelf->give(std::move(span.buffer));
      return std::unexpected(std::move(*failure));
    }
    const std::span<const std::uint8_t> window(bytes + start, window_end - start);
    const std::uint64_t length = fastcdc_cut(window);
    span.cuts.push_back(SpanCut{start, length, payload_hash(window.first(length))});
    start += length;
  }
  // The rest of the bytes, which joining the chains may cut from.
  if (auto failure = read_up_to(filled)) {
    shelf->give(std::move(span.buffer));
    return std::unexpected(std::move(*failure));
  }
  return span;
}

error_set::StorageError read_failure(io::IoError error, std::source_location site) {
  return error_set::StorageError(error_set::traced_error_with_context(std::move(error), CHUNKER_READ_FAILURE_TEXT, site));
}

error_set::StorageError task_failure(vellumo::common::async::AsyncError error, std::source_location site) {
  return error_set::StorageError(error_set::traced_error_with_context(
      error_set::make_string_error(std::string(vellumo::common::async::to_text(error))), CHUNKER_TASK_FAILURE_TEXT,
      site));
}

io::IoError shrank_error() { return io::IoError::custom(io::IoErrorKind::UnexpectedEof, io::psync::kShrankText); }

// ---- Cut in place: the file mapped, no copy out of the page cache.

// Bytes of the view behind the chain given back at once.
constexpr std::uint64_t kReleaseStep = 64u << 20;

// How far past its end a span's job follows its own chain: the chain that
// leaves a span on the span's cuts is the true one, and it meets the next
// span's own chain within a chunk or two, so the job that follows the chain
// seldom cuts anything itself.
constexpr std::uint64_t kTailBytes = CHUNK_MAX_SIZE;

// A span's own chain as its job leaves it, cut straight from the view: the
// chunks that start in [offset, end), the last one reaching at most to
// `offset + filled`, and the same chain on past `end` (`tail`) for the
// chunks that start before `end + kTailBytes`. Starts are relative to `offset`.
struct ViewSpan {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint64_t filled = 0;
  std::vector<SpanCut> cuts;
  std::vector<SpanCut> tail;
};
using ViewSpanOutcome = std::expected<ViewSpan, io::IoError>;

ViewSpanOutcome cut_in_view(const io::MappedView& view, std::uint64_t offset, std::uint64_t end, std::uint64_t filled,
                            std::uint64_t length) {
  ViewSpan span;
  span.offset = offset;
  span.end = end;
  span.filled = filled;
  // Every chunk but the last holds at least the smallest chunk's bytes: room
  // for all of them, so nothing is allocated while the view is touched.
  span.cuts.resize((end - offset) / CHUNK_MIN_SIZE + 1);
  const std::uint64_t tail_end = std::min(length, end + kTailBytes) - offset;
  if (end < length) span.tail.resize(kTailBytes / CHUNK_MIN_SIZE + 1);
  const std::uint8_t* bytes = view.data() + offset;
  const std::uint64_t content_end = length - offset;
  SpanCut* out = span.cuts.data();
  SpanCut* tail = span.tail.data();
  std::size_t count = 0;
  std::size_t tail_count = 0;
  auto touch = [&] {
    std::uint64_t start = 0;
    for (; start < end - offset;) {
      const std::uint64_t window_end = std::min(filled, start + CHUNK_MAX_SIZE);
      const std::span<const std::uint8_t> window(bytes + start, window_end - start);
      const std::uint64_t size = fastcdc_cut(window);
      out[count++] = SpanCut{start, size, payload_hash(window.first(size))};
      start += size;
    }
    // Each chunk is cut with the largest chunk's bytes ahead of it (or the
    // rest of the content), so it is the true chunk wherever the true chain
    // has a chunk starting at its start.
    for (; start < tail_end;) {
      const std::uint64_t window_end = std::min(content_end, start + CHUNK_MAX_SIZE);
      const std::span<const std::uint8_t> window(bytes + start, window_end - start);
      const std::uint64_t size = fastcdc_cut(window);
      tail[tail_count++] = SpanCut{start, size, payload_hash(window.first(size))};
      start += size;
    }
  };
  if (!view.read_guarded(touch)) return std::unexpected(shrank_error());
  span.cuts.resize(count);
  span.tail.resize(tail_count);
  return span;
}

// The run of one file cut in place. Jobs on the pool take the spans in order,
// and whichever job finishes the span the chain waits for joins it and every
// finished span after it (unless another job is already following the chain,
// which then takes it): the serial pass goes on where the work is, not on a
// thread of its own that must be woken for each span.
struct ViewRun : std::enable_shared_from_this<ViewRun> {
  ViewRun(std::shared_ptr<io::MappedView> v, std::shared_ptr<io::IoPool> p, std::uint64_t len, std::uint64_t size,
          std::uint64_t spans, std::uint64_t at_once, std::uint64_t ahead)
      : view(std::move(v)),
        pool(std::move(p)),
        length(len),
        span_size(size),
        span_count(spans),
        jobs(at_once),
        window(ahead),
        done(ahead) {
    entries.reserve(len / CHUNK_AVERAGE_SIZE + 1);
  }

  const std::shared_ptr<io::MappedView> view;
  const std::shared_ptr<io::IoPool> pool;
  const std::uint64_t length;
  const std::uint64_t span_size;
  const std::uint64_t span_count;
  // Jobs running at once at most.
  const std::uint64_t jobs;
  // Spans taken ahead of the chain at most: each finished one holds its cuts.
  const std::uint64_t window;

  std::mutex mutex;
  std::uint64_t next_span = 0;  // the next span a worker takes
  std::uint64_t joined = 0;     // spans whose cuts the chain has passed
  bool joining = false;         // a job is following the chain through finished spans
  // Where the chain stands and its entries: touched only by the job that is
  // following the chain, and read once every job has ended.
  std::uint64_t position = 0;
  std::uint64_t release_asked = 0;  // the view's bytes before this are given back or being so
  std::mutex release_mutex;         // one release of the view's pages at a time
  // The tail of the span joined last, its starts relative to `carried_offset`.
  std::vector<SpanCut> carried;
  std::uint64_t carried_offset = 0;
  std::vector<FragmentListEntry> entries;
  std::vector<std::optional<ViewSpan>> done;  // finished spans, at their index modulo `window`
  std::optional<io::IoError> failure;
  std::uint64_t active = 0;  // jobs started and not yet ended
  std::uint64_t deferred = 0;  // jobs started inline in a job, run by it when it is done
  std::optional<vellumo::common::async::OneShotSender<std::optional<io::IoError>>> finished;

  // Follows the chain through one finished span: it enters the span less
  // than one chunk past its start and takes the chunk at each place from the
  // span's own chain, else from the previous span's tail, else cuts it here
  // from the span's bytes; each of them is the true chunk at its start.
  std::optional<io::IoError> join(ViewSpan& span) {
    std::size_t cursor = 0;
    std::size_t carried_cursor = 0;
    const std::uint64_t held_end = span.offset + span.filled;
    while (position < span.end) {
      const std::uint64_t at = position - span.offset;
      while (cursor < span.cuts.size() && span.cuts[cursor].start < at) ++cursor;
      while (carried_cursor < carried.size() && carried_offset + carried[carried_cursor].start < position) {
        ++carried_cursor;
      }
      SpanCut cut;
      if (cursor < span.cuts.size() && span.cuts[cursor].start == at) {
        cut = span.cuts[cursor++];
      } else if (carried_cursor < carried.size() && carried_offset + carried[carried_cursor].start == position) {
        cut = carried[carried_cursor++];
        cut.start = at;
      } else {
        const std::span<const std::uint8_t> rest(view->data() + position, held_end - position);
        auto touch = [&] {
          const std::uint64_t size = fastcdc_cut(rest);
          cut = SpanCut{at, size, payload_hash(rest.first(size))};
        };
        if (!view->read_guarded(touch)) return shrank_error();
      }
      entries.push_back(FragmentListEntry{cut.hash, span.offset + cut.start});
      position += cut.length;
    }
    carried = std::move(span.tail);
    carried_offset = span.offset;
    // Nothing reads the bytes before the span's end again. A long file gives
    // them back on the way, in large steps and on the pool: unmapping
    // makes every processor that ran the run's threads flush its address
    // cache and waits for all of them (long on a loaded host), so it stays
    // off the chain's path.
    if (span.end - release_asked >= kReleaseStep) {
      release_asked = span.end;
      auto self = shared_from_this();
      const std::uint64_t until = span.end;
      pool->submit([self, until] {
        std::lock_guard releasing(self->release_mutex);
        self->view->release_before(until);
      });
    }
    return std::nullopt;
  }

  // One pool job: cuts the next span, if one may be taken, joins what it
  // can, and starts the jobs there is room for again. Each job is one span,
  // so other work queued on the pool gets its turn between spans.
  void cut_one() {
    // A pool that cannot start a thread runs a job in the caller: a job
    // started from a job of this run on the same thread is run by the outer
    // one when it is done, never nested (the depth would follow the length).
    thread_local ViewRun* running = nullptr;
    if (running == this) {
      std::lock_guard lock(mutex);
      ++deferred;
      return;
    }
    running = this;
    for (;;) {
      cut_span();
      std::lock_guard lock(mutex);
      if (deferred == 0) break;
      --deferred;
    }
    running = nullptr;
  }

  void cut_span() {
    std::unique_lock lock(mutex);
    if (!failure && next_span < span_count && next_span < joined + window) {
      const std::uint64_t index = next_span++;
      lock.unlock();
      const std::uint64_t offset = index * span_size;
      const std::uint64_t end = std::min(length, offset + span_size);
      const std::uint64_t filled = std::min(length, end + CHUNK_MAX_SIZE) - offset;
      ViewSpanOutcome outcome = cut_in_view(*view, offset, end, filled, length);
      lock.lock();
      if (!outcome) {
        if (!failure) failure = std::move(outcome.error());
      } else {
        done[index % window] = std::move(*outcome);
        // One job at a time follows the chain, and it does so outside the
        // lock: the others hand in their spans and take the next ones
        // meanwhile. A span handed in while the chain is being followed is
        // seen by the follower when it looks again under the lock.
        if (!joining) {
          joining = true;
          while (!failure && joined < span_count && done[joined % window]) {
            ViewSpan span = std::move(*done[joined % window]);
            done[joined % window].reset();
            lock.unlock();
            std::optional<io::IoError> failed = join(span);
            lock.lock();
            if (failed && !failure) failure = std::move(*failed);
            ++joined;
          }
          joining = false;
        }
      }
    }
    --active;
    // A span is taken only by a running job, and the job that finishes the
    // span the chain waits for comes here after joining it: while spans are
    // left, some job is running or is started here.
    std::uint64_t starting = 0;
    while (!failure && active < jobs && next_span + starting < span_count && next_span + starting < joined + window) {
      ++active;
      ++starting;
    }
    if (active == 0) {
      // Nothing runs and nothing starts: the chain is whole or failed.
      auto sender = std::move(*finished);
      finished.reset();
      std::optional<io::IoError> outcome = failure;
      lock.unlock();
      sender.send(std::move(outcome));
      return;
    }
    lock.unlock();
    // Outside the lock: a pool that cannot start a thread runs the job here.
    for (std::uint64_t i = 0; i < starting; ++i) start_job();
  }

  void start_job() {
    auto self = shared_from_this();
    pool->submit([self] { self->cut_one(); });
  }
};

boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> spread_in_view(
    std::shared_ptr<io::MappedView> view, std::uint64_t length, base::AddressContext context) {
  const auto site = std::source_location::current();
  if (!view->still_holds_length()) co_return std::unexpected(read_failure(shrank_error(), site));
  const std::shared_ptr<io::IoPool> pool = io::io_pool();
  // One job per processor the pool may use, and spans taken ahead of the
  // chain so that one slow span does not leave the others idle behind it.
  const std::uint64_t workers = spread_view_workers();
  const std::uint64_t span_size = spread_view_span_size(length, workers);
  const std::uint64_t span_count = (length + span_size - 1) / span_size;
  const std::uint64_t jobs = std::min(span_count, workers);
  const std::uint64_t window = std::min<std::uint64_t>(span_count, std::min<std::uint64_t>(4 * jobs, SPREAD_MAX_WINDOW));
  auto run = std::make_shared<ViewRun>(std::move(view), pool, length, span_size, span_count, jobs, window);
  auto [sender, receiver] = vellumo::common::async::make_one_shot<std::optional<io::IoError>>();
  {
    std::lock_guard lock(run->mutex);
    run->finished.emplace(std::move(sender));
    run->active = jobs;
  }
  for (std::uint64_t i = 0; i < jobs; ++i) run->start_job();
  auto outcome = co_await receiver.wait();
  if (!outcome) co_return std::unexpected(task_failure(outcome.error(), site));
  if (*outcome) co_return std::unexpected(read_failure(std::move(**outcome), site));
  // Every job has ended: the chain is whole and nobody touches the run.
  if (run->position != length) std::abort();  // the spans cover the content up to `length`
  // A file cut shorter at a point inside a page reads as zeros up to the
  // page's end rather than faulting: its length tells.
  if (!run->view->still_holds_length()) co_return std::unexpected(read_failure(shrank_error(), site));
  const base::Address address = fragment_list_root(run->entries, length, context);
  // The rest of the mapping is torn down on the pool, after the answer:
  // tearing down a large file's page tables takes milliseconds.
  std::shared_ptr<io::MappedView> mapped = run->view;
  run.reset();
  pool->submit([mapped = std::move(mapped)]() mutable { mapped.reset(); });
  co_return address;
}

}  // namespace

std::uint64_t spread_view_workers() {
  const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::uint64_t>(cores, std::max(1u, io::io_pool()->max_threads()));
}

std::uint64_t spread_view_span_size(std::uint64_t length, std::uint64_t workers) {
  constexpr std::uint64_t kGrain = 64u << 10;
  constexpr std::uint64_t kLeast = 1u << 20;
  workers = std::max<std::uint64_t>(1, workers);
  // Whole rounds of the workers, as many as spans of the nominal size would
  // nearly fill, and the length shared evenly among their spans.
  const std::uint64_t round_bytes = workers * SPREAD_SPAN_SIZE;
  const std::uint64_t rounds = std::max<std::uint64_t>(1, (length + round_bytes / 2) / round_bytes);
  const std::uint64_t spans = rounds * workers;
  const std::uint64_t even = (length + spans - 1) / spans;
  return std::max(kLeast, (even + kGrain - 1) / kGrain * kGrain);
}

boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> fragment_file_dry_run_spread(
    io::IoFile file, std::uint64_t length, base::AddressContext context) {
  const auto site = std::source_location::current();
  if (length == 0) {
    co_return std::unexpected(error_set::traced_error_in<error_set::StorageError>(
        fmt::format("no chunks were written for {} bytes of content", length)));
  }
  // The sanitizer does not watch a mapping of the file: a read past the file's end there gives
  // the page's zeros, unreported. Where it watches the heap, every span is read into a block of
  // its own instead.
  std::optional<io::MappedView> mapped;
  if (!base::address_sanitizer_watches_heap()) {
    if (auto view = io::MappedView::map(file.handle->fd(), length)) mapped.emplace(std::move(*view));
  }
  if (mapped) {
    // The view holds the file's pages, not its descriptor: `file` outlives it here.
    auto view = std::make_shared<io::MappedView>(std::move(*mapped));
    auto cutting = spread_in_view(std::move(view), length, context);
    co_return co_await std::move(cutting);
  }
  const std::uint64_t span_count = (length + SPREAD_SPAN_SIZE - 1) / SPREAD_SPAN_SIZE;
  const std::shared_ptr<io::IoPool> pool = io::io_pool();
  const std::uint64_t jobs =
      std::min<std::uint64_t>({span_count, SPREAD_MAX_JOBS, std::max<std::uint64_t>(1, pool->max_threads())});
  // The buffers held at once: one per job, and the one whose chain is being
  // joined. Jobs still running after a failure keep the permit until they end.
  auto memory = std::make_shared<std::optional<SemaphorePermit>>();
  if (auto permit = co_await acquire_size_permits(std::min(length, (jobs + 1) * (SPREAD_SPAN_SIZE + CHUNK_MAX_SIZE)))) {
    *memory = std::move(*permit);
  }
  auto shelf = std::make_shared<BufferShelf>();
  std::deque<vellumo::common::async::OneShotReceiver<SpanOutcome>> in_flight;
  std::uint64_t next_span = 0;
  auto start_spans = [&] {
    while (next_span < span_count && in_flight.size() < jobs) {
      const std::uint64_t offset = next_span * SPREAD_SPAN_SIZE;
      const std::uint64_t end = std::min(length, offset + SPREAD_SPAN_SIZE);
      const std::uint64_t filled = std::min(length, end + CHUNK_MAX_SIZE) - offset;
      ++next_span;
      auto [sender, receiver] = vellumo::common::async::make_one_shot<SpanOutcome>();
      in_flight.push_back(std::move(receiver));
      auto job = [file, shelf, memory, offset, end, filled, sender = std::move(sender)]() mutable {
        sender.send(read_and_cut(file, shelf, offset, end, filled));
      };
      pool->submit(std::move(job));
    }
  };

  std::vector<FragmentListEntry> entries;
  entries.reserve(length / CHUNK_AVERAGE_SIZE + 1);
  std::uint64_t position = 0;
  while (position < length) {
    start_spans();
    if (in_flight.empty()) std::abort();  // spans cover the content up to `length`
    auto receiver = std::move(in_flight.front());
    in_flight.pop_front();
    auto outcome = co_await receiver.wait();
    if (!outcome) co_return std::unexpected(task_failure(outcome.error(), site));
    if (!*outcome) co_return std::unexpected(read_failure(std::move(outcome->error()), site));
    Span span = std::move(**outcome);
    start_spans();
    // The true chain enters this span less than one chunk past its start; it
    // follows the span's own chain from the first cut they share, and is cut
    // here, from the bytes held, until then.
    std::size_t cursor = 0;
    while (position < span.end) {
      const std::uint64_t at = position - span.offset;
      while (cursor < span.cuts.size() && span.cuts[cursor].start < at) ++cursor;
      SpanCut cut;
      if (cursor < span.cuts.size() && span.cuts[cursor].start == at) {
        cut = span.cuts[cursor++];
      } else {
        const std::span<const std::uint8_t> rest(span.buffer->data() + at, span.filled - at);
        const std::uint64_t size = fastcdc_cut(rest);
        cut = SpanCut{at, size, payload_hash(rest.first(size))};
      }
      entries.push_back(FragmentListEntry{cut.hash, span.offset + cut.start});
      position += cut.length;
    }
    shelf->give(std::move(span.buffer));
  }
  co_return fragment_list_root(entries, length, context);
}

}  // namespace kestrine::storage
