/*
 * Feeds the tasks prepared answers and checks what they hand back, what they record and what they
 * release. The two load tests wrap a ready result in a callable, run the task to its end and
 * compare the value or error that comes out. The session test instead keeps three coroutines
 * waiting on one io_context and opens their gates one at a time, so it decides the order of
 * completion. Its coroutines share a results vector and the list of started sessions.
 */
#include "kestrine/storage/load_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "common/async/one_shot.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::storage {
namespace {

using vellumo::common::async::Semaphore;

// Both sizes come from the text, so a fragment agrees with its own payload; a size mismatch is
// made by promising another size.
LoadedFragment fragment_of(std::string_view content, std::uint32_t flags = 0) {
  return LoadedFragment{io::SharedBytes::copy_of(content),
                        base::Fragment{flags, static_cast<std::uint32_t>(content.size()), content.size()}};
}

LoadFragmentsCall answering(std::expected<std::vector<LoadedFragment>, error_set::StorageError> answer) {
  // The coroutine reads `answer` from the closure, not from its own frame, so the callable must
  // outlive the awaitable it returns.
  return [answer]() -> boost::asio::awaitable<std::expected<std::vector<LoadedFragment>, error_set::StorageError>> {
    co_return answer;
  };
}

TEST(FragmentListLoadTask, HandsBackTheLoadUnchanged) {
  auto loaded = run_coro(fragment_list_load_task(answering(std::vector{fragment_of("ab"), fragment_of("cd", 1)})));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].payload.text(), "cd");
  EXPECT_EQ((*loaded)[1].fragment.flags, 1u);
  auto failed = run_coro(fragment_list_load_task(answering(std::unexpected(error_set::storage_error_slow_down()))));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().holds<error_set::SlowDown>());
}

TEST(LeafLoadTask, SlicesTheWantedRangeAndChecksTheLeaf) {
  const std::string content = "0123456789";
  struct Case {
    const char* name;
    LoadedFragment leaf;
    // `start` and `end` are half-open: 3 to 7 of the ten digits gives "3456", and 4 to 4 gives an
    // empty slice that still succeeds.
    std::uint64_t promised, start, end;
    std::string expected;  // bytes, or the error text
    bool ok;
  };
  // Range 0 to 10 fits in both 1000 and 999 bytes, so only the size comparison can fail that case.
  std::string thousand(1000, 'x');
  const Case cases[] = {
      {"whole", fragment_of(content), 10, 0, 10, content, true},
      {"middle", fragment_of(content), 10, 3, 7, "3456", true},
      {"empty range", fragment_of(content), 10, 4, 4, "", true},
      {"a list in place of a leaf", fragment_of(content, 1), 10, 0, 10,
       "expected leaf fragment but peer returned an intermediate fragment list", false},
      {"size differs", fragment_of(thousand), 999, 0, 10, "leaf fragment content size 1000 does not match expected 999",
       false},
  };
  for (const auto& c : cases) {
    Semaphore limit(1);
    auto permit = limit.try_acquire();
    ASSERT_TRUE(permit);
    auto slice = run_coro(leaf_load_task(answering(std::vector{c.leaf}), c.promised, c.start, c.end, std::move(*permit)));
    // The limit has one permit, so this succeeds only once the task has let go of it. It runs
    // while `slice` is alive and before the outcome is checked, so it covers failures too.
    EXPECT_TRUE(limit.try_acquire()) << c.name << ": the permit is given back";
    ASSERT_EQ(slice.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::string(slice->span().begin(), slice->span().end()), c.expected) << c.name;
      EXPECT_TRUE(slice->content.same_storage(c.leaf.payload)) << c.name << ": no copy";
    } else {
      EXPECT_TRUE(slice.error().is_internal()) << c.name;
      EXPECT_NE(slice.error().display().find(c.expected), std::string::npos) << c.name << ": " << slice.error().display();
    }
  }
  // A failure of the load itself keeps its kind, unlike the internal errors above, and also gives
  // back the permit.
  Semaphore limit(1);
  auto failed = run_coro(leaf_load_task(answering(std::unexpected(error_set::storage_error_slow_down())), 10, 0, 10,
                                        *limit.try_acquire()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().holds<error_set::SlowDown>());
  EXPECT_TRUE(limit.try_acquire());
}

using SessionResult = std::expected<std::uint32_t, std::string>;
using SessionStart = std::function<boost::asio::awaitable<SessionResult>()>;

TEST(SessionStartTask, RecordsTheStartedSessionsInCompletionOrder) {
  auto list = std::make_shared<StartedSessions<std::string>>();
  auto io = std::make_unique<boost::asio::io_context>();
  // Each start completes when its gate opens; the gates open c, a, b.
  std::vector<vellumo::common::async::OneShotSender<SessionResult>> gates;
  // An empty optional means the task has not finished; the expected inside is its outcome.
  std::vector<std::optional<std::expected<void, std::string>>> results(3);
  const char* keys[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    auto [sender, receiver] = vellumo::common::async::make_one_shot<SessionResult>();
    gates.push_back(std::move(sender));
    // Copies of `start` share this one receiver.
    auto gate = std::make_shared<vellumo::common::async::OneShotReceiver<SessionResult>>(std::move(receiver));
    SessionStart start = [gate]() -> boost::asio::awaitable<SessionResult> {
      auto value = co_await gate->wait();
      co_return value ? *value : SessionResult(std::unexpected(std::string("dropped")));
    };
    boost::asio::co_spawn(
        *io,
        [start, key = std::string(keys[i]), list, &results, i]() -> boost::asio::awaitable<void> {
          auto session_start_task_awaitable = session_start_task<std::string, std::string>(start, key, list);
          results[i] = co_await std::move(session_start_task_awaitable);
        },
        boost::asio::detached);
  }
  // Brings all three to their gates; polling after each send then lets that start finish before
  // the next gate opens.
  io->poll();
  gates[2].send(SessionResult(30));
  io->poll();
  gates[0].send(SessionResult(10));
  io->poll();
  gates[1].send(SessionResult(std::unexpected(std::string("refused"))));
  io->poll();
  // Destroys what the context still holds before the use count is read.
  io.reset();
  // The refused start "b" leaves no entry, only its error in `results[1]`.
  ASSERT_EQ(list->sessions.size(), 2u);
  EXPECT_EQ(list->sessions[0].key, "c");
  EXPECT_EQ(list->sessions[0].session, 30u);
  EXPECT_EQ(list->sessions[1].key, "a");
  EXPECT_EQ(list->sessions[1].session, 10u);
  ASSERT_TRUE(results[1]);
  ASSERT_FALSE(*results[1]);
  EXPECT_EQ(results[1]->error(), "refused");
  EXPECT_TRUE(*results[0]);
  EXPECT_EQ(list.use_count(), 1) << "every task let go of the list";
}

}  // namespace
}  // namespace kestrine::storage
