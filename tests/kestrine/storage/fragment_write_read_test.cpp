// Writing content into the real local store and reading it back, and the put,
// store and load paths against scripted faults of the store and the remote.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/task_set.h"
#include "common/clock/clock.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/fragment_content.h"
#include "kestrine/storage/fragment_engine.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/storage/ranged_defragment.h"
#include "tests/kestrine/storage/sealed_bucket.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Blocks the test until the task is done, which is why the lambdas below may capture locals of the
// test by reference.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

// Fills the buffer in place and then moves it into the shared bytes, so the content is not copied.
// The same seed gives the same bytes again.
io::SharedBytes random_content(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  io::GrowableBuffer out(size);
  for (std::size_t i = 0; i < size; ++i) out.data()[i] = static_cast<std::uint8_t>(random() >> 56);
  return io::SharedBytes(std::move(out));
}

base::AddressContext bytes16(std::uint8_t b) {
  base::AddressContext c;
  c.bytes.fill(b);
  return c;
}

// The store gets a manual clock that nobody advances, so time stands still for it during a test. A
// failed open is recorded as a test failure and gives a null pointer.
std::shared_ptr<LocalImmutableStore> open_store(const fs::path& parent) {
  ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  auto opened = run(LocalImmutableStore::open(parent, options));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return opened ? *opened : nullptr;
}

// Asks the b3sum command line tool, so that the hash is checked by a program outside this code
// base. The tool must be on the path: without it there is no output, the result is an empty string
// and the comparison fails. The first 64 characters are the 32 hash bytes in hex.
std::string b3sum_of(const fs::path& file) {
  std::string command = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[128] = {};
  std::string out = fgets(line, sizeof line, pipe) ? std::string(line, 64) : std::string();
  ::pclose(pipe);
  return out;
}

