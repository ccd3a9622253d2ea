// Readying a store for reads spread over all of it.
#include <algorithm>
#include <atomic>
#include <functional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/task_set.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/immutable_index.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/packstore.h"

namespace kestrine::storage {

boost::asio::awaitable<void> ImmutableStore::warm_up() { co_return; }

boost::asio::awaitable<StoreResult<void>> ImmutableStore::check_index() { co_return StoreResult<void>{}; }

std::optional<ReadyFragment> ImmutableStore::get_now(base::AddressContext, const base::Address&) {
  return std::nullopt;
}

namespace {

// Groups read in one job, and jobs under way at the same time: a few large
// jobs cost few hand-offs and leave most I/O workers to the reads the warm-up
// runs beside.
constexpr std::uint32_t kWarmBatch = 32;
constexpr unsigned kWarmLanes = 8;

// The levels, bucket files and packfile lists of groups `first` to `end` in
// one job; what that leaves of the buckets is read as a look-up would (again
// when a group split meanwhile). A failure ends the group quietly: the read
// that needs the bucket or packfile loads it again and reports it. A packfile
// list the job could not take as it stands (a folder or packfile to be made,
// any failure) is left to the first read of the group's payloads.
boost::asio::awaitable<void> warm_groups(std::shared_ptr<LocalImmutableStore> store, std::uint32_t first,
                                         std::uint32_t end, std::optional<std::uint8_t> only_key = std::nullopt,
                                         bool read_buckets = true) {
  using Listings = std::vector<std::optional<PackFolderListing>>;
  auto listings = std::make_shared<Listings>(end - first);
  auto folders = std::make_shared<std::vector<std::optional<fs::path>>>(end - first);
  for (std::uint32_t g = first; g < end; ++g) (*folders)[g - first] = store->packstore(g).folder_to_warm();
  std::function<void(std::uint32_t)> list_packfiles = [first, listings, folders](std::uint32_t g) {
    if (const auto& folder = (*folders)[g - first]) (*listings)[g - first] = read_pack_folder_blocking(*folder);
  };
  auto warming = store->index().warm_group_files(first, end, std::move(list_packfiles), only_key, read_buckets);
  co_await std::move(warming);
  for (std::uint32_t g = first; g < end; ++g) {
    if (auto& listing = (*listings)[g - first]) {
      PackFolderListing found = std::move(*listing);
      listing.reset();
      auto installing = store->packstore(g).install_listing(std::move(found));
      co_await std::move(installing);
    }
    if (only_key || !read_buckets) continue;  // the read loads what is left of its own bucket
    ImmutableGroup& group = store->index().group(g);
    auto opening = store->index().open_group(g);
    if (auto opened = co_await std::move(opening); !opened) continue;
    for (int rounds = 0; rounds < 4; ++rounds) {
      const std::uint32_t level = group.level.load();
      bool failed = false;
      for (std::uint32_t b = 0; b < level && !failed; ++b) {
        auto bucket = group.bucket(b);
        if (bucket->loaded.load()) continue;
        auto loading = store->index().load_bucket(std::move(bucket), level, g, b);
        auto loaded = co_await std::move(loading);
        failed = !loaded;
      }
      if (failed || group.level.load() == level) break;
    }
  }
}

}  // namespace

boost::asio::awaitable<void> LocalImmutableStore::warm_up() {
  if (!directory_) co_return;
  auto self = shared_from_this();
  auto next = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto worker = [](std::shared_ptr<LocalImmutableStore> store, std::shared_ptr<std::atomic<std::uint32_t>> next,
                   std::uint32_t batch) -> boost::asio::awaitable<void> {
    for (;;) {
      const std::uint32_t first = next->fetch_add(batch);
      if (first >= GROUP_COUNT) co_return;
      const std::uint32_t end = std::min<std::uint32_t>(first + batch, GROUP_COUNT);
      auto warming = warm_groups(store, first, end);
      co_await std::move(warming);
    }
  };
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  for (unsigned i = 0; i < kWarmLanes; ++i) tasks.spawn(worker(self, next, kWarmBatch));
  co_await tasks.join();
}

bool LocalImmutableStore::ready_for_read(const base::Address& address) {
  if (!directory_) return true;
  const std::uint32_t g = address.hash.bytes[0];
  ImmutableGroup& group = index_->group(g);
  const bool bucket_ready =
      group.is_opened() && group.bucket(bucket_of(group.level.load(), address.hash.bytes[1]))->loaded.load();
  return bucket_ready && !packstore(g).wants_warming();
}

std::optional<ReadyFragment> LocalImmutableStore::ready_fragment(const EntryLookupResult& found) {
  const base::ImmutableEntry& entry = found.entry;
  if ((entry.flags & ENTRY_FLAG_OBLITERATED) != 0 || static_cast<std::uint32_t>(found.match) < full_match_level() ||
      entry.pack_file == 0 || entry.size_payload > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::nullopt;
  }
  base::Fragment fragment = reported_fragment(entry);
  if (!check_fragment_sizes(fragment)) return std::nullopt;
  auto bytes = packstore(found.group).read_payload_now(entry.pack_file, entry.pack_offset, entry.size_payload);
  if (!bytes || !check_fragment_payload(fragment, bytes->size())) return std::nullopt;
  ReadyFragment result;
  result.fragment = fragment;
  result.partition = entry.partition;
  result.payload = std::move(*bytes);
  result.match_level = static_cast<std::uint32_t>(found.match);
  return result;
}

StoredFragment LocalImmutableStore::stored_fragment_of(const ReadyFragment& ready) {
  StoredFragment result;
  result.fragment = ready.fragment;
  result.partition = ready.partition;
  result.payload.assign(ready.payload.data(), ready.payload.data() + ready.payload.size());
  result.match_level = ready.match_level;
  return result;
}

std::optional<ReadyFragment> LocalImmutableStore::get_now(base::AddressContext partition,
                                                         const base::Address& address) {
  if (!ready_for_read(address)) return std::nullopt;
  auto found = index_->lookup_entry_now(partition, address);
  if (!found) return std::nullopt;
  return ready_fragment(*found);
}

boost::asio::awaitable<StoreResult<StoredFragment>> LocalImmutableStore::get_sparse(base::AddressContext partition,
                                                                                   base::Address address) {
  if (directory_ && !ready_for_read(address)) {
    // The group's level and packfile list as a read needs them, its bucket left where it lies.
    const std::uint32_t g = address.hash.bytes[0];
    if (!index_->group(g).is_opened() || packstore(g).wants_warming()) {
      auto readying = warm_groups(shared_from_this(), g, g + 1, address.hash.bytes[1], false);
      co_await std::move(readying);
    }
    if (auto found = index_->lookup_entry_in_file(partition, address)) {
      if (auto ready = ready_fragment(*found)) co_return stored_fragment_of(*ready);
      // Not in the page cache, or on a file system that takes no reads without waiting: the
      // payload is read the awaited way, the bucket still left where it lies.
      auto reading = read_found_fragment(*found, partition, address);
      co_return co_await std::move(reading);
    }
  }
  auto getting = get(partition, address);
  co_return co_await std::move(getting);
}

boost::asio::awaitable<void> LocalImmutableStore::ready_group_for_read(const base::Address& address) {
  if (ready_for_read(address)) co_return;
  const std::uint32_t g = address.hash.bytes[0];
  auto readying = warm_groups(shared_from_this(), g, g + 1, address.hash.bytes[1]);
  co_await std::move(readying);
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::check_index() {
  auto self = shared_from_this();
  auto loading = preload_buckets();
  auto loaded = co_await std::move(loading);
  if (!loaded || !directory_) co_return loaded;
  // A bucket file that reads but is not the one the store wrote last (an older or other copy put
  // back) lacks entries the store wrote since: the index is not whole, though every file reads.
  std::vector<std::string> problems;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    auto problems_op = group_record_problems(g);
    std::vector<std::string> found = co_await std::move(problems_op);
    for (std::string& problem : found) problems.push_back(std::move(problem));
  }
  if (problems.empty()) co_return loaded;
  std::string text = fmt::format("store index check found {} index file(s) not the ones the store wrote last", problems.size());
  const std::size_t listed = std::min<std::size_t>(problems.size(), 16);
  for (std::size_t i = 0; i < listed; ++i) text += "; " + problems[i];
  co_return std::unexpected(index_error(text));
}

boost::asio::awaitable<void> ImmutableStore::note_damaged(base::AddressContext, base::Address) { co_return; }
boost::asio::awaitable<bool> ImmutableStore::damage_on_record() { co_return false; }
boost::asio::awaitable<std::optional<std::string>> ImmutableStore::unreadable_file_of(base::AddressContext,
                                                                                      base::Address) {
  co_return std::nullopt;
}

boost::asio::awaitable<void> LocalImmutableStore::note_damaged(base::AddressContext partition, base::Address address) {
  auto self = shared_from_this();
  // The record of damage is a file of the store: one that lost its lock file writes it no more.
  // One look, the token held until the record is written.
  auto admitted = index_->admitted_write();
  if (!admitted) co_return;
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  auto noting = damage_->note(partition, address, &write_under_way);
  co_await std::move(noting);
}

boost::asio::awaitable<bool> LocalImmutableStore::damage_on_record() {
  auto self = shared_from_this();
  // A bucket whose file refused its load (its puts going beside it) is damage on record until
  // the file is back: no revision is taken for whole without a read through meanwhile.
  // So is a damaged beside file left beside a bucket file that reads.
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    if (index_->group(g).holds_beside() || index_->group(g).holds_damaged_beside()) co_return true;
  }
  auto asking = damage_->any();
  co_return co_await std::move(asking);
}

}  // namespace kestrine::storage
