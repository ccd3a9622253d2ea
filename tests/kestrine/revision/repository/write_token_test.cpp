/*
 * Checks that acquire_write_token gives one shared token per repository path and that this token
 * admits a single holder. Comparing tokens shows that spellings and threads meet at the same one;
 * the last test then locks through one spelling and probes through another. The tests use separate
 * paths, so a lock held in one cannot disturb the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kestrine/revision/repository/write_token.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::revision::repository {
namespace {

TEST(WriteToken, SpellingsWithTheSameComponentsShareOneToken) {
  const auto token = acquire_write_token("/repos/wt-one/project");
  for (const char* same : {"/repos/wt-one/project/", "/repos//wt-one/project", "/repos/wt-one/./project",
                           "/repos/wt-one/project//"}) {
    EXPECT_EQ(acquire_write_token(same), token) << same;
  }
  // Spelling is compared, not meaning: letter case and the leading slash count, and ".." is not
  // resolved even where it leads back to the same folder.
  for (const char* other : {"/repos/wt-one/Project", "repos/wt-one/project", "/repos/wt-one/project/sub",
                            "/repos/wt-one/../wt-one/project"}) {
    EXPECT_NE(acquire_write_token(other), token) << other;
  }
}

TEST(WriteToken, ConcurrentFirstRequestsGetOneToken) {
  std::vector<WriteToken> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock.
    threads.emplace_back([&seen, i] { seen[i] = acquire_write_token("/repos/wt-race/shared"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& token : seen) EXPECT_EQ(token, seen.front());
}

TEST(WriteToken, OneHolderAtATimeAndTheTokenStaysRegistered) {
  const auto token = acquire_write_token("/repos/wt-hold/a");
  auto hold = run_coro(lock_write_token(token));
  ASSERT_TRUE(hold.has_value());
  // A second spelling of the path sees the lock taken.
  EXPECT_FALSE(acquire_write_token("/repos/wt-hold/a/")->try_acquire(1).has_value());
  auto shared = *hold;  // a sub-task's handle keeps it held
  hold->reset();
  EXPECT_FALSE(token->try_acquire(1).has_value());
  shared.reset();
  auto again = acquire_write_token("/repos/wt-hold/a");
  EXPECT_EQ(again, token);
  EXPECT_TRUE(again->try_acquire(1).has_value());
}

}  // namespace
}  // namespace kestrine::revision::repository