// Advances a manual clock whenever something waits on it, until stopped.
class ClockDriver {
 public:
  // The clock is held by reference and must outlive the driver, so tests declare the clock first
  // and the driver after it.
  explicit ClockDriver(vellumo::common::ManualClock& clock)
      : thread_([this, &clock] {
          while (!stop_) {
            // Time moves only when a task is waiting, 2 seconds at a go, so long chains of retry
            // waits pass in little real time. The 5 ms limit lets the loop look at the stop flag
            // even when nobody waits.
            if (clock.wait_for_waiters(1, std::chrono::milliseconds(5))) clock.advance(std::chrono::seconds(2));
          }
        }) {}
  ~ClockDriver() {
    // The flag is set before the join, otherwise the loop would not end and the join would hang.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread, because members are initialised in this order and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Round trip on the real local store.

struct RoundTrip {
  const char* name;
  std::size_t size;
  // Size in bytes of the fixed chunks; 0 lets the content decide the cuts.
  std::uint64_t step;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Takes one content through a dry run, a real write, window reads, a write from a file, a restore
// into a file and a stream. Each way back must give the original bytes. The store has no remote,
// so reads are answered from the local files.
TEST_P(RoundTripTest, DryRunAddressIsTheStoredOneAndEveryWindowReadsBack) {
  const RoundTrip row = GetParam();
  TempFolder root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  const io::SharedBytes content = random_content(row.size, static_cast<unsigned>(row.size + row.step));
  const base::AddressContext context = bytes16(7);
  const base::AddressContext partition = bytes16(3);
  StoreContext target{store, partition, nullptr, nullptr, std::make_shared<base::LiveFragmentWriteCounts>()};

  WriteOptions dry{row.step, 0, 0, 0, 1};
  auto planned = run(write_buffer(target, dry, content, context));
  // The dry run plans an address even for empty content; the refusal comes with the real write,
  // and for that row the test ends there.
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_EQ(run(store->entry_count()), 0u) << "a dry run stores nothing";

  WriteOptions real{row.step, 0, 0, 0, 0};
  auto written = run(write_buffer(target, real, content, context));
  if (row.size == 0) {
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().display().find("zero size or zero hash buffers can not be stored"), std::string::npos);
    return;
  }
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->address, planned->address);
  EXPECT_TRUE(written->stored_local);
  EXPECT_EQ(written->size_content, row.size);

  // Whole, then windows across leaf and sublist edges.
  ReadOptions options;
  auto whole = run(read_fragment_content(std::nullopt, options, store, partition, written->address, nullptr));
  ASSERT_TRUE(whole) << whole.error().display();
  ASSERT_EQ(whole->payload.size(), row.size);
  EXPECT_EQ(std::memcmp(whole->payload.data(), content.data(), row.size), 0);
  // The window from 262143 to 262145 crosses the one-fragment size, and the next one crosses 6553
  // * 40, the edge between two sublists when the step is 40. The last starts at the end of the
  // content and must come back empty, not as an error.
  const std::uint64_t windows[][2] = {{0, 1}, {row.size / 3, row.size / 2}, {row.size - 1, row.size},
                                      {262143, 262145}, {6553 * 40 - 5, 6553 * 40 + 50}, {row.size, row.size + 9}};
  for (const auto& w : windows) {
    auto part = run(read_fragment_content(std::pair{w[0], w[1]}, options, store, partition, written->address, nullptr));
    ASSERT_TRUE(part) << part.error().display();
    // Gives the part of the window that lies inside the content. With a size of 262144, the window
    // 262143 to 262145 leaves a single byte; in the smallest rows several windows become empty.
    auto [start, end] = clamp_window(std::pair{w[0], w[1]}, row.size);
    ASSERT_EQ(part->payload.size(), end - start) << w[0];
    // An empty window has no bytes to compare (and its buffers may have no address).
    EXPECT_TRUE(end == start || std::memcmp(part->payload.data(), content.data() + start, end - start) == 0) << w[0];
    // The caller's buffer has exactly the clamped length, since this form of the read fills given
    // memory instead of returning a payload.
    std::vector<std::uint8_t> into(end - start);
    auto filled = run(read_fragment_content_into(std::pair{w[0], w[1]}, options, store, partition, written->address,
                                                 into, nullptr));
    ASSERT_TRUE(filled) << filled.error().display();
    EXPECT_TRUE(into.empty() || std::memcmp(into.data(), content.data() + start, into.size()) == 0) << w[0];
  }

  // The same bytes from a file give the same tree (a file always gets a root
  // list, so only content above one fragment has the buffer's address).
  const fs::path file = root.path() / "content.bin";
  testing::write_bytes(file, std::string(content.text()));
  auto opened = run(open_file_for_read_with_retry(file));
  ASSERT_TRUE(opened);
  // The open file is moved in and belongs to the call from here on. The same content is already
  // stored, so this also covers writing fragments the store knows.
  auto from_file = run(fragment_file(target, real, std::move(opened->file), row.size, context));
  ASSERT_TRUE(from_file) << from_file.error().display();
  if (row.size > base::FRAGMENT_SIZE_THRESHOLD) { EXPECT_EQ(from_file->address, written->address); }
  auto file_content = run(read_fragment_content(std::nullopt, options, store, partition, from_file->address, nullptr));
  ASSERT_TRUE(file_content);
  EXPECT_EQ(file_content->payload.text(), content.text());

  // A leaf is named by the BLAKE3 of its bytes, as b3sum computes it: the
  // single leaf, or the first leaf under the root's first entries.
  base::Address first_leaf = written->address;
  // Walks down the left edge of the tree. Flag bit 0 marks a list, and the first 32 bytes of a
  // list are the hash of its first entry; the context stays the same. With 300000 bytes in steps
  // of 40 the walk goes root, sublist, leaf. The bound of four keeps a list that never reaches a
  // leaf from looping for good.
  for (int depth = 0; depth < 4; ++depth) {
    auto stored = run(store->get(partition, first_leaf));
    ASSERT_TRUE(stored);
    if ((stored->fragment.flags & 1) == 0) break;
    std::memcpy(first_leaf.hash.bytes.data(), stored->payload.data(), 32);
  }
  auto leaf_record = run(store->metadata(partition, first_leaf));
  ASSERT_TRUE(leaf_record);
  const fs::path leaf_file = root.path() / "first-leaf.bin";
  // The leftmost leaf starts at offset 0, so its bytes are a prefix of the content, as long as its
  // record says.
  testing::write_bytes(leaf_file, std::string(content.text().substr(0, leaf_record->fragment.size_content)));
  EXPECT_EQ(b3sum_of(leaf_file), base::fmt_hash(first_leaf.hash));

  // Into a file, whole.
  PayloadFileRequest into_file;
  into_file.store = store;
  into_file.partition = partition;
  into_file.address = written->address;
  into_file.destination = root.path() / "restored.bin";
  auto restored = run(read_payload_to_file(into_file));
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(testing::read_bytes(into_file.destination), std::string(content.text()));

  // Streamed, in order (a tree only: a leaf is one piece already).
  auto top = run(read_fragment(options, store, partition, written->address, nullptr));
  ASSERT_TRUE(top);
  if ((top->fragment.flags & 1) != 0) {
    // Starts from the root that was just read, with the whole content as its window.
    RangedSource source{options, store, partition, written->address, top->fragment, top->payload, 0, row.size};
    vellumo::common::async::Channel<io::SharedBytes> consumer(8);
    auto streamed = run([&]() -> boost::asio::awaitable<std::string> {
      // Producer and consumer have to run side by side: the producer is a task of its own, while
      // this coroutine takes the pieces out of the channel.
      vellumo::common::async::TaskSet producer(base::current_runtime_handle().executor());
      // The lambda has no captures on purpose. The closure is a temporary that is gone once the
      // spawn statement ends, while parameters are copied into the coroutine's frame and live as
      // long as the task does.
      producer.spawn([](RangedSource source, vellumo::common::async::Channel<io::SharedBytes> consumer)
                         -> boost::asio::awaitable<void> { auto defragment_to_stream_awaitable = defragment_to_stream(source, consumer); (void)co_await std::move(defragment_to_stream_awaitable); }(
                         source, consumer));
      std::string out;
      for (;;) {
        auto piece = co_await consumer.receive();
        // An empty result means that the channel is closed and drained, which is how the
        // producer's end shows here.
        if (!piece) break;
        out += piece->text();
      }
      // Joined before returning, so that the producer is finished when its task set goes away.
      co_await producer.join();
      co_return out;
    }());
    EXPECT_EQ(streamed, content.text());
  }
}

// The rows lie around two limits, 262144 bytes for one fragment and 6553 entries for one list.
// 300000 / 40 makes 7500 leaves and so two sublists; 6554 * 40 needs a second sublist for a single
// leaf. The row names become part of the test names, for which gtest allows letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest,
                         ::testing::Values(RoundTrip{"empty", 0, 0}, RoundTrip{"one_byte", 1, 0},
                                           RoundTrip{"one_fragment", 262144, 0},
                                           RoundTrip{"one_fragment_and_a_byte", 262145, 0},
                                           RoundTrip{"two_sublists", 300000, 40},
                                           RoundTrip{"one_full_list", 6553 * 41, 41},
                                           RoundTrip{"full_list_and_one", 6554 * 40, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FragmentEngine, SublistsAndRootCarryTheContentTheyCover) {
  TempFolder root;
  auto store = open_store(root.path());
  // One leaf more than a list can hold, so the tree gets two sublists of 6553 and 1 entries under
  // a root.
  const io::SharedBytes content = random_content(6554 * 40, 5);
  StoreContext target{store, bytes16(1)};
  auto written = run(write_buffer(target, WriteOptions{40, 0, 0, 0, 0}, content, bytes16(2)));
  ASSERT_TRUE(written);
  auto root_record = run(store->get(bytes16(1), written->address));
  ASSERT_TRUE(root_record);
  EXPECT_EQ(root_record->fragment.flags & 1, 1u);
  // A list's content size is that of the subtree below it, 262160 bytes here, while its payload is
  // just its own entries: 2 * 40 = 80 bytes.
  EXPECT_EQ(root_record->fragment.size_content, 6554u * 40);
  EXPECT_EQ(root_record->fragment.size_payload, 80u);  // two sublists
}

// ---------------------------------------------------------------------------
// Scripted faults: a store that wraps the real one, a remote held in memory.

class ScriptedStore : public ImmutableStore {
 public:
  // Faults are scripted in put alone. The other storage calls go straight to the wrapped store, so
  // what a test reads back is what was really written.
  explicit ScriptedStore(std::shared_ptr<ImmutableStore> inner) : inner_(std::move(inner)) {}
  std::atomic<int> put_slow_downs{0};  // puts answered SlowDown before the real one
  std::atomic<int> puts{0};
  // Counts puts with `force` set, which is how replacing a bad copy differs from a first write.
  std::atomic<int> overwriting_puts{0};
  std::atomic<bool> fail_puts{false};  // every put fails (not SlowDown)

  StoreTypeIdentity type_identity() const override { return inner_->type_identity(); }
  bool is_local() const override { return true; }
  bool strict_partitions() const override { return inner_->strict_partitions(); }
  std::uint32_t full_match_level() const override { return inner_->full_match_level(); }
  std::uint32_t resolve_match_level() const override { return inner_->resolve_match_level(); }
  boost::asio::awaitable<StoreResult<StoredFragment>> get(base::AddressContext p, base::Address a) override {
    auto get_awaitable = inner_->get(p, a);
    co_return co_await std::move(get_awaitable);
  }
  boost::asio::awaitable<StoreResult<StoredFragmentInto>> get_into(base::AddressContext p, base::Address a,
                                                                   std::span<std::uint8_t> d) override {
    co_return co_await inner_->get_into(p, a, d);
  }
  boost::asio::awaitable<bool> wait_idle(std::uint64_t s, std::uint32_t n) override {
    co_return co_await inner_->wait_idle(s, n);
  }
  boost::asio::awaitable<StoreResult<void>> resolve(base::AddressContext p, std::span<const base::Address> a,
                                                    std::span<ResolveResult> r) override {
    co_return co_await inner_->resolve(p, a, r);
  }
  boost::asio::awaitable<StoreResult<FragmentMetadata>> metadata(base::AddressContext p, base::Address a) override {
    co_return co_await inner_->metadata(p, a);
  }
  boost::asio::awaitable<StoreResult<void>> put(base::AddressContext p, base::Address a, base::Fragment f,
                                                std::optional<std::span<const std::uint8_t>> payload,
                                                bool force) override {
    // Counted before a fault is chosen, so refused attempts are in the number too. Tests use this
    // to tell how often a write was tried.
    ++puts;
    if (force) ++overwriting_puts;
    // SlowDown answers are used up first, one per put. After that, `fail_puts` decides whether the
    // wrapped store is reached.
    if (put_slow_downs > 0) {
      --put_slow_downs;
      co_return std::unexpected(StoreError::make(error_set::SlowDown{}));
    }
    if (fail_puts) co_return std::unexpected(index_error("disk on fire"));
    co_return co_await inner_->put(p, a, f, payload, force);
  }
  boost::asio::awaitable<StoreResult<void>> obliterate(base::AddressContext p, base::Address a,
                                                       std::shared_ptr<ObliterateCounters> c) override {
    auto obliterate_awaitable = inner_->obliterate(p, a, std::move(c));
    co_return co_await std::move(obliterate_awaitable);
  }
  boost::asio::awaitable<std::uint64_t> evict(std::uint64_t m, std::uint8_t f, MaintenanceObserver o) override {
    auto evict_awaitable = inner_->evict(m, f, std::move(o));
    co_return co_await std::move(evict_awaitable);
  }
  boost::asio::awaitable<std::expected<CompactionStep, error_set::StorageError>> compact(
      std::optional<std::uint64_t> r, std::uint64_t m, bool s, MaintenanceObserver o) override {
    auto compact_awaitable = inner_->compact(r, m, s, std::move(o));
    co_return co_await std::move(compact_awaitable);
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> compaction_resume_point() override {
    co_return co_await inner_->compaction_resume_point();
  }
  boost::asio::awaitable<void> pause_maintenance(bool k) override { co_await inner_->pause_maintenance(k); }
  std::uint64_t always_zero() const override { return 0; }
  boost::asio::awaitable<StoreResult<void>> flush(bool s) override { co_return co_await inner_->flush(s); }
  boost::asio::awaitable<std::uint64_t> entry_count() override { co_return co_await inner_->entry_count(); }
  boost::asio::awaitable<StoreResult<VerifyReport>> verify(bool h) override { auto verify_awaitable = inner_->verify(h); co_return co_await std::move(verify_awaitable); }
  boost::asio::awaitable<StoreResult<void>> copy(base::AddressContext p, base::Address a, base::AddressContext tp,
                                                 base::AddressContext tc, bool t) override {
    co_return co_await inner_->copy(p, a, tp, tc, t);
  }

 private:
  std::shared_ptr<ImmutableStore> inner_;
};

class MemoryRemote : public RemoteConnection, public RemoteStorageClient {
 public:
  // Guards the map and the handling of gets, which may run on several worker threads. No handler
  // waits on another coroutine while holding it, so a suspended task cannot block the others.
  std::mutex mutex;
  // Keyed by the formatted address. Tests also fill it directly, before the first read, to place a
  // fragment on the remote.
  std::map<std::string, RemoteFragment> fragments;
  std::atomic<int> starts{0};
  std::atomic<int> corrupt_gets{0};  // gets answered with a flipped byte
  std::atomic<int> heals{0};
  // Passed back in the answer to a heal request; a heal does not change the fragments held here.
  std::atomic<bool> heal_works{true};
  std::atomic<int> put_slow_downs{0};
  std::atomic<int> put_requests{0};
  std::atomic<bool> refuse_puts{false};  // NotAuthorized
  std::atomic<bool> fail_start_once_with_slow_down{false};
  // Plain data, not atomic, so it has to be set before a read begins.
  std::optional<TransportError> get_failure;  // answered to every get while set
  std::atomic<int> gets{0};
  std::atomic<int> resets{0};

  boost::asio::awaitable<TransportResult<PendingRemoteSession>> start_session() override {
    ++starts;
    // The exchange reads and clears the flag in one step, so exactly one start fails even when
    // several run at once. The failed start has already been counted.
    if (fail_start_once_with_slow_down.exchange(false)) {
      co_return std::unexpected(TransportError::make(error_set::SlowDown{}));
    }
    // The session is kept in this very connection's start slot: a client pointer that owned
    // the connection would keep it alive for good, so the session's pointer owns nothing.
    std::shared_ptr<RemoteStorageClient> client(std::shared_ptr<void>{}, static_cast<RemoteStorageClient*>(this));
    // The session id 9 is the value that the concurrent test looks for.
    co_return PendingRemoteSession{RemoteSession{std::move(client), 9}};
  }
  boost::asio::awaitable<TransportResult<void>> ensure_repository_access(base::AddressContext) override {
    co_return TransportResult<void>{};
  }
  void reset_connection() override { ++resets; }

  boost::asio::awaitable<TransportResult<void>> copy(std::uint32_t, base::AddressContext, base::Address,
                                                     base::AddressContext) override {
    // Nothing can be copied on this remote, so an upload has to send its payload through put or
    // put_resolved, and both add to `put_requests`.
    co_return std::unexpected(TransportError::make(error_set::NotFound{}));
  }
  boost::asio::awaitable<TransportResult<void>> put(std::uint32_t, base::Address a, base::Fragment f,
                                                    io::SharedBytes payload) override {
    ++put_requests;
    // A refusal comes before SlowDown and uses none of those up. Neither reaches the map, so a
    // fragment is held only after an accepted request.
    if (refuse_puts) co_return std::unexpected(TransportError::make(error_set::NotAuthorized{}));
    if (put_slow_downs > 0) {
      --put_slow_downs;
      co_return std::unexpected(TransportError::make(error_set::SlowDown{}));
    }
    std::lock_guard lock(mutex);
    fragments[base::fmt_address(a)] = RemoteFragment{f, payload};
    co_return TransportResult<void>{};
  }
  boost::asio::awaitable<TransportResult<void>> put_resolved(std::uint32_t s, base::Hash, base::Address a,
                                                             base::Fragment f, io::SharedBytes p) override {
    auto put_awaitable = put(s, a, f, std::move(p));
    co_return co_await std::move(put_awaitable);
  }
  boost::asio::awaitable<TransportResult<RemoteFragment>> get(std::uint32_t, base::Address a) override {
    std::lock_guard lock(mutex);
    // Counted before a failure is returned, so the number says how often the remote was asked, not
    // how often it answered.
    ++gets;
    if (get_failure) co_return std::unexpected(*get_failure);
    auto it = fragments.find(base::fmt_address(a));
    if (it == fragments.end()) co_return std::unexpected(TransportError::make(error_set::NotFound{}));
    // Works on a copy: the fragment in the map stays good, and a later get can return the right
    // bytes.
    RemoteFragment out = it->second;
    if (corrupt_gets > 0) {
      --corrupt_gets;
      std::string bytes(out.payload.text());
      // The flip changes the bytes but not the length, so a size check passes and it takes the
      // hash to notice the damage.
      bytes[0] ^= 0x5a;
      out.payload = io::SharedBytes::copy_of(bytes);
    }
    co_return out;
  }
  boost::asio::awaitable<TransportResult<RemoteFragment>> get_alternate(std::uint32_t s, base::Address a) override {
    // Forwarded to get, so alternate fetches share its counter, its scripted failure and its
    // corruption.
    auto get_awaitable = get(s, a);
    co_return co_await std::move(get_awaitable);
  }
  boost::asio::awaitable<TransportResult<RemoteVerifyAnswer>> verify(std::uint32_t, base::Address, bool) override {
    ++heals;
    co_return RemoteVerifyAnswer{true, heal_works.load()};
  }
};

std::shared_ptr<MemoryRemote> memory_remote() {
  return std::make_shared<MemoryRemote>();
}


struct Leaf {
  io::SharedBytes bytes;
  base::Address address;
  base::Fragment fragment;
};
Leaf leaf_of(std::size_t size, unsigned seed) {
  Leaf leaf{random_content(size, seed), {}, {}};
  // The address is taken from the bytes themselves, so an undamaged leaf passes a hash check on
  // reading.
  leaf.address = base::Address{payload_hash(leaf.bytes.span()), bytes16(4)};
  // Flags of 0 and two equal sizes describe a plain, uncompressed piece. Tests that need a broken
  // description change a field afterwards.
  leaf.fragment = base::Fragment{0, static_cast<std::uint32_t>(size), size};
  return leaf;
}

// Each call gets new counters, so a test sees the numbers of one store and not a running total. No
// tracker is set, and a test that wants background writes adds one.
StoreFragmentArguments store_arguments(const Leaf& leaf, std::shared_ptr<ImmutableStore> store,
                                       std::shared_ptr<RemoteConnection> remote = nullptr) {
  StoreFragmentArguments a;
  a.buffer = leaf.bytes;
  a.partition = bytes16(1);
  a.address = leaf.address;
  a.fragment = leaf.fragment;
  a.store = std::move(store);
  a.remote = std::move(remote);
  a.counts = std::make_shared<base::LiveFragmentWriteCounts>();
  return a;
}

TEST(FragmentStoring, RefusalsNameTheirSizes) {
  TempFolder root;
  auto store = open_store(root.path());
  struct Row {
    std::size_t buffer;
    std::uint32_t size_payload;
    bool zero_hash;
    const char* text;
  };
  // Some rows break more than one rule and so show which is reported. A 10-byte buffer that claims
  // 300000 bytes gets the limit error, not the length mismatch, while a claim of 11 is within the
  // limit and gets the mismatch.
  const Row rows[] = {
      {262145, 262145, false, "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on store_fragment"},
      {10, 300000, false, "fragment size_payload 300000 exceeds"},
      {10, 11, false, "store_fragment buffer length mismatch: buffer 10 vs size_payload 11"},
      {10, 10, true, "zero size or zero hash buffers can not be stored"},
      {0, 0, false, "zero size or zero hash buffers can not be stored"},
  };
  for (const auto& row : rows) {
    Leaf leaf = leaf_of(row.buffer, 3);
    leaf.fragment.size_payload = row.size_payload;
    if (row.zero_hash) leaf.address.hash = base::Hash{};
    auto arguments = store_arguments(leaf, store);
    // The counters are shared, and this pointer is taken before the arguments are moved away.
    auto counts = arguments.counts;
    auto stored = run(store_fragment(std::move(arguments)));
    ASSERT_FALSE(stored) << row.text;
    EXPECT_NE(stored.error().display().find(row.text), std::string::npos) << stored.error().display();
    // Refusal comes before counting, so a rejected buffer is not a produced fragment.
    EXPECT_EQ(counts->fragmentsProduced.load(), 0u);
  }
  EXPECT_EQ(run(store->entry_count()), 0u);
}

TEST(FragmentStoring, SecondStoreOfKnownFragmentIsDeduplicated) {
  TempFolder root;
  auto store = open_store(root.path());
  const Leaf leaf = leaf_of(5000, 1);
  auto first = run(store_fragment(store_arguments(leaf, store)));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->already_known);
  EXPECT_TRUE(first->stored_local);
  // The same leaf with new counters: it counts as produced and as deduplicated, and nothing is
  // written again.
  auto arguments = store_arguments(leaf, store);
  auto counts = arguments.counts;
  auto second = run(store_fragment(std::move(arguments)));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_known);
  EXPECT_FALSE(second->uploaded);
  EXPECT_EQ(counts->fragmentsProduced.load(), 1u);
  EXPECT_EQ(counts->fragmentsDeduplicated.load(), 1u);
  EXPECT_EQ(counts->localWrites.load(), 0u);
}

TEST(FragmentPut, LocalSlowDownIsRetriedThenFailsAfterSixtyWaits) {
  TempFolder root;
  auto scripted = std::make_shared<ScriptedStore>(open_store(root.path()));
  vellumo::common::ManualClock clock;
  // The retries wait on `clock`, which moves only when told to. Without the driver the first
  // SlowDown would stall the test.
  ClockDriver driver(clock);
  const Leaf leaf = leaf_of(3000, 2);

  // Three refusals and then a success make four puts.
  scripted->put_slow_downs = 3;
  auto stored = run(store_fragment(store_arguments(leaf, scripted), clock));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(scripted->puts.load(), 4);

  const Leaf other = leaf_of(3000, 3);
  scripted->puts = 0;
  // More refusals than there are tries, so that the limit ends the loop and not the script. One
  // first try and sixty repeats make the 61 puts expected below, and the error keeps its SlowDown
  // kind.
  scripted->put_slow_downs = 1000;
  auto refused = run(store_fragment(store_arguments(other, scripted), clock));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::SlowDown>());
  EXPECT_EQ(scripted->puts.load(), 61);
}

