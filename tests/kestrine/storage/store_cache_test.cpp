#include "kestrine/storage/store_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrine/config/shared_store.h"
#include "kestrine/storage/store_factory.h"
#include "tests/kestrine/io/driver/run_coro.h"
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
          auto store = co_await cache.get_or_create(root.path() / "store", opener);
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
