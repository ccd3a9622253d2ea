/*
 * Checks one fragment and stores it through put_fragment, either while the caller waits or in a
 * task spawned by a WriteTracker. Writers of the same partition and address meet at
 * claim_pending_write: one gets the guard and writes, the others wait for its signal and then look
 * at the store again. A background store answers before its write has ended, so its failure shows
 * up only in the tracker's await_all. Pieces accepted on their local entry alone can be noted, and
 * confirm_pieces_taken_as_stored reads them back if damage was seen during the write.
 */
#include "kestrine/storage/fragment_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/fragment_load.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;

// The count rises by one even for a record with flag bit 0 set, whose content adds zero bytes.
void count_pair(const WriteCounts& counts, std::atomic<std::uint64_t> base::LiveFragmentWriteCounts::*count,
                std::atomic<std::uint64_t> base::LiveFragmentWriteCounts::*bytes, const base::Fragment& fragment) {
  if (!counts) return;
  ((*counts).*count).fetch_add(1, std::memory_order_relaxed);
  ((*counts).*bytes).fetch_add((fragment.flags & 1) != 0 ? 0 : fragment.size_content, std::memory_order_relaxed);
}

void count_deduplicated(const WriteCounts& counts, const base::Fragment& fragment) {
  count_pair(counts, &base::LiveFragmentWriteCounts::fragmentsDeduplicated,
             &base::LiveFragmentWriteCounts::deduplicatedContentBytes, fragment);
}

// With a full match that is on the remote but not stored locally, the answer is false when
// keep_local_payload is off and true when it is on. Any match below 3 needs a write, wherever its
// copies are.
bool write_needed(const FragmentStatus& status, bool keep_local_payload, bool has_remote) {
  return status.state != MATCH_FULL || (keep_local_payload && !status.stored_local) ||
         (has_remote && !status.stored_remote);
}

// `write_needed`, and, while the store has damage on record (or had, since
// the write this piece is part of began, and a piece of it or of another
// write in flight met it there), a local copy goes
// through the put, which checks it and writes the offered bytes again over a
// damaged one: deduplicated onto it by its entry alone, the put would answer
// for bytes that do not read back.
boost::asio::awaitable<bool> write_needed_over_damage(ImmutableStore& store, const StoreFragmentArguments& a,
                                                      const FragmentStatus& status) {
  // The cheap test on the entry goes first; the store is asked about damage only when the entry
  // alone would let the piece be skipped.
  if (write_needed(status, a.keep_local_payload, a.remote != nullptr)) co_return true;
  if (!status.stored_local) co_return false;
  // The flag is never cleared here, so one sighting sends all later local copies of this write
  // through the put without asking the store again. The acquire pairs with the release store
  // below.
  if (a.damage_seen && a.damage_seen->load(std::memory_order_acquire)) co_return true;
  auto asking = store.damage_on_record();
  const bool damaged = co_await std::move(asking);
  if (damaged && a.damage_seen) a.damage_seen->store(true, std::memory_order_release);
  if (damaged) alert_writes_in_flight();
  // The piece is accepted unread, so its address is kept: damage may still turn up later in the
  // same write, and the piece must then be read back.
  if (!damaged && a.taken_as_stored) a.taken_as_stored->add(a.address);
  co_return damaged;
}

// Moves the buffer and the permit out of `a` and copies the rest, so `a` can fill just one put but
// still serves from_put afterwards. A claim moved in here lasts until the put ends.
PutArguments put_arguments(StoreFragmentArguments& a, const FragmentStatus& status,
                           std::optional<PendingWriteGuard> claim) {
  PutArguments put;
  put.resolved = ResolveResult{status.state, status.partition, status.context, status.stored_local,
                               static_cast<std::uint8_t>(status.stored_remote ? 1 : 0)};
  put.store = a.store;
  put.payload = std::move(a.buffer);
  put.partition = a.partition;
  put.address = a.address;
  put.fragment = a.fragment;
  put.remote = a.remote;
  put.counts = a.counts;
  put.permit = std::move(a.permit);
  put.keep_local_payload = a.keep_local_payload;
  if (claim) put.claim.emplace(std::move(*claim));
  put.marker = a.resolution_key;
  return put;
}