TEST(FragmentPut, UploadsThroughTheRemoteAndCountsIt) {
  TempFolder root;
  auto store = open_store(root.path());
  auto remote = memory_remote();
  vellumo::common::ManualClock clock;
  ClockDriver driver(clock);
  // Two kinds of delay in one upload: the session start is refused once and then the put twice.
  // That makes 2 starts and 3 put requests, and the upload still counts as a single remote write
  // with no failure.
  remote->put_slow_downs = 2;
  remote->fail_start_once_with_slow_down = true;
  const Leaf leaf = leaf_of(4000, 8);
  auto arguments = store_arguments(leaf, store, remote);
  auto counts = arguments.counts;
  auto stored = run(store_fragment(std::move(arguments), clock));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(stored->stored_remote);
  EXPECT_EQ(remote->put_requests.load(), 3);
  EXPECT_EQ(remote->starts.load(), 2) << "a SlowDown start is forgotten and started again";
  EXPECT_EQ(counts->remotePutWrites.load(), 1u);
  EXPECT_EQ(counts->remoteUploadFailed.load(), 0u);
  auto metadata = run(store->metadata(bytes16(1), leaf.address));
  ASSERT_TRUE(metadata);
  // The local record must carry the durable flag, so that a later look at it shows that the remote
  // has the fragment.
  EXPECT_NE(metadata->fragment.flags & FRAGMENT_FLAG_REMOTE_DURABLE, 0u);
}

