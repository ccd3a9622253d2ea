// Fuzz entry: stored fragment trees read back by window. The input describes
// the fragments of a store (each stored under the BLAKE3 of its payload) and a
// window; the last fragment is the root. Reads into memory, into a caller's
// slice and as a stream must either fail or deliver exactly the window.
//
// Input: u64 window start, u32 window length (at most 1 MiB used), then
// records of [u8 flags][u64 size_content][u32 payload length][payload].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/async/task_set.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/fragment_content.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/ranged_defragment.h"

using namespace kestrine;
using namespace kestrine::storage;

namespace {

// A store of fixed fragments in memory; only reads are answered.
class MapStore : public ImmutableStore {
 public:
  // Keyed by payload hash alone, so the partition and context of an address play no part in a
  // look-up. The fuzz entry fills the map directly before any read starts, and nothing changes it
  // afterwards.
  std::map<base::Hash, std::pair<base::Fragment, std::vector<std::uint8_t>>> fragments;

  StoreTypeIdentity type_identity() const override { return {}; }
  bool is_local() const override { return true; }
  bool strict_partitions() const override { return false; }
  std::uint32_t full_match_level() const override { return 1; }
  std::uint32_t resolve_match_level() const override { return 1; }
  // An address not in the map comes back as AddressNotFound, which is how a list entry naming a
  // fragment the input never described makes a read fail.
  boost::asio::awaitable<StoreResult<StoredFragment>> get(base::AddressContext p, base::Address a) override {
    auto it = fragments.find(a.hash);
    if (it == fragments.end()) co_return std::unexpected(StoreError::make(error_set::AddressNotFound{a}));
    co_return StoredFragment{it->second.first, p, it->second.second, 3};
  }
  // The caller's buffer is left untouched; the stored payload travels in the result instead, so
  // the reader has to place the bytes itself.
  boost::asio::awaitable<StoreResult<StoredFragmentInto>> get_into(base::AddressContext, base::Address a,
                                                                   std::span<std::uint8_t>) override {
    auto it = fragments.find(a.hash);
    if (it == fragments.end()) co_return std::unexpected(StoreError::make(error_set::AddressNotFound{a}));
    co_return StoredFragmentInto{it->second.first, it->second.second};
  }
  boost::asio::awaitable<bool> wait_idle(std::uint64_t, std::uint32_t) override { co_return true; }
  boost::asio::awaitable<StoreResult<void>> resolve(base::AddressContext, std::span<const base::Address>,
                                                    std::span<ResolveResult>) override {
    co_return StoreResult<void>{};
  }
  boost::asio::awaitable<StoreResult<FragmentMetadata>> metadata(base::AddressContext, base::Address) override {
    co_return FragmentMetadata{};
  }
  // Reports success but keeps nothing, like the other calls below that only return a default value
  // to satisfy the interface.
  boost::asio::awaitable<StoreResult<void>> put(base::AddressContext, base::Address, base::Fragment,
                                                std::optional<std::span<const std::uint8_t>>, bool) override {
    co_return StoreResult<void>{};
  }
  boost::asio::awaitable<StoreResult<void>> obliterate(base::AddressContext, base::Address,
                                                       std::shared_ptr<ObliterateCounters>) override {
    co_return StoreResult<void>{};
  }
  boost::asio::awaitable<std::uint64_t> evict(std::uint64_t, std::uint8_t, MaintenanceObserver) override { co_return 0; }
  boost::asio::awaitable<std::expected<CompactionStep, error_set::StorageError>> compact(std::optional<std::uint64_t>,
                                                                                        std::uint64_t, bool,
                                                                                        MaintenanceObserver) override {
    co_return CompactionStep{};
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> compaction_resume_point() override { co_return std::nullopt; }
  boost::asio::awaitable<void> pause_maintenance(bool) override { co_return; }
  std::uint64_t always_zero() const override { return 0; }
  boost::asio::awaitable<StoreResult<void>> flush(bool) override { co_return StoreResult<void>{}; }
  boost::asio::awaitable<std::uint64_t> entry_count() override { co_return fragments.size(); }
  boost::asio::awaitable<StoreResult<VerifyReport>> verify(bool) override { co_return VerifyReport{}; }
  boost::asio::awaitable<StoreResult<void>> copy(base::AddressContext, base::Address, base::AddressContext,
                                                 base::AddressContext, bool) override {
    co_return StoreResult<void>{};
  }
};

// Copies with memcpy because the input gives no alignment. The bytes are taken in host order, so
// the little-endian reading holds on a little-endian host, and the caller must have checked that
// sizeof(T) bytes are there.
template <class T>
T read_le(const std::uint8_t* p) {
  T value = 0;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The parameters are taken by value, so the coroutine frame keeps the store alive across every
// suspension.
boost::asio::awaitable<void> read_all_ways(std::shared_ptr<MapStore> store, base::Address root, std::uint64_t start,
                                           std::uint64_t length) {
  // For a start close to 2^64 the sum wraps, so windows whose end lies below their start are among
  // the inputs.
  const ContentWindow range = std::pair{start, start + length};
  const ReadOptions options{};
  const base::AddressContext partition{};
  auto read_fragment_content_awaitable = read_fragment_content(range, options, store, partition, root, nullptr);
  auto whole = co_await std::move(read_fragment_content_awaitable);
  if (whole) {
    // The window is clamped to the content size the read reported; e - s is then the exact number
    // of bytes each way of reading has to deliver.
    auto [s, e] = clamp_window(range, whole->fragment.size_content);
    if (whole->payload.size() != e - s) std::abort();
    std::vector<std::uint8_t> into(e - s);
    auto read_fragment_content_into_awaitable = read_fragment_content_into(range, options, store, partition, root, into,
                                                                           nullptr);
    auto filled = co_await std::move(read_fragment_content_into_awaitable);
    // This read may fail where the first one succeeded, but if it succeeds the bytes must agree.
    // The empty check keeps memcmp away from the possibly null data pointer of an empty vector.
    if (filled && !into.empty() && std::memcmp(into.data(), whole->payload.data(), into.size()) != 0) std::abort();
    // Bit 0 marks a fragment list, the only kind streamed here; a plain leaf is done after the two
    // reads above.
    if ((whole->fragment.flags & 1) != 0) {
      auto read_fragment_awaitable = read_fragment(options, store, partition, root, nullptr);
      auto top = co_await std::move(read_fragment_awaitable);
      // The same root was read from the same unchanging map a moment ago, so a failure here cannot
      // come from the input.
      if (!top) std::abort();
      vellumo::common::async::Channel<io::SharedBytes> consumer(4);
      RangedSource source{ReadOptions{}, store, {}, root, top->fragment, top->payload, s, e};
      std::uint64_t received = 0;
      std::vector<std::uint8_t> streamed;
      // The lambda captures nothing and takes both values as parameters, so they live in the
      // coroutine's own frame while the task runs. The stream's error is dropped here and shows
      // only as too few bytes received.
      auto pump = [](RangedSource source, vellumo::common::async::Channel<io::SharedBytes> consumer)
          -> boost::asio::awaitable<void> { auto defragment_to_stream_awaitable = defragment_to_stream(source, consumer); (void)co_await std::move(defragment_to_stream_awaitable); };
      vellumo::common::async::TaskSet tasks(base::current_runtime_handle().executor());
      tasks.spawn(pump(source, consumer));
      // Receives while the pump runs as its own task; an empty result means the channel has ended.
      // Excess bytes abort at once, even if the stream would have failed later.
      for (;;) {
        auto piece = co_await consumer.receive();
        if (!piece) break;
        received += piece->size();
        streamed.insert(streamed.end(), piece->data(), piece->data() + piece->size());
        if (received > e - s) std::abort();
      }
      // Joined before the comparison, so the pump has ended by the time the channel and the task
      // set go out of scope.
      co_await tasks.join();
      // A stream that stopped short passes as a failed read; one of full length must equal the
      // in-memory read byte for byte.
      if (received != 0 && received == e - s && std::memcmp(streamed.data(), whole->payload.data(), received) != 0) {
        std::abort();
      }
    }
  }
}

}  // namespace

// Needs 12 bytes for the window: 8 for the start and 4 for the length. The modulo keeps the length
// below 1 MiB, which bounds the buffers allocated for one input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  const std::uint64_t start = read_le<std::uint64_t>(data);
  const std::uint64_t length = read_le<std::uint32_t>(data + 8) % (1u << 20);
  auto store = std::make_shared<MapStore>();
  base::Address root;
  std::size_t at = 12;
  // A record header takes 13 bytes: 1 for the flags, 8 for the content size and 4 for the payload
  // length. The limit of 64 counts distinct payloads, since a repeated payload replaces its entry
  // instead of adding one.
  while (at + 13 <= size && store->fragments.size() < 64) {
    const std::uint8_t flags = data[at] & 1;  // plain leaves and lists only
    const std::uint64_t size_content = read_le<std::uint64_t>(data + at + 1);
    const std::uint32_t payload_length = read_le<std::uint32_t>(data + at + 9) % 4096;
    at += 13;
    // A payload cut off by the end of the input ends the parsing; the records before it are still
    // used.
    if (at + payload_length > size) break;
    std::vector<std::uint8_t> payload(data + at, data + at + payload_length);
    at += payload_length;
    const base::Hash hash = payload_hash(payload);
    // A leaf is stored uncompressed, so its content size has to be its payload length. A list
    // keeps the size the input claims, which may contradict its children.
    base::Fragment fragment{flags, payload_length, flags ? size_content : payload_length};
    store->fragments[hash] = {fragment, std::move(payload)};
    // Overwritten by each record, so the last complete one ends up as the root.
    root = base::Address{hash, {}};
  }
  // Without a complete record the root was never set and there is nothing to read.
  if (store->fragments.empty()) return 0;
  base::worker_runtime_handle().block_on(read_all_ways(store, root, start, length));
  return 0;
}
