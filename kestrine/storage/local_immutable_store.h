// The local immutable store: payloads on this machine's disk (or in memory),
// found through the bucket index of 256 groups and kept in each group's
// packfiles. Layout under the store folder <parent>/"immutable": "lock" (held
// while the store is open), "info" (12 bytes: magic, version, reserved),
// "index/XX/index_YY" bucket files with the group's "level" marker, and
// "index/XX/pack/<id>" packfiles. A store of the older layout keeps its
// packfiles in "pack" until the open moves them into the groups.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/base/lazy_buckets.h"
#include "kestrine/io/file_lock.h"
#include "kestrine/store_metrics/store_metrics.h"
#include "kestrine/storage/immutable_index.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/known_damage.h"
#include "kestrine/storage/maintenance.h"
#include "kestrine/storage/packstore.h"
#include "kestrine/storage/store_info.h"

namespace kestrine::storage {

// The compaction step's resume point in the store folder: the first group of
// the next step, 8 bytes little-endian (any other length counts as none).
inline constexpr std::string_view COMPACTION_RESUME_FILE = "compact";
inline constexpr std::string_view VERIFY_WRITE_ENVIRONMENT = "KESTRINE_IMMUTABLE_STORE_VERIFY_WRITE";
// Fragment lists nest at most this deep, and one obliteration visits at most
// this many fragments, whatever a stored list claims.
inline constexpr std::size_t OBLITERATE_DEPTH_LIMIT = 32;
inline constexpr std::uint64_t OBLITERATE_FRAGMENT_LIMIT = 1u << 20;

// The identity `type_identity` answers for this store type.
inline constexpr StoreTypeIdentity LOCAL_IMMUTABLE_STORE_TYPE = {0x6b, 0x65, 0x73, 0x74, 0x72, 0x69, 0x6e, 0x65,
                                                                 0x2e, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x2e, 0x31};

struct ImmutableStoreOptions {
  // Seconds after a change before the group's delayed flush writes it.
  std::uint64_t flush_delay = 5;
  // Percentages of the limits eviction and compaction aim for (1 to 99, else 70).
  std::uint64_t eviction_target_percent = 70;
  std::uint64_t compaction_target_percent = 70;
  // Groups one compaction step handles (0 counts as 1).
  std::uint64_t compaction_parallelism = 8;
  // Level of a group with neither marker nor bucket files.
  std::uint32_t initial_level = 1;
  std::uint64_t bucket_threshold = 1000;
  // Writes that carry the tag bit also start the group's delayed flush.
  bool flush_tagged_writes = true;
  // Eviction and compaction consider only entries with the tag bit.
  bool tagged_entries = false;
  // Reads need the same partition (and context).
  bool strict_partitions = false;
  // OR-ed into returned fragment flags at bit 18.
  std::uint8_t fragment_flag_tag = 0;
  // Every written payload is read back and its hash checked (the environment
  // variable can switch it on as well).
  bool verify_write = false;
  bool track_access_time = true;
  std::shared_ptr<const vellumo::common::Clock> clock;
  io::LockClock lock_clock;
  // Packfile operations (tests put a failing layer here); none: the driver's.
  std::shared_ptr<PackfileIo> packfile_io;
  // The caller made <parent>/"immutable" and resolved it to its canonical
  // path (the per-folder cache does both): the open resolves it no more.
  bool folder_resolved = false;
};

// The outcome of checking the stored payloads of one fragment address.
struct FragmentMatch {
  base::ImmutableEntry entry;  // address, partition and data
  std::uint64_t slot = 0;      // position in sorted order
  std::uint64_t index = 0;     // position in the entry sequence
};
struct FragmentVerification {
  fs::path index_path;
  std::vector<FragmentMatch> matches;
  std::optional<std::string> error;  // the last failure met while checking payloads
  std::uint32_t group_index = 0;
  std::uint32_t bucket_index = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t packfile_entry_count = 0;
  bool dropped = false;
};

// A store's packstores, one per group, each made on first use: an open makes
// none, and a command that touches a few groups makes only theirs (a packstore
// reads its folder on its own first use either way). Safe for threads that ask
// at once: a group's packstore is made once.
class GroupPackstores {
 public:
  // The packstores of <group folder of `root`>/"pack", in memory without a root.
  GroupPackstores(std::optional<fs::path> root, std::shared_ptr<MaintenanceTrigger> counter,
                  std::shared_ptr<PackfileIo> files)
      : root_(std::move(root)), counter_(std::move(counter)), files_(std::move(files)) {}
  GroupPackstores(const GroupPackstores&) = delete;
  GroupPackstores& operator=(const GroupPackstores&) = delete;