TEST(FragmentPut, OutcomesCountersAndStoredRecordByCase) {
  struct Row {
    const char* name;
    bool with_remote;
    bool known_durable;  // the caller's lookup: the fragment itself, durable on the remote
    bool refuse_upload;
    bool keep_local_payload;
    PutOutcome outcome;
    bool payload_stored;
    // A pointer to the member that this row expects to be 1, so that one check in the loop can
    // serve rows with different counters.
    std::atomic<std::uint64_t> base::LiveFragmentWriteCounts::*remote_counter;
  };
  // The payload is stored locally when the remote does not hold the fragment, or when the caller
  // asks to keep it. Otherwise the local record has the metadata alone. A refused upload is no
  // error of the put: the payload stays local and the failure is counted.
  const Row rows[] = {
      {"local only", false, false, false, false, {true, false, false}, true,
       &base::LiveFragmentWriteCounts::localOnlyWrites},
      {"already durable", true, true, false, false, {false, true, false}, false,
       &base::LiveFragmentWriteCounts::remoteAlreadyDurable},
      {"uploaded, payload dropped", true, false, false, false, {false, true, false}, false,
       &base::LiveFragmentWriteCounts::remotePutWrites},
      {"uploaded, payload kept", true, false, false, true, {true, true, false}, true,
       &base::LiveFragmentWriteCounts::remotePutWrites},
      {"upload refused", true, false, true, false, {true, false, false}, true,
       &base::LiveFragmentWriteCounts::remoteUploadFailed},
  };
  unsigned seed = 200;
  for (const Row& row : rows) {
    TempFolder root;
    auto store = open_store(root.path());
    auto remote = memory_remote();
    remote->refuse_puts = row.refuse_upload;
    // Compressible content: the stored payload is smaller than the content.
    std::string text;
    while (text.size() < 20000) text += "vertex 0.25 0.5 0.75 normal 0 0 1 " + std::to_string(seed++ % 7) + "\n";
    Leaf leaf;
    leaf.bytes = io::SharedBytes::copy_of(text);
    leaf.address = base::Address{payload_hash(leaf.bytes.span()), bytes16(4)};
    leaf.fragment = base::Fragment{0, static_cast<std::uint32_t>(text.size()), text.size()};
    PutArguments put;
    put.store = store;
    put.payload = leaf.bytes;
    put.partition = bytes16(1);
    put.address = leaf.address;
    put.fragment = leaf.fragment;
    put.remote = row.with_remote ? remote : nullptr;
    put.counts = std::make_shared<base::LiveFragmentWriteCounts>();
    put.keep_local_payload = row.keep_local_payload;
    // Stands for a full match in the same partition and context as the put below. It is set in the
    // one row where the upload is skipped.
    if (row.known_durable) put.resolved = ResolveResult{MATCH_FULL, bytes16(1), bytes16(4), false, 1};
    auto counts = put.counts;
    auto outcome = run(put_fragment(std::move(put)));
    ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().display();
    EXPECT_EQ(*outcome, row.outcome) << row.name;
    EXPECT_EQ(((*counts).*row.remote_counter).load(), 1u) << row.name;
    // Each row makes exactly one local write, and that write is either a payload or a metadata
    // record. The two counters that follow must therefore add up to 1.
    EXPECT_EQ(counts->localWrites.load(), 1u) << row.name;
    EXPECT_EQ(counts->localPayloadWrites.load(), row.payload_stored ? 1u : 0u) << row.name;
    EXPECT_EQ(counts->localMetadataWrites.load(), row.payload_stored ? 0u : 1u) << row.name;
    auto record = run(store->metadata(bytes16(1), leaf.address));
    ASSERT_TRUE(record) << row.name;
    EXPECT_EQ((record->fragment.flags & FRAGMENT_FLAG_REMOTE_DURABLE) != 0, row.outcome.remote_durable) << row.name;
    if (row.payload_stored) {
      EXPECT_NE(record->fragment.flags & 0xFE, 0u) << row.name << ": stored compressed (zstd by default)";
      EXPECT_LT(counts->localPayloadBytes.load(), text.size()) << row.name;
      // The remote is switched off, so the text has to come back from the local payload alone,
      // equal to what was put in.
      auto back = run(read_fragment(ReadOptions{.remote = false}, store, bytes16(1), leaf.address, nullptr));
      ASSERT_TRUE(back) << row.name;
      EXPECT_EQ(back->payload.text(), text);
    }
  }
}

