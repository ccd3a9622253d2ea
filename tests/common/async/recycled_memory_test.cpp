// Every coroutine of ours is an Asio awaitable, and every completion handler's memory comes from
// Asio's handler allocator or its recycling allocator (posted operations, functions run through
// an any_io_executor, cancellation slots' handlers). Each keeps what a finished one gave back in a
// cache of the running thread for the next one, so a read through a view of a finished
// coroutine's local, or of memory a handler gave back, lands in bytes the sanitizer takes for
// live. The sanitized builds turn every cache off: each read below is then reported as a use
// after free, as it would be over any other block of the heap.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

// Whether `at` lies in a block of the sanitizer's heap (never asked outside a build with it).
bool on_the_heap([[maybe_unused]] const void* at) {
#if defined(__SANITIZE_ADDRESS__)
  char name[8];
  void* region = nullptr;
  std::size_t size = 0;
  const char* kind = __asan_locate_address(const_cast<void*>(at), name, sizeof name, &region, &size);
  return kind != nullptr && std::strcmp(kind, "heap") == 0;
#else
  return false;
#endif
}

// The first place on the heap a handler was moved or copied into: the memory of the operation
// or function that holds it until it runs. Kept in a volatile slot: the compiler cannot follow it
// to the free and warn of the read.
const volatile char* volatile first_heap_place = nullptr;

// A handler that notes where it is moved to, with captures large enough for a block of their own.
struct NotingHandler {
  std::array<char, 200> capture;
  NotingHandler() { capture.fill('x'); }
  NotingHandler(NotingHandler&& other) noexcept : capture(other.capture) { note(); }
  NotingHandler(const NotingHandler& other) : capture(other.capture) { note(); }
  NotingHandler& operator=(const NotingHandler&) = delete;
  void note() {
    if (first_heap_place == nullptr && on_the_heap(capture.data())) first_heap_place = capture.data() + 10;
  }
  void operator()() const {}
  void operator()(asio::cancellation_type) const {}
};

void read_where_the_handler_was() {
  if (first_heap_place == nullptr) std::abort();  // the handler never reached the heap: nothing to probe
  [[maybe_unused]] const char read = *first_heap_place;
}

// Each misuse runs inside a handler of the running context, where the thread's cache is in use,
// and reads the memory that held a handler once Asio has given it back.
struct RecycledUse {
  const char* name;
  void (*misuse)(asio::io_context& io);
};

const RecycledUse kRecycledUses[] = {
    {"a posted handler's operation, read after it ran",
     [](asio::io_context& io) {
       asio::post(io, NotingHandler{});
       asio::post(io, read_where_the_handler_was);
     }},
    {"a function run through an any_io_executor, read after it ran",
     [](asio::io_context& io) {
       const asio::any_io_executor any = io.get_executor();
       asio::post(any, NotingHandler{});
       asio::post(any, read_where_the_handler_was);
     }},
    {"a cancellation slot's handler, read after the slot was cleared",
     [](asio::io_context&) {
       asio::cancellation_signal signal;
       NotingHandler& handler = signal.slot().emplace<NotingHandler>();
       first_heap_place = handler.capture.data() + 10;
       signal.slot().clear();
       read_where_the_handler_was();
     }},
};

TEST(RecycledMemoryDeathTest, AReadOfMemoryAnyAsioHandlerHeldIsReported) {
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const RecycledUse& use : kRecycledUses) {
    const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result.total_part_count();
    EXPECT_DEATH(
        {
          vellumo::tests::sanitizer_reports_to_stderr();
          asio::io_context io;
          asio::post(io, [&io, &use] { use.misuse(io); });
          io.run();
        },
        vellumo::tests::kUseAfterFreeReport)
        << use.name;
    const bool reported = result.total_part_count() == failures_before;
    std::printf("%s: %s\n", use.name, reported ? "use after free reported" : "NOT reported");
  }
}

}  // namespace
}  // namespace vellumo::common::async
