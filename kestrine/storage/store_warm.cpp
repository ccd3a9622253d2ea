// Readying a store for reads spread over all of it.
#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "common/async/task_set.h"
#include "kestrine/storage/immutable_index.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/packstore.h"

namespace kestrine::storage {

boost::asio::awaitable<void> ImmutableStore::warm_up() { co_return; }

namespace {

// Groups loaded at the same time: enough to keep the I/O workers busy, few
// enough that the hand-offs do not queue up behind one another.
constexpr unsigned kWarmLanes = 32;

// A group's buckets one after another (again when the group split meanwhile),
// then its packfile list. A failure ends the group quietly: the read that
// needs the bucket or packfile loads it again and reports it.
boost::asio::awaitable<void> warm_group(std::shared_ptr<LocalImmutableStore> store, std::uint32_t g) {
  ImmutableGroup& group = store->index().group(g);
  // The level and the bucket files in one job; what that leaves is read below as a look-up would.
  auto warming = store->index().warm_group_files(g);
  co_await std::move(warming);
  auto opening = store->index().open_group(g);
  if (auto opened = co_await std::move(opening); !opened) co_return;
  for (int rounds = 0; rounds < 4; ++rounds) {
    const std::uint32_t level = group.level.load();
    bool failed = false;
    for (std::uint32_t b = 0; b < level && !failed; ++b) {
      auto bucket = group.bucket(b);
      auto loading = store->index().load_bucket(std::move(bucket), level, g, b);
      auto loaded = co_await std::move(loading);
      failed = !loaded;
    }
    if (failed || group.level.load() == level) break;
  }
  auto listing = store->packstore(g).load_packfiles();
  (void)co_await std::move(listing);
}

}  // namespace

boost::asio::awaitable<void> LocalImmutableStore::warm_up() {
  if (!directory_) co_return;
  auto self = shared_from_this();
  auto next = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto worker = [](std::shared_ptr<LocalImmutableStore> store,
                   std::shared_ptr<std::atomic<std::uint32_t>> next) -> boost::asio::awaitable<void> {
    for (;;) {
      const std::uint32_t g = next->fetch_add(1);
      if (g >= GROUP_COUNT) co_return;
      co_await warm_group(store, g);
    }
  };
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  for (unsigned i = 0; i < kWarmLanes; ++i) tasks.spawn(worker(self, next));
  co_await tasks.join();
}

}  // namespace kestrine::storage