// `a.fragment` is still the record as offered, since the put changes its own copy; size_content
// therefore comes from the caller's record.
StoredFragmentResult from_put(const StoreFragmentArguments& a, const PutOutcome& outcome, bool already_known) {
  return StoredFragmentResult{a.address, a.fragment.size_content, outcome.local_payload, outcome.remote_durable,
                              already_known, outcome.resolved_upload};
}

// What a writer that waited for another one finds: the fragment complete (and,
// when the waiter wants one, with its payload here; a background waiter wants
// the payload here or durable on the remote), or the leader's failure.
enum class WaiterWants : std::uint8_t { Entry, LocalPayload, PayloadSomewhere };
// For a full match that is durable remotely but has no local payload, Entry and PayloadSomewhere
// are satisfied and LocalPayload is not. A failed resolve is handled as nothing known and so reads
// as a failed leader. `entry` and `address` live in the coroutine frame, which keeps the two spans
// valid across the wait.
boost::asio::awaitable<std::expected<FragmentStatus, StorageError>> recheck_after_wait(
    std::shared_ptr<ImmutableStore> store, base::AddressContext partition, base::Address address,
    WaiterWants wants) {
  ResolveResult entry{};
  auto done = co_await store->resolve(partition, std::span<const base::Address>(&address, 1),
                                      std::span<ResolveResult>(&entry, 1));
  const FragmentStatus status = done ? status_of(entry) : FragmentStatus{};
  bool complete = status.state == MATCH_FULL;
  if (wants == WaiterWants::LocalPayload) complete = complete && status.stored_local;
  if (wants == WaiterWants::PayloadSomewhere) complete = complete && (status.stored_local || status.stored_remote);
  if (!complete) {
    co_return std::unexpected(error_set::traced_error_in<StorageError>(
        fmt::format(fmt::runtime(LEADER_FAILED_TEXT), base::fmt_address(address))));
  }
  co_return status;
}