  // The group's packstore (below GROUP_COUNT, else std::out_of_range), made on first use.
  std::shared_ptr<Packstore> get(std::uint32_t group) {
    return row_.bucket(group, [&] {
      std::optional<fs::path> base;
      if (root_) base = group_folder(*root_, group);
      return Packstore::create(base, 1, counter_, files_, watch_);
    });
  }
  // The store's lock watch, handed to every packstore made from now on; set by the store's open
  // before any packstore is made.
  void watch_lock(std::shared_ptr<StoreLockWatch> watch) { watch_ = std::move(watch); }
  Packstore& operator[](std::uint32_t group) { return *get(group); }

 private:
  const std::optional<fs::path> root_;
  const std::shared_ptr<MaintenanceTrigger> counter_;
  const std::shared_ptr<PackfileIo> files_;
  std::shared_ptr<StoreLockWatch> watch_;
  base::LazyBuckets<Packstore, GROUP_COUNT> row_;
};

class LocalImmutableStore final : public ImmutableStore,
                                  public MaintainedStore,
                                  public std::enable_shared_from_this<LocalImmutableStore> {
 public:
  struct Private {};
  LocalImmutableStore(Private, std::optional<fs::path> directory, ImmutableStoreOptions options,
                      std::shared_ptr<ImmutableIndex> index,
                      std::shared_ptr<GroupPackstores> packstores, std::shared_ptr<MaintenanceTrigger> trigger);
  ~LocalImmutableStore() override;

  // Opens <parent>/"immutable" (creating it), or an in-memory store without a
  // parent. Holds the folder's lock for the store's life. Refuses a store
  // whose info file is invalid. A group's level is read on the group's first
  // use when any group has a marker: an invalid marker, or a bucket file
  // moved aside as corrupt, then refuses that use (and every later one while
  // it remains) instead of the open.
  static boost::asio::awaitable<StoreResult<std::shared_ptr<LocalImmutableStore>>> open(
      std::optional<fs::path> parent, ImmutableStoreOptions options = {});

  // ImmutableStore
  StoreTypeIdentity type_identity() const override { return LOCAL_IMMUTABLE_STORE_TYPE; }
  bool is_local() const override { return true; }
  bool strict_partitions() const override { return options_.strict_partitions; }
  std::uint32_t full_match_level() const override { return 2 * (options_.strict_partitions ? 1 : 0) + 1; }
  std::uint32_t resolve_match_level() const override { return (options_.strict_partitions ? 1 : 0) + 1; }
  boost::asio::awaitable<StoreResult<StoredFragment>> get(base::AddressContext partition,
                                                          base::Address address) override;
  // A bucket not in memory is searched in its file, not loaded (ImmutableIndex::lookup_entry_in_file);
  // whatever that does not answer goes through `get` (store_warm.cpp).
  boost::asio::awaitable<StoreResult<StoredFragment>> get_sparse(base::AddressContext partition,
                                                                 base::Address address) override;
  boost::asio::awaitable<StoreResult<StoredFragmentInto>> get_into(base::AddressContext partition,
                                                                   base::Address address,
                                                                   std::span<std::uint8_t> destination) override;
  boost::asio::awaitable<std::vector<StoreResult<StoredFragment>>> get_many(
      base::AddressContext partition, std::span<const base::Address> addresses) override;
  boost::asio::awaitable<bool> wait_idle(std::uint64_t seconds, std::uint32_t nanoseconds) override;
  boost::asio::awaitable<StoreResult<void>> resolve(base::AddressContext partition,
                                                    std::span<const base::Address> addresses,
                                                    std::span<ResolveResult> results) override;
  boost::asio::awaitable<StoreResult<FragmentMetadata>> metadata(base::AddressContext partition,
                                                                 base::Address address) override;
  boost::asio::awaitable<StoreResult<void>> put(base::AddressContext partition, base::Address address,
                                                base::Fragment fragment,
                                                std::optional<std::span<const std::uint8_t>> payload,
                                                bool force) override;
  boost::asio::awaitable<StoreResult<void>> obliterate(base::AddressContext partition, base::Address address,
                                                       std::shared_ptr<ObliterateCounters> counters) override;
  boost::asio::awaitable<StoreResult<void>> obliterate_except(base::AddressContext partition, base::Address address,
                                                              std::shared_ptr<ObliterateCounters> counters,
                                                              std::vector<base::Address> elsewhere) override;
  boost::asio::awaitable<StoreResult<void>> obliterate_keeping(base::AddressContext partition,
                                                               std::vector<base::Address> addresses,
                                                               std::shared_ptr<ObliterateCounters> counters,
                                                               std::vector<base::Address> elsewhere,
                                                               std::vector<base::Address> keep) override;
  // obliterate_absent.cpp
  boost::asio::awaitable<StoreResult<std::vector<AbsentChild>>> absent_children(base::AddressContext partition,
                                                                              base::Address address) override;
  boost::asio::awaitable<std::uint64_t> evict(std::uint64_t max_capacity, std::uint8_t flag,
                                              MaintenanceObserver progress) override;
  boost::asio::awaitable<std::expected<CompactionStep, error_set::StorageError>> compact(
      std::optional<std::uint64_t> resume_point, std::uint64_t max_size, bool sync_writes,
      MaintenanceObserver progress) override;
  boost::asio::awaitable<std::optional<std::uint64_t>> compaction_resume_point() override;
  boost::asio::awaitable<void> pause_maintenance(bool keep_paused) override;
  std::uint64_t always_zero() const override { return 0; }
  boost::asio::awaitable<StoreResult<void>> flush(bool sync_writes) override;
  boost::asio::awaitable<std::uint64_t> entry_count() override;
  // With `heal`, the check asks whether its lock was lost before each bucket and each unit of
  // work after the last one (the lists read again, each group's bucket record, each damaged
  // payload's overlaps and packfile); the record of damage asks per change. An answer naming
  // changes to that record not written names them before its findings.
  boost::asio::awaitable<StoreResult<VerifyReport>> verify(bool heal) override;
  boost::asio::awaitable<StoreResult<VerifyReport>> verify_finding(bool heal,
                                                                    std::vector<VerifyFinding>* found) override;
  boost::asio::awaitable<StoreResult<void>> copy(base::AddressContext partition, base::Address address,
                                                 base::AddressContext target_partition,
                                                 base::AddressContext target_context, bool tag) override;
  // Loads every group's level, buckets and packfile list, 32 groups to a job (store_warm.cpp).
  boost::asio::awaitable<void> warm_up() override;
  // `preload_buckets`, whose first failure names the file, then every group's bucket record
  // against its bucket files: a file that is not the one the store wrote last fails the check,
  // named (store_warm.cpp).
  boost::asio::awaitable<StoreResult<void>> check_index() override;
  boost::asio::awaitable<void> note_damaged(base::AddressContext partition, base::Address address) override;
  boost::asio::awaitable<bool> damage_on_record() override;
  boost::asio::awaitable<std::optional<std::string>> unreadable_file_of(base::AddressContext partition,
                                                                        base::Address address) override;
  // A found payload of a ready group whose bytes are in memory or the page cache (store_warm.cpp).
  std::optional<ReadyFragment> get_now(base::AddressContext partition, const base::Address& address) override;

  // MaintainedStore
  boost::asio::awaitable<std::expected<void, error_set::StorageError>> evict(std::uint64_t capacity, bool flag,
                                                                            MaintenanceObserver observer) override;
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, error_set::StorageError>> compact_step(
      std::uint64_t size, std::optional<std::uint64_t> resume, bool flag, MaintenanceObserver observer) override;

  // The local store's own operations.
  // The stored bytes of an entry of `group`: "Load failed, no data stored
  // locally" without a local payload, a size_payload above the fragment limit
  // refused before reading, "Read from packstore failed" around a read failure.
  boost::asio::awaitable<StoreResult<io::SharedBytes>> read_entry_payload(std::uint32_t group,
                                                                          const base::ImmutableEntry& entry);
  // After a failed read of `entry`'s payload (asked for as `partition`,
  // `address`): a copy its packfile no longer holds (the packfile gone, or
  // cut short before the payload's end) goes on record as damaged, as one
  // that fails its check does, so that a later put of the content writes it
  // again. Any other failure (one the packfile's length does not explain, or
  // a length that cannot be read) notes nothing.
  boost::asio::awaitable<void> note_if_copy_lost(std::uint32_t group, const base::ImmutableEntry& entry,
                                                 base::AddressContext partition, const base::Address& address);
  // Before the first append to `group`'s packstore (a store with a folder):
  // its packfiles are held against where the group's entries place their
  // payloads (`Packstore::take_claims_once`), so that nothing is appended to
  // a packfile that is missing, cut short or on the record of damage, and no
  // new packfile takes the id of a lost one. The group's buckets are read
  // for it: never called while one of them is held.
  boost::asio::awaitable<StoreResult<void>> settle_group_packfiles(std::uint32_t group);
  boost::asio::awaitable<PackfileClaims> claims_of_group(std::uint32_t group);
  // Checks every distinct payload the entries of `address` (matched at
  // `level`, 1 to 3) point to; with `drop_unserviceable` the entries of that
  // hash without a stored payload are removed and the store flushed, and
  // those whose payload fails its check go on the record of damage (kept,
  // so that their packfile put back whole reads as before).
  boost::asio::awaitable<StoreResult<FragmentVerification>> verify_fragment(base::Address address,
                                                                            base::AddressContext partition,
                                                                            std::uint32_t level,
                                                                            bool drop_unserviceable);
  // Loads every bucket of every group once (later calls return at once).
  boost::asio::awaitable<StoreResult<void>> preload_buckets();
  // What obliterating `addresses` keeps, sorted (obliterate_kept.cpp): the
  // fragments below them (not themselves) that a live fragment list of
  // `partition` outside their trees names, and everything below those; and
  // every fragment of their trees that an address of `keep` reaches (an
  // address of `addresses` among them).
  boost::asio::awaitable<StoreResult<std::vector<base::Address>>> named_outside(
      base::AddressContext partition, const std::vector<base::Address>& addresses,
      const std::vector<base::Address>& keep);
  // Where a check with repair stopped on finding its lock lost, and the refusal it found.
  struct VerifyStop {
    StoreError refusal;
    std::string where;
  };
  // Asked by a check's steps at their start and before each unit of work (a bucket, a list, a
  // group, a damaged payload): the refusal once the check's lock was lost, else none.
  using VerifyLockAsk = std::function<std::optional<StoreError>()>;
  // Adds a finding for every live fragment list that names an obliterated
  // fragment of its partition (obliterate_kept.cpp). Stops where `lost_lock`
  // first answers, with what it found by then in `report`.
  boost::asio::awaitable<std::optional<VerifyStop>> report_lists_missing_children(VerifyReport& report,
                                                                                 const VerifyLockAsk& lost_lock);
  // Moves the payloads of buckets from the older layout (one packstore for
  // the whole store, "pack") into their group packstores, then removes "pack".
  boost::asio::awaitable<StoreResult<void>> upgrade_packstore();

  // The gate "a remote holds every entry": set by the repository open when
  // the configured remote is in use. Behind it eviction and size eviction give
  // up what their entries mark as held by the remote, and a corrupt bucket
  // file is reset instead of kept aside.
  void set_remote_holds_every_entry(bool held) { index_->set_remote_holds_every_entry(held); }

  const std::optional<fs::path>& directory() const { return directory_; }
  const ImmutableStoreOptions& options() const { return options_; }
  StoreInfo info() const { return info_; }
  ImmutableIndex& index() { return *index_; }
  Packstore& packstore(std::uint32_t group) { return (*packstores_)[group]; }
  const std::shared_ptr<MaintenanceTrigger>& trigger() const { return trigger_; }
  io::FileLockGuard& lock_guard() { return lock_; }
  std::optional<io::LockedFile> locked_file() const override { return locked_file_; }
  void mark_lock_lost() override {
    if (lock_watch_) lock_watch_->mark_lost();
  }
  std::shared_ptr<StoreLockWatch> lock_watch() const override { return lock_watch_; }

 private:
  // Readies what a read of `address` needs when some of it is not in memory yet (its group's
  // level, the one bucket of the address, the group's packfile list): one job for all three
  // instead of one each. What it cannot take as it stands is left to the read (store_warm.cpp).
  boost::asio::awaitable<void> ready_group_for_read(const base::Address& address);
  // Whether a read of `address` finds all of that in memory already (then the readying is skipped).
  bool ready_for_read(const base::Address& address);
  // The payload of an entry found, when its packfile's bytes are at hand; none otherwise.
  std::optional<ReadyFragment> ready_fragment(const EntryLookupResult& found);
  // `get`'s answer for an entry already looked up: its payload read the awaited way.
  // A read whose copy proves missing or cut short notes it as damaged, so a later put writes it again.
  // The refusal of a look-up that found no entry where a damaged beside file left beside the
  // address's bucket file may have held it (naming that file); none otherwise.
  std::optional<StoreError> refused_miss(const EntryLookupResult& found, const base::Address& address);
  boost::asio::awaitable<StoreResult<StoredFragment>> read_found_fragment(EntryLookupResult found,
                                                                          base::AddressContext partition,
                                                                          base::Address address);
  // What `get` answers for a fragment found ready (its payload copied out).
  static StoredFragment stored_fragment_of(const ReadyFragment& ready);

  struct LockedBucket;
  // The bucket of `hash` write-locked and loaded. With `beside`, a bucket whose file refuses its
  // load is handed out all the same with its beside entries as the target, and the refusal kept:
  // a caller that needs an entry the beside entries do not hold answers the refusal.
  // What the load writes (a group's full step, a corrupt file's reset) goes on under `admitted`,
  // the token of the write the caller runs; without one each is admitted as a write of its own.
  boost::asio::awaitable<StoreResult<LockedBucket>> lock_bucket_for_write(
      const base::Hash& hash, bool beside = false, const StoreLockWatch::WriteToken* admitted = nullptr);
  // A put's entry and payload, under the put's token (`admitted`): no step of it looks at the
  // lock file again.
  boost::asio::awaitable<StoreResult<void>> put_entry(base::AddressContext partition, base::Address address,
                                                      base::Fragment fragment,
                                                      std::optional<std::span<const std::uint8_t>> payload,
                                                      bool force, const StoreLockWatch::WriteToken* admitted);
  // Obliteration walks what goes first, then marks the entries in memory and
  // makes the marks durable a tier at a time, every list before what it
  // names, and only then zeroes the payloads they held.
  struct DoomedFragment;
  struct PendingObliteration;
  // `hold_open` marks a list whose children are marked after it: the mark
  // keeps where its bytes lie (its packfile in `last_access`, with no
  // `pack_file`, so that everything else sees a plain obliterated entry) until
  // the children's marks are durable, so that an obliteration stopped in
  // between is finished by the next one.
  boost::asio::awaitable<StoreResult<std::optional<PendingObliteration>>> obliterate_entry(
      base::AddressContext partition, base::Address address, const std::shared_ptr<ObliterateCounters>& counters,
      bool hold_open, const StoreLockWatch::WriteToken* admitted = nullptr);
  // The children an obliterated list held open still names, when its bytes
  // are still there and still hash to it; none otherwise.
  // The bucket loads of these go on under `admitted`, the obliteration's token.
  boost::asio::awaitable<std::optional<std::vector<base::Address>>> held_open_children(
      base::AddressContext partition, base::Address address, const StoreLockWatch::WriteToken* admitted = nullptr);
  // Forgets where a list held open lay, once its children's marks are durable.
  boost::asio::awaitable<void> close_held_open(base::AddressContext partition, base::Address address,
                                               const StoreLockWatch::WriteToken* admitted = nullptr);
  // Under the obliteration's token (`admitted`): its zeroing and its record of damage look at the
  // lock file no more.
  boost::asio::awaitable<StoreResult<void>> settle_obliterations(base::AddressContext partition,
                                                                 std::vector<DoomedFragment>& doomed,
                                                                 const std::shared_ptr<ObliterateCounters>& counters,
                                                                 const StoreLockWatch::WriteToken* admitted);
  // Commits the groups side by side, each synced.
  boost::asio::awaitable<StoreResult<void>> commit_marked_groups(const std::set<std::uint32_t>& groups);
  boost::asio::awaitable<void> revert_obliterations(std::span<const PendingObliteration> pending,
                                                    const std::shared_ptr<ObliterateCounters>& counters,
                                                    const StoreLockWatch::WriteToken* admitted = nullptr);
  // Whether the stored payload of `entry` (of `group`) still holds the content
  // its hash names; `offered` is the caller's payload for the same content
  // under the descriptor `fragment`, compared byte for byte when the encodings
  // agree.
  boost::asio::awaitable<bool> stored_payload_sound(std::uint32_t group, const base::ImmutableEntry& entry,
                                                    const base::Fragment& fragment,
                                                    std::span<const std::uint8_t> offered);
  base::Fragment reported_fragment(const base::ImmutableEntry& entry) const;
  // Compaction (compaction.cpp).
  struct GroupCompaction;
  struct BucketMove;
  boost::asio::awaitable<std::uint64_t> packstore_total_size();
  boost::asio::awaitable<GroupCompaction> compact_group(std::uint32_t group, std::uint64_t group_target,
                                                        MaintenanceObserver progress, bool sync_writes);
  // Gives up the group's locally stored payloads, bucket by bucket, until its
  // live bytes fit `group_target`: their entries stay, without a pack location.
  struct SizeEviction;
  boost::asio::awaitable<SizeEviction> size_evict_group(std::uint32_t group, std::uint64_t group_target,
                                                        bool sync_writes);
  // Each packfile moved is a write of its own: `admitted` is its token, handed to every append of
  // what it held and to its emptying.
  boost::asio::awaitable<GroupCompaction> compact_packfile(std::uint32_t group, std::uint32_t packfile,
                                                           std::uint64_t packfile_size,
                                                           const StoreLockWatch::WriteToken* admitted);
  boost::asio::awaitable<BucketMove> move_bucket_payloads(std::uint32_t group, std::uint32_t bucket_index,
                                                          std::uint32_t packfile,
                                                          const StoreLockWatch::WriteToken* admitted);
  boost::asio::awaitable<StoreResult<std::uint64_t>> count_entries_in_packfile(
      std::uint32_t group, std::uint32_t packfile, const StoreLockWatch::WriteToken* admitted);
  boost::asio::awaitable<StoreResult<void>> make_group_durable(std::uint32_t group);
  // What is wrong between the group's bucket files and its bucket record (bucket_record.h),
  // each text naming the file; read under the group's commit lock.
  boost::asio::awaitable<std::vector<std::string>> group_record_problems(std::uint32_t group);
  boost::asio::awaitable<void> write_resume_point(std::optional<std::uint64_t> group);
  // Verification (local_immutable_store.cpp): what is wrong with the stored
  // bytes of an entry of bucket `b` of group `g`, logged as found; none when
  // they check out.
  std::optional<std::string> verified_payload_problem(std::uint32_t g, std::uint32_t b,
                                                      const base::ImmutableEntry& entry,
                                                      std::span<const std::uint8_t> bytes);
  // The packfile `id` of group `g` as a failure names it: its path, or its
  // number in a store without a folder.
  std::string packfile_text(std::uint32_t g, std::uint32_t id);
  // Bucket `b` of group `g` the same way: its file's path, or its numbers.
  std::string bucket_text(std::uint32_t g, std::uint32_t b) const;
  // The answer of a check with repair that found its lock lost (`refusal`) at `where` and stopped:
  // the refusal, where it stopped, and what it had found by then.
  static StoreError verify_stopped(const StoreError& refusal, std::string_view where, const VerifyReport& report);
  // Logs every other entry of the group whose packfile bytes overlap those of
  // an entry that failed its check.
  boost::asio::awaitable<void> report_overlaps(std::uint32_t g, std::uint32_t invalid_bucket,
                                               const base::ImmutableEntry& invalid);
  std::uint64_t now_seconds() const;
  const vellumo::common::Clock& clock() const;
  // Records a duration since `start` (monotonic) in milliseconds.
  void record_duration(vellumo::common::MonotonicTime start) const;

  std::optional<fs::path> directory_;
  // Payloads whose stored copy is known to fail its check (`note_damaged`).
  std::shared_ptr<KnownDamage> damage_;
  ImmutableStoreOptions options_;
  std::shared_ptr<ImmutableIndex> index_;
  std::shared_ptr<GroupPackstores> packstores_;
  std::shared_ptr<MaintenanceTrigger> trigger_;
  io::FileLockGuard lock_;
  std::optional<io::LockedFile> locked_file_;  // what `lock_` was taken on
  // Whether `lock_` still guards the folder, shared with the index and the packstores; none in memory.
  std::shared_ptr<StoreLockWatch> lock_watch_;
  StoreInfo info_;
  vellumo::common::async::AsyncMutex preload_lock_;
  bool all_buckets_loaded_ = false;  // under preload_lock_
  vellumo::common::async::Semaphore eviction_permit_{1};
  vellumo::common::async::Semaphore compaction_permit_{1};
  std::atomic<std::uint64_t> maintenance_pauses_{0};
  std::atomic<std::uint64_t> reclaimed_bytes_{0};
  store_metrics::ImmutableStoreMetrics metrics_ = store_metrics::build_immutable_store_metrics();
};

// Whether the variable's value switches write verification on: "1", or
// "true" in any letter case.
bool verify_write_from_environment(const char* value);

}  // namespace kestrine::storage
