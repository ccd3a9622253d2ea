/*
 * Runs list_store_keys and load_store_key against a handle that holds a fake store, with run_coro
 * driving each coroutine to its result. The fake logs the arguments it is given and answers with
 * fixed values, so the test can compare both what comes back to the caller and what reached the
 * store.
 */
#include "kestrine/store_handle/store_handle.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::store_handle {
namespace {

// A store that answers from a table and records what it was asked.
struct FakeStore {
  std::vector<std::string> asked;
  boost::asio::awaitable<std::expected<std::vector<int>, std::string>> list(base::AddressContext repo,
                                                                           std::uint32_t kind) {
    asked.push_back("list " + std::to_string(repo.bytes[0]) + " " + std::to_string(kind));
    if (kind == 99) co_return std::unexpected(std::string("store failed"));
    co_return std::vector<int>{1, 2};
  }
  boost::asio::awaitable<std::expected<int, std::string>> load(base::AddressContext, base::Hash key,
                                                               std::uint32_t kind) {
    asked.push_back("load " + std::to_string(key.bytes[0]) + " " + std::to_string(kind));
    co_return 7;
  }
};

TEST(StoreHandle, ForwardsAndPassesErrorsOn) {
  StoreHandle<FakeStore> handle{std::make_shared<FakeStore>()};
  base::AddressContext repo;
  repo.bytes[0] = 3;
  EXPECT_EQ(*run_coro(list_store_keys(handle, repo, 6)), (std::vector<int>{1, 2}));
  EXPECT_EQ(run_coro(list_store_keys(handle, repo, 99)).error(), "store failed");
  base::Hash key;
  key.bytes[0] = 9;
  EXPECT_EQ(*run_coro(load_store_key(handle, repo, key, 0)), 7);
  // The log is in call order and is read after all three calls. The failed list is in it too,
  // because the fake records a request before it looks at the kind.
  EXPECT_EQ(handle.store->asked, (std::vector<std::string>{"list 3 6", "list 3 99", "load 9 0"}));
}

}  // namespace
}  // namespace kestrine::store_handle
