#include "kestrine/base/log.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kestrine::base {
namespace {

// A callback that holds its caller until released, and counts the records it saw.
struct HeldCallback {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  std::atomic<int> records{0};

  static void collect(std::uint32_t, const char*, std::size_t, const char*, std::size_t, void* self) {
    auto& held = *static_cast<HeldCallback*>(self);
    held.entered = true;
    while (!held.released) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++held.records;
    // A record logged from inside the callback is dropped, not delivered re-entrantly.
    log_to_host_callback(0, "t", 1, "inner", 5);
  }
};

TEST(HostLogCallback, RemovingItWaitsForTheCallInFlight) {
  const std::uint32_t previous = minimum_log_level();
  set_minimum_log_level(0);
  HeldCallback held;
  set_host_log_callback(&HeldCallback::collect, &held);
  std::thread logger([] { kestrine_log(LogLevel::Warn, "test", "record {}", 1); });
  while (!held.entered) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    set_host_log_callback(nullptr, nullptr);
    removed = true;
  });
  // While the call runs, its data stays in use: the removal has not returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed);
  held.released = true;
  logger.join();
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(held.records, 1);
  // After the removal nothing reaches the old callback.
  kestrine_log(LogLevel::Warn, "test", "record {}", 2);
  EXPECT_EQ(held.records, 1);
  set_minimum_log_level(previous);
}

}  // namespace
}  // namespace kestrine::base