TEST(FragmentStoring, ForegroundWaiterFailsWhenItsLeaderFailed) {
  TempFolder root;
  auto scripted = std::make_shared<ScriptedStore>(open_store(root.path()));
  auto remote = memory_remote();
  vellumo::common::ManualClock clock;
  const Leaf leaf = leaf_of(2000, 11);
  // The leader holds the claim, then ends without writing anything.
  PendingWriteClaim leader = claim_pending_write(bytes16(1).bytes, leaf.address);
  // Holding the guard makes this test the leader for the address. A store of the same fragment has
  // to wait for it.
  ASSERT_TRUE(std::holds_alternative<PendingWriteGuard>(leader));
  auto waiter = base::worker_runtime_handle().executor();
  // Spawned with a future and not through `run`, because the test must go on and release the claim
  // while the store waits.
  std::future<std::expected<StoredFragmentResult, error_set::StorageError>> result =
      boost::asio::co_spawn(waiter, store_fragment(store_arguments(leaf, scripted, remote), clock),
                            boost::asio::use_future);
  // Release only once the waiter is parked on the leader's signal. Nothing leaves before the
  // waiter's end is waited for: the spawned store refers to `clock`.
  auto signal = pending_write_signal(bytes16(1).bytes, leaf.address);
  EXPECT_TRUE(signal);
  // Gives the waiter up to 10000 sleeps of 1 ms. If it never parks, the loop ends and the check
  // below fails, so the test does not hang here.
  for (int i = 0; signal && i < 10000 && signal->waiter_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(signal ? signal->waiter_count() : 0u, 1u);
  { PendingWriteGuard released = std::move(std::get<PendingWriteGuard>(leader)); }
  // Blocks until the spawned store has ended. The guard was destroyed without a result, which the
  // waiter has to take as a failed upload.
  auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().display().find("leader upload failed for " + base::fmt_address(leaf.address)),
            std::string::npos)
      << outcome.error().display();
  // The waiter reports the leader's failure and does not try the write itself.
  EXPECT_EQ(scripted->puts.load(), 0);
}

