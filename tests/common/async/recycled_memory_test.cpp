// Every coroutine of ours is an Asio awaitable, and every completion handler's memory comes from
// Asio's handler allocator. Both keep what a finished one gave back in a cache of the running
// thread for the next one, so a read through a view of a finished coroutine's local, or of memory
// a handler gave back, lands in bytes the sanitizer takes for live. The sanitized builds turn
// both caches off: each read below is then reported as a use after free, as it would be over
// any other block of the heap.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>

#include "tests/support/address_sanitizer_death.h"

namespace vellumo::common::async {
namespace {

namespace asio = boost::asio;

// A local of the coroutine's own frame (it lives across a suspension), handed out by address.
asio::awaitable<const volatile char*> a_local_of_its_frame() {
  std::array<char, 200> local{};
  local.fill('x');
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_return local.data() + 10;
}

// Reads through the address once the coroutine that held it has finished; the read happens while
// the thread still runs its context, where a recycled frame would still be in the thread's cache.
asio::awaitable<void> read_after_the_frame_ended() {
  const volatile char* inside = co_await a_local_of_its_frame();
  [[maybe_unused]] const char read = *inside;
}

TEST(RecycledMemoryDeathTest, AReadThroughAFinishedCoroutinesFrameIsReported) {
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        asio::io_context io;
        asio::co_spawn(io, read_after_the_frame_ended(), asio::detached);
        io.run();
      },
      vellumo::tests::kUseAfterFreeReport)
      << "a read of a finished coroutine's local";
  std::printf("a finished coroutine's frame: use after free reported\n");
}

TEST(RecycledMemoryDeathTest, AReadOfMemoryAHandlerGaveBackIsReported) {
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        asio::io_context io;
        // The memory of an operation that holds a handler, taken and given back through the
        // functions each of Asio's operations calls for it.
        asio::post(io, [] {
          auto handler = [] {};
          void* block = boost_asio_handler_alloc_helpers::allocate(200, handler);
          static_cast<char*>(block)[10] = 'x';
          // Kept in a volatile slot: the compiler cannot follow it to the free and warn of the read.
          const volatile char* volatile inside = static_cast<const char*>(block) + 10;
          boost_asio_handler_alloc_helpers::deallocate(block, 200, handler);
          [[maybe_unused]] const char read = *inside;
        });
        io.run();
      },
      vellumo::tests::kUseAfterFreeReport)
      << "a read of a handler's memory after it was given back";
  std::printf("a handler's memory given back: use after free reported\n");
}

}  // namespace
}  // namespace vellumo::common::async