boost::asio::awaitable<std::expected<StoredFragmentResult, StorageError>> store_in_foreground(
    StoreFragmentArguments a, const vellumo::common::Clock& clock) {
  auto query_fragment_status_awaitable = query_fragment_status(a.store, a.partition, a.address);
  const FragmentStatus status = co_await std::move(query_fragment_status_awaitable);
  const bool has_remote = a.remote != nullptr;
  const bool needed = co_await write_needed_over_damage(*a.store, a, status);
  if (!needed) {
    count_deduplicated(a.counts, a.fragment);
    a.permit.release();
    co_return StoredFragmentResult{a.address, a.fragment.size_content, status.stored_local, status.stored_remote,
                                   true, false};
  }
  // True for any match level above 0, so a hash known only under another partition is reported as
  // known although its put still runs.
  const bool already_known = status.state != 0;
  // No claim is taken without a remote, so two foreground writers of one piece may both reach the
  // local store.
  if (!has_remote) {
    auto put_args = put_arguments(a, status, std::nullopt);
    auto put_fragment_awaitable = put_fragment(std::move(put_args), clock);
    auto outcome = co_await std::move(put_fragment_awaitable);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return from_put(a, *outcome, already_known);
  }
  // The guard makes this writer the leader and travels into the put, so waiters stay blocked until
  // that put has ended, whether it succeeded or not.
  PendingWriteClaim claim = claim_pending_write(a.partition.bytes, a.address);
  if (auto* guard = std::get_if<PendingWriteGuard>(&claim)) {
    auto put_args = put_arguments(a, status, std::move(*guard));
    auto put_fragment_awaitable = put_fragment(std::move(put_args), clock);
    auto outcome = co_await std::move(put_fragment_awaitable);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return from_put(a, *outcome, already_known);
  }
  co_await std::get<CompletionSignal>(claim).wait();
  if (!a.resolution_key) {
    // The leader's write decides; a leader that failed fails this writer too.
    auto recheck_after_wait_awaitable = recheck_after_wait(a.store, a.partition, a.address,
                                                           a.keep_local_payload ? WaiterWants::LocalPayload : WaiterWants::Entry);
    auto after = co_await std::move(recheck_after_wait_awaitable);
    if (!after) co_return std::unexpected(std::move(after.error()));
    count_deduplicated(a.counts, a.fragment);
    a.permit.release();
    co_return StoredFragmentResult{a.address, a.fragment.size_content, after->stored_local,
                                   after->state == MATCH_FULL && after->stored_remote, true, false};
  }
  // A writer with a resolution key accepts the leader's work only if the fragment is now durable
  // on the remote. Otherwise it runs its own put under its key, with no claim.
  auto query_fragment_status_awaitable_2 = query_fragment_status(a.store, a.partition, a.address);
  const FragmentStatus second = co_await std::move(query_fragment_status_awaitable_2);
  if (second.state == MATCH_FULL && second.stored_remote) {
    count_deduplicated(a.counts, a.fragment);
    a.permit.release();
    co_return StoredFragmentResult{a.address, a.fragment.size_content, second.stored_local, true, true, false};
  }
  auto put_args = put_arguments(a, status, std::nullopt);
  auto put_fragment_awaitable = put_fragment(std::move(put_args), clock);
  auto outcome = co_await std::move(put_fragment_awaitable);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return from_put(a, *outcome, already_known);
}

// Keeps only the error, since the caller was answered long before. `clock` is held by reference
// and must outlive the task.
boost::asio::awaitable<std::expected<void, StorageError>> background_put_task(PutArguments put,
                                                                              const vellumo::common::Clock& clock) {
  auto put_fragment_awaitable = put_fragment(std::move(put), clock);
  auto outcome = co_await std::move(put_fragment_awaitable);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::expected<void, StorageError>{};
}

boost::asio::awaitable<std::expected<void, StorageError>> background_wait_task(std::shared_ptr<ImmutableStore> store,
                                                                               base::AddressContext partition,
                                                                               base::Address address,
                                                                               CompletionSignal leader) {
  co_await leader.wait();
  auto recheck_after_wait_awaitable = recheck_after_wait(std::move(store), partition, address,
                                                         WaiterWants::PayloadSomewhere);
  auto after = co_await std::move(recheck_after_wait_awaitable);
  if (!after) co_return std::unexpected(std::move(after.error()));
  co_return std::expected<void, StorageError>{};
}

// Unlike the foreground path, this claims the address before asking for its status. No other
// claimant can then start a write of it between the answer and the put.
boost::asio::awaitable<std::expected<StoredFragmentResult, StorageError>> store_in_background(
    StoreFragmentArguments a, const vellumo::common::Clock& clock) {
  PendingWriteClaim claim = claim_pending_write(a.partition.bytes, a.address);
  if (auto* leader = std::get_if<CompletionSignal>(&claim)) {
    // The waiter gives up its bytes at once, so it cannot write them itself if the leader fails;
    // the waiting task then reports that failure to the tracker.
    a.buffer = io::SharedBytes{};
    a.permit.release();
    a.tracker->track(background_wait_task(a.store, a.partition, a.address, *leader));
    count_deduplicated(a.counts, a.fragment);
    co_return StoredFragmentResult{a.address, a.fragment.size_content, false, false, true, false};
  }
  PendingWriteGuard guard = std::move(std::get<PendingWriteGuard>(claim));
  auto query_fragment_status_awaitable = query_fragment_status(a.store, a.partition, a.address);
  const FragmentStatus status = co_await std::move(query_fragment_status_awaitable);
  const bool needed = co_await write_needed_over_damage(*a.store, a, status);
  // Nothing will be written, so the claim ends right away, before the buffer and permit, and
  // waiters go on to their own check.
  if (!needed) {
    { PendingWriteGuard released = std::move(guard); }
    a.buffer = io::SharedBytes{};
    a.permit.release();
    count_deduplicated(a.counts, a.fragment);
    co_return StoredFragmentResult{a.address, a.fragment.size_content, status.stored_local, status.stored_remote,
                                   true, false};
  }
  const bool already_known = status.state != 0;
  // The put is only queued here, so the result says neither local nor remote, even if the task
  // finishes early.
  a.tracker->track(background_put_task(put_arguments(a, status, std::move(guard)), clock));
  co_return StoredFragmentResult{a.address, a.fragment.size_content, false, false, already_known, false};
}

}  // namespace