TEST(WriteTracking, BackgroundWritesAreAwaitedAndTheFirstErrorKept) {
  TempFolder root;
  auto scripted = std::make_shared<ScriptedStore>(open_store(root.path()));
  std::atomic<int> reported{0};
  // The callback may run on worker threads, hence the atomic counter.
  auto tracker = std::make_shared<WriteTracker>([&](const base::Fragment&, bool) { ++reported; });
  scripted->put_slow_downs = 0;
  auto outcome = run([&]() -> boost::asio::awaitable<std::expected<void, error_set::StorageError>> {
    for (unsigned i = 0; i < 8; ++i) {
      // Sizes and seeds differ in each round, which gives eight addresses. With equal leaves the
      // later ones would be deduplicated and the entry count would fall short of 8.
      auto arguments = store_arguments(leaf_of(1000 + i, 20 + i), scripted);
      arguments.tracker = tracker;
      auto store_fragment_awaitable = store_fragment(std::move(arguments));
      auto stored = co_await std::move(store_fragment_awaitable);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
    }
    // With a tracker, store_fragment may return before the put has ended, so success is known only
    // after this wait.
    co_return co_await tracker->await_all();
  }());
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(reported.load(), 8);
  EXPECT_EQ(run(scripted->entry_count()), 8u);

  // A background put that fails: the call itself succeeded, the tracker
  // hands the failure over at the end.
  scripted->fail_puts = true;
  auto failing = store_arguments(leaf_of(1500, 99), scripted);
  failing.tracker = tracker;
  auto handed_over = run(store_fragment(std::move(failing)));
  ASSERT_TRUE(handed_over);
  // The result was returned with the write still in the tracker's hands, so it does not claim a
  // local copy.
  EXPECT_FALSE(handed_over->stored_local);
  auto collected = run(tracker->await_all());
  ASSERT_FALSE(collected);
  EXPECT_NE(collected.error().debug().find("store put failed"), std::string::npos) << collected.error().debug();
}

// ---------------------------------------------------------------------------
// Loads.

TEST(FragmentLoad, CorruptLocalCopyIsReplacedByTheRemoteOne) {
  TempFolder root;
  auto scripted = std::make_shared<ScriptedStore>(open_store(root.path()));
  auto remote = memory_remote();
  const Leaf leaf = leaf_of(7000, 31);
  remote->fragments[base::fmt_address(leaf.address)] = RemoteFragment{leaf.fragment, leaf.bytes};
  // A local copy whose bytes do not hash to the address.
  std::string bad(leaf.bytes.text());
  // One flipped bit with the length unchanged, so that the hash alone tells the two copies apart.
  bad[10] ^= 1;
  // Put straight into the store, which takes the bytes as given. `force` is false here, so this
  // put does not count as an overwriting one and the expected 1 is the repair alone.
  ASSERT_TRUE(run(scripted->put(bytes16(1), leaf.address, leaf.fragment,
                                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()),
                                false)));
  ReadOptions options;
  // Asks for the hash check on reading, which is what brings the bad copy to light and sends the
  // read on to the remote.
  options.verify = true;
  auto loaded = run(read_fragment(options, scripted, bytes16(1), leaf.address, remote));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->payload.text(), leaf.bytes.text());
  EXPECT_NE(loaded->fragment.flags & FRAGMENT_FLAG_REMOTE_DURABLE, 0u);
  EXPECT_EQ(scripted->overwriting_puts.load(), 1);
  // Reads once more without the remote: the good bytes can now come only from the local store.
  auto local = run(read_fragment(ReadOptions{.remote = false}, scripted, bytes16(1), leaf.address, nullptr));
  ASSERT_TRUE(local) << "the good copy was written back";
  EXPECT_EQ(local->payload.text(), leaf.bytes.text());
}

TEST(FragmentLoad, FetchDueForWriteBackIsCheckedAndHealedOnce) {
  TempFolder root;
  auto scripted = std::make_shared<ScriptedStore>(open_store(root.path()));
  auto remote = memory_remote();
  const Leaf leaf = leaf_of(6000, 41);
  remote->fragments[base::fmt_address(leaf.address)] = RemoteFragment{leaf.fragment, leaf.bytes};
  ReadOptions options;
  options.verify = false;  // the caller does not ask for a check ...
  options.cache_fetched = true;  // ... but the copy is kept locally, so it is checked anyway

  // The first fetch is corrupt, a heal is asked for, and the second fetch is good. That leaves one
  // heal and one write back.
  remote->corrupt_gets = 1;
  auto healed = run(read_fragment(options, scripted, bytes16(1), leaf.address, remote));
  ASSERT_TRUE(healed) << healed.error().display();
  EXPECT_EQ(healed->payload.text(), leaf.bytes.text());
  EXPECT_EQ(remote->heals.load(), 1);
  EXPECT_EQ(scripted->puts.load(), 1);

  // Corrupt twice: one heal, then the failure, and nothing kept.
  const Leaf other = leaf_of(6000, 42);
  remote->fragments[base::fmt_address(other.address)] = RemoteFragment{other.fragment, other.bytes};
  remote->heals = 0;
  scripted->puts = 0;
  // Both the first fetch and the one after the heal are corrupt. The count of heals stays at 1, so
  // the read gives up instead of healing again.
  remote->corrupt_gets = 2;
  auto failed = run(read_fragment(options, scripted, bytes16(1), other.address, remote));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("fragment hash mismatch"), std::string::npos) << failed.error().display();
  EXPECT_EQ(remote->heals.load(), 1);
  EXPECT_EQ(scripted->puts.load(), 0) << "a corrupt fetch is never written back";
}

TEST(FragmentLoad, CorruptLocalCopyWithoutARemoteSaysSo) {
  TempFolder root;
  auto store = open_store(root.path());
  const Leaf leaf = leaf_of(5000, 33);
  std::string bad(leaf.bytes.text());
  bad[99] ^= 0x10;
  ASSERT_TRUE(run(store->put(bytes16(1), leaf.address, leaf.fragment,
                             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()),
                             false)));
  ReadOptions options;
  options.verify = true;
  auto loaded = run(read_fragment(options, store, bytes16(1), leaf.address, nullptr));
  ASSERT_FALSE(loaded);
  // A damaged copy must not look like a missing one. The error names the address whose local copy
  // failed and also gives the reason, the hash mismatch.
  EXPECT_FALSE(loaded.error().holds<error_set::AddressNotFound>()) << loaded.error().display();
  EXPECT_NE(loaded.error().display().find("local copy of " + base::fmt_address(leaf.address) + " failed its check"),
            std::string::npos)
      << loaded.error().display();
  EXPECT_NE(loaded.error().display().find("fragment hash mismatch"), std::string::npos) << loaded.error().display();
}

