#include "kestrine/io/driver/completion_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace kestrine::io
