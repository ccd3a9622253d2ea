#include "kestrine/storage/store_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <iostream>

#include "kestrine/config/shared_store.h"
#include "kestrine/storage/store_factory.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;

TEST(StoreCache, OneMutableStorePerFolderWhateverThePath) {
  TempFolder root;
  fs::create_directories(root.path() / "repo" / "sub");
  ASSERT_EQ(::symlink((root.path() / "repo").c_str(), (root.path() / "link").c_str()), 0);
  auto first = run_coro(get_or_create_mutable_store(root.path() / "repo"));
  ASSERT_TRUE(first);
  auto via_link = run_coro(get_or_create_mutable_store(root.path() / "link"));
  auto via_dots = run_coro(get_or_create_mutable_store(root.path() / "repo" / "sub" / ".."));
  ASSERT_TRUE(via_link);
  ASSERT_TRUE(via_dots);
  EXPECT_EQ(first->get(), via_link->get());
  EXPECT_EQ(first->get(), via_dots->get());
  // A value stored through one handle is seen through the others at once.
  base::Hash key;
  key.bytes[0] = 1;
  MutableValue value{};
  value[0] = 7;
  ASSERT_TRUE(run_coro((*first)->store(base::AddressContext{}, key, value, 1)));
  EXPECT_EQ(*run_coro((*via_link)->get(base::AddressContext{}, key, 1)), value);
}

TEST(StoreCache, AfterTheLastDropAReopenOpensAnew) {
  TempFolder root;
  std::weak_ptr<MutableStore> weak;
  {
    auto store = run_coro(get_or_create_mutable_store(root.path()));
    ASSERT_TRUE(store);
    weak = *store;
  }
  EXPECT_TRUE(weak.expired());  // the cache keeps no strong reference
  auto again = run_coro(get_or_create_mutable_store(root.path()));
  ASSERT_TRUE(again);  // the folder's lock was released with the first store
}

struct CountedStore {
  int serial = 0;
};

TEST(StoreCache, ConcurrentFirstOpensShareOneOpen) {
  TempFolder root;
  StoreCache<CountedStore> cache;
  int opens = 0;
  boost::asio::io_context context;
  std::vector<std::shared_ptr<CountedStore>> got;
  auto opener = [&](fs::path) -> boost::asio::awaitable<StoreResult<std::shared_ptr<CountedStore>>> {
    ++opens;
    // Let the other openers run while this one is "opening".
    for (int i = 0; i < 5; ++i) co_await boost::asio::post(context, boost::asio::use_awaitable);
    co_return std::make_shared<CountedStore>(CountedStore{opens});
  };
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          auto get_or_create_awaitable = cache.get_or_create(root.path() / "store", opener);
          auto store = co_await std::move(get_or_create_awaitable);
          if (store) got.push_back(*store);
        },
        boost::asio::detached);
  }
  context.run();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(opens, 1);
  for (const auto& store : got) EXPECT_EQ(store.get(), got.front().get());
  EXPECT_EQ(cache.open_count(), 1u);
  got.clear();
  EXPECT_EQ(cache.open_count(), 0u);
}