// The content size of a stored fragment list with one bit flipped: every reader gets a clear error,
// and none allocates what the record claims before checking it.
TEST(FragmentContent, ABitFlippedListSizeIsAClearError) {
  TempFolder source;
  const base::AddressContext partition = bytes16(3);
  base::Address address;
  std::uint64_t size = 0;
  {
    auto store = open_store(source.path());
    ASSERT_TRUE(store);
    const io::SharedBytes content = random_content(300000, 91);
    StoreContext target{store, partition, nullptr, nullptr, std::make_shared<base::LiveFragmentWriteCounts>()};
    // 300000 bytes in steps of 40 give two sublists under a root, so the damaged record below
    // belongs to a list and not to a leaf.
    auto written = run(write_buffer(target, WriteOptions{40, 0, 0, 0, 0}, content, bytes16(7)));
    ASSERT_TRUE(written) << written.error().display();
    address = written->address;
    size = written->size_content;
    // The flush and the end of this block, which lets go of the store, come before the bucket file
    // is read, so the file on disk holds the root's record.
    ASSERT_TRUE(run(store->flush(true)));
  }
  // The root's entry in its bucket file (a group of level 1: index_00).
  const fs::path bucket = fan_out_index_path(source.path() / "immutable", address.hash.bytes[0], 0);
  const std::string file = testing::read_bytes(bucket);
  std::uint32_t count = 0;
  // The number of entries is the 4-byte value at byte 8 of the header.
  std::memcpy(&count, file.data() + 8, 4);
  std::optional<std::size_t> size_at;
  for (std::uint32_t i = 0; i < count; ++i) {
    // After the header come 4 bytes for each entry, and then the records of 96 bytes. Record `i`
    // therefore starts 4 * count + 96 * i bytes past the header.
    const std::size_t at = IMMUTABLE_BUCKET_HEADER_SIZE + 4 * count + 96 * i;
    if (std::memcmp(file.data() + at, address.hash.bytes.data(), 32) == 0 &&
        std::memcmp(file.data() + at + 32, address.context.bytes.data(), 16) == 0) {
      // The 8-byte content size lies 72 bytes into the record. The rows below confirm the place by
      // comparing the value found there with the size that was written.
      size_at = at + 72;
    }
  }
  ASSERT_TRUE(size_at);
  struct Row {
    int bit;
    const char* expected;  // in the error's text; empty: any clear error
  };
  // Bits 62 and 50 claim sizes far beyond memory. The other two are plausible: 300000 with bit 20
  // flipped is 1348576, and with bit 3 flipped 300008, so only a comparison with the lists can
  // show that they are wrong.
  const std::vector<Row> rows = {{62, "does not fit in memory"}, {50, "does not fit in memory"}, {20, ""}, {3, ""}};
  for (const Row& row : rows) {
    TempFolder root;
    // Each row starts from a copy of the intact store, so exactly one bit differs from what was
    // written.
    fs::copy(source.path(), root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string flipped = file;
    std::uint64_t stored = 0;
    std::memcpy(&stored, flipped.data() + *size_at, 8);
    ASSERT_EQ(stored, size);
    stored ^= std::uint64_t{1} << row.bit;
    std::memcpy(flipped.data() + *size_at, &stored, 8);
    testing::reseal_bucket_bytes(flipped);  // the record itself is wrong, not the bucket
    testing::write_bytes(fan_out_index_path(root.path() / "immutable", address.hash.bytes[0], 0), flipped);
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ReadOptions options;
    auto whole = run(read_fragment_content(std::nullopt, options, store, partition, address, nullptr));
    ASSERT_FALSE(whole) << "bit " << row.bit;
    EXPECT_NE(whole.error().display().find(row.expected), std::string::npos) << row.bit << ": " << whole.error().display();
    // The window starts 10 bytes before the true end and runs to the claimed one, for bit 3 from
    // 299990 to 300008. It must fail as well, and not return the bytes that do exist.
    auto window = run(read_fragment_content(std::pair<std::uint64_t, std::uint64_t>{size - 10, stored}, options, store,
                                            partition, address, nullptr));
    EXPECT_FALSE(window) << "bit " << row.bit;
  }
}

// A remote fetch that meets a lost connection makes it again and asks
// again, at most MAX_FETCH_RECONNECTS times; a request the server took and
// never answered had its whole reply deadline and is never asked again, so
// that a silent server costs one deadline. Either way the read fails, saying why.
TEST(FragmentLoad, OnlyALostConnectionIsAskedAgain) {
  struct Row {
    const char* name;
    TransportError failure;
    int gets;    // asked of the remote in all
    int resets;  // connections made again
  };
  // The failures differ in what the remote may have done. After no reply there is one get and no
  // reset; a lost connection gives one get plus one for each reset, up to the limit.
  const Row rows[] = {
      {"no reply", error_set::transport_error_no_reply("get: no reply within 300 ms"), 1, 0},
      {"lost connection", error_set::transport_error_internal("get: connection lost"),
       1 + static_cast<int>(MAX_FETCH_RECONNECTS), static_cast<int>(MAX_FETCH_RECONNECTS)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto remote = memory_remote();
    const Leaf leaf = leaf_of(3000, 51);
    remote->fragments[base::fmt_address(leaf.address)] = RemoteFragment{leaf.fragment, leaf.bytes};
    remote->get_failure = row.failure;
    vellumo::common::ManualClock clock;
    // Lets waits on `clock` between attempts pass.
    ClockDriver driver(clock);
    // There is no local store, so the outcome depends on the remote alone. The remote does hold
    // the fragment, and it is the scripted failure that keeps it from being read.
    auto failed = run(read_fragment(ReadOptions{}, nullptr, bytes16(1), leaf.address, remote, clock));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().holds<error_set::NotConnected>()) << failed.error().debug();
    // The transport's own text must survive in the storage error, so that a user can tell a silent
    // server from a lost connection.
    EXPECT_NE(failed.error().display().find(row.failure.display()), std::string::npos) << failed.error().display();
    EXPECT_EQ(remote->gets.load(), row.gets);
    EXPECT_EQ(remote->resets.load(), row.resets);
  }
}

TEST(FragmentLoad, ZeroHashIsEmptyAndMissesAreAddressNotFound) {
  TempFolder root;
  auto store = open_store(root.path());
  // Neither the store nor the remote may be asked, and still the read succeeds with an empty
  // payload. The answer comes from the address alone.
  auto empty = run(read_fragment(ReadOptions{.local = false, .remote = false}, store, bytes16(1), base::Address{}, nullptr));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  const Leaf leaf = leaf_of(100, 5);
  auto missing = run(read_fragment(ReadOptions{}, store, bytes16(1), leaf.address, nullptr));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::AddressNotFound>());
}

