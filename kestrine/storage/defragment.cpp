/*
 * Reads a byte range of stored content into memory the caller owns, walking a tree whose inner
 * nodes are fragment lists. A range that starts at 0 first tries the direct route of
 * `read_into_caller_buffer`; any other range, or one the direct route could not finish, loads the
 * fragment and copies the part asked for. A list met on either route goes to
 * `defragment_list_into`, which spawns a task per child in range, and those tasks enter
 * `defragment_fragment_into` again. The three therefore recurse through one another, with
 * `request.depth` as the bound. The destination and the clock are borrowed, not owned, so both
 * must outlive the awaited call.
 */
#include "kestrine/storage/defragment.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/async/task_set.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/fragment_list_rules.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/task_executor.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;
using Outcome = std::expected<void, StorageError>;

// The default argument is evaluated where the call is written, so the trace names the failing
// check and not this helper.
StorageError defragment_error(std::string message, std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_owned(std::move(message), site));
}

// The first failure of the children of one list, in order of completion.
struct ChildOutcomes {
  std::mutex mutex;
  std::optional<StorageError> first_error;
  std::size_t finished = 0;
  void merge(Outcome outcome) {
    std::lock_guard lock(mutex);
    ++finished;
    // Later failures are dropped, so which error a list reports can depend on task timing when
    // several children fail.
    if (!outcome && !first_error) first_error = std::move(outcome.error());
  }
};

// Both parameters are taken by value: the task runs after the spawning loop has moved on, and the
// coroutine frame keeps its own copy of the request and a share of the outcomes.
boost::asio::awaitable<void> run_child(std::shared_ptr<ChildOutcomes> outcomes, DefragmentRequest request) {
  auto defragment_fragment_into_awaitable = defragment_fragment_into(std::move(request));
  Outcome outcome = co_await std::move(defragment_fragment_into_awaitable);
  outcomes->merge(std::move(outcome));
}

// A mismatch is a plain false and not an error, so that `read_into_caller_buffer` answers "not
// complete" and the ordinary read gets its turn. The bytes already written stay in the destination
// and must not be used.
bool verify_caller_buffer(std::uint64_t length, const base::Hash& expected, std::span<const std::uint8_t> destination) {
  // Has to come before the hash: `first(length)` on a shorter span is undefined behaviour.
  if (length > destination.size()) {
    base::kestrine_log(base::LogLevel::Debug, READ_LOG_TARGET,
                       "Fragment {} claims {} bytes of content, more than its destination holds",
                       base::fmt_hash(expected), length);
    return false;
  }
  const base::Hash got = payload_hash(destination.first(length));
  if (got != expected) {
    base::kestrine_log(base::LogLevel::Debug, READ_LOG_TARGET, "Fragment {} failed verification in caller buffer, got {}",
                       base::fmt_hash(expected), base::fmt_hash(got));
    return false;
  }
  return true;
}

// The Oversized kind matters: `defragment_fragment_into` goes on to the ordinary read for this
// kind and returns any other error of the direct route.
StorageError too_small(std::uint64_t content, std::uint64_t destination) {
  return error_set::storage_error_oversized(
      fmt::format("content of {} bytes exceeds the {} byte destination buffer", content, destination));
}

}  // namespace