void PiecesTakenAsStored::add(const base::Address& address) {
  std::lock_guard lock(mutex_);
  addresses_.push_back(address);
}

// Empties the list as it hands it over, so an address is checked by one caller only unless it is
// added again.
std::vector<base::Address> PiecesTakenAsStored::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(addresses_, {});
}

boost::asio::awaitable<std::expected<void, StorageError>> confirm_pieces_taken_as_stored(
    std::shared_ptr<ImmutableStore> store, base::AddressContext partition, const DamageSeen& seen,
    PiecesTakenAsStored& pieces) {
  // Without damage seen nothing is read and the list stays as it is, so a later call can still
  // check it.
  if (!seen || !seen->load(std::memory_order_acquire)) co_return std::expected<void, StorageError>{};
  const std::vector<base::Address> taken = pieces.take();
  ReadOptions options;
  // Local only: a remote copy would answer for a damaged local one and hide what this check looks
  // for. The first piece that fails ends the check.
  options.remote = false;
  for (const base::Address& address : taken) {
    auto reading = read_fragment(options, store, partition, address, nullptr);
    auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(error_set::traced_error_in<StorageError>(
          fmt::format(fmt::runtime(TAKEN_COPY_DAMAGED_TEXT), base::fmt_address(address))));
    }
  }
  co_return std::expected<void, StorageError>{};
}

// Spawned tasks share the state by pointer, so they can finish and record errors after the tracker
// itself is gone.
WriteTracker::WriteTracker(StoredFragmentHook hook) : state_(std::make_shared<State>()), hook_(std::move(hook)) {}

void WriteTracker::track(boost::asio::awaitable<std::expected<void, StorageError>> body) {
  // Counted before the spawn; if the task did it, an await_all called right after track could see
  // zero and return too early.
  state_->pending.fetch_add(1);
  // State and body are parameters, not captures: a coroutine copies its parameters into its frame,
  // while captures would die with this local lambda.
  auto wrapper = [](std::shared_ptr<State> state,
                    boost::asio::awaitable<std::expected<void, StorageError>> body) -> boost::asio::awaitable<void> {
    std::optional<StorageError> failure;
    try {
      auto outcome = co_await std::move(body);
      if (!outcome) failure = std::move(outcome.error());
    } catch (...) {
      // An exception becomes an ordinary failure, so the count below still goes down and await_all
      // does not wait forever.
      failure = error_set::traced_error_in<StorageError>("task failure");
    }
    if (failure) {
      std::lock_guard lock(state->mutex);
      if (!state->first_error) state->first_error = std::move(*failure);
    }
    // The error is recorded before the count drops, so whoever sees zero also finds it. With two
    // tasks pending, fetch_sub returns 2 for the first, which wakes nobody, and 1 for the last.
    if (state->pending.fetch_sub(1) == 1) {
      state->wake.notify_all();
      state->wake.notify_one();  // kept for an `await_all` that has checked but not yet waited
    }
  };
  base::current_runtime_handle().spawn(wrapper(state_, std::move(body)), base::current_task_context());
}