TEST(RemoteSession, ConcurrentFirstReadersStartOneSession) {
  auto remote = memory_remote();
  auto sessions = run([&]() -> boost::asio::awaitable<int> {
    vellumo::common::async::TaskSet tasks(base::current_runtime_handle().executor());
    auto same = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 10; ++i) {
      // The remote and the counter are passed as parameters and so live in each task's frame;
      // captures would be gone with the temporary closure.
      tasks.spawn([](std::shared_ptr<MemoryRemote> r, std::shared_ptr<std::atomic<int>> n) -> boost::asio::awaitable<void> {
        auto s = co_await remote_session_get_or_start(*r);
        if (s && s->session_id == 9) ++*n;
      }(remote, same));
    }
    co_await tasks.join();
    co_return same->load();
  }());
  EXPECT_EQ(sessions, 10);
  // Ten callers got the session and one start was made, so the callers that come later share the
  // first one's start.
  EXPECT_EQ(remote->starts.load(), 1);
}

TEST(RemoteSession, SlowDownStartIsRetriedOtherFailuresStay) {
  class FailingStart : public RemoteConnection {
   public:
    std::vector<error_set::TransportError> answers;
    int starts = 0;
    boost::asio::awaitable<TransportResult<PendingRemoteSession>> start_session() override {
      // Answers are given in order. `at` throws if more starts are made than there are answers, so
      // an unexpected start shows up.
      co_return std::unexpected(answers.at(static_cast<std::size_t>(starts++)));
    }
    boost::asio::awaitable<TransportResult<void>> ensure_repository_access(base::AddressContext) override {
      co_return TransportResult<void>{};
    }
    void reset_connection() override {}
  };
  FailingStart connection;
  connection.answers = {TransportError::make(error_set::SlowDown{}), TransportError::make(error_set::Disconnected{}),
                        TransportError::make(error_set::SlowDown{})};
  // The first call gets SlowDown, which is not kept, so the next call starts again and gets
  // Disconnected. That answer is kept: the two further calls see it without a new start, which
  // makes 2 starts, and the third answer is never used.
  EXPECT_TRUE(run(remote_session_get_or_start(connection)).error().holds<error_set::SlowDown>());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(run(remote_session_get_or_start(connection)).error().holds<error_set::Disconnected>());
  }
  EXPECT_EQ(connection.starts, 2);
}

// A read with no remote whose store cannot read one of the files of the piece's group (every file
// found in the group's folder: its level marker, its bucket file, its packfile) × every way a disk
// or a crash damages one: the piece reads as stored, or fails (the open itself, naming the file,
// where the group's marker is the index's only one); a failure that is the address not being found
// keeps its kind and names the file the store met, from the store's parent folder on. A flipped
// byte of the packfile is the copy failing its check, as before.
TEST(FragmentLoad, ANotFoundOverADamagedFileOfTheStoreNamesTheFile) {
  TempFolder pristine;
  const Leaf leaf = leaf_of(5000, 11);
  {
    auto store = open_store(pristine.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(run(store_fragment(store_arguments(leaf, store))));
    // Flushed, and the store released at the end of the block, before its files are listed and
    // copied.
    ASSERT_TRUE(run(store->flush(true)));
  }
  const fs::path group = group_folder(pristine.path() / "immutable", leaf.address.hash.bytes[0]);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(group)) {
    // Kept relative to the store's parent folder, so that the same path can be applied to each
    // damaged copy and compared with the one in the error.
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), pristine.path()));
  }
  // The order of a directory walk is not specified; sorting keeps the printed table the same from
  // run to run.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u) << "a level marker, a bucket file and a packfile";
  const char* damages[] = {"deleted", "emptied", "cut", "flipped", "folder"};
  // A table for the reader of the test log, with one row for each file and one column for each
  // kind of damage. The checks themselves do not use it.
  std::ostringstream matrix;
  matrix << std::left << std::setw(36) << "file";
  for (const char* damage : damages) matrix << std::setw(16) << damage;
  matrix << "\n";
  std::size_t named = 0;
  for (const fs::path& file : files) {
    matrix << std::setw(36) << file.string();
    for (const std::string damage : damages) {
      TempFolder work;
      // Each combination works on a copy of the intact store, so damages do not add up.
      fs::copy(pristine.path(), work.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      const fs::path target = work.path() / file;
      std::string bytes = testing::read_bytes(target);
      if (damage == "deleted") fs::remove(target);
      if (damage == "emptied") testing::write_bytes(target, "");
      if (damage == "cut") testing::write_bytes(target, bytes.substr(0, bytes.size() / 2));
      if (damage == "flipped") {
        // XOR with a value other than zero is sure to change the byte, and the file keeps its
        // length.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        testing::write_bytes(target, bytes);
      }
      // Puts a folder in the file's place: the path exists but cannot be read as a file.
      if (damage == "folder") {
        fs::remove(target);
        fs::create_directory(target);
      }
      std::string cell;
      {
        ImmutableStoreOptions options;
        options.clock = std::make_shared<vellumo::common::ManualClock>();
        // Opened here directly and not through open_store, because a refused open is an allowed
        // outcome and must not be recorded as a failure.
        auto opened = run(LocalImmutableStore::open(work.path(), options));
        if (!opened) {
          // The only file of the store's index: the open itself refuses, naming it.
          EXPECT_NE(describe(opened.error()).find(file.string()), std::string::npos) << describe(opened.error());
          matrix << std::setw(16) << "open refused";
          // Goes on to the next damage with the cell already written, since without a store there
          // is nothing to read.
          continue;
        }
        // Read without a remote, so no good copy from elsewhere can hide the damage.
        auto read = run(read_fragment(ReadOptions{.remote = false}, *opened, bytes16(1), leaf.address, nullptr));
        if (read) {
          EXPECT_EQ(read->payload.text(), leaf.bytes.text()) << file << " " << damage;
          cell = "read";
        } else if (const auto* lost = read.error().get_if<error_set::AddressNotFound>()) {
          // The kind and its code as before; the file named as the user finds it.
          const std::string expected = (work.path().filename() / file).string();
          EXPECT_EQ(read.error().error_code(), 80);
          EXPECT_EQ(lost->inner.file, expected) << file << " " << damage << ": " << read.error().display();
          EXPECT_NE(read.error().display().find("could not read its file " + expected), std::string::npos)
              << read.error().display();
          cell = lost->inner.file == expected ? "named" : "UNNAMED";
          if (lost->inner.file == expected) ++named;
        } else {
          // Another kind of failure is allowed too and is only noted in the table.
          cell = std::string(read.error().kind_name());
        }
      }
      matrix << std::setw(16) << cell;
    }
    matrix << "\n";
  }
  std::cout << matrix.str();
  // Guards against passing for nothing: if no damage led to a read that failed as not found, the
  // checks on the file's name would never have run.
  EXPECT_GT(named, 0u) << "no damage made the read fail as not found";
}

}  // namespace
}  // namespace kestrine::storage
