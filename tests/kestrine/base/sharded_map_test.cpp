#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/base/sharded_map.h"

// g++ 12 inlines the update below through std::optional<std::shared_ptr> and reports the
// empty optional's storage as read uninitialized (a false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kestrine::base {
namespace {

TEST(ShardedMap, InsertReplaceUpdateEraseAndClear) {
  ShardedMap<std::string, std::shared_ptr<int>> map;
  auto first = std::make_shared<int>(1);
  map.insert_or_assign("a", first);
  EXPECT_EQ(*map.find("a"), first);
  map.insert_or_assign("a", std::make_shared<int>(2));
  EXPECT_EQ(**map.find("a"), 2);
  EXPECT_EQ(first.use_count(), 1);  // the replaced value was let go

  // update: sees the slot, may fill, change or empty it.
  EXPECT_EQ(map.update("b", [](std::optional<std::shared_ptr<int>>& slot) {
    EXPECT_FALSE(slot);
    slot = std::make_shared<int>(3);
    return 7;
  }), 7);
  EXPECT_EQ(**map.find("b"), 3);
  map.update("b", [](std::optional<std::shared_ptr<int>>& slot) {
    slot.reset();
    return 0;
  });
  EXPECT_FALSE(map.contains("b"));
  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
  map.insert_or_assign("c", std::make_shared<int>(4));
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, ConcurrentWritersOfManyKeysLoseNothing) {
  ShardedMap<int, int> map;
  constexpr int THREADS = 8;
  constexpr int KEYS = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&map] {
      for (int k = 0; k < KEYS; ++k) {
        map.update(k, [](std::optional<int>& slot) {
          slot = slot.value_or(0) + 1;
          return 0;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.size(), static_cast<std::size_t>(KEYS));
  for (int k = 0; k < KEYS; ++k) {
    ASSERT_EQ(*map.find(k), THREADS) << k;
  }
  ShardedSet<int> set;
  set.insert(5);
  EXPECT_TRUE(set.contains(5));
  EXPECT_TRUE(set.erase(5));
  EXPECT_FALSE(set.contains(5));
}

}  // namespace
}  // namespace kestrine::base
