#include "kestrine/io/driver/completion_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "kestrine/io/driver/driver.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

// How many threads of this process carry the name (as the kernel keeps it:
// 15 bytes).
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name.substr(0, 15)) ++count;
  }
  return count;
}

// A joined thread has finished, but the kernel may list it under
// /proc/self/task for a moment longer: wait (bounded) for the count to settle.
int threads_named_once_settled(const std::string& name, int expected) {
  int count = threads_named(name);
  for (int i = 0; i < 200 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threads_named(name);
  }
  return count;
}

TEST(CompletionPort, ReapersAreNamedAndStopAfterInFlightWork) {
  // Other ports of this process (the driver's own) keep their reapers.
  const int before = threads_named("kestrine-io-iocp-");
  auto port = CompletionPort::start(4);
  if (!port) GTEST_SKIP() << "io_uring is not usable here: " << port.error().to_string();
  EXPECT_EQ(threads_named("kestrine-io-iocp-"), before + 4);

  std::string folder = (std::filesystem::temp_directory_path() / "kio-port-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  std::string path = folder + "/data";
  { std::ofstream(path) << std::string(4096, 'z'); }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  IoFile file{std::make_shared<IoDriver>(*port), std::make_shared<FileHandle>(fd)};
  for (int i = 0; i < 20; ++i) {
    auto r = run_coro(read_exact_at(file, 0, 4096));
    ASSERT_TRUE(r);
  }
  // A read past the end gives 0 bytes, reported as the short-read refusal.
  auto past = run_coro(read_exact_at(file, 10000, 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "file ended before the requested read length");
  EXPECT_EQ((*port)->submitted(), (*port)->completed());
  EXPECT_EQ((*port)->in_flight(), 0);
  (*port)->stop();
  EXPECT_EQ(threads_named_once_settled("kestrine-io-iocp-", before), before);
  // A stopped port completes a submission at once with ECANCELED.
  auto late = run_coro(read_exact_at(file, 0, 16));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().raw_os_error(), ECANCELED);
  ::unlink(path.c_str());
  ::rmdir(folder.c_str());
}

// A transfer's hold on its buffer ends before its waiter gets the outcome: when the waiter then
// lets its own reference go, the buffer is freed there and then (and a later read of it is a use
// after free to the sanitizer), not whenever a reaper gets round to destroying its record. The
// owner's last release takes a while and only then marks itself done, so that a release after
// the outcome went out is seen by the waiter whatever the threads' timing.
TEST(CompletionPort, ATransferLetsGoOfItsBufferBeforeItsWaiterResumes) {
  auto port = CompletionPort::start(2);
  if (!port) GTEST_SKIP() << "io_uring is not usable here: " << port.error().to_string();
  std::string folder = (std::filesystem::temp_directory_path() / "kio-port-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/data";
  { std::ofstream(path) << std::string(4096, 'q'); }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  IoFile file{std::make_shared<IoDriver>(*port), std::make_shared<FileHandle>(fd)};
  constexpr int kTransfers = 12;
  int held_past_the_outcome = 0;
  for (int i = 0; i < kTransfers; ++i) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[4096], [released](std::uint8_t* gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      delete[] gone;
      released->store(true);
    });
    std::uint8_t* const at = bytes.get();
    std::shared_ptr<void> owner(std::move(bytes));
    auto transfer = [&]() -> boost::asio::awaitable<bool> {
      auto started = port_transfer(**port, false, file.handle, at, 4096, 0, std::move(owner));
      auto read = co_await std::move(started);
      // The waiter's own copy is gone: only the transfer held the buffer.
      co_return read && *read == 4096 && released->load();
    };
    if (!run_coro(transfer())) ++held_past_the_outcome;
  }
  std::printf("%d transfers, %d held their buffer after the waiter had the outcome\n", kTransfers,
              held_past_the_outcome);
  EXPECT_EQ(held_past_the_outcome, 0);
  (*port)->stop();
  ::unlink(path.c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace kestrine::io
