// The immutable store as the rest of the library sees it: payloads addressed
// by content (hash and context) under a 16-byte partition. Callers hold a
// shared handle to an `ImmutableStore` and never the concrete local store; the
// operations below are declared in their fixed order (the order is part of
// the interface). Operations returning an awaitable complete later and keep a
// shared handle to the store until they finish; the others answer at once
// from the store's options.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrine/base/types.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/io/file_lock.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/maintenance.h"

namespace kestrine::storage {

class StoreLockWatch;

// A 128-bit identifier of a concrete store type, fixed per type.
using StoreTypeIdentity = std::array<std::uint8_t, 16>;

// What `get` hands back: the stored bytes exactly as kept (compressed and/or a
// fragment list, as `fragment.flags` say), the descriptor to decode them with
// (the entry's flags with the fragment flag tag OR-ed in at bit 18), the
// partition of the entry that matched and the match level (1 hash, 2
// partition, 3 full).
struct StoredFragment {
  base::Fragment fragment;
  base::AddressContext partition;
  std::vector<std::uint8_t> payload;
  std::uint32_t match_level = 0;
};

// What `get_now` hands back: `get`'s answer, the bytes shared instead of copied.
struct ReadyFragment {
  base::Fragment fragment;
  base::AddressContext partition;
  io::SharedBytes payload;
  std::uint32_t match_level = 0;
};

// What `get_into` hands back: `payload` is empty when the bytes went into the
// caller's buffer; otherwise it holds the stored bytes (compressed, a fragment
// list, or sizes that differ) for the caller to decode, the buffer untouched.
struct StoredFragmentInto {
  base::Fragment fragment;
  std::vector<std::uint8_t> payload;
};

// `metadata`'s answer: the record of `get` without payload bytes; all zero
// when the entry is obliterated or matched too weakly.
struct FragmentMetadata {
  base::Fragment fragment;
  base::AddressContext partition;
  std::uint32_t match_level = 0;
  friend bool operator==(const FragmentMetadata&, const FragmentMetadata&) = default;
};

// `resolve`'s answer for one address; all zero for an absent one.
struct ResolveResult {
  std::uint32_t match_level = 0;
  base::AddressContext partition;
  base::AddressContext context;
  bool has_local_payload = false;  // the matched entry's payload lies in a packfile
  std::uint8_t tag = 0;            // 1 when the entry carries the tag bit, else the store's fragment flag tag
  friend bool operator==(const ResolveResult&, const ResolveResult&) = default;
};

// Counters `obliterate` adds to, shared by the calls of one request.
struct ObliterateCounters {
  std::atomic<std::uint64_t> fragments_obliterated{0};
  std::atomic<std::uint64_t> payloads_removed{0};
};

// A child of a fragment list that a store does not hold, and the list.
struct AbsentChild {
  base::Address address;
  base::Address parent;
  friend bool operator==(const AbsentChild&, const AbsentChild&) = default;
};

// One compaction step's outcome: whether groups remain, and the group the
// next step starts at.
struct CompactionStep {
  bool more = false;
  std::uint64_t group = 0;
  friend bool operator==(const CompactionStep&, const CompactionStep&) = default;
};

// The most findings of one check handed on to a caller one by one (the rest are counted in the
// check's text): what a caller keeps of them is bounded by what it is sent.
inline constexpr std::size_t kMostFindingsHandedOn = std::size_t{1} << 16;

// One damaged payload `verify` found.
struct VerifyFinding {
  base::Address address;
  base::AddressContext partition;
  std::uint32_t group = 0;
  std::string problem;
};
// What `verify` looked at; it fails (naming the findings) when it found any.
struct VerifyReport {
  std::uint64_t entries_checked = 0;
  std::uint64_t entries_healed = 0;
  std::vector<VerifyFinding> findings;
  // Index files that are not the ones the store wrote last (an older or other copy of a bucket
  // file, the bucket record's own damage), each naming the file: the entries they lack, and the
  // payloads those point at, cannot be told.
  std::vector<std::string> index_problems;
};

class ImmutableStore {
 public:
  virtual ~ImmutableStore() = default;