boost::asio::awaitable<std::expected<void, StorageError>> WriteTracker::await_all() {
  auto state = state_;
  while (state->pending.load() != 0) co_await state->wake.wait();
  std::lock_guard lock(state->mutex);
  // Copied, not moved, so a further await_all reports the same error again.
  if (state->first_error) co_return std::unexpected(*state->first_error);
  co_return std::expected<void, StorageError>{};
}

void WriteTracker::report_stored(const base::Fragment& fragment, bool already_known) const {
  if (hook_) hook_(fragment, already_known);
}

std::uint64_t WriteTracker::pending() const { return state_->pending.load(); }

boost::asio::awaitable<FragmentStatus> query_fragment_status(std::shared_ptr<ImmutableStore> store,
                                                             base::AddressContext partition, base::Address address) {
  ResolveResult entry{};
  auto done = co_await store->resolve(partition, std::span<const base::Address>(&address, 1),
                                      std::span<ResolveResult>(&entry, 1));
  // A failed resolve is answered as nothing known, which leads callers to write the piece again
  // rather than fail.
  if (!done) co_return FragmentStatus{};
  co_return status_of(entry);
}

boost::asio::awaitable<std::expected<StoredFragmentResult, StorageError>> store_fragment(
    StoreFragmentArguments arguments, const vellumo::common::Clock& clock) {
  StoreFragmentArguments a = std::move(arguments);
  // The all-zero hash stands for empty content, which has no payload to store. This and the two
  // checks below come before any counting, so refused fragments leave no trace in the totals.
  if (base::is_zero_hash(a.address.hash) || a.buffer.empty() || a.fragment.size_payload == 0) {
    co_return std::unexpected(error_set::traced_error_in<StorageError>(ZERO_FRAGMENT_TEXT));
  }
  if (a.fragment.size_payload > base::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(error_set::storage_error_oversized(
        fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on store_fragment",
                    a.fragment.size_payload, base::FRAGMENT_SIZE_THRESHOLD)));
  }
  // The put takes the buffer to be exactly size_payload bytes long, and the counters and the
  // stored record rely on that.
  if (a.buffer.size() != a.fragment.size_payload) {
    co_return std::unexpected(error_set::traced_error_in<StorageError>(fmt::format(
        "store_fragment buffer length mismatch: buffer {} vs size_payload {}", a.buffer.size(),
        a.fragment.size_payload)));
  }
  count_pair(a.counts, &base::LiveFragmentWriteCounts::fragmentsProduced,
             &base::LiveFragmentWriteCounts::fragmentContentBytes, a.fragment);
  // Record and tracker are copied out because `a` is moved into the store call below.
  const base::Fragment reported_record = a.fragment;
  std::shared_ptr<WriteTracker> tracker = a.tracker;
  std::expected<StoredFragmentResult, StorageError> result;
  // A resolution key forces the foreground even with a tracker, so the caller learns from the
  // result whether the upload went through put_resolved.
  if (tracker && !a.resolution_key) {
    auto store_in_background_awaitable = store_in_background(std::move(a), clock);
    result = co_await std::move(store_in_background_awaitable);
  } else {
    auto store_in_foreground_awaitable = store_in_foreground(std::move(a), clock);
    result = co_await std::move(store_in_foreground_awaitable);
  }
  // Failed stores are not reported. A background put is reported while it may still be running,
  // and could yet fail.
  if (result && tracker) {
    base::Fragment reported = reported_record;
    // The hook gets the offered record plus what is known now: a foreground store that ended both
    // local and remote adds 0x140000, a queued one adds nothing.
    if (result->stored_local) reported.flags |= FRAGMENT_FLAG_LOCAL_PAYLOAD;
    if (result->stored_remote) reported.flags |= FRAGMENT_FLAG_REMOTE_DURABLE;
    tracker->report_stored(reported, result->already_known);
  }
  co_return result;
}

}  // namespace kestrine::storage
