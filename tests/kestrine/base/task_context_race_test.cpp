// A race in what a task context's destructor touches is reported by ThreadSanitizer with the
// suite's suppression file in force: the context is destroyed inside Asio's release of the
// type-erased executor that carries it, and no rule may drop a report for that alone. The other
// side: the reference counts the sanitizer cannot see into (Asio's, exception_ptr's) are made
// visible to it, so their last drops on another thread stay unreported without a rule.
#include "kestrine/base/task_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>

#include <sanitizer/common_interface_defs.h>
#include <sanitizer/tsan_interface.h>

// A thread told to wait right after the sanitizer's take of what an exception's holders
// published (`hold_after_take`) waits there, once, until `let_go`: what follows the take in that
// thread (a drop's decrement of libstdc++'s count) then comes after whatever another thread did
// meanwhile, in time only. The flags are relaxed and the wait a sleep: nothing of it orders
// anything for the sanitizer.
namespace {
std::atomic<void*> hold_after_take{nullptr};
std::atomic<bool> held_after_take{false};
std::atomic<bool> let_go{false};
}  // namespace

extern "C" void __tsan_acquire(void* address) {
  using Acquire = void (*)(void*);
  static const Acquire sanitizers_acquire = reinterpret_cast<Acquire>(::dlsym(RTLD_NEXT, "__tsan_acquire"));
  sanitizers_acquire(address);
  void* expected = address;
  if (hold_after_take.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) {
    held_after_take.store(true, std::memory_order_relaxed);
    while (!let_go.load(std::memory_order_relaxed)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

#endif

namespace kestrine::base {
namespace {

#if defined(__SANITIZE_THREAD__)

// A context whose destructor writes a value another thread writes too, with nothing between them.
struct RacyContext : TaskContextValue {
  explicit RacyContext(int* shared) : shared(shared) {}
  ~RacyContext() override { *shared = 1; }
  int* shared;
};

// The last executor that carries the context goes on this thread while another one writes the
// same value.
void race_in_a_context_destructor() {
  __sanitizer_set_report_path("stderr");
  static int shared = 0;
  boost::asio::io_context io;
  boost::asio::any_io_executor carrier = with_task_context(io.get_executor(), std::make_shared<RacyContext>(&shared));
  std::thread writer([] { shared = 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no synchronisation: only an order in time
  carrier = boost::asio::any_io_executor();
  writer.join();
  std::exit(0);
}

// An exception whose destructor writes a value another thread writes too, with nothing between
// them: the other thread never held the exception, so the order the exception's drops get does
// not reach it.
struct RacyError {
  explicit RacyError(int* shared) : shared(shared) {}
  RacyError(const RacyError&) = default;
  ~RacyError() { *shared = 1; }
  int* shared;
};

void race_in_an_exceptions_destructor() {
  __sanitizer_set_report_path("stderr");
  static int shared = 0;
  std::thread writer([] { shared = 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no synchronisation: only an order in time
  try {
    throw RacyError(&shared);
  } catch (const RacyError&) {
  }
  writer.join();
  std::exit(0);
}

// The last drops of shared counts that ThreadSanitizer cannot see into, each on another thread
// than the uses before it: a context behind Asio's type-erased executor, an exception behind
// std::exception_ptr. Neither is a race.
struct Context : TaskContextValue {
  std::vector<int> values = std::vector<int>(64, 1);
};

void drop_a_context_on_two_threads() {
  __sanitizer_set_report_path("stderr");
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    boost::asio::any_io_executor carrier = with_task_context(io.get_executor(), std::make_shared<Context>());
    boost::asio::any_io_executor copy = carrier;
    std::thread other([held = std::move(copy)]() mutable {
      const auto* target = held.target<ContextExecutor<boost::asio::any_io_executor>>();
      EXPECT_EQ(static_cast<const Context&>(*target->context()).values[7], 1);
      held = boost::asio::any_io_executor();
    });
    carrier = boost::asio::any_io_executor();
    other.join();
  }
  std::exit(0);
}

void drop_an_exception_on_two_threads() {
  __sanitizer_set_report_path("stderr");
  for (int round = 0; round < 20; ++round) {
    std::exception_ptr error;
    try {
      throw std::runtime_error(std::string(100, 'x'));
    } catch (...) {
      error = std::current_exception();
    }
    std::thread other([held = error]() mutable {
      try {
        std::rethrow_exception(held);
      } catch (const std::exception& thrown) {
        EXPECT_EQ(std::string(thrown.what()).size(), 100u);
      }
      held = nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    error = nullptr;
    other.join();
  }
  std::exit(0);
}

// The exception is thrown again on the other thread and read in its handler there, after that
// thread let its own exception_ptr go: the handler's reference is the last one it holds, dropped
// when the handler ends (a future's `get` that failed, caught by its caller). This thread's drop,
// later in time only, destroys the exception.
void drop_an_exception_after_a_handler_elsewhere() {
  __sanitizer_set_report_path("stderr");
  for (int round = 0; round < 20; ++round) {
    std::exception_ptr error;
    try {
      throw std::runtime_error(std::string(100, 'x'));
    } catch (...) {
      error = std::current_exception();
    }
    std::thread other([held = error]() mutable {
      try {
        std::exception_ptr thrown = std::move(held);
        std::rethrow_exception(thrown);
      } catch (const std::exception& caught) {
        EXPECT_EQ(std::string(caught.what()).size(), 100u);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no synchronisation: only an order in time
    error = nullptr;
    other.join();
  }
  std::exit(0);
}

// This thread holds the last reference but waits between its drop's take and its decrement; the
// other thread meanwhile reads the exception in a handler (as a race's check of its loser's
// failure does) and drops its own reference, later in time only than that take. This thread's
// decrement then destroys the exception.
void drop_an_exception_while_its_last_holder_waits() {
  __sanitizer_set_report_path("stderr");
  std::exception_ptr error;
  try {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  } catch (...) {
    error = std::current_exception();
  }
  void* const object = *reinterpret_cast<void* const*>(&error);  // an exception_ptr is its object's address
  std::thread other([held = error]() mutable {
    while (!held_after_take.load(std::memory_order_relaxed)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
      std::rethrow_exception(held);
    } catch (const boost::system::system_error& caught) {
      EXPECT_EQ(caught.code(), boost::asio::error::operation_aborted);
    }
    held = nullptr;
    let_go.store(true, std::memory_order_relaxed);
  });
  hold_after_take.store(object, std::memory_order_relaxed);
  error = nullptr;
  other.join();
  std::exit(0);
}

// Runs `child` in a process of its own with the suite's rules, whatever this run was given.
class WithTheSuitesRules {
 public:
  WithTheSuitesRules() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* given = std::getenv("TSAN_OPTIONS");
    if (given != nullptr) saved_ = given;
    const std::string options = std::string("halt_on_error=1:exitcode=66:suppressions=") + VELLUMO_TSAN_SUPPRESSIONS;
    ::setenv("TSAN_OPTIONS", options.c_str(), 1);
  }
  ~WithTheSuitesRules() {
    if (saved_) {
      ::setenv("TSAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("TSAN_OPTIONS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TaskContextRaceDeathTest, ARaceInAContextsDestructorIsReportedWithTheSuppressions) {
  WithTheSuitesRules rules;
  EXPECT_EXIT(race_in_a_context_destructor(), testing::ExitedWithCode(66),
              "WARNING: ThreadSanitizer: data race(.|\n)*RacyContext::~RacyContext");
}

TEST(TaskContextRaceDeathTest, ARaceInAnExceptionsDestructorIsReportedWithTheSuppressions) {
  WithTheSuitesRules rules;
  EXPECT_EXIT(race_in_an_exceptions_destructor(), testing::ExitedWithCode(66),
              "WARNING: ThreadSanitizer: data race(.|\n)*RacyError::~RacyError");
}

TEST(TaskContextRaceDeathTest, TheLastDropOfASharedCountOnAnotherThreadIsNoRace) {
  WithTheSuitesRules rules;
  EXPECT_EXIT(drop_a_context_on_two_threads(), testing::ExitedWithCode(0), "") << "a task context's executor";
  EXPECT_EXIT(drop_an_exception_on_two_threads(), testing::ExitedWithCode(0), "") << "an exception_ptr";
  EXPECT_EXIT(drop_an_exception_after_a_handler_elsewhere(), testing::ExitedWithCode(0), "")
      << "an exception caught on another thread";
  EXPECT_EXIT(drop_an_exception_while_its_last_holder_waits(), testing::ExitedWithCode(0), "")
      << "an exception read and dropped on another thread while the last holder's drop was under way";
}

#else

TEST(TaskContextRaceDeathTest, ARaceInAContextsDestructorIsReportedWithTheSuppressions) {
  GTEST_SKIP() << "only a build with ThreadSanitizer reports a race";
}

#endif

}  // namespace
}  // namespace kestrine::base