  // 1
  virtual StoreTypeIdentity type_identity() const = 0;
  // 2: true for a store on this machine (repository verification needs one).
  virtual bool is_local() const = 0;
  // 3: reads need the same partition (and context) to find an entry.
  virtual bool strict_partitions() const = 0;
  // 4: the lowest match level `get`, `get_into` and `metadata` accept: 2 × strict + 1.
  virtual std::uint32_t full_match_level() const = 0;
  // 5: the lowest match level `resolve` accepts: strict + 1.
  virtual std::uint32_t resolve_match_level() const = 0;
  // 6: the stored payload of `address`. AddressNotFound when absent,
  // obliterated or matched too weakly; PayloadNotFound when no bytes are kept
  // locally.
  virtual boost::asio::awaitable<StoreResult<StoredFragment>> get(base::AddressContext partition,
                                                                  base::Address address) = 0;
  // `get` for a read that is one of a few spread over the whole store (a state's blocks): a store
  // may answer it without keeping in memory what it read to find the entry. Answers as `get`.
  virtual boost::asio::awaitable<StoreResult<StoredFragment>> get_sparse(base::AddressContext partition,
                                                                         base::Address address) {
    return get(partition, address);
  }
  // 7: like `get`; a plain payload goes straight into the first size_payload
  // bytes of `destination`, which must stay valid until the call completes.
  virtual boost::asio::awaitable<StoreResult<StoredFragmentInto>> get_into(base::AddressContext partition,
                                                                           base::Address address,
                                                                           std::span<std::uint8_t> destination) = 0;
  // 8: true when every bucket became free within the time-out.
  virtual boost::asio::awaitable<bool> wait_idle(std::uint64_t seconds, std::uint32_t nanoseconds) = 0;
  // 9: fills results[i] for i below the smaller of the two lengths; stops at
  // the first failing look-up, leaving the results written so far.
  virtual boost::asio::awaitable<StoreResult<void>> resolve(base::AddressContext partition,
                                                            std::span<const base::Address> addresses,
                                                            std::span<ResolveResult> results) = 0;
  // 10
  virtual boost::asio::awaitable<StoreResult<FragmentMetadata>> metadata(base::AddressContext partition,
                                                                         base::Address address) = 0;
  // 11: stores the descriptor and, when given, its payload bytes (which must
  // stay valid until the call completes). An existing entry is kept unless
  // `force` is set or it is obliterated.
  virtual boost::asio::awaitable<StoreResult<void>> put(base::AddressContext partition, base::Address address,
                                                        base::Fragment fragment,
                                                        std::optional<std::span<const std::uint8_t>> payload,
                                                        bool force) = 0;
  // 12
  virtual boost::asio::awaitable<StoreResult<void>> obliterate(base::AddressContext partition, base::Address address,
                                                               std::shared_ptr<ObliterateCounters> counters) = 0;
  // 13: the number of entries evicted; never fails.
  virtual boost::asio::awaitable<std::uint64_t> evict(std::uint64_t max_capacity, std::uint8_t flag,
                                                      MaintenanceObserver progress) = 0;
  // 14
  virtual boost::asio::awaitable<std::expected<CompactionStep, error_set::StorageError>> compact(
      std::optional<std::uint64_t> resume_point, std::uint64_t max_size, bool sync_writes,
      MaintenanceObserver progress) = 0;
  // 15
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> compaction_resume_point() = 0;
  // 16: waits until no eviction or compaction runs; with `keep_paused` none
  // starts again until the pause is lifted.
  virtual boost::asio::awaitable<void> pause_maintenance(bool keep_paused) = 0;
  // 17: the local store answers 0.
  virtual std::uint64_t always_zero() const = 0;
  // 18: writes every changed bucket; with `sync_writes` everything written
  // reaches stable storage before the call returns.
  virtual boost::asio::awaitable<StoreResult<void>> flush(bool sync_writes) = 0;
  // 19: entries held in memory.
  virtual boost::asio::awaitable<std::uint64_t> entry_count() = 0;
  // 20: checks every stored payload against its entry; with `heal` removes
  // the damaged entries and flushes. A check with `heal` whose store lost its
  // lock stops at once, refused, naming where it stopped and what it had found;
  // a change to the record of damage left unwritten makes the check fail,
  // naming it and why.
  virtual boost::asio::awaitable<StoreResult<VerifyReport>> verify(bool heal) = 0;
  // 20, with every finding handed over: a check that ran to its end puts each damaged payload it
  // found in `*found` (at most one per entry the store holds), also when its answer fails naming
  // only the first few; a check that stopped leaves it empty. A store that keeps no such list
  // answers as `verify` and leaves it empty, so a caller compares its length with the count the
  // answer gives. `found` outlives the awaited call.
  virtual boost::asio::awaitable<StoreResult<VerifyReport>> verify_finding(bool heal,
                                                                            std::vector<VerifyFinding>* found) {
    found->clear();
    auto checking = verify(heal);
    co_return co_await std::move(checking);
  }
  // 21: makes the payload of (partition, address) available under
  // (target partition, target context) without copying its bytes.
  virtual boost::asio::awaitable<StoreResult<void>> copy(base::AddressContext partition, base::Address address,
                                                         base::AddressContext target_partition,
                                                         base::AddressContext target_context, bool tag) = 0;
  // Readies the store for many reads spread over the whole store (a long
  // history walk): the local store loads the index and opens the packfiles of
  // many groups at a time instead of one group at a time on first use.
  // Never fails: what could not be loaded is loaded (and reported) by the
  // read that needs it. A store with nothing to load does nothing.
  virtual boost::asio::awaitable<void> warm_up();
  // Reads the whole index once: every group's level and every bucket file of
  // it, and no payload. Every put looks its address up in the group it falls
  // in, so a group whose level cannot be read refuses whatever put lands
  // there (a bucket file that cannot be read takes the local store's puts
  // beside it, and refuses the reads of what it held); this finds either
  // first. The first file that cannot be read is the answer, naming it; then
  // every index file that reads but is not the one the store wrote last (an
  // older or other copy put back, missing entries written since), named. A
  // store that keeps no index files answers success.
  virtual boost::asio::awaitable<StoreResult<void>> check_index();
  // Damage a reader or the store's verification found in the stored copy of
  // a payload goes on record; a successful rewrite of the payload takes it
  // off. While any damage is on record (a read stops at the first damaged
  // piece it meets, so others may lie beside it), or a bucket file of the
  // local store refused its load and is not back, `damage_on_record` answers
  // true, and a put of content the store holds checks the stored copy before
  // it deduplicates onto it, writing the offered bytes again over a damaged
  // one. A store that keeps no such record notes nothing and knows of none.
  virtual boost::asio::awaitable<void> note_damaged(base::AddressContext partition, base::Address address);
  virtual boost::asio::awaitable<bool> damage_on_record();
  // After a `get` of (partition, address) failed other than by the address's absence: the file
  // of the store's own it could not read on the way (its group's level marker when the group
  // does not open, the bucket file of the entry when that does not read, else the packfile the
  // entry's copy lies in when the copy does not read from it again), as
  // `error_set::AddressNotFound::file` names it. None for a store without files, where the
  // address is simply not held, or where everything on the way reads now.
  virtual boost::asio::awaitable<std::optional<std::string>> unreadable_file_of(base::AddressContext partition,
                                                                                base::Address address);
  // `get`'s answer for a found payload when the store can give it on the
  // calling thread without waiting for anything (a lock, a load, the device);
  // none otherwise, and for every answer other than a found payload: the
  // caller then asks `get`, which answers as always. A store without such a
  // path answers none.
  virtual std::optional<ReadyFragment> get_now(base::AddressContext partition, const base::Address& address);
  // `get` for each of `addresses`, one answer per address in their order. The
  // local store reads the payloads of many packfiles in one job of the I/O
  // pool instead of one job each; the caller bounds how many it asks for at
  // once, as it holds every payload. A store without a batched read answers
  // them one by one.
  virtual boost::asio::awaitable<std::vector<StoreResult<StoredFragment>>> get_many(
      base::AddressContext partition, std::span<const base::Address> addresses);
  // The children of fragment lists below `address` that `obliterate` would
  // stop at because the store does not hold them (an obliterated entry is
  // held), each with the list naming it, in the order `obliterate` visits
  // them. Reads only, within `obliterate`'s bounds; fails where it would for
  // `address` itself. A store that keeps no lists answers none.
  virtual boost::asio::awaitable<StoreResult<std::vector<AbsentChild>>> absent_children(base::AddressContext partition,
                                                                                      base::Address address);
  // `obliterate`, except that a child the store does not hold and
  // `elsewhere` names is passed over instead of ending the call: the lists
  // above it are obliterated all the same. A store that keeps no lists
  // obliterates as `obliterate` does.
  virtual boost::asio::awaitable<StoreResult<void>> obliterate_except(base::AddressContext partition,
                                                                      base::Address address,
                                                                      std::shared_ptr<ObliterateCounters> counters,
                                                                      std::vector<base::Address> elsewhere);
  // `obliterate_except` for each of `addresses` in one pass (one walk of what
  // other lists name, one sync of the marks at the end), leaving alone every
  // fragment reachable from an address of `keep`: the address itself when it
  // is stored here, and everything its fragment lists name, walked within
  // obliterate's bounds. An address of `addresses` that `keep` reaches is not
  // obliterated; one below another of `addresses`, or repeated, is
  // obliterated once. A store that keeps no lists obliterates each address
  // that `keep` does not name, one by one.
  virtual boost::asio::awaitable<StoreResult<void>> obliterate_keeping(base::AddressContext partition,
                                                                       std::vector<base::Address> addresses,
                                                                       std::shared_ptr<ObliterateCounters> counters,
                                                                       std::vector<base::Address> elsewhere,
                                                                       std::vector<base::Address> keep);
  // The lock file the store holds for its life, as it was when the store took it (the process's
  // cache hands the store out only while that file stands at its path). None for a store that
  // holds no lock file.
  virtual std::optional<io::LockedFile> locked_file() const { return std::nullopt; }
  // The lock file was found removed or replaced (the process's cache opens the store anew): from
  // now on every write the store starts is refused, naming the lock file, while reads go on.
  virtual void mark_lock_lost() {}
  // The watch of that lock file, counting the writes under way; none without a lock file.
  virtual std::shared_ptr<StoreLockWatch> lock_watch() const { return nullptr; }
};

}  // namespace kestrine::storage