// A store folder moved away and another put at its path (a copy restored over it) while something
// still holds the store it had: the next opener gets a store of the folder now there, which
// answers what that folder holds, not what the moved one's store keeps in memory (its buckets
// loaded, its packfiles open, its values read). Nothing else changes for the holder, and a
// folder left where it is keeps its one store.
TEST(StoreCache, AFolderPutInThePlaceOfAnOpenStoresFolderGetsAStoreOfItsOwn) {
  struct Kind {
    const char* name;
    const char* folder;  // the store's own folder below the root
    // Opens the store under `root` through the cache (the handle type-erased) and writes the
    // record of `seed` through it, flushed; or reads it back: whether the store holds it.
    std::function<std::shared_ptr<void>(const fs::path& root)> open;
    std::function<void(const std::shared_ptr<void>& store, std::uint64_t seed)> write;
    std::function<bool(const std::shared_ptr<void>& store, std::uint64_t seed)> holds;
  };
  auto key_of = [](std::uint64_t seed) {
    base::Hash key;
    key.bytes[0] = static_cast<std::uint8_t>(seed);
    key.bytes[1] = static_cast<std::uint8_t>(seed >> 8);
    return key;
  };
  auto value_of = [](std::uint64_t seed) {
    MutableValue value{};
    value[0] = static_cast<std::uint8_t>(seed * 7 + 1);
    return value;
  };
  const Kind kinds[] = {
      {"immutable", "immutable",
       [](const fs::path& root) -> std::shared_ptr<void> {
         auto opened = run_coro(get_or_create_immutable_store(root, testing::quiet_options()));
         EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
         return opened ? std::shared_ptr<void>(*opened) : nullptr;
       },
       [](const std::shared_ptr<void>& handle, std::uint64_t seed) {
         auto& store = *static_cast<ImmutableStore*>(handle.get());
         const testing::Payload p = testing::random_payload(seed, 600);
         ASSERT_TRUE(run_coro(store.put({}, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false)));
         ASSERT_TRUE(run_coro(store.flush(true)));
       },
       [](const std::shared_ptr<void>& handle, std::uint64_t seed) {
         auto& store = *static_cast<ImmutableStore*>(handle.get());
         const testing::Payload p = testing::random_payload(seed, 600);
         auto got = run_coro(store.get({}, p.address));
         return got && got->payload == p.bytes;
       }},
      {"mutable", "mutable",
       [](const fs::path& root) -> std::shared_ptr<void> {
         auto opened = run_coro(get_or_create_mutable_store(root));
         EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
         return opened ? std::shared_ptr<void>(*opened) : nullptr;
       },
       [&](const std::shared_ptr<void>& handle, std::uint64_t seed) {
         auto& store = *static_cast<MutableStore*>(handle.get());
         ASSERT_TRUE(run_coro(store.store(base::AddressContext{}, key_of(seed), value_of(seed), 1)));
         ASSERT_TRUE(run_coro(store.flush(true)));
       },
       [&](const std::shared_ptr<void>& handle, std::uint64_t seed) {
         auto& store = *static_cast<MutableStore*>(handle.get());
         auto got = run_coro(store.get(base::AddressContext{}, key_of(seed), 1));
         return got && *got == value_of(seed);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempFolder temp;
    const fs::path live = temp.path() / "live";
    const fs::path other = temp.path() / "other";
    // The folder that is put in place later: a store of its own, closed.
    {
      auto store = kind.open(other);
      ASSERT_TRUE(store);
      kind.write(store, 2);
    }
    auto held = kind.open(live);
    ASSERT_TRUE(held);
    kind.write(held, 1);
    ASSERT_TRUE(kind.holds(held, 1));
    // A folder left where it is, its lock file too, keeps its one store (what a lock file removed
    // or replaced meets is walked in store_lock_file_test.cpp).
    EXPECT_EQ(kind.open(live).get(), held.get());

    fs::rename(live, temp.path() / "moved");
    fs::copy(other, live, fs::copy_options::recursive);
    auto fresh = kind.open(live);
    ASSERT_TRUE(fresh);
    const bool own_store = fresh.get() != held.get();
    const bool reads_the_folder = kind.holds(fresh, 2) && !kind.holds(fresh, 1);
    std::cout << kind.name << " store, its folder replaced while held: "
              << (own_store ? "a store of its own" : "the held store") << ", "
              << (reads_the_folder ? "reads what the folder holds" : "reads what the moved folder held") << "\n";
    EXPECT_TRUE(own_store);
    EXPECT_TRUE(reads_the_folder);
    EXPECT_TRUE(kind.holds(held, 1)) << "the holder's store goes on as it was";
    EXPECT_EQ(kind.open(live).get(), fresh.get()) << "the new folder keeps its one store";
  }
}

TEST(StoreFactory, InstalledOnceAndCreatesTheMutableStore) {
  install_store_factory();
  auto factory = config::store_factory();
  ASSERT_TRUE(factory);
  install_store_factory();
  EXPECT_EQ(config::store_factory().get(), factory.get());
  TempFolder root;
  auto created = run_coro(factory->create_mutable_store(root.path(), config::StoreConfig{}, config::kSharedStoreOptions));
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(root.path() / "mutable" / "version"));
  EXPECT_EQ(mutable_store_options_from(config::kSharedStoreOptions).initial_level, 1u);
  EXPECT_EQ(mutable_store_options_from(config::kSharedStoreOptions).bucket_threshold, 1000u);
}

}  // namespace
}  // namespace kestrine::storage