boost::asio::awaitable<Outcome> defragment_list_into(DefragmentRequest request, base::Fragment fragment,
                                                     io::SharedBytes payload) {
  // Only lists are checked, so a plain fragment at depth 17 is still read, while a list there is
  // refused.
  if (request.depth > MAX_DEFRAGMENT_DEPTH) co_return std::unexpected(defragment_error("defragment recursion depth exceeded"));
  if (payload.size() < fragment.size_payload) co_return std::unexpected(defragment_error("insufficient buffer"));
  if (payload.size() < 40) {
    co_return std::unexpected(defragment_error(
        fmt::format("Defragmenting malformed fragment list, size {} is too small", payload.size())));
  }
  // The lines below take `offset(0)` and `count - 1`, so they rely on a list with at least one
  // entry.
  const FragmentListView list(payload.span());
  const std::size_t count = list.count();
  // An end at or before the start gives length 0: no child is read and the call succeeds. No check
  // is made against the end of the list; a range running past it reaches the last child as a range
  // past its content, which a plain child refuses.
  std::uint64_t length = request.end > request.start ? request.end - request.start : 0;
  length = std::min<std::uint64_t>(length, request.destination.size());
  // `request.start` counts from the first entry, whose own offset need not be 0; `s` and `e` are
  // on the scale of the list's offsets. Both additions are checked before they are made, as
  // unsigned sums would wrap silently.
  const std::uint64_t base_offset = list.offset(0);
  if (request.start > UINT64_MAX - base_offset) co_return std::unexpected(defragment_error("fragment offset overflow"));
  const std::uint64_t s = request.start + base_offset;
  if (s > UINT64_MAX - length) co_return std::unexpected(defragment_error("fragment offset overflow"));
  const std::uint64_t e = s + length;
  // Finds the first entry whose successor starts at or after `s`; with none, the last entry holds
  // the start. With offsets 0, 100, 200 and `s` = 100 this gives entry 0, which the loop below
  // never reads, because entry 1 already brings `remaining` to 0.
  std::size_t first = count - 1;
  for (std::size_t j = 0; j + 1 < count; ++j) {
    if (list.offset(j + 1) >= s) {
      first = j;
      break;
    }
  }
  std::size_t last = first;
  for (std::size_t k = first + 1; k < count && list.offset(k) <= e; ++k) last = k;

  auto outcomes = std::make_shared<ChildOutcomes>();
  vellumo::common::async::TaskSet tasks(task_executor());
  std::uint64_t remaining = length;
  std::span<std::uint8_t> destination = request.destination.first(length);
  // Every child of the range is read even once one has failed: a failed read notes each damaged
  // fragment it meets, so that the next put of the content writes all of them again. Stopping at
  // the first failure would leave the rest to the timing of the children already running.
  for (std::size_t i = last + 1; i-- > first;) {
    if (remaining == 0) break;
    const std::uint64_t o = list.offset(i);
    if (s + remaining < o) break;
    const std::uint64_t c = std::min(s + remaining - o, remaining);
    const std::uint64_t child_start = s > o ? s - o : 0;
    DefragmentRequest child = request;
    // A list entry supplies just the hash here; the context is the parent's.
    child.address = base::Address{list.entry(i).hash, request.address.context};
    child.start = child_start;
    child.end = child_start + c;
    child.destination = destination.subspan(destination.size() - c);
    destination = destination.first(destination.size() - c);
    child.depth = request.depth + 1;
    tasks.spawn(run_child(outcomes, std::move(child)));
    remaining -= c;
  }
  // The tasks write into the caller's memory, so the join must come before any return, failures
  // included.
  co_await tasks.join();
  std::lock_guard lock(outcomes->mutex);
  if (outcomes->first_error) co_return std::unexpected(std::move(*outcomes->first_error));
  // A child that throws never reaches `merge`, so the task set is asked as well; a recorded
  // storage error takes precedence.
  if (tasks.first_error()) co_return std::unexpected(error_set::traced_error_in<StorageError>("task failure"));
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> defragment_fragment_into(DefragmentRequest request) {
  if (request.start == 0) {
    auto read_into_caller_buffer_awaitable = read_into_caller_buffer(request.options, request.store,
                                                                     request.destination, request.partition,
                                                                     request.address, request.depth, request.remote,
                                                                     false, *request.clock);
    auto direct = co_await std::move(read_into_caller_buffer_awaitable);
    if (direct) {
      // The count must match too. For a range 0..100 of an 80 byte fragment the direct route
      // writes 80 bytes, and the ordinary read below then refuses the range.
      if (direct->complete && direct->bytes_written == request.destination.size()) co_return Outcome{};
    } else if (!direct.error().holds<error_set::Oversized>()) {
      co_return std::unexpected(std::move(direct.error()));
    }
  }
  ReadOptions options = request.options;
  // `start` and `end` count bytes of content, so they can index the payload only once it is
  // decompressed.
  options.decompress = true;
  auto read_fragment_awaitable = read_fragment(options, request.store, request.partition, request.address,
                                               request.remote, *request.clock);
  auto loaded = co_await std::move(read_fragment_awaitable);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if ((loaded->fragment.flags & 1) != 0) {
    const base::Fragment fragment = loaded->fragment;
    auto defragment_list_into_awaitable = defragment_list_into(std::move(request), fragment,
                                                               std::move(loaded->payload));
    co_return co_await std::move(defragment_list_into_awaitable);
  }
  const std::uint64_t content = loaded->payload.size();
  // Also keeps the subtraction below from wrapping.
  if (request.start > request.end || request.end > content) {
    co_return std::unexpected(defragment_error(
        fmt::format("unexpected size: buffer {} vs range {}..{}", content, request.start, request.end)));
  }
  const std::uint64_t length = request.end - request.start;
  if (request.destination.size() < length) {
    co_return std::unexpected(
        defragment_error(fmt::format("unexpected size: target {} vs range {}", request.destination.size(), length)));
  }
  // An empty range may come with null pointers, which `memcpy` does not allow even for length 0.
  if (length != 0) std::memcpy(request.destination.data(), loaded->payload.data() + request.start, length);
  co_return Outcome{};
}

boost::asio::awaitable<std::expected<CallerBufferRead, StorageError>> read_into_caller_buffer(
    ReadOptions options, std::shared_ptr<ImmutableStore> store, std::span<std::uint8_t> destination,
    base::AddressContext partition, base::Address address, std::uint64_t depth,
    std::shared_ptr<RemoteConnection> remote, bool no_fetch, const vellumo::common::Clock& clock) {
  const CallerBufferRead not_complete{};
  std::optional<base::Fragment> fragment;
  std::optional<io::SharedBytes> payload;  // none: the content is already in the destination
  if (options.local && store) {
    auto direct = co_await store->get_into(partition, address, destination);
    if (direct) {
      fragment = direct->fragment;
      // An empty payload means the store wrote the bytes into the destination itself. That cannot
      // serve a list, a compressed fragment or one whose two sizes differ, so such a record is
      // dropped and the remote is tried next, if allowed.
      if (!direct->payload.empty()) {
        payload = io::SharedBytes::copy_of(std::span<const std::uint8_t>(direct->payload));
      } else if (direct->fragment.size_payload != 0 &&
                 ((direct->fragment.flags & 1) != 0 || (direct->fragment.flags & 0xFE) != 0 ||
                  direct->fragment.size_content != direct->fragment.size_payload)) {
        fragment.reset();  // a record without the bytes it needs: take the ordinary path
      }
    } else if (direct.error().holds<error_set::Oversized>()) {
      co_return std::unexpected(error_set::storage_error_oversized(direct.error().display()));
    }
  }
  if (!fragment && !no_fetch && options.remote && remote) {
    // Fetched raw so that decompression can go straight into the destination; the hash is checked
    // below on the final bytes, and the local store has already been asked.
    ReadOptions raw = options;
    raw.decompress = false;
    raw.verify = false;
    raw.local = false;
    auto read_fragment_awaitable = read_fragment(raw, store, partition, address, remote, clock);
    auto fetched = co_await std::move(read_fragment_awaitable);
    if (!fetched) co_return not_complete;
    if (auto sizes = check_fragment_payload(fetched->fragment, fetched->payload.size()); !sizes) {
      base::kestrine_log(base::LogLevel::Debug, READ_LOG_TARGET,
                         "Fragment {} arrived with sizes its payload does not match: {}", base::fmt_hash(address.hash),
                         sizes.error().debug());
      co_return not_complete;
    }
    fragment = fetched->fragment;
    payload = std::move(fetched->payload);
  }
  if (!fragment) co_return not_complete;
  if (options.max_content_size && fragment->size_content > *options.max_content_size) co_return not_complete;
  if (!payload) {
    const bool complete = !options.verify || verify_caller_buffer(fragment->size_content, address.hash, destination);
    co_return CallerBufferRead{complete, *fragment, fragment->size_content};
  }
  if ((fragment->flags & 0xFE) != 0) {
    if (destination.size() < fragment->size_content) co_return std::unexpected(too_small(fragment->size_content, destination.size()));
    auto decompressed = decompress_fragment_into(*fragment, payload->span(), destination);
    if (!decompressed) {
      base::kestrine_log(base::LogLevel::Debug, READ_LOG_TARGET, "Fragment {} failed decompression into caller buffer: {}",
                         base::fmt_hash(address.hash), decompressed.error().debug());
      co_return not_complete;
    }
    // The length is taken from the decompressed fragment, not from the record that was loaded.
    const std::uint64_t n = decompressed->size_content;
    const bool complete = !options.verify || verify_caller_buffer(n, address.hash, destination);
    co_return CallerBufferRead{complete, *decompressed, n};
  }
  if ((fragment->flags & 1) != 0) {
    auto list = decode_loaded_fragment(*payload, *fragment, address, true, options.verify);
    if (!list) {
      base::kestrine_log(base::LogLevel::Debug, READ_LOG_TARGET, "Fragment {} failed to open as a list: {}",
                         base::fmt_hash(address.hash), list.error().debug());
      co_return not_complete;
    }
    const std::uint64_t size = fragment->size_content;
    if (size == 0) co_return CallerBufferRead{true, *fragment, 0};
    if (destination.size() < size) co_return std::unexpected(too_small(size, destination.size()));
    DefragmentRequest request;
    request.options = options;
    request.options.decompress = true;
    request.store = store;
    request.partition = partition;
    request.address = address;
    request.start = 0;
    request.end = size;
    request.destination = destination.first(size);
    // The same depth, not one more: this fragment is itself the list, and its children get the
    // increment.
    request.depth = depth;
    request.remote = remote;
    request.clock = &clock;
    auto defragment_list_into_awaitable = defragment_list_into(std::move(request), *fragment, std::move(list->payload));
    auto filled = co_await std::move(defragment_list_into_awaitable);
    // A failed child is an error and not "not complete", so `defragment_fragment_into` does not
    // read the tree again unless the kind is Oversized.
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    // No hash is taken over the joined content; `options.verify` is passed on and applies to each
    // child's own read.
    co_return CallerBufferRead{true, *fragment, size};
  }
  // Neither compressed nor a list, so the payload must be the content itself; differing sizes
  // leave the fragment to the ordinary read.
  if (fragment->size_content != fragment->size_payload) co_return not_complete;
  if (destination.size() < payload->size()) co_return std::unexpected(too_small(payload->size(), destination.size()));
  std::memcpy(destination.data(), payload->data(), payload->size());
  const bool complete = !options.verify || verify_caller_buffer(payload->size(), address.hash, destination);
  co_return CallerBufferRead{complete, *fragment, payload->size()};
}

}  // namespace kestrine::storage
